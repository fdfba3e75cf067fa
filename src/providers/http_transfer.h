#pragma once
// One HTTP transfer: a libcurl easy handle, the callbacks that queue what it receives for its
// reader (the head, then body bytes, then the end or an error; see http_body.h), the wake-up of
// a waiting reader, and the pause that holds the transfer back while the reader is behind.
// Internal to the HTTP client.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <curl/curl.h>

#include "providers/http_body.h"
#include "providers/http_client.h"

namespace tolvane::providers::http::detail {

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Checks the URL and headers and prepares the easy handle; nothing is sent yet.
  static std::expected<std::shared_ptr<Transfer>, std::string> create(Request request);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy() const { return easy_; }
  // Where its connection goes: scheme, host and port, as connections are reused by.
  const std::string& origin() const { return origin_; }

  // Reader side: the head, then each time all the body bytes that arrived since the last call as
  // one chunk, then the end or an error; waits while there is nothing. Resumes the transfer if
  // it paused. A wait that ends otherwise (the reader's cancellation) gives the reason's text.
  // A lazy reader waits for the end, an error or a full buffer rather than the next write.
  asio::awaitable<std::expected<Item, std::string>> next_item(ReadPace pace);
  // From any thread: a reader waiting lazily waits as an eager one from now on.
  void hurry();
  // The reader is gone: no more items are wanted and the transfer is removed (which closes its
  // connection when the body has not ended).
  void abandon();

  // I/O thread side.
  void succeed();                     // the transfer ended normally
  void fail(std::string message);     // it could not be sent, or broke off
  void release_easy();                // after removal from the multi handle

 private:
  struct Private {};

 public:
  explicit Transfer(Private);

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  std::expected<void, std::string> configure(Request request);
  void header_line(std::string_view line);
  void send_head_once();
  void wake_reader(BodyQueue::Added added);
  asio::awaitable<asio::error_code> wait_for_item(ReadPace pace);

  BodyQueue queue_;
  CURL* easy_ = nullptr;
  CURLU* url_ = nullptr;
  std::string origin_;
  curl_slist* header_list_ = nullptr;
  std::string body_;

  // Touched only by curl's callbacks on the I/O thread.
  ResponseHead head_;
  bool head_sent_ = false;
};

}  // namespace tolvane::providers::http::detail
