#pragma once
// A callback's awaitable on its run's event loop. It runs there as a task of its own, in a fresh
// copy of the run's context, driven by a native coroutine object (no Python frame of ours between
// the task and the callback's coroutine) that hands the callback's answer to the native wait as
// the callback's coroutine returns. It starts the callback only if the run was not cancelled
// before the task's first step: an async def callback is called in that step, so that a task
// dropped before it (its loop closed) leaves no coroutine never awaited; a coroutine a plain
// function returned is closed unstarted then. Every way the task can end without an answer
// (the callback raised, the task was cancelled or destroyed pending, the loop was closed with
// it queued or waiting) is no answer; a failure is reported to the loop, as asyncio reports a
// failed callback. A stop of the run cancels the task, on its loop: the callback gets a
// CancelledError where it awaits, with the stop's message, and whatever it answers is dropped.
#include <Python.h>

#include <memory>
#include <string_view>

#include "python/call_waiter.h"
#include "python/pyref.h"
#include "python/task_locals.h"

namespace tolvane::python {

// Creates the coroutine's type; at module init, under the interpreter lock. False with the
// Python error set on failure.
bool init_callback_coroutine();

// Hands the callback to `loop`, under the interpreter lock: `function(*args)` is called as its
// task takes its first step, or, without a function, `awaitable` is awaited there. `waiter` is
// completed with the answer (a str) or with nothing, also when the loop is closed already.
// `stop`, when set, is the run's: a run stopped before the first step starts nothing.
void await_on_loop(PyObject* loop, PyObject* context, std::string_view label, PyRef function,
                   PyRef args, PyRef awaitable, std::shared_ptr<Waiter> waiter,
                   std::shared_ptr<TaskCancel> stop);

// Cancels the tasks of the callbacks that the run whose stop state this is waits for, with the
// stop's message; from any thread, under the interpreter lock, once the stop is requested.
// `running` is the loop running in this thread (None without one): a task of that loop is
// cancelled at once, as asyncio cancels what a task awaits; one of another loop is cancelled
// there, by a handle handed to it.
void cancel_callbacks_of(TaskCancel& stop, PyObject* running);

}  // namespace tolvane::python
