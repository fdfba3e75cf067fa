#include "json/write.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/number_text.h"
#include "text/utf8.h"

namespace tolvane::json {
namespace {

constexpr std::string_view kIndentUnit = "  ";

// The short escapes JSON has; every other control character is written "\u00xx".
char short_escape(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Sixteen bytes at a time (GCC and Clang vector extensions, SSE2 or NEON code): the first byte
// that is a control character, '"', '\\' or not ASCII, which a string literal cannot copy
// unchecked. As signed bytes, control characters and non-ASCII bytes are exactly those below
// 0x20. Returns 16 when there is none.
using Bytes16 = signed char __attribute__((vector_size(16)));

std::size_t first_needing_attention(const char* p) {
  Bytes16 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  const Bytes16 hits = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');  // 0 or -1 per byte
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, sizeof halves);
  for (std::size_t half = 0; half < 2; ++half) {
    if (halves[half] == 0) continue;
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                               : std::countl_zero(halves[half]);
    return half * 8 + static_cast<std::size_t>(bit) / 8;
  }
  return 16;
}

// Strings from this long on are remembered when written: shorter ones are checked and escaped
// again, at less cost than remembering them.
constexpr std::size_t kRepeatMinimum = 64;
constexpr std::size_t kGrowingMinimum = 4096;
// A kept buffer this large is let go when what it holds is less than a quarter of it.
constexpr std::size_t kKeptBufferLimit = std::size_t{1} << 20;

// Room for a string literal whose text is `size` bytes. A long text gets room for some escapes and
// for what follows it (closing brackets, a few members): growing the output later would copy it,
// holding it twice for a moment.
void reserve_literal(std::string& out, std::size_t size) {
  const std::size_t room = size < kGrowingMinimum ? 2 : 2 + 64 + size / 64;
  out.reserve(out.size() + size + room);
}

void fit(std::string& buffer, std::size_t size) {
  if (buffer.capacity() > kKeptBufferLimit && size < buffer.capacity() / 4) {
    std::string().swap(buffer);
  }
}

bool is_written_as_is(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The end of the run of plain ASCII bytes from `pos`: the position of the first byte that is not,
// or `size`.
std::size_t plain_run_end(const char* data, std::size_t pos, std::size_t size) {
  while (size - pos >= 16) {
    const std::size_t offset = first_needing_attention(data + pos);
    pos += offset;
    if (offset < 16) return pos;
  }
  while (pos < size && is_written_as_is(static_cast<unsigned char>(data[pos]))) ++pos;
  return pos;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is not ASCII), or 0 when
// it is not one.
std::size_t valid_sequence_length(const char* p, std::size_t available) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char lead = at(0);
  if (lead < 0xC2 || lead > 0xF4) return 0;
  if (lead < 0xE0) return available >= 2 && is_continuation(at(1)) ? 2 : 0;
  if (available < (lead < 0xF0 ? 3u : 4u)) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char second = at(1);
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (second < low || second > high || !is_continuation(at(2))) return 0;
  if (lead < 0xF0) return 3;
  return is_continuation(at(3)) ? 4 : 0;
}

void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_unsigned:
      append_integer_text(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      append_integer_text(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isfinite(number)) {
        append_float_text(out, number);
      } else {
        out.append("null");  // JSON has no text for NaN or infinity
      }
      break;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const Json::string_t&>());
      break;
    default:
      // null, and the library's binary and discarded values, which have no JSON text
      out.append("null");
      break;
  }
}

// A container being written: which one, and the index of the next element or member.
struct Frame {
  const Json* container;
  std::size_t next;
};

// `write_long` writes each long string that does not repeat the one before it.
template <class WriteLong>
void write_layout(std::string& out, const Json& root, bool indent, WriteLong&& write_long) {
  std::vector<Frame> open;
  const auto new_line = [&](std::size_t depth) {
    if (!indent) return;
    out.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out.append(kIndentUnit);
  };
  // Values often carry the same long text twice (streamed response text under "text" and
  // "raw"): a string equal to the last long one written is copied from the output instead of
  // being checked and escaped again.
  const std::string* repeated = nullptr;
  std::size_t repeated_at = 0;
  std::size_t repeated_length = 0;
  // Writes `value` whole when it is a scalar or empty; otherwise writes its opening bracket and
  // leaves its elements to the loop below.
  const auto begin_value = [&](const Json& value) {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() < kRepeatMinimum) {
        write_string(out, text);
      } else if (repeated != nullptr && *repeated == text) {
        out.reserve(out.size() + repeated_length);  // no reallocation under the copy below
        out.append(out.data() + repeated_at, repeated_length);
      } else {
        repeated = &text;
        repeated_at = out.size();
        write_long(out, text);
        repeated_length = out.size() - repeated_at;
      }
    } else if (value.is_array() || value.is_object()) {
      const bool is_object = value.is_object();
      if (value.empty()) {
        out.append(is_object ? "{}" : "[]");
      } else {
        out.push_back(is_object ? '{' : '[');
        open.push_back({&value, 0});
      }
    } else {
      write_scalar(out, value);
    }
  };

  begin_value(root);
  while (!open.empty()) {
    const Json& container = *open.back().container;
    const std::size_t index = open.back().next++;
    const bool is_object = container.is_object();
    if (index == container.size()) {
      open.pop_back();
      new_line(open.size());
      out.push_back(is_object ? '}' : ']');
      continue;
    }
    if (index > 0) out.push_back(',');
    new_line(open.size());
    if (is_object) {
      const auto& member = container.get_ref<const Json::object_t&>().begin()[index];
      write_string(out, member.first);
      out.append(indent ? ": " : ":");
      begin_value(member.second);
    } else {
      begin_value(container.get_ref<const Json::array_t&>()[index]);
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  reserve_literal(out, text.size());
  out.push_back('"');
  write_string_text(out, text);
  out.push_back('"');
}

void write_string_text(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::size_t plain_from = 0;  // start of the run of bytes copied as they are
  const auto flush = [&] { out.append(data + plain_from, pos - plain_from); };
  while (true) {
    pos = plain_run_end(data, pos, size);
    if (pos == size) break;
    const auto byte = static_cast<unsigned char>(data[pos]);
    if (byte >= 0x80) {
      if (const std::size_t length = valid_sequence_length(data + pos, size - pos)) {
        pos += length;
        continue;
      }
      // Strings come from Python, from models and from the network; a broken byte sequence is
      // written as U+FFFD rather than passed on as text no JSON reader accepts.
      flush();
      text::append_utf8(out, text::kReplacementCharacter);
      pos += text::decode_utf8(text, pos).length;
      plain_from = pos;
      continue;
    }
    flush();
    out.push_back('\\');
    if (const char escape = short_escape(byte)) {
      out.push_back(escape);
    } else {
      out.append("u00");
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    }
    plain_from = ++pos;
  }
  flush();
}

void write_compact(std::string& out, const Json& value) {
  write_layout(out, value, false, write_string);
}
void write_pretty(std::string& out, const Json& value) {
  write_layout(out, value, true, write_string);
}

std::string& GrowingWriter::write(const Json& value) {
  fit(out_, out_.size());
  out_.clear();
  std::size_t next = 0;
  write_layout(out_, value, false, [&](std::string& out, const std::string& text) {
    if (text.size() < kGrowingMinimum) {
      write_string(out, text);
      return;
    }
    if (next == strings_.size()) strings_.emplace_back();
    Escaped& kept = strings_[next++];
    const std::size_t known = kept.source.size();
    // Pieces cut before a byte that does not continue a character write what the whole would.
    const bool extends = text.size() >= known &&
                         std::memcmp(text.data(), kept.source.data(), known) == 0 &&
                         (text.size() == known || !is_continuation(text[known]));
    if (extends) {
      const std::string_view added = std::string_view(text).substr(known);
      kept.source.append(added);
      write_string_text(kept.text, added);
    } else {
      fit(kept.source, text.size());
      fit(kept.text, text.size());
      kept.source.assign(text);
      kept.text.clear();
      write_string_text(kept.text, text);
    }
    reserve_literal(out, kept.text.size());
    out.push_back('"');
    out.append(kept.text);
    out.push_back('"');
  });
  strings_.resize(next);
  return out_;
}

std::string compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  write_pretty(out, value);
  return out;
}

}  // namespace tolvane::json
