#include "engine/run/turn_text.h"

#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "text/whitespace.h"

namespace tolvane::engine {

std::optional<std::size_t> lend_turn_text(Engine& engine) {
  // Taken out to be compared: the two cells are never locked together.
  std::string text =
      engine.turn_text->with([](std::string& held) { return std::exchange(held, std::string()); });
  if (text.empty()) return std::nullopt;
  const bool same = engine.orchestrator->with(
      [&](protocol::Orchestrator& parser) { return parser.buffer() == text; });
  if (same) return text.size();
  engine.turn_text->with([&](std::string& held) { held = std::move(text); });
  return std::nullopt;
}

std::string copy_turn_text(Engine& engine, std::optional<std::size_t> lent) {
  // The host may have fed the orchestrator since: the answer's first bytes are the turn text.
  if (lent) {
    return engine.orchestrator->with(
        [&](protocol::Orchestrator& parser) { return parser.buffer().substr(0, *lent); });
  }
  return engine.turn_text->with([](std::string& held) { return held; });
}

std::string take_turn_text(Engine& engine, std::optional<std::size_t> lent) {
  if (lent) return copy_turn_text(engine, lent);
  return engine.turn_text->with([](std::string& held) { return std::exchange(held, std::string()); });
}

std::optional<std::string> response_from_structured_output(Engine& engine, std::size_t lent) {
  std::optional<std::string> text;
  engine.structured_output_cell->with([&](Json& output) {
    if (!output.is_object() || output.size() != 1) return;
    const auto found = output.find("text");
    if (found != output.end() && found->is_string()) {
      text = std::move(found->get_ref<std::string&>());
    }
  });
  if (!text) return std::nullopt;
  const bool same = engine.orchestrator->with([&](protocol::Orchestrator& parser) {
    const std::string_view answer = std::string_view(parser.buffer()).substr(0, lent);
    return answer.find('[') == std::string_view::npos && text::trim(answer) == *text;
  });
  if (same) return text;
  engine.structured_output_cell->with([&](Json& output) { output["text"] = std::move(*text); });
  return std::nullopt;
}

}  // namespace tolvane::engine
