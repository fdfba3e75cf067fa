#pragma once
// The methods of TolvaneNative as Python sees them, in registration order: their names, their
// parameters (all positional-or-keyword, all required) with the Python types they take, the
// Python type each returns, and its docstring. The argument matcher, the text signatures and the
// type stub all derive from this one table. At run time a method's documentation is its text
// signature alone: the docstrings go into the type stub, where editors show them. No Python
// header here: the stub generator builds without Python.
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
  const char* doc;      // the stub's docstring, without its indentation
};

inline constexpr std::size_t kMethodCount = 25;

// The methods in registration order.
const std::array<MethodShape, kMethodCount>& method_shapes();

// The constructor's one parameter.
inline constexpr ParameterShape kConstructorParameter{"ir_json", "str"};

// The stub's docstrings of the module and of the class (which tells what the constructor takes).
extern const char* const kModuleDoc;
extern const char* const kClassDoc;

}  // namespace tolvane::python
