#pragma once
// The connections that no transfer uses, across every multi handle, oldest first. A transfer that
// ended well leaves its connection here; a transfer that takes it up again, or curl closing it,
// takes it out. Which of them are to close, and when, is decided here; the multi handle that
// holds one closes it. Internal to the HTTP client; used on the I/O thread only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

namespace tolvane::providers::http::detail {

class Multi;

class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    Multi* multi;
    curl_socket_t socket;
    std::string origin;  // scheme, host and port
    Clock::time_point since;
  };

  // The connection on `socket` of `multi` is idle from `since`, no earlier than the one added
  // before it.
  void add(Multi* multi, curl_socket_t socket, std::string origin, Clock::time_point since);
  // It is idle no more: a transfer took it up, or curl closed it. Nothing happens for a
  // connection not held here.
  void remove(const Multi* multi, curl_socket_t socket);
  // Every connection of `multi`, which is going.
  void forget(const Multi* multi);

  std::size_t size() const { return by_age_.size(); }
  std::size_t count(const Multi* multi) const;
  std::size_t count(const Multi* multi, const std::string& origin) const;

  // Takes out the connections to close now: each one idle for `limit`, and, oldest first, those
  // idle for `grace` while more than `keep` are idle. One idle for less than `grace` is kept
  // beyond `keep`: it is what a burst's next call takes up.
  std::vector<Connection> take_due(Clock::time_point now, std::size_t keep, Clock::duration grace,
                                   Clock::duration limit);
  // When take_due may next take one with the same `keep`; none while no connection is idle.
  std::optional<Clock::time_point> next_due(std::size_t keep, Clock::duration grace,
                                            Clock::duration limit) const;

 private:
  struct Key {
    const Multi* multi;
    curl_socket_t socket;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<const Multi*>()(key.multi) ^ (std::hash<curl_socket_t>()(key.socket) << 1);
    }
  };
  using Origins = std::unordered_map<std::string, std::size_t>;

  void erase(std::list<Connection>::iterator connection);

  std::list<Connection> by_age_;  // oldest first: each is added when it goes idle
  std::unordered_map<Key, std::list<Connection>::iterator, KeyHash> by_socket_;
  std::unordered_map<const Multi*, Origins> by_multi_;
};

}  // namespace tolvane::providers::http::detail
