/*
 * Carries middleware events from the engine to the host's callback. dispatch_error_event builds an
 * error event on top of session_payload's export. dispatch_middleware_event turns an event into
 * JSON, and run_middleware_hook writes it, awaits the callback and reads the answer. Each one
 * returns early without a callback, so no payload is built that nobody reads. session_payload
 * keeps the export's prompt generation and nesting failure the same with or without a callback.
 */
#include "engine/run/middleware_hook.h"

#include <string>
#include <utility>

#include "base/try.h"
#include "engine/state.h"
#include "json/depth.h"
#include "json/read.h"
#include "session/middleware_answer.h"

namespace tolvane::engine {

asio::awaitable<std::optional<Json>> run_middleware_hook(Json payload,
                                                         MiddlewareCallbackPtr callback) {
  // Writing a payload cannot fail, so nobody can tell whether one was written for no callback.
  if (!callback) co_return std::nullopt;
  std::string text = session::middleware_payload_text(payload);
  // The payload is emptied before the await, so the document is not held while the callback runs.
  payload = Json();
  std::optional<std::string> answer = co_await callback->call(std::move(text));
  // The callback reference is dropped before the answer is parsed.
  callback.reset();
  if (!answer) co_return std::nullopt;
  co_return session::parse_middleware_answer(*answer);
}

asio::awaitable<std::optional<Json>> dispatch_middleware_event(session::MiddlewareEvent event,
                                                               MiddlewareCallbackPtr callback) {
  if (!callback) co_return std::nullopt;
  Json payload = std::move(event).to_json_value();
  co_return co_await run_middleware_hook(std::move(payload), std::move(callback));
}

Result<std::optional<Json>> session_payload(EngineState& state,
                                            const MiddlewareCallbackPtr& callback) {
  if (!callback) {
    // The nesting is read under the session's lock.
    const std::size_t nesting = state.session->with(
        [](session::SessionState& held) { return held.document_nesting(); });
    // A document this shallow would read back, so only the export's prompt generation happens here
    // and nothing is written.
    if (nesting <= json::kMaxReadNesting) {
      TRY(state.generate_prompt());
      return std::nullopt;
    }
  }
  // Reached with a callback, or without one when the document is too deep, so the read-back below
  // fails the same way in both cases.
  Result<std::string> text = state.export_session();
  if (!text) return std::unexpected(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(EngineError::Serialization{std::move(value).error()});
  if (!callback) return std::nullopt;
  return std::optional<Json>(std::move(*value));
}

asio::awaitable<std::optional<Json>> dispatch_error_event(EngineState& state, std::string message) {
  MiddlewareCallbackPtr callback = state.middleware();
  // A failed export does not stop the event; the payload then carries no session.
  Result<std::optional<Json>> exported = session_payload(state, callback);
  // This check comes after session_payload, so the prompt is generated again even without a
  // callback.
  if (!callback) co_return std::nullopt;
  Json error = Json::object();
  error["message"] = std::move(message);
  session::MiddlewareEvent event{
      session::ErrorPayload{exported ? std::move(*exported) : std::nullopt,
                            state.event_context(state.agent_name(), std::nullopt, std::nullopt),
                            std::move(error)}};
  co_return co_await dispatch_middleware_event(std::move(event), std::move(callback));
}

}  // namespace tolvane::engine
