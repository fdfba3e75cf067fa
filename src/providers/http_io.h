#pragma once
// The libcurl multi handles of the process and the thread that drives them. The thread runs an
// io_context on which each multi handle waits for its sockets and timer (see http_multi.h).
// Other threads never touch a multi handle: they post commands to the io_context.
//
// The transfers are spread over multi handles of at most kTransfersPerMulti each, the first
// with room taking the next. Each multi handle has its own connection pool, and curl walks that
// whole pool to find a connection to reuse and again for the connection a finished transfer
// leaves: in one multi handle holding thousands of open connections, every request would cost
// in proportion to the number open. At modest concurrency there is one multi handle and one
// pool; a connection is reused by the transfers of the multi handle whose pool holds it.
// Internal to the HTTP client.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <curl/curl.h>

#include "providers/http_multi.h"

namespace tolvane::providers::http::detail {

class Transfer;

inline constexpr std::size_t kTransfersPerMulti = 64;

class IoLoop {
 public:
  // Created on first use (with curl's global state and the thread), never destroyed.
  static IoLoop& instance();

  void start(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void remove(std::shared_ptr<Transfer> transfer);

 private:
  struct Active {
    std::shared_ptr<Transfer> transfer;
    Multi* multi;
  };

  IoLoop();
  void run();
  Multi* multi_with_room();
  void finish(CURL* easy, CURLcode result);
  void detach(CURL* easy);

  asio::io_context io_{1};
  std::string failure_;  // set when curl or the thread could not be started

  // I/O thread only.
  std::vector<std::unique_ptr<Multi>> multis_;
  std::unordered_map<CURL*, Active> active_;  // the transfers added to a multi handle
};

}  // namespace tolvane::providers::http::detail
