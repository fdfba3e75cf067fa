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
//
// What the task waits for that runs in the host itself (a coroutine a callback gave, on the
// host's own scheduler) can be stopped too: it is listed here while the task waits for it, so
// that the canceller finds it and stops it with the task.
#include <atomic>

namespace tolvane::runtime {

// One wait of the task's for work that runs in its host. Listed, unlisted and walked only under
// the host's own lock, as `host_calls` is changed.
class HostWait {
 public:
  HostWait() = default;
  HostWait(const HostWait&) = delete;
  HostWait& operator=(const HostWait&) = delete;

  HostWait* next_listed() const { return next_; }

 protected:
  ~HostWait() = default;

 private:
  friend struct StopState;
  HostWait* previous_ = nullptr;
  HostWait* next_ = nullptr;
  bool listed_ = false;
};

struct StopState {
  std::atomic<bool> requested{false};
  // Host calls of the task running now. Changed and read only under the host's own lock (the
  // Python interpreter lock), which a thread must take again to come out of such a call: a
  // canceller holding that lock that sees a call running knows it is held inside it, and that
  // whatever it answers reaches the task only after the cancel.
  int host_calls = 0;
  // The task's waits for work running in the host, under the host's own lock.
  HostWait* host_waits = nullptr;

  bool stopped() const { return requested.load(std::memory_order_acquire); }

  void list(HostWait& wait) {
    if (wait.listed_) return;
    wait.previous_ = nullptr;
    wait.next_ = host_waits;
    if (host_waits != nullptr) host_waits->previous_ = &wait;
    host_waits = &wait;
    wait.listed_ = true;
  }

  void unlist(HostWait& wait) {
    if (!wait.listed_) return;
    (wait.previous_ != nullptr ? wait.previous_->next_ : host_waits) = wait.next_;
    if (wait.next_ != nullptr) wait.next_->previous_ = wait.previous_;
    wait.previous_ = wait.next_ = nullptr;
    wait.listed_ = false;
  }
};

}  // namespace tolvane::runtime
