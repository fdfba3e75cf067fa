#include "providers/http_idle.h"

#include <iterator>
#include <utility>

namespace tolvane::providers::http::detail {

void IdleConnections::add(Multi* multi, curl_socket_t socket, std::string origin,
                          Clock::time_point since) {
  remove(multi, socket);
  ++by_multi_[multi][origin];
  by_age_.push_back(Connection{multi, socket, std::move(origin), since});
  by_socket_[Key{multi, socket}] = std::prev(by_age_.end());
}

void IdleConnections::remove(const Multi* multi, curl_socket_t socket) {
  if (const auto found = by_socket_.find(Key{multi, socket}); found != by_socket_.end()) {
    erase(found->second);
  }
}

void IdleConnections::forget(const Multi* multi) {
  if (!by_multi_.contains(multi)) return;
  for (auto it = by_age_.begin(); it != by_age_.end();) {
    const auto next = std::next(it);
    if (it->multi == multi) erase(it);
    it = next;
  }
}

void IdleConnections::erase(std::list<Connection>::iterator connection) {
  const auto origins = by_multi_.find(connection->multi);
  const auto origin = origins->second.find(connection->origin);
  if (--origin->second == 0) origins->second.erase(origin);
  if (origins->second.empty()) by_multi_.erase(origins);
  by_socket_.erase(Key{connection->multi, connection->socket});
  by_age_.erase(connection);
}

std::size_t IdleConnections::count(const Multi* multi) const {
  const auto origins = by_multi_.find(multi);
  if (origins == by_multi_.end()) return 0;
  std::size_t total = 0;
  for (const auto& [origin, count] : origins->second) total += count;
  return total;
}

std::size_t IdleConnections::count(const Multi* multi, const std::string& origin) const {
  const auto origins = by_multi_.find(multi);
  if (origins == by_multi_.end()) return 0;
  const auto found = origins->second.find(origin);
  return found == origins->second.end() ? 0 : found->second;
}

std::vector<IdleConnections::Connection> IdleConnections::take_due(Clock::time_point now,
                                                                   std::size_t keep,
                                                                   Clock::duration grace,
                                                                   Clock::duration limit) {
  std::vector<Connection> due;
  while (!by_age_.empty()) {
    const Clock::time_point since = by_age_.front().since;
    const bool too_many = by_age_.size() > keep && since + grace <= now;
    if (!too_many && since + limit > now) break;
    due.push_back(by_age_.front());
    erase(by_age_.begin());
  }
  return due;
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::next_due(
    std::size_t keep, Clock::duration grace, Clock::duration limit) const {
  if (by_age_.empty()) return std::nullopt;
  return by_age_.front().since + (by_age_.size() > keep ? grace : limit);
}

}  // namespace tolvane::providers::http::detail
