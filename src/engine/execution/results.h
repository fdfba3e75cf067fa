#pragma once
// What the turn loop makes of a turn's calls: the result blocks the model reads next, the
// placeholder of an empty response, and the test for an empty completion.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state.h"
#include "json/value.h"
#include "session/usage.h"

namespace tolvane::engine {

// The name a call's result block shows: the tool's name, "workflow:{name}" or "helper:{name}".
std::string result_label(const CallRecord& record);

// The result blocks of a turn's executed calls, the input of the next turn in block mode.
std::string render_results(const std::vector<CallRecord>& results);

// The value without its "_raw" member (the last member takes its place); other values unchanged.
Json strip_raw_key(Json value);

// The model response recorded for a turn that ended with an empty response.
std::string no_response_placeholder(const std::optional<session::FinishReason>& finish);

// Whether a model call produced nothing worth keeping and should be retried.
// The structured output is only ever set together with `terminal_intent_seen`; a caller that
// has it may pass it as well (null when the turn has none).
bool is_empty_completion(std::string_view text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output = Json());
// The same for an answer known only by whether it is blank (white space or nothing).
bool completion_is_empty(bool blank_text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output = Json());

}  // namespace tolvane::engine
