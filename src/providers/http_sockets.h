#pragma once
// The sockets libcurl asks to have watched, each waited on through Asio's reactor without Asio
// ever owning it: curl opens and closes its sockets, and Asio lets go of one before curl closes
// it. Internal to the HTTP client; used on the I/O thread only.
#include <functional>
#include <memory>
#include <unordered_map>

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <curl/curl.h>

namespace tolvane::providers::http::detail {

class SocketWatches {
 public:
  // Called with CURL_CSELECT_IN or CURL_CSELECT_OUT when a watched socket is ready the way curl
  // wanted, or with CURL_CSELECT_ERR alone when the socket could not be waited on.
  using Ready = std::function<void(curl_socket_t socket, int events)>;

  SocketWatches(asio::io_context& io, Ready ready);
  SocketWatches(const SocketWatches&) = delete;
  SocketWatches& operator=(const SocketWatches&) = delete;
  // Lets go of every socket still watched; waits that complete later reach nothing.
  ~SocketWatches();

  // What curl wants of the socket now, as its socket callback says it: CURL_POLL_IN,
  // CURL_POLL_OUT, CURL_POLL_INOUT, CURL_POLL_NONE or CURL_POLL_REMOVE.
  void update(curl_socket_t socket, int what);

  // The socket is no longer curl's concern, or curl is about to close it: its waits end without
  // reaching curl and Asio lets go of it. Nothing happens for a socket not watched.
  void forget(curl_socket_t socket);

  // Whether curl has the socket watched now: a transfer uses it.
  bool watches(curl_socket_t socket) const { return watches_.contains(socket); }

 private:
  struct Watch;

  void arm(const std::shared_ptr<Watch>& watch, int direction);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction, asio::error_code error);

  asio::io_context& io_;
  // Shared with the reports posted to the io_context, which hold it weakly: one may run after
  // the watches are gone.
  std::shared_ptr<const Ready> ready_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace tolvane::providers::http::detail
