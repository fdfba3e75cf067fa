#pragma once
// The declarations of native tool calling: every tool, workflow and helper of an agent as one
// provider function under a canonical name that carries its kind ("tool_search",
// "workflow_refund", "helper_billing"), and the agent's output schema; rendered in the
// OpenAI-compatible and the Gemini dialect. A name the model calls back maps to the kind and
// the declared name with `parse_canonical_name`.
//
// A registry is built once per engine and then only read; callers take copies. Its declarations
// come in insertion order (tools, then workflows, then helpers, each in IR order), so every
// model call, and every process, lists them the same way.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/agent.h"
#include "ir/map.h"
#include "json/value.h"
#include "session/call_kind.h"

namespace tolvane::providers {

struct NativeToolDef {
  std::string name;           // the canonical name, also the registry key
  std::string declared_name;  // the name in the IR
  std::optional<std::string> description;
  Json parameters;  // JSON Schema of the arguments
  session::CallKind kind = session::CallKind::Tool;
};

struct NativeToolRegistry {
  std::optional<Json> output_schema;
  ir::Map<NativeToolDef> tools;  // canonical name -> declaration

  // Declarations of the IR's tools, workflows and helpers, and its output schema. Of several
  // with one canonical name the last in IR order is declared (in the first one's place).
  static NativeToolRegistry build(const ir::AgentIR& ir, bool strict);

  // One `openai_tool_declaration` per entry; empty without entries.
  std::vector<Json> openai_tools() const;
  // Without entries none; else one element {"functionDeclarations": [...]} holding them all.
  std::vector<Json> gemini_tools() const;
};

// {"type": "function", "function": {"name", "description", "parameters", "strict": true}}; a
// missing description is the empty text.
Json openai_tool_declaration(const NativeToolDef& def);

// {"name", "description", "parametersJsonSchema"}; a missing description is the empty text.
Json gemini_function_declaration(const NativeToolDef& def);

// {"type": "json_schema", "json_schema": {"name": "TolvaneOutput", "schema", "strict": true}}, or
// none without an output schema.
std::optional<Json> openai_response_format(const std::optional<Json>& output_schema);

// The generation settings that declare the output, {"responseMimeType": "application/json",
// "responseJsonSchema": the schema}, or none without an output schema.
std::optional<Json> gemini_response_format(const std::optional<Json>& output_schema);

// The kind and declared name of a canonical name: the text before the first "_" must be exactly
// "tool", "workflow" or "helper"; the rest (possibly empty) is the declared name, a view into
// `name`.
std::optional<std::pair<session::CallKind, std::string_view>> parse_canonical_name(
    std::string_view name);

}  // namespace tolvane::providers
