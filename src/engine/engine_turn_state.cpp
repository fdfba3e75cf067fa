// The engine's per-turn state, its stream event log, the orchestrator's two callbacks and the
// feeding of the orchestrator from outside a run.
#include <utility>

#include "engine/engine.h"
#include "json/equal.h"
#include "protocol/block_scanner.h"
#include "text/whitespace.h"

namespace tolvane::engine {

// ---- run state ----

void Engine::reset_turn_state() {
  turn_results->with([](std::vector<TurnResult>& results) { results.clear(); });
  turn_text->with([](std::string& text) { text.clear(); });
  structured_output_cell->with([](Json& output) { output = nullptr; });
  terminal_intent_seen->with([](bool& seen) { seen = false; });
  response_intent_seen->with([](bool& seen) { seen = false; });
  orchestrator->with([&](protocol::Orchestrator& parser) {
    parser.reset();
    // The segment numbers of the next answer start again at 0; a text remembered from this one
    // would cut the start off the next answer's first delta when they happen to share it.
    partials_->try_with([](protocol::PartialsTracker& map) { map.last_text.clear(); });
  });
}

void Engine::reset_run_state() {
  reset_turn_state();
  session->with([](session::SessionState& state) { state.clear(); });
}

std::uint32_t Engine::bump_force_start_count() {
  return force_start_count->with([](std::uint32_t& count) { return ++count; });
}

void Engine::reset_force_start_count() {
  force_start_count->with([](std::uint32_t& count) { count = 0; });
}

// ---- stream event log ----

void Engine::push_intent_event(std::string intent, const Json& payload) {
  const std::uint64_t seq = stream_events->next_seq();
  stream_events->push_line(
      protocol::StreamEvent::intent_line(seq, ir_.name, std::move(intent), payload));
}

void Engine::push_stream_start_event() {
  const std::uint64_t seq = stream_events->next_seq();
  stream_events->push(protocol::StreamEvent::stream_start(seq, ir_.name));
}

void Engine::push_stream_finish_event() {
  const std::uint64_t seq = stream_events->next_seq();
  stream_events->push(protocol::StreamEvent::stream_finish(seq, ir_.name));
}

void Engine::push_stream_error_event(std::string error) {
  const std::uint64_t seq = stream_events->next_seq();
  stream_events->push(protocol::StreamEvent::stream_error(seq, ir_.name, std::move(error)));
}

// ---- response text ----

std::string extract_response_text(std::string_view text) {
  // Every block kept begins with "[": a text without one is only trimmed, and not scanned.
  if (text.find('[') == std::string_view::npos) return std::string(text::trim(text));
  std::string joined;
  bool any = false;
  for (const protocol::Block& block : protocol::BlockScanner(text).scan()) {
    if (block.raw.empty() || block.raw.front() != '[') continue;
    if (any) joined += '\n';
    joined += block.raw;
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

// ---- orchestrator callbacks ----

void Engine::push_pending_intent(Cell<PendingIntents>& pending, std::string kind, Json value) {
  // A broken queue drops the event: the callback runs inside a pass and has nobody to tell.
  pending.try_with([&](PendingIntents& queue) {
    for (const PendingIntent& queued : queue) {
      if (queued.kind == kind && json::equal(queued.payload, value)) return;
    }
    queue.push_back(PendingIntent{std::move(kind), std::move(value)});
  });
}

namespace {

std::uint64_t segment_of(const Json& value) {
  const auto found = value.find("segment");
  if (found == value.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const std::int64_t segment = found->get<std::int64_t>();
    return segment < 0 ? 0 : static_cast<std::uint64_t>(segment);
  }
  return 0;
}

}  // namespace

void Engine::response_text_delta(const std::string& agent,
                                 Cell<protocol::PartialsTracker>& partials,
                                 Cell<IntentPartialHandlerPtr>& slot, const std::string& kind,
                                 const Json& value) {
  IntentPartialHandlerPtr listener;
  slot.try_with([&](IntentPartialHandlerPtr& held) { listener = held; });
  if (kind == "response_text" && value.is_object()) {
    const auto text = value.find("text");
    if (text != value.end() && text->is_string()) {
      const std::string& whole = text->get_ref<const std::string&>();
      const std::uint64_t segment = segment_of(value);
      // A broken map cannot tell what was reported: the whole text is new.
      std::string delta = whole;
      partials.try_with([&](protocol::PartialsTracker& map) {
        delta = protocol::text_delta(map, agent, kind, segment, whole);
      });
      if (listener) listener->call_with_delta(kind, value, std::move(delta), agent);
      return;
    }
  }
  if (listener) listener->call(kind, value, agent);
}

// ---- feeding from outside a run ----

void Engine::write_chunk(std::string_view text) {
  if (in_orchestrator_pass()) return;
  orchestrator->with([&](protocol::Orchestrator& parser) { parser.push_chunk(text); });
}

Json Engine::end_stream() {
  if (in_orchestrator_pass()) return nullptr;
  orchestrator->with([](protocol::Orchestrator& parser) { parser.finish(); });
  return nullptr;
}

}  // namespace tolvane::engine
