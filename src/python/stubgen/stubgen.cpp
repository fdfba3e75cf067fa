// Writes the module's type stub from the method table into each file named on the command line,
// so that the stub shipped beside the module can never disagree with the methods it describes.
// The stub carries the table's docstrings, which editors show on hover; the module itself
// reports only the text signatures.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "python/method_table.h"

namespace {

constexpr const char* kComment =
    "# Type stub of the _tolvane_sdk extension module, written from its method table at build "
    "time.\n";

constexpr const char* kImports = R"(import asyncio
from collections.abc import Awaitable, Callable, Sequence
from typing import final

__all__ = ["TolvaneNative"]

@final
class TolvaneNative:
)";

constexpr std::string_view kQuotes = "\"\"\"";

// Whether the text can stand between triple quotes as it is: not empty, no backslash (an escape),
// no three quotes (the end), and no quote last (which would run into the closing quotes).
bool fits_in_docstring(std::string_view text) {
  return !text.empty() && text.find('\\') == std::string_view::npos &&
         text.find(kQuotes) == std::string_view::npos && text.back() != '"';
}

// The text as a docstring at the indentation given: one line stays between its quotes; a longer
// text starts on the line of its opening quotes and the closing quotes stand on a line of their
// own. Blank lines carry no indentation.
std::string docstring(std::string_view text, std::string_view indent) {
  std::string out = std::string(indent) + std::string(kQuotes);
  bool first = true;
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!first && !line.empty()) out += indent;
    out += line;
    first = false;
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  if (out.find('\n') != std::string::npos) out += "\n" + std::string(indent);
  return out + std::string(kQuotes) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::python;
  if (!fits_in_docstring(kModuleDoc) || !fits_in_docstring(kClassDoc)) {
    std::cerr << "stubgen: the module's or the class's docstring cannot be written as it is\n";
    return 1;
  }
  std::string stub = kComment + docstring(kModuleDoc, "") + "\n" + kImports;
  stub += docstring(kClassDoc, "    ") + "\n";
  stub += std::string("    def __new__(cls, ") + kConstructorParameter.name + ": " +
          kConstructorParameter.type + ") -> TolvaneNative: ...\n";
  for (const MethodShape& method : method_shapes()) {
    if (!fits_in_docstring(method.doc)) {
      std::cerr << "stubgen: the docstring of " << method.name << " cannot be written as it is\n";
      return 1;
    }
    stub += std::string("\n    def ") + method.name + "(self";
    for (const ParameterShape& param : method.params) {
      stub += std::string(", ") + param.name + ": " + param.type;
    }
    stub += std::string(") -> ") + method.returns + ":\n" + docstring(method.doc, "        ");
  }
  for (int i = 1; i < argc; ++i) {
    std::ofstream file(argv[i], std::ios::binary | std::ios::trunc);
    file << stub;
    if (!file.flush()) return 1;
  }
  return 0;
}
