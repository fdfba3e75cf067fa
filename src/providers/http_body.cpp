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
  if (abandoned_ || finished_) return {Offer::Unwanted, false};
  if (unread_.size() >= kUnreadBodyLimit) {
    paused_ = true;
    return {Offer::Full, false};
  }
  unread_.append(bytes);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::finish(Item last) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || finished_) return {Offer::Unwanted, false};
  finished_ = true;
  last_ = std::move(last);
  return added(Offer::Taken);
}

BodyQueue::Added BodyQueue::added(Offer offer) { return {offer, std::exchange(waiting_, false)}; }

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
  waiting_ = true;
  return {};
}

void BodyQueue::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  waiting_ = false;
  unread_.clear();
}

}  // namespace tolvane::providers::http::detail
