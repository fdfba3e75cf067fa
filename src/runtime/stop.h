#pragma once
// What a task's owner tells the task's code from any thread, before the cancellation itself has
// reached the task's strand: that the task is stopped, and (read by the canceller) whether a call
// into its host's code made for the task is running right now, on the task's strand or on a
// blocking thread the task waits for.
//
// A canceller never waits for the task's thread: a host call may be waiting for the very thread
// that cancels. Instead every host call of the task and every blocking job queued for it looks at
// `requested` before it starts, and the task's code looks at it again whenever a host call or a
// pass returns into it and before it changes what it shares, so once `requested` is set nothing
// of the task's work touches shared state.
#include <atomic>

namespace tolvane::runtime {

struct StopState {
  std::atomic<bool> requested{false};
  // Host calls of the task running now. Changed and read only under the host's own lock (the
  // Python interpreter lock), which a thread must take again to come out of such a call: a
  // canceller holding that lock that sees a call running knows it is held inside it, and that
  // whatever it answers reaches the task only after the cancel.
  int host_calls = 0;

  bool stopped() const { return requested.load(std::memory_order_acquire); }
};

}  // namespace tolvane::runtime
