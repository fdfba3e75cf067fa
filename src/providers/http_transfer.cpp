#include "providers/http_transfer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "providers/http_io.h"
#include "providers/http_trust.h"
#include "runtime/pool.h"
#include "runtime/task.h"

namespace tolvane::providers::http::detail {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The URL is parsed without scheme guessing: "api.example.com/v1" is refused rather than sent
// over plain HTTP, and only http and https may be used (a "file:" URL must never reach curl).
std::expected<CURLU*, std::string> parse_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  std::string name = scheme ? scheme : "";
  curl_free(scheme);
  std::ranges::transform(name, name.begin(), [](char c) { return char(c | 0x20); });
  if (name != "http" && name != "https") {
    curl_url_cleanup(handle);
    return std::unexpected(std::string("invalid URL: only http and https are supported"));
  }
  return handle;
}

// "scheme://host:port" of a parsed URL, the port given even where it is the scheme's default.
std::string origin_of(CURLU* url) {
  std::string origin;
  const auto append = [&](CURLUPart part, unsigned flags, std::string_view after) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text != nullptr) origin += text;
    curl_free(text);
    origin += after;
  };
  append(CURLUPART_SCHEME, 0, "://");
  append(CURLUPART_HOST, 0, ":");
  append(CURLUPART_PORT, CURLU_DEFAULT_PORT, "");
  return origin;
}

std::string header_line_of(const Header& header) {
  // "Name;" is curl's way to send a header with an empty value ("Name:" would delete it).
  if (header.value.empty()) return header.name + ";";
  return header.name + ": " + header.value;
}

}  // namespace

Transfer::Transfer(Private) {}

Transfer::~Transfer() { release_easy(); }

std::expected<std::shared_ptr<Transfer>, std::string> Transfer::create(Request request) {
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    if (auto valid = validate_header(request.headers[i], i + 1); !valid) {
      return std::unexpected(valid.error());
    }
  }
  auto transfer = std::make_shared<Transfer>(Private{});
  if (auto configured = transfer->configure(std::move(request)); !configured) {
    return std::unexpected(configured.error());
  }
  return transfer;
}

std::expected<void, std::string> Transfer::configure(Request request) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(url.error());
  url_ = *url;
  origin_ = origin_of(url_);
  // curl's global state is made once, by the HTTP thread's owner, which also sees to the exit;
  // a first handle made before it would make that state on the side.
  IoLoop::instance();
  CurlLeave leave;
  if (!leave) return std::unexpected(std::string("the process is exiting"));
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return std::unexpected(std::string("could not create a transfer"));

  // curl would add "Expect: 100-continue" to larger bodies and wait for the server's go-ahead;
  // the empty "Expect:" entry switches that off without sending anything.
  const char* fixed[] = {"Expect:", "Content-Type: application/json"};
  for (const char* line : fixed) header_list_ = curl_slist_append(header_list_, line);
  for (const Header& header : request.headers) {
    header_list_ = curl_slist_append(header_list_, header_line_of(header).c_str());
  }
  body_ = std::move(request.body);

  curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Each call is exactly one request: a redirect would carry the body and the key headers to
  // whatever host its Location names, so a 3xx reaches the caller as the error status it is.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // A server or proxy may compress the body, some even unasked: curl decodes every encoding it
  // was built with, and the empty list makes Accept-Encoding name exactly those, so no server is
  // invited to send one this build cannot read. Readers, and the 64 KiB cut of an error body,
  // see decoded bytes.
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
  if (const std::optional<std::string>& bundle = ca_bundle()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, bundle->c_str());
  }
  // A proxy tunnel's own "200 Connection established" must not pass for the server's head.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  return {};
}

void Transfer::release_easy() {
  if (easy_ != nullptr) {
    // At exit the handle is left to the process's end.
    if (CurlLeave leave; leave) curl_easy_cleanup(easy_);
  }
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (url_ != nullptr) curl_url_cleanup(url_);
  easy_ = nullptr;
  header_list_ = nullptr;
  url_ = nullptr;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
  return size * count;
}

void Transfer::header_line(std::string_view line) {
  if (head_sent_) return;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new response begins: an interim one (100 Continue) came before.
    head_.headers.clear();
    return;
  }
  const std::string_view content = trim_line(line);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return;
    head_.status = static_cast<unsigned>(code);
    send_head_once();
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    // An obsolete folded continuation line belongs to the previous header's value.
    head_.headers.back().value += ' ';
    head_.headers.back().value += content;
    return;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return;
  Header header{std::string(content.substr(0, colon)),
                std::string(trim_line(content.substr(colon + 1)))};
  head_.headers.push_back(std::move(header));
}

void Transfer::send_head_once() {
  if (head_sent_) return;
  head_sent_ = true;
  if (head_.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    head_.status = static_cast<unsigned>(code);
  }
  wake_reader(queue_.set_head(std::move(head_)));
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  transfer->send_head_once();
  BodyQueue::Added added = transfer->queue_.offer(std::string_view(data, bytes));
  switch (added.offer) {
    case BodyQueue::Offer::Taken:
      transfer->wake_reader(std::move(added));
      return bytes;
    case BodyQueue::Offer::Full:
      // The reader is behind: curl keeps these bytes and offers them again after the resume.
      transfer->wake_reader(std::move(added));
      return CURL_WRITEFUNC_PAUSE;
    case BodyQueue::Offer::Unwanted:
      break;
  }
  return 0;  // abandoned: a short write ends the transfer
}

void Transfer::wake_reader(BodyQueue::Added added) {
  if (added.wake) added.wake(asio::error_code{});
}

asio::awaitable<std::expected<Item, std::string>> Transfer::next_item(ReadPace pace) {
  for (;;) {
    BodyQueue::Taken taken = queue_.take();
    if (taken.resume) IoLoop::instance().resume(shared_from_this());
    if (taken.item) co_return std::move(*taken.item);
    const asio::error_code error = co_await wait_for_item(pace);
    if (error) co_return std::unexpected(error.message());
  }
}

// Suspends the reader until the next add. Its wake-up is posted to the reader's own executor (its
// strand), so the adding thread never runs the reader. The task's cancellation ends the wait with
// operation_aborted; the slot is let go of before the reader resumes either way.
asio::awaitable<asio::error_code> Transfer::wait_for_item(ReadPace pace) {
  auto initiate = [self = shared_from_this(), pace](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, runtime::pool().get_executor());
    BodyQueue::Waiter waiter = [handler = std::move(handler), slot,
                                executor](asio::error_code error) mutable {
      asio::post(executor, [handler = std::move(handler), slot, error]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(error);
      });
    };
    if (slot.is_connected()) {
      slot.assign([self](asio::cancellation_type) {
        if (BodyQueue::Waiter waiter = self->queue_.cancel_wait()) {
          waiter(asio::error::operation_aborted);
        }
      });
    }
    // Something came between the take and this wait: resume at once and take it.
    if (BodyQueue::Waiter returned = self->queue_.wait(std::move(waiter), pace)) {
      returned(asio::error_code{});
    }
  };
  auto [error] = co_await asio::async_initiate<decltype(kAsTuple), void(asio::error_code)>(
      std::move(initiate), kAsTuple);
  runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return error;
}

void Transfer::hurry() {
  if (BodyQueue::Waiter waiter = queue_.hurry()) waiter(asio::error_code{});
}

void Transfer::abandon() {
  queue_.abandon();
  IoLoop::instance().remove(shared_from_this());
}

void Transfer::succeed() {
  send_head_once();
  wake_reader(queue_.finish(BodyEnd{}));
}

void Transfer::fail(std::string message) {
  wake_reader(queue_.finish(BodyError{std::move(message)}));
}

}  // namespace tolvane::providers::http::detail
