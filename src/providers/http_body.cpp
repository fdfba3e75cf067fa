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
    return {Offer::Full, nullptr};
  }
  unread_.append(bytes);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::finish(Item last) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || finished_) return {Offer::Unwanted, nullptr};
  finished_ = true;
  last_ = std::move(last);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::added(Offer offer) { return {offer, std::exchange(waiter_, nullptr)}; }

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

BodyQueue::Waiter BodyQueue::wait(Waiter waiter) {
  std::lock_guard lock(mutex_);
  if (head_ || !unread_.empty() || last_ || abandoned_) return waiter;
  waiter_ = std::move(waiter);
  return nullptr;
}

BodyQueue::Waiter BodyQueue::cancel_wait() {
  std::lock_guard lock(mutex_);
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
