/*
 * Turns an exception pointer into text for block_on's error: its what(), or a fixed phrase
 * otherwise.
 */
#include "runtime/block.h"

namespace tolvane::runtime::detail {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tolvane::runtime::detail
