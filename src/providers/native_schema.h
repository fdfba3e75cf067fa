#pragma once
// JSON Schemas of the IR's type descriptions, for native tool calling: the parameters of each
// declared tool, workflow and helper, and the agent's structured output as a response format.
//
// Every operation is a pure function that never fails: a form it does not recognise becomes a
// fixed fallback schema ({} for a node of no usable kind, {"type": "object"} for a reference
// that does not resolve, the empty object schema for an unusable declaration). Objects keep the
// key order in which the provider request lists them.
//
// `types` is the agent's named-type table, absent (null) when the IR declares none. `strict`
// selects how optional properties are written: under strict every property is required and an
// optional one also accepts null (the providers' strict mode demands that shape); otherwise an
// optional property is simply left out of "required".
//
// Named types are expanded in full wherever they are referenced. A type met again inside its own
// expansion (directly or through other types) is written {"type": "object"} there. The walk
// stops after `ir::kMaxTypeDepth` levels of nesting, writing {} for a type node there and
// {"type": "object"} for a named type.
#include <optional>
#include <string>
#include <string_view>

#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::providers {

// The schema of one type node: a primitive name, or an object whose "type" names its kind
// ("literal", "typeRef", "object", "array", "union"), possibly wrapped under further "type" keys.
Json type_node_schema(const Json& node, const ir::TypeTable* types, bool strict);

// The JSON Schema type name of a value: "boolean", "number" for a float, "integer" for an
// integer of either sign, "string" for everything else.
std::string value_type_name(const Json& value);

// {"type": "object", "properties": ..., "required": [...], "additionalProperties": false} for a
// property map (name -> {"type": node, "optional": flag, "description": text}); "required" is
// left out when it would be empty. A non-object map has no properties.
Json properties_schema(const Json& properties, const ir::TypeTable* types, bool strict);

// The schema of the named type `name`: its properties' schema, or {"type": "object"} when the
// table lacks it.
Json named_type_schema(std::string_view name, const ir::TypeTable* types, bool strict);

// The property map a declaration node describes: an object node's "properties", the same node
// under "type", or the properties of the named type a reference (bare or under "type") names.
std::optional<Json> declared_properties(const Json& node, const ir::TypeTable* types);

// The schema of one output declaration or output variant; the empty object schema when it
// declares nothing usable.
Json declaration_schema(const Json& declaration, const ir::TypeTable* types, bool strict);

// The agent's output schema: one schema per "__variants" entry, each with a "__variant"
// discriminator property (a single variant stands alone, any other count is {"anyOf": [...]}),
// or the declaration's own schema. None when a plain declaration has no properties.
std::optional<Json> agent_output_schema(const Json& output, const ir::TypeTable* types, bool strict);

// The parameters schema of a helper from its input declaration; an absent (null pointer) or null
// input is one required text parameter "input".
Json helper_input_schema(const Json* input, const ir::TypeTable* types, bool strict);

}  // namespace tolvane::providers
