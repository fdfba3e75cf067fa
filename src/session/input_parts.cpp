#include "session/input_parts.h"

#include <array>
#include <string_view>

namespace tolvane::session {
namespace {

constexpr std::array<std::string_view, 5> kPartKinds = {"text", "file", "image", "audio", "video"};
// An attachment's label is the first of these that holds a non-empty text.
constexpr std::array<std::string_view, 5> kLabelKeys = {"name", "path", "url", "ref", "mimeType"};

// The part's "type" when it is a text; nothing otherwise.
std::optional<std::string_view> part_type(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  const auto found = part.find("type");
  if (found == part.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

bool is_part_kind(std::string_view type) {
  for (std::string_view kind : kPartKinds) {
    if (kind == type) return true;
  }
  return false;
}

// A member that is a text of at least one character.
std::optional<std::string_view> non_empty_text(const Json& part, std::string_view key) {
  const auto found = part.find(key);
  if (found == part.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::string> describe_part(const Json& part) {
  const std::optional<std::string_view> type = part_type(part);
  if (!type || !is_part_kind(*type)) return std::nullopt;
  if (*type == "text") {
    if (auto text = non_empty_text(part, "text")) return std::string(*text);
    return std::nullopt;
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string(...).
  std::string line = "[";
  line += *type;
  line += ": ";
  line += attachment_label(part);
  line += "]";
  return line;
}

}  // namespace

std::string attachment_label(const Json& part) {
  if (part.is_object()) {
    for (std::string_view key : kLabelKeys) {
      if (auto label = non_empty_text(part, key)) return std::string(*label);
    }
    if (part.contains("data")) return "inline data";
  }
  return "attached";
}

bool input_parts_are_valid(std::span<const Json> parts) {
  for (const Json& part : parts) {
    const std::optional<std::string_view> type = part_type(part);
    if (!type || !is_part_kind(*type)) return false;
  }
  return true;
}

std::optional<std::vector<InputPart>> input_parts_from_value(const Json& input) {
  if (!input.is_array()) return std::nullopt;
  const auto& items = input.get_ref<const Json::array_t&>();
  if (!input_parts_are_valid(items)) return std::nullopt;
  return std::vector<InputPart>(items.begin(), items.end());
}

std::string describe_input_parts(std::span<const Json> parts) {
  std::string out;
  bool first = true;
  for (const Json& part : parts) {
    const std::optional<std::string> line = describe_part(part);
    if (!line) continue;
    if (!first) out += '\n';
    out += *line;
    first = false;
  }
  return out;
}

}  // namespace tolvane::session
