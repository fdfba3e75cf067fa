#include "engine/run/turn_text.h"

#include <string_view>
#include <utility>

#include "engine/state.h"
#include "protocol/block_scanner.h"
#include "text/whitespace.h"

namespace tolvane::engine {

std::string copy_turn_text(EngineState& state, std::optional<std::size_t> in_answer) {
  // The host may have fed the orchestrator since: the answer's first bytes are the call's text.
  if (in_answer) {
    return state.orchestrator->with(
        [&](protocol::Orchestrator& parser) { return parser.buffer().substr(0, *in_answer); });
  }
  return state.turn->with([](TurnState& held) { return held.text; });
}

std::string take_turn_text(EngineState& state, std::optional<std::size_t> in_answer) {
  if (!in_answer) {
    return state.turn->with(
        [](TurnState& held) { return std::exchange(held.text, std::string()); });
  }
  // Nothing reads what the orchestrator kept of this answer (its blocks and their events) before
  // the next turn resets it, and a long answer would stay held several times over while the
  // session is written: the answer is taken out of it. Text the host fed it since stays.
  return state.orchestrator->with([&](protocol::Orchestrator& parser) {
    if (parser.buffer().size() != *in_answer) return parser.buffer().substr(0, *in_answer);
    return parser.take_answer();
  });
}

std::optional<std::string> response_from_structured_output(EngineState& state,
                                                           std::size_t in_answer) {
  std::optional<std::string> text;
  state.turn->with([&](TurnState& held) {
    Json& output = held.structured_output;
    if (!output.is_object() || output.size() != 1) return;
    const auto found = output.find("text");
    if (found != output.end() && found->is_string()) {
      text = std::move(found->get_ref<std::string&>());
    }
  });
  if (!text) return std::nullopt;
  const bool same = state.orchestrator->with([&](protocol::Orchestrator& parser) {
    const std::string_view answer = std::string_view(parser.buffer()).substr(0, in_answer);
    return answer.find('[') == std::string_view::npos && text::trim(answer) == *text;
  });
  if (same) return text;
  state.turn->with(
      [&](TurnState& held) { held.structured_output["text"] = std::move(*text); });
  return std::nullopt;
}

std::string extract_response_text(std::string_view text) {
  // Every block kept begins with "[": a text without one is only trimmed, and not scanned.
  if (text.find('[') == std::string_view::npos) return std::string(text::trim(text));
  std::string joined;
  bool any = false;
  for (protocol::Block& block : protocol::BlockScanner(text).scan()) {
    if (block.raw.empty() || block.raw.front() != '[') continue;
    // The first kept block moves in: an answer that is one long block is not copied again.
    if (any) {
      joined += '\n';
      joined += block.raw;
    } else {
      joined = std::move(block.raw);
    }
    any = true;
  }
  if (any) return joined;
  return std::string(text::trim(text));
}

std::string response_text_for_mode(const ir::AgentIR& ir, std::string text) {
  if (tool_protocol_of(ir) == "native") return text;
  if (text.find('[') != std::string::npos) return extract_response_text(text);
  // Trimmed in place: an answer can be long, and this is its last use.
  const std::string_view kept = text::trim(text);
  const std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(begin + kept.size());
  text.erase(0, begin);
  return text;
}

}  // namespace tolvane::engine
