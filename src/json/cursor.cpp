/*
 * A JSON reader over a text buffer and an index into it. Callers step through containers with
 * enter, next_element or next_key, and leave_array or leave_object; they read typed scalars, skip
 * values they don't need, and call finish at the end. read_value and read_buffered read whole
 * values through one template, read_any, driven by a builder that yields either Json or Buffered.
 * remaining_depth_ is shared state, lowered on each container entered and raised on leaving, so it
 * bounds nesting for both typed and whole-value reads. Errors carry a message, a one-based line
 * and a column counted by rescanning the text up to the error's index.
 */
#include "json/cursor.h"

#include <utility>
#include <vector>

#include "json/describe.h"

namespace tolvane::json {

// A code outside the enumerators falls through to the generic "invalid JSON".
std::string_view syntax_message(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// For example, found "null" and expecting "struct ToolIR" gives "invalid type: null, expected
// struct ToolIR".
std::string invalid_type_message(std::string_view found, std::string_view expecting) {
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expecting;
  return message;
}

// ---- positions and errors ------------------------------------------------------------------

Error Cursor::error_at(std::size_t index, std::string message) const {
  Error error{std::move(message), 1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  return error;
}

Error Cursor::error_at_peek(Syntax code) const {
  // Index plus one makes the column the one-based position of the character peek stopped at: in
  // "[1 2]" peek stops at '2' (index 3), which reports column 4. At end of text the index is
  // clamped to the text's size.
  return error_at(std::min(text_.size(), index_ + 1), std::string(syntax_message(code)));
}

Error Cursor::error_here(Syntax code) const {
  // Used after parse_ident has already stepped past the offending byte, so index_ itself gives
  // that byte's one-based column.
  return error_at(index_, std::string(syntax_message(code)));
}

Error Cursor::data_error(std::string message) const { return error_at(index_, std::move(message)); }

Error Cursor::fix(Error error) const {
  // An error that already has a position keeps it, and one without is placed at the current index.
  if (error.has_position()) return error;
  return data_error(std::move(error.message));
}

// Skips only the four JSON whitespace bytes, moving index_ past them, so the method is not const.
// The returned character itself is not consumed.
std::optional<char> Cursor::peek() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Unlike peek, this skips no whitespace and never moves the index.
std::optional<unsigned char> Cursor::peek_raw() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// ---- containers ----------------------------------------------------------------------------

Expected<void> Cursor::enter() {
  // The counter is lowered first, so the container that brings it to zero fails. If it starts at
  // N, at most N-1 containers may be open at once. The bracket is consumed only on success.
  if (--remaining_depth_ == 0) return std::unexpected(error_at_peek(Syntax::RecursionLimitExceeded));
  eat();
  return {};
}

Expected<void> Cursor::leave_array() {
  // The depth is given back before anything is checked, so it is restored even when this returns
  // an error.
  ++remaining_depth_;
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  // A caller that stopped reading elements early lands here. "[1,]" reports a trailing comma,
  // while "[1, 2]" after one element reports trailing characters.
  if (*c == ',') {
    eat();
    if (peek() == ']') return std::unexpected(error_at_peek(Syntax::TrailingComma));
  }
  return std::unexpected(error_at_peek(Syntax::TrailingCharacters));
}

Expected<void> Cursor::leave_object() {
  ++remaining_depth_;
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  // In an object any comma at this point counts as a trailing comma, whatever follows it.
  if (*c == ',') return std::unexpected(error_at_peek(Syntax::TrailingComma));
  return std::unexpected(error_at_peek(Syntax::TrailingCharacters));
}

// The closing check's own result is dropped: only its depth restore matters, and the caller's
// error is what is returned.
Error Cursor::abandon_array(Error error) {
  (void)leave_array();
  return fix(std::move(error));
}

Error Cursor::abandon_object(Error error) {
  (void)leave_object();
  return fix(std::move(error));
}

// The caller sets first to true before the first call, and the first element needs no comma. The
// closing ']' is left for leave_array to consume, so "[]" returns false at once.
Expected<bool> Cursor::next_element(bool& first) {
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingList));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  // In "[1 2]", the second call sees '2' where a comma must be.
  if (*c != ',') return std::unexpected(error_at_peek(Syntax::ExpectedListCommaOrEnd));
  eat();
  const std::optional<char> next = peek();
  if (!next) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
  // "[1,]" fails here, before any value is read.
  if (*next == ']') return std::unexpected(error_at_peek(Syntax::TrailingComma));
  return true;
}

// The key comes back as nullopt at the closing brace, which is left for leave_object.
Expected<std::optional<std::string>> Cursor::next_key(bool& first, bool with_colon) {
  std::string key;
  auto more = next_key_into(first, key, with_colon);
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

// next_key() without wrapping the key: reading a large object moves each key as little as it
// can.
Expected<bool> Cursor::next_key_into(bool& first, std::string& key, bool with_colon) {
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingObject));
  if (*c == '}') return false;
  if (first) {
    first = false;
    // "{1:2}" fails here. Later keys are checked for the quote only after their comma.
    if (*c != '"') return std::unexpected(error_at_peek(Syntax::KeyMustBeAString));
  } else {
    if (*c != ',') return std::unexpected(error_at_peek(Syntax::ExpectedObjectCommaOrEnd));
    eat();
    const std::optional<char> next = peek();
    if (!next) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
    if (*next == '}') return std::unexpected(error_at_peek(Syntax::TrailingComma));
    if (*next != '"') return std::unexpected(error_at_peek(Syntax::KeyMustBeAString));
  }
  // Consumes the opening quote before the key's content is parsed into key.
  eat();
  if (auto ok = parse_string_into(key); !ok) return std::unexpected(std::move(ok).error());
  // With with_colon false the caller reads the colon itself through colon().
  if (with_colon) {
    if (auto ok = colon(); !ok) return std::unexpected(std::move(ok).error());
  }
  return true;
}

Expected<void> Cursor::colon() {
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingObject));
  if (*c != ':') return std::unexpected(error_at_peek(Syntax::ExpectedColon));
  eat();
  return {};
}

// ---- scalars -------------------------------------------------------------------------------

Expected<void> Cursor::parse_ident(std::string_view rest) {
  // Compares raw bytes with no whitespace skipping. "nul" at end of text reports EOF, and "nulx"
  // reports an unexpected ident.
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here(Syntax::EofWhileParsingValue));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error_here(Syntax::ExpectedSomeIdent));
  }
  return {};
}

Expected<std::string> Cursor::read_string(std::string_view expecting) {
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
  // A non-string is read in full by invalid_type, so the message can name what was found.
  if (*c != '"') return std::unexpected(invalid_type(expecting));
  eat();
  return parse_string();
}

Expected<bool> Cursor::read_bool(std::string_view expecting) {
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
  if (*c == 't' || *c == 'f') {
    eat();
    // The first letter is already matched, so only the rest of the word is checked.
    auto ok = parse_ident(*c == 't' ? "rue" : "alse");
    if (!ok) return std::unexpected(std::move(ok).error());
    return *c == 't';
  }
  return std::unexpected(invalid_type(expecting));
}

Expected<bool> Cursor::read_null() {
  // When the next value is not null, only whitespace has been consumed, and the caller can read
  // the value another way.
  if (peek() != 'n') return false;
  eat();
  auto ok = parse_ident("ull");
  if (!ok) return std::unexpected(std::move(ok).error());
  return true;
}

// Scalars are consumed in full so their text can be described, and the error is placed just after
// them. Containers are named by their bracket alone and left unread. If the scalar is itself
// malformed, that syntax error is returned instead.
Error Cursor::invalid_type(std::string_view expecting) {
  const std::optional<char> c = peek();
  std::string found;
  // End of text maps to '\0' and so to the default case, which reports that a value was expected.
  switch (c.value_or('\0')) {
    case 'n': {
      eat();
      if (auto ok = parse_ident("ull"); !ok) return std::move(ok).error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      eat();
      if (auto ok = parse_ident(*c == 't' ? "rue" : "alse"); !ok) return std::move(ok).error();
      found = *c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *c != '-';
      // The minus sign is consumed here, and parse_number receives the sign as a flag.
      if (!positive) eat();
      auto number = parse_number(positive);
      if (!number) return std::move(number).error();
      switch (number->kind) {
        case Number::Kind::Unsigned: found = describe_unsigned(number->u); break;
        case Number::Kind::Signed: found = describe_signed(number->i); break;
        case Number::Kind::Float: found = describe_float(number->f); break;
      }
      break;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::move(s).error();
      found = describe_string(*s);
      break;
    }
    // Neither bracket is consumed, so the container is still unread after the error.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return error_at_peek(Syntax::ExpectedSomeValue);
  }
  return data_error(invalid_type_message(found, expecting));
}

// ---- whole values --------------------------------------------------------------------------

// Reads a scalar, or consumes the bracket of a container and sets `opened`.
Expected<void> Cursor::skip_scalar_or_open(char peeked, bool& opened) {
  // Reset first, so every scalar path reports that nothing was opened.
  opened = false;
  switch (peeked) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    // Only a leading minus is eaten before ignore_number, and digits are left for it, the same
    // split read_any makes before parse_number.
    case '-': eat(); return ignore_number();
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return ignore_number();
    case '"': eat(); return ignore_string();
    case '[':
    case '{': eat(); opened = true; return {};
    default: return std::unexpected(error_at_peek(Syntax::ExpectedSomeValue));
  }
}

// Unknown values may nest without limit, so skipping keeps its own stack of open brackets
// instead of recursing.
Expected<void> Cursor::skip_value() {
  // frames holds the opening bracket of each container still open, innermost last.
  std::vector<char> frames;
  while (true) {
    const std::optional<char> c = peek();
    if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
    bool opened = false;
    if (auto ok = skip_scalar_or_open(*c, opened); !ok) return ok;

    // After a scalar or a closed container, a comma or closer may follow. Right after an opening
    // bracket, only the matching closer may, which is how an empty container ends.
    bool accept_comma = !opened;
    if (opened) frames.push_back(*c);
    // A scalar outside any container is the whole value.
    if (frames.empty()) return {};

    // Close every container that ends here; stop at a comma or at the start of a value.
    while (true) {
      const char frame = frames.back();
      const std::optional<char> next = peek();
      if (!next) {
        return std::unexpected(error_at_peek(frame == '[' ? Syntax::EofWhileParsingList
                                                          : Syntax::EofWhileParsingObject));
      }
      // Trace of "[1,[]]": after 1 the comma is taken. The inner '[' is opened and its ']' closes
      // it. accept_comma turns true, and the last ']' empties frames and returns.
      const bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(error_at_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd
                                                            : Syntax::ExpectedObjectCommaOrEnd));
        }
        // Just after an opening bracket, control goes on to read the container's first key or
        // value. In "[,1]" that read then fails on the comma.
        break;
      }
      eat();
      frames.pop_back();
      if (frames.empty()) return {};
      accept_comma = true;
    }

    // Inside an object, a key and colon come before every value, both after '{' and after a comma.
    if (frames.back() == '{') {
      const std::optional<char> quote = peek();
      if (!quote) return std::unexpected(error_at_peek(Syntax::EofWhileParsingObject));
      if (*quote != '"') return std::unexpected(error_at_peek(Syntax::KeyMustBeAString));
      eat();
      if (auto ok = ignore_string(); !ok) return ok;
      if (auto ok = colon(); !ok) return ok;
    }
  }
}

namespace {

// Builds `Json` values. An object's members wait on a stack until the object is complete, so
// that its member array is allocated once at its final size and nothing is moved twice; the
// stack is kept per thread, since reading small values one after another is the common case.
class JsonBuilder {
 public:
  using Value = Json;
  using Object = std::size_t;  // where the object's members start on the stack

  // pending_ is the per-thread stack and base_ is its size when this builder starts, so a builder
  // created while another is reading on the same thread works above the other's entries.
  JsonBuilder() : pending_(pending_members()), base_(pending_.size()) {}
  JsonBuilder(const JsonBuilder&) = delete;
  JsonBuilder& operator=(const JsonBuilder&) = delete;
  ~JsonBuilder() {
    // A failed read leaves its members behind; a huge object leaves a huge stack.
    pending_.resize(base_);
    if (base_ == 0 && pending_.capacity() > kKeptCapacity) Pending().swap(pending_);
  }

  static Value null() { return nullptr; }
  static Value boolean(bool b) { return b; }
  static Value unsigned_number(std::uint64_t u) { return u; }
  static Value signed_number(std::int64_t i) { return i; }
  static Value float_number(double f) { return f; }
  static Value string(std::string s) { return s; }
  static Value array() { return Json::array(); }
  static void push(Value& array, Value item) { array.push_back(std::move(item)); }

  // The handle is the stack index where this object's members begin. A member's value, nested
  // objects included, is complete before the member is pushed, so each object's members end up
  // contiguous from that index.
  Object begin_object() const { return pending_.size(); }
  void add_member(Object&, std::string key, Value value) {
    pending_.emplace_back(std::move(key), std::move(value));
  }
  Value end_object(Object start) {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    // Everything above start belongs to this object, so the reserve matches the member count
    // exactly.
    members.reserve(pending_.size() - start);
    // A repeated key keeps its first position and takes the later value.
    for (auto member = pending_.begin() + static_cast<std::ptrdiff_t>(start);
         member != pending_.end(); ++member) {
      // Keys "a","b","a" give {"a":later value,"b":...}, with "a" in first position.
      members.insert_or_assign(std::move(member->first), std::move(member->second));
    }
    // Popping this object's members leaves the stack as it was when begin_object was called.
    pending_.resize(start);
    return object;
  }

 private:
  using Pending = std::vector<std::pair<std::string, Json>>;
  static constexpr std::size_t kKeptCapacity = 1024;

  static Pending& pending_members() {
    thread_local Pending pending;
    return pending;
  }

  Pending& pending_;
  std::size_t base_;
};

// Stateless apart from the object being filled: members go straight into the Buffered, so no
// shared stack is needed.
struct BufferedBuilder {
  using Value = Buffered;
  static Value null() { return Buffered::null(); }
  static Value boolean(bool b) { return Buffered::from_bool(b); }
  static Value unsigned_number(std::uint64_t u) { return Buffered::from_unsigned(u); }
  static Value signed_number(std::int64_t i) { return Buffered::from_signed(i); }
  static Value float_number(double f) { return Buffered::from_float(f); }
  static Value string(std::string s) { return Buffered::from_string(std::move(s)); }
  static Value array() { return Buffered::array(); }
  static void push(Value& array, Value item) { array.items.push_back(std::move(item)); }

  // Members stay in document order with repeated keys kept.
  using Object = Buffered;
  static Object begin_object() { return Buffered::object(); }
  static void add_member(Object& object, std::string key, Value value) {
    object.members.emplace_back(std::move(key), std::move(value));
  }
  // The filled object is the finished value and is moved out unchanged.
  static Value end_object(Object&& object) { return std::move(object); }
};

}  // namespace

// Recursion here is bounded by the depth limit, so hostile input cannot exhaust the stack.
template <class Builder>
Expected<typename Builder::Value> Cursor::read_any(Builder& builder) {
  using Value = typename Builder::Value;
  const std::optional<char> c = peek();
  if (!c) return std::unexpected(error_at_peek(Syntax::EofWhileParsingValue));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      eat();
      // One ident check for all three words, since the first letter picks the rest.
      auto ok = parse_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse");
      if (!ok) return std::unexpected(std::move(ok).error());
      return *c == 'n' ? Builder::null() : Builder::boolean(*c == 't');
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *c != '-';
      // The minus is consumed and the sign passed separately, as in invalid_type.
      if (!positive) eat();
      auto number = parse_number(positive);
      if (!number) return std::unexpected(std::move(number).error());
      switch (number->kind) {
        case Number::Kind::Unsigned: return Builder::unsigned_number(number->u);
        case Number::Kind::Signed: return Builder::signed_number(number->i);
        case Number::Kind::Float: return Builder::float_number(number->f);
      }
      // Reached only when kind holds a value outside the enumerators.
      return Builder::null();
    }
    case '"': {
      eat();
      std::string s;
      if (auto ok = parse_string_into(s); !ok) return std::unexpected(std::move(ok).error());
      return Builder::string(std::move(s));
    }
    case '[': {
      // enter checks the depth limit and consumes the bracket, and leave_array later restores the
      // depth.
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok).error());
      Value array = Builder::array();
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        // Each nested container must pass enter first, which bounds how deep this recursion goes.
        auto item = read_any(builder);
        if (!item) return std::unexpected(std::move(item).error());
        Builder::push(array, std::move(*item));
      }
      if (auto ok = leave_array(); !ok) return std::unexpected(std::move(ok).error());
      return array;
    }
    case '{': {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok).error());
      typename Builder::Object object = builder.begin_object();
      bool first = true;
      // One key buffer serves the whole object, and each key is moved into the builder once its
      // value is read.
      std::string key;
      while (true) {
        // The colon is consumed along with the key, so the value can be read next.
        auto more = next_key_into(first, key, /*with_colon=*/true);
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        auto value = read_any(builder);
        if (!value) return std::unexpected(std::move(value).error());
        builder.add_member(object, std::move(key), std::move(*value));
      }
      if (auto ok = leave_object(); !ok) return std::unexpected(std::move(ok).error());
      // end_object runs only on success. On an error return, JsonBuilder's pending members stay on
      // the stack until its destructor trims them.
      return builder.end_object(std::move(object));
    }
    default: return std::unexpected(error_at_peek(Syntax::ExpectedSomeValue));
  }
}

Expected<Json> Cursor::read_value() {
  // One builder serves the whole value, nested containers included.
  JsonBuilder builder;
  return read_any(builder);
}

Expected<Buffered> Cursor::read_buffered() {
  BufferedBuilder builder;
  return read_any(builder);
}

Expected<void> Cursor::finish() {
  // Only whitespace may follow the value: "1 2" fails at the '2'.
  if (peek()) return std::unexpected(error_at_peek(Syntax::TrailingCharacters));
  return {};
}

}  // namespace tolvane::json
