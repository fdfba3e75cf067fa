#include "providers/native_schema.h"

#include <algorithm>
#include <utility>

#include "json/access.h"
#include "ir/field_list.h"

namespace tolvane::providers {
namespace {

using json::member;
using json::string_member;

constexpr std::string_view kVariantsKey = "__variants";
constexpr std::string_view kVariantProperty = "__variant";
constexpr std::string_view kHelperInputProperty = "input";

// A missing member reads as null. Returned by reference: a conditional between a member and a
// temporary would copy the whole member.
const Json& or_null(const Json* value) {
  // Never destroyed: requests may still be built on other threads while the process exits.
  static const Json* null_value = new Json;
  return value != nullptr ? *value : *null_value;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool holds_text(const Json& list, std::string_view expected) {
  return std::any_of(list.begin(), list.end(), [&](const Json& item) { return is_text(&item, expected); });
}

Json typed(Json type) {
  Json out = Json::object();
  out["type"] = std::move(type);
  return out;
}

// What an unresolvable reference, and a repeat of a type inside its own expansion, becomes.
Json plain_object() { return typed("object"); }

Json closed_object() {
  Json out = plain_object();
  out["additionalProperties"] = false;
  return out;
}

// {"type": "object", "properties": P, "required": R, "additionalProperties": false}; "required"
// only when R is not empty.
Json object_schema(Json properties, Json required) {
  Json out = plain_object();
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out;
}

// The schema of an unusable declaration. Unlike `object_schema` it always carries "required",
// so an output variant that falls back to it still gets its discriminator listed as required.
Json empty_object_schema() {
  Json out = plain_object();
  out["properties"] = Json::object();
  out["required"] = Json::array();
  out["additionalProperties"] = false;
  return out;
}

// A helper whose input is one value rather than named fields takes it as the parameter "input".
Json single_input_schema(Json input) {
  Json properties = Json::object();
  properties[kHelperInputProperty] = std::move(input);
  Json required = Json::array();
  required.push_back(kHelperInputProperty);
  return object_schema(std::move(properties), std::move(required));
}

Json enum_schema(const Json& first, Json values) {
  Json out = typed(value_type_name(first));
  out["enum"] = std::move(values);
  return out;
}

Json primitive_schema(const std::string& name) {
  if (name == "any") return Json::object();
  if (name == "int" || name == "float" || name == "number") return typed("number");
  if (name == "bool" || name == "boolean") return typed("boolean");
  return typed(name);
}

// Strict mode wants every property required, so an optional one says it may be null instead.
// The allowed values of an enumeration are left as they are.
void make_nullable(Json& schema) {
  const auto type = schema.find("type");
  if (type != schema.end()) {
    if (type->is_string()) {
      Json both = Json::array();
      both.push_back(std::move(*type));
      both.push_back("null");
      *type = std::move(both);
    } else if (type->is_array() && !holds_text(*type, "null")) {
      type->push_back("null");
    }
    return;
  }
  const Json* values = member(schema, "enum");
  if (values != nullptr && values->is_array() && !values->empty()) {
    Json both = Json::array();
    both.push_back(value_type_name(values->front()));
    both.push_back("null");
    schema["type"] = std::move(both);
  }
}

// One conversion: the named-type table, the strict flag, and the named types being expanded on
// the current path with the nesting depth, so that no type expands inside itself and no input
// nests the walk without bound.
class SchemaBuilder {
 public:
  SchemaBuilder(const ir::TypeTable* types, bool strict) : types_(types), strict_(strict) {}

  Json type_node(const Json& node) {
    if (expanding_.depth >= ir::kMaxTypeDepth) return Json::object();
    ++expanding_.depth;
    Json schema = unwrapped_node(node);
    --expanding_.depth;
    return schema;
  }

  Json properties(const Json& properties) {
    Json schemas = Json::object();
    Json required = Json::array();
    if (properties.is_object()) {
      for (const auto& [name, entry] : properties.items()) {
        const bool optional = is_true(member(entry, "optional"));
        schemas[name] = property(entry, optional);
        if (!optional || strict_) required.push_back(name);
      }
    }
    return object_schema(std::move(schemas), std::move(required));
  }

  Json named(const std::string& name) {
    if (types_ == nullptr || expanding_.contains(name) || expanding_.depth >= ir::kMaxTypeDepth) {
      return plain_object();
    }
    const auto declared = types_->find(name);
    if (declared == types_->end()) return plain_object();
    return expanded(name, ir::properties_to_json_value(declared->second.properties));
  }

  // The schema of a property map found by `ir::find_nested_properties`; a map that came from a
  // named type has that type on the path while its properties convert.
  Json nested(const ir::NestedProperties& found) {
    if (!found.type_name) return properties(found.properties);
    return expanded(*found.type_name, found.properties);
  }

  Json declaration(const Json& declaration) {
    if (!declaration.is_object()) return empty_object_schema();
    const Json* own_properties = member(declaration, "properties");
    if (own_properties != nullptr && own_properties->is_object()) return properties(*own_properties);
    if (const Json* type = member(declaration, "type")) {
      if (auto found = ir::find_nested_properties(*type, types_)) return nested(*found);
    }
    // A declaration written as its fields: every entry but the annotations is a property.
    const Json fields = ir::non_annotation_entries(declaration);
    return fields.empty() ? empty_object_schema() : properties(fields);
  }

  Json helper_input(const Json* input) {
    if (input == nullptr || input->is_null()) return single_input_schema(typed("string"));
    const std::string* kind = string_member(*input, "kind");
    if (kind != nullptr && *kind == "properties") {
      if (const Json* fields = member(*input, "fields")) return properties(*fields);
    }
    if (kind != nullptr && *kind == "direct") {
      if (const Json* type = member(*input, "type")) {
        if (auto found = ir::find_nested_properties(*type, types_)) return nested(*found);
        return single_input_schema(type_node(*type));
      }
    }
    if (auto found = ir::find_nested_properties(*input, types_)) return nested(*found);
    const Json fields = ir::declared_field_entries(*input);
    return fields.empty() ? empty_object_schema() : properties(fields);
  }

 private:
  static bool is_true(const Json* flag) { return flag != nullptr && flag->is_boolean() && flag->get<bool>(); }

  Json expanded(const std::string& name, const Json& properties_of_type) {
    if (!expanding_.take_expansion()) return plain_object();
    expanding_.names.push_back(name);
    ++expanding_.depth;
    Json schema = properties(properties_of_type);
    --expanding_.depth;
    expanding_.names.pop_back();
    return schema;
  }

  // An object whose "type" is not a text stands for the node held there; the loop is bounded by
  // the value's own nesting.
  Json unwrapped_node(const Json& node) {
    const Json* current = &node;
    while (current->is_object()) {
      const Json* type = member(*current, "type");
      if (type == nullptr) return Json::object();
      if (type->is_string()) return kind_schema(*current, type->get_ref<const std::string&>());
      current = type;
    }
    if (current->is_string()) return primitive_schema(current->get_ref<const std::string&>());
    return Json::object();
  }

  Json kind_schema(const Json& node, const std::string& kind) {
    if (kind == "literal") {
      const Json& value = or_null(member(node, "value"));
      Json values = Json::array();
      values.push_back(value);
      return enum_schema(value, std::move(values));
    }
    if (kind == "typeRef") {
      const std::string* name = string_member(node, "name");
      return name != nullptr ? named(*name) : plain_object();
    }
    if (kind == "object") {
      const Json* members = member(node, "properties");
      return members != nullptr && members->is_object() ? properties(*members) : closed_object();
    }
    if (kind == "array") {
      const Json* items = member(node, "items");
      Json out = typed("array");
      out["items"] = type_node(or_null(items));
      return out;
    }
    if (kind == "union") {
      // The options are the allowed values themselves, not type nodes.
      const Json* options = member(node, "options");
      if (options == nullptr || !options->is_array() || options->empty()) return Json::object();
      return enum_schema(options->front(), *options);
    }
    return typed(kind);
  }

  // A property entry's schema with its description, nullable when optional under strict.
  Json property(const Json& entry, bool optional) {
    const Json* type = member(entry, "type");
    Json schema;
    if (is_text(type, "typeRef")) {
      const std::string* name = string_member(entry, "name");
      schema = name != nullptr ? named(*name) : plain_object();
    } else {
      schema = type_node(or_null(type));
    }
    if (const std::string* description = string_member(entry, "description")) {
      schema["description"] = *description;
    }
    if (strict_ && optional) make_nullable(schema);
    return schema;
  }

  const ir::TypeTable* types_;
  bool strict_;
  ir::ExpansionSet expanding_;
};

// The discriminator a model writes to say which variant it answers with.
void tag_variant(Json& schema, const std::string& variant) {
  if (!schema.is_object()) return;
  const auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) {
    Json values = Json::array();
    values.push_back(variant);
    Json tag = typed("string");
    tag["enum"] = std::move(values);
    (*properties)[kVariantProperty] = std::move(tag);
  }
  const auto required = schema.find("required");
  if (required != schema.end() && required->is_array() && !holds_text(*required, kVariantProperty)) {
    required->push_back(kVariantProperty);
  }
}

}  // namespace

std::string value_type_name(const Json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number_float()) return "number";
  if (value.is_number()) return "integer";
  return "string";
}

Json type_node_schema(const Json& node, const ir::TypeTable* types, bool strict) {
  return SchemaBuilder(types, strict).type_node(node);
}

Json properties_schema(const Json& properties, const ir::TypeTable* types, bool strict) {
  return SchemaBuilder(types, strict).properties(properties);
}

Json named_type_schema(std::string_view name, const ir::TypeTable* types, bool strict) {
  return SchemaBuilder(types, strict).named(std::string(name));
}

std::optional<Json> declared_properties(const Json& node, const ir::TypeTable* types) {
  auto found = ir::find_nested_properties(node, types);
  if (!found) return std::nullopt;
  return std::move(found->properties);
}

Json declaration_schema(const Json& declaration, const ir::TypeTable* types, bool strict) {
  return SchemaBuilder(types, strict).declaration(declaration);
}

std::optional<Json> agent_output_schema(const Json& output, const ir::TypeTable* types, bool strict) {
  const Json* variants = member(output, kVariantsKey);
  if (variants != nullptr && variants->is_object()) {
    Json schemas = Json::array();
    for (const auto& [name, variant] : variants->items()) {
      Json schema = declaration_schema(variant, types, strict);
      tag_variant(schema, name);
      schemas.push_back(std::move(schema));
    }
    if (schemas.size() == 1) return std::move(schemas.front());
    Json any_of = Json::object();
    any_of["anyOf"] = std::move(schemas);
    return any_of;
  }
  Json schema = declaration_schema(output, types, strict);
  const Json* properties = member(schema, "properties");
  if (properties == nullptr || !properties->is_object() || properties->empty()) return std::nullopt;
  return schema;
}

Json helper_input_schema(const Json* input, const ir::TypeTable* types, bool strict) {
  return SchemaBuilder(types, strict).helper_input(input);
}

}  // namespace tolvane::providers
