#include "runtime/fork.h"

#include <pthread.h>

#include <atomic>

namespace tolvane::runtime {
namespace {

std::atomic<std::uint64_t> current_generation{0};

void count_fork() { current_generation.fetch_add(1); }

[[maybe_unused]] const bool counting = (renew_in_child(&count_fork), true);

}  // namespace

void renew_in_child(void (*renew)()) {
  // Fails only without memory for the entry, at load: the process then works as before, and
  // only its forked children would find the parent's state.
  (void)pthread_atfork(nullptr, nullptr, renew);
}

std::uint64_t fork_generation() { return current_generation.load(); }

}  // namespace tolvane::runtime
