#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <asio/error_code.hpp>

#include "providers/http_body.h"

namespace tolvane::providers::http::detail {
namespace {

using Offer = BodyQueue::Offer;

// What one take gave, as text: "head 200", "chunk <bytes>", "end", "error <message>" or "wait".
std::string taken_text(const BodyQueue::Taken& taken) {
  if (!taken.item) return "wait";
  const Item& item = *taken.item;
  if (auto* head = std::get_if<ResponseHead>(&item)) return "head " + std::to_string(head->status);
  if (auto* chunk = std::get_if<BodyChunk>(&item)) return "chunk " + chunk->bytes;
  if (auto* failure = std::get_if<BodyError>(&item)) return "error " + failure->message;
  return "end";
}

// Writes that came while the reader was busy are all handed over by its next take, in order, as
// one chunk; the end queued behind them comes after them, and only after them.
TEST(ProvidersHttpBody, WaitingWritesComeAsOneChunkInOrderThenTheEnd) {
  BodyQueue queue;
  ResponseHead head;
  head.status = 200;
  queue.set_head(head);
  for (const char* piece : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
    EXPECT_EQ(queue.offer(piece).offer, Offer::Taken) << piece;
  }
  queue.finish(BodyEnd{});
  EXPECT_EQ(taken_text(queue.take()), "head 200");
  EXPECT_EQ(taken_text(queue.take()), "chunk data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(taken_text(queue.take()), "end");
  EXPECT_EQ(taken_text(queue.take()), "wait");
  // Nothing is queued after the end, not even a second end.
  EXPECT_EQ(queue.offer("late").offer, Offer::Unwanted);
  EXPECT_EQ(queue.finish(BodyError{"late"}).offer, Offer::Unwanted);
  EXPECT_EQ(taken_text(queue.take()), "wait");
}

// Only an add that finds the reader waiting wakes it, and only once: a reader that is busy
// comes back for the bytes by itself. A reader about to wait when something is there already is
// told to take it instead.
TEST(ProvidersHttpBody, OnlyAWaitingReaderIsWokenAndOnlyOnce) {
  struct Row {
    const char* what;
    bool reader_waits;
  };
  const Row rows[] = {{"busy reader", false}, {"waiting reader", true}};
  for (const Row& row : rows) {
    BodyQueue queue;
    int woken = 0;
    if (row.reader_waits) {
      EXPECT_EQ(taken_text(queue.take()), "wait") << row.what;
      EXPECT_FALSE(queue.wait([&](asio::error_code) { ++woken; })) << row.what;
    }
    BodyQueue::Added added = queue.offer("a");
    EXPECT_EQ(bool(added.wake), row.reader_waits) << row.what;
    if (added.wake) added.wake(asio::error_code{});
    EXPECT_FALSE(queue.offer("b").wake) << row.what;
    EXPECT_FALSE(queue.finish(BodyError{"cut"}).wake) << row.what;
    EXPECT_EQ(woken, row.reader_waits ? 1 : 0) << row.what;
    EXPECT_TRUE(queue.wait([](asio::error_code) {})) << row.what;  // given back: take first
    EXPECT_EQ(taken_text(queue.take()), "chunk ab") << row.what;
    EXPECT_EQ(taken_text(queue.take()), "error cut") << row.what;
  }
}

// A cancelled wait takes its waiter back, so no later add wakes a reader that has moved on.
TEST(ProvidersHttpBody, CancelledWaitIsNotWokenLater) {
  BodyQueue queue;
  EXPECT_EQ(taken_text(queue.take()), "wait");
  EXPECT_FALSE(queue.wait([](asio::error_code) {}));
  EXPECT_TRUE(queue.cancel_wait());
  EXPECT_FALSE(queue.cancel_wait());
  EXPECT_FALSE(queue.offer("a").wake);
  EXPECT_EQ(taken_text(queue.take()), "chunk a");
}

// A reader that falls behind pauses the transfer once the unread bytes reach the limit; the take
// that empties them asks for the resume, and curl's second offer of the held-back bytes is taken.
TEST(ProvidersHttpBody, ReaderBehindPausesTheTransferUntilItTakes) {
  BodyQueue queue;
  const std::string piece(16 * 1024, 'x');
  std::size_t queued = 0;
  while (queue.offer(piece).offer == Offer::Taken) queued += piece.size();
  EXPECT_GE(queued, kUnreadBodyLimit);
  EXPECT_LT(queued, kUnreadBodyLimit + piece.size());
  EXPECT_EQ(queue.offer(piece).offer, Offer::Full);  // still full: still paused

  BodyQueue::Taken taken = queue.take();
  EXPECT_TRUE(taken.resume);
  EXPECT_EQ(std::get<BodyChunk>(*taken.item).bytes.size(), queued);
  EXPECT_EQ(queue.offer(piece).offer, Offer::Taken);
  taken = queue.take();
  EXPECT_FALSE(taken.resume);  // that take found no pause to undo
  EXPECT_EQ(std::get<BodyChunk>(*taken.item).bytes, piece);
}

// A lazy reader is not woken by writes: only by the end, an error, or unread bytes reaching the
// limit (so the transfer never pauses while it sleeps). Each wakes it once, and the take after
// it hands over every byte written meanwhile, then the end or the error.
TEST(ProvidersHttpBody, LazyWaitIsWokenOnlyByTheEndAnErrorOrAFullBuffer) {
  enum class Ending { End, Error, Full };
  struct Row {
    const char* what;
    Ending ending;
  };
  const Row rows[] = {{"end", Ending::End}, {"error", Ending::Error}, {"full", Ending::Full}};
  const std::string piece(1000, 'x');
  for (const Row& row : rows) {
    BodyQueue queue;
    int woken = 0;
    auto wake_if_due = [&](BodyQueue::Added added) {
      if (added.wake) added.wake(asio::error_code{});
      return added.offer;
    };
    EXPECT_EQ(taken_text(queue.take()), "wait") << row.what;
    EXPECT_FALSE(queue.wait([&](asio::error_code) { ++woken; }, ReadPace::Lazy)) << row.what;
    std::size_t written = 0;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(wake_if_due(queue.offer(piece)), Offer::Taken) << row.what;
      written += piece.size();
    }
    EXPECT_EQ(woken, 0) << row.what;
    switch (row.ending) {
      case Ending::End:
        wake_if_due(queue.finish(BodyEnd{}));
        break;
      case Ending::Error:
        wake_if_due(queue.finish(BodyError{"cut"}));
        break;
      case Ending::Full:
        while (written < kUnreadBodyLimit) {
          EXPECT_EQ(wake_if_due(queue.offer(piece)), Offer::Taken) << row.what;
          written += piece.size();
        }
        break;
    }
    EXPECT_EQ(woken, 1) << row.what;
    BodyQueue::Taken taken = queue.take();
    ASSERT_TRUE(taken.item) << row.what;
    EXPECT_EQ(std::get<BodyChunk>(*taken.item).bytes.size(), written) << row.what;
    const char* after = row.ending == Ending::End     ? "end"
                        : row.ending == Ending::Error ? "error cut"
                                                      : "wait";
    EXPECT_EQ(taken_text(queue.take()), after) << row.what;
  }
}

// Unread bytes below the limit let a lazy reader sleep but are handed back to an eager one; at
// the limit, a lazy reader is told to take them too. An eager wait after a lazy one is woken by
// the next write again.
TEST(ProvidersHttpBody, LazyWaitFindsBytesDueOnlyAtTheLimitAndEagerWaitsAreAsBefore) {
  BodyQueue queue;
  int woken = 0;
  EXPECT_FALSE(queue.wait([&](asio::error_code) { ++woken; }, ReadPace::Lazy));
  EXPECT_FALSE(queue.offer("a").wake);
  EXPECT_TRUE(queue.cancel_wait());  // the lazy waiter leaves, say to look at a listener
  EXPECT_TRUE(queue.wait([](asio::error_code) {}));  // eager: "a" is there to take
  EXPECT_EQ(taken_text(queue.take()), "chunk a");

  EXPECT_FALSE(queue.wait([&](asio::error_code) { ++woken; }));  // eager after lazy
  BodyQueue::Added added = queue.offer("b");
  ASSERT_TRUE(added.wake);
  added.wake(asio::error_code{});
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(queue.offer("c").wake);  // the woken reader is busy: no second wake-up

  const std::string rest(kUnreadBodyLimit - 2, 'x');
  EXPECT_EQ(queue.offer(rest).offer, Offer::Taken);
  EXPECT_TRUE(queue.wait([](asio::error_code) {}, ReadPace::Lazy));  // at the limit: take
  EXPECT_EQ(std::get<BodyChunk>(*queue.take().item).bytes, "bc" + rest);
}

// A hurry turns a lazy waiter into an eager one: woken now when bytes wait, else by the next
// write. A hurry that finds no waiter makes the next wait eager, once.
TEST(ProvidersHttpBody, HurryMakesALazyWaitEager) {
  BodyQueue queue;
  int woken = 0;
  auto waiter = [&](asio::error_code) { ++woken; };
  EXPECT_FALSE(queue.wait(waiter, ReadPace::Lazy));
  EXPECT_FALSE(queue.offer("a").wake);
  BodyQueue::Waiter hurried = queue.hurry();  // bytes wait: wake now
  ASSERT_TRUE(hurried);
  hurried(asio::error_code{});
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(taken_text(queue.take()), "chunk a");

  EXPECT_FALSE(queue.wait(waiter, ReadPace::Lazy));
  EXPECT_FALSE(queue.hurry());  // nothing waits yet: the next write wakes
  BodyQueue::Added added = queue.offer("b");
  ASSERT_TRUE(added.wake);
  added.wake(asio::error_code{});
  EXPECT_EQ(woken, 2);

  EXPECT_FALSE(queue.hurry());  // no waiter: the reader is about to wait lazily
  EXPECT_TRUE(queue.wait(waiter, ReadPace::Lazy));  // made eager: "b" is there to take
  EXPECT_EQ(taken_text(queue.take()), "chunk b");
  EXPECT_FALSE(queue.wait(waiter, ReadPace::Lazy));  // once only
  EXPECT_FALSE(queue.offer("c").wake);
  EXPECT_EQ(woken, 2);
}

// Once the reader is gone, the I/O side hears that nothing more is wanted (so curl ends the
// transfer) and no wake-up is sent to a reader that will never take it.
TEST(ProvidersHttpBody, AbandonedQueueRefusesEverything) {
  BodyQueue queue;
  EXPECT_EQ(taken_text(queue.take()), "wait");
  queue.abandon();
  EXPECT_TRUE(queue.wait([](asio::error_code) {}));  // nothing will come: not kept
  BodyQueue::Added added = queue.offer("a");
  EXPECT_EQ(added.offer, Offer::Unwanted);
  EXPECT_FALSE(added.wake);
  EXPECT_FALSE(queue.finish(BodyEnd{}).wake);
  EXPECT_FALSE(queue.set_head(ResponseHead{}).wake);
}

}  // namespace
}  // namespace tolvane::providers::http::detail
