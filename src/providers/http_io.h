#pragma once
// The libcurl multi handles of the process and the thread that drives them. The thread runs an
// io_context on which each multi handle waits for its sockets and timer (see http_multi.h).
// Other threads never touch a multi handle: they post commands to the io_context.
//
// The transfers are spread over multi handles of at most kTransfersPerMulti each. Each multi
// handle has its own connection pool, and curl walks that whole pool to find a connection to
// reuse and again for the connection a finished transfer leaves: in one multi handle holding
// thousands of open connections, every request would cost in proportion to the number open. A
// connection is reused only by the transfers of the multi handle whose pool holds it, so a new
// transfer goes to a multi handle with room whose pool holds an idle connection to its origin,
// else to the first with room: a run's next call finds the connection its last call left, in a
// burst of thousands of runs as with one.
//
// Idle connections are bounded in number and in time, across all the multi handles. A pool keeps
// what its transfers leave (up to kTransfersPerMulti idle), and a connection idle for less than
// kBurstGrace is kept: a burst's next calls take up the connections its first left, however its
// transfers are spread. Idle for longer, connections are kept only while they come to at most
// kIdleConnections more than the transfers in flight, the ones idle longest closed first: calls
// that stay open pin no more than that in the pools they share with a burst that is over. A
// connection idle for the idle limit is closed (and curl reuses none that old meanwhile: the
// server may be closing it just then). A multi handle that has had no transfer for the idle limit,
// or for kBurstGrace while it holds no idle connection, is destroyed, which closes its connections
// and its own descriptors; the next request makes a new one. curl looks at the connections of a
// pool only when a transfer of that pool needs one: one the server closed meanwhile would stay
// half-closed until then, and one closed here keeps its descriptor until then.
// Internal to the HTTP client.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include "providers/http_idle.h"
#include "providers/http_multi.h"

namespace tolvane::providers::http::detail {

class Transfer;

// Leave to call curl from a thread other than the HTTP thread, held for the call. The process's
// exit takes it away: the exit handlers that come after ours (OpenSSL's, which every process
// that imported Python's ssl module has) free the TLS library's global state, which curl uses,
// while the runtime's threads, never stopped, may still be starting or ending a transfer. Once
// the exit has begun there is no leave: the caller does without curl (a handle is leaked, a
// request fails), and the process ends soon after.
class CurlLeave {
 public:
  CurlLeave();
  CurlLeave(const CurlLeave&) = delete;
  CurlLeave& operator=(const CurlLeave&) = delete;
  explicit operator bool() const { return granted_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool granted_;
};

inline constexpr std::size_t kTransfersPerMulti = 64;
inline constexpr std::size_t kIdleConnections = 100;
inline constexpr std::chrono::milliseconds kIdleLimit{5000};
inline constexpr std::chrono::milliseconds kBurstGrace{1000};

class IoLoop {
 public:
  // Created on first use (with curl's global state and the thread), never destroyed. A forked
  // child makes its own on its first use (see runtime/fork.h).
  static IoLoop& instance();

  void start(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void remove(std::shared_ptr<Transfer> transfer);

  // The multi handles there are now. Safe from any thread.
  std::size_t multi_count() const { return multi_count_.load(); }
  // Changes the idle limit, for the multi handles idle now too (tests wait for a shorter one).
  // Safe from any thread.
  void set_idle_limit(std::chrono::milliseconds limit);

 private:
  struct Active {
    std::shared_ptr<Transfer> transfer;
    Multi* multi;
  };

  IoLoop();
  void run();
  // At the process's exit, before the exit handlers registered before it: no curl call starts
  // on any thread from then on, and the HTTP thread waits for the end inside no curl call.
  static void stop_at_exit();
  Multi* multi_with_room(const std::string& origin);
  void finish(CURL* easy, CURLcode result);
  void detach(CURL* easy);
  std::chrono::milliseconds idle_limit() const;
  // How long an idle connection is kept whatever the bound: its burst may go on.
  std::chrono::milliseconds burst_grace() const;
  // How many idle connections are kept beyond the grace: about kIdleConnections more than the
  // transfers in flight.
  std::size_t kept_idle() const;
  void sweep_at(std::chrono::steady_clock::time_point due);
  void sweep();

  asio::io_context io_{1};
  std::string failure_;  // set when curl or the thread could not be started
  std::atomic<std::size_t> multi_count_ = 0;
  std::atomic<std::chrono::milliseconds::rep> idle_limit_ms_ = kIdleLimit.count();

  // I/O thread only.
  IdleConnections idle_;  // outlives the multi handles, which tell it of their connections
  std::vector<std::unique_ptr<Multi>> multis_;
  std::unordered_map<CURL*, Active> active_;  // the transfers added to a multi handle
  asio::steady_timer sweep_timer_{io_};  // due when the next idle connection or multi handle may go
  std::optional<std::chrono::steady_clock::time_point> sweep_due_;  // unset when not armed
};

}  // namespace tolvane::providers::http::detail
