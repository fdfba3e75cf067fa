// Which idle connections the HTTP client closes, and when: the list of every multi handle's idle
// connections, oldest first, with time given rather than read from the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "providers/http_idle.h"

namespace tolvane::providers::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = IdleConnections::Clock;

// Never dereferenced: the list only tells multi handles apart.
Multi* multi_at(std::uintptr_t address) { return reinterpret_cast<Multi*>(address); }

TEST(ProvidersHttpIdleList, TakesTheOldestBeyondTheBoundAndAnyIdleForTheLimit) {
  constexpr auto kGrace = 1000ms;
  constexpr auto kLimit = 5000ms;
  struct Row {
    const char* name;
    std::vector<std::chrono::milliseconds> idle_for;  // oldest first
    std::size_t keep;
    std::vector<curl_socket_t> taken;                 // sockets numbered from 0, oldest first
    std::optional<std::chrono::milliseconds> next_in;  // from now
  };
  const Row rows[] = {
      {"none idle", {}, 0, {}, std::nullopt},
      {"within the bound, kept until the limit", {4000ms, 2000ms}, 2, {}, 1000ms},
      {"beyond the bound, the oldest go down to it", {4000ms, 3000ms, 2000ms}, 1, {0, 1},
       3000ms},
      {"beyond the bound, those idle less than the grace stay", {3000ms, 500ms, 200ms}, 1, {0},
       500ms},
      {"only young ones, all stay", {900ms, 500ms}, 0, {}, 100ms},
      {"idle for the limit, gone whatever the bound", {6000ms, 5000ms, 1000ms}, 10, {0, 1},
       4000ms},
  };
  const Clock::time_point now = Clock::now();
  for (const Row& row : rows) {
    IdleConnections idle;
    for (std::size_t i = 0; i < row.idle_for.size(); ++i) {
      idle.add(multi_at(0x10), curl_socket_t(i), "http://host:80", now - row.idle_for[i]);
    }
    std::vector<curl_socket_t> taken;
    for (const auto& connection : idle.take_due(now, row.keep, kGrace, kLimit)) {
      taken.push_back(connection.socket);
    }
    EXPECT_EQ(taken, row.taken) << row.name;
    EXPECT_EQ(idle.size(), row.idle_for.size() - row.taken.size()) << row.name;
    const std::optional<Clock::time_point> next = idle.next_due(row.keep, kGrace, kLimit);
    ASSERT_EQ(next.has_value(), row.next_in.has_value()) << row.name;
    if (next) EXPECT_EQ(*next - now, *row.next_in) << row.name;
  }
}

// Counted by multi handle and origin, as a new transfer looks for an idle connection to its
// origin; a connection taken up or closed leaves the count, and a multi handle that goes takes
// its connections with it.
TEST(ProvidersHttpIdleList, CountsByMultiHandleAndOrigin) {
  const std::string a = "http://a:80";
  const std::string b = "https://b:443";
  Multi* first = multi_at(0x10);
  Multi* second = multi_at(0x20);
  IdleConnections idle;
  const Clock::time_point now = Clock::now();
  idle.add(first, 5, a, now);
  idle.add(first, 6, a, now);
  idle.add(first, 7, b, now);
  idle.add(second, 5, a, now);  // the same number in another multi handle is another socket
  idle.add(first, 6, a, now);   // told twice: counted once
  struct Row {
    const char* name;
    Multi* multi;
    const std::string* origin;  // null: every origin
    std::size_t count;
  };
  const auto check = [&](const char* step, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
      const std::size_t count =
          row.origin ? idle.count(row.multi, *row.origin) : idle.count(row.multi);
      EXPECT_EQ(count, row.count) << step << ": " << row.name;
    }
  };
  check("added", {{"first, a", first, &a, 2},
                  {"first, b", first, &b, 1},
                  {"first", first, nullptr, 3},
                  {"second, a", second, &a, 1},
                  {"second, b", second, &b, 0}});
  EXPECT_EQ(idle.size(), 4u);

  idle.remove(first, 5);
  idle.remove(first, 99);  // not idle: nothing happens
  check("one removed", {{"first, a", first, &a, 1}, {"second, a", second, &a, 1}});

  idle.forget(first);
  check("first forgotten", {{"first", first, nullptr, 0}, {"second", second, nullptr, 1}});
  EXPECT_EQ(idle.size(), 1u);
}

}  // namespace
}  // namespace tolvane::providers::http::detail
