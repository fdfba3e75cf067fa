#pragma once
// The protocol orchestrator: turns the model's streamed answer into protocol events (response
// text, tool, workflow and helper calls, components, render requests, structured output, custom
// intents) delivered to a final-event and a partial-event callback.
//
// Every chunk runs a pass that yields the events of the whole answer so far, and the emitter
// drops what was already delivered. The pass is incremental: a block whose end no later text can
// move is settled once, with its partial event computed once, and each pass re-scans only the
// text after the last point where the scan is known whatever follows (the settled blocks, and
// loose text whose brackets are resolved or can no longer start a tag). The open block's body is
// read on from the points its last reading left, and the settled render requests are rebuilt
// only at passes where the answer's component instances changed. The final pass keeps what is
// settled, so text written after it goes on from there; it tells each settled block once, and
// tells it again only where its final event may differ (a render request, once the instances
// changed) or where the answer's structured output falls back to it. What reaches the
// callbacks is exactly what a pass that scans and rebuilds the whole answer at every chunk would
// deliver.
//
// The orchestrator takes no lock; its owner serialises the calls. The callbacks run inside
// `push_chunk` and `finish`, one event at a time, and must not call back into the orchestrator:
// a `push_chunk` made from a callback only appends its text (the next pass reads it), and a
// `finish` or `reset` made from one is ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/component.h"
#include "ir/type_text.h"
#include "json/value.h"
#include "protocol/block.h"
#include "protocol/orchestrator_components.h"
#include "protocol/orchestrator_emit.h"
#include "protocol/orchestrator_events.h"
#include "protocol/orchestrator_registry.h"
#include "protocol/ts_parser.h"

namespace tolvane::protocol {

class Orchestrator {
 public:
  // Registration, normally once before the first chunk. `types` is the agent's named types, or
  // null. A registration during a turn applies to the whole answer from the next pass on.
  void enable_event(std::string_view kind);
  void register_tool(const std::string& name, const Json& params, const ir::TypeTable* types);
  void register_workflow(const std::string& name, const Json& params, const ir::TypeTable* types);
  // A helper agent's input declaration.
  void register_schema(const std::string& helper, const std::optional<Json>& input,
                       const ir::TypeTable* types);
  void register_output_schema(const Json& output, const ir::TypeTable* types);
  void register_component(const ir::ComponentIR& component, const ir::TypeTable* types);
  void register_custom_intent(const std::string& name, const Json& fields,
                              const ir::TypeTable* types);

  Json merge_custom_intent_skeleton(const std::string& name, const Json& value) const;
  Json merge_component_skeleton(const std::string& name, const Json& value) const;
  Json remap_component_props(const std::string& name, Json value) const;

  // Replace the callback; the previous one is released (after it returns, if it is running).
  void set_final_callback(EventCallback callback);
  void set_partial_callback(PartialDeltaCallback callback);
  void set_partial_callback(PartialCallback callback);
  // Whether the partial callback has a listener, asked before each partial event (see
  // EventEmitter). Without this, every partial event is built and delivered.
  void set_partial_listening(PartialListening listening);

  // Appends the chunk and runs a partial pass.
  void push_chunk(std::string_view chunk);
  // The same, taking the chunk over when the answer is empty.
  void push_owned_chunk(std::string&& chunk);
  // Runs the final pass over the answer as it stands. Never fails. The answer goes on until the
  // reset: a chunk pushed after it continues it, and a final event delivered in it is not
  // delivered again.
  void finish();
  // Forgets what it delivered, so that the next pass delivers the whole answer as it stands: a
  // partial listener that came mid-answer hears the answer so far at once, each response text
  // as one delta, as one listening from the start would have (the passes made while nobody
  // listened delivered nothing). Nothing during a pass.
  void forget_delivered();
  // Empties the answer and forgets what was delivered; registrations and callbacks stay.
  void reset();
  // Hands the answer's text over and resets as `reset` does, letting go of what was kept of it.
  std::string take_answer();

  const std::string& buffer() const { return buffer_; }
  const OrchestratorRegistry& registry() const { return registry_; }

 private:
  // A block that no text appended later can change, with its event at partial passes and the
  // occurrence of its key that the event takes in every pass (the settled blocks come first).
  // Once offered to the emitter the event is remembered for that occurrence, so it is offered
  // again only when it is rebuilt.
  struct SettledBlock {
    Block block;
    std::optional<PreparedPartial> partial;
    bool deferred = false;
    std::size_t occurrence = 0;
    bool rebuilt = false;
    // For render requests: the version of the answer's instances the event was built with.
    std::optional<std::uint64_t> built_with;
    // A response text found in the answer keeps no copy of its raw text and body: where they
    // lie in `buffer_` instead, which only grows until the reset. The final pass that tells it
    // reads them back from there.
    std::optional<AnswerSpan> raw_at;
    std::optional<AnswerSpan> content_at;
  };

  // What the last partial pass found after the settled blocks, and whether text appended to
  // it without a "[" can only lengthen it: the answer's loose text (no "[" after the point the
  // scan started from) or the body of the open last block.
  struct Tail {
    enum class Growth { None, Loose, OpenBody };
    std::vector<Block> blocks;
    std::size_t scanned = 0;  // the length of `buffer_` it describes
    Growth growth = Growth::None;
    bool loose_bracketed = false;   // Loose: the loose text so far begins with "["
    std::size_t text_begin = 0;     // where the growing text begins, in bytes of `buffer_`
    // The growing text read as the scanner reads it (invalid UTF-8 as U+FFFD), up to `read_to`:
    // the start of its last character, which the next chunk may still complete.
    std::string read;
    std::size_t read_to = 0;
    // While the growing text of response text is exactly the bytes from `view_from` (valid
    // UTF-8 without a "["), it is read from `buffer_` and copied neither into `read` nor into
    // its block: `view` is then its trimmed text at this pass, and the block's content is empty.
    std::optional<std::size_t> view_from;
    std::optional<AnswerSpan> view;
  };

  // The open call block at the end of the answer whose partial event was not built at the last
  // passes, nobody listening: the key and occurrence of that event, the block's segment and
  // how long its body was. The body only grows while the tail does, so the event is built from
  // the body's beginning, once, where something must be compared with it: when someone listens
  // again, before the tail is scanned anew, before a registration changes how it reads.
  struct UnheardBody {
    std::string key;
    std::size_t occurrence = 0;
    std::uint64_t segment = 0;
    std::size_t content_size = 0;
  };

  void process(bool final);
  // Whether the partial event of `block`, the open last block of the tail, is left unbuilt at
  // this pass (nobody listens): it then becomes the unheard body. Otherwise the unheard body's
  // event is built first, from the same block.
  bool leave_unheard(const Block& block, std::uint64_t segment);
  // Builds the unheard body's event from `block` (the same block, its body grown since) and
  // gives it to the emitter as the last one nobody heard.
  void build_unheard(const Block& block);
  // `build_unheard` from the tail's last block, when there is an unheard body.
  void build_unheard_tail();
  // Forgets the settled blocks and what the last pass found, so the next pass scans the whole
  // answer again (and the next final pass tells all of it).
  void drop_settled();
  std::vector<Block> scan_tail(bool settle, Tail* shape);
  const std::vector<Block>& current_tail();
  void start_loose_tail();
  void grow_tail();
  // The blocks after the settled ones for the final pass.
  std::vector<Block> final_tail();
  // The loose text read before the resume point, as a text of its own.
  std::string resume_loose_text() const;
  // `from` is where the block may begin in `buffer_` at the earliest; it moves past the block.
  void settle(Block block, std::size_t& from);
  // Where `block`'s raw text and body lie in `buffer_`, at or after `from`, when they do.
  std::optional<std::pair<AnswerSpan, AnswerSpan>> find_in_answer(const Block& block,
                                                                  std::size_t from) const;
  void offer_settled();
  // The occurrence of the next partial event of this pass under `key` after the settled blocks.
  std::size_t tail_occurrence(const std::string& key);
  void partial_pass();
  void final_pass();
  std::optional<PassEvent> tell_settled(std::size_t i, const ComponentRegistry& components,
                                        const Json* instances);
  void refresh_render_events(const ComponentRegistry& components, const Json* instances);

  OrchestratorRegistry registry_;
  EventEmitter emitter_;
  std::string buffer_;
  bool in_pass_ = false;
  bool drop_pending_ = false;

  // Where the next scan starts, in bytes of `buffer_` (after the settled blocks), and the loose
  // text that the scan of the answer before it read and left unflushed: no text appended later
  // changes either. Loose text that is exactly the bytes of `buffer_` from `resume_loose_from_`
  // to `resume_at_` (valid UTF-8) is not copied: `resume_loose_` is then empty.
  std::size_t resume_at_ = 0;
  std::string resume_loose_;
  std::optional<std::size_t> resume_loose_from_;
  std::vector<SettledBlock> settled_;
  // The settled blocks offered to the emitter, from the first; the render requests among the
  // settled blocks; how many partial events the settled blocks give under each key; and how many
  // the blocks after them gave so far in this pass.
  std::size_t offered_ = 0;
  std::vector<std::size_t> settled_renders_;
  PartialOccurrences settled_occurrences_;
  PartialOccurrences tail_occurrences_;
  // The partial-pass instances of the settled component blocks, and a count of their changes.
  ComponentRegistry settled_components_;
  std::uint64_t components_version_ = 0;
  // The instances of the open blocks at the last partial pass, and a count of the changes of all
  // the answer's instances from pass to pass: render requests are rebuilt only when it moved.
  std::vector<std::pair<std::string, Json>> tail_components_;
  std::uint64_t tail_components_built_with_ = 0;
  std::uint64_t instances_version_ = 0;
  std::optional<std::size_t> last_settled_schema_;
  // How many settled blocks, from the first, a final pass told: their final events were offered
  // then. The last of them that gives structured output; the settled block whose structured
  // output the last final pass offered; whether blocks after the settled ones gave that pass
  // instances.
  std::size_t told_ = 0;
  std::optional<std::size_t> last_told_schema_;
  std::optional<std::size_t> schema_offered_;
  bool told_tail_components_ = false;
  std::optional<Tail> tail_;
  std::optional<UnheardBody> unheard_body_;
  // Where the readings of the blocks after the settled ones may resume: the open block's body
  // is read again at every chunk, and read on from its last points. Each point holds the text
  // it follows, so the memo is never wrong for a text, only useless.
  TsResumeMemo body_memo_;
};

}  // namespace tolvane::protocol
