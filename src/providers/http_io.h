#pragma once
// The one libcurl multi handle of the process and the thread that drives it. The thread runs an
// Asio io_context: curl says which sockets to watch and when its next timeout falls, Asio's
// reactor waits for them, and each readiness or timeout is handed to curl for that socket alone
// (curl_multi_socket_action), so a wake-up costs what its own transfers need, however many others
// are open. Other threads never touch the multi handle: they post commands to the io_context.
// Internal to the HTTP client.
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include "providers/http_sockets.h"

namespace tolvane::providers::http::detail {

class Transfer;

class IoLoop {
 public:
  // Created on first use (with curl's global state and the thread), never destroyed.
  static IoLoop& instance();

  void start(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void remove(std::shared_ptr<Transfer> transfer);

 private:
  IoLoop();
  void run();

  // curl's callbacks, called inside curl's functions on the I/O thread.
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t socket);

  void act(curl_socket_t socket, int events);
  void finish_done_transfers();
  void detach(CURL* easy);

  // I/O thread only, apart from posting to io_.
  asio::io_context io_{1};
  asio::steady_timer timer_{io_};
  SocketWatches sockets_{io_, [this](curl_socket_t socket, int events) { act(socket, events); }};
  CURLM* multi_ = nullptr;
  std::string failure_;  // set when the multi handle or its thread could not be created

  // The transfers added to the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace tolvane::providers::http::detail
