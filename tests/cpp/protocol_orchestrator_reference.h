#pragma once
// The orchestrator's pass as the protocol first describes it: at every chunk, scan the whole
// answer and rebuild every block's event, leaving repetitions to the emitter, which compares each
// partial event with the one last delivered for the same occurrence of its key in a pass.
// Quadratic over a long answer, and kept as the reference that the incremental pass must match
// event for event. Its emitter compares the texts themselves, as the rule is written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/write.h"
#include "protocol/block_scanner.h"
#include "protocol/orchestrator_emit.h"
#include "protocol/orchestrator_events.h"
#include "protocol/orchestrator_registry.h"

namespace tolvane::protocol {

// Finals once per canonical text until a reset; a partial when its compact text differs from the
// last one delivered for the same occurrence of its key in a pass.
class ReferenceEmitter {
 public:
  void begin_pass() { occurrences_.clear(); }
  void emit(std::string kind, Json value, bool final) {
    if (final) {
      std::string signature = kind + ":" + json::compact(canonical_json(value));
      if (!final_ || signatures_.contains(signature)) return;
      final_(std::move(kind), std::move(value));
      signatures_.insert(std::move(signature));
      return;
    }
    std::string key = kind;
    if (value.is_object() && value.contains("type") && value["type"].is_string()) {
      key += ":" + value["type"].get<std::string>();
    }
    std::vector<std::string>& texts = texts_[key];
    const std::size_t occurrence = occurrences_[key]++;
    if (texts.size() <= occurrence) texts.resize(occurrence + 1);
    std::string text = "=" + json::compact(value);  // never empty: "" is "none yet"
    if (texts[occurrence] == text) return;
    texts[occurrence] = std::move(text);
    if (partial_) partial_(kind, value);
  }
  void set_final_callback(EventCallback callback) { final_ = std::move(callback); }
  void set_partial_callback(PartialCallback callback) { partial_ = std::move(callback); }
  void reset() {
    signatures_.clear();
    texts_.clear();
    occurrences_.clear();
  }

 private:
  EventCallback final_;
  PartialCallback partial_;
  std::unordered_set<std::string> signatures_;
  std::unordered_map<std::string, std::vector<std::string>> texts_;
  std::unordered_map<std::string, std::size_t> occurrences_;
};

class ReferenceOrchestrator {
 public:
  explicit ReferenceOrchestrator(const OrchestratorRegistry& registry) : registry_(registry) {}

  void set_final_callback(EventCallback callback) {
    emitter_.set_final_callback(std::move(callback));
  }
  void set_partial_callback(PartialCallback callback) {
    emitter_.set_partial_callback(std::move(callback));
  }

  void push_chunk(std::string_view chunk) {
    buffer_.append(chunk);
    process(false);
  }
  void finish() { process(true); }
  void reset() {
    buffer_.clear();
    emitter_.reset();
  }

 private:
  void process(bool final) {
    emitter_.begin_pass();
    const std::vector<Block> blocks = BlockScanner(buffer_).scan();
    if (blocks.empty()) {
      if (std::optional<PassEvent> event = whole_buffer_event(registry_, buffer_, final)) {
        emitter_.emit(std::move(event->kind), std::move(event->payload), final);
      }
      return;
    }
    ComponentRegistry components;
    for (const Block& block : blocks) {
      if (block.kind.tag != BlockKind::Component) continue;
      if (std::optional<Json> value = component_block_value(registry_, block, final)) {
        components.insert_or_assign(*block.params, std::move(*value));
      }
    }
    std::optional<PassEvent> deferred;
    for (std::size_t segment = 0; segment < blocks.size(); ++segment) {
      std::optional<PassEvent> event =
          block_event(registry_, blocks[segment], segment, final, components);
      if (!event) continue;
      if (event->deferred) {
        deferred = std::move(event);
      } else {
        emitter_.emit(std::move(event->kind), std::move(event->payload), final);
      }
    }
    if (deferred) emitter_.emit(std::move(deferred->kind), std::move(deferred->payload), final);
  }

  const OrchestratorRegistry& registry_;
  ReferenceEmitter emitter_;
  std::string buffer_;
};

}  // namespace tolvane::protocol
