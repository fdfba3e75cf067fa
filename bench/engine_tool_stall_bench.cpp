// Whether slow tools stall other runs: 1000 concurrent runs against an in-process model that
// streams its answer in paced chunks; in 100 of them the model first calls a tool that sleeps
// one second. Reported: the longest gap between two streamed chunks as the other 900 runs' partial
// listeners saw them, against the same bench with a tool that answers at once. With tool calls
// off the runtime's workers the two are alike; a tool on a worker would hold it for the second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "runtime/block.h"
#include "runtime/pool.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 1000;
// The slow runs are every run whose index is a multiple of kRuns / kSlowRuns; with 1000 and 100
// that stride is 10, so runs 0, 10, …, 990 call the tool, exactly 100 of them.
constexpr int kSlowRuns = 100;
constexpr int kChunks = 20;
constexpr auto kChunkPace = std::chrono::milliseconds(10);

constexpr const char* kAgent =
    R"({"name": "bench", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},)"
    R"( "prompt": {"type": "literal", "value": "P"}}}], "tools": [{"name": "slow", "params": {}, "returns": "string"}]})";

// Streams a tool call first when asked to and the conversation has no result yet, else a
// response text, one chunk every kChunkPace.
class PacedSource : public providers::DriverEventStream::Source {
 public:
  explicit PacedSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each call waits one kChunkPace and yields the next chunk; once the chunks run out it yields a
  // single Done event, and nullopt on every later call, with done_ keeping Done from being sent
  // twice.
  asio::awaitable<std::optional<providers::DriverItem>> next() override {
    if (index_ == chunks_.size()) {
      if (done_) co_return std::nullopt;
      done_ = true;
      co_return providers::DriverEvent{providers::DriverEvent::Done{session::FinishReason{}, {}}};
    }
    // The pause is awaited through the runtime, unlike SleepingTool, which holds its calling
    // thread with std::this_thread::sleep_for.
    co_await runtime::sleep_for(kChunkPace);
    co_return providers::DriverEvent{providers::DriverEvent::Text{chunks_[index_++]}};
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
  bool done_ = false;
};

class PacedDriver : public providers::ModelDriver {
 public:
  explicit PacedDriver(bool calls_tool) : calls_tool_(calls_tool) {}
  asio::awaitable<std::expected<providers::DriverEventStream, std::string>> stream_generate(
      std::string, std::vector<session::ChatMessage> messages, std::optional<Json>,
      std::optional<Json>, std::optional<std::string>) const override {
    // Any message whose text starts with "[result]" sets answered, so a tool-calling driver
    // streams the tool call on the first turn and the text answer once such a message is in the
    // conversation.
    bool answered = false;
    for (const session::ChatMessage& message : messages) {
      if (session::content_to_text(message).starts_with("[result]")) answered = true;
    }
    std::vector<std::string> chunks;
    if (calls_tool_ && !answered) {
      // The block names "slow", the one tool declared in kAgent and registered on every engine.
      chunks = {"[tool_call: slow]\n", "[/tool_call]"};
    } else {
      chunks.push_back("[response_text]");
      // The answer is kChunks + 2 chunks: the opening tag, 20 words and the closing tag, 22 in
      // all, the count main prints.
      for (int i = 0; i < kChunks; ++i) chunks.push_back("word" + std::to_string(i) + " ");
      chunks.push_back("[/response_text]");
    }
    co_return providers::DriverEventStream(std::make_unique<PacedSource>(std::move(chunks)));
  }
  asio::awaitable<std::expected<providers::Embedding, std::string>> embed(
      std::string, std::string, std::optional<Json>, std::optional<Json>,
      std::optional<std::string>) const override {
    co_return std::unexpected(std::string("no embeddings"));
  }
  asio::awaitable<std::expected<std::vector<providers::Embedding>, std::string>> embed_batch(
      std::string, std::vector<std::string>, std::optional<Json>, std::optional<Json>,
      std::optional<std::string>) const override {
    co_return std::unexpected(std::string("no embeddings"));
  }

 private:
  bool calls_tool_;
};

class SleepingTool : public engine::ToolCallback {
 public:
  explicit SleepingTool(std::chrono::milliseconds sleep) : sleep_(sleep) {}
  std::expected<Json, std::string> call(const Json&) override {
    // With 0 ms it returns at once, the baseline round; one instance is shared by all engines, and
    // call changes no state.
    if (sleep_.count() > 0) std::this_thread::sleep_for(sleep_);
    return Json("done");
  }

 private:
  std::chrono::milliseconds sleep_;
};

// When each partial event of one run arrived.
class ChunkClock : public engine::IntentPartialHandler {
 public:
  // Records only the arrival time of each partial event; the lock keeps calls from different
  // threads from racing on times_.
  void call(const std::string&, const Json&, const std::string&, runtime::StopState*) override {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  double longest_gap_ms() {
    std::lock_guard lock(mutex_);
    double longest = 0;
    // Compares each time with the one before it, so a run with fewer than two partial events
    // reports 0.
    for (std::size_t i = 1; i < times_.size(); ++i) {
      longest = std::max(
          longest, std::chrono::duration<double, std::milli>(times_[i] - times_[i - 1]).count());
    }
    return longest;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

struct Report {
  double wall_ms = 0;
  double worst_gap_ms = 0;
  double p99_gap_ms = 0;
  double median_gap_ms = 0;
  int failures = 0;
};

// All engines are built before start is taken, so their creation is not timed; the report covers
// the runs that did not call the tool.
Report run_all(std::chrono::milliseconds tool_sleep) {
  const ir::AgentIR ir = *ir::AgentIR::from_json_text(kAgent);
  auto tool = std::make_shared<SleepingTool>(tool_sleep);
  std::vector<std::shared_ptr<engine::Engine>> engines;
  std::vector<std::shared_ptr<ChunkClock>> clocks;
  for (int i = 0; i < kRuns; ++i) {
    auto engine = engine::Engine::create(ir);
    const bool slow = i % (kRuns / kSlowRuns) == 0;
    engine->register_driver("openai", std::make_shared<PacedDriver>(slow));
    engine->register_tool("slow", tool);
    auto clock = std::make_shared<ChunkClock>();
    engine->set_intent_partial_listener(clock);
    engines.push_back(std::move(engine));
    clocks.push_back(std::move(clock));
  }
  // Each completion decrements remaining; only the handler that takes it from 1 to 0 sets the
  // promise, so set_value runs once.
  std::atomic<int> remaining = kRuns;
  std::atomic<int> failures = 0;
  std::promise<void> all_done;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    std::shared_ptr<engine::Engine> engine = engines[i];
    // Taking the engine as a parameter stores the shared_ptr in the coroutine frame, which a
    // lambda capture would not, so each engine lives until its run ends.
    auto work = [](std::shared_ptr<engine::Engine> e) -> asio::awaitable<Result<void>> {
      co_return co_await e->run(Json("hi"), std::nullopt);
    };
    // The handler refers to locals of run_all by reference; this holds because run_all waits for
    // all_done before they go out of scope.
    runtime::spawn(work(engine), [&](runtime::Outcome<Result<void>> outcome) {
      if (!outcome || !*outcome) failures.fetch_add(1);
      if (remaining.fetch_sub(1) == 1) all_done.set_value();
    });
  }
  all_done.get_future().wait();
  Report report;
  report.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  report.failures = failures.load();
  std::vector<double> gaps;
  for (int i = 0; i < kRuns; ++i) {
    if (i % (kRuns / kSlowRuns) == 0) continue;  // the runs that called the tool
    gaps.push_back(clocks[i]->longest_gap_ms());
  }
  std::sort(gaps.begin(), gaps.end());
  // gaps holds the 900 non-tool runs, so it is never empty; p99 takes index 900 * 99 / 100 = 891
  // and the median index 450.
  report.worst_gap_ms = gaps.back();
  report.p99_gap_ms = gaps[gaps.size() * 99 / 100];
  report.median_gap_ms = gaps[gaps.size() / 2];
  return report;
}

void print(const char* label, const Report& r) {
  std::printf("%-22s wall %7.0f ms   longest chunk gap of the other runs: worst %6.1f ms, "
              "p99 %6.1f ms, median %5.1f ms   failed runs %d\n",
              label, r.wall_ms, r.worst_gap_ms, r.p99_gap_ms, r.median_gap_ms, r.failures);
}

}  // namespace

int main() {
  // Line buffering makes each report line appear as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto started = runtime::start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("%d runs, %d of them call a tool; %d chunks %lld ms apart per answer; %u runtime "
              "threads\n",
              kRuns, kSlowRuns, kChunks + 2, static_cast<long long>(kChunkPace.count()),
              std::max(1u, std::thread::hardware_concurrency()));
  // Two rounds, each alternating the instant and the sleeping tool, so each setting is measured
  // twice.
  for (int round = 0; round < 2; ++round) {
    print("instant tool", run_all(std::chrono::milliseconds(0)));
    print("tool sleeping 1 s", run_all(std::chrono::milliseconds(1000)));
  }
  return 0;
}
