#pragma once
// The event one block yields at a pass, built from the block alone, its position in the answer
// (its segment number) and, for render requests, the component instances of the whole answer.
// Partial passes describe a block as far as it has been written, inside the partial envelope;
// the final pass describes the finished block, with its raw text under "_raw".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "protocol/block.h"
#include "protocol/orchestrator_components.h"
#include "protocol/orchestrator_registry.h"
#include "protocol/ts_parser.h"

namespace tolvane::protocol {

struct PassEvent {
  std::string kind;
  Json payload;
  // Structured output: a pass emits only its last such event, after all the others.
  bool deferred = false;
};

// The instance a component block stands for: nothing without a name or c_id, or at a final
// pass when its body cannot be read (a partial pass takes the skeleton alone then).
// With `memo`, the body's reading resumes from it (a block read again as it grows).
std::optional<Json> component_block_value(const OrchestratorRegistry& registry, const Block& block,
                                          bool final, TsResumeMemo* memo = nullptr);

// The partial event of a component block, from the instance `component_block_value` gave it.
PassEvent component_partial_event(const Block& block, std::uint64_t segment, Json value);

// The event of `block`, or nothing (result and error blocks, unnamed calls, bodies that are
// blank while streaming or unreadable at the end, text that is still only markup).
// `components_json`, when given, is `components_json(components)` built once for many renders.
std::optional<PassEvent> block_event(const OrchestratorRegistry& registry, const Block& block,
                                     std::uint64_t segment, bool final,
                                     const ComponentRegistry& components,
                                     TsResumeMemo* memo = nullptr,
                                     const Json* components_json = nullptr);

// The text of the partial event `block_event` gives a response text block, or nothing when it
// gives none: the block's content itself when it holds no tag, otherwise the content stripped of
// its tags into `stripped`.
std::optional<std::string_view> partial_response_text_of(const Block& block,
                                                         std::string& stripped);

// The key (see `prepare_partial`) of the event `block_event` gives a call block (a tool,
// workflow or helper call) at a partial pass, known from its kind and name without building
// it; nothing for other blocks and for calls that give no partial event.
std::optional<std::string> partial_call_key(const Block& block);

// `block_event` at the final pass of a block given over: a response text moves its texts into
// the event instead of copying them.
std::optional<PassEvent> final_block_event(const OrchestratorRegistry& registry, Block&& block,
                                           std::uint64_t segment,
                                           const ComponentRegistry& components,
                                           TsResumeMemo* memo = nullptr,
                                           const Json* components_json = nullptr);

// The instances as the object a render request carries under "registry" (c_id to value).
Json components_json(const ComponentRegistry& components);

// The event of an answer in which the scanner found no block: its text without tags, as
// response text, when that kind is enabled and the text is more than markup.
std::optional<PassEvent> whole_buffer_event(const OrchestratorRegistry& registry,
                                            std::string_view buffer, bool final);

}  // namespace tolvane::protocol
