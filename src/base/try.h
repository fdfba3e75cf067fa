#pragma once
// Propagation of `std::expected` errors, in the spirit of an early return on failure:
//   auto value = TRY(read_thing(cursor));
// yields the value on success and returns the error (converted to the caller's expected type)
// otherwise. Relies on GCC/Clang statement expressions.
#include <expected>
#include <utility>

#define TRY(...)                                                  \
  ({                                                              \
    auto&& try_result_ = (__VA_ARGS__);                           \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                              \
  })
