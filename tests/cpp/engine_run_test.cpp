// The run's pure pieces (model configuration, call options, structured output, stack helpers)
// and a few run paths against a scripted driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/execution/results.h"
#include "engine/run/middleware_hook.h"
#include "engine/run/run_support.h"
#include "engine/run/turn_text.h"
#include "engine_test_support.h"
#include "json/equal.h"
#include "providers/gemini_contents.h"
#include "providers/openai_messages.h"
#include "runtime_test_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_text;
using testing::engine_from;
using testing::json_of;

std::string outcome_text(const Result<ResolvedModelConfig>& resolved) {
  if (!resolved) return "error: " + resolved.error().message();
  Json out = Json::array({resolved->provider_text, resolved->provider_id, resolved->model_name,
                          resolved->config ? *resolved->config : Json("<none>")});
  return json::compact(out);
}

TEST(RunModelConfig, ResolvesProviderIdModelAndOptions) {
  struct Row {
    const char* name;
    std::string ir;
    const char* expected;
  };
  const auto with_model = [](const char* model) {
    return agent_text("a", "").replace(agent_text("a", "").find(R"({"type": "openai", "modelName": "m"})"),
                                       std::string(R"({"type": "openai", "modelName": "m"})").size(),
                                       model);
  };
  const std::vector<Row> rows = {
      {"openai with config",
       with_model(R"({"type": "openai", "modelName": "gpt", "config": {"type": "literal", "value": {"t": 1}}})"),
       R"(["openai","openai","gpt",{"t":1}])"},
      {"groq without config", with_model(R"({"type": "groq", "modelName": "l"})"),
       R"(["groq","groq","l","<none>"])"},
      {"custom under its own id",
       with_model(R"({"type": "custom", "id": "local", "url": "http://x", "modelName": "c"})"),
       R"(["custom","local","c","<none>"])"},
      {"model reference", with_model(R"({"type": "modelRef", "name": "fast"})"),
       R"(["gemini","gemini","fast","<none>"])"},
      {"no configuration", R"({"name": "a"})", "error: Missing configuration: No model config"},
      {"no default configuration", R"({"name": "a", "modelConfig": [{}]})",
       "error: Missing configuration: No default config"},
  };
  for (const Row& row : rows) {
    const std::shared_ptr<Engine> engine = engine_from(row.ir);
    const eval::Evaluator evaluator(engine->state().ir);
    eval::Scope scope;
    EXPECT_EQ(outcome_text(resolve_model_config(engine->state().ir, evaluator, scope)), row.expected)
        << row.name;
  }
}

TEST(RunCallOptions, NativeDeclarationsByProvider) {
  providers::NativeToolRegistry with_tools;
  with_tools.output_schema = json_of(R"({"type": "object"})");
  with_tools.tools.insert_or_assign(
      "tool_search", providers::NativeToolDef{"tool_search", "search", std::nullopt,
                                              json_of(R"({"type": "object"})"),
                                              session::CallKind::Tool});
  providers::NativeToolRegistry output_only;
  output_only.output_schema = json_of(R"({"type": "object"})");
  const std::optional<Json> config = json_of(R"({"temperature": 0.1})");
  struct Row {
    const char* id;
    const providers::NativeToolRegistry* registry;
    std::optional<Json> config;
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows = {
      {"gemini", &with_tools, config, {"temperature", kNativeToolsKey, kNativeOutputSchemaKey}},
      {"openai", &with_tools, config, {"temperature", kNativeToolsKey}},
      {"groq", &output_only, std::nullopt, {kNativeOutputSchemaKey}},
      {"custom", &with_tools, std::nullopt, {kNativeToolsKey}},
      {"local", &with_tools, config, {"temperature"}},
      {"gemini", &output_only, std::nullopt, {kNativeOutputSchemaKey}},
  };
  for (const Row& row : rows) {
    const Json options = native_call_options(row.config, row.id, *row.registry);
    std::vector<std::string> keys;
    for (const auto& [key, value] : options.items()) keys.push_back(key);
    EXPECT_EQ(keys, row.keys) << row.id;
  }
  // A configuration that is not an object cannot carry the declarations.
  EXPECT_EQ(json::compact(native_call_options(Json("x"), "openai", with_tools)), R"("x")");
}

TEST(RunStructuredOutput, WrapsIntoTypeAndResponse) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {R"({"type": "Plan", "response": 1, "__variant": "x"})",
       R"({"type":"Plan","response":1,"__variant":"x"})"},
      {R"({"type": "Plan", "steps": 2})", R"({"type":"Output","response":{"type":"Plan","steps":2}})"},
      {R"({"__variant": "Refund", "a": 1, "b": 2})", R"({"type":"Refund","response":{"b":2,"a":1}})"},
      {R"({"__variant": 7, "a": 1})", R"({"type":"Output","response":{"a":1}})"},
      {"[1, 2]", R"({"type":"Output","response":[1,2]})"},
      {R"("text")", R"({"type":"Output","response":"text"})"},
      {"null", R"({"type":"Output","response":null})"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(json::compact(wrap_structured_output(json_of(input))), expected) << input;
  }
}

TEST(RunStructuredOutput, LlmEndResponseCarriesTheMetadata) {
  session::TurnMetadata metadata;
  metadata.turn_index = 3;
  metadata.model = "m";
  const std::string meta = json::compact(metadata.to_json_value());
  const std::vector<std::pair<const char*, std::string>> rows = {
      {R"({"metadata": 1, "text": "a"})", R"({"metadata":)" + meta + R"(,"text":"a"})"},
      {R"({"text": "a"})", R"({"text":"a","metadata":)" + meta + "}"},
      {R"("plain")", R"({"text":"plain","metadata":)" + meta + "}"},
      {"null", R"({"value":null,"metadata":)" + meta + "}"},
      {"[1]", R"({"value":[1],"metadata":)" + meta + "}"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(json::compact(llm_end_response(json_of(input), metadata)), expected) << input;
  }
}

TEST(RunHelpers, StripRawKeyMovesTheLastMemberIntoItsPlace) {
  EXPECT_EQ(json::compact(strip_raw_key(json_of(R"({"_raw": "[x]", "a": 1, "b": 2})"))),
            R"({"b":2,"a":1})");
  EXPECT_EQ(json::compact(strip_raw_key(json_of(R"({"a": 1})"))), R"({"a":1})");
  EXPECT_EQ(json::compact(strip_raw_key(json_of(R"(["_raw"])"))), R"(["_raw"])");
}

TEST(RunHelpers, SaveHelperStackTakesTheEntriesAfterTheRoot) {
  const std::shared_ptr<Engine> engine = engine_from(agent_text("root"));
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>>>
      rows = {{{}, std::nullopt}, {{"root"}, std::nullopt}, {{"root", "a", "b"}, {{"a", "b"}}}};
  for (const auto& [stack, helpers] : rows) {
    engine->state().active_helpers->with([](auto& held) { held = std::vector<std::string>{"stale"}; });
    engine->state().session->with([&](session::SessionState& state) {
      state.stack = stack;
      engine->state().helpers_from_stack(state);
    });
    EXPECT_EQ(engine->state().active_helpers->with([](auto& held) { return held; }), helpers)
        << stack.size();
  }
}

// ---- the hook runner ----

// Answers every event, or only the events of one type.
class AnsweringHook : public MiddlewareCallback {
 public:
  explicit AnsweringHook(std::optional<std::string> answer, std::string only_type = "")
      : answer_(std::move(answer)), only_type_(std::move(only_type)) {}
  asio::awaitable<std::optional<std::string>> call(std::string payload) override {
    const bool answers =
        only_type_.empty() || payload.starts_with(R"({"type":")" + only_type_ + R"(")");
    payloads.push_back(std::move(payload));
    co_return answers ? answer_ : std::nullopt;
  }
  std::vector<std::string> payloads;

 private:
  std::optional<std::string> answer_;
  std::string only_type_;
};

TEST(RunMiddlewareHook, SendsCompactTextAndReadsTheAnswer) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows = {
      {std::nullopt, std::nullopt}, {" {\"a\": 1}\n", R"({"a":1})"}, {"7", "7"},
      {"not json", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& [answer, expected] : rows) {
    auto hook = std::make_shared<AnsweringHook>(answer);
    std::optional<Json> got = tolvane::testing::run_for(
        run_middleware_hook(json_of(R"({"type": "x", "v": [1, 2]})"), hook));
    EXPECT_EQ(hook->payloads, std::vector<std::string>{R"({"type":"x","v":[1,2]})"});
    EXPECT_EQ(got ? std::optional(json::compact(*got)) : std::nullopt, expected)
        << answer.value_or("<none>");
  }
  EXPECT_FALSE(tolvane::testing::run_for(run_middleware_hook(Json::object(), nullptr)));
}

// ---- runs against a scripted driver ----

// Runs before the stream hands out its item of that number (from 0): the host acting while a
// call streams.
using BeforeItem = std::function<void(std::size_t)>;

// With `at_hand`, every item counts as read already (a reader that fell behind): the text items
// behind the one handed out can be joined onto it.
class ListSource : public providers::DriverEventStream::Source {
 public:
  ListSource(std::vector<providers::DriverItem> items, BeforeItem before, bool at_hand)
      : items_(items.begin(), items.end()), before_(std::move(before)), at_hand_(at_hand) {}
  asio::awaitable<std::optional<providers::DriverItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    if (before_) before_(handed_out_);
    ++handed_out_;
    providers::DriverItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  void join_ready_text(std::string& text) override {
    if (at_hand_) providers::take_leading_text(items_, text);
  }

 private:
  std::deque<providers::DriverItem> items_;
  BeforeItem before_;
  const bool at_hand_;
  std::size_t handed_out_ = 0;
};

// Each call takes the next scripted answer: an error text, or the items of a stream.
class ScriptedDriver : public testing::IdleDriver {
 public:
  using Answer = std::expected<std::vector<providers::DriverItem>, std::string>;
  explicit ScriptedDriver(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

  asio::awaitable<std::expected<providers::DriverEventStream, std::string>> stream_generate(
      std::string model, std::vector<session::ChatMessage> messages, std::optional<Json>,
      std::optional<Json>, std::optional<std::string>) const override {
    calls.emplace_back(std::move(model), messages.size());
    requests.push_back(messages);
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (!answer) co_return std::unexpected(answer.error());
    co_return providers::DriverEventStream(
        std::make_unique<ListSource>(std::move(*answer), before_item, items_at_hand));
  }

  mutable std::vector<std::pair<std::string, std::size_t>> calls;  // model, message count
  mutable std::vector<std::vector<session::ChatMessage>> requests;
  BeforeItem before_item;  // for the items of every stream
  bool items_at_hand = false;  // every item of a stream is read at once

 private:
  mutable std::deque<Answer> answers_;
};

providers::DriverItem text_item(std::string text) {
  return providers::DriverEvent{providers::DriverEvent::Text{std::move(text)}};
}

std::vector<std::string> turn_texts(Engine& engine) {
  return engine.state().session->with([](session::SessionState& state) {
    std::vector<std::string> out;
    for (const session::Turn& turn : state.turns) out.push_back(turn.input + " -> " + turn.model_response);
    return out;
  });
}

TEST(RunLoop, WithoutADriverTheRunFailsBeforeAnyCall) {
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "No driver configured for engine");
  EXPECT_EQ(turn_texts(*engine),
            std::vector<std::string>{"hi -> (error: No driver configured for engine)"});
}

TEST(RunLoop, ForcedRestartFromRunStartKeepsTheInputTurn) {
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  auto driver = std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
      std::unexpected(std::string("boom")), std::vector<providers::DriverItem>{text_item("answer")}});
  engine->register_driver("openai", driver);
  engine->set_middleware_listener(std::make_shared<AnsweringHook>(
      R"({"forceStart": "run_start", "model": "m2"})", "error"));
  const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
  ASSERT_TRUE(ran) << ran.error().message();
  // The restarted call sees the user's input again: system prompt and input.
  EXPECT_EQ(driver->calls, (std::vector<std::pair<std::string, std::size_t>>{{"m", 2}, {"m2", 2}}));
  EXPECT_EQ(turn_texts(*engine), std::vector<std::string>{"hi -> answer"});
}

TEST(RunLoop, ARestartFromRunStartOfARunWithoutInputAnswersTheSameTurn) {
  // The restart clears the session; the turn the run answers again goes back in, so the retried
  // request still asks it, and the run's answer goes there.
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  auto driver = std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
      std::vector<providers::DriverItem>{text_item("first")}, std::unexpected(std::string("boom")),
      std::vector<providers::DriverItem>{text_item("again")}});
  engine->register_driver("openai", driver);
  ASSERT_TRUE(tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt)));
  engine->set_middleware_listener(
      std::make_shared<AnsweringHook>(R"({"forceStart": "run_start"})", "error"));
  const Result<void> ran = tolvane::testing::run_for(engine->run(std::nullopt, std::nullopt));
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(driver->requests.size(), 3u);
  EXPECT_EQ(json::compact(providers::openai_messages(driver->requests[2])),
            json::compact(providers::openai_messages(driver->requests[1])));
  EXPECT_EQ(turn_texts(*engine), std::vector<std::string>{"hi -> again"});
}

TEST(RunLoop, ARefusalAfterTheRunBeganIsAFailureOfTheRun) {
  // A run_start hook that replaces the session with one that has nothing to answer: the hook
  // ran and the session changed, so the refusal is no longer "nothing changed".
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  engine->register_driver("openai", std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
                                        std::vector<providers::DriverItem>{text_item("first")}}));
  ASSERT_TRUE(tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt)));
  engine->set_middleware_listener(std::make_shared<AnsweringHook>(
      R"({"session": {"stack": [], "turns": []}})", "run_start"));
  const Result<void> ran = tolvane::testing::run_for(engine->run(std::nullopt, std::nullopt));
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().get_if<EngineError::RunRefused>(), nullptr);
  EXPECT_EQ(ran.error().message().rfind("Nothing to answer", 0), 0u) << ran.error().message();
}

// A run that resumes a helper gives it its input, which the helper's own run checks by its own
// provider's rule. Without a sub-engine start listener the run refuses what the helper would
// refuse before it sends or changes anything, no hook called; with one, the listener was called
// first, and the helper's refusal fails the run.
TEST(RunLoop, AResumedHelpersRefusalComesBeforeTheRunBegins) {
  struct Row {
    const char* name;
    const char* helper_provider;
    std::vector<std::string> stack;
    std::optional<Json> input;
    bool start_listener;
    std::string outcome;  // "ok", "refused: {text}" or "failed: {text}"
    std::string root_provider = "openai";
  };
  const std::string needs = kGeminiNeedsInput;
  const std::string nothing = kGeminiNothingToAnswer;
  const std::vector<std::string> resumes = {"a", "courier"};
  const Json empty_part = json_of(R"([{"type": "text", "text": ""}])");
  const std::vector<Row> rows = {
      {"gemini, an empty text", "gemini", resumes, Json(""), false, "refused: " + needs},
      {"gemini, an empty part", "gemini", resumes, empty_part, false, "refused: " + needs},
      {"gemini, no input", "gemini", resumes, std::nullopt, false, "refused: " + nothing},
      // The courier resumes the helper after it, so it gets no input and has nothing to answer.
      {"gemini, a helper after it", "gemini", {"a", "courier", "other"}, Json("hi"), false,
       "refused: " + nothing},
      {"openai, a helper after it", "openai", {"a", "courier", "other"}, Json("hi"), false,
       std::string("refused: ") + kNothingToAnswer},
      {"gemini, with a start listener", "gemini", resumes, Json(""), true, "failed: " + needs},
      {"gemini, a text", "gemini", resumes, Json("hi"), false, "ok"},
      {"openai, an empty text", "openai", resumes, Json(""), false, "ok"},
      {"openai, an empty part", "openai", resumes, empty_part, false, "ok"},
      // A helper the agent does not declare fails in the run, as before, whatever the input.
      {"an unknown helper", "gemini", {"a", "ghost"}, Json(""), false,
       "failed: Unknown helper: ghost"},
      {"an unknown helper, on gemini", "gemini", {"a", "ghost"}, Json(""), false,
       "failed: Unknown helper: ghost", "gemini"},
      {"an unknown helper, no input", "gemini", {"a", "ghost"}, std::nullopt, false,
       std::string("refused: ") + kNothingToAnswer},
  };
  for (const Row& row : rows) {
    const std::string helper_model =
        std::string(R"({"type": ")") + row.helper_provider + R"(", "modelName": "courier-model"})";
    std::string agent = agent_text(
        "a", R"("helpers": [{"name": "courier", "modelConfig": [{"defaultConfig": {"model": )" +
                 helper_model +
                 R"(, "prompt": {"type": "literal", "value": "C"}}}]}],
                 "helperHandoff": {"courier": "user"})");
    const std::string root_model = R"({"type": "openai", "modelName": "m"})";
    agent.replace(agent.find(root_model), root_model.size(),
                  R"({"type": ")" + row.root_provider + R"(", "modelName": "m"})");
    const std::shared_ptr<Engine> engine = engine_from(agent);
    auto driver = std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
        std::vector<providers::DriverItem>{text_item("Tuesday.")}});
    engine->register_driver("openai", driver);
    engine->register_driver("gemini", driver);
    auto hook = std::make_shared<AnsweringHook>(std::nullopt);
    engine->set_middleware_listener(hook);
    if (row.start_listener) {
      engine->set_sub_engine_start_listener(std::make_shared<testing::NoSubEngineStart>());
    }
    Json document =
        json_of(R"({"turns": [{"input": "hi", "model_response": "[helper_call: courier]"}]})");
    document["stack"] = Json(row.stack);
    ASSERT_TRUE(engine->import_session(json::compact(document))) << row.name;
    const std::string before = *engine->export_session();

    const Result<void> ran = tolvane::testing::run_for(engine->run(row.input, std::nullopt));
    std::string outcome = "ok";
    if (!ran) {
      const bool refused = ran.error().get_if<EngineError::InvalidInput>() != nullptr;
      outcome = (refused ? "refused: " : "failed: ") + ran.error().message();
    }
    EXPECT_EQ(outcome, row.outcome) << row.name;
    if (outcome.starts_with("refused")) {
      EXPECT_EQ(*engine->export_session(), before) << row.name;
      EXPECT_TRUE(hook->payloads.empty()) << row.name;
    }
    const std::vector<std::pair<std::string, std::size_t>> asked =
        outcome == "ok" ? std::vector<std::pair<std::string, std::size_t>>{{"courier-model", 2}}
                        : std::vector<std::pair<std::string, std::size_t>>{};
    EXPECT_EQ(driver->calls, asked) << row.name;
  }
}

TEST(RunLoop, ARunsForcedRestartsDoNotCountAgainstTheNextRun) {
  // The first run spends its five restarts and fails at its sixth failure; the next run's three
  // restarts are its own, as on a fresh engine.
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  std::vector<ScriptedDriver::Answer> answers(6, std::unexpected(std::string("boom")));
  answers.insert(answers.end(), 3, std::unexpected(std::string("boom")));
  answers.push_back(std::vector<providers::DriverItem>{text_item("answer")});
  engine->register_driver("openai", std::make_shared<ScriptedDriver>(std::move(answers)));
  engine->set_middleware_listener(
      std::make_shared<AnsweringHook>(R"({"forceStart": "llm_start"})", "error"));
  const Result<void> first = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Driver error: forceStart 'llm_start' exceeded max retries (5)");
  const Result<void> second = tolvane::testing::run_for(engine->run(Json("again"), std::nullopt));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(turn_texts(*engine).back(), "again -> answer");
}

TEST(RunLoop, UnswallowedProviderFailureRecordsTheRequestError) {
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  engine->register_driver("openai", std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
                                        std::unexpected(std::string("HTTP 500"))}));
  const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Driver error: HTTP 500");
  EXPECT_EQ(turn_texts(*engine), std::vector<std::string>{"hi -> (request error: HTTP 500)"});
}

// The response a block-mode turn stores is `extract_response_text` of the text streamed, whether
// the answer holds the call's text alone or the host fed the orchestrator during the call too:
// before its first text, between two, or after its last.
TEST(RunLoop, TheTurnStoresTheResponseOfItsAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::string fed;          // fed to the orchestrator by the host before the item `fed_at`
    std::size_t fed_at = 1;   // the items are the texts, then a usage report
    std::string response;
  };
  const Row rows[] = {
      {"prose, trimmed", {"  Hello", " world  \n"}, "", 1, "Hello world"},
      {"blocks without the prose around them",
       {"Sure. [response_text]Hi", "[/response_text] bye"}, "", 1,
       "[response_text]Hi[/response_text]"},
      {"brackets in prose", {"See [1] and ", "more"}, "", 1, "See [1] and more"},
      {"an invalid byte", {"caf\xE9 ", "ok"}, "", 1, "caf\xE9 ok"},
      {"the host fed the orchestrator first", {"Hello", " world"}, "Before ", 0, "Hello world"},
      {"the host fed the orchestrator between", {"Hello", " world"}, " extra", 1, "Hello world"},
      {"the host fed the orchestrator last", {"Hello", " world"}, " extra", 2, "Hello world"},
  };
  for (const Row& row : rows) {
    const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
    std::vector<providers::DriverItem> items;
    for (const std::string& text : row.texts) items.push_back(text_item(text));
    items.push_back(providers::DriverEvent{providers::DriverEvent::Usage{}});
    auto driver = std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{items});
    const std::weak_ptr<Engine> weak = engine;
    if (!row.fed.empty()) {
      driver->before_item = [&, weak](std::size_t item) {
        if (item == row.fed_at) weak.lock()->write_chunk(row.fed);
      };
    }
    engine->register_driver("openai", driver);
    const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
    ASSERT_TRUE(ran) << row.name << ": " << ran.error().message();
    EXPECT_EQ(turn_texts(*engine), std::vector<std::string>{"hi -> " + row.response}) << row.name;
  }
}

providers::DriverItem counts_item(std::uint32_t total) {
  session::TokenUsage usage;
  usage.total_tokens = total;
  return providers::DriverEvent{providers::DriverEvent::Usage{usage}};
}

// Gemini's closing event, which its service sends with every chunk: the counts so far, and the
// finish reason on the last chunk.
providers::DriverItem closing_item(std::uint32_t total, bool last) {
  session::TokenUsage usage;
  usage.total_tokens = total;
  std::optional<session::FinishReason> finish;
  if (last) finish = session::FinishReason{};
  return providers::DriverEvent{providers::DriverEvent::Done{std::move(finish), usage}};
}

providers::DriverItem finish_item() {
  return providers::DriverEvent{providers::DriverEvent::Finish{session::FinishReason{}}};
}

providers::DriverItem call_item(std::string id, std::string order) {
  Json arguments = Json::object();
  arguments["order_id"] = std::move(order);
  std::optional<std::string> call_id;
  if (!id.empty()) call_id = std::move(id);
  return providers::DriverEvent{
      providers::DriverEvent::ToolCall{"tool_lookup", std::move(call_id), std::move(arguments)}};
}

// Pieces of the answer read while nobody listens go to the orchestrator in one pass: a listener
// set meanwhile hears them as one delta holding the answer so far, then each later piece. A
// listener that listens as the pieces are read hears them one by one, also when they were read
// at once. Counts read between the pieces do not split the pass: they come after it, and the
// turn still keeps the last of them. A tool call or a failure does: the text behind it waits.
TEST(RunLoop, PiecesReadWhileNobodyListensAreOnePass) {
  using Items = std::vector<providers::DriverItem>;
  const Items usage_once = {text_item("Hel"), text_item("lo "), text_item("world"), counts_item(1),
                            text_item("!"),   text_item("?")};
  // As servers with continuous usage stats send them: counts behind every piece, and after the
  // finish, on the finish chunk and on a last chunk of their own.
  const Items usage_between = {text_item("Hel"), counts_item(1), text_item("lo "), counts_item(2),
                               text_item("world"), counts_item(3), text_item("!"), counts_item(4),
                               text_item("?"), finish_item(), counts_item(5), counts_item(5)};
  const Items gemini = {text_item("Hel"),   closing_item(1, false), text_item("lo "),
                        closing_item(2, false), text_item("world"), closing_item(3, false),
                        text_item("!"),     closing_item(4, false), text_item("?"),
                        closing_item(5, true)};
  const Items call_between = {text_item("Hel"), text_item("lo "), call_item("c1", "A-1"),
                              text_item("world"), text_item("!")};
  const Items error_between = {text_item("Hel"), text_item("lo "), counts_item(1),
                               providers::DriverItem(std::unexpected(std::string("boom"))),
                               text_item("world")};
  struct Row {
    const char* name;
    Items items;
    bool listening;                       // a listener set before the run
    std::optional<std::size_t> set_at;    // one set as the stream hands out its item of that
                                          // number (text joined onto an item is not handed out)
    std::vector<std::string> deltas;
    std::string ended;     // the first turn's total count and finish reason, or the failure
    std::string response;  // the first turn
  };
  const std::string answered = "hi -> Hello world!?";
  const std::vector<Row> rows = {
      {"listening all along", usage_once, true, std::nullopt, {"Hel", "lo", " world", "!", "?"},
       "1 null", answered},
      {"set as the first piece comes", usage_once, false, 0, {"Hello world!?"}, "1 null", answered},
      // The usage is handed out after the text joined across it; the last pass tells the answer.
      {"set as the usage comes", usage_once, false, 1, {"Hello world!?"}, "1 null", answered},
      {"nobody listens", usage_once, false, std::nullopt, {}, "1 null", answered},
      {"usage between every piece", usage_between, false, 0, {"Hello world!?"}, R"(5 "stop")",
       answered},
      {"usage between every piece, listening all along", usage_between, true, std::nullopt,
       {"Hel", "lo", " world", "!", "?"}, R"(5 "stop")", answered},
      {"gemini's counts with every chunk", gemini, false, 0, {"Hello world!?"}, R"(5 "stop")",
       answered},
      // The call runs between the pieces; the model then answers its result.
      {"a tool call between pieces", call_between, false, 0, {"Hello", " world", "!", "Done."},
       "0 null", "hi -> Hello world!"},
      {"an error between pieces", error_between, false, 0, {"Hello"},
       "failed: LLM stream error: boom", "hi -> (error: boom)"},
  };
  for (const Row& row : rows) {
    const std::shared_ptr<Engine> engine = engine_from(
        agent_text("a", R"("tools": [{"name": "lookup", "params": {}, "returns": "string"}])"));
    engine->register_tool("lookup", std::make_shared<testing::FixedTool>(Json("found")));
    auto driver = std::make_shared<ScriptedDriver>(
        std::vector<ScriptedDriver::Answer>{row.items, Items{text_item("Done.")}});
    driver->items_at_hand = true;
    auto listener = std::make_shared<testing::RecordingPartials>();
    if (row.listening) engine->set_intent_partial_listener(listener);
    const std::weak_ptr<Engine> weak = engine;
    bool set = false;  // as the first answer's item comes (every answer counts from 0)
    driver->before_item = [&, weak](std::size_t item) {
      if (!set && row.set_at == item) weak.lock()->set_intent_partial_listener(listener);
      set = set || row.set_at == item;
    };
    engine->register_driver("openai", driver);
    const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
    std::vector<std::string> deltas;
    for (const auto& [kind, value, agent] : listener->events) {
      if (kind == "response_text") deltas.push_back(json_of(value)["delta"].get<std::string>());
    }
    EXPECT_EQ(deltas, row.deltas) << row.name;
    std::string ended = ran ? "" : "failed: " + ran.error().message();
    if (ran) {
      const Json metadata = json_of(engine->metadata_json());
      const Json& turn = metadata["turns"][0];
      ended = json::compact(turn["usage"]["total_tokens"]) + " " +
              json::compact(turn["finish_reason"]);
    }
    EXPECT_EQ(ended, row.ended) << row.name;
    const std::vector<std::string> turns = turn_texts(*engine);
    EXPECT_EQ(turns.empty() ? "" : turns.front(), row.response) << row.name;
  }
}

TEST(RunLoop, AFailedLastBatchStoresTheAnswerStreamed) {
  const std::shared_ptr<Engine> engine = engine_from(agent_text("a"));
  engine->register_driver("openai", std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
                                        std::vector<providers::DriverItem>{
                                            text_item("Asking. [helper_call: nobody]\nx: 1\n"),
                                            text_item("[/helper]")}}));
  const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
  ASSERT_FALSE(ran);
  EXPECT_EQ(turn_texts(*engine),
            std::vector<std::string>{"hi -> [helper_call: nobody]\nx: 1\n[/helper]"});
}

// A conversation of several runs on one engine, against a scripted driver: what each run
// ended with, each request as its provider would get it, and the turns left.
struct Conversation {
  std::string provider;  // "openai" or "gemini"
  bool native = false;
  std::optional<std::string> session;  // a document imported first
  std::vector<std::optional<Json>> inputs;
  std::vector<ScriptedDriver::Answer> answers;

  std::vector<std::string> outcomes;  // per run: "ok" or the error
  std::vector<std::string> requests;  // OpenAI messages or Gemini contents, compact
  std::vector<std::string> turns;     // input -> response, calls and result ids

  void play() {
    std::string agent = agent_text(
        "a", R"("tools": [{"name": "lookup", "params": {}, "returns": "string"}])",
        native ? R"("toolProtocol": "native")" : "");
    if (provider == "gemini") {
      const std::string openai = R"({"type": "openai", "modelName": "m"})";
      agent.replace(agent.find(openai), openai.size(), R"({"type": "gemini", "modelName": "m"})");
    }
    const std::shared_ptr<Engine> engine = engine_from(agent);
    auto driver = std::make_shared<ScriptedDriver>(answers);
    engine->register_driver(provider, driver);
    engine->register_tool("lookup", std::make_shared<testing::FixedTool>(Json("found")));
    engine->set_middleware_listener(
        std::make_shared<AnsweringHook>(R"({"forceStart": "llm_start"})", "error"));
    if (session) EXPECT_TRUE(engine->import_session(*session));
    for (const std::optional<Json>& input : inputs) {
      const Result<void> ran = tolvane::testing::run_for(engine->run(input, std::nullopt));
      outcomes.push_back(ran ? "ok" : ran.error().message());
    }
    for (const std::vector<session::ChatMessage>& messages : driver->requests) {
      requests.push_back(json::compact(provider == "gemini" ? providers::gemini_contents(messages)
                                                            : providers::openai_messages(messages)));
    }
    engine->state().session->with([&](session::SessionState& state) {
      for (const session::Turn& turn : state.turns) {
        std::string line = turn.input + " -> " + turn.model_response;
        if (turn.native_assistant_turn) {
          for (const session::NativeToolCallRecord& call : turn.native_assistant_turn->tool_calls) {
            line += " call " + json::compact(call.arguments);
          }
        }
        if (turn.native_tool_results) {
          for (const session::NativeToolResult& result : *turn.native_tool_results) {
            line += " result " + result.call_id.value_or("-");
          }
        }
        turns.push_back(std::move(line));
      }
    });
  }
};

// A failed call answered with a restart from "llm_start" is asked again exactly as it was, also
// when the turn it answers has an empty input (the continuation after tool results, an empty
// user input, a run without input), and the answer goes into that turn.
TEST(RunLoop, ARestartFromLlmStartSendsTheFailedRequestAgain) {
  struct Row {
    const char* name;
    Conversation conversation;
    std::size_t failed;  // the request that failed; the next one is its retry
    std::vector<std::string> turns;
  };
  const auto rows_for = [](std::string provider) {
    const std::string id1 = provider == "gemini" ? "" : "first";
    const std::string id2 = provider == "gemini" ? "" : "second";
    const std::string r1 = provider == "gemini" ? "-" : "first";
    const std::string r2 = provider == "gemini" ? "-" : "second";
    std::vector<Row> rows;
    rows.push_back(
        {"a call, its result, a failure", {provider, true, std::nullopt, {Json("hi")},
          {std::vector<providers::DriverItem>{call_item(id1, "A-1")},
           std::unexpected(std::string("HTTP 500")),
           std::vector<providers::DriverItem>{call_item(id2, "A-2")},
           std::vector<providers::DriverItem>{text_item("Done.")}}},
         1,
         {R"(hi ->  call {"order_id":"A-1"} result )" + r1,
          R"( ->  call {"order_id":"A-2"} result )" + r2, " -> Done."}});
    rows.push_back(
        {"a run without input after a native tool run, a failure",
         {provider, true, std::nullopt, {Json("hi"), std::nullopt},
          {std::vector<providers::DriverItem>{call_item(id1, "A-1")},
           std::vector<providers::DriverItem>{text_item("Done.")},
           std::unexpected(std::string("HTTP 500")),
           std::vector<providers::DriverItem>{text_item("Again.")}}},
         2,
         {R"(hi ->  call {"order_id":"A-1"} result )" + r1, " -> Again."}});
    return rows;
  };
  std::vector<Row> rows = rows_for("openai");
  for (Row& row : rows_for("gemini")) rows.push_back(std::move(row));
  rows.push_back({"an empty input after an answered turn, a failure",
                  {"openai", false, std::nullopt, {Json("hi"), Json("")},
                   {std::vector<providers::DriverItem>{text_item("One.")},
                    std::unexpected(std::string("HTTP 500")),
                    std::vector<providers::DriverItem>{text_item("Two.")}}},
                  1,
                  {"hi -> One.", " -> Two."}});
  for (Row& row : rows) {
    const std::string name = row.conversation.provider + ": " + row.name;
    row.conversation.play();
    for (const std::string& outcome : row.conversation.outcomes) EXPECT_EQ(outcome, "ok") << name;
    ASSERT_GT(row.conversation.requests.size(), row.failed + 1) << name;
    EXPECT_EQ(row.conversation.requests[row.failed + 1], row.conversation.requests[row.failed])
        << name;
    EXPECT_EQ(row.conversation.turns, row.turns) << name;
  }
}

// A run without input answers the last turn again: its request is the one that turn was first
// answered with (the old answer left out) and the new answer takes the old one's place. On
// Gemini, when that leaves nothing to answer, the run fails before it sends or changes anything.
TEST(RunLoop, ARunWithoutInputAnswersTheLastTurnAgain) {
  struct Row {
    const char* name;
    Conversation conversation;
    std::vector<std::string> outcomes;
    std::vector<std::pair<std::size_t, std::size_t>> same;  // requests that must be equal
    std::size_t requests;
    std::vector<std::string> turns;
  };
  const std::string nothing = kGeminiNothingToAnswer;
  std::vector<Row> rows;
  for (const std::string provider : {"openai", "gemini"}) {
    const std::string id = provider == "gemini" ? "" : "c1";
    rows.push_back({"block", {provider, false, std::nullopt, {Json("hi"), std::nullopt},
                              {std::vector<providers::DriverItem>{text_item("One.")},
                               std::vector<providers::DriverItem>{text_item("Two.")}}},
                    {"ok", "ok"}, {{0, 1}}, 2, {"hi -> Two."}});
    rows.push_back({"native, after tool results",
                    {provider, true, std::nullopt, {Json("hi"), std::nullopt},
                     {std::vector<providers::DriverItem>{call_item(id, "A-1")},
                      std::vector<providers::DriverItem>{text_item("One.")},
                      std::vector<providers::DriverItem>{text_item("Two.")}}},
                    {"ok", "ok"}, {{1, 2}}, 3,
                    {R"(hi ->  call {"order_id":"A-1"} result )" + (id.empty() ? "-" : id),
                     " -> Two."}});
    rows.push_back({"native, the calls the run ended with go too",
                    {provider, true,
                     R"({"stack": [], "turns": [{"input": "hi", "model_response": "",
                         "nativeAssistantTurn": {"text_content": null, "structured_output": null, "tool_calls": [
                           {"id": null, "provider_name": "tool_lookup", "canonical_name": "lookup", "action_kind": "tool_call", "arguments": {}}]},
                         "nativeToolResults": [
                           {"call_id": null, "provider_name": "tool_lookup", "canonical_name": "lookup", "action_kind": "tool_call", "arguments": {}, "result": {"skipped": true}}]}]})",
                     {std::nullopt},
                     {std::vector<providers::DriverItem>{text_item("Fresh.")}}},
                    {"ok"}, {}, 1, {"hi -> Fresh."}});
  }
  const std::vector<ScriptedDriver::Answer> never_asked = {
      std::vector<providers::DriverItem>{text_item("Never asked.")}};
  rows.push_back({"gemini, nothing in the session",
                  {"gemini", false, std::nullopt, {std::nullopt}, never_asked}, {nothing}, {}, 0, {}});
  rows.push_back({"gemini, the last input gives nothing",
                  {"gemini", true, R"({"stack": [], "turns": [["hi", null, "One."], ["", null, "Two."]]})",
                   {std::nullopt}, never_asked},
                  {nothing}, {}, 0, {"hi -> One.", " -> Two."}});
  // Other services would get the system prompt alone, which they refuse or answer from nothing.
  rows.push_back({"openai, nothing in the session",
                  {"openai", false, std::nullopt, {std::nullopt}, never_asked},
                  {kNothingToAnswer}, {}, 0, {}});
  // An empty user input is still a user message there.
  rows.push_back({"openai, the last input is empty",
                  {"openai", true, R"({"stack": [], "turns": [["hi", null, "One."], ["", null, "Two."]]})",
                   {std::nullopt}, {std::vector<providers::DriverItem>{text_item("Again.")}}},
                  {"ok"}, {}, 1, {"hi -> One.", " -> Again."}});
  for (Row& row : rows) {
    const std::string name = row.conversation.provider + ": " + row.name;
    row.conversation.play();
    EXPECT_EQ(row.conversation.outcomes, row.outcomes) << name;
    ASSERT_EQ(row.conversation.requests.size(), row.requests) << name;
    for (const auto& [a, b] : row.same) {
      EXPECT_EQ(row.conversation.requests[b], row.conversation.requests[a]) << name;
    }
    EXPECT_EQ(row.conversation.turns, row.turns) << name;
  }
}

// A tool that registers a middleware callback on its engine when it runs.
class RegisteringTool : public ToolCallback {
 public:
  std::expected<Json, std::string> call(const Json&) override {
    engine.lock()->set_middleware_listener(hook);
    return Json("ok");
  }
  std::weak_ptr<Engine> engine;
  MiddlewareCallbackPtr hook;
};

// Payloads are built only for a registered callback: one registered during a run (here by a
// tool) receives from then on exactly what one registered all along receives.
TEST(RunMiddleware, ACallbackRegisteredDuringARunGetsTheEventsFromThenOn) {
  const std::string agent =
      agent_text("a", R"("tools": [{"name": "t", "params": {}, "returns": "string"}])");
  const auto answers = [] {
    return std::vector<ScriptedDriver::Answer>{
        std::vector<providers::DriverItem>{text_item("[tool_call: t]\n[/tool_call]")},
        std::vector<providers::DriverItem>{text_item("Done."), text_item(" Bye.")}};
  };
  const auto run_with = [&](bool from_the_start) {
    const std::shared_ptr<Engine> engine = engine_from(agent);
    engine->register_driver("openai", std::make_shared<ScriptedDriver>(answers()));
    auto hook = std::make_shared<AnsweringHook>(std::nullopt);
    auto tool = std::make_shared<RegisteringTool>();
    tool->engine = engine;
    tool->hook = hook;
    engine->register_tool("t", tool);
    if (from_the_start) engine->set_middleware_listener(hook);
    const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
    EXPECT_TRUE(ran) << ran.error().message();
    return hook->payloads;
  };
  const std::vector<std::string> all_along = run_with(true);
  const std::vector<std::string> later = run_with(false);
  ASSERT_GE(later.size(), 4u);
  ASSERT_LT(later.size(), all_along.size());
  EXPECT_TRUE(std::equal(later.begin(), later.end(), all_along.end() - later.size()));
  EXPECT_TRUE(later.front().starts_with(R"({"type":"intent","name":"tool_result")")) << later.front();
  EXPECT_TRUE(later.back().starts_with(R"({"type":"run_complete")")) << later.back();
}

// Without a callback the session document is not written for run_complete, yet a document too
// deep to read back still fails the run as reading it would.
TEST(RunMiddleware, ASessionTooDeepToReadBackFailsTheRunWithOrWithoutACallback) {
  Json deep = "leaf";
  for (int i = 0; i < 130; ++i) deep = Json::array({std::move(deep)});
  const auto run_with = [&](bool callback) {
    const std::shared_ptr<Engine> engine = engine_from(agent_text(
        "a", R"("tools": [{"name": "t", "params": {}, "returns": "string"}])",
        R"("toolProtocol": "native")"));
    engine->register_driver(
        "openai", std::make_shared<ScriptedDriver>(std::vector<ScriptedDriver::Answer>{
                      std::vector<providers::DriverItem>{providers::DriverEvent{
                          providers::DriverEvent::ToolCall{"tool_t", "c1", Json::object()}}},
                      std::vector<providers::DriverItem>{text_item("Done.")}}));
    engine->register_tool("t", std::make_shared<testing::FixedTool>(deep));
    if (callback) engine->set_middleware_listener(std::make_shared<AnsweringHook>(std::nullopt));
    const Result<void> ran = tolvane::testing::run_for(engine->run(Json("hi"), std::nullopt));
    return ran ? std::string("ok") : ran.error().message();
  };
  const std::string with_callback = run_with(true);
  EXPECT_NE(with_callback.find("recursion limit exceeded"), std::string::npos) << with_callback;
  EXPECT_EQ(run_with(false), with_callback);
}

}  // namespace
}  // namespace tolvane::engine
