#pragma once
// The intents queued for the next batch: what the orchestrator's final events and the turn loop
// raise. An event the orchestrator delivers again while an equal one is still queued is queued
// once: the final pass tells every block of the answer, and a block it already told must not run
// twice. Equal ones are found by digest, so an answer of thousands of blocks queues in time
// linear in its length.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/digest.h"
#include "json/value.h"
#include "session/call_kind.h"

namespace tolvane::engine {

using session::CallKind;

// How the provider knows a call it asked for through native tool calling: its id, none when it
// sent none. The call's result carries it back, so that it answers this call and no other.
struct NativeCallId {
  std::optional<std::string> id;
};

// The call an intent asks for. A native call is answered in the next request whatever happens to
// it, a skipped one too: the providers refuse a call left without its result.
struct IntentCall {
  CallKind kind = CallKind::Tool;
  std::optional<NativeCallId> native;
};

// One queued intent as the orchestrator or the turn loop raised it: its kind ("tool_call",
// "response_text", a custom intent's name, ...), its payload, and the call it asks for, if any;
// calls carry {"type": name, "args": arguments}.
struct PendingIntent {
  // An intent by its name: a call intent's name gives its call.
  PendingIntent(std::string name, Json value)
      : kind(std::move(name)), payload(std::move(value)) {
    if (const std::optional<CallKind> called = session::call_kind_of_intent(kind)) {
      call = IntentCall{*called, std::nullopt};
    }
  }
  // A call the provider asked for through native tool calling.
  PendingIntent(CallKind called, Json value, NativeCallId native)
      : kind(session::call_intent_name(called)),
        payload(std::move(value)),
        call(IntentCall{called, std::move(native)}) {}

  std::string kind;
  Json payload;
  std::optional<IntentCall> call;
};

class PendingIntents {
 public:
  using const_iterator = std::vector<PendingIntent>::const_iterator;

  // Queues the intent, whatever is queued.
  void push_back(PendingIntent intent) { queue_.push_back(std::move(intent)); }
  // Queues the intent unless one of the same kind with an equal payload (`json::equal`) is
  // queued. Whether it was queued.
  bool push_unless_queued(std::string kind, Json payload);
  // Everything queued, in queue order; the queue is empty afterwards.
  std::vector<PendingIntent> take();
  void clear() { take(); }

  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  const_iterator begin() const { return queue_.begin(); }
  const_iterator end() const { return queue_.end(); }

 private:
  // Adds the intents queued since the last look to the index.
  void index_new();

  std::vector<PendingIntent> queue_;
  // Places in the queue by the digest of the payload (the kind is compared on a match). Only
  // intents that may meet an equal one are looked at: those queued before the last
  // `push_unless_queued`, indexed then.
  std::unordered_multimap<json::Digest, std::size_t> index_;
  std::size_t indexed_ = 0;
};

}  // namespace tolvane::engine
