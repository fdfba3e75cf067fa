// Writes the module's type stub from the method table into each file named on the command line,
// so that the stub shipped beside the module can never disagree with the methods it describes.
#include <fstream>
#include <string>

#include "python/method_table.h"

namespace {

constexpr const char* kHeader = R"(# Type stub of the _tolvane_sdk extension module, written from its method table at build time.
import asyncio
from collections.abc import Awaitable, Callable, Sequence
from typing import final

__all__ = ["TolvaneNative"]

@final
class TolvaneNative:
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::python;
  std::string stub = kHeader;
  stub += std::string("    def __new__(cls, ") + kConstructorParameter.name + ": " +
          kConstructorParameter.type + ") -> TolvaneNative: ...\n";
  for (const MethodShape& method : method_shapes()) {
    stub += std::string("    def ") + method.name + "(self";
    for (const ParameterShape& param : method.params) {
      stub += std::string(", ") + param.name + ": " + param.type;
    }
    stub += std::string(") -> ") + method.returns + ": ...\n";
  }
  for (int i = 1; i < argc; ++i) {
    std::ofstream file(argv[i], std::ios::binary | std::ios::trunc);
    file << stub;
    if (!file.flush()) return 1;
  }
  return 0;
}
