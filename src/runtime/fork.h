#pragma once
// A process that forks. The child has one thread, the one that called fork(): the runtime's
// threads, the blocking threads and the HTTP thread stayed in the parent, and every lock they
// held at that moment stays held in the child for good. So the state the process's threads
// share (the pools, the HTTP thread's loop, the locks around them) is made afresh in the child,
// right after the fork, and the parent's copy is left behind: leaked, never destroyed, since its
// destructors would wait for threads the child does not have or take locks nobody will release.
// The pools and the HTTP thread then start again in the child on first use, as in any process.
//
// What the parent made with those threads (an agent object, a running task) stays behind too:
// its code compares the generation it was made in with `fork_generation()` and refuses, or
// leaks, rather than touch it.
#include <cstdint>

namespace tolvane::runtime {

// Calls `renew` in the child of every fork from now on, before fork() returns there, while the
// child has its one thread. `renew` replaces the state it renews and never locks, frees or waits
// for the parent's. Register from a namespace-scope initialiser, which runs as the library loads
// and so before any thread of ours could hold that state.
void renew_in_child(void (*renew)());

// How many forks lie between this process and the one that loaded the library: what was made
// under an earlier generation belongs to an ancestor's threads.
std::uint64_t fork_generation();

}  // namespace tolvane::runtime
