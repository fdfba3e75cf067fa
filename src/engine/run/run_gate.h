#pragma once
// The line of one engine's runs. Two runs of one engine at the same time would stream into one
// turn and corrupt the session, so each run takes a place in line when it is called and starts
// only when every place taken before it has been dropped: one run at a time, in call order.
//
//   RunGate::Place place = gate->take_place();  // at the call: this fixes the order
//   co_await place.wait_turn();                 // parks the coroutine; no thread waits
//   ... the run ...
//   // dropping the place lets the next one in, after success, failure or cancellation alike
//
// A place whose task is cancelled while it waits leaves the line at once and the places behind
// it move up. A place dropped without ever being awaited leaves the line too. A place whose run
// was cancelled while it ran is marked leaving at the cancel and leaves as soon as the run's
// strand has taken the cancellation (native work only, never a host call): a host's change of
// the session waits for that instead of being refused.
//
// A waiter's coroutine must run on a strand, as every runtime task does: its wake-up is posted
// there, so it never lands between the coroutine's parking and its wait.
//
// The gate's mutex is held only to change the line; nothing else is locked or called under it,
// so it may be taken from anywhere, the Python interpreter lock held or not.
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace tolvane::engine {

class RunGate : public std::enable_shared_from_this<RunGate> {
  struct Waiter;

 public:
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    // Returns once every place taken earlier has been dropped (at once when there is none, and
    // on every later call). When the awaiting task is cancelled first, the place leaves the line
    // and this throws asio::system_error with operation_aborted.
    asio::awaitable<void> wait_turn();

    // Leaves the line now, as dropping the place does; later calls do nothing, and a later
    // wait_turn throws operation_aborted. Safe from any thread.
    void leave();
    // The place's run was cancelled and leaves the line shortly (see above). Safe from any
    // thread.
    void mark_leaving();

   private:
    friend class RunGate;
    Place(std::shared_ptr<RunGate> gate, std::shared_ptr<Waiter> waiter)
        : gate_(std::move(gate)), waiter_(std::move(waiter)) {}

    // Set at the place's making and never changed after (none once moved from), so that any
    // thread may leave the line through them; whether the place is in line is the waiter's.
    std::shared_ptr<RunGate> gate_;
    std::shared_ptr<Waiter> waiter_;
    std::unique_lock<std::mutex> host_turn_;  // a host's place: other hosts wait meanwhile
  };

  // The next place in line, taken at once. Hold the gate by std::shared_ptr.
  Place take_place();
  // The first place, for a change the host makes between runs (not a run): none while a run
  // holds a place, whether it runs or waits for its turn. Another such place, taken from another
  // thread, is waited for on the calling thread (a change is a short synchronous step), so two
  // changes at once never refuse each other. A run that was cancelled but has not left yet is
  // waited for (at most `leaving_bound`). The place's turn has come: it needs no wait, and
  // places taken after it wait until it is dropped. Not on a thread that holds such a place.
  std::optional<Place> take_place_unless_running(
      std::chrono::milliseconds leaving_bound = std::chrono::seconds(2));

 private:
  using Line = std::list<std::shared_ptr<Waiter>>;
  struct Waiter {
    Line::iterator position;
    bool in_line = true;
    bool first = false;                        // its turn has come
    bool leaving = false;                      // its run was cancelled: it leaves shortly
    std::shared_ptr<asio::steady_timer> wake;  // what it waits on while parked
  };

  // A new place at the end of the line; none when `only_if_idle` and the line is not empty.
  std::optional<Place> join_line(bool only_if_idle);
  // Nothing when the waiter's turn has come; otherwise a timer on `executor` that the waiter
  // waits on, cancelled when its turn comes.
  std::shared_ptr<asio::steady_timer> park(Waiter& waiter, const asio::any_io_executor& executor);
  // Takes the waiter out of the line; when its turn had come, the next waiter's comes.
  void leave(Waiter& waiter);
  void mark_leaving(Waiter& waiter);
  // In line and not leaving.
  bool still_waiting(const Waiter& waiter);

  std::mutex mutex_;
  std::condition_variable left_;  // a place left the line
  Line line_;  // in the order the places were taken
  std::mutex host_turn_;  // held by the host's place while it lives
};

}  // namespace tolvane::engine
