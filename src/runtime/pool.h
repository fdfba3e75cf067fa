#pragma once
// The process-wide thread pool every task runs on: one thread per hardware thread, created on
// first use and never destroyed, so no task can outlive the threads it runs on.
#include <expected>
#include <string>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace tolvane::runtime {

using PoolExecutor = asio::thread_pool::executor_type;
using Strand = asio::strand<PoolExecutor>;

// Creates the pool if it does not exist yet. A failure to start its threads is remembered and
// every later call reports the same text.
std::expected<void, std::string> start();

// The pool, created on first use. Only call after start() succeeded once (or accept that a failed
// creation aborts the process).
asio::thread_pool& pool();

// A new strand of the pool: handlers on one strand never run concurrently.
Strand make_strand();

// Whether the calling thread is one of the pool's threads; never starts the pool.
bool on_pool_thread();

}  // namespace tolvane::runtime
