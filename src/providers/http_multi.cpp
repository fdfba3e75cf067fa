#include "providers/http_multi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

namespace tolvane::providers::http::detail {

std::unique_ptr<Multi> Multi::create(asio::io_context& io, Done done,
                                     std::size_t idle_connections, IdleConnections& idle) {
  CURLM* handle = curl_multi_init();
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<Multi>(new Multi(io, handle, std::move(done), idle_connections, idle));
}

Multi::Multi(asio::io_context& io, CURLM* handle, Done done, std::size_t idle_connections,
             IdleConnections& idle)
    : io_(io),
      handle_(handle),
      done_(std::move(done)),
      timer_(io),
      sockets_(io, [this](curl_socket_t socket, int events) { act(socket, events); }),
      idle_connections_(idle_connections),
      idle_(idle) {
  curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
  limit_pool();
}

Multi::~Multi() {
  // Closes the pooled connections, each through on_close_socket while the watches still exist.
  curl_multi_cleanup(handle_);
  // Each closed there left the list of idle connections; none may stay listed, whatever curl did.
  idle_.forget(this);
}

CURLMcode Multi::add(CURL* easy, const std::string& origin) {
  // Every socket of the transfer's connection is closed through on_close_socket, which lets the
  // reactor go of it first. The data is the multi handle, not the transfer: a pooled connection
  // outlives the transfer that opened it, and stays in this multi handle's pool until the pool
  // closes it, at the latest when the multi handle is destroyed.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode rc = curl_multi_add_handle(handle_, easy);
  if (rc == CURLM_OK) {
    ++size_;
    limit_pool();
    waiting_.emplace(easy, origin);
    ++waiting_by_origin_[origin];
  }
  return rc;
}

void Multi::remove(CURL* easy) {
  if (curl_multi_remove_handle(handle_, easy) != CURLM_OK) return;
  stop_waiting(easy);
  if (--size_ == 0) idle_since_ = std::chrono::steady_clock::now();
  limit_pool();
}

void Multi::resume(CURL* easy) {
  // curl hands over what it held back at once and asks, through its timer, to be run soon.
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

void Multi::left_idle(CURL* easy, const std::string& origin) {
  // The socket of the connection curl kept in the pool for the transfer; none when it closed it
  // (the server asked to, or the pool was full).
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return;
  // Still watched, it is in use: another transfer of this pool took it up already, or shares it
  // (HTTP/2 streams of one connection).
  if (socket == CURL_SOCKET_BAD || sockets_.watches(socket)) return;
  idle_.add(this, socket, origin, std::chrono::steady_clock::now());
}

bool Multi::has_idle(const std::string& origin) const {
  const auto waiting = waiting_by_origin_.find(origin);
  return idle_.count(this, origin) > (waiting == waiting_by_origin_.end() ? 0 : waiting->second);
}

void Multi::close_idle(curl_socket_t socket) {
  // curl has no call that closes one pooled connection, and looks at an idle one only when a
  // transfer of this pool wants a connection, or when the pool is destroyed. Shut down, the
  // connection ends at once, as when a server closes it: curl, which checks that a connection is
  // alive before it reuses one, finds it dead then and closes the socket.
  shutdown(socket, SHUT_RDWR);
}

void Multi::connected(CURL* easy, curl_socket_t socket) {
  // A transfer that has a socket to wait on has its connection: an idle one it took up, or a
  // new one.
  idle_.remove(this, socket);
  stop_waiting(easy);
}

void Multi::stop_waiting(CURL* easy) {
  const auto found = waiting_.find(easy);
  if (found == waiting_.end()) return;
  const auto origin = waiting_by_origin_.find(found->second);
  if (--origin->second == 0) waiting_by_origin_.erase(origin);
  waiting_.erase(found);
}

void Multi::limit_pool() {
  // curl's limit counts every connection of the pool, those in use too, and is checked when a
  // transfer that ended leaves its connection behind, while that transfer is still added: the
  // connections the other transfers use (about one each) plus the idle ones wanted keeps the
  // idle ones to that many. Zero would mean curl's own default.
  const std::size_t others = size_ > 0 ? size_ - 1 : 0;
  const std::size_t limit = std::max<std::size_t>(others + idle_connections_, 1);
  curl_multi_setopt(handle_, CURLMOPT_MAXCONNECTS, long(limit));
}

int Multi::on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
  Multi& multi = *static_cast<Multi*>(self);
  if (what != CURL_POLL_REMOVE) multi.connected(easy, socket);
  multi.sockets_.update(socket, what);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* self) {
  Multi& multi = *static_cast<Multi*>(self);
  multi.timer_.cancel();
  const std::weak_ptr<const bool> alive = multi.alive_;
  if (timeout_ms == 0) {
    // Due now. Posted rather than acted on here: curl may not be re-entered from its callback.
    asio::post(multi.io_, [&multi, alive] {
      if (!alive.expired()) multi.act(CURL_SOCKET_TIMEOUT, 0);
    });
  } else if (timeout_ms > 0) {
    multi.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    multi.timer_.async_wait([&multi, alive](asio::error_code error) {
      if (!error && !alive.expired()) multi.act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  // A negative timeout means none is pending: the cancel above was all.
  return 0;
}

int Multi::on_close_socket(void* self, curl_socket_t socket) {
  // curl reports most sockets removed before it closes them, but not every path does: the
  // reactor must let go of the number before it can be given to a new socket.
  Multi& multi = *static_cast<Multi*>(self);
  multi.sockets_.forget(socket);
  multi.idle_.remove(&multi, socket);
  return close(socket) == 0 ? 0 : 1;
}

void Multi::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(handle_, socket, events, &running);
  report_done();
}

void Multi::report_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
    if (message->msg == CURLMSG_DONE) done_(message->easy_handle, message->data.result);
  }
}

}  // namespace tolvane::providers::http::detail
