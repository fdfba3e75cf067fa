#include "python/partial_payload.h"

#include <string_view>

#include "json/write.h"

namespace tolvane::python {

const std::string& PartialPayloadWriter::escaped_text(std::string_view text,
                                                      const protocol::TextDelta& delta) {
  const bool extends_kept = delta.extends && kept_.stream == delta.stream &&
                            kept_.segment == delta.segment &&
                            kept_.size + delta.added.size() == text.size();
  if (!extends_kept) {
    kept_.stream = delta.stream;
    kept_.segment = delta.segment;
    kept_.escaped.clear();
    json::write_string_text(kept_.escaped, text);
  } else {
    json::write_string_text(kept_.escaped, delta.added);
  }
  kept_.size = text.size();
  return kept_.escaped;
}

const std::string& PartialPayloadWriter::write(const Json& value,
                                               const protocol::TextDelta* delta) {
  out_.clear();
  if (delta == nullptr) {
    json::write_compact(out_, value);
    return out_;
  }
  const std::string* text = nullptr;  // the escaped text, once written for this event
  out_.push_back('{');
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (out_.size() > 1) out_.push_back(',');
    json::write_string(out_, key);
    out_.push_back(':');
    const bool is_text = key == "text" || (key == "raw" && delta->raw_is_text);
    if (!is_text || !member.is_string()) {
      json::write_compact(out_, member);
      continue;
    }
    if (text == nullptr) text = &escaped_text(member.get_ref<const std::string&>(), *delta);
    out_.push_back('"');
    out_.append(*text);
    out_.push_back('"');
  }
  if (out_.size() > 1) out_.push_back(',');
  out_.append("\"delta\":");
  json::write_string(out_, delta->added);
  out_.push_back('}');
  return out_;
}

}  // namespace tolvane::python
