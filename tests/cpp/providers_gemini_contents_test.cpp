#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "providers/gemini_contents.h"
#include "session/provider_messages.h"

#include "provider_messages_support.h"

namespace tolvane::providers {
namespace {

using session::ChatMessage;
using session::ChatRole;
using session::MessageContent;
using Messages = std::vector<ChatMessage>;

const std::string kImageFile = TOLVANE_TEST_DATA_DIR "/providers/image.bin";  // "abc"

ChatMessage message(ChatRole role, std::string text) {
  return {role, MessageContent::Text{std::move(text)}};
}
ChatMessage system(std::string text) { return message(ChatRole::System, std::move(text)); }
ChatMessage user(std::string text) { return message(ChatRole::User, std::move(text)); }
ChatMessage assistant(std::string text) { return message(ChatRole::Assistant, std::move(text)); }

ChatMessage assistant_calls(std::string text, const std::string& calls) {
  ChatMessage out = assistant(std::move(text));
  out.tool_calls = json::parse(calls)->get<std::vector<Json>>();
  return out;
}

ChatMessage with_origins(ChatMessage message, std::vector<session::ToolCallOrigin> origins) {
  message.tool_call_origins = std::move(origins);
  return message;
}

ChatMessage tool(std::string output, std::optional<std::string> name,
                 std::optional<std::string> id = std::nullopt) {
  ChatMessage out = message(ChatRole::Tool, std::move(output));
  out.name = std::move(name);
  out.tool_call_id = std::move(id);
  return out;
}

ChatMessage user_parts(const std::string& parts) {
  return {ChatRole::User, MessageContent::Parts{json::parse(parts)->get<std::vector<Json>>()}};
}

using testing::kToolRun;
using testing::request_messages;

// The turns in short: role(part, part) for each, with texts quoted and calls and responses named.
std::string outline(const Json& turns) {
  std::string out;
  for (const Json& turn : turns) {
    out += (out.empty() ? "" : " ") + turn["role"].get<std::string>() + "(";
    bool first = true;
    for (const Json& part : turn["parts"]) {
      out += first ? "" : ", ";
      first = false;
      if (part.contains("text")) {
        out += "'" + part["text"].get<std::string>() + "'";
      } else if (part.contains("functionCall")) {
        out += "call " + part["functionCall"]["name"].get<std::string>();
      } else {
        out += "response " + part["functionResponse"]["name"].get<std::string>();
      }
    }
    out += ")";
  }
  return out;
}

// The parts of a one-message list's only turn.
std::string parts_of(const ChatMessage& only) {
  const Json turns = gemini_contents(Messages{only});
  return turns.size() == 1 ? json::compact(turns[0]["parts"]) : "turns: " + json::compact(turns);
}

TEST(ProvidersGeminiContents, TurnsAlternateAndToolResultsShareOneTurn) {
  const std::string two_calls =
      R"([{"id":"c1","type":"function","function":{"name":"tool_a","arguments":"{}"}},
          {"id":"c2","type":"function","function":{"name":"tool_b","arguments":"{}"}}])";
  struct Row {
    const char* name;
    Messages messages;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"empty list", {}, ""},
      {"only system messages", {system("a"), system("b")}, ""},
      {"system neither counts nor separates", {system("s"), user("hi")}, "user('hi')"},
      {"two user messages", {user("a"), user("b")},
       "user('a') model('Acknowledged.') user('b')"},
      {"user, system, user", {user("a"), system("s"), user("b")},
       "user('a') model('Acknowledged.') user('b')"},
      {"calls then their results in one turn, which ends the contents",
       {user("go"), assistant_calls("", two_calls), tool("{}", "tool_a", "c1"),
        tool("{}", "tool_b", "c2")},
       "user('go') model(call tool_a, call tool_b) user(response tool_a, response tool_b)"},
      {"the answer after the results, then the next input",
       {user("go"), assistant_calls("", two_calls), tool("{}", "tool_a", "c1"),
        tool("{}", "tool_b", "c2"), assistant("done"), user("next")},
       "user('go') model(call tool_a, call tool_b) user(response tool_a, response tool_b) "
       "model('done') user('next')"},
      {"a skipped system message keeps the run of results",
       {user("go"), assistant_calls("", two_calls), tool("{}", "tool_a"), system("s"),
        tool("{}", "tool_b")},
       "user('go') model(call tool_a, call tool_b) user(response tool_a, response tool_b)"},
      {"user after results",
       {tool("{}", "tool_a"), user("next")},
       "user(response tool_a) model('Acknowledged.') user('next')"},
      {"results after a user message",
       {user("hi"), tool("{}", "tool_a"), tool("{}", "tool_b")},
       "user('hi') model('Acknowledged.') user(response tool_a, response tool_b)"},
      {"a model turn ends a run of results",
       {tool("{}", "tool_a"), assistant("x"), tool("{}", "tool_b")},
       "user(response tool_a) model('x') user(response tool_b)"},
      {"tool result first", {tool("{}", std::nullopt, "c9")}, "user(response c9)"},
      {"consecutive model turns join", {user("q"), assistant("a"), assistant("b")},
       "user('q') model('a', 'b')"},
      {"an empty input gives no turn; the answers around it join",
       {user("a"), assistant("x"), user(""), assistant("y"), user("b")},
       "user('a') model('x', 'y') user('b')"},
      {"the placeholder gives way to the answer it joins",
       {user("a"), assistant(""), user(""), assistant("y")}, "user('a') model('y')"},
      {"an empty last input leaves the contents ending with the answer before it",
       {user("a"), assistant("x"), user("")}, "user('a') model('x')"},
      {"answers before the first input with anything to send are left out, calls with results",
       {user(""), assistant_calls("", two_calls), tool("{}", "tool_a"), tool("{}", "tool_b"),
        assistant("done"), user("next")},
       "user('next')"},
      {"only model turns", {assistant("a"), assistant("b")}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outline(gemini_contents(row.messages)), row.expected) << row.name;
  }
}

TEST(ProvidersGeminiContents, AssistantParts) {
  struct Row {
    const char* name;
    ChatMessage message;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"white space only", assistant(" \u3000\n"), R"([{"text":"Acknowledged."}])"},
      {"blanks are kept", assistant("  hi \n"), R"([{"text":"  hi \n"}])"},
      {"exactly Acknowledged. beside a call",
       assistant_calls("Acknowledged.", R"([{"function":{"name":"tool_x","arguments":"{\"a\":1}"}}])"),
       R"([{"functionCall":{"name":"tool_x","args":{"a":1}}}])"},
      {"text before calls",
       assistant_calls("checking", R"([{"function":{"name":"tool_x","arguments":"[1]"}}])"),
       R"([{"text":"checking"},{"functionCall":{"name":"tool_x","args":[1]}}])"},
      {"arguments that are not JSON stay text",
       assistant_calls("", R"([{"function":{"name":"tool_x","arguments":"{oops"}}])"),
       R"([{"functionCall":{"name":"tool_x","args":"{oops"}}])"},
      {"arguments already a value",
       assistant_calls("", R"([{"function":{"name":"tool_x","arguments":{"b":2}}}])"),
       R"([{"functionCall":{"name":"tool_x","args":{"b":2}}}])"},
      {"no arguments, a name that is not text",
       assistant_calls("", R"([{"function":{"name":7}}])"),
       R"([{"functionCall":{"name":"","args":{}}}])"},
      {"a call without function falls back to Acknowledged.",
       assistant_calls(" ", R"([{"id":"c1","type":"function"}])"), R"([{"text":"Acknowledged."}])"},
      // Parallel calls: only the first part came with a signature, and each goes back as it came.
      // Gemini refuses "id" in requests: neither its own id nor a made-up one goes out.
      {"the signature on its own call; no id",
       with_origins(assistant_calls("", R"([
           {"id":"c1","type":"function","function":{"name":"tool_a","arguments":"{}"}},
           {"id":"call_0_1","type":"function","function":{"name":"tool_b","arguments":"{}"}}])"),
                    {{"c2lnLUE="}, {std::nullopt}}),
       R"([{"functionCall":{"name":"tool_a","args":{}},"thoughtSignature":"c2lnLUE="},)"
       R"({"functionCall":{"name":"tool_b","args":{}}}])"},
      {"a call beyond the origins as it is",
       with_origins(assistant_calls("t", R"([{"function":{"name":"tool_a","arguments":"{}"}},
                                             {"function":{"name":"tool_b","arguments":"{}"}}])"),
                    {{"sig"}}),
       R"([{"text":"t"},{"functionCall":{"name":"tool_a","args":{}},"thoughtSignature":"sig"},)"
       R"({"functionCall":{"name":"tool_b","args":{}}}])"},
  };
  for (const Row& row : rows) {
    // After a user turn: the contents begin with one.
    const Json turns = gemini_contents(Messages{user("q"), row.message});
    ASSERT_EQ(turns.size(), 2u) << row.name;
    EXPECT_EQ(json::compact(turns[1]["parts"]), row.expected) << row.name;
  }
}

TEST(ProvidersGeminiContents, FunctionResponses) {
  struct Row {
    const char* name;
    ChatMessage message;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"object kept, the call's id not sent", tool(R"({"ok":true})", "tool_x", "c1"),
       R"([{"functionResponse":{"name":"tool_x","response":{"ok":true}}}])"},
      {"number wrapped", tool("42", "tool_x"),
       R"([{"functionResponse":{"name":"tool_x","response":{"output":42}}}])"},
      {"JSON string wrapped", tool(R"("done")", "tool_x"),
       R"([{"functionResponse":{"name":"tool_x","response":{"output":"done"}}}])"},
      {"array wrapped", tool("[1,2]", "tool_x"),
       R"([{"functionResponse":{"name":"tool_x","response":{"output":[1,2]}}}])"},
      {"null wrapped", tool(" null ", "tool_x"),
       R"([{"functionResponse":{"name":"tool_x","response":{"output":null}}}])"},
      {"text that is not JSON", tool("plain words", "tool_x"),
       R"([{"functionResponse":{"name":"tool_x","response":{"output":"plain words"}}}])"},
      {"named after the call id", tool("{}", std::nullopt, "c7"),
       R"([{"functionResponse":{"name":"c7","response":{}}}])"},
      {"no name and no id", tool(R"({"a":1})", std::nullopt),
       R"([{"functionResponse":{"name":"tool_result","response":{"output":"{\"a\":1}"}}}])"},
  };
  for (const Row& row : rows) EXPECT_EQ(parts_of(row.message), row.expected) << row.name;

  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(parts_of(tool(too_deep, "tool_x")),
            R"([{"functionResponse":{"name":"tool_x","response":{"output":")" + too_deep +
                R"("}}}])");
}

TEST(ProvidersGeminiContents, UserPartsAndAttachments) {
  struct Row {
    const char* name;
    std::string parts;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"texts, an empty one left out", R"([{"type":"text","text":"a"},{"type":"text","text":""}])",
       R"([{"text":"a"}])"},
      {"base64 data as it is", R"([{"type":"image","data":"QUJD","mimeType":"image/png"}])",
       R"([{"inline_data":{"mime_type":"image/png","data":"QUJD"}}])"},
      {"utf-8 data encoded", R"([{"type":"file","data":"abc","encoding":"utf-8"}])",
       R"([{"inline_data":{"mime_type":"application/octet-stream","data":"YWJj"}}])"},
      {"utf8 data encoded", R"([{"type":"audio","data":"abc","encoding":"utf8"}])",
       R"([{"inline_data":{"mime_type":"application/octet-stream","data":"YWJj"}}])"},
      {"UTF-8 in capitals does not count", R"([{"type":"image","data":"abc","encoding":"UTF-8"}])",
       R"([{"inline_data":{"mime_type":"application/octet-stream","data":"abc"}}])"},
      {"file read from its path", R"([{"type":"video","path":")" + kImageFile + R"(","url":"u"}])",
       R"([{"inline_data":{"mime_type":"application/octet-stream","data":"YWJj"}}])"},
      {"unreadable path, then the URL",
       R"([{"type":"file","path":"/no/such/file","url":"gs://b/f","mimeType":"text/plain"}])",
       R"([{"file_data":{"mime_type":"text/plain","file_uri":"gs://b/f"}}])"},
      {"reference when there is no URL", R"([{"type":"file","ref":"files/abc"}])",
       R"([{"file_data":{"mime_type":"application/octet-stream","file_uri":"files/abc"}}])"},
      {"a URL that is not text hides the reference",
       R"([{"type":"image","url":5,"ref":"files/abc"}])", R"([{"text":"[image: files/abc]"}])"},
      {"unreadable path as the label", R"([{"type":"file","path":"/no/such/file"}])",
       R"([{"text":"[file: /no/such/file]"}])"},
      {"data that is not text", R"([{"type":"audio","data":null,"name":""}])",
       R"([{"text":"[audio: inline data]"}])"},
      {"nothing to go by", R"([{"type":"video"}])", R"([{"text":"[video: attached]"}])"},
      {"unknown kinds dropped", R"([{"type":"Image","url":"u"},{"type":"text","text":"kept"}])",
       R"([{"text":"kept"}])"},
      {"all dropped gives the described text, here none",
       R"([{"type":"text"},{"type":"sticker","name":"x"},{"type":3}])", "turns: []"},
      {"no parts", "[]", "turns: []"},
  };
  for (const Row& row : rows) EXPECT_EQ(parts_of(user_parts(row.parts)), row.expected) << row.name;
  EXPECT_EQ(parts_of(user("")), "turns: []");
  EXPECT_EQ(parts_of(user(" ")), R"([{"text":" "}])");
}

// What the engine sends from a session: the contents end with the user turn or the function
// responses, never with a model turn.
TEST(ProvidersGeminiContents, RequestsEndWithWhatTheModelAnswers) {
  struct Row {
    const char* name;
    std::vector<ChatMessage> messages;
    const char* expected;
  };
  const std::string first_call = R"({"systemPrompt": "P", "stack": [], "turns": [["hi", null, ""]]})";
  const std::vector<Row> rows = {
      {"block mode, first call", request_messages(first_call, false), "user('hi')"},
      {"block mode with injected context", request_messages(first_call, false, "[ctx]"),
       "user('[ctx]') model('Acknowledged.') user('hi')"},
      {"native, first call", request_messages(first_call, true), "user('hi')"},
      {"native, after the tool results", request_messages(kToolRun + R"(, ["", null, ""]]})", true),
       "user('q') model(call tool_w) user(response tool_w)"},
      {"native, the next input after an answered tool run",
       request_messages(kToolRun + R"(, ["", null, "It is sunny."], ["next", null, ""]]})", true),
       "user('q') model(call tool_w) user(response tool_w) model('It is sunny.') user('next')"},
  };
  for (const Row& row : rows) EXPECT_EQ(outline(gemini_contents(row.messages)), row.expected) << row.name;
}

}  // namespace
}  // namespace tolvane::providers
