#pragma once
// The schema texts the expression evaluator inserts for a schema directive: the agent's output
// as "[schema: Name]" blocks of flattened fields, and an input or context declaration inline as
// "schema: { name:type, ... }". Neither fails; a declaration of no usable form gives "{}".
#include <string>

#include "ir/field_list.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::ir {

// One block per output schema, sorted by schema name in byte order, separated by a blank line:
// "[schema: Output]\nanswer: string // final\n[/schema]". No schema at all gives "{}".
std::string render_output_schema_text(const Json& output, const TypeTable* types);

// "schema: { q:string // the question, n?:number }" for a declaration (property name to
// property value), top-level keys in order and not flattened. Absent (null pointer) or not an
// object gives "{}".
std::string render_schema_text(const Json* declaration, const TypeTable* types);

}  // namespace tolvane::ir
