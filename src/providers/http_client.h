#pragma once
// The HTTP client of the drivers: POST of a JSON body, the response head (status and headers)
// before the body, and the body as a stream of chunks read at the caller's pace.
//
// Every transfer runs on process-wide libcurl multi handles driven by one thread of their own.
// TLS goes through the system trust store, HTTP/1.1 and HTTP/2 are both spoken, proxies come
// from the environment, and there is no time limit. Connections are reused between requests;
// about 100 at most are kept idle, each for a few seconds at most.
//
// Back-pressure: the body bytes not yet read are bounded; when the reader falls behind, the
// transfer pauses until the reader takes them. Each read takes every byte that arrived since the
// last one, as one chunk. Dropping a `Response` before its body ended removes the transfer, which
// closes its connection.
//
// Error texts never contain the URL, a header value or anything derived from them.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/http_headers.h"
#include "providers/read_pace.h"

namespace tolvane::providers::http {

struct Request {
  std::string url;              // http or https only
  std::vector<Header> headers;  // sent in this order, after "Content-Type: application/json"
  std::string body;             // the JSON text
};

struct ResponseHead {
  unsigned status = 0;
  std::vector<Header> headers;  // as received, in order

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct BodyChunk {
  std::string bytes;
};
struct BodyEnd {};
struct BodyError {
  std::string message;  // the transport's description of the failure
};
using BodyItem = std::variant<BodyChunk, BodyEnd, BodyError>;

struct BodyText {
  std::string text;
  bool cut = false;  // the body went on beyond what was read
};

namespace detail {
class Transfer;
}  // namespace detail

class Response {
 public:
  Response(std::shared_ptr<detail::Transfer> transfer, ResponseHead head);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const { return head_; }
  unsigned status() const { return head_.status; }

  // The next piece of the body: a chunk (all the bytes that arrived since the last call), the
  // end, or a transport error. After the end or an error it keeps yielding the end. A lazy call
  // waits for the end, an error or a full buffer rather than the next write.
  asio::awaitable<BodyItem> next_chunk(ReadPace pace = ReadPace::Eager);

  // What makes a lazy `next_chunk` that is waiting go on as an eager one, callable from any
  // thread, also once the response is gone (then it does nothing).
  std::function<void()> hurry_handle() const;

  // The rest of the body as bytes, or the transport's error text.
  asio::awaitable<std::expected<std::string, std::string>> read_body();

  // The body as text, decoded by the charset of the content type (UTF-8 when none is named), but
  // at most its first `limit` bytes: a body that goes on beyond them is cut there, the rest is
  // never read, and the transfer is removed at once, which closes its connection. A cut never
  // ends the text inside a UTF-8 character. A body that cannot be read gives the empty text.
  asio::awaitable<BodyText> read_text(std::size_t limit);

 private:
  void release();

  std::shared_ptr<detail::Transfer> transfer_;
  ResponseHead head_;
  bool finished_ = false;
};

// A handle on the shared transfer machinery; cheap, stateless and safe to share between threads.
class Client {
 public:
  // Makes the process's HTTP state (curl's and the TLS library's, the HTTP thread) if it does
  // not exist yet: where the client is made (a driver's registration), not on a runtime thread
  // whose first request could meet the process's exit.
  Client();

  // Sends the request and waits for the response head. A request that cannot be built or sent
  // (a bad URL or header, a connection, name-resolution or TLS failure) yields an error text.
  asio::awaitable<std::expected<Response, std::string>> post_json(Request request) const;
};

}  // namespace tolvane::providers::http
