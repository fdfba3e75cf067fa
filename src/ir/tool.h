#pragma once
// The tools and custom intents an agent declares. Parameter and field declarations stay raw
// JSON: the system prompt, the protocol parser and the native declarations read them later.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

struct ToolIR {
  std::string name;
  std::optional<std::string> description;
  Json params;   // parameter name -> property declaration; null when declared so
  Json returns;
  std::vector<Json> examples;
};

struct CustomIntentIR {
  std::string name;
  std::optional<std::string> description;
  Json fields;  // field name -> property declaration, like a tool's params
  std::vector<Json> examples;
};

template <>
struct RecordTraits<ToolIR> {
  static constexpr std::string_view expecting = "struct ToolIR";
  static constexpr auto fields = std::tuple{
      required("name", &ToolIR::name), optional("description", &ToolIR::description),
      required("params", &ToolIR::params), required("returns", &ToolIR::returns),
      defaulted("examples", &ToolIR::examples)};
};

template <>
struct RecordTraits<CustomIntentIR> {
  static constexpr std::string_view expecting = "struct CustomIntentIR";
  static constexpr auto fields = std::tuple{
      required("name", &CustomIntentIR::name), optional("description", &CustomIntentIR::description),
      required("fields", &CustomIntentIR::fields), defaulted("examples", &CustomIntentIR::examples)};
};

}  // namespace tolvane::ir
