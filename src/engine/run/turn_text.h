#pragma once
// The text of a model call once its stream has ended. In block mode the call's text is the
// orchestrator's answer from its start, held there alone unless something else was fed into the
// answer during the call (the turn text holds it then): `in_answer` below is its length in the
// answer, none when it is the turn text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ir/agent.h"

namespace tolvane::engine {

class EngineState;

// A copy of the call's text.
std::string copy_turn_text(EngineState& state, std::optional<std::size_t> in_answer);

// The call's text, taken for its last uses. An answer that is the call's text alone is then
// emptied out of the orchestrator.
std::string take_turn_text(EngineState& state, std::optional<std::size_t> in_answer);

// The model response of a call's text in the answer that holds no "[": the text trimmed, which
// is also the text of the turn's one response text, that the structured output holds as
// {"text": ...}.
// Moved out of there when it is exactly that (its one reader, the llm_end event, has been sent),
// rather than written out once more; none when the structured output holds something else.
std::optional<std::string> response_from_structured_output(EngineState& state,
                                                           std::size_t in_answer);

// The raw texts of the text's protocol blocks joined by line feeds, prose left out; a text
// without blocks, trimmed.
std::string extract_response_text(std::string_view text);

// The text a turn stores as the model's response: in native mode the text itself, otherwise
// `extract_response_text` of it. Takes the text over, so that a long answer is not copied.
std::string response_text_for_mode(const ir::AgentIR& ir, std::string text);

}  // namespace tolvane::engine
