#include "providers/http_body.h"

#include <utility>

namespace tolvane::providers::http::detail {

BodyQueue::Added BodyQueue::set_head(ResponseHead head) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || finished_) return added(Offer::Unwanted);
  head_ = std::move(head);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::offer(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || finished_) return {Offer::Unwanted, nullptr};
  if (unread_.size() >= kUnreadBodyLimit) {
    paused_ = true;
    return added(Offer::Full);
  }
  unread_.append(bytes);
  // A lazy reader sleeps on until the bytes would make the transfer pause.
  const bool due = pace_ == ReadPace::Eager || unread_.size() >= kUnreadBodyLimit;
  if (!due) return {Offer::Taken, nullptr};
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::finish(Item last) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || finished_) return {Offer::Unwanted, nullptr};
  finished_ = true;
  last_ = std::move(last);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::added(Offer offer) {
  pace_ = ReadPace::Eager;
  return {offer, std::exchange(waiter_, nullptr)};
}

BodyQueue::Taken BodyQueue::take() {
  std::lock_guard lock(mutex_);
  if (head_) {
    Item head(std::move(*head_));
    head_.reset();
    return {std::move(head), false};
  }
  if (!unread_.empty()) {
    Item chunk(BodyChunk{std::exchange(unread_, std::string())});
    return {std::move(chunk), std::exchange(paused_, false)};
  }
  if (last_) {
    Item last(std::move(*last_));
    last_.reset();
    return {std::move(last), false};
  }
  return {};
}

BodyQueue::Waiter BodyQueue::wait(Waiter waiter, ReadPace pace) {
  std::lock_guard lock(mutex_);
  if (std::exchange(hurried_, false)) pace = ReadPace::Eager;
  const bool bytes_due = pace == ReadPace::Eager ? !unread_.empty()
                                                 : unread_.size() >= kUnreadBodyLimit;
  if (head_ || bytes_due || last_ || abandoned_) return waiter;
  waiter_ = std::move(waiter);
  pace_ = pace;
  return nullptr;
}

BodyQueue::Waiter BodyQueue::hurry() {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    hurried_ = true;
    return nullptr;
  }
  if (pace_ == ReadPace::Eager) return nullptr;
  pace_ = ReadPace::Eager;
  if (unread_.empty()) return nullptr;
  return std::exchange(waiter_, nullptr);
}

BodyQueue::Waiter BodyQueue::cancel_wait() {
  std::lock_guard lock(mutex_);
  pace_ = ReadPace::Eager;
  return std::exchange(waiter_, nullptr);
}

void BodyQueue::abandon() {
  Waiter dropped;  // let go of after the lock: it may hold the last reference to its reader
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  unread_.clear();
  dropped = std::exchange(waiter_, nullptr);
}

}  // namespace tolvane::providers::http::detail
