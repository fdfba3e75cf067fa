#include "providers/http_io.h"

#include <exception>
#include <thread>
#include <utility>

#include "providers/http_transfer.h"

namespace tolvane::providers::http::detail {
namespace {

// curl_multi_poll wakes up at least this often even without traffic or commands; curl's own
// timers shorten the wait whenever a transfer needs it.
constexpr int kPollMilliseconds = 1000;

}  // namespace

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
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::exception&) {
    failure_ = "could not start the HTTP thread";
  }
}

void IoLoop::submit(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void IoLoop::start(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) {
    transfer->fail(failure_);
    return;
  }
  submit([this, transfer = std::move(transfer)] {
    if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy()); rc != CURLM_OK) {
      transfer->fail(curl_multi_strerror(rc));
      return;
    }
    active_.emplace(transfer->easy(), transfer);
  });
}

void IoLoop::resume(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  submit([this, transfer = std::move(transfer)] {
    if (active_.contains(transfer->easy())) curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
  });
}

void IoLoop::remove(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  submit([this, transfer = std::move(transfer)] {
    if (transfer->easy() != nullptr && active_.contains(transfer->easy())) detach(transfer->easy());
  });
}

void IoLoop::detach(CURL* easy) {
  // Removing a transfer whose body has not ended makes curl close its connection rather than
  // return it to the pool half-read.
  auto node = active_.extract(easy);
  curl_multi_remove_handle(multi_, easy);
  node.mapped()->release_easy();
}

void IoLoop::run() {
  std::vector<std::function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
    }
    for (auto& command : batch) command();
    batch.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    finish_done_transfers();
    curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
  }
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
