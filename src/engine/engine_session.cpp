// The session document: exported with a freshly built prompt and binding cursor, imported whole.
#include <utility>

#include "base/try.h"
#include "engine/state.h"

namespace tolvane::engine {

Result<std::string> EngineState::export_session() {
  session::SessionState document;
  session->with([&](session::SessionState& state) {
    document.turns = state.turns;
    document.stack = state.stack;
    document.initial_input = state.initial_input;
  });
  document.system_prompt = TRY(generate_prompt());
  if (std::optional<std::string> injected = injected_context()) {
    const std::size_t turns =
        session->with([](session::SessionState& state) { return state.turns.size(); });
    session::BindingCursor cursor;
    if (turns > 0) cursor.turn_index = turns - 1;
    cursor.role = "user";
    cursor.input = std::move(*injected);
    document.binding_cursor = std::move(cursor);
  }
  // Our writer has no failing case for these records.
  return document.to_pretty_json();
}

Result<void> EngineState::import_session(std::string_view text) {
  auto read = session::SessionState::from_json(text);
  if (!read) return std::unexpected(EngineError::Serialization{std::move(read.error())});
  session::SessionState replaced;
  // The old state is dropped after the lock is released.
  session->with(
      [&](session::SessionState& state) { replaced = std::exchange(state, std::move(*read)); });
  return {};
}

}  // namespace tolvane::engine
