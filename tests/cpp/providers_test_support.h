#pragma once
// Driver events as short texts, so that tests compare whole event sequences in one line each:
//   text:Hello   usage:{"prompt_tokens":1,...}   finish:"stop"   done:null|{...}
//   tool:name|id|{"a":1}   tool:name|id|{"a":1}|sig:S (with a thought signature)
//   error:Stream error: ...
#include <string>
#include <vector>

#include "json/write.h"
#include "providers/driver.h"

namespace tolvane::testing {

inline std::string describe(const providers::DriverEvent& event) {
  using providers::DriverEvent;
  if (auto* text = event.get<DriverEvent::Text>()) return "text:" + text->text;
  if (auto* usage = event.get<DriverEvent::Usage>()) {
    return "usage:" + json::compact(usage->usage.to_json_value());
  }
  if (auto* finish = event.get<DriverEvent::Finish>()) {
    return "finish:" + json::compact(finish->reason.to_json_value());
  }
  if (auto* done = event.get<DriverEvent::Done>()) {
    return "done:" + (done->finish ? json::compact(done->finish->to_json_value()) : "null") + "|" +
           json::compact(done->usage.to_json_value());
  }
  const auto& call = *event.get<DriverEvent::ToolCall>();
  return "tool:" + call.name + "|" + call.id.value_or("(none)") + "|" + json::compact(call.arguments) +
         (call.thought_signature ? "|sig:" + *call.thought_signature : "");
}

inline std::string describe(const providers::DriverItem& item) {
  return item ? describe(*item) : "error:" + item.error();
}

inline std::vector<std::string> describe_all(const std::vector<providers::DriverItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// A 64 KiB piece of JSON string text full of escapes and characters of two, three and four
// bytes, and the text it reads as; a large event repeats it.
struct EscapedPiece {
  std::string json;
  std::string text;
};

inline EscapedPiece escaped_piece() {
  EscapedPiece piece;
  while (piece.json.size() < 64 * 1024) {
    piece.json += "Line \\\"caf\xC3\xA9\\\" \xE2\x80\x94 \xF0\x9F\x98\x80 \\u00e9 ok\\n";
    piece.text += "Line \"caf\xC3\xA9\" \xE2\x80\x94 \xF0\x9F\x98\x80 \xC3\xA9 ok\n";
  }
  return piece;
}

}  // namespace tolvane::testing
