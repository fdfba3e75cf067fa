#include "providers/http_client.h"

#include <utility>

#include "providers/http_io.h"
#include "providers/http_text.h"
#include "providers/http_transfer.h"

namespace tolvane::providers::http {
namespace {

// Owns a transfer until a Response takes it over; abandons it when the wait for the head ends
// any other way (an error, or the awaiting task's cancellation).
class PendingTransfer {
 public:
  explicit PendingTransfer(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
  PendingTransfer(const PendingTransfer&) = delete;
  PendingTransfer& operator=(const PendingTransfer&) = delete;
  ~PendingTransfer() {
    if (transfer_) transfer_->abandon();
  }
  detail::Transfer& operator*() const { return *transfer_; }
  std::shared_ptr<detail::Transfer> release() { return std::move(transfer_); }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

}  // namespace

Client::Client() { detail::IoLoop::instance(); }

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (same_header_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response::Response(std::shared_ptr<detail::Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      head_(std::move(other.head_)),
      finished_(other.finished_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
    finished_ = other.finished_;
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  if (transfer_) std::exchange(transfer_, nullptr)->abandon();
}

asio::awaitable<BodyItem> Response::next_chunk(ReadPace pace) {
  if (finished_ || !transfer_) co_return BodyEnd{};
  std::expected<detail::Item, std::string> next = co_await transfer_->next_item(pace);
  if (!next) {
    finished_ = true;
    co_return BodyError{"the response body could not be read: " + next.error()};
  }
  detail::Item& item = *next;
  if (auto* chunk = std::get_if<BodyChunk>(&item)) co_return std::move(*chunk);
  finished_ = true;
  if (auto* failure = std::get_if<BodyError>(&item)) co_return std::move(*failure);
  co_return BodyEnd{};
}

std::function<void()> Response::hurry_handle() const {
  return [transfer = std::weak_ptr<detail::Transfer>(transfer_)] {
    if (std::shared_ptr<detail::Transfer> held = transfer.lock()) held->hurry();
  };
}

asio::awaitable<std::expected<std::string, std::string>> Response::read_body() {
  std::string body;
  for (;;) {
    BodyItem item = co_await next_chunk();
    if (auto* chunk = std::get_if<BodyChunk>(&item)) {
      body += chunk->bytes;
    } else if (auto* failure = std::get_if<BodyError>(&item)) {
      co_return std::unexpected(std::move(failure->message));
    } else {
      co_return body;
    }
  }
}

asio::awaitable<BodyText> Response::read_text(std::size_t limit) {
  // One byte beyond the limit tells a body that goes on from one that ends right there.
  std::string body;
  while (body.size() <= limit) {
    BodyItem item = co_await next_chunk();
    if (auto* chunk = std::get_if<BodyChunk>(&item)) {
      body.append(std::string_view(chunk->bytes).substr(0, limit + 1 - body.size()));
    } else if (std::holds_alternative<BodyError>(item)) {
      co_return BodyText{};
    } else {
      break;
    }
  }
  const std::string_view content_type = head_.header("Content-Type").value_or("");
  if (body.size() <= limit) co_return BodyText{decode_body_text(body, content_type), false};
  release();  // nothing more of it is wanted: stop the transfer rather than drain it
  body.resize(limit);
  co_return BodyText{decode_body_start(body, content_type), true};
}

asio::awaitable<std::expected<Response, std::string>> Client::post_json(Request request) const {
  auto created = detail::Transfer::create(std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  PendingTransfer pending(std::move(*created));
  detail::IoLoop::instance().start((*pending).shared_from_this());

  std::expected<detail::Item, std::string> next = co_await (*pending).next_item(ReadPace::Eager);
  if (!next) co_return std::unexpected("the request was abandoned: " + next.error());
  detail::Item& item = *next;
  if (auto* head = std::get_if<ResponseHead>(&item)) {
    co_return Response(pending.release(), std::move(*head));
  }
  if (auto* failure = std::get_if<BodyError>(&item)) co_return std::unexpected(failure->message);
  co_return std::unexpected(std::string("the response ended before its head"));
}

}  // namespace tolvane::providers::http
