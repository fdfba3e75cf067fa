#include "providers/http_sockets.h"

#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace tolvane::providers::http::detail {

struct SocketWatches::Watch {
  Watch(asio::io_context& io, curl_socket_t s) : socket(s), descriptor(io) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { descriptor.release(); }  // the socket is curl's: Asio never closes it

  curl_socket_t socket;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;     // CURL_POLL_IN and CURL_POLL_OUT bits: what curl waits for now
  int waiting = 0;    // the same bits: the waits pending in the reactor
  bool gone = false;  // forgotten: a wait that completed meanwhile must not reach curl
};

SocketWatches::SocketWatches(asio::io_context& io, Ready ready)
    : io_(io), ready_(std::make_shared<const Ready>(std::move(ready))) {}

SocketWatches::~SocketWatches() {
  for (auto& [socket, watch] : watches_) {
    watch->gone = true;
    watch->descriptor.release();
  }
}

void SocketWatches::update(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    forget(socket);
    return;
  }
  auto [it, inserted] = watches_.try_emplace(socket);
  if (inserted) {
    auto watch = std::make_shared<Watch>(io_, socket);
    asio::error_code error;
    watch->descriptor.assign(socket, error);
    if (error) {
      // The reactor refused the socket: curl hears of it as an error on that socket, which
      // fails the transfers using it rather than leaving them to wait for ever.
      watches_.erase(it);
      asio::post(io_, [ready = std::weak_ptr(ready_), socket] {
        if (const auto live = ready.lock()) (*live)(socket, CURL_CSELECT_ERR);
      });
      return;
    }
    it->second = std::move(watch);
  }
  const std::shared_ptr<Watch>& watch = it->second;
  // curl may change what it wants of a socket at any time. A wait it no longer wants stays
  // pending (one direction's wait cannot be cancelled alone) and is ignored when it completes.
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  for (const int direction : {CURL_POLL_IN, CURL_POLL_OUT}) {
    if (watch->wanted & direction) arm(watch, direction);
  }
}

void SocketWatches::forget(curl_socket_t socket) {
  const auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second->gone = true;
  // Deregisters the socket from the reactor while it is still open (its number may be reused
  // the moment curl closes it) and ends the pending waits with operation_aborted.
  it->second->descriptor.release();
  watches_.erase(it);
}

void SocketWatches::arm(const std::shared_ptr<Watch>& watch, int direction) {
  if (watch->waiting & direction) return;
  watch->waiting |= direction;
  const auto type = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write;
  // A wait of a watch that is gone completes without reaching the watches, which may be gone too.
  watch->descriptor.async_wait(type, [this, watch, direction](asio::error_code error) {
    if (!watch->gone) on_ready(watch, direction, error);
  });
}

void SocketWatches::on_ready(const std::shared_ptr<Watch>& watch, int direction,
                             asio::error_code error) {
  watch->waiting &= ~direction;
  if (error == asio::error::operation_aborted) return;
  if (!(watch->wanted & direction)) return;
  // An error alone, not mixed with readiness: curl fails a transfer on a socket reported in error
  // only, where it would try a read first and wait on.
  const int ready = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  (*ready_)(watch->socket, error ? CURL_CSELECT_ERR : ready);
  // curl's socket callback reports changes only: a socket it still wants the same way is waited
  // on again. A wait that failed is not repeated, so a broken socket cannot spin the loop; the
  // error fails its transfer.
  if (!error && !watch->gone && (watch->wanted & direction)) arm(watch, direction);
}

}  // namespace tolvane::providers::http::detail
