#include "providers/driver.h"

namespace tolvane::providers {

asio::awaitable<std::optional<DriverItem>> DriverEventStream::next(ReadPace pace) {
  if (!source_) co_return std::nullopt;
  source_->set_pace(pace);
  co_return co_await source_->next();
}

}  // namespace tolvane::providers
