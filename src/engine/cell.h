#pragma once
// One piece of engine state behind its own mutex. The value is reachable only through `with`,
// which runs a short synchronous step under the lock; the step may not be a coroutine, so no
// lock is ever held across a suspension.
//
// A step that fails by throwing leaves the cell broken: the value may be half-changed, so every
// later `with` on it fails at once with `BrokenLock` (a fatal internal failure, which the Python
// layer reports as its internal-failure exception). `try_with` is for the few callers that must
// go on without the cell instead.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace tolvane::engine {

// A fatal internal failure: a lock whose previous holder failed while holding it.
class BrokenLock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class Executor>
struct is_awaitable<asio::awaitable<T, Executor>> : std::true_type {};
}  // namespace detail

template <class T>
class Cell {
 public:
  // `name` names the cell in the failure text: "{name} mutex poisoned".
  explicit Cell(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Runs `step(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& step) {
    std::lock_guard lock(mutex_);
    if (broken_) throw BrokenLock(name_ + " mutex poisoned");
    return run(step);
  }

  // Whether the calling thread is inside a step of this cell: a step that reaches the same cell
  // again would wait for itself.
  bool held_by_this_thread() const { return holder_.load() == std::this_thread::get_id(); }

  // Runs `step(value)` under the lock and returns true, or returns false without running it when
  // the cell is broken.
  template <class F>
  bool try_with(F&& step) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    run(step);
    return true;
  }

 private:
  // Marks the holding thread for as long as a step runs.
  class Holding {
   public:
    explicit Holding(std::atomic<std::thread::id>& holder) : holder_(holder) {
      holder_.store(std::this_thread::get_id());
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() { holder_.store(std::thread::id()); }

   private:
    std::atomic<std::thread::id>& holder_;
  };

  template <class F>
  decltype(auto) run(F& step) {
    static_assert(!detail::is_awaitable<std::invoke_result_t<F&, T&>>::value,
                  "a cell step must not suspend");
    Holding holding(holder_);
    try {
      return step(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  std::string name_;
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_;
  bool broken_ = false;
  T value_;
};

}  // namespace tolvane::engine
