#pragma once
// The one libcurl multi handle of the process and the thread that drives it. Other threads never
// touch the multi handle: they queue commands and wake the thread. Internal to the HTTP client.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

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
  void submit(std::function<void()> command);
  void run();
  void finish_done_transfers();
  void detach(CURL* easy);

  CURLM* multi_ = nullptr;
  std::string failure_;  // set when the multi handle or its thread could not be created

  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;

  // I/O thread only: the transfers added to the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace tolvane::providers::http::detail
