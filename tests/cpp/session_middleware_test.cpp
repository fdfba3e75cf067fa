#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/read.h"
#include "json/write.h"
#include "session/middleware_answer.h"
#include "session/middleware_event.h"

namespace tolvane::session {
namespace {

EventContext plain_context() {
  EventContext context;
  context.active_agent = "helper";
  context.stack = {"root", "helper"};
  context.root_agent = "root";
  return context;
}

TEST(SessionMiddleware, EventPayloads) {
  struct Case {
    std::string name;
    MiddlewareEvent event;
    std::string expected;
  };
  const std::string context_json =
      R"({"activeAgent":"helper","stack":["root","helper"],"rootAgent":"root","systemPrompt":null,"rawBlock":null})";
  EventContext with_headers = plain_context();
  with_headers.headers = *json::parse(R"({"x-a": "1"})");
  with_headers.api_key = "k";
  EventContext all_settings = plain_context();
  all_settings.system_prompt = "S";
  all_settings.raw_block = "[tool: t]";
  all_settings.api_key = "k";
  all_settings.url = "http://u";
  all_settings.config = nullptr;
  all_settings.provider = "custom";
  all_settings.model = "m";
  EventContext empty_stack;
  empty_stack.active_agent = "agent";
  empty_stack.root_agent = "agent";
  const Case cases[] = {
      {"llm_start without provider settings", {LlmStartPayload{"hi", plain_context()}},
       R"({"type":"llm_start","prompt":"hi","context":)" + context_json + "}"},
      {"run_start", {RunStartPayload{*json::parse(R"({"turns": []})"), plain_context()}},
       R"({"type":"run_start","session":{"turns":[]},"context":)" + context_json + "}"},
      {"run_complete", {RunCompletePayload{nullptr, plain_context()}},
       R"({"type":"run_complete","session":null,"context":)" + context_json + "}"},
      {"llm_end", {LlmEndPayload{*json::parse(R"({"text": "a"})"), plain_context()}},
       R"({"type":"llm_end","response":{"text":"a"},"context":)" + context_json + "}"},
      {"intent: name, context, value", {IntentPayload{"search", plain_context(), *json::parse(R"({"_raw": "r"})")}},
       R"({"type":"intent","name":"search","context":)" + context_json + R"(,"value":{"_raw":"r"}})"},
      {"error without session", {ErrorPayload{std::nullopt, plain_context(), *json::parse(R"({"message": "m"})")}},
       R"({"type":"error","session":null,"context":)" + context_json + R"(,"error":{"message":"m"}})"},
      {"only headers and api key", {LlmStartPayload{"", with_headers}},
       R"({"type":"llm_start","prompt":"","context":{"activeAgent":"helper","stack":["root","helper"],)"
       R"("rootAgent":"root","systemPrompt":null,"rawBlock":null,"headers":{"x-a":"1"},"api_key":"k"}})"},
      {"every setting, null config kept", {LlmStartPayload{"p", all_settings}},
       R"({"type":"llm_start","prompt":"p","context":{"activeAgent":"helper","stack":["root","helper"],)"
       R"("rootAgent":"root","systemPrompt":"S","rawBlock":"[tool: t]","model":"m","provider":"custom",)"
       R"("config":null,"url":"http://u","api_key":"k"}})"},
      {"empty stack", {LlmStartPayload{"p", empty_stack}},
       R"({"type":"llm_start","prompt":"p","context":{"activeAgent":"agent","stack":[],"rootAgent":"agent",)"
       R"("systemPrompt":null,"rawBlock":null}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(middleware_payload_text(c.event.to_json_value()), c.expected) << c.name;
  }
}

TEST(SessionMiddleware, AnswerParsing) {
  struct Case {
    std::string text;
    std::string expected;  // the compact value, or "none"
  };
  const Case cases[] = {
      {"null", "null"},
      {" {\"swallow\": true}\n", R"({"swallow":true})"},
      {"\"prompt\"\r\n\t", R"("prompt")"},
      {"{} {}", "none"},
      {"", "none"},
      {"{\"a\": ", "none"},
      {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
      {std::string(128, '[') + std::string(128, ']'), "none"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> answer = parse_middleware_answer(c.text);
    EXPECT_EQ(answer ? json::compact(*answer) : "none", c.expected) << c.text;
  }
}

std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "-"; }
std::string optional_value(const std::optional<Json>& value) { return value ? json::compact(*value) : "-"; }

std::string describe(const ProviderOverrides& o) {
  return "config=" + optional_value(o.config) + " provider=" + optional_text(o.provider) +
         " model=" + optional_text(o.model) + " url=" + optional_text(o.url) +
         " headers=" + optional_value(o.headers) + " api_key=" + optional_text(o.api_key);
}

const std::string kNoOverrides = "config=- provider=- model=- url=- headers=- api_key=-";

TEST(SessionMiddleware, ErrorAnswers) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"null", "swallow=0 forceStart=- " + kNoOverrides},
      {R"("swallow")", "swallow=0 forceStart=- " + kNoOverrides},
      {R"({"swallow": true})", "swallow=1 forceStart=- " + kNoOverrides},
      {R"({"swallow": 1})", "swallow=0 forceStart=- " + kNoOverrides},
      {R"({"swallow": "true"})", "swallow=0 forceStart=- " + kNoOverrides},
      {R"({"forceStart": "later"})", "swallow=0 forceStart=later " + kNoOverrides},
      {R"({"forceStart": 1, "Swallow": true})", "swallow=0 forceStart=- " + kNoOverrides},
      {R"({"config": null, "headers": [1], "model": "m", "provider": 5, "url": "u", "api_key": ""})",
       "swallow=0 forceStart=- config=null provider=- model=m url=u headers=[1] api_key="},
  };
  for (const Case& c : cases) {
    const ErrorHookAnswer a = ErrorHookAnswer::from_value(*json::parse(c.answer));
    EXPECT_EQ("swallow=" + std::to_string(a.swallow) + " forceStart=" + optional_text(a.force_start) + " " +
                  describe(a.overrides),
              c.expected)
        << c.answer;
  }
}

TEST(SessionMiddleware, LlmStartAnswers) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"null", "prompt=- stack=- " + kNoOverrides},
      {R"("new prompt")", "prompt=new prompt stack=- " + kNoOverrides},
      {"5", "prompt=- stack=- " + kNoOverrides},
      {R"({"prompt": "p", "stack": ["a", 1, "b"]})", "prompt=p stack=[a,b] " + kNoOverrides},
      {R"({"prompt": 1, "stack": {"a": 1}})", "prompt=- stack=- " + kNoOverrides},
      {R"({"stack": [1, null]})", "prompt=- stack=[] " + kNoOverrides},
      {R"({"config": null, "api_key": "k"})", "prompt=- stack=- config=null provider=- model=- url=- headers=- api_key=k"},
  };
  for (const Case& c : cases) {
    const LlmStartHookAnswer a = LlmStartHookAnswer::from_value(*json::parse(c.answer));
    std::string stack = "-";
    if (a.stack) {
      stack = "[";
      for (std::size_t i = 0; i < a.stack->size(); ++i) stack += (i ? "," : "") + (*a.stack)[i];
      stack += "]";
    }
    EXPECT_EQ("prompt=" + optional_text(a.prompt) + " stack=" + stack + " " + describe(a.overrides), c.expected)
        << c.answer;
  }
}

TEST(SessionMiddleware, IntentAnswers) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"null", "none"},
      {R"(["skip"])", "none"},
      {R"({"skip": false, "result": 5})", "replace 5"},
      {R"({"skip": true, "result": 5})", "skip"},
      {R"({"skip": false})", "none"},
      {R"({"skip": 1})", "none"},
      {R"({"result": null})", "replace null"},
      {R"({"Result": 1})", "none"},
  };
  for (const Case& c : cases) {
    const IntentHookAnswer a = IntentHookAnswer::from_value(*json::parse(c.answer));
    std::string got = a.kind == IntentHookAnswer::Kind::Skip    ? "skip"
                      : a.kind == IntentHookAnswer::Kind::None ? "none"
                                                                : "replace " + json::compact(a.result);
    EXPECT_EQ(got, c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace tolvane::session
