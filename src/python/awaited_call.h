#pragma once
// A Python callback's answer from native code (`await_python_call`): the callable is called
// under the interpreter lock, off the runtime's workers when it may block; a plain value is the
// answer itself, an awaitable is handed to the task's loop, run there in the task's copy of the
// context, and the coroutine waits without the lock until it has finished. A callback's failure
// is reported to the loop, as asyncio reports a failed callback, and counts as no answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "python/holdings.h"

namespace tolvane::python {

// A callback whose answer a task awaits, shared by its adapter and the calls of it in flight: the
// callable, kept for its object (holdings.h), and whether calling it runs none of its code.
class AwaitedCallable {
 public:
  // Under the interpreter lock.
  explicit AwaitedCallable(std::shared_ptr<KeptCallable> callable);
  AwaitedCallable(const AwaitedCallable&) = delete;
  AwaitedCallable& operator=(const AwaitedCallable&) = delete;

  const KeptCallable& get() const { return *callable_; }
  // An async def function (or a bound method or functools.partial of one): its call only makes
  // the coroutine, which then runs on the loop, so the call cannot block whoever makes it.
  bool makes_coroutine() const { return makes_coroutine_; }

 private:
  std::shared_ptr<KeptCallable> callable_;
  bool makes_coroutine_ = false;
};

// Calls `callable(*texts)` (each text a str) and takes its answer: the value a plain function
// returns, or what the awaitable it returns yields once it has finished on the task's event loop.
// Yields that answer when it is a str; nothing when the call or the awaitable raises, the
// awaitable is cancelled, the answer is anything else, no loop is known (the callable is then not
// called), the interpreter is shutting down, or the task is cancelled meanwhile. An exception is
// handed to the loop's exception handler as "{label} raised" (e.g. "on_intent callback raised").
//
// A call that may run code of its owner's (anything but an async def function) is made on a
// blocking thread, never on a runtime worker: it may block (a synchronous HTTP or database call),
// and a worker held by it stalls every task queued behind it. The task is suspended meanwhile;
// a call still queued for a thread when the task is stopped never starts.
asio::awaitable<std::optional<std::string>> await_python_call(
    std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
    std::vector<std::string> texts);

}  // namespace tolvane::python
