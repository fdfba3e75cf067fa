// The hooks that watch a turn's intents: the middleware "intent" event and the on_intent
// handler. Before an intent runs their answer may skip it or replace its result; afterwards they
// are only told.
#include <utility>

#include "engine/execution/call_lane.h"
#include "engine/execution/intent_batch.h"
#include "engine/execution/results.h"
#include "engine/run/middleware_hook.h"
#include "json/access.h"
#include "json/equal.h"

namespace tolvane::engine {

asio::awaitable<session::IntentHookAnswer> call_intent_handler(RunScope& run, std::string kind,
                                                               Json payload) {
  EngineState& state = run.state();
  IntentHandlerPtr handler = state.on_intent->with([](IntentHandlerPtr& held) { return held; });
  if (!handler) co_return session::IntentHookAnswer{};
  std::string agent = state.agent_name();
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  asio::awaitable<session::IntentHookAnswer> call =
      handler->call(std::move(kind), std::move(payload), std::move(agent));
  co_return co_await in_lane(run.lane(), std::move(call));
}

asio::awaitable<std::optional<Json>> IntentBatch::middleware_hook(Json payload,
                                                                  MiddlewareCallbackPtr callback) {
  // Named, not a temporary of the co_await (see above).
  asio::awaitable<std::optional<Json>> call =
      run_middleware_hook(std::move(payload), std::move(callback));
  co_return co_await in_lane(run_.lane(), std::move(call));
}

asio::awaitable<session::IntentHookAnswer> IntentBatch::intent_middleware(std::string name,
                                                                          const Json& value) {
  // Without a callback nothing is copied: the payload may hold the whole answer, twice.
  MiddlewareCallbackPtr callback = state_.middleware();
  if (!callback) co_return session::IntentHookAnswer{};
  std::optional<std::string> raw_block;
  if (const std::string* raw = json::string_member(value, "_raw")) raw_block = *raw;
  session::MiddlewareEvent event{session::IntentPayload{
      std::move(name), state_.event_context(state_.agent_name(), std::move(raw_block), std::nullopt),
      value}};
  Json payload = std::move(event).to_json_value();
  std::optional<Json> answer = co_await middleware_hook(std::move(payload), std::move(callback));
  if (!answer) co_return session::IntentHookAnswer{};
  co_return session::IntentHookAnswer::from_value(*answer);
}

asio::awaitable<session::IntentHookAnswer> IntentBatch::ask_hooks(const PendingIntent& intent) {
  std::string kind = intent.kind;
  session::IntentHookAnswer answer = co_await intent_middleware(std::move(kind), intent.payload);
  if (answer.kind != session::IntentHookAnswer::Kind::None) co_return answer;
  // The handler's copy is made only for a handler: the payload may hold the whole answer.
  const bool handled =
      state_.on_intent->with([](IntentHandlerPtr& held) { return held != nullptr; });
  if (!handled) co_return answer;
  Json stripped = strip_raw_key(intent.payload);
  co_return co_await call_intent_handler(run_, intent.kind, std::move(stripped));
}

asio::awaitable<void> IntentBatch::apply_intent_hooks(std::string name, Json value) {
  const session::IntentHookAnswer answer = co_await intent_middleware(name, value);
  json::swap_remove(value, "_raw");
  switch (answer.kind) {
    case session::IntentHookAnswer::Kind::Skip:
      co_return;
    case session::IntentHookAnswer::Kind::Replace:
      // An existing "result" keeps its place; otherwise it is appended.
      if (value.is_object()) value["result"] = answer.result;
      break;
    case session::IntentHookAnswer::Kind::None:
      break;
  }
  co_await call_intent_handler(run_, std::move(name), std::move(value));
}

}  // namespace tolvane::engine
