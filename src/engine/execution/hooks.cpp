// The two hooks that watch a turn's intents: the middleware "intent" event and the on_intent
// handler. Before an intent runs their answer may skip it or replace its result; afterwards they
// are only told.
#include <utility>

#include "engine/engine.h"
#include "json/equal.h"

namespace tolvane::engine {

bool Engine::has_intent_handler() {
  return on_intent->with([](IntentHandlerPtr& held) { return held != nullptr; });
}

asio::awaitable<session::IntentHookAnswer> Engine::call_intent_handler(std::string kind,
                                                                       Json payload) {
  IntentHandlerPtr handler = on_intent->with([](IntentHandlerPtr& held) { return held; });
  if (!handler) co_return session::IntentHookAnswer{};
  std::string agent = agent_name();
  co_return co_await handler->call(std::move(kind), std::move(payload), std::move(agent));
}

asio::awaitable<void> Engine::apply_intent_hooks(std::string name, Json value) {
  std::string agent = agent_name();
  const session::IntentHookAnswer answer =
      co_await run_intent_middleware(name, std::move(agent), value);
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
  co_await call_intent_handler(std::move(name), std::move(value));
}

}  // namespace tolvane::engine
