#pragma once
// The methods of TolvaneNative as Python sees them, in registration order: their names, their
// parameters (all positional-or-keyword, all required) with the Python types they take, and the
// Python type each returns. The argument matcher, the text signatures and the type stubs all
// derive from this one table. No Python header here: the stub generator builds without Python.
#include <array>
#include <cstddef>
#include <vector>

namespace tolvane::python {

struct ParameterShape {
  const char* name;
  const char* type;  // as written in a type stub
};

struct MethodShape {
  const char* name;
  std::vector<ParameterShape> params;
  const char* returns;  // as written in a type stub
};

inline constexpr std::size_t kMethodCount = 25;

// The methods in registration order.
const std::array<MethodShape, kMethodCount>& method_shapes();

// The constructor's one parameter.
inline constexpr ParameterShape kConstructorParameter{"ir_json", "str"};

}  // namespace tolvane::python
