#pragma once
// The boundary between the engine and a model provider: a driver streams one chat completion as
// driver events and computes text embeddings. Operations are coroutines: nothing is sent until
// the returned awaitable is awaited, and dropping it abandons the request. Failures are plain
// error texts naming the provider and the step.
//
// A driver is immutable and shared; any number of calls may run at once. The caller keeps the
// driver alive until each call (and the stream it returned) is done.
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/read_pace.h"
#include "session/chat_message.h"
#include "session/usage.h"

namespace tolvane::providers {

// One item of a chat stream.
struct DriverEvent {
  struct Text {
    std::string text;  // a piece of the answer text, in order
  };
  // Each report of counts replaces the ones before it, and its place among the pieces of text
  // means nothing: a source may hand out the text behind it first. (Gemini reports counts with
  // every chunk, as a Done without a finish reason.)
  struct Usage {
    session::TokenUsage usage;  // the counts of the completion so far
  };
  struct Finish {
    session::FinishReason reason;
  };
  struct Done {
    std::optional<session::FinishReason> finish;
    session::TokenUsage usage;
  };
  struct ToolCall {
    std::string name;  // exactly as the provider returned it
    std::optional<std::string> id;
    Json arguments;  // an object in the normal case
    // Gemini's signature of the reasoning behind the call, when its part carried one; it goes
    // back unchanged on this call in later requests.
    std::optional<std::string> thought_signature{};
  };

  std::variant<Text, Usage, Finish, Done, ToolCall> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// A stream item: an event, or a failure after the stream started (broken connection, bad bytes,
// an error reported inside the stream). The reader stops at the first failure.
using DriverItem = std::expected<DriverEvent, std::string>;

// The stream of one chat completion. It owns the provider's response and whatever its reader
// buffers; dropping it abandons the response. Move-only; read by one task at a time.
class DriverEventStream {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual asio::awaitable<std::optional<DriverItem>> next() = 0;
    // How the next `next` reads the response when it has to wait for more of it; a source
    // that reads nothing from the network ignores it.
    virtual void set_pace(ReadPace) {}
    // What makes a lazy wait for more of the response go on as an eager one, from any thread;
    // nothing for a source that never waits.
    virtual std::function<void()> hurry_handle() const { return nullptr; }
    // Joins onto `text` the text events that `next` would hand out next without waiting (they
    // came with a piece of the response already read), as if it had handed them out. It steps
    // past events that carry only counts, which `next` then hands out in their order, and stops
    // at any other item. A source that cannot tell joins nothing.
    virtual void join_ready_text(std::string& /*text*/) {}
  };

  DriverEventStream() = default;  // a stream that has ended
  explicit DriverEventStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The next item, or nothing once the response has ended. `Lazy`: the caller does not need
  // the items as they arrive, so a wait for more of the response may last until it ends.
  asio::awaitable<std::optional<DriverItem>> next(ReadPace pace = ReadPace::Eager);
  std::function<void()> hurry_handle() const {
    return source_ ? source_->hurry_handle() : nullptr;
  }
  // Joins onto `text`, the text of the item just handed out, the text events already read right
  // behind it: a reader that fell behind takes its backlog of text as one piece, also when
  // counts came between its pieces (they are handed out after it). Nothing that has yet to
  // arrive is waited for, so an answer read as it arrives still comes piece by piece.
  void join_ready_text(std::string& text) {
    if (source_) source_->join_ready_text(text);
  }

 private:
  std::unique_ptr<Source> source_;
};

// For a source's items read and not yet handed out: moves the text of the text events at their
// front onto `text`, up to the first item that is neither text nor counts alone (a tool call, a
// finish, a failure). The counts stepped past stay at the front, in their order.
void take_leading_text(std::deque<DriverItem>& items, std::string& text);

using Embedding = std::vector<float>;

class ModelDriver {
 public:
  virtual ~ModelDriver() = default;

  // `options`: the provider settings (an object in the normal case; absent when the model
  // configuration has none). `headers`: an object whose entries become extra request headers;
  // any other value adds none. `api_key`: when given, used instead of the driver's own key,
  // even when empty.
  virtual asio::awaitable<std::expected<DriverEventStream, std::string>> stream_generate(
      std::string model, std::vector<session::ChatMessage> messages, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const = 0;

  virtual asio::awaitable<std::expected<Embedding, std::string>> embed(
      std::string model, std::string input, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const = 0;

  // One embedding per vector the provider returned, in the provider's order.
  virtual asio::awaitable<std::expected<std::vector<Embedding>, std::string>> embed_batch(
      std::string model, std::vector<std::string> inputs, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const = 0;
};

}  // namespace tolvane::providers
