/*
 * Test doubles and fixtures for engine tests: helpers that parse JSON, build agent IR text and
 * create engines from it, plus handlers that record, return fixed answers or answer nothing.
 * RecordingPartials keeps each partial event it receives so a test can compare them afterwards.
 * FixedTool returns one stored JSON value for every call. The No* handlers, and the idle model
 * driver, return empty or failing answers so an engine can be built without a real host or model.
 */
#pragma once
// Test doubles for what the engine calls out to, and small agents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/host.h"
#include "engine_prompt_support.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::engine::testing {

// On bad input the failure is recorded against the test with the text shown, and a null Json is
// returned so the test can go on.
inline Json json_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

// An agent named `name` with a literal prompt, plus whatever `extra` members are given (an
// object's inner text, without braces, e.g. R"("tools": [...])").
inline std::string agent_text(std::string_view name, std::string_view extra = "",
                              std::string_view default_config_extra = "") {
  // The IR has one modelConfig entry whose defaultConfig holds an openai model named "m" and the
  // literal prompt "P".
  std::string text = R"({"name": ")" + std::string(name) + R"(", "modelConfig": [{"defaultConfig": {)"
                     R"("model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": "P"})";
  // default_config_extra goes inside defaultConfig and extra goes at the top level. For example,
  // agent_text("a", "", R"("toolProtocol": "native")") puts toolProtocol next to model and prompt.
  if (!default_config_extra.empty()) text += ", " + std::string(default_config_extra);
  text += "}}]";
  if (!extra.empty()) text += ", " + std::string(extra);
  text += "}";
  return text;
}

inline std::shared_ptr<Engine> engine_from(std::string_view ir_text) {
  return Engine::create(agent_from(ir_text));
}

// Records every partial event it is given, the value as compact JSON.
class RecordingPartials : public IntentPartialHandler {
 public:
  // Each event is kept as a (kind, compact value, agent) tuple, so a test compares strings and not
  // Json trees. The stop state is ignored.
  void call(const std::string& kind, const Json& value, const std::string& agent,
            runtime::StopState*) override {
    events.emplace_back(kind, json::compact(value), agent);
  }
  std::vector<std::tuple<std::string, std::string, std::string>> events;
};

class FixedTool : public ToolCallback {
 public:
  // Every call returns a copy of the stored answer, whatever the arguments. It never returns an
  // error.
  explicit FixedTool(Json answer) : answer_(std::move(answer)) {}
  std::expected<Json, std::string> call(const Json&) override { return answer_; }

 private:
  Json answer_;
};

class NoIntentAnswer : public IntentHandler {
 public:
  // A default-built answer on every intent.
  asio::awaitable<session::IntentHookAnswer> call(std::string, Json, std::string) override {
    co_return session::IntentHookAnswer{};
  }
};

class NoSubEngineStart : public SubEngineStartHandler {
 public:
  asio::awaitable<std::optional<std::string>> call(std::string, std::string) override {
    co_return std::nullopt;
  }
};

class NoSubEngineComplete : public SubEngineCompleteHandler {
 public:
  asio::awaitable<void> call(std::string, std::string) override { co_return; }
};

class NoMiddlewareAnswer : public MiddlewareCallback {
 public:
  asio::awaitable<std::optional<std::string>> call(std::string) override { co_return std::nullopt; }
};

// A driver that is never called in these tests; only its identity matters.
class IdleDriver : public providers::ModelDriver {
 public:
  // Each of the three methods fails with the text "idle".
  asio::awaitable<std::expected<providers::DriverEventStream, std::string>> stream_generate(
      std::string, std::vector<session::ChatMessage>, std::optional<Json>, std::optional<Json>,
      std::optional<std::string>) const override {
    co_return std::unexpected(std::string("idle"));
  }
  asio::awaitable<std::expected<providers::Embedding, std::string>> embed(
      std::string, std::string, std::optional<Json>, std::optional<Json>,
      std::optional<std::string>) const override {
    co_return std::unexpected(std::string("idle"));
  }
  asio::awaitable<std::expected<std::vector<providers::Embedding>, std::string>> embed_batch(
      std::string, std::vector<std::string>, std::optional<Json>, std::optional<Json>,
      std::optional<std::string>) const override {
    co_return std::unexpected(std::string("idle"));
  }
};

}  // namespace tolvane::engine::testing
