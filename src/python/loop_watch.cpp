#include "python/loop_watch.h"

#include <chrono>
#include <memory>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "python/gil.h"
#include "python/glue.h"
#include "python/pyref.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace tolvane::python {
namespace {

constexpr std::chrono::milliseconds kLookEvery{500};

// Whether a look is scheduled. Read and written under the interpreter lock only, so that an
// awaitable handed over while a look ends is either seen by that look or starts the next.
bool looking = false;

// The parent's timer is not in a forked child.
[[maybe_unused]] const bool looking_renewed =
    (runtime::renew_in_child([] { looking = false; }), true);

void look_later();

void look() {
  Gil gil;
  if (!gil.held()) return;  // the interpreter is shutting down: nobody waits any more
  PyRef waiting = PyRef::steal(PyObject_CallNoArgs(glue.sweep_closed_loops));
  const bool more = waiting && PyLong_Check(waiting.get()) && PyLong_AsLong(waiting.get()) > 0;
  PyErr_Clear();
  looking = more;
  if (more) look_later();
}

void look_later() {
  auto timer = std::make_shared<asio::steady_timer>(runtime::pool().get_executor(), kLookEvery);
  timer->async_wait([timer](const std::error_code&) { look(); });
}

}  // namespace

void watch_closing_loops() {
  if (looking || !runtime::start()) return;
  looking = true;
  look_later();
}

}  // namespace tolvane::python
