/*
 * Renders an EngineError: a visitor over the variant appends one fixed prefix plus the payload to
 * the caller's string, and message() runs fmt() into a fresh string. InvalidInput and RunRefused
 * add no prefix, so their text is exactly their message.
 */
#include "ir/error.h"

namespace tolvane {
namespace {

// Added after every PropertyNotFound text, whatever its owner, as in "Property 'x' not found on y.
// If this is an agent context field, ...".
constexpr const char* kPropertyNotFoundHint =
    ". If this is an agent context field, provide it in config.context or set_context before "
    "running.";

// std::visit needs an overload for each alternative, so a variant added to EngineError without one
// here fails to compile.
struct Formatter {
  std::string& out;

  void operator()(const EngineError::IrParse& e) { out += "IR parse error: " + e.message; }
  void operator()(const EngineError::MissingConfig& e) {
    out += "Missing configuration: " + e.message;
  }
  void operator()(const EngineError::Evaluation& e) { out += "Evaluation error: " + e.message; }
  void operator()(const EngineError::VariableNotFound& e) {
    out += "Variable not found: " + e.name;
  }
  void operator()(const EngineError::PropertyNotFound& e) {
    out += "Property '" + e.property + "' not found on " + e.owner + kPropertyNotFoundHint;
  }
  void operator()(const EngineError::UnsupportedOperator& e) {
    out += "Unsupported operator: " + e.op;
  }
  void operator()(const EngineError::UnknownFunction& e) {
    out += "Unknown function or tool: " + e.name;
  }
  void operator()(const EngineError::UnknownHelper& e) { out += "Unknown helper: " + e.name; }
  void operator()(const EngineError::Driver& e) { out += "Driver error: " + e.message; }
  void operator()(const EngineError::LlmStream& e) { out += "LLM stream error: " + e.message; }
  void operator()(const EngineError::ToolExecution& e) {
    out += "Tool execution error [" + e.tool + "]: " + e.message;
  }
  void operator()(const EngineError::ToolNotRegistered& e) {
    out += "Tool not registered: " + e.tool;
  }
  void operator()(const EngineError::MaxIterations& e) {
    // A count of 20 gives "Max agentic loop iterations (20) exceeded".
    out += "Max agentic loop iterations (" + std::to_string(e.count) + ") exceeded";
  }
  void operator()(const EngineError::NoDriver&) { out += "No driver configured for engine"; }
  void operator()(const EngineError::Serialization& e) {
    out += "Serialization error: " + e.error.to_string();
  }
  void operator()(const EngineError::InvalidInput& e) { out += e.message; }
  void operator()(const EngineError::RunRefused& e) { out += e.message; }
};

}  // namespace

void EngineError::fmt(std::string& sink) const { std::visit(Formatter{sink}, variant_); }

std::string EngineError::message() const {
  std::string text;
  fmt(text);
  return text;
}

}  // namespace tolvane
