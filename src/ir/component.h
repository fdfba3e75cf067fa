#pragma once
// The UI components an agent declares: properties, the actions each may trigger with their
// targets, and which components may be nested inside it.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

struct ComponentActionTargetIR {
  std::string name;
  std::optional<Json> params;
};

// Selected by the key "kind".
struct ComponentChildrenIR {
  struct All {};  // any component may be nested
  struct Only {
    std::vector<std::string> components;
  };
  using Variant = std::variant<All, Only>;  // in tag order
  static constexpr std::array<std::string_view, 2> kTags = {"all", "only"};

  Variant variant;
};

struct ComponentIR {
  std::string name;
  Json props;  // property name -> property declaration, like a tool's params
  std::optional<Map<std::vector<ComponentActionTargetIR>>> action;
  std::optional<ComponentChildrenIR> children;
};

template <>
struct RecordTraits<ComponentActionTargetIR> {
  static constexpr std::string_view expecting = "struct ComponentActionTargetIR";
  static constexpr auto fields = std::tuple{required("name", &ComponentActionTargetIR::name),
                                            defaulted("params", &ComponentActionTargetIR::params)};
};

template <>
struct RecordTraits<ComponentChildrenIR::All> {
  static constexpr std::string_view expecting = "struct variant ComponentChildrenIR::All";
  static constexpr auto fields = std::tuple{};
};

template <>
struct RecordTraits<ComponentChildrenIR::Only> {
  static constexpr std::string_view expecting = "struct variant ComponentChildrenIR::Only";
  static constexpr auto fields =
      std::tuple{required("components", &ComponentChildrenIR::Only::components)};
};

template <>
struct TaggedTraits<ComponentChildrenIR> {
  static constexpr std::string_view expecting = "internally tagged enum ComponentChildrenIR";
  static constexpr std::string_view tag_key = "kind";
  static constexpr auto tags = ComponentChildrenIR::kTags;
  static Read<ComponentChildrenIR> read_variant(std::size_t index, json::Buffered&& rest);
};

template <>
struct RecordTraits<ComponentIR> {
  static constexpr std::string_view expecting = "struct ComponentIR";
  static constexpr auto fields = std::tuple{
      required("name", &ComponentIR::name), required("props", &ComponentIR::props),
      defaulted("action", &ComponentIR::action), defaulted("children", &ComponentIR::children)};
};

}  // namespace tolvane::ir
