/*
 * Builds the events of one pass from the blocks of an answer. `block_event` dispatches on the
 * block's kind to a builder for each kind. Most builders parse the block's content leniently, put
 * flat field names back through the registry's key-path tables, and, at a partial pass, merge the
 * result into a skeleton and wrap it with the block's content and segment. Every builder attaches
 * the block's raw text through `attach_raw_text`, passing `final` along. `whole_buffer_event`
 * instead makes a single response text event from an entire buffer.
 */
#include "protocol/orchestrator_events.h"

#include <unordered_set>
#include <utility>

#include "protocol/orchestrator_body.h"
#include "protocol/orchestrator_markup.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

constexpr std::string_view kResponseText = "response_text";
constexpr std::string_view kResponseSchema = "response_schema";
// The schema looked up when a schema block is unnamed, or when its name has no entry in a registry
// table.
constexpr std::string_view kDefaultSchema = "Output";

// The event kind of a call block ("tool_call", "workflow_call" or "helper_call"), or empty.
std::string_view call_event_kind(BlockKind::Tag tag) {
  // Any other tag yields an empty view, which `partial_call_key` takes as "not a call".
  switch (tag) {
    case BlockKind::ToolCall: return "tool_call";
    case BlockKind::WorkflowCall: return "workflow_call";
    case BlockKind::Helper: return "helper_call";
    default: return {};
  }
}

// Every event built here goes through this helper or puts its raw text on itself with
// `attach_raw_text`.
PassEvent event(std::string_view kind, Json payload, const Block& block, bool final) {
  return PassEvent{std::string(kind), attach_raw_text(std::move(payload), block.raw, final)};
}

std::optional<PassEvent> partial_text_event(const Block& block, std::uint64_t segment) {
  std::string stripped;
  // The returned view points either into `block.content` or into `stripped`, depending on whether
  // tags had to be stripped.
  const std::optional<std::string_view> text = partial_response_text_of(block, stripped);
  if (!text) return std::nullopt;
  // When the view lies in `stripped`, the string is moved rather than copied; otherwise the text
  // in the block's content is copied once.
  std::string owned = text->data() == stripped.data() ? std::move(stripped) : std::string(*text);
  return PassEvent{std::string(kResponseText), partial_response_text(std::move(owned), segment)};
}

// The final event of a response text block that is given over: its texts move into the event.
std::optional<PassEvent> final_text_event(Block&& block) {
  // The block is given over, so its content is stripped in place without a copy. A block made only
  // of tags gives no event.
  std::string text = strip_protocol_tags(std::move(block.content));
  if (text.empty()) return std::nullopt;
  return PassEvent{std::string(kResponseText),
                   attach_raw_text(Json{{"text", std::move(text)}}, std::move(block.raw), true)};
}

// A body read (`parsed`, an optional or a ParseResult) with its flat field names put back by
// `table`: {} when it does not read at a partial pass, nothing at the final one.
template <class Parsed>
std::optional<Json> remapped_body(Parsed parsed, const ir::PathMap* table, bool final) {
  // At a partial pass an unreadable body still yields an empty object, so the skeleton can give
  // the event its shape. At the final pass it yields nothing, and callers then return no event.
  if (!parsed) return final ? std::nullopt : std::optional<Json>(Json::object());
  return remap_with(table, std::move(*parsed));
}

// {"type": type, member: value}; a partial pass merges the value into `skeleton` and wraps it all.
PassEvent typed_event(std::string_view kind, std::string type, const char* member, Json value,
                      const Json* skeleton, const Block& block, std::uint64_t segment, bool final) {
  Json payload = Json::object();
  payload["type"] = std::move(type);
  // Example: a final call of tool "search" with body {"q":1} gives
  // {"type":"search","args":{"q":1}}. A partial one merges {"q":1} into the tool's skeleton first.
  payload[member] = final ? std::move(value) : merge_with(skeleton, std::move(value));
  if (!final) payload = wrap_partial_structured(std::move(payload), block.content, segment);
  return event(kind, std::move(payload), block, final);
}

std::optional<PassEvent> call_event(const KeyPathTables& key_paths, const Skeletons& skeletons,
                                    const Block& block, std::uint64_t segment, bool final,
                                    TsResumeMemo* memo) {
  // Unnamed call blocks give no event at either pass.
  if (!block.name) return std::nullopt;
  const std::string& name = *block.name;
  // A blank body is skipped only at a partial pass. At the final pass it is parsed, and if it does
  // not read, no event is made.
  if (!final && text::trim(block.content).empty()) return std::nullopt;
  std::optional<Json> args = remapped_body(parse_block_object_lenient(block.content, memo),
                                           find_key_paths(key_paths, name), final);
  if (!args) return std::nullopt;
  return typed_event(call_event_kind(block.kind.tag), name, "args", std::move(*args),
                     find_skeleton(skeletons, name), block, segment, final);
}

std::optional<PassEvent> component_event(const OrchestratorRegistry& registry, const Block& block,
                                         std::uint64_t segment, bool final, TsResumeMemo* memo) {
  std::optional<Json> value = component_block_value(registry, block, final, memo);
  if (!value) return std::nullopt;
  if (!final) return component_partial_event(block, segment, std::move(*value));
  return event("component", std::move(*value), block, final);
}

// The tree of the instance `id` names, when it is a text naming one.
std::optional<Json> tree_of(const Json& id, const ComponentRegistry& components) {
  // Ids that are not strings are skipped. Each root gets its own fresh `visited` set.
  if (!id.is_string()) return std::nullopt;
  std::unordered_set<std::string> visited;
  return build_component_tree(id.get_ref<const std::string&>(), components, visited);
}

PassEvent render_event(const Block& block, std::uint64_t segment, bool final,
                       const ComponentRegistry& components, TsResumeMemo* memo,
                       const Json* instances) {
  // An unreadable body reads as an empty object, so a render event is produced on every pass, even
  // one without "root" or "roots".
  const Json body = parse_block_object_lenient(block.content, memo).value_or(Json::object());
  Json out = Json::object();
  if (const auto root = body.find("root"); root != body.end() && root->is_string()) {
    out["root"] = *root;
    if (std::optional<Json> tree = tree_of(*root, components)) out["tree"] = std::move(*tree);
  }
  if (const auto roots = body.find("roots"); roots != body.end() && roots->is_array()) {
    out["roots"] = *roots;
    Json trees = Json::array();
    for (const Json& id : *roots) {
      if (std::optional<Json> tree = tree_of(id, components)) trees.push_back(std::move(*tree));
    }
    // "trees" holds only the ids that resolve and is left out when none do, so it can be shorter
    // than "roots".
    if (!trees.empty()) out["trees"] = std::move(trees);
  }
  // "registry" appears only when components exist. `instances`, when the caller gives it, is used
  // in place of writing the components out again.
  if (!components.empty()) {
    out["registry"] = instances != nullptr ? *instances : components_json(components);
  }
  Json payload =
      final ? std::move(out) : wrap_partial_structured(std::move(out), block.content, segment);
  return event("render_component", std::move(payload), block, final);
}

// The entry for a schema name, else the one of the default schema "Output", else null.
template <class Table>
auto find_schema_entry(const Table& table, const std::string& schema) {
  auto found = table.find(schema);
  if (found == table.end()) found = table.find(std::string(kDefaultSchema));
  // Gives a pointer to the mapped value, or null when neither the name nor "Output" is present.
  // Example: "Report" absent and "Output" present gives the "Output" entry.
  return found == table.end() ? nullptr : &found->second;
}

std::optional<PassEvent> schema_event(const OrchestratorRegistry& registry, const Block& block,
                                      std::uint64_t segment, bool final, TsResumeMemo* memo) {
  // An unnamed schema is looked up as "Output" while its payload's "type" stays empty.
  const std::string schema = block.name.value_or(std::string(kDefaultSchema));
  if (!final && text::trim(block.content).empty()) return std::nullopt;
  std::optional<Json> value =
      remapped_body(parse_block_json_lenient(block.content, memo),
                    find_schema_entry(registry.output_key_paths, schema), final);
  if (!value) return std::nullopt;
  const Json* skeleton = find_schema_entry(registry.output_skeletons, schema);
  PassEvent out = typed_event(kResponseSchema, block.name.value_or(""), "response",
                              std::move(*value), skeleton, block, segment, final);
  // Only schema events are marked deferred among the events built here.
  out.deferred = true;
  return out;
}

PassEvent custom_event(const OrchestratorRegistry& registry, const Block& block,
                       std::uint64_t segment, bool final, TsResumeMemo* memo) {
  const std::string& intent = block.kind.custom_name;
  const ir::PathMap* table = find_key_paths(registry.custom_intent_key_paths, intent);
  // Key paths are looked up by the intent's name.
  std::optional<Json> value =
      remapped_body(parse_block_object_lenient(block.content, memo), table, final);
  // Reached only at the final pass, because a partial pass turns an unreadable body into {}. The
  // block's content is then sent as-is under "content".
  if (!value) return event(intent, Json{{"content", block.content}}, block, final);
  if (!final) {
    value = wrap_partial_structured(
        registry.merge_custom_intent_skeleton(intent, std::move(*value)), block.content, segment);
  }
  return event(intent, std::move(*value), block, final);
}

}  // namespace

std::optional<Json> component_block_value(const OrchestratorRegistry& registry, const Block& block,
                                          bool final, TsResumeMemo* memo) {
  // A component needs both a name and params; otherwise it gives no value, and `component_event`
  // gives no event.
  if (!block.name || !block.params) return std::nullopt;
  const std::string& name = *block.name;
  std::optional<Json> props = remapped_body(parse_block_object_lenient(block.content, memo),
                                            find_key_paths(registry.component_key_paths, name),
                                            final);
  if (!props) return std::nullopt;
  // The component skeleton is merged at partial passes only; a final value holds just what was
  // written.
  if (!final) props = registry.merge_component_skeleton(name, std::move(*props));
  return build_component_value(name, *block.params, std::move(*props));
}

// The result may view `stripped`, so the caller must keep that string alive while using it. It is
// empty or absent when the block has no text yet.
std::optional<std::string_view> partial_response_text_of(const Block& block,
                                                         std::string& stripped) {
  // Only a "[" can begin a tag: content without one is its own text, and is not copied.
  std::string_view text = block.content;
  if (text.find('[') != std::string_view::npos) {
    stripped = strip_protocol_tags(text);
    text = stripped;
  }
  if (text.empty()) return std::nullopt;
  // Held back while it is only the beginning of a tag. The tag prefixes strip away would turn
  // such a beginning ("[tool_c") into stray letters, so the text as written counts too.
  const std::string_view trimmed = text::trim(text);
  // Example: content "[tool_c" trims to a tag prefix and is held back. Content that strips to
  // nothing, or that is a whole tag, gives nothing either.
  if ((!trimmed.empty() && is_tag_or_tag_prefix(trimmed)) || is_tag_prefix(block.content)) {
    return std::nullopt;
  }
  return text;
}

PassEvent component_partial_event(const Block& block, std::uint64_t segment, Json value) {
  // Always a partial event: its raw text is attached with `final` false.
  return event("component", wrap_partial_structured(std::move(value), block.content, segment),
               block, false);
}

std::optional<PassEvent> block_event(const OrchestratorRegistry& registry, const Block& block,
                                     std::uint64_t segment, bool final,
                                     const ComponentRegistry& components, TsResumeMemo* memo,
                                     const Json* components_json) {
  switch (block.kind.tag) {
    case BlockKind::ResponseText:
      // `final_text_event` consumes its block, so a copy is made here. `final_block_event` avoids
      // that copy by moving its own block.
      return final ? final_text_event(Block(block)) : partial_text_event(block, segment);
    case BlockKind::ToolCall:
      return call_event(registry.tool_key_paths, registry.tool_skeletons, block, segment, final,
                        memo);
    case BlockKind::WorkflowCall:
      return call_event(registry.workflow_key_paths, registry.workflow_skeletons, block, segment,
                        final, memo);
    case BlockKind::Helper:
      return call_event(registry.helper_key_paths, registry.helper_skeletons, block, segment,
                        final, memo);
    case BlockKind::Component:
      return component_event(registry, block, segment, final, memo);
    case BlockKind::RenderComponent:
      return render_event(block, segment, final, components, memo, components_json);
    case BlockKind::Schema:
      return schema_event(registry, block, segment, final, memo);
    case BlockKind::Custom:
      return custom_event(registry, block, segment, final, memo);
    // Result and error blocks never produce events from this function.
    case BlockKind::Result:
    case BlockKind::Error:
      return std::nullopt;
  }
  // Reached only for tag values outside the enumerators listed above.
  return std::nullopt;
}

std::optional<std::string> partial_call_key(const Block& block) {
  const std::string_view kind = call_event_kind(block.kind.tag);
  // As `call_event` gives its event: the payload's "type" is the name.
  if (kind.empty() || !block.name || text::trim(block.content).empty()) return std::nullopt;
  std::string key(kind);
  key += ':';
  key += *block.name;
  // Example: a tool call named "search" gives "tool_call:search". This matches the key that
  // `prepare_partial` gives its event, built as kind ":" value["type"].
  return key;
}

std::optional<PassEvent> final_block_event(const OrchestratorRegistry& registry, Block&& block,
                                           std::uint64_t segment,
                                           const ComponentRegistry& components, TsResumeMemo* memo,
                                           const Json* components_json) {
  // Response text moves its block's content into the event. Every other kind is built from the
  // block by reference.
  if (block.kind.tag == BlockKind::ResponseText) return final_text_event(std::move(block));
  return block_event(registry, block, segment, true, components, memo, components_json);
}

Json components_json(const ComponentRegistry& components) {
  Json out = Json::object();
  // Each component value is copied under its id.
  for (const auto& [c_id, value] : components) out[c_id] = value;
  return out;
}

std::optional<PassEvent> whole_buffer_event(const OrchestratorRegistry& registry,
                                            std::string_view buffer, bool final) {
  const std::string stripped = strip_protocol_tags(buffer);
  const std::string_view text = text::trim(stripped);
  // Nothing is given when the stripped text is blank or when response text events are not enabled
  // in the registry.
  if (text.empty() || !registry.enabled_kinds.contains(std::string(kResponseText))) {
    return std::nullopt;
  }
  // A buffer that is only a tag, or the beginning of one, is held back just as a partial block's
  // text is.
  if (is_tag_or_tag_prefix(text)) return std::nullopt;
  Json payload = Json{{"text", std::string(text)}};
  return PassEvent{std::string(kResponseText),
                   attach_raw_text(std::move(payload), text::trim(buffer), final)};
}

}  // namespace tolvane::protocol
