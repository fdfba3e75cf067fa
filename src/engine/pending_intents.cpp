#include "engine/pending_intents.h"

#include "json/equal.h"

namespace tolvane::engine {
namespace {

// Kind and payload as one digest.
json::Digest intent_digest(std::string_view kind, const Json& payload) {
  const json::Digest of_payload = json::value_digest(payload);
  json::TextDigest digest;
  digest.add(kind);
  const char separator = '\0';
  digest.add(std::string_view(&separator, 1));
  const std::uint64_t words[2] = {of_payload.low, of_payload.high};
  digest.add(std::string_view(reinterpret_cast<const char*>(words), sizeof words));
  return digest.finish();
}

}  // namespace

void PendingIntents::index_new() {
  for (; indexed_ < queue_.size(); ++indexed_) {
    const PendingIntent& queued = queue_[indexed_];
    index_.emplace(intent_digest(queued.kind, queued.payload), indexed_);
  }
}

bool PendingIntents::push_unless_queued(std::string kind, Json payload) {
  index_new();
  const json::Digest digest = intent_digest(kind, payload);
  const auto [first, last] = index_.equal_range(digest);
  for (auto it = first; it != last; ++it) {
    const PendingIntent& queued = queue_[it->second];
    if (queued.kind == kind && json::equal(queued.payload, payload)) return false;
  }
  index_.emplace(digest, queue_.size());
  queue_.push_back(PendingIntent{std::move(kind), std::move(payload)});
  indexed_ = queue_.size();
  return true;
}

std::vector<PendingIntent> PendingIntents::take() {
  index_.clear();
  indexed_ = 0;
  return std::exchange(queue_, {});
}

}  // namespace tolvane::engine
