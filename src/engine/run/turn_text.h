#pragma once
// The turn text of a model call once its stream has ended. In block mode every streamed text
// went both into the turn text and into the orchestrator, so unless the host fed the
// orchestrator during the call its answer is the turn text again: the end of the turn then holds
// the answer once, not twice. The turn text is released and read back from the orchestrator's
// answer where it is needed; nothing else reads it before the next pass empties it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ir/agent.h"

namespace tolvane::engine {

class EngineState;

// Releases the turn text when it is not empty and the orchestrator's answer is the same text;
// its length then.
std::optional<std::size_t> lend_turn_text(EngineState& state);

// A copy of the turn text; `lent` is what `lend_turn_text` gave.
std::string copy_turn_text(EngineState& state, std::optional<std::size_t> lent);

// The turn text, taken for its last uses. A lent answer is then emptied out of the orchestrator
// too, unless the host has fed it more since.
std::string take_turn_text(EngineState& state, std::optional<std::size_t> lent);

// The model response of a lent answer that holds no "[": the answer trimmed, which is also the
// text of the turn's one response text, that the structured output holds as {"text": ...}.
// Moved out of there when it is exactly that (its one reader, the llm_end event, has been sent),
// rather than written out once more; none when the structured output holds something else.
std::optional<std::string> response_from_structured_output(EngineState& state, std::size_t lent);

// The raw texts of the text's protocol blocks joined by line feeds, prose left out; a text
// without blocks, trimmed.
std::string extract_response_text(std::string_view text);

// The text a turn stores as the model's response: in native mode the text itself, otherwise
// `extract_response_text` of it. Takes the text over, so that a long answer is not copied.
std::string response_text_for_mode(const ir::AgentIR& ir, std::string text);

}  // namespace tolvane::engine
