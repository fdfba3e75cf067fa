#pragma once
// Named type declarations of an agent ("types"): each a set of properties whose types are type
// nodes, raw JSON read only when schema text is written.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

struct TypePropertyIR {
  Json type;  // a type node, any JSON value
  bool optional = false;
  std::optional<std::string> description;
};

struct TypeDeclIR {
  bool isOutput = false;
  Map<TypePropertyIR> properties;
  std::vector<Json> examples;  // "@examples"
};

template <>
struct RecordTraits<TypePropertyIR> {
  static constexpr std::string_view expecting = "struct TypePropertyIR";
  static constexpr auto fields = std::tuple{required("type", &TypePropertyIR::type),
                                            required("optional", &TypePropertyIR::optional),
                                            defaulted("description", &TypePropertyIR::description)};
};

template <>
struct RecordTraits<TypeDeclIR> {
  static constexpr std::string_view expecting = "struct TypeDeclIR";
  static constexpr auto fields = std::tuple{required("isOutput", &TypeDeclIR::isOutput),
                                            required("properties", &TypeDeclIR::properties),
                                            defaulted("@examples", &TypeDeclIR::examples)};
};

}  // namespace tolvane::ir
