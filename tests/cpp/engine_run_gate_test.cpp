// The line of an engine's runs: turns in the order the places were taken, one at a time; a
// cancelled waiter leaves the line; a place dropped in any way lets the next one in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/run/run_gate.h"
#include "engine_test_support.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace tolvane::engine {
namespace {

using namespace std::chrono_literals;

// What the waiters did, in order.
struct Record {
  std::mutex mutex;
  std::vector<int> turns;
  int inside = 0;
  int most_inside = 0;
};

// Waits for its turn, notes it, stays inside for a few rounds of its strand (so an overlapping
// turn would be seen), then drops its place; `fail` ends it with an exception instead.
asio::awaitable<void> take_turn(RunGate::Place place, int index, std::shared_ptr<Record> record,
                                bool fail = false) {
  co_await place.wait_turn();
  {
    std::lock_guard lock(record->mutex);
    record->turns.push_back(index);
    record->most_inside = std::max(record->most_inside, ++record->inside);
  }
  const auto executor = co_await asio::this_coro::executor;
  for (int round = 0; round < 3; ++round) co_await asio::post(executor, asio::use_awaitable);
  {
    std::lock_guard lock(record->mutex);
    --record->inside;
  }
  if (fail) throw std::runtime_error("the run failed");
}

// A spawned waiter: its task, when it has started, and how it ended.
struct Waiter {
  std::shared_ptr<runtime::Task> task;
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<std::exception_ptr>> ended =
      std::make_shared<std::promise<std::exception_ptr>>();
};

asio::awaitable<void> announce_then(std::shared_ptr<std::promise<void>> started,
                                    asio::awaitable<void> work) {
  started->set_value();
  co_await std::move(work);
}

Waiter spawn_waiter(asio::awaitable<void> work) {
  Waiter waiter;
  auto ended = waiter.ended;
  waiter.task = runtime::spawn(announce_then(waiter.started, std::move(work)),
                               [ended](runtime::Outcome<void> outcome) {
                                 ended->set_value(outcome ? nullptr : outcome.error());
                               });
  return waiter;
}

// Returns once the waiter has run up to its first suspension: the marker posted to its strand
// after it started runs only then.
void wait_until_suspended(Waiter& waiter) {
  ASSERT_EQ(waiter.started->get_future().wait_for(20s), std::future_status::ready);
  std::promise<void> marker;
  asio::post(waiter.task->strand(), [&marker] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(20s), std::future_status::ready);
}

// The exception the waiter ended with; none when it succeeded.
std::exception_ptr ending_of(Waiter& waiter) {
  auto ended = waiter.ended->get_future();
  if (ended.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the waiter did not end";
    std::abort();  // its frame may still refer to this test
  }
  return ended.get();
}

bool is_abort(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(RunGate, TurnsComeOneAtATimeInTheOrderThePlacesWereTaken) {
  struct Row {
    const char* name;
    std::vector<int> start_order;  // the order in which the waiters' tasks are spawned
    int failing = -1;              // this one ends with an exception
  };
  const Row rows[] = {
      {"in order", {0, 1, 2, 3}},
      {"reversed", {3, 2, 1, 0}},
      {"mixed", {2, 0, 3, 1}},
      {"a failing run passes on", {1, 3, 0, 2}, 1},
  };
  for (const Row& row : rows) {
    auto gate = std::make_shared<RunGate>();
    auto record = std::make_shared<Record>();
    std::vector<std::optional<RunGate::Place>> places;
    for (std::size_t i = 0; i < row.start_order.size(); ++i) places.emplace_back(gate->take_place());
    std::vector<Waiter> waiters;
    for (int index : row.start_order) {
      waiters.push_back(spawn_waiter(
          take_turn(std::move(*places[index]), index, record, index == row.failing)));
    }
    for (Waiter& waiter : waiters) ending_of(waiter);
    EXPECT_EQ(record->turns, (std::vector<int>{0, 1, 2, 3})) << row.name;
    EXPECT_EQ(record->most_inside, 1) << row.name;
  }
}

TEST(RunGate, ACancelledWaiterLeavesTheLineAndTheOnesBehindItGo) {
  struct Row {
    const char* name;
    bool ended_before_the_turn_passes;  // else its turn comes just after the cancellation
  };
  const Row rows[] = {{"cancelled while it waits", true},
                      {"cancelled as its turn comes", false}};
  for (const Row& row : rows) {
    auto gate = std::make_shared<RunGate>();
    auto record = std::make_shared<Record>();
    std::optional<RunGate::Place> held(gate->take_place());
    Waiter cancelled = spawn_waiter(take_turn(gate->take_place(), 1, record));
    Waiter behind = spawn_waiter(take_turn(gate->take_place(), 2, record));
    wait_until_suspended(cancelled);

    cancelled.task->cancel();
    std::exception_ptr ending;
    if (row.ended_before_the_turn_passes) ending = ending_of(cancelled);
    held.reset();
    if (!row.ended_before_the_turn_passes) ending = ending_of(cancelled);
    ending_of(behind);
    EXPECT_TRUE(is_abort(ending)) << row.name;
    EXPECT_EQ(record->turns, std::vector<int>{2}) << row.name;
  }
}

TEST(RunGate, APlaceDroppedUnawaitedLetsTheNextIn) {
  auto gate = std::make_shared<RunGate>();
  auto record = std::make_shared<Record>();
  std::optional<RunGate::Place> first(gate->take_place());
  std::optional<RunGate::Place> second(gate->take_place());
  Waiter third = spawn_waiter(take_turn(gate->take_place(), 3, record));
  second.reset();  // never awaited, dropped while it was not its turn
  first.reset();
  EXPECT_EQ(ending_of(third), nullptr);
  EXPECT_EQ(record->turns, std::vector<int>{3});
}

TEST(RunGate, AHostsPlaceIsRefusedOnlyByARunAndHoldsOffTheOnesAfterIt) {
  auto gate = std::make_shared<RunGate>();
  auto record = std::make_shared<Record>();
  {
    std::optional<RunGate::Place> waiting(gate->take_place());
    EXPECT_FALSE(gate->take_place_unless_running().has_value()) << "a place not yet awaited";
  }
  std::optional<RunGate::Place> idle = gate->take_place_unless_running();
  ASSERT_TRUE(idle.has_value()) << "every place was dropped";
  // Another host's place waits for this one instead of being refused.
  std::atomic<bool> other_taken = false;
  std::thread other([&] {
    std::optional<RunGate::Place> place = gate->take_place_unless_running();
    other_taken = place.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_taken.load()) << "a second host's place while the first is held";
  Waiter behind = spawn_waiter(take_turn(gate->take_place(), 1, record));
  wait_until_suspended(behind);
  {
    std::lock_guard lock(record->mutex);
    EXPECT_TRUE(record->turns.empty()) << "a run went ahead of the held place";
  }
  // A run's place held until the second host has had its turn, whatever `behind` has done.
  std::optional<RunGate::Place> run_in_line(gate->take_place());
  idle.reset();
  EXPECT_EQ(ending_of(behind), nullptr);
  EXPECT_EQ(record->turns, std::vector<int>{1});
  other.join();
  EXPECT_FALSE(other_taken.load()) << "refused once it got its turn: a run had taken a place";
}

// A run cancelled while it runs is marked leaving at the cancel and leaves once its strand has
// taken the cancellation: a host's place waits for that instead of being refused, for as long as
// the bound allows; a place marked leaving that is still waiting never gets its turn.
TEST(RunGate, AHostsPlaceWaitsForACancelledRunToLeave) {
  auto gate = std::make_shared<RunGate>();
  {
    auto running = std::make_shared<RunGate::Place>(gate->take_place());
    running->mark_leaving();
    std::thread strand([running] {
      std::this_thread::sleep_for(20ms);
      running->leave();
    });
    EXPECT_TRUE(gate->take_place_unless_running(10s).has_value()) << "waited for the leaver";
    strand.join();
  }
  {
    RunGate::Place running = gate->take_place();
    running.mark_leaving();
    EXPECT_FALSE(gate->take_place_unless_running(20ms).has_value()) << "past the bound";
    RunGate::Place after = gate->take_place();
    EXPECT_FALSE(gate->take_place_unless_running(10s).has_value())
        << "a run behind the leaver is in flight";
  }
  std::optional<RunGate::Place> first(gate->take_place());
  auto second = std::make_shared<RunGate::Place>(gate->take_place());
  auto wait_in_line = [](std::shared_ptr<RunGate::Place> place) -> asio::awaitable<void> {
    co_await place->wait_turn();
  };
  Waiter cancelled = spawn_waiter(wait_in_line(second));
  wait_until_suspended(cancelled);
  second->mark_leaving();  // cancelled: its strand has not taken the cancellation yet
  first.reset();
  EXPECT_TRUE(is_abort(ending_of(cancelled))) << "its turn came after the cancel";
  EXPECT_TRUE(gate->take_place_unless_running(0ms).has_value());
}

// ---- the engine's runs ----

class RecordingMiddleware : public MiddlewareCallback {
 public:
  asio::awaitable<std::optional<std::string>> call(std::string payload) override {
    std::lock_guard lock(mutex_);
    payloads.push_back(std::move(payload));
    co_return std::nullopt;
  }
  std::vector<std::string> payloads;

 private:
  std::mutex mutex_;
};

asio::awaitable<void> run_ignoring_outcome(std::shared_ptr<Engine> engine, Json input) {
  (void)co_await engine->run(std::move(input), std::nullopt);
}

TEST(EngineRunLine, ARunCancelledWhileItWaitsLeavesNoTraceAndTheNextRunGoes) {
  const auto engine = testing::engine_from(testing::agent_text("a"));
  auto middleware = std::make_shared<RecordingMiddleware>();
  engine->set_middleware_listener(middleware);
  std::optional<RunGate::Place> in_flight(engine->queue_run());

  Waiter waiting = spawn_waiter(run_ignoring_outcome(engine, Json("b")));
  wait_until_suspended(waiting);
  waiting.task->cancel();
  EXPECT_TRUE(is_abort(ending_of(waiting)));
  EXPECT_EQ(engine->state().stream_events->last_seq(), 0u);
  EXPECT_EQ(engine->export_session().value_or(""),
            Engine::create(engine->state().ir)->export_session().value_or("fresh"));
  EXPECT_EQ(middleware->payloads, std::vector<std::string>{});

  in_flight.reset();
  // Without a driver the next run fails, but it runs: its turn and its events are there.
  const Result<void> ran = tolvane::testing::run_for(engine->run(Json("c"), std::nullopt));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "No driver configured for engine");
  const Json session = testing::json_of(engine->export_session().value_or("null"));
  ASSERT_EQ(session["turns"].size(), 1u);
  EXPECT_EQ(session["turns"][0]["input"], "c");
  EXPECT_GT(engine->state().stream_events->last_seq(), 0u);
  EXPECT_FALSE(middleware->payloads.empty());
}

}  // namespace
}  // namespace tolvane::engine
