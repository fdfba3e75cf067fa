#include "providers/driver.h"

namespace tolvane::providers {

asio::awaitable<std::optional<DriverItem>> DriverEventStream::next(ReadPace pace) {
  if (!source_) co_return std::nullopt;
  source_->set_pace(pace);
  co_return co_await source_->next();
}

void take_leading_text(std::deque<DriverItem>& items, std::string& text) {
  while (!items.empty() && items.front()) {
    const auto* piece = std::get_if<DriverEvent::Text>(&items.front()->value);
    if (piece == nullptr) return;
    text += piece->text;
    items.pop_front();
  }
}

}  // namespace tolvane::providers
