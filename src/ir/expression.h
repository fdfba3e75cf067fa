/*
 * ExpressionIR holds one variant whose alternatives stand in the same order as kTags, so a tag's
 * position in kTags is the variant index that the reader builds and that kind_index() and tag()
 * give back. TaggedTraits names the tag key and routes the chosen index to read_variant; each
 * RecordTraits lists a record's fields as key and member pointer, required or defaulted, with an
 * expecting text for messages. Single children sit in a Box and child lists in vectors, so copying
 * a node copies its whole subtree. The conditions of the two conditional kinds and the entries of
 * templates and inline prompts stay raw JSON.
 */
#pragma once
// The expression tree of the IR: 25 kinds of node selected by the key "type". Nodes own their
// children; a tree is read whole and never changed afterwards.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/map.h"
#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

// Declared ahead because the records below hold ExpressionIR children, through Box or vector,
// before the type is complete.
struct ExpressionIR;

// One example exchange of a "promptExamples" node.
struct ExamplePairIR {
  // Both keys are required; the diagnostic text writes a pair as ExamplePairIR { user: ...,
  // assistant: ... }, in this order.
  std::string user;
  std::string assistant;
};

namespace expr {

// The value is kept as parsed JSON, so an object or array here is data and is not read as nodes;
// the diagnostic text wraps it in JsonValue(...).
struct Literal { Json value; };
// The variable's name, under the key "value" like the callee names of the call kinds.
struct VarRef { std::string value; };
// The object is any node, while properties is a list of plain names rather than nodes.
struct MemberAccess { Box<ExpressionIR> object; std::vector<std::string> properties; };
// The reverse of MemberAccess: the object is only a name and the index is a node.
struct IndexAccess { std::string object; Box<ExpressionIR> index; };
// Parts are read as nodes when the tree is read, whereas Template keeps its entries as raw JSON.
struct Parts { std::vector<ExpressionIR> value; };
// Each entry also stays raw JSON in the diagnostic text, written as JsonValue(...).
struct Template { std::vector<Json> value; };
struct Object { Map<ExpressionIR> value; };  // a key written twice keeps the later node
// Items are nodes in order; compare Object, whose entries are keyed.
struct Array { std::vector<ExpressionIR> value; };
// Like Template, the parts are raw JSON, here under the key "parts" rather than "value".
struct InlinePrompt { std::vector<Json> parts; };
// All four keys are required; params are names, args are nodes, and value holds raw JSON entries
// as in Template.
struct PromptRef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExpressionIR> args;
  std::vector<Json> value;
};
// Holds ExamplePairIR records, not nodes; each pair still counts one level of nesting in the
// diagnostic depth limit.
struct PromptExamples { std::vector<ExamplePairIR> examples; };
// The path is one text; nothing here splits it.
struct SchemaDirective { std::string path; };
// The condition stays unread JSON, so a malformed condition passes tree reading and is only found
// once ConditionIR::from_value reads it; then and else are node lists.
struct InlineIf { Json condition; std::vector<ExpressionIR> then; std::vector<ExpressionIR> else_block; };
// Same fields and keys as InlineIf; only the tag tells the two apart.
struct If { Json condition; std::vector<ExpressionIR> then; std::vector<ExpressionIR> else_block; };
// The returned value is a single boxed node.
struct Return { Box<ExpressionIR> value; };
// A declaration names its variable under "name", Assign under "variable"; both take a boxed value
// node.
struct VariableDeclaration { std::string name; Box<ExpressionIR> value; };
struct Assign { std::string variable; Box<ExpressionIR> value; };
struct Parallel { std::vector<ExpressionIR> body; };
// The target is a node, so it is computed; mode is free text that this record does not check.
struct Transfer { Box<ExpressionIR> target; std::string mode; };
// FunctionCall, HelperCall and PromptCall share one shape, the callee's name in value and argument
// nodes in args; only the tag tells them apart.
struct FunctionCall { std::string value; std::vector<ExpressionIR> args; };
struct HelperCall { std::string value; std::vector<ExpressionIR> args; };
struct PromptCall { std::string value; std::vector<ExpressionIR> args; };
// Same shape as the condition tree's ContextRef, but a separate type with its own expecting text.
struct ContextRef { std::string property; };
// The operator is free text under the key "op", where a comparison condition uses "operator".
struct BinaryOp { Box<ExpressionIR> left; std::string op; Box<ExpressionIR> right; };
// Wraps exactly one boxed node.
struct Expression { Box<ExpressionIR> value; };

}  // namespace expr

struct ExpressionIR {
  // In tag order: the index of an alternative is the kind's index.
  using Variant = std::variant<expr::Literal, expr::VarRef, expr::MemberAccess, expr::IndexAccess,
                            expr::Parts, expr::Template, expr::Object, expr::Array,
                            expr::InlinePrompt, expr::PromptRef, expr::PromptExamples,
                            expr::SchemaDirective, expr::InlineIf, expr::If, expr::Return,
                            expr::VariableDeclaration, expr::Assign, expr::Parallel,
                            expr::Transfer, expr::FunctionCall, expr::HelperCall,
                            expr::PromptCall, expr::ContextRef, expr::BinaryOp,
                            expr::Expression>;
  // Sizes kTags, so a tag list longer than the variant fails to compile; the order of the texts
  // must still be kept in step by hand.
  static constexpr std::size_t kKindCount = std::variant_size_v<Variant>;
  // For example "if" is the 14th text, index 13, so an If node has kind_index() 13 and tag() "if".
  static constexpr std::array<std::string_view, kKindCount> kTags = {
      "literal", "varRef", "memberAccess", "indexAccess", "parts", "template", "object", "array",
      "inlinePrompt", "promptRef", "promptExamples", "schemaDirective", "inlineIf", "if",
      "return", "variableDeclaration", "assign", "parallel", "transfer", "functionCall",
      "helperCall", "promptCall", "contextRef", "binaryOp", "expression"};

  // Exactly one alternative at a time; which one it is decides the kind.
  Variant node;

  std::size_t kind_index() const { return node.index(); }
  // Indexes kTags by the variant's index, which is why the two orders must agree.
  std::string_view tag() const { return kTags[node.index()]; }

  // Reads the outermost node of a parsed value (its tag must be a string). The value is
  // consumed; messages carry no position.
  static Read<ExpressionIR> from_value(Json value);
  // Reads a node that stands inside another node or a condition (a tag may be an index).
  static Read<ExpressionIR> deserialize(json::Buffered&& value);

  // A tag text to its kind's index, exactly and with case.
  static Read<std::size_t> match_tag(std::string_view tag);
  // A nested node's integer tag to its kind's index.
  static Read<std::size_t> tag_from_index(std::uint64_t index);
};

template <>
struct RecordTraits<ExamplePairIR> {
  // Read by the diagnostic text, which takes the part after the last blank, ExamplePairIR, as the
  // record's name.
  static constexpr std::string_view expecting = "struct ExamplePairIR";
  // The order of this tuple is the order in which the diagnostic text writes the fields.
  static constexpr auto fields = std::tuple{required("user", &ExamplePairIR::user),
                                            required("assistant", &ExamplePairIR::assistant)};
};

// Tells the generic tagged reader that the kind sits under "type" and which texts to match
// against.
template <>
struct TaggedTraits<ExpressionIR> {
  static constexpr std::string_view expecting = "internally tagged enum ExpressionIR";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = ExpressionIR::kTags;
  // Defined in expression.cpp, where it hands the chosen index and the buffered object to
  // read_variant_record.
  static Read<ExpressionIR> read_variant(std::size_t index, json::Buffered&& rest);
};

// Each kind's record, with the names its messages use. The variant name after "::" is also the
// kind's name in diagnostic text.

template <>
struct RecordTraits<expr::Literal> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Literal";
  // Each fields tuple pairs a JSON key with the member it fills; the diagnostic text writes the
  // fields in tuple order, each under its key.
  static constexpr auto fields = std::tuple{required("value", &expr::Literal::value)};
};

template <>
struct RecordTraits<expr::VarRef> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::VarRef";
  static constexpr auto fields = std::tuple{required("value", &expr::VarRef::value)};
};

template <>
struct RecordTraits<expr::MemberAccess> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::MemberAccess";
  static constexpr auto fields = std::tuple{required("object", &expr::MemberAccess::object),
                                            required("properties", &expr::MemberAccess::properties)};
};

template <>
struct RecordTraits<expr::IndexAccess> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::IndexAccess";
  static constexpr auto fields = std::tuple{required("object", &expr::IndexAccess::object),
                                            required("index", &expr::IndexAccess::index)};
};

template <>
struct RecordTraits<expr::Parts> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Parts";
  static constexpr auto fields = std::tuple{required("value", &expr::Parts::value)};
};

template <>
struct RecordTraits<expr::Template> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Template";
  static constexpr auto fields = std::tuple{required("value", &expr::Template::value)};
};

template <>
struct RecordTraits<expr::Object> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Object";
  static constexpr auto fields = std::tuple{required("value", &expr::Object::value)};
};

template <>
struct RecordTraits<expr::Array> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Array";
  static constexpr auto fields = std::tuple{required("value", &expr::Array::value)};
};

template <>
struct RecordTraits<expr::InlinePrompt> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::InlinePrompt";
  static constexpr auto fields = std::tuple{required("parts", &expr::InlinePrompt::parts)};
};

template <>
struct RecordTraits<expr::PromptRef> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::PromptRef";
  // The tuple order is name, params, args, value, and the diagnostic text follows it.
  static constexpr auto fields =
      std::tuple{required("name", &expr::PromptRef::name), required("params", &expr::PromptRef::params),
                 required("args", &expr::PromptRef::args), required("value", &expr::PromptRef::value)};
};

template <>
struct RecordTraits<expr::PromptExamples> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::PromptExamples";
  static constexpr auto fields = std::tuple{required("examples", &expr::PromptExamples::examples)};
};

template <>
struct RecordTraits<expr::SchemaDirective> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::SchemaDirective";
  static constexpr auto fields = std::tuple{required("path", &expr::SchemaDirective::path)};
};

// The one field read from a key that differs from its name: `else_block` from "else".
template <>
struct RecordTraits<expr::InlineIf> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::InlineIf";
  // The only defaulted key of this record; the diagnostic text names it else_block, not else.
  static constexpr auto fields =
      std::tuple{required("condition", &expr::InlineIf::condition), required("then", &expr::InlineIf::then),
                 defaulted("else", &expr::InlineIf::else_block)};
};

template <>
struct RecordTraits<expr::If> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::If";
  // Keys match InlineIf, including the defaulted else.
  static constexpr auto fields = std::tuple{required("condition", &expr::If::condition),
                                            required("then", &expr::If::then),
                                            defaulted("else", &expr::If::else_block)};
};

template <>
struct RecordTraits<expr::Return> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Return";
  static constexpr auto fields = std::tuple{required("value", &expr::Return::value)};
};

template <>
struct RecordTraits<expr::VariableDeclaration> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::VariableDeclaration";
  // Name first, then value, in the diagnostic text as in the keys.
  static constexpr auto fields = std::tuple{required("name", &expr::VariableDeclaration::name),
                                            required("value", &expr::VariableDeclaration::value)};
};

template <>
struct RecordTraits<expr::Assign> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Assign";
  static constexpr auto fields = std::tuple{required("variable", &expr::Assign::variable),
                                            required("value", &expr::Assign::value)};
};

template <>
struct RecordTraits<expr::Parallel> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Parallel";
  static constexpr auto fields = std::tuple{required("body", &expr::Parallel::body)};
};

template <>
struct RecordTraits<expr::Transfer> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Transfer";
  static constexpr auto fields = std::tuple{required("target", &expr::Transfer::target),
                                            required("mode", &expr::Transfer::mode)};
};

template <>
struct RecordTraits<expr::FunctionCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::FunctionCall";
  static constexpr auto fields = std::tuple{required("value", &expr::FunctionCall::value),
                                            required("args", &expr::FunctionCall::args)};
};

template <>
struct RecordTraits<expr::HelperCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::HelperCall";
  static constexpr auto fields = std::tuple{required("value", &expr::HelperCall::value),
                                            required("args", &expr::HelperCall::args)};
};

template <>
struct RecordTraits<expr::PromptCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::PromptCall";
  static constexpr auto fields = std::tuple{required("value", &expr::PromptCall::value),
                                            required("args", &expr::PromptCall::args)};
};

template <>
struct RecordTraits<expr::ContextRef> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::ContextRef";
  static constexpr auto fields = std::tuple{required("property", &expr::ContextRef::property)};
};

template <>
struct RecordTraits<expr::BinaryOp> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::BinaryOp";
  // Left, op, right: the diagnostic text writes the operator between the operands, as in BinaryOp
  // { left: ..., op: "+", right: ... }.
  static constexpr auto fields = std::tuple{required("left", &expr::BinaryOp::left),
                                            required("op", &expr::BinaryOp::op),
                                            required("right", &expr::BinaryOp::right)};
};

template <>
struct RecordTraits<expr::Expression> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Expression";
  // The last kind, index 24; a kind added after it needs its tag appended to kTags at the same
  // position.
  static constexpr auto fields = std::tuple{required("value", &expr::Expression::value)};
};

}  // namespace tolvane::ir
