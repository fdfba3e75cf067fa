#include "engine/run/middleware_hook.h"

#include <string>
#include <utility>

#include "session/middleware_answer.h"

namespace tolvane::engine {

asio::awaitable<std::optional<Json>> run_middleware_hook(Json payload,
                                                         MiddlewareCallbackPtr callback) {
  std::string text = session::middleware_payload_text(payload);
  payload = Json();
  if (!callback) co_return std::nullopt;
  std::optional<std::string> answer = co_await callback->call(std::move(text));
  callback.reset();
  if (!answer) co_return std::nullopt;
  co_return session::parse_middleware_answer(*answer);
}

asio::awaitable<std::optional<Json>> dispatch_middleware_event(session::MiddlewareEvent event,
                                                               MiddlewareCallbackPtr callback) {
  Json payload = event.to_json_value();
  co_return co_await run_middleware_hook(std::move(payload), std::move(callback));
}

}  // namespace tolvane::engine
