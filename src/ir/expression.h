#pragma once
// The expression tree of the IR: 25 kinds of node selected by the key "type". Nodes own their
// children; a tree is read whole and never changed afterwards.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

struct ExpressionIR;

// One example exchange of a "promptExamples" node.
struct ExamplePairIR {
  std::string user;
  std::string assistant;
};

namespace expr {

struct Literal { Json value; };
struct VarRef { std::string value; };
struct MemberAccess { Box<ExpressionIR> object; std::vector<std::string> properties; };
struct IndexAccess { std::string object; Box<ExpressionIR> index; };
struct Parts { std::vector<ExpressionIR> value; };
struct Template { std::vector<Json> value; };
struct Object { Map<ExpressionIR> value; };
struct Array { std::vector<ExpressionIR> value; };
struct InlinePrompt { std::vector<Json> parts; };
struct PromptRef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExpressionIR> args;
  std::vector<Json> value;
};
struct PromptExamples { std::vector<ExamplePairIR> examples; };
struct SchemaDirective { std::string path; };
struct InlineIf { Json condition; std::vector<ExpressionIR> then; std::vector<ExpressionIR> else_block; };
struct If { Json condition; std::vector<ExpressionIR> then; std::vector<ExpressionIR> else_block; };
struct Return { Box<ExpressionIR> value; };
struct VariableDeclaration { std::string name; Box<ExpressionIR> value; };
struct Assign { std::string variable; Box<ExpressionIR> value; };
struct Parallel { std::vector<ExpressionIR> body; };
struct Transfer { Box<ExpressionIR> target; std::string mode; };
struct FunctionCall { std::string value; std::vector<ExpressionIR> args; };
struct HelperCall { std::string value; std::vector<ExpressionIR> args; };
struct PromptCall { std::string value; std::vector<ExpressionIR> args; };
struct ContextRef { std::string property; };
struct BinaryOp { Box<ExpressionIR> left; std::string op; Box<ExpressionIR> right; };
struct Expression { Box<ExpressionIR> value; };

}  // namespace expr

struct ExpressionIR {
  // In tag order: the index of an alternative is the kind's index.
  using Node = std::variant<expr::Literal, expr::VarRef, expr::MemberAccess, expr::IndexAccess,
                            expr::Parts, expr::Template, expr::Object, expr::Array,
                            expr::InlinePrompt, expr::PromptRef, expr::PromptExamples,
                            expr::SchemaDirective, expr::InlineIf, expr::If, expr::Return,
                            expr::VariableDeclaration, expr::Assign, expr::Parallel,
                            expr::Transfer, expr::FunctionCall, expr::HelperCall,
                            expr::PromptCall, expr::ContextRef, expr::BinaryOp,
                            expr::Expression>;
  static constexpr std::size_t kKindCount = std::variant_size_v<Node>;
  static constexpr std::array<std::string_view, kKindCount> kTags = {
      "literal", "varRef", "memberAccess", "indexAccess", "parts", "template", "object", "array",
      "inlinePrompt", "promptRef", "promptExamples", "schemaDirective", "inlineIf", "if",
      "return", "variableDeclaration", "assign", "parallel", "transfer", "functionCall",
      "helperCall", "promptCall", "contextRef", "binaryOp", "expression"};

  Node node;

  std::size_t kind_index() const { return node.index(); }
  std::string_view tag() const { return kTags[node.index()]; }

  // Reads the outermost node of a parsed value (its tag must be a string). The value is
  // consumed; messages carry no position.
  static Read<ExpressionIR> from_value(Json value);
  // Reads a node that stands inside another node or a condition (a tag may be an index).
  static Read<ExpressionIR> deserialize(json::Buffered&& value);
};

template <>
struct RecordTraits<ExamplePairIR> {
  static constexpr std::string_view expecting = "struct ExamplePairIR";
  static constexpr auto fields = std::tuple{required("user", &ExamplePairIR::user),
                                            required("assistant", &ExamplePairIR::assistant)};
};

template <>
struct TaggedTraits<ExpressionIR> {
  static constexpr std::string_view expecting = "internally tagged enum ExpressionIR";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = ExpressionIR::kTags;
  static Read<ExpressionIR> read_variant(std::size_t index, json::Buffered&& rest);
};

}  // namespace tolvane::ir
