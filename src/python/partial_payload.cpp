#include "python/partial_payload.h"

#include <optional>
#include <string_view>

namespace tolvane::python {

void PartialPayloadWriter::escape_text(std::string_view text, const protocol::TextDelta& delta) {
  const bool extends_kept = delta.extends && kept_.stream == delta.stream &&
                            kept_.segment == delta.segment &&
                            kept_.size + delta.added.size() == text.size();
  extended_ = extends_kept;
  if (extends_kept) {
    json::write_string_text(kept_.escaped, delta.added);
  } else {
    kept_.stream = delta.stream;
    kept_.segment = delta.segment;
    // A long text of an earlier answer is let go rather than kept as room.
    if (kept_.escaped.capacity() > 2 * text.size() + 4096) std::string().swap(kept_.escaped);
    kept_.escaped.clear();
    json::write_string_text(kept_.escaped, text);
  }
  kept_.size = text.size();
}

void PartialPayloadWriter::insert_escaped() {
  out_.push_back('"');
  inserts_.push_back(out_.size());
  out_.push_back('"');
}

void PartialPayloadWriter::write(const Json& value, const protocol::TextDelta* delta) {
  inserts_.clear();
  extended_ = false;
  if (delta == nullptr) {
    frame_ = &others_.write(value);
    return;
  }
  out_.clear();
  frame_ = &out_;
  std::optional<std::string_view> text;  // the text escaped for this event
  const auto same_text = [&](const std::string& other) {
    return text && (delta->raw_is_text || other == *text);
  };
  out_.push_back('{');
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (out_.size() > 1) out_.push_back(',');
    json::write_string(out_, key);
    out_.push_back(':');
    if (member.is_string() && key == "text") {
      // Left empty in the value when the delta carries it.
      text = delta->text_elsewhere ? delta->text
                                   : std::string_view(member.get_ref<const std::string&>());
      escape_text(*text, *delta);
      insert_escaped();
    } else if (member.is_string() && key == "raw" &&
               same_text(member.get_ref<const std::string&>())) {
      insert_escaped();
    } else {
      json::write_compact(out_, member);
    }
  }
  if (out_.size() > 1) out_.push_back(',');
  out_.append("\"delta\":");
  if (text && delta->added.size() == text->size()) {
    insert_escaped();  // all of the text is new
  } else {
    json::write_string(out_, delta->added);
  }
  out_.push_back('}');
}

std::string PartialPayloadWriter::text() const {
  std::string joined;
  std::size_t at = 0;
  for (const std::size_t insert : inserts_) {
    joined.append(frame(), at, insert - at);
    joined.append(kept_.escaped);
    at = insert;
  }
  joined.append(frame(), at);
  return joined;
}

}  // namespace tolvane::python
