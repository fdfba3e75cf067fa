#include "providers/http_io.h"

#include <pthread.h>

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
    Multi* multi = multi_with_room();
    if (multi == nullptr) {
      transfer->fail("could not create the HTTP transfer set");
      return;
    }
    if (const CURLMcode rc = multi->add(transfer->easy()); rc != CURLM_OK) {
      transfer->fail(curl_multi_strerror(rc));
      return;
    }
    active_.emplace(transfer->easy(), Active{transfer, multi});
  });
}

void IoLoop::resume(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    if (auto it = active_.find(transfer->easy()); it != active_.end()) {
      it->second.multi->resume(transfer->easy());
    }
  });
}

void IoLoop::remove(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    if (transfer->easy() != nullptr && active_.contains(transfer->easy())) detach(transfer->easy());
  });
}

Multi* IoLoop::multi_with_room() {
  for (const std::unique_ptr<Multi>& multi : multis_) {
    if (multi->size() < kTransfersPerMulti) return multi.get();
  }
  auto multi = Multi::create(io_, [this](CURL* easy, CURLcode result) { finish(easy, result); });
  if (!multi) return nullptr;
  return multis_.emplace_back(std::move(multi)).get();
}

void IoLoop::finish(CURL* easy, CURLcode result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> transfer = it->second.transfer;
  if (result == CURLE_OK) {
    transfer->succeed();
  } else {
    transfer->fail(curl_easy_strerror(result));
  }
  detach(easy);
}

void IoLoop::detach(CURL* easy) {
  auto node = active_.extract(easy);
  node.mapped().multi->remove(easy);
  node.mapped().transfer->release_easy();
}

}  // namespace tolvane::providers::http::detail
