#include "providers/driver.h"

namespace tolvane::providers {

asio::awaitable<std::optional<DriverItem>> DriverEventStream::next() {
  if (!source_) co_return std::nullopt;
  co_return co_await source_->next();
}

}  // namespace tolvane::providers
