#include "providers/driver.h"

#include <cstddef>

namespace tolvane::providers {

asio::awaitable<std::optional<DriverItem>> DriverEventStream::next(ReadPace pace) {
  if (!source_) co_return std::nullopt;
  source_->set_pace(pace);
  co_return co_await source_->next();
}

namespace {

// An event with the counts so far and nothing else: a usage report, or Gemini's closing event
// without a finish reason, which its service sends with every chunk. Servers with continuous
// usage stats put counts on every chunk too. The text read behind them may go first: counts
// replace each other, and their place among the pieces of text means nothing.
bool only_counts(const DriverItem& item) {
  if (!item) return false;
  if (item->get<DriverEvent::Usage>() != nullptr) return true;
  const auto* done = item->get<DriverEvent::Done>();
  return done != nullptr && !done->finish;
}

}  // namespace

void take_leading_text(std::deque<DriverItem>& items, std::string& text) {
  // The counts stepped past close up at the front, in their order, where the next reads find
  // them; `kept` is how many there are.
  std::size_t kept = 0;
  std::size_t at = 0;
  for (; at < items.size(); ++at) {
    DriverItem& item = items[at];
    if (item) {
      if (auto* piece = std::get_if<DriverEvent::Text>(&item->value)) {
        text += piece->text;
        continue;
      }
    }
    if (!only_counts(item)) break;
    if (kept != at) items[kept] = std::move(item);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept),
              items.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace tolvane::providers
