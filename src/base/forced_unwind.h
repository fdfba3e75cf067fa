#pragma once
// A thread ended by pthread_exit (which CPython does to a thread that wants the interpreter lock
// while the interpreter finalizes) unwinds its stack with a special exception. A handler that
// catches everything must let it through: swallowing it aborts the process ("exception not
// rethrown"). Put this clause before every `catch (...)` on a path that can call into Python:
//
//   try { ... } TOLVANE_PASS_FORCED_UNWIND catch (...) { ... }
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define TOLVANE_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) {  \
    throw;                         \
  }
#else
#define TOLVANE_PASS_FORCED_UNWIND
#endif
