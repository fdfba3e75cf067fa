/*
 * Keeps the pending-intent queue free of duplicates through a digest multimap that lags the queue.
 * push_back appends without indexing, index_new catches up lazily before each lookup, and take
 * clears the queue and index together.
 */
#include "engine/pending_intents.h"

#include "json/equal.h"

namespace tolvane::engine {

void PendingIntents::index_new() {
  for (; indexed_ < queue_.size(); ++indexed_) {
    const PendingIntent& queued = queue_[indexed_];
    index_.emplace(json::value_digest(queued.payload), indexed_);
  }
}

bool PendingIntents::push_unless_queued(std::string kind, Json payload) {
  index_new();
  const json::Digest digest = json::value_digest(payload);
  // Equal digests only narrow the search, and the kind and full payload are compared before
  // anything counts as a duplicate.
  const auto [first, last] = index_.equal_range(digest);
  for (auto it = first; it != last; ++it) {
    const PendingIntent& queued = queue_[it->second];
    if (queued.kind == kind && json::equal(queued.payload, payload)) return false;
  }
  index_.emplace(digest, queue_.size());
  queue_.push_back(PendingIntent{std::move(kind), std::move(payload)});
  // Keeps indexed_ at the queue size so the entry just indexed is not added again by the next
  // index_new.
  indexed_ = queue_.size();
  return true;
}

std::vector<PendingIntent> PendingIntents::take() {
  index_.clear();
  indexed_ = 0;
  return std::exchange(queue_, {});
}

}  // namespace tolvane::engine
