#pragma once
// A thread ended by pthread_exit (which CPython does to a thread that wants the interpreter lock
// while the interpreter finalizes) unwinds its stack with a special exception. A handler that
// catches everything must let it through: swallowing it aborts the process ("exception not
// rethrown"). Begin every `catch (...)` on a path that can call into Python with this statement:
//
//   try { ... } catch (...) { TOLVANE_PASS_FORCED_UNWIND; ... }
//
// That unwinding is not a C++ exception, so a `catch (...)` handling it has no exception object
// to take: std::current_exception() is empty then, and only then (any other exception foreign
// to C++ passes through as well). A clause `catch (abi::__forced_unwind&)` would tell it too, but
// binds its reference to the null object the runtime hands such a handler, which the
// undefined-behaviour sanitizer rightly reports.
#include <exception>

#define TOLVANE_PASS_FORCED_UNWIND          \
  do {                                      \
    if (!std::current_exception()) throw;   \
  } while (false)
