#pragma once
// The one error type of the evaluator and the engine. Each variant carries its payload and
// renders one fixed message; that text is what callers and Python see.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "json/error.h"

namespace tolvane {

class EngineError {
 public:
  struct IrParse { std::string message; };
  struct MissingConfig { std::string message; };
  struct Evaluation { std::string message; };
  struct VariableNotFound { std::string name; };
  struct PropertyNotFound { std::string property; std::string owner; };
  struct UnsupportedOperator { std::string op; };
  struct UnknownFunction { std::string name; };
  struct UnknownHelper { std::string name; };
  struct Driver { std::string message; };
  struct LlmStream { std::string message; };
  struct ToolExecution { std::string tool; std::string message; };
  struct ToolNotRegistered { std::string tool; };
  struct MaxIterations { std::uint64_t count; };
  struct NoDriver {};
  struct Serialization { json::Error error; };
  // A run input the run's provider cannot take; the host raises it as a value error, and the
  // run sends and changes nothing.
  struct InvalidInput { std::string message; };
  // The same refusal met once the run had sent or changed something (a helper it resumed found
  // nothing to answer, a restart or a hook left nothing to answer): a failure of the run like any
  // other, with the refusal's text.
  struct RunRefused { std::string message; };

  // In declaration order; the index of a variant is its number.
  using Variant = std::variant<IrParse, MissingConfig, Evaluation, VariableNotFound,
                               PropertyNotFound, UnsupportedOperator, UnknownFunction,
                               UnknownHelper, Driver, LlmStream, ToolExecution, ToolNotRegistered,
                               MaxIterations, NoDriver, Serialization, InvalidInput, RunRefused>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  EngineError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

  const Variant& variant() const { return variant_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&variant_); }

  // Appends the displayed text to `sink`.
  void fmt(std::string& sink) const;
  std::string message() const;

 private:
  Variant variant_;
};

template <class T>
using Result = std::expected<T, EngineError>;

}  // namespace tolvane
