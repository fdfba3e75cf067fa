#pragma once
// The evaluator's variables and its table of synchronous functions. Both are plain hash maps
// keyed by exact text; nothing depends on their iteration order.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tolvane::eval {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Variable name -> value. Values are copied out when read; evaluation never hands out
// references into a scope.
using Scope = std::unordered_map<std::string, Json, TextHash, std::equal_to<>>;

// What a function answers: its JSON result, or an error text.
using SyncFunctionResult = std::expected<Json, std::string>;

// A shared callable that `FunctionCall` nodes reach by name. Copies share the callable, and the
// branches of a parallel node call their copies at the same time, so the callable must be safe
// to enter from several threads at once.
class SyncFunction {
 public:
  using Signature = SyncFunctionResult(std::vector<Json> args);

  template <class F>
    requires std::is_invocable_r_v<SyncFunctionResult, const F&, std::vector<Json>>
  SyncFunction(F callable)  // NOLINT: implicit on purpose, so a table can be filled with lambdas
      : callable_(std::make_shared<const std::function<Signature>>(std::move(callable))) {}

  SyncFunctionResult operator()(std::vector<Json> args) const { return (*callable_)(std::move(args)); }

  // Whether both refer to the same callable object.
  bool shares_callable_with(const SyncFunction& other) const { return callable_ == other.callable_; }

 private:
  std::shared_ptr<const std::function<Signature>> callable_;
};

// Function name (exact, case-sensitive) -> function.
using FunctionTable = std::unordered_map<std::string, SyncFunction, TextHash, std::equal_to<>>;

}  // namespace tolvane::eval
