// What the turn loop makes of a turn's intents: the result blocks the model reads next, the
// placeholder of an empty response, and the test for an empty completion.
#include <string>
#include <string_view>

#include "engine/execution/results.h"
#include "engine/execution/result_yaml.h"
#include "json/equal.h"
#include "session/call_kind.h"
#include "text/whitespace.h"

namespace tolvane::engine {
namespace {

constexpr std::string_view kResultOpen = "[result]\n";
constexpr std::string_view kResultClose = "\n[/result]";
constexpr std::string_view kBlockSeparator = "\n\n";
constexpr std::string_view kDocumentMarker = "---";

// The YAML text trimmed, without the document markers an emitter may put in front.
std::string_view block_body(std::string_view yaml) {
  yaml = text::trim(yaml);
  while (yaml.starts_with(kDocumentMarker)) yaml.remove_prefix(kDocumentMarker.size());
  return text::trim(yaml);
}

}  // namespace

// A tool's name stands alone; a workflow's and a helper's follow their kind's word and ":".
std::string result_label(const CallRecord& record) {
  if (record.kind == CallKind::Tool) return record.name;
  return std::string(session::native_prefix_word(record.kind)) + ":" + record.name;
}

std::string render_results(const std::vector<CallRecord>& results) {
  std::string out;
  for (const CallRecord& entry : results) {
    Json record = Json::object();
    record["name"] = result_label(entry);
    record["args"] = entry.arguments;
    record["result"] = entry.result;
    const std::string yaml = yaml_document(record).value_or(std::string());
    if (!out.empty()) out += kBlockSeparator;
    out += kResultOpen;
    out += block_body(yaml);
    out += kResultClose;
  }
  return out;
}

std::string no_response_placeholder(const std::optional<session::FinishReason>& finish) {
  using Kind = session::FinishReason::Kind;
  if (!finish) return "(no response: stream completed without content)";
  switch (finish->kind) {
    case Kind::Stop:
      return "(no response: model returned an empty completion)";
    case Kind::Length:
      return "(no response: generation ended due to max token limit)";
    case Kind::ToolCalls:
      return "(no response: model indicated tool calls but no parsable tool intent was produced)";
    case Kind::ContentFilter:
      return "(no response: blocked by model safety/content filter)";
    case Kind::Other:
      break;
  }
  return "(no response: finish reason = " + finish->other + ")";
}

Json strip_raw_key(Json value) {
  json::swap_remove(value, "_raw");
  return value;
}

bool is_empty_completion(std::string_view text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output) {
  return completion_is_empty(text::trim(text).empty(), actions, terminal_intent_seen,
                             response_intent_seen, finish, structured_output);
}

bool completion_is_empty(bool blank_text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output) {
  // A turn cut short by a limit or a filter is an answer of its own, not an empty one.
  const bool finished_normally = !finish || finish->kind == session::FinishReason::Kind::Stop;
  return blank_text && !actions && !terminal_intent_seen && !response_intent_seen &&
         structured_output.is_null() && finished_normally;
}

}  // namespace tolvane::engine
