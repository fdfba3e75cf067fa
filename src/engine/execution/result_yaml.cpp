#include "engine/execution/result_yaml.h"

#include <yaml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/number_text.h"

namespace tolvane::engine {
namespace {

// Deeper values are refused rather than walked: the walk must not exhaust the stack on outside
// input, and a model never reads a result nested this deeply anyway.
constexpr std::size_t kMaxYamlDepth = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The word (lower-case letters only) in lower case, with a capital initial, or in capitals.
bool is_word_in_any_case(std::string_view text, std::string_view lower) {
  std::string upper(lower);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  const std::string capital = upper.front() + std::string(lower.substr(1));
  return text == lower || text == capital || text == upper;
}

bool is_prefixed_integer(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.size() < 3 || text[0] != '0') return false;
  const char radix = text[1];
  const std::string_view digits = text.substr(2);
  auto all = [&](auto accept) {
    for (char c : digits) {
      if (!accept(c)) return false;
    }
    return true;
  };
  if (radix == 'x') return all(is_hex);
  if (radix == 'o') return all([](char c) { return c >= '0' && c <= '7'; });
  if (radix == 'b') return all([](char c) { return c == '0' || c == '1'; });
  return false;
}

// A finite decimal number: [+-] digits [. digits] [e [+-] digits], with at least one digit
// before or after the point. Plain integers are among them.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// The infinities and the NaN exactly as a YAML core-schema resolver reads them: the infinity with
// an optional sign, the NaN without one, each in only these three spellings (".NaN", not ".Nan").
bool is_special_float(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
    return text == ".inf" || text == ".Inf" || text == ".INF";
  }
  for (std::string_view word : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (text == word) return true;
  }
  return false;
}

// Whether a YAML reader would take this plain text for something other than a string: null,
// a boolean, a number, or a digit run with a leading zero.
bool reads_as_other_type(const std::string& text) {
  if (text.empty() || text == "~") return true;
  for (std::string_view word : {"null", "true", "false"}) {
    if (is_word_in_any_case(text, word)) return true;
  }
  return is_decimal_number(text) || is_prefixed_integer(text) || is_special_float(text);
}

class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }

  std::optional<std::string> document(const Json& value) {
    if (!ok_) return std::nullopt;
    yaml_event_t event;
    ok_ = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) && emit(event) &&
          yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) &&
          emit(event) && node(value) && yaml_document_end_event_initialize(&event, 1) &&
          emit(event) && yaml_stream_end_event_initialize(&event) && emit(event) &&
          yaml_emitter_flush(&emitter_);
    if (!ok_) return std::nullopt;
    return std::move(out_);
  }

 private:
  static int write(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  bool scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    return yaml_scalar_event_initialize(
               &event, nullptr, nullptr,
               reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
               static_cast<int>(text.size()), 1, 1, style) &&
           emit(event);
  }

  bool string(const std::string& text) {
    if (text.find('\n') != std::string::npos) return scalar(text, YAML_LITERAL_SCALAR_STYLE);
    if (reads_as_other_type(text)) return scalar(text, YAML_SINGLE_QUOTED_SCALAR_STYLE);
    return scalar(text, YAML_ANY_SCALAR_STYLE);
  }

  bool number(const Json& value) {
    if (value.is_number_unsigned()) {
      return scalar(json::integer_text(value.get<std::uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
    }
    if (value.is_number_integer()) {
      return scalar(json::integer_text(value.get<std::int64_t>()), YAML_PLAIN_SCALAR_STYLE);
    }
    const double x = value.get<double>();
    if (std::isnan(x)) return scalar(".nan", YAML_PLAIN_SCALAR_STYLE);
    if (std::isinf(x)) return scalar(x > 0 ? ".inf" : "-.inf", YAML_PLAIN_SCALAR_STYLE);
    return scalar(json::float_text(x), YAML_PLAIN_SCALAR_STYLE);
  }

  // Containers are walked with an explicit stack; only scalars reach the emitter directly.
  bool node(const Json& root) {
    struct Frame {
      const Json* container;
      Json::const_iterator next;
    };
    std::vector<Frame> stack;
    auto open = [&](const Json& value) -> bool {
      if (value.is_object() || value.is_array()) {
        if (stack.size() >= kMaxYamlDepth) return false;
        yaml_event_t event;
        const bool started =
            value.is_object()
                ? yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                      YAML_BLOCK_MAPPING_STYLE) != 0
                : yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                       YAML_BLOCK_SEQUENCE_STYLE) != 0;
        if (!started || !emit(event)) return false;
        stack.push_back({&value, value.begin()});
        return true;
      }
      if (value.is_null()) return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      if (value.is_boolean()) {
        return scalar(value.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      }
      if (value.is_number()) return number(value);
      if (value.is_string()) return string(value.get_ref<const std::string&>());
      return scalar("null", YAML_PLAIN_SCALAR_STYLE);  // binary values never reach results
    };
    if (!open(root)) return false;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.container->end()) {
        const bool mapping = top.container->is_object();
        stack.pop_back();
        yaml_event_t event;
        const bool ended = mapping ? yaml_mapping_end_event_initialize(&event) != 0
                                   : yaml_sequence_end_event_initialize(&event) != 0;
        if (!ended || !emit(event)) return false;
        continue;
      }
      const Json::const_iterator item = top.next++;
      if (top.container->is_object() && !string(item.key())) return false;
      if (!open(*item)) return false;
    }
    return true;
  }

  yaml_emitter_t emitter_;
  bool ok_ = false;
  std::string out_;
};

}  // namespace

std::optional<std::string> yaml_document(const Json& value) { return Emitter().document(value); }

}  // namespace tolvane::engine
