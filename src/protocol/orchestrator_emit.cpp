#include "protocol/orchestrator_emit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "json/release.h"
#include "json/write.h"
#include "protocol/orchestrator_markup.h"
#include "protocol/value_convert.h"
#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

// Event values nest no deeper than the parsed bodies they carry; past this a value is copied
// as it is rather than walked further.
constexpr std::size_t kMaxCanonicalDepth = 512;

Json canonical_at(const Json& value, std::size_t depth) {
  if (depth >= kMaxCanonicalDepth) return value;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(canonical_at(element, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  const Json entries = canonical_entries(value);  // without "_raw"
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(entries.size());
  for (const auto& [key, member] : entries.items()) members.emplace_back(&key, &member);
  // std::string orders by unsigned bytes, so a name that begins another sorts first.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[*key] = canonical_at(*member, depth + 1);
  return out;
}

constexpr std::string_view kResponseText = "response_text";

// A text fed to a digest through a small buffer, so that it is never held whole.
class DigestWriter {
 public:
  std::string& out() { return buffer_; }

  // Passes the buffer on once it has grown.
  void spill() {
    if (buffer_.size() < kSpill) return;
    digest_.add(buffer_);
    buffer_.clear();
  }

  // A string literal, escaped a piece at a time.
  void string(std::string_view text) {
    buffer_.push_back('"');
    while (!text.empty()) {
      std::size_t cut = std::min(text.size(), kPiece);
      while (cut < text.size() && text::is_continuation_byte(text[cut])) ++cut;
      json::write_string_text(buffer_, text.substr(0, cut));
      text.remove_prefix(cut);
      spill();
    }
    buffer_.push_back('"');
  }

  json::Digest finish() {
    digest_.add(buffer_);
    return digest_.finish();
  }

 private:
  static constexpr std::size_t kPiece = 16 * 1024;
  static constexpr std::size_t kSpill = 64 * 1024;
  json::TextDigest digest_;
  std::string buffer_;
};

// `json::compact(canonical_json(value))`, written into the digest as it is produced; with
// `canonical` false, `json::compact(value)`.
void write_canonical(DigestWriter& out, const Json& value, std::size_t depth,
                     bool canonical = true) {
  if (depth >= kMaxCanonicalDepth) {
    json::write_compact(out.out(), value);
    out.spill();
  } else if (value.is_string()) {
    out.string(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    out.out().push_back('[');
    bool first = true;
    for (const Json& element : value) {
      if (!first) out.out().push_back(',');
      first = false;
      write_canonical(out, element, depth + 1, canonical);
    }
    out.out().push_back(']');
  } else if (value.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!canonical || key != "_raw") members.emplace_back(&key, &member);
    }
    if (canonical) {
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out.out().push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out.out().push_back(',');
      first = false;
      out.string(*key);
      out.out().push_back(':');
      write_canonical(out, *member, depth + 1, canonical);
    }
    out.out().push_back('}');
  } else {
    json::write_compact(out.out(), value);
  }
}

// The digest of a final event's signature: its kind, ":" and the compact text of its canonical
// form. Equal digests stand for equal signatures.
json::Digest final_signature(std::string_view kind, const Json& value) {
  DigestWriter out;
  out.out().append(kind);
  out.out().push_back(':');
  write_canonical(out, value, 0);
  return out.finish();
}

// The digest of `json::compact(value)`.
json::Digest compact_digest(const Json& value) {
  DigestWriter out;
  write_canonical(out, value, 0, false);
  return out.finish();
}

// `compact_digest(partial_response_text(text, segment))`, the text not copied into a value.
json::Digest response_text_digest(std::uint64_t segment, std::string_view text) {
  const Json skeleton = partial_response_text(std::string(), segment);
  DigestWriter out;
  out.out().push_back('{');
  for (const auto& [key, member] : skeleton.get_ref<const Json::object_t&>()) {
    if (out.out().size() > 1) out.out().push_back(',');
    out.string(key);
    out.out().push_back(':');
    if ((key == "text" || key == "raw") && member.is_string()) {
      out.string(text);
    } else {
      json::write_compact(out.out(), member);
    }
    out.spill();
  }
  out.out().push_back('}');
  return out.finish();
}

std::string partial_key(const std::string& kind, const Json& value) {
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
      return kind + ":" + type->get_ref<const std::string&>();
    }
  }
  return kind;
}

// A response text's "segment"; 0 when it has none that fits.
std::uint64_t segment_of(const Json& value) {
  const auto found = value.find("segment");
  if (found == value.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const std::int64_t segment = found->get<std::int64_t>();
    return segment < 0 ? 0 : static_cast<std::uint64_t>(segment);
  }
  return 0;
}

// The length of the longest common prefix, found a block at a time with memcmp.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 256;
  const std::size_t size = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at + kBlock <= size && std::memcmp(a.data() + at, b.data() + at, kBlock) == 0) {
    at += kBlock;
  }
  while (at < size && a[at] == b[at]) ++at;
  return at;
}

// The writer puts U+FFFD for each invalid sequence and escapes the rest one code point at a
// time, so two strings write alike exactly when they decode to the same code points. The bytes
// they share are skipped first; decoding resumes at the last byte before the first difference
// that is not a continuation byte, where a decoding unit starts in both.
bool same_string_text(std::string_view a, std::string_view b) {
  const std::size_t shared = shared_prefix(a, b);
  if (shared == a.size() && shared == b.size()) return true;
  std::size_t at = shared;
  while (at > 0 && text::is_continuation_byte(a[--at])) {
  }
  std::size_t i = at;
  std::size_t j = at;
  while (i < a.size() && j < b.size()) {
    const text::DecodedCodePoint x = text::decode_utf8(a, i);
    const text::DecodedCodePoint y = text::decode_utf8(b, j);
    if (x.code_point != y.code_point) return false;
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

bool same_scalar_text(const Json& a, const Json& b) {
  if (a.type() == b.type()) {
    switch (a.type()) {
      case Json::value_t::null:
        return true;
      case Json::value_t::boolean:
        return a.get<bool>() == b.get<bool>();
      case Json::value_t::number_integer:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case Json::value_t::number_unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case Json::value_t::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        if (x == y && std::signbit(x) == std::signbit(y)) return true;
        break;  // NaN and infinities write as null: the texts decide
      }
      default:
        break;
    }
  }
  // Kinds that write alike across types (5 and 5u, NaN and null) are rare: compare the texts.
  return json::compact(a) == json::compact(b);
}

template <class Callback, class... Args>
void call(const std::shared_ptr<const Callback>& installed, Args&&... args) {
  // A copy of the pointer keeps the callable alive should it replace itself while it runs.
  const std::shared_ptr<const Callback> callback = installed;
  (*callback)(std::forward<Args>(args)...);
}

// An empty callable installs no callback.
template <class Callback>
std::shared_ptr<const Callback> shared_callback(Callback callback) {
  if (!callback) return nullptr;
  return std::make_shared<const Callback>(std::move(callback));
}

std::atomic<std::uint64_t> next_preparation{1};

}  // namespace

Json canonical_json(const Json& value) { return canonical_at(value, 0); }

bool same_compact_text(const Json& a, const Json& b) {
  // Partial payloads carry the block's body under "raw": a body that grew is the difference
  // found first and cheapest.
  if (a.is_object() && b.is_object()) {
    const auto raw_a = a.find("raw");
    const auto raw_b = b.find("raw");
    if (raw_a != a.end() && raw_b != b.end() && raw_a->is_string() && raw_b->is_string() &&
        !same_string_text(raw_a->get_ref<const std::string&>(),
                          raw_b->get_ref<const std::string&>())) {
      return false;
    }
  }
  // Without recursion, as the writer: nesting of any depth is compared. Last elements and
  // members first: a value streamed in grows at its end.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    const bool x_string = x->is_string();
    const bool x_array = x->is_array();
    const bool x_object = x->is_object();
    if (x_string != y->is_string() || x_array != y->is_array() || x_object != y->is_object()) {
      return false;  // a string, an array and an object each write unlike anything else
    }
    if (x_string) {
      if (!same_string_text(x->get_ref<const std::string&>(), y->get_ref<const std::string&>())) {
        return false;
      }
    } else if (x_array) {
      const auto& xs = x->get_ref<const Json::array_t&>();
      const auto& ys = y->get_ref<const Json::array_t&>();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
    } else if (x_object) {
      const auto& xs = x->get_ref<const Json::object_t&>();
      const auto& ys = y->get_ref<const Json::object_t&>();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const auto& xm = xs.begin()[i];
        const auto& ym = ys.begin()[i];
        if (!same_string_text(xm.first, ym.first)) return false;
        pending.emplace_back(&xm.second, &ym.second);
      }
    } else if (!same_scalar_text(*x, *y)) {
      return false;
    }
  }
  return true;
}

PreparedPartial prepare_partial(std::string kind, Json value) {
  PreparedPartial event;
  event.key = partial_key(kind, value);
  event.kind = std::move(kind);
  event.value = std::move(value);
  event.id = next_preparation.fetch_add(1, std::memory_order_relaxed);
  return event;
}

std::size_t PartialOccurrences::next(const std::string& key) {
  Count& entry = counts_[key];
  if (entry.generation != generation_) entry = Count{generation_, 0};
  return entry.count++;
}

std::size_t PartialOccurrences::count(const std::string& key) const {
  const auto found = counts_.find(key);
  if (found == counts_.end() || found->second.generation != generation_) return 0;
  return found->second.count;
}

void EventEmitter::emit(std::string kind, Json value, bool final) {
  if (final) {
    emit_final(std::move(kind), std::move(value));
    return;
  }
  PreparedPartial event = prepare_partial(std::move(kind), std::move(value));
  const std::size_t occurrence = occurrences_.next(event.key);
  emit_partial(std::move(event), occurrence);
}

void EventEmitter::emit_final(std::string kind, Json value) {
  const json::Digest signature = final_signature(kind, value);
  if (emitted_signatures_.contains(signature) || !final_callback_) return;
  call(final_callback_, std::move(kind), std::move(value));
  emitted_signatures_.insert(signature);
}

EventEmitter::Delivered& EventEmitter::record(const std::string& key, std::size_t occurrence) {
  std::vector<Delivered>& records = last_partials_[key];
  if (records.size() <= occurrence) records.resize(occurrence + 1);
  return records[occurrence];
}

std::string_view EventEmitter::answer_text(AnswerSpan span) const {
  return std::string_view(*answer_).substr(span.begin, span.end - span.begin);
}

Json EventEmitter::response_text_value(std::uint64_t segment, AnswerSpan text) const {
  return partial_response_text(std::string(answer_text(text)), segment);
}

bool EventEmitter::holds_response_text(const Delivered& last, std::uint64_t segment,
                                       AnswerSpan text) const {
  if (last.digest) return *last.digest == response_text_digest(segment, answer_text(text));
  if (last.built) {
    // Delivered from the answer: the frame is the segment's, the texts lie where it says.
    return last.segment == segment && answer_text(*last.built) == answer_text(text);
  }
  if (!last.span) {
    // Delivered while someone listened: compared as the values.
    return same_compact_text(last.value, response_text_value(segment, text));
  }
  if (last.segment != segment) return false;
  if (last.span->begin == text.begin && last.span->end == text.end) return true;
  // Both are valid UTF-8 (the answer's text as read), so the texts write alike exactly when
  // their bytes are equal.
  return answer_text(*last.span) == answer_text(text);
}

EventEmitter::Delivered* EventEmitter::changed_record(const PreparedPartial& event,
                                                      std::size_t occurrence) {
  Delivered& last = record(event.key, occurrence);
  const auto repeated = [&] {
    if (last.id == event.id) return true;
    if (last.digest) return *last.digest == compact_digest(event.value);
    // A text remembered by place is written out to be compared: someone listens again, or a
    // text delivered from the answer is offered as a value (its block settled).
    if (last.span || last.built) {
      return same_compact_text(response_text_value(last.segment, last.span ? *last.span : *last.built),
                               event.value);
    }
    return same_compact_text(last.value, event.value);
  };
  if (last.present && repeated()) {
    last.id = event.id;  // offered again, it is known at once
    return nullptr;
  }
  last.replace(event.id);
  return &last;
}

void EventEmitter::emit_response_text(std::uint64_t segment, AnswerSpan text,
                                      std::size_t occurrence) {
  Delivered& last = record(std::string(kResponseText), occurrence);
  if (heard()) {
    deliver_response_text(last, segment, text);
    return;
  }
  if (last.present && holds_response_text(last, segment, text)) return;
  last.replace(0);  // no preparation has this number
  last.span = text;
  last.segment = segment;
  told_.remember(segment, text);
}

void EventEmitter::keep_unheard_response_text(std::uint64_t segment, std::string_view text,
                                              std::size_t occurrence) {
  Delivered& last = record(std::string(kResponseText), occurrence);
  last.replace(0);
  last.digest = response_text_digest(segment, text);
  last.segment = segment;
  told_.remember(segment, text);
}

void EventEmitter::deliver_response_text(Delivered& last, std::uint64_t segment,
                                         AnswerSpan text) {
  // The answer only grows until the reset: a text from the same place on that ends no earlier
  // holds the earlier one, and differs from it exactly when it is longer.
  if (last.present && last.built && last.segment == segment && last.built->begin == text.begin &&
      last.built->end <= text.end) {
    if (last.built->end == text.end) return;
    last.built = text;
    last.id = 0;
    deliver_from_answer(last.value, segment, text);
    return;
  }
  if (last.present && holds_response_text(last, segment, text)) return;
  // The record keeps the event's frame and where its text lies, never the text: a long answer
  // is not held again (twice: "text" and "raw") while the listener writes it out.
  last.replace(0);
  last.value = partial_response_text(std::string(), segment);
  last.built = text;
  last.segment = segment;
  deliver_from_answer(last.value, segment, text);
}

void EventEmitter::deliver_from_answer(const Json& frame, std::uint64_t segment, AnswerSpan text) {
  const std::string_view answer = answer_ != nullptr ? *answer_ : std::string_view();
  TextDelta delta = told_.delta(answer, segment, answer_text(text), text);
  delta.raw_is_text = true;
  delta.text = answer_text(text);
  delta.text_elsewhere = true;
  if (partial_callback_) call(partial_callback_, std::string(kResponseText), frame, &delta);
}

void EventEmitter::deliver_partial(const std::string& kind, const Json& value,
                                   std::optional<AnswerSpan> place, Json* spent) {
  std::optional<TextDelta> delta;
  if (kind == kResponseText && value.is_object()) {
    const auto text = value.find("text");
    if (text != value.end() && text->is_string()) {
      const std::string_view answer = answer_ != nullptr ? *answer_ : std::string_view();
      delta = told_.delta(answer, segment_of(value), text->get_ref<const std::string&>(), place);
      // Written from the answer, the text and the raw text are the same.
      delta->raw_is_text = place.has_value();
      delta->text = text->get_ref<const std::string&>();
      delta->spent = spent;
    }
  }
  if (partial_callback_) call(partial_callback_, kind, value, delta ? &*delta : nullptr);
}

void EventEmitter::Delivered::replace(std::uint64_t preparation) {
  json::release(value);  // a streamed payload is large, and replaced at every chunk
  value = Json();
  id = preparation;
  present = true;
  span.reset();
  built.reset();
  digest.reset();
}

void EventEmitter::keep_unheard(PreparedPartial&& event, std::size_t occurrence) {
  Delivered& last = record(event.key, occurrence);
  last.replace(event.id);
  last.value = std::move(event.value);
}

void EventEmitter::emit_partial(PreparedPartial event, std::size_t occurrence) {
  // While nobody listens, an event other than response text (which the partial-text tracker
  // follows) reaches nobody: it is kept as the last one of its occurrence without comparing the
  // two, since an equal value held instead compares alike later.
  if (!heard() && event.kind != kResponseText) {
    keep_unheard(std::move(event), occurrence);
  } else if (Delivered* record = changed_record(event, occurrence)) {
    record->value = std::move(event.value);
    deliver_partial(event.kind, record->value);
  }
}

void EventEmitter::emit_settled_partial(PreparedPartial&& event, std::size_t occurrence) {
  if (event.kind != kResponseText || !heard()) {
    emit_partial(std::move(event), occurrence);
    return;
  }
  Delivered* record = changed_record(event, occurrence);
  if (record == nullptr) return;
  record->value = std::move(event.value);
  // Remembered by its digest from now on, the value is the callback's to let go of.
  const json::Digest digest = compact_digest(record->value);
  deliver_partial(event.kind, record->value, std::nullopt, &record->value);
  json::release(record->value);
  record->digest = digest;
}

void EventEmitter::set_final_callback(EventCallback callback) {
  final_callback_ = shared_callback(std::move(callback));
}

void EventEmitter::set_partial_callback(PartialDeltaCallback callback) {
  partial_callback_ = shared_callback(std::move(callback));
}

void EventEmitter::set_partial_callback(PartialCallback callback) {
  if (!callback) {
    partial_callback_.reset();
    return;
  }
  set_partial_callback(PartialDeltaCallback(
      [callback = std::move(callback)](const std::string& kind, const Json& value,
                                       const TextDelta* delta) {
        if (delta != nullptr && delta->text_elsewhere) {
          callback(kind, with_text(value, delta));
        } else {
          callback(kind, value);
        }
      }));
}

void EventEmitter::set_partial_listening(PartialListening listening) {
  listening_ = std::move(listening);
}

void EventEmitter::reset() {
  emitted_signatures_.clear();
  last_partials_.clear();
  occurrences_.clear();
  told_.clear();
}

}  // namespace tolvane::protocol
