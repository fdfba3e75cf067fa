#pragma once
// One HTTP transfer: a libcurl easy handle, the callbacks that turn what it receives into channel
// items (the head, then body chunks, then the end or an error), and the pause that holds it back
// while the reader is behind. Internal to the HTTP client.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>
#include <curl/curl.h>

#include "providers/http_client.h"

namespace tolvane::providers::http::detail {

using Item = std::variant<ResponseHead, BodyChunk, BodyEnd, BodyError>;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Item)>;

// Chunks buffered between the transfer and its reader before the transfer pauses.
inline constexpr std::size_t kBodyChannelCapacity = 8;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Checks the URL and headers and prepares the easy handle; nothing is sent yet.
  static std::expected<std::shared_ptr<Transfer>, std::string> create(Request request);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  Channel& channel() { return channel_; }
  CURL* easy() const { return easy_; }

  // Reader side. After each item taken from the channel: resumes the transfer if it paused.
  void item_taken();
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
  void send_last(Item item);

  Channel channel_;
  CURL* easy_ = nullptr;
  CURLU* url_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;

  // Touched only by curl's callbacks on the I/O thread.
  ResponseHead head_;
  bool head_sent_ = false;

  // Shared by the I/O thread (which pauses) and the reader (which resumes).
  std::mutex pause_mutex_;
  bool paused_ = false;
};

}  // namespace tolvane::providers::http::detail
