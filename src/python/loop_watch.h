#pragma once
// A callback's awaitable runs on its run's event loop, and the run waits for its answer. A
// program may close that loop while the awaitable still waits there: for something the program
// keeps (an application-wide queue, a future), so that its task is never destroyed and never
// answers. While any awaitable waits on a loop, the loops are looked at now and then (every half
// second), and an awaitable whose loop was closed counts as no answer: its run goes on without it.
// Nothing is looked at while no awaitable waits.

namespace tolvane::python {

// Under the interpreter lock, once an awaitable was handed to its loop.
void watch_closing_loops();

}  // namespace tolvane::python
