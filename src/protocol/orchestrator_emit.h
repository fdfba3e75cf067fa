#pragma once
// The single exit of the orchestrator's events. Every pass rebuilds every event from the whole
// answer, so the emitter filters repetitions: a final event reaches the final callback once per
// distinct content until the next reset (content compared in canonical form, "_raw" ignored),
// a partial event reaches the partial callback only when its compact JSON text differs from that
// of the last one delivered for the same occurrence of its key.
//
// The emitter keeps the last delivered partial value itself rather than its text, and hands it to
// the callback by reference: a streamed payload differs from the one before it almost always,
// and telling so from the values costs far less than writing the text of every payload. Final
// events are remembered by a digest of their text, never written out; so is the response text of
// a settled block once delivered (it is offered once), whose value the callback may let go of.
//
// A response text reaches the callback with its delta, worked out here and nowhere else (see
// PartialsTracker): the part of its text that was not delivered before.
//
// While the owner of the partial callback says that nobody listens, a response text that lies
// in the answer as it stands (most streamed answer text) is not written out either: it is
// remembered by its place in the answer, which only grows until the reset, and counts as
// delivered for the deltas that follow. Other events are then kept as the last ones of their
// occurrences, neither compared nor delivered.
//
// Partial events are remembered per key and per occurrence within a pass: the n-th partial event
// of a pass under a key is compared with the last text recorded for the n-th one under that key.
// Several blocks share a key (two response-text segments, two calls of one tool); remembered per
// key alone they would displace each other, and every pass would deliver all of them again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/digest.h"
#include "json/value.h"
#include "protocol/partials.h"

namespace tolvane::protocol {

// Receives (event kind, event value). Called synchronously from inside a pass; must not call
// back into the orchestrator.
using EventCallback = std::function<void(std::string kind, Json value)>;
// Receives partial events. The value lives in the emitter until the next event of its key and
// occurrence, unless the delta calls it spent; a callback that keeps it copies it. A response
// text comes with its delta, valid during the call; other events with none. A response text
// read from the answer leaves the value's "text" and "raw" empty: they are the delta's `text`
// (TextDelta::text_elsewhere, `with_text`).
using PartialDeltaCallback =
    std::function<void(const std::string& kind, const Json& value, const TextDelta* delta)>;
// The same for a caller that has no use for the delta.
using PartialCallback = std::function<void(const std::string& kind, const Json& value)>;
// Whether a partial event would reach anyone now.
using PartialListening = std::function<bool()>;

// `value` without any "_raw" member, at any depth, with object members in byte order of their
// names.
Json canonical_json(const Json& value);

// True when the compact JSON texts of the two values are the same, without writing them: equal
// strings, numbers that write alike (5 and 5u, NaN and null), same-sized containers holding such.
bool same_compact_text(const Json& a, const Json& b);

// A partial event with its de-duplication key. Each preparation is numbered, so that an event
// offered again and again (a block that no longer changes) is known by its number.
struct PreparedPartial {
  std::string kind;
  Json value;
  std::string key;  // kind, or kind ":" value["type"] when that is text
  std::uint64_t id = 0;
};

PreparedPartial prepare_partial(std::string kind, Json value);

// Counts the partial events of one pass per key, giving each its occurrence.
class PartialOccurrences {
 public:
  // The occurrence of the next event under `key`, counted.
  std::size_t next(const std::string& key);
  // How many events under `key` were counted.
  std::size_t count(const std::string& key) const;
  // Counts from zero again. The keys seen stay, so that the passes of a turn allocate nothing.
  void restart() { ++generation_; }
  void clear() { counts_.clear(); }

 private:
  struct Count {
    std::uint64_t generation = 0;
    std::size_t count = 0;
  };
  std::unordered_map<std::string, Count> counts_;
  std::uint64_t generation_ = 1;
};

class EventEmitter {
 public:
  // Starts a pass: the occurrences that `emit` gives partial events count from zero again.
  void begin_pass() { occurrences_.restart(); }
  // Delivers the event unless it repeats: `final` chooses the callback and the rule. A partial
  // event takes the next occurrence of its key since `begin_pass`.
  void emit(std::string kind, Json value, bool final);
  // A partial event at a given occurrence of its key in the pass, for a caller that counts
  // them itself.
  void emit_partial(PreparedPartial event, std::size_t occurrence);
  // The same for the event of a settled block, offered once: a response text is remembered by
  // a digest once delivered, and the callback may let go of its value (TextDelta::spent), so
  // that a long text is not held while the listener copies it.
  void emit_settled_partial(PreparedPartial&& event, std::size_t occurrence);
  // The partial "response_text" event of a segment whose text (without tags, trimmed) lies in
  // the answer, at a given occurrence of its key: built and emitted as `emit_partial` does when
  // someone listens, remembered by place otherwise.
  void emit_response_text(std::uint64_t segment, AnswerSpan text, std::size_t occurrence);

  void set_final_callback(EventCallback callback);
  void set_partial_callback(PartialDeltaCallback callback);
  void set_partial_callback(PartialCallback callback);
  // Without `listening`, partial events are always built.
  void set_partial_listening(PartialListening listening);
  // While nobody listens: keeps the event as the last one of its occurrence, as one built at
  // an earlier pass that nobody heard.
  void keep_unheard(PreparedPartial&& event, std::size_t occurrence);
  // The same for the partial event of the response text `text` of `segment`, remembered by
  // digests: a long text is not held again.
  void keep_unheard_response_text(std::uint64_t segment, std::string_view text,
                                  std::size_t occurrence);
  // Whether a partial event would reach anyone now.
  bool heard() const { return !listening_ || listening_(); }
  // Whether a final event would reach anyone: without a final callback nothing is delivered,
  // and nothing is remembered.
  bool telling() const { return final_callback_ != nullptr; }

  // The answer that spans refer to, set at every pass: it only grows until the reset.
  void set_answer(const std::string* answer) { answer_ = answer; }

  // Forgets what was delivered; the callbacks stay.
  void reset();

 private:
  // The last partial event delivered for one occurrence of a key, and the number of the last
  // preparation found to have its text. A response text remembered by place has `span` (its
  // text in the answer) and `segment` instead of a value. A response text delivered from its
  // place has `built` (that place) and `segment` with its value: a later text of the segment
  // that extends it is appended to the value's texts, rather than the whole written again.
  // An event nobody heard may be kept as the digest of its compact text instead of a value.
  struct Delivered {
    Json value;
    std::uint64_t id = 0;
    bool present = false;
    std::optional<AnswerSpan> span;
    std::optional<AnswerSpan> built;
    std::uint64_t segment = 0;
    std::optional<json::Digest> digest;

    // Emptied for a new event, the preparation numbered `preparation`.
    void replace(std::uint64_t preparation);
  };

  void emit_final(std::string kind, Json value);
  Delivered& record(const std::string& key, std::size_t occurrence);
  // The record of the event's occurrence, emptied for it, or null when the event repeats what
  // it holds.
  Delivered* changed_record(const PreparedPartial& event, std::size_t occurrence);
  // Whether `last` holds the response text `text` of `segment`.
  bool holds_response_text(const Delivered& last, std::uint64_t segment, AnswerSpan text) const;
  // Calls the partial callback; a response text's delta is worked out from `place`, where its
  // text lies in the answer, when given.
  void deliver_partial(const std::string& kind, const Json& value,
                       std::optional<AnswerSpan> place = std::nullopt, Json* spent = nullptr);
  std::string_view answer_text(AnswerSpan span) const;
  // The partial event of the response text `text` of `segment`, written out.
  Json response_text_value(std::uint64_t segment, AnswerSpan text) const;
  // Delivers the response text `text` of `segment` to someone listening, unless `last` holds
  // it; `last` then keeps the event's frame and where the text lies.
  void deliver_response_text(Delivered& last, std::uint64_t segment, AnswerSpan text);
  // Calls the partial callback with `frame` (the event without its texts) and the text read
  // from the answer, in the delta.
  void deliver_from_answer(const Json& frame, std::uint64_t segment, AnswerSpan text);

  std::unordered_set<json::Digest> emitted_signatures_;
  // Per key, the last event delivered for each occurrence.
  std::unordered_map<std::string, std::vector<Delivered>> last_partials_;
  PartialOccurrences occurrences_;
  // Shared so that a callback replaced while it runs stays alive until it returns.
  std::shared_ptr<const EventCallback> final_callback_;
  std::shared_ptr<const PartialDeltaCallback> partial_callback_;
  PartialListening listening_;
  const std::string* answer_ = nullptr;
  // What was delivered of each response text, for the deltas.
  PartialsTracker told_;
};

}  // namespace tolvane::protocol
