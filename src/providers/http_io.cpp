#include "providers/http_io.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "providers/http_transfer.h"

namespace tolvane::providers::http::detail {

IoLoop& IoLoop::instance() {
  static IoLoop* loop = new IoLoop;  // never destroyed: its thread runs until the process ends
  return *loop;
}

IoLoop::IoLoop() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    failure_ = "could not initialise the HTTP library";
    return;
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    failure_ = "could not create the HTTP transfer set";
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::exception&) {
    failure_ = "could not start the HTTP thread";
  }
}

void IoLoop::run() {
  pthread_setname_np(pthread_self(), "tolvane-http");  // so profilers and benchmarks can tell it
  auto work = asio::make_work_guard(io_);  // commands may come at any time: never run out of work
  io_.run();
}

void IoLoop::start(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) {
    transfer->fail(failure_);
    return;
  }
  asio::post(io_, [this, transfer = std::move(transfer)] {
    CURL* easy = transfer->easy();
    // Every socket of the transfer's connection is closed through on_close_socket, which lets
    // the reactor go of it first. The data pointer is the loop, not the transfer: a pooled
    // connection outlives the transfer that opened it.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &IoLoop::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      transfer->fail(curl_multi_strerror(rc));
      return;
    }
    active_.emplace(easy, transfer);
  });
}

void IoLoop::resume(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    // curl hands over what it held back at once and asks, through its timer, to be run soon.
    if (active_.contains(transfer->easy())) curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
  });
}

void IoLoop::remove(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    if (transfer->easy() != nullptr && active_.contains(transfer->easy())) detach(transfer->easy());
  });
}

int IoLoop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<IoLoop*>(self)->sockets_.update(socket, what);
  return 0;
}

int IoLoop::on_timer(CURLM*, long timeout_ms, void* self) {
  IoLoop& loop = *static_cast<IoLoop*>(self);
  loop.timer_.cancel();
  if (timeout_ms == 0) {
    // Due now. Posted rather than acted on here: curl may not be re-entered from its callback.
    asio::post(loop.io_, [&loop] { loop.act(CURL_SOCKET_TIMEOUT, 0); });
  } else if (timeout_ms > 0) {
    loop.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    loop.timer_.async_wait([&loop](asio::error_code error) {
      if (!error) loop.act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  // A negative timeout means none is pending: the cancel above was all.
  return 0;
}

int IoLoop::on_close_socket(void* self, curl_socket_t socket) {
  // curl reports most sockets removed before it closes them, but not every path does: the
  // reactor must let go of the number before it can be given to a new socket.
  static_cast<IoLoop*>(self)->sockets_.forget(socket);
  return close(socket);
}

void IoLoop::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  finish_done_transfers();
}

void IoLoop::detach(CURL* easy) {
  // Removing a transfer whose body has not ended makes curl close its connection rather than
  // return it to the pool half-read.
  auto node = active_.extract(easy);
  curl_multi_remove_handle(multi_, easy);
  node.mapped()->release_easy();
}

void IoLoop::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> transfer = it->second;
    if (result == CURLE_OK) {
      transfer->succeed();
    } else {
      transfer->fail(curl_easy_strerror(result));
    }
    detach(easy);
  }
}

}  // namespace tolvane::providers::http::detail
