#pragma once
// The single exit of the orchestrator's events. Every pass rebuilds every event from the whole
// answer, so the emitter filters repetitions: a final event reaches the final callback once per
// distinct content until the next reset (content compared in canonical form, "_raw" ignored),
// a partial event reaches the partial callback only when its text differs from the last one
// delivered under the same key.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "json/value.h"

namespace tolvane::protocol {

// Receives (event kind, event value). Called synchronously from inside a pass; must not call
// back into the orchestrator.
using EventCallback = std::function<void(std::string kind, Json value)>;

// `value` without any "_raw" member, at any depth, with object members in byte order of their
// names.
Json canonical_json(const Json& value);

// A partial event with the texts its de-duplication compares, computed once so that an event
// offered again and again (a block that no longer changes) costs a lookup and a comparison.
struct PreparedPartial {
  std::string kind;
  Json value;
  std::string key;                          // kind, or kind ":" value["type"] when that is text
  std::shared_ptr<const std::string> text;  // the value's compact JSON text
};

PreparedPartial prepare_partial(std::string kind, Json value);

class EventEmitter {
 public:
  // Delivers the event unless it repeats: `final` chooses the callback and the rule.
  void emit(std::string kind, Json value, bool final);
  void emit_partial(const PreparedPartial& event);
  void emit_partial(PreparedPartial&& event);

  void set_final_callback(EventCallback callback);
  void set_partial_callback(EventCallback callback);

  // Forgets what was delivered; the callbacks stay.
  void reset();

 private:
  void emit_final(std::string kind, Json value);
  // Records the event's text under its key; false when that text was already there.
  bool record_partial(const PreparedPartial& event);

  std::unordered_set<std::string> emitted_signatures_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> last_partials_;
  // Shared so that a callback replaced while it runs stays alive until it returns.
  std::shared_ptr<const EventCallback> final_callback_;
  std::shared_ptr<const EventCallback> partial_callback_;
};

}  // namespace tolvane::protocol
