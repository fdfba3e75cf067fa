#pragma once
// One libcurl multi handle driven by an io_context: curl's socket callback becomes Asio waits on
// its sockets, its timer callback a steady_timer, and each readiness or timeout is handed to
// curl for that socket alone (curl_multi_socket_action), so a wake-up costs what its own
// transfers need, however many others are open. Internal to the HTTP client; used on the thread
// that runs the io_context only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include "providers/http_idle.h"
#include "providers/http_sockets.h"

namespace tolvane::providers::http::detail {

class Multi {
 public:
  // Told of each transfer that ended, with curl's result; the transfer is still added.
  using Done = std::function<void(CURL* easy, CURLcode result)>;

  // Null when curl cannot create a multi handle. Its pool keeps at most about
  // `idle_connections` connections that no transfer uses: when a transfer leaves one behind
  // beyond that, curl closes the connection idle the longest. Its idle connections are told to
  // `idle`, which must outlive it.
  static std::unique_ptr<Multi> create(asio::io_context& io, Done done,
                                       std::size_t idle_connections, IdleConnections& idle);

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  // Closes every connection of its pool. Only a multi handle with no transfer is destroyed.
  ~Multi();

  // A transfer to `origin` (scheme, host and port).
  CURLMcode add(CURL* easy, const std::string& origin);
  // A transfer whose body has not ended has its connection closed rather than pooled half-read.
  void remove(CURL* easy);
  void resume(CURL* easy);

  // The transfers added and not yet removed.
  std::size_t size() const { return size_; }
  // When the last transfer was removed (or the handle made, if it never had one); meaningful
  // while size() is 0.
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

  // A transfer that ended well, still added, left its connection to the pool unless curl closed
  // it: from now it is idle, until a transfer takes it up or curl closes it.
  void left_idle(CURL* easy, const std::string& origin);
  // Whether the pool holds an idle connection to `origin` that no transfer added meanwhile is
  // about to take up.
  bool has_idle(const std::string& origin) const;
  // Ends an idle connection of the pool.
  void close_idle(curl_socket_t socket);

 private:
  Multi(asio::io_context& io, CURLM* handle, Done done, std::size_t idle_connections,
        IdleConnections& idle);

  // curl's callbacks, called inside curl's functions.
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t socket);

  void act(curl_socket_t socket, int events);
  void report_done();
  void limit_pool();
  void connected(CURL* easy, curl_socket_t socket);
  void stop_waiting(CURL* easy);

  asio::io_context& io_;
  CURLM* handle_;
  Done done_;
  asio::steady_timer timer_;
  SocketWatches sockets_;
  std::size_t size_ = 0;
  const std::size_t idle_connections_;
  IdleConnections& idle_;
  // The transfers added that have no connection yet, by origin: each takes up an idle connection
  // to its origin if the pool has one.
  std::unordered_map<CURL*, std::string> waiting_;
  std::unordered_map<std::string, std::size_t> waiting_by_origin_;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  // Handlers queued on the io_context hold it weakly: one may run after the handle is gone.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tolvane::providers::http::detail
