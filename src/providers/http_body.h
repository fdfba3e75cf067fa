#pragma once
// What a transfer has received and its reader has not yet taken: the head, the body bytes, and
// how the body ended. The I/O thread adds; the reader takes everything that is there at once,
// so a reader that falls behind is handed the bytes of many writes as one chunk, and the I/O
// thread wakes the reader only when it is waiting (not for every write). Internal to the HTTP
// client; safe to use from the two threads at once.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/http_client.h"

namespace tolvane::providers::http::detail {

using Item = std::variant<ResponseHead, BodyChunk, BodyEnd, BodyError>;

// Unread body bytes at which the transfer pauses until the reader takes them.
inline constexpr std::size_t kUnreadBodyLimit = 64 * 1024;

class BodyQueue {
 public:
  enum class Offer {
    Taken,   // the bytes are queued
    Full,    // the reader is behind: the transfer must pause and offer them again later
    Unwanted,  // the reader is gone
  };
  // What an add means for the reader: whether it waits for exactly this and must be woken.
  struct Added {
    Offer offer = Offer::Taken;
    bool wake = false;
  };
  struct Taken {
    std::optional<Item> item;  // nothing: wait for a wake, then take again
    bool resume = false;       // the transfer paused while the reader was behind
  };

  // I/O thread side. Nothing is queued after the end or after the reader left.
  Added set_head(ResponseHead head);
  Added offer(std::string_view bytes);
  Added finish(Item last);  // BodyEnd or BodyError, once; later ones are ignored

  // Reader side: the head, then all the body bytes not yet taken as one chunk, then the end or
  // the error (once). With nothing there, the reader is marked waiting: the next add wakes it.
  Taken take();
  // The reader is gone: later adds are refused.
  void abandon();

 private:
  Added added(Offer offer);  // with the lock held

  std::mutex mutex_;
  std::optional<ResponseHead> head_;
  std::string unread_;
  std::optional<Item> last_;
  bool finished_ = false;  // the end or an error was queued
  bool paused_ = false;
  bool waiting_ = false;
  bool abandoned_ = false;
};

}  // namespace tolvane::providers::http::detail
