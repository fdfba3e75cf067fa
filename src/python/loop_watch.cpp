#include "python/loop_watch.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "python/gil.h"
#include "python/glue.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace tolvane::python {

// The waits listed under one loop, and a reference to the loop while any is.
struct LoopWaits {
  PyObject* loop = nullptr;
  LoopWait* first = nullptr;
};

namespace {

constexpr std::chrono::milliseconds kLookEvery{500};

using Lists = std::unordered_map<PyObject*, LoopWaits>;

// A forked child starts with no list: the parent's waits stayed with the parent's tasks. Their
// lists are leaked there.
Lists* lists = new Lists;
// Whether a look is scheduled. A wait listed while a look ends is either seen by that look or
// starts the next.
bool looking = false;
[[maybe_unused]] const bool lists_renewed = (runtime::renew_in_child([] {
                                               lists = new Lists;
                                               looking = false;
                                             }),
                                             true);

void look_later();

void look() {
  Gil gil;
  if (!gil.held()) return;  // the interpreter is shutting down: nobody waits any more
  // Held while they are looked at: a look may run code that ends waits of any loop.
  std::vector<PyObject*> loops;
  loops.reserve(lists->size());
  for (const auto& [loop, waits] : *lists) {
    Py_INCREF(loop);
    loops.push_back(loop);
  }
  for (PyObject* loop : loops) {
    if (!loop_is_closed(loop)) continue;
    for (auto found = lists->find(loop); found != lists->end(); found = lists->find(loop)) {
      LoopWait* wait = found->second.first;
      wait->unwatch();
      wait->loop_closed();
    }
  }
  for (PyObject* loop : loops) Py_DECREF(loop);
  looking = !lists->empty();
  if (looking) look_later();
}

void look_later() {
  auto timer = std::make_shared<asio::steady_timer>(runtime::pool().get_executor(), kLookEvery);
  timer->async_wait([timer](const std::error_code&) { look(); });
}

void start_looking() {
  if (looking || !runtime::start()) return;
  looking = true;
  look_later();
}

}  // namespace

bool loop_is_closed(PyObject* loop) {
  PyObject* answer = PyObject_CallMethodObjArgs(loop, glue.is_closed_name, nullptr);
  const bool closed = answer == Py_True;
  Py_XDECREF(answer);
  PyErr_Clear();  // a loop that cannot tell is taken as open
  return closed;
}

void LoopWait::watch(PyObject* loop) {
  if (list_ != nullptr) return;
  auto [found, made] = lists->try_emplace(loop);
  LoopWaits& waits = found->second;
  if (made) {
    Py_INCREF(loop);
    waits.loop = loop;
  }
  previous_ = nullptr;
  next_ = waits.first;
  if (next_ != nullptr) next_->previous_ = this;
  waits.first = this;
  list_ = &waits;
  generation_ = runtime::fork_generation();
  start_looking();
}

void LoopWait::unwatch() {
  LoopWaits* waits = std::exchange(list_, nullptr);
  if (waits == nullptr) return;
  LoopWait* previous = std::exchange(previous_, nullptr);
  LoopWait* next = std::exchange(next_, nullptr);
  // A list of the parent's, left behind in a forked child.
  if (generation_ != runtime::fork_generation()) return;
  (previous != nullptr ? previous->next_ : waits->first) = next;
  if (next != nullptr) next->previous_ = previous;
  if (waits->first != nullptr) return;
  PyObject* loop = waits->loop;
  lists->erase(loop);
  Py_DECREF(loop);
}

}  // namespace tolvane::python
