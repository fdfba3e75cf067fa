// The intent batch executor with test doubles for the host: hooks, joined calls, workflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/execution/results.h"
#include "engine/orchestrator_feed.h"
#include "engine_test_support.h"
#include "json/read.h"
#include "runtime/blocking.h"
#include "runtime/pool.h"
#include "runtime_test_support.h"

namespace tolvane::engine {
namespace {

using session::IntentHookAnswer;
using testing::agent_text;
using testing::engine_from;
using testing::json_of;

// What the host saw, in order, from every thread.
class Log {
 public:
  // Locks because hooks and tools in the blocking tests below call add from blocking threads while
  // the run continues elsewhere.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so callers can iterate it while other threads may still
  // add lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

using AnswerFor = std::function<IntentHookAnswer(const std::string& intent, const Json& value)>;

// Logs "handler {intent} {value} {agent}". It answers with answer_, or with a default
// IntentHookAnswer when none was given (nullptr).
class ScriptedHandler : public IntentHandler {
 public:
  ScriptedHandler(Log& log, AnswerFor answer) : log_(log), answer_(std::move(answer)) {}
  asio::awaitable<IntentHookAnswer> call(std::string intent, Json value,
                                         std::string agent) override {
    log_.add("handler " + intent + " " + json::compact(value) + " " + agent);
    co_return answer_ ? answer_(intent, value) : IntentHookAnswer{};
  }

 private:
  Log& log_;
  AnswerFor answer_;
};

// Logs "middleware {type} {name} {value}" for intent events and "middleware error {error}".
class ScriptedMiddleware : public MiddlewareCallback {
 public:
  using Reply = std::function<std::optional<std::string>(const Json& event)>;
  ScriptedMiddleware(Log& log, Reply reply) : log_(log), reply_(std::move(reply)) {}
  // The payload arrives as JSON text and is parsed here. For intent events the log shows the name,
  // the value and context.rawBlock; for other events it shows the type and the error member, or
  // null when that member is absent.
  asio::awaitable<std::optional<std::string>> call(std::string payload) override {
    const Json event = json_of(payload);
    if (event["type"] == "intent") {
      log_.add("middleware intent " + event["name"].get<std::string>() + " " +
               json::compact(event["value"]) + " raw=" + json::compact(event["context"]["rawBlock"]));
    } else {
      log_.add("middleware " + event["type"].get<std::string>() + " " +
               json::compact(event.value("error", Json())));
    }
    // With no reply function the middleware answers nothing (nullopt).
    co_return reply_ ? reply_(event) : std::nullopt;
  }

 private:
  Log& log_;
  Reply reply_;
};

// Logs its calls and notices when two of them overlap.
class RecordingTool : public ToolCallback {
 public:
  RecordingTool(Log& log, std::string name, std::expected<Json, std::string> answer,
                std::chrono::milliseconds busy = {})
      : log_(log), name_(std::move(name)), answer_(std::move(answer)), busy_(busy) {}
  // fetch_add returns the count before this call, so a non-zero value means another call was still
  // inside.
  std::expected<Json, std::string> call(const Json& arguments) override {
    if (running_.fetch_add(1) != 0) overlapped = true;
    if (runtime::on_pool_thread()) on_runtime_worker = true;
    // Where every tool call of a task runs: on the blocking pool, knowing the task it serves.
    if (!runtime::on_blocking_thread() || runtime::blocking_caller() == nullptr) {
      off_the_pool = true;
    }
    log_.add("tool " + name_ + " " + json::compact(arguments));
    // Widens the window in which an overlapping call would be seen.
    if (busy_.count() > 0) std::this_thread::sleep_for(busy_);
    running_.fetch_sub(1);
    // Returns the configured answer, a value or an error string, on every call. running_ is
    // decremented before returning so the next call starts from zero.
    return answer_;
  }
  // Set once any two calls overlapped, and never reset.
  std::atomic<bool> overlapped = false;
  std::atomic<bool> on_runtime_worker = false;  // a runtime worker blocked on the host
  std::atomic<bool> off_the_pool = false;  // called elsewhere than a blocking thread of its task

 private:
  Log& log_;
  std::string name_;
  std::expected<Json, std::string> answer_;
  std::chrono::milliseconds busy_;
  std::atomic<int> running_ = 0;
};

// A tool that fails by throwing instead of answering.
class ThrowingTool : public ToolCallback {
 public:
  // Throws instead of returning an error; the tests expect this to be recorded as "Tool '<name>'
  // panicked".
  std::expected<Json, std::string> call(const Json&) override { throw std::runtime_error("bug"); }
};

// Pushes straight onto the engine's pending intent queue, so a test needs no model output. The
// payload is JSON text parsed by json_of.
void queue(Engine& engine, std::string kind, std::string_view payload) {
  push_pending_intent(*engine.state().pending_intents, std::move(kind), json_of(payload));
}

// Runs process_intents to completion through run_for and returns its outcome, error included.
Result<IntentBatchOutcome> run_batch(Engine& engine) {
  return tolvane::testing::run_for(engine.process_intents());
}

// Three letters, T for terminal, A for actions and H for hard stop, each "-" when unset; for
// example "-A-" means actions ran and nothing else. A failed batch prints "error: " and its
// message.
std::string outcome_text(const Result<IntentBatchOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message();
  return std::string(outcome->terminal ? "T" : "-") + (outcome->actions ? "A" : "-") +
         (outcome->hard_stop ? "H" : "-");
}

// One line per CallRecord of the turn: label, compact arguments, compact result, for example
// search {"query":"q"} ["r1"].
std::vector<std::string> turn_results_of(Engine& engine) {
  return engine.state().turn->with([](TurnState& turn) {
    std::vector<std::string> out;
    for (const CallRecord& r : turn.results) {
      out.push_back(result_label(r) + " " + json::compact(r.arguments) + " " + json::compact(r.result));
    }
    return out;
  });
}

// search declares two parameters, query and limit, and in byte order limit comes first, which the
// workflow tests rely on. flaky declares none.
constexpr const char* kTools = R"("tools": [
  {"name": "search", "params": {"query": {"type": "string"}, "limit": {"type": "int"}}, "returns": "string"},
  {"name": "flaky", "params": {}, "returns": "string"}])";

// An empty queue gives an outcome with no flag set and records no call.
TEST(EngineIntentBatch, NothingQueuedDoesNothing) {
  const auto engine = engine_from(agent_text("a"));
  EXPECT_EQ(outcome_text(run_batch(*engine)), "---");
  EXPECT_TRUE(turn_results_of(*engine).empty());
}

// A response_text queued beside a tool call is not terminal: the outcome is "-A-", no structured
// output is set, and the handler never hears the response.
TEST(EngineIntentBatch, ResponseBesideACallLeavesNoTrace) {
  Log log;
  const auto engine = engine_from(agent_text("scout", kTools));
  engine->set_intent_listener(std::make_shared<ScriptedHandler>(log, nullptr));
  engine->register_tool("search", std::make_shared<RecordingTool>(log, "search", json_of(R"(["r1"])")));
  queue(*engine, "response_text", R"({"text": "hello"})");
  queue(*engine, "tool_call", R"({"_raw": "[tool_call]", "type": "search", "args": {"query": "q"}})");

  EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             // "_raw" removed by moving the last member into its place
                             R"(handler tool_call {"args":{"query":"q"},"type":"search"} scout)",
                             R"(tool search {"query":"q"})",
                             R"(handler tool_result {"name":"search","args":{"query":"q"},"result":["r1"]} scout)",
                         }));
  // Only the tool call is recorded, and its arguments are the args member alone.
  EXPECT_EQ(turn_results_of(*engine), std::vector<std::string>{R"(search {"query":"q"} ["r1"])"});
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.structured_output.is_null(); }));
  EXPECT_FALSE(engine->state().turn->with([](TurnState& turn) { return turn.response_intent_seen; }));
  EXPECT_EQ(engine->state().stream_events->last_seq(), 1u);  // the intent
}

// A lone terminal intent gives "T--" and becomes the structured output without its _raw member.
TEST(EngineIntentBatch, TerminalIntentsBecomeTheStructuredOutput) {
  const auto engine = engine_from(agent_text("a"));
  queue(*engine, "response_text", R"({"text": "hi", "_raw": "[response_text]hi"})");
  EXPECT_EQ(outcome_text(run_batch(*engine)), "T--");
  EXPECT_EQ(engine->state().turn->with([](TurnState& turn) { return turn.structured_output; }),
            json_of(R"({"text": "hi"})"));
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.terminal_intent_seen; }));
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.response_intent_seen; }));

  // With two terminal intents the later one, the ticket, becomes the structured output.
  // response_intent_seen stays false because neither intent is response_text.
  const auto custom = engine_from(agent_text("a"));
  queue(*custom, "component", R"({"name": "card"})");
  queue(*custom, "ticket", R"({"id": 7})");
  EXPECT_EQ(outcome_text(run_batch(*custom)), "T--");
  EXPECT_EQ(custom->state().turn->with([](TurnState& turn) { return turn.structured_output; }),
            json_of(R"({"id": 7})"));
  EXPECT_FALSE(custom->state().turn->with([](TurnState& turn) { return turn.response_intent_seen; }));
}

// Each row answers the intent itself once, from the handler or from the middleware, and the tool
// must never run. A skip value of the string "true" does not skip: that row records the
// replacement result null, and its notice is marked overridden.
TEST(EngineIntentBatch, HooksSkipOrReplaceBeforeACallRuns) {
  struct Row {
    const char* name;
    const char* kind;
    const char* payload;
    const char* handler_answer;     // the on_intent answer to the intent itself
    const char* middleware_answer;  // the middleware's answer to the intent event, or null
    const char* outcome;
    std::vector<std::string> results;
    std::vector<std::string> notices;  // what the hooks heard after the first handler call
  };
  // A workflow_call whose type is not a string gets an empty name, so its record label is
  // "workflow:" and its notice names "".
  const Row rows[] = {
      {"skipped tool", "tool_call", R"({"type": "search", "args": {"query": "x"}})", R"({"skip": true})",
       nullptr, "---", {}, {R"(handler tool_skipped {"type":"search","args":{"query":"x"}} a)"}},
      {"replaced tool", "tool_call", R"({"type": "search", "args": {"query": "x"}})",
       R"({"skip": "true", "result": null})", nullptr, "-A-", {R"(search {"query":"x"} null)"},
       {R"(handler tool_result {"name":"search","args":{"query":"x"},"result":null,"overridden":true} a)"}},
      {"middleware replaces, handler not asked", "tool_call", R"({"type": "search"})", nullptr,
       R"({"result": 5})", "-A-", {"search null 5"},
       {R"(handler tool_result {"name":"search","args":null,"result":5,"overridden":true} a)"}},
      {"replaced workflow without a name", "workflow_call", R"({"type": 3, "args": {}})",
       R"({"result": "r"})", nullptr, "-A-", {R"(workflow: {} "r")"},
       {R"(handler workflow_result {"name":"","args":{},"result":"r","overridden":true} a)"}},
      {"skipped helper", "helper_call", R"({"type": "writer"})", R"({"skip": true})", nullptr, "---",
       {}, {}},
  };
  for (const Row& row : rows) {
    Log log;
    const auto engine = engine_from(agent_text("a", kTools));
    // A row without a handler answer scripts the JSON null as the answer.
    const std::string handler_answer = row.handler_answer ? row.handler_answer : "null";
    bool first = true;
    engine->set_intent_listener(std::make_shared<ScriptedHandler>(
        log, [&](const std::string&, const Json&) {
          // std::exchange returns the old flag and clears it. So only the first handler call,
          // about the intent itself, gets the scripted answer, and every later notice gets a
          // default answer.
          const bool answer = std::exchange(first, false);
          return answer ? IntentHookAnswer::from_value(json_of(handler_answer)) : IntentHookAnswer{};
        }));
    if (row.middleware_answer != nullptr) {
      bool asked = false;
      const std::string reply = row.middleware_answer;
      engine->set_middleware_listener(std::make_shared<ScriptedMiddleware>(
          log, [asked, reply](const Json&) mutable -> std::optional<std::string> {
            if (std::exchange(asked, true)) return std::nullopt;
            return reply;
          }));
      first = false;  // the handler is not asked about the intent itself
    }
    auto tool = std::make_shared<RecordingTool>(log, "search", Json("ran"));
    engine->register_tool("search", tool);
    queue(*engine, row.kind, row.payload);

    EXPECT_EQ(outcome_text(run_batch(*engine)), row.outcome) << row.name;
    EXPECT_EQ(turn_results_of(*engine), row.results) << row.name;
    std::vector<std::string> heard;
    for (const std::string& line : log.lines()) {
      // Any tool line means the hook's answer did not stop the call.
      if (line.starts_with("tool ")) ADD_FAILURE() << row.name << ": the tool ran";
      if (line.starts_with("handler ")) heard.push_back(line);
    }
    if (row.middleware_answer == nullptr) heard.erase(heard.begin());  // the intent itself
    EXPECT_EQ(heard, row.notices) << row.name;
    // Each row emits exactly one stream event, however the hook answered.
    EXPECT_EQ(engine->state().stream_events->last_seq(), 1u) << row.name;
  }
}

// A tool's error becomes the call's recorded result and does not fail the batch. ghost and throws
// were queued without args, so their arguments print as null.
TEST(EngineIntentBatch, FailedToolsBecomeResultsAfterTheHooksHeard) {
  Log log;
  const auto engine = engine_from(agent_text("a", kTools));
  engine->set_intent_listener(std::make_shared<ScriptedHandler>(log, nullptr));
  // A "swallow" answer to the error event changes nothing.
  engine->set_middleware_listener(std::make_shared<ScriptedMiddleware>(
      log, [](const Json&) { return std::optional<std::string>(R"({"swallow": true})"); }));
  engine->register_tool("flaky", std::make_shared<RecordingTool>(log, "flaky",
                                                                 std::unexpected("ValueError: boom")));
  queue(*engine, "tool_call", R"({"type": "flaky", "args": {}})");
  queue(*engine, "tool_call", R"({"type": "ghost"})");

  // Registered after queuing; the batch still finds it, so the lookup happens when the batch runs.
  engine->register_tool("throws", std::make_shared<ThrowingTool>());
  queue(*engine, "tool_call", R"({"type": "throws"})");

  EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
  EXPECT_EQ(turn_results_of(*engine),
            (std::vector<std::string>{R"(flaky {} {"error":"ValueError: boom"})",
                                      R"(ghost null {"error":"Tool 'ghost' is not registered"})",
                                      R"(throws null {"error":"Tool 'throws' panicked"})"}));
  // Each failure is heard as an intent, by the handler, then as an error event.
  for (const char* tool : {"flaky", "ghost"}) {
    // The notice wording differs from the recorded result for an unregistered tool: "Tool not
    // found: ghost" here, "Tool 'ghost' is not registered" in the turn.
    const std::string message = tool == std::string("flaky") ? "ValueError: boom" : "Tool not found: ghost";
    const std::string notice = R"({"tool":")" + std::string(tool) + R"(","message":")" + message + R"("})";
    std::vector<std::string> failures;
    for (const std::string& line : log.lines()) {
      // Picks the lines that mention both tool_error and this tool's name; the throws tool is not
      // checked in this loop.
      if (line.find("tool_error") != std::string::npos && line.find(tool) != std::string::npos) {
        failures.push_back(line);
      }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "middleware intent tool_error " + notice + " raw=null",
                            "handler tool_error " + notice + " a",
                            R"(middleware error {"kind":"tool_error","tool":")" + std::string(tool) +
                                R"(","message":")" + message + R"("})",
                        }));
  }
}

// The workflow calls search with "w" and then nope, which fails. The third queued call still runs,
// but the batch ends with that error.
TEST(EngineIntentBatch, JoinedCallsAllRunAndTheFirstErrorInQueueOrderEndsTheBatch) {
  Log log;
  const auto engine = engine_from(agent_text(
      "a", std::string(kTools) + R"(, "workflows": [{"flowName": "broken", "returns": "string",
        "body": [["functionCall", "search", [["literal", "w"]]], ["functionCall", "nope", []]]}])"));
  engine->set_intent_listener(std::make_shared<ScriptedHandler>(log, nullptr));
  engine->register_tool("search", std::make_shared<RecordingTool>(log, "search", Json("found")));
  // A record from before the batch. The last check shows the failed batch left it as the only one.
  engine->state().turn->with([](TurnState& turn) { turn.results.push_back({CallKind::Tool, "old", 1, 2}); });
  queue(*engine, "tool_call", R"({"type": "search", "args": {"query": "first"}})");
  queue(*engine, "workflow_call", R"({"type": "broken", "args": {}})");
  queue(*engine, "tool_call", R"({"type": "search", "args": {"query": "third"}})");

  EXPECT_EQ(outcome_text(run_batch(*engine)), "error: Unknown function or tool: nope");
  std::vector<std::string> tools, notices;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("tool ")) tools.push_back(line);
    if (line.find("_result") != std::string::npos) notices.push_back(line);
  }
  // Every call ran, the host saw them in queue order; only the first outcome was announced.
  // The workflow binds its one argument to the first parameter in byte order.
  EXPECT_EQ(tools, (std::vector<std::string>{R"(tool search {"query":"first"})",
                                             R"(tool search {"limit":"w"})",
                                             R"(tool search {"query":"third"})"}));
  EXPECT_EQ(notices, std::vector<std::string>{
                         R"(handler tool_result {"name":"search","args":{"query":"first"},"result":"found"} a)"});
  // The failed batch recorded none of its calls, not even the successful first one.
  EXPECT_EQ(turn_results_of(*engine), std::vector<std::string>{"old 1 2"});
}

// Each call holds the tool for 5 ms. overlapped staying false shows no two calls ran at once, and
// on_runtime_worker staying false shows none blocked a runtime worker. The workflow's two calls
// come at its place in the queue.
TEST(EngineIntentBatch, TheHostSeesTheBatchsToolCallsOneAtATimeInQueueOrder) {
  Log log;
  const auto engine = engine_from(agent_text(
      "a", std::string(kTools) + R"(, "workflows": [{"flowName": "twice", "returns": "string",
        "body": [["functionCall", "flaky", [["literal", "w1"]]], ["functionCall", "flaky", [["literal", "w2"]]]]}])"));
  auto tool = std::make_shared<RecordingTool>(log, "flaky", Json("ok"), std::chrono::milliseconds(5));
  engine->register_tool("flaky", tool);
  queue(*engine, "tool_call", R"({"type": "flaky", "args": 1})");
  queue(*engine, "workflow_call", R"({"type": "twice", "args": {}})");
  queue(*engine, "tool_call", R"({"type": "flaky", "args": 2})");
  queue(*engine, "tool_call", R"({"type": "flaky", "args": 3})");

  EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
  EXPECT_FALSE(tool->overlapped.load());
  EXPECT_FALSE(tool->on_runtime_worker.load());
  // "flaky" declares no parameters: a single argument reaches it as it is.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"tool flaky 1", R"(tool flaky "w1")",
                                                   R"(tool flaky "w2")", "tool flaky 2", "tool flaky 3"}));
  // The workflow is recorded once, as workflow:twice with its args and the value of its last
  // statement, "ok".
  EXPECT_EQ(turn_results_of(*engine), (std::vector<std::string>{"flaky 1 \"ok\"", "workflow:twice {} \"ok\"",
                                                                "flaky 2 \"ok\"", "flaky 3 \"ok\""}));
}

// Counts the host calls running at once, from any thread.
struct Overlap {
  std::atomic<int> running = 0;
  std::atomic<bool> seen = false;

  // One host call: logged, and holding its thread a moment to widen the window of an overlap.
  void call(Log& log, const std::string& line) {
    // fetch_add returns the count before this call; non-zero means another host call, tool or
    // hook, was still in progress.
    if (running.fetch_add(1) != 0) seen = true;
    log.add(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.fetch_sub(1);
  }
};

// Hooks whose host code runs on a blocking thread while the run waits, as a host's plain
// functions do.
class BlockingHandler : public IntentHandler {
 public:
  BlockingHandler(Log& log, Overlap& overlap) : log_(log), overlap_(overlap) {}
  asio::awaitable<IntentHookAnswer> call(std::string intent, Json value, std::string) override {
    // The log line is built before the hand-off and captured by value, so the blocking thread owns
    // its copy.
    auto work = [this, line = "handler " + intent + " " + json::compact(value)] {
      overlap_.call(log_, line);
      return 0;
    };
    // The coroutine waits here until the work has run on a blocking thread.
    co_await runtime::run_blocking(std::move(work));
    co_return IntentHookAnswer{};
  }

 private:
  Log& log_;
  Overlap& overlap_;
};

class BlockingMiddleware : public MiddlewareCallback {
 public:
  BlockingMiddleware(Log& log, Overlap& overlap) : log_(log), overlap_(overlap) {}
  asio::awaitable<std::optional<std::string>> call(std::string payload) override {
    const Json event = json_of(payload);
    // Only the event type, and an intent's name, are logged, so the expected lines do not depend
    // on payload details.
    std::string line = "middleware " + event["type"].get<std::string>();
    if (event["type"] == "intent") line += " " + event["name"].get<std::string>();
    auto work = [this, line] {
      overlap_.call(log_, line);
      return 0;
    };
    co_await runtime::run_blocking(std::move(work));
    co_return std::nullopt;
  }

 private:
  Log& log_;
  Overlap& overlap_;
};

// Goes through the same Overlap as the hooks, so a tool running at the same time as a hook call is
// caught too.
class OverlapTool : public ToolCallback {
 public:
  OverlapTool(Log& log, Overlap& overlap, std::string name, std::expected<Json, std::string> answer)
      : log_(log), overlap_(overlap), name_(std::move(name)), answer_(std::move(answer)) {}
  std::expected<Json, std::string> call(const Json& arguments) override {
    overlap_.call(log_, "tool " + name_ + " " + json::compact(arguments));
    return answer_;
  }

 private:
  Log& log_;
  Overlap& overlap_;
  std::string name_;
  std::expected<Json, std::string> answer_;
};

TEST(EngineIntentBatch, EveryHostCallOfABatchTakesItsTurnInOrder) {
  // Tools and hooks alike run off the run's strand; still the host hears one call at a time, and
  // a failed tool's reports come right after it, before the next call's tool.
  for (int round = 0; round < 4; ++round) {
    Log log;
    Overlap overlap;
    const auto engine = engine_from(agent_text("a", kTools));
    engine->set_intent_listener(std::make_shared<BlockingHandler>(log, overlap));
    engine->set_middleware_listener(std::make_shared<BlockingMiddleware>(log, overlap));
    engine->register_tool("bad", std::make_shared<OverlapTool>(log, overlap, "bad",
                                                               std::unexpected("ValueError: no")));
    engine->register_tool("good", std::make_shared<OverlapTool>(log, overlap, "good", Json("ok")));
    queue(*engine, "tool_call", R"({"type": "bad", "args": 1})");
    queue(*engine, "tool_call", R"({"type": "good", "args": 2})");
    queue(*engine, "tool_call", R"({"type": "bad", "args": 3})");

    EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
    EXPECT_FALSE(overlap.seen.load());
    // The two lines each queued intent produces when it is heard: middleware first, then the
    // handler.
    const auto asked = [](const char* name, int n) {
      return std::vector<std::string>{
          "middleware intent tool_call",
          "handler tool_call " + std::string(R"({"type":")") + name + R"(","args":)" +
              std::to_string(n) + "}"};
    };
    // What a failed tool produces right after it runs: the tool_error intent to the middleware and
    // the handler, then the error event.
    const std::vector<std::string> failed = {
        "middleware intent tool_error",
        R"(handler tool_error {"tool":"bad","message":"ValueError: no"})", "middleware error"};
    // Expected order: all three intents are heard first, then the tools run in queue order, each
    // bad one followed by its failure reports, then come the result notices.
    std::vector<std::string> expected;
    for (const auto& part : {asked("bad", 1), asked("good", 2), asked("bad", 3)}) {
      expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.push_back("tool bad 1");
    expected.insert(expected.end(), failed.begin(), failed.end());
    expected.push_back("tool good 2");
    expected.push_back("tool bad 3");
    expected.insert(expected.end(), failed.begin(), failed.end());
    // Result notices come last, one per call in queue order. Failed calls are included, with their
    // error object as the result.
    for (const auto& [name, n, result] :
         {std::tuple("bad", 1, R"({"error":"ValueError: no"})"), std::tuple("good", 2, R"("ok")"),
          std::tuple("bad", 3, R"({"error":"ValueError: no"})")}) {
      expected.push_back("middleware intent tool_result");
      expected.push_back("handler tool_result " + std::string(R"({"name":")") + name +
                         R"(","args":)" + std::to_string(n) + R"(,"result":)" + result + "}");
    }
    EXPECT_EQ(log.lines(), expected) << "round " << round;
  }
}

// Each row is the body of one workflow named flow. Rows whose result starts with "error: " expect
// the batch itself to fail with that message.
TEST(EngineIntentBatch, WorkflowsBindArgumentsAndCallToolsWhereTheBatchCallsThem) {
  struct Row {
    const char* name;
    const char* body;  // statements
    const char* args;
    const char* result;           // the recorded result, or "error: ..."
    std::vector<std::string> tools;  // what the tools received
  };
  // In the first row the two literals bind to limit and query in byte order. The undeclared tool
  // echo gets a single argument as is, no arguments as [], and several as an array.
  const Row rows[] = {
      {"parameters bound in byte order", R"([["functionCall", "search", [["literal", 1], ["literal", 2]]]])", "{}",
       R"("found")", {R"(tool search {"limit":1,"query":2})"}},
      {"extra arguments dropped, missing ones absent",
       R"([["functionCall", "search", []], ["functionCall", "search", [["literal", 1], ["literal", 2], ["literal", 3]]]])",
       "{}", R"("found")", {"tool search {}", R"(tool search {"limit":1,"query":2})"}},
      {"undeclared tool: one argument as is, others as an array",
       R"([["functionCall", "echo", [["literal", "s"]]], ["functionCall", "echo", []], ["functionCall", "echo", [["literal", 1], ["literal", 2]]]])",
       "{}", "[]", {R"(tool echo "s")", "tool echo []", "tool echo [1,2]"}},
      {"arguments and context are variables, the last value is the result",
       R"([["variableDeclaration", "x", ["varRef", "topic"]], ["return", ["varRef", "context"]], ["varRef", "x"]])",
       R"({"topic": "t", "context": "mine"})", R"("t")", {}},
      {"no ctx in a workflow", R"([["varRef", "ctx"]])", "null", "error: Variable not found: ctx", {}},
      {"a raising tool ends the body", R"([["functionCall", "broken", []], ["functionCall", "echo", [["literal", 1]]]])",
       "{}", "error: Tool execution error [broken]: RuntimeError: no", {}},
      {"a marker flag that is not true is a plain value",
       R"([["literal", {"__requires_async_helper_call": "true", "helper_name": "w"}]])", "{}",
       R"({"__requires_async_helper_call":"true","helper_name":"w"})", {}},
      {"empty body", "[]", "{}", "null", {}},
      {"a throwing tool is the tool's error", R"([["functionCall", "throws", []]])", "{}",
       "error: Tool execution error [throws]: Tool 'throws' panicked", {}},
      {"a parallel branch calls tools too",
       R"([["parallel", [["functionCall", "echo", [["literal", 1]]], ["functionCall", "search", [["literal", 2]]]]]])",
       "{}", R"([[],"found"])", {"tool echo 1", R"(tool search {"limit":2})"}},
  };
  for (const Row& row : rows) {
    Log log;
    const auto engine = engine_from(agent_text(
        "a", std::string(kTools) + R"(, "workflows": [{"flowName": "flow", "returns": "string", "body": )" +
                 row.body + "}]"));
    auto search = std::make_shared<RecordingTool>(log, "search", Json("found"));
    auto echo = std::make_shared<RecordingTool>(log, "echo", json_of("[]"));
    engine->register_tool("search", search);
    engine->register_tool("echo", echo);
    // broken answers with an error, and its log lines are filtered out below. So the raising-tool
    // row expects no tool line at all: echo never runs after it.
    engine->register_tool("broken", std::make_shared<RecordingTool>(log, "broken", std::unexpected("RuntimeError: no")));
    engine->register_tool("throws", std::make_shared<ThrowingTool>());
    engine->set_context(json_of(R"({"user": "u"})"));
    queue(*engine, "workflow_call", R"({"type": "flow", "args": )" + std::string(row.args) + "}");

    const Result<IntentBatchOutcome> outcome = run_batch(*engine);
    if (std::string_view(row.result).starts_with("error: ")) {
      EXPECT_EQ(outcome_text(outcome), row.result) << row.name;
    } else {
      EXPECT_EQ(outcome_text(outcome), "-A-") << row.name;
      const std::vector<std::string> results = turn_results_of(*engine);
      ASSERT_EQ(results.size(), 1u) << row.name;
      // The single record is labelled workflow:flow, followed by the row's args compacted and the
      // body's result.
      EXPECT_EQ(results[0], "workflow:flow " + json::compact(json_of(row.args)) + " " + row.result) << row.name;
    }
    std::vector<std::string> tools;
    for (const std::string& line : log.lines()) {
      if (!line.starts_with("tool broken")) tools.push_back(line);
    }
    std::vector<std::string> expected = row.tools;
    if (std::string_view(row.name).starts_with("a parallel")) {  // branches run at once
      std::sort(tools.begin(), tools.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(tools, expected) << row.name;
    // Tools called from a workflow must also run on a blocking thread that knows its task, and
    // never on a runtime worker.
    EXPECT_FALSE(search->on_runtime_worker || echo->on_runtime_worker) << row.name;
    EXPECT_FALSE(search->off_the_pool || echo->off_the_pool) << row.name;
  }
}

// A workflow_call without a type is recorded as a result with the error "Workflow not found: ". An
// unknown helper instead fails the whole batch.
TEST(EngineIntentBatch, AnUnknownWorkflowIsAResultAndAnUnknownHelperAnError) {
  const auto engine = engine_from(agent_text("a"));
  queue(*engine, "workflow_call", R"({"args": {"k": 1}})");
  EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
  EXPECT_EQ(turn_results_of(*engine),
            std::vector<std::string>{R"(workflow: {"k":1} {"error":"Workflow not found: "})"});

  // A known stack, to compare against after the failing batch.
  engine->state().session->with([](session::SessionState& state) { state.stack = {"a"}; });
  queue(*engine, "helper_call", R"({"type": "ghost", "args": {}})");
  queue(*engine, "tool_call", R"({"type": "never"})");
  EXPECT_EQ(outcome_text(run_batch(*engine)), "error: Unknown helper: ghost");
  // The stack is left as it was; the tool queued beside it never ran.
  EXPECT_EQ(engine->state().session->with([](session::SessionState& state) { return state.stack; }),
            std::vector<std::string>{"a"});
  // Still only the workflow record from the first batch.
  EXPECT_EQ(turn_results_of(*engine).size(), 1u);
}

// The middleware's answer to the tool_result notice changes what the handler hears to 5, but not
// the recorded result.
TEST(EngineIntentHooks, NotificationsPassTheMiddlewaresReplacementToTheHandler) {
  Log log;
  const auto engine = engine_from(agent_text("a", kTools));
  engine->set_intent_listener(std::make_shared<ScriptedHandler>(log, nullptr));
  engine->set_middleware_listener(std::make_shared<ScriptedMiddleware>(
      log, [](const Json& event) -> std::optional<std::string> {
        if (event["name"] == "tool_result") return R"({"skip": false, "result": 5})";
        return std::nullopt;
      }));
  engine->register_tool("search", std::make_shared<RecordingTool>(log, "search", Json("found")));
  queue(*engine, "tool_call", R"({"_raw": "[tool_call: search]", "type": "search", "args": {}})");
  EXPECT_EQ(outcome_text(run_batch(*engine)), "-A-");
  std::vector<std::string> hooks;
  for (const std::string& line : log.lines()) {
    if (!line.starts_with("tool ")) hooks.push_back(line);
  }
  // The middleware sees the intent with _raw, and raw shows that value. The handler gets the
  // intent without _raw and with its members reordered, and notices carry raw null.
  EXPECT_EQ(hooks, (std::vector<std::string>{
                       R"(middleware intent tool_call {"_raw":"[tool_call: search]","type":"search","args":{}} raw="[tool_call: search]")",
                       R"(handler tool_call {"args":{},"type":"search"} a)",
                       R"(middleware intent tool_result {"name":"search","args":{},"result":"found"} raw=null)",
                       R"(handler tool_result {"name":"search","args":{},"result":5} a)",
                   }));
  // The model still sees what the tool returned.
  EXPECT_EQ(turn_results_of(*engine), std::vector<std::string>{R"(search {} "found")"});
}

}  // namespace
}  // namespace tolvane::engine
