#include "ir/expression.h"

namespace tolvane::ir {

// Each kind's record, with the names its messages use.

template <>
struct RecordTraits<expr::Literal> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Literal";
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
  static constexpr auto fields = std::tuple{required("object", &expr::MemberAccess::object), required("properties", &expr::MemberAccess::properties)};
};

template <>
struct RecordTraits<expr::IndexAccess> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::IndexAccess";
  static constexpr auto fields = std::tuple{required("object", &expr::IndexAccess::object), required("index", &expr::IndexAccess::index)};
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
  static constexpr auto fields = std::tuple{required("name", &expr::PromptRef::name), required("params", &expr::PromptRef::params), required("args", &expr::PromptRef::args), required("value", &expr::PromptRef::value)};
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

template <>
struct RecordTraits<expr::InlineIf> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::InlineIf";
  static constexpr auto fields = std::tuple{required("condition", &expr::InlineIf::condition), required("then", &expr::InlineIf::then), defaulted("else", &expr::InlineIf::else_block)};
};

template <>
struct RecordTraits<expr::If> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::If";
  static constexpr auto fields = std::tuple{required("condition", &expr::If::condition), required("then", &expr::If::then), defaulted("else", &expr::If::else_block)};
};

template <>
struct RecordTraits<expr::Return> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Return";
  static constexpr auto fields = std::tuple{required("value", &expr::Return::value)};
};

template <>
struct RecordTraits<expr::VariableDeclaration> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::VariableDeclaration";
  static constexpr auto fields = std::tuple{required("name", &expr::VariableDeclaration::name), required("value", &expr::VariableDeclaration::value)};
};

template <>
struct RecordTraits<expr::Assign> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Assign";
  static constexpr auto fields = std::tuple{required("variable", &expr::Assign::variable), required("value", &expr::Assign::value)};
};

template <>
struct RecordTraits<expr::Parallel> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Parallel";
  static constexpr auto fields = std::tuple{required("body", &expr::Parallel::body)};
};

template <>
struct RecordTraits<expr::Transfer> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Transfer";
  static constexpr auto fields = std::tuple{required("target", &expr::Transfer::target), required("mode", &expr::Transfer::mode)};
};

template <>
struct RecordTraits<expr::FunctionCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::FunctionCall";
  static constexpr auto fields = std::tuple{required("value", &expr::FunctionCall::value), required("args", &expr::FunctionCall::args)};
};

template <>
struct RecordTraits<expr::HelperCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::HelperCall";
  static constexpr auto fields = std::tuple{required("value", &expr::HelperCall::value), required("args", &expr::HelperCall::args)};
};

template <>
struct RecordTraits<expr::PromptCall> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::PromptCall";
  static constexpr auto fields = std::tuple{required("value", &expr::PromptCall::value), required("args", &expr::PromptCall::args)};
};

template <>
struct RecordTraits<expr::ContextRef> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::ContextRef";
  static constexpr auto fields = std::tuple{required("property", &expr::ContextRef::property)};
};

template <>
struct RecordTraits<expr::BinaryOp> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::BinaryOp";
  static constexpr auto fields = std::tuple{required("left", &expr::BinaryOp::left), required("op", &expr::BinaryOp::op), required("right", &expr::BinaryOp::right)};
};

template <>
struct RecordTraits<expr::Expression> {
  static constexpr std::string_view expecting = "struct variant ExpressionIR::Expression";
  static constexpr auto fields = std::tuple{required("value", &expr::Expression::value)};
};

namespace {

template <std::size_t I>
Read<ExpressionIR> read_kind(json::Buffered&& rest) {
  using Record = std::variant_alternative_t<I, ExpressionIR::Node>;
  return ExpressionIR{ExpressionIR::Node(std::in_place_index<I>, TRY(read_buffer<Record>(std::move(rest))))};
}

template <std::size_t... I>
Read<ExpressionIR> dispatch(std::size_t index, json::Buffered&& rest, std::index_sequence<I...>) {
  using Reader = Read<ExpressionIR> (*)(json::Buffered&&);
  static constexpr Reader readers[] = {&read_kind<I>...};
  return readers[index](std::move(rest));
}

}  // namespace

Read<ExpressionIR> TaggedTraits<ExpressionIR>::read_variant(std::size_t index, json::Buffered&& rest) {
  return dispatch(index, std::move(rest), std::make_index_sequence<ExpressionIR::kKindCount>());
}

Read<ExpressionIR> ExpressionIR::from_value(Json value) {
  return read_tagged_buffer<ExpressionIR>(TRY(buffer_value(std::move(value))), TagForm::TextOnly);
}

Read<ExpressionIR> ExpressionIR::deserialize(json::Buffered&& value) {
  return read_buffer<ExpressionIR>(std::move(value));
}

}  // namespace tolvane::ir
