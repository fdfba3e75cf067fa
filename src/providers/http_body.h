#pragma once
// What a transfer has received and its reader has not yet taken: the head, the body bytes, and
// how the body ended. The I/O thread adds; the reader takes everything that is there at once,
// so a reader that falls behind is handed the bytes of many writes as one chunk, and the I/O
// thread wakes the reader only when it is waiting (not for every write). Internal to the HTTP
// client; safe to use from the two threads at once.
//
// The reader's wake-up is handed out of the lock and called after it is released: a reader
// woken while the I/O thread still held a lock it needs would sleep again at once.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/error_code.hpp>

#include "providers/http_client.h"
#include "providers/read_pace.h"

namespace tolvane::providers::http::detail {

using Item = std::variant<ResponseHead, BodyChunk, BodyEnd, BodyError>;

// Unread body bytes at which the transfer pauses until the reader takes them.
inline constexpr std::size_t kUnreadBodyLimit = 64 * 1024;

class BodyQueue {
 public:
  // Resumes the waiting reader: called once, with no error or with the reason the wait ended.
  using Waiter = std::move_only_function<void(asio::error_code)>;

  enum class Offer {
    Taken,     // the bytes are queued
    Full,      // the reader is behind: the transfer must pause and offer them again later
    Unwanted,  // the reader is gone, or the body already ended
  };
  // What an add means for the reader: when it was waiting for exactly this, its waiter, which
  // the caller calls once it holds no lock.
  struct Added {
    Offer offer = Offer::Taken;
    Waiter wake;
  };
  struct Taken {
    std::optional<Item> item;  // nothing: wait, then take again
    bool resume = false;       // the transfer paused while the reader was behind
  };

  // I/O thread side. Nothing is queued after the end or after the reader left.
  Added set_head(ResponseHead head);
  Added offer(std::string_view bytes);
  Added finish(Item last);  // BodyEnd or BodyError, once; later ones are ignored

  // Reader side: the head, then all the body bytes not yet taken as one chunk, then the end or
  // the error (once).
  Taken take();
  // Keeps the waiter for the next add, unless there is something to take already: then it is
  // given back, for the caller to take again. A lazy waiter is woken only by the head, the end,
  // an error, or unread bytes reaching the limit (and is given back at once if they already
  // have): the transfer never pauses for a reader that sleeps.
  Waiter wait(Waiter waiter, ReadPace pace = ReadPace::Eager);
  // A lazy waiter kept becomes an eager one: given back when there are bytes to take (for the
  // caller to call once it holds no lock), else woken by the next write. With no waiter kept,
  // the next wait is eager, whatever it asks: a reader that chose its pace just before the
  // hurry is not missed.
  Waiter hurry();
  // The waiter kept, if any, taken back (the wait was cancelled).
  Waiter cancel_wait();
  // The reader is gone: later adds are refused.
  void abandon();

 private:
  Added added(Offer offer);  // with the lock held

  std::mutex mutex_;
  std::optional<ResponseHead> head_;
  std::string unread_;
  std::optional<Item> last_;
  Waiter waiter_;
  ReadPace pace_ = ReadPace::Eager;  // of the waiter kept
  bool finished_ = false;  // the end or an error was queued
  bool paused_ = false;
  bool abandoned_ = false;
  bool hurried_ = false;  // the next wait is eager
};

}  // namespace tolvane::providers::http::detail
