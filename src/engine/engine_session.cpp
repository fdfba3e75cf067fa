// The session document: exported with a freshly built prompt and binding cursor, imported whole.
#include <utility>

#include "base/try.h"
#include "engine/state.h"

namespace tolvane::engine {

Result<std::string> EngineState::export_session() {
  session::SessionState document;
  document.system_prompt = TRY(generate_prompt());
  std::optional<std::string> injected = injected_context();
  return session->with([&](session::SessionState& state) {
    if (injected) {
      session::BindingCursor cursor;
      if (!state.turns.empty()) cursor.turn_index = state.turns.size() - 1;
      cursor.role = "user";
      cursor.input = std::move(*injected);
      document.binding_cursor = std::move(cursor);
    }
    document.stack = state.stack;
    document.initial_input = state.initial_input;
    // The turns are lent to the document while it is written, not copied: a long answer would
    // otherwise be held twice more. They go back even if writing fails.
    document.turns = std::move(state.turns);
    struct GiveBack {
      session::SessionState& from;
      session::SessionState& to;
      ~GiveBack() { to.turns = std::move(from.turns); }
    } give_back{document, state};
    // Our writer has no failing case for these records.
    return document.to_pretty_json();
  });
}

Result<session::SessionState> read_session_document(std::string_view text) {
  auto read = session::SessionState::from_json(text);
  if (!read) return std::unexpected(EngineError::Serialization{std::move(read.error())});
  return std::move(*read);
}

Result<void> EngineState::import_session(std::string_view text) {
  Result<session::SessionState> read = read_session_document(text);
  if (!read) return std::unexpected(std::move(read).error());
  session::SessionState replaced;
  // The old state is dropped after the lock is released.
  session->with(
      [&](session::SessionState& state) { replaced = std::exchange(state, std::move(*read)); });
  return {};
}

}  // namespace tolvane::engine
