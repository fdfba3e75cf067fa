#pragma once
// The turn text of a model call once its stream has ended. In block mode every streamed text
// went both into the turn text and into the orchestrator, so unless the host fed the
// orchestrator during the call its answer is the turn text again: the end of the turn then holds
// the answer once, not twice. The turn text is released and read back from the orchestrator's
// answer where it is needed; nothing else reads it before the next pass empties it.
#include <cstddef>
#include <optional>
#include <string>

namespace tolvane::engine {

class Engine;

// Releases the turn text when it is not empty and the orchestrator's answer is the same text;
// its length then.
std::optional<std::size_t> lend_turn_text(Engine& engine);

// A copy of the turn text; `lent` is what `lend_turn_text` gave.
std::string copy_turn_text(Engine& engine, std::optional<std::size_t> lent);

// The turn text, taken for its last uses.
std::string take_turn_text(Engine& engine, std::optional<std::size_t> lent);

// The model response of a lent answer that holds no "[": the answer trimmed, which is also the
// text of the turn's one response text, that the structured output holds as {"text": ...}.
// Moved out of there when it is exactly that (its one reader, the llm_end event, has been sent),
// rather than written out once more; none when the structured output holds something else.
std::optional<std::string> response_from_structured_output(Engine& engine, std::size_t lent);

}  // namespace tolvane::engine
