/*
 * Table-driven tests of how session chat messages become the message objects of an OpenAI-style
 * chat request. openai_messages maps each ChatMessage to one JSON object chosen by its role.
 * openai_content_parts turns a user message's parts into text or image_url parts.
 * request_messages, from the shared support header, builds whole sessions so the role sequence of
 * a request can be checked. Every row compares compact JSON text, so key order and escaping are
 * checked along with the values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "providers/openai_messages.h"
#include "session/provider_messages.h"

#include "provider_messages_support.h"

namespace tolvane::providers {
namespace {

using session::ChatMessage;
using session::ChatRole;
using session::MessageContent;

// The row that reads this path expects the file's three bytes, base64-encoded, inside a data URL.
const std::string kImageFile = TOLVANE_TEST_DATA_DIR "/providers/image.bin";  // "abc"

// Copies each element of a JSON array text into the Parts content of a user message, so rows can
// write their parts as literals.
ChatMessage user_parts(const std::string& parts_json) {
  const Json list = *json::parse(parts_json);
  std::vector<Json> parts(list.begin(), list.end());
  return {ChatRole::User, MessageContent::Parts{std::move(parts)}};
}

// Plain-text message of any role; rows then set tool_calls, tool_call_id or name on the returned
// copy.
ChatMessage text_message(ChatRole role, std::string text) {
  return {role, MessageContent::Text{std::move(text)}};
}

using testing::kToolRun;
using testing::request_messages;

TEST(ProvidersOpenAIMessages, OneObjectPerMessageByRole) {
  // With empty text and one call, the empty content is still written beside tool_calls.
  ChatMessage assistant_calls = text_message(ChatRole::Assistant, "");
  assistant_calls.tool_calls = std::vector<Json>{*json::parse(
      R"({"id":"c1","type":"function","function":{"name":"tool_x","arguments":"{}"}})")};
  // An empty call list that is present still yields a tool_calls key, so presence decides and size
  // does not.
  ChatMessage assistant_empty_calls = text_message(ChatRole::Assistant, "t");
  assistant_empty_calls.tool_calls = std::vector<Json>{};
  ChatMessage tool_with_id = text_message(ChatRole::Tool, R"({"ok":true})");
  tool_with_id.tool_call_id = "c1";
  tool_with_id.name = "tool_x";
  // With no tool_call_id, the expected row shows the result sent under the user role, carrying
  // only its text.
  ChatMessage tool_without_id = text_message(ChatRole::Tool, "42");
  tool_without_id.name = "tool_x";

  struct Row {
    const char* name;
    ChatMessage message;
    const char* expected;
  };
  // The last row shows system parts joined with a line feed, where a file part becomes its
  // bracketed name.
  const std::vector<Row> rows = {
      {"system", text_message(ChatRole::System, "be brief"),
       R"({"role":"system","content":"be brief"})"},
      {"user text", text_message(ChatRole::User, "hi"), R"({"role":"user","content":"hi"})"},
      {"assistant", text_message(ChatRole::Assistant, "hello"),
       R"({"role":"assistant","content":"hello"})"},
      {"assistant with calls", assistant_calls,
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"tool_x","arguments":"{}"}}]})"},
      {"assistant with an empty call list", assistant_empty_calls,
       R"({"role":"assistant","content":"t","tool_calls":[]})"},
      {"tool with id", tool_with_id,
       R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"c1"})"},
      {"tool without id", tool_without_id, R"({"role":"user","content":"42"})"},
      {"system with parts is flattened",
       {ChatRole::System,
        MessageContent::Parts{{*json::parse(R"({"type":"text","text":"a"})"),
                               *json::parse(R"({"type":"file","name":"f.pdf"})")}}},
       R"({"role":"system","content":"a\n[file: f.pdf]"})"},
  };
  for (const Row& row : rows) {
    // Each call gets a one-message vector, so element 0 is that row's object; the row name labels
    // a failure.
    const Json out = openai_messages(std::vector<ChatMessage>{row.message});
    EXPECT_EQ(json::compact(out.at(0)), row.expected) << row.name;
  }
}

TEST(ProvidersOpenAIMessages, UserContentParts) {
  struct Row {
    std::string parts;
    std::string expected;
  };
  // A text part without text is dropped, and "Image" does not match "image". An image url wins
  // over data. Data with a mimeType becomes a base64 data URL. Data marked utf-8 or utf8 is
  // base64-encoded first, and without a mimeType it defaults to application/octet-stream. An empty
  // mimeType with UTF-8 leaves the data unencoded. An unreadable path or non-string data falls
  // back to a bracketed text note. File, audio and video parts become notes. When no part is left,
  // the result is an empty string.
  const std::vector<Row> rows = {
      {R"([{"type":"text","text":""}])", R"([{"type":"text","text":""}])"},
      {R"([{"type":"text"}])", R"("")"},
      {R"([{"type":"Image","url":"u"}])", R"("")"},
      {R"([{"type":"unknown","text":"x"},{"type":5}])", R"("")"},
      {R"([{"type":"text","text":"look"},{"type":"image","url":"https://i/x.png","data":"QUJD"}])",
       R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"https://i/x.png"}}])"},
      {R"([{"type":"image","url":"","detail":"low"}])",
       R"([{"type":"image_url","image_url":{"url":"","detail":"low"}}])"},
      {R"([{"type":"image","data":"QUJD","mimeType":"image/png"}])",
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}])"},
      {R"([{"type":"image","data":"abc","mimeType":"text/plain","encoding":"utf-8"}])",
       R"([{"type":"image_url","image_url":{"url":"data:text/plain;base64,YWJj"}}])"},
      {R"([{"type":"image","data":"abc","encoding":"utf8"}])",
       R"([{"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,YWJj"}}])"},
      {R"([{"type":"image","data":"abc","mimeType":"","encoding":"UTF-8"}])",
       R"([{"type":"image_url","image_url":{"url":"data:;base64,abc"}}])"},
      {R"([{"type":"image","path":")" + kImageFile + R"(","mimeType":"image/gif"}])",
       R"([{"type":"image_url","image_url":{"url":"data:image/gif;base64,YWJj"}}])"},
      {R"([{"type":"image","path":"/no/such/file.png","name":"cat"}])",
       R"([{"type":"text","text":"[image: cat]"}])"},
      {R"([{"type":"image","data":5}])", R"([{"type":"text","text":"[image: inline data]"}])"},
      {R"([{"type":"file","name":"","path":"a.pdf"},{"type":"audio","data":null},)"
       R"({"type":"video"}])",
       R"([{"type":"text","text":"[file: a.pdf]"},{"type":"text","text":"[audio: inline data]"},)"
       R"({"type":"text","text":"[video: attached]"}])"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::compact(openai_content_parts(user_parts(row.parts))), row.expected) << row.parts;
  }
  // Text content passes through as a bare JSON string rather than a one-part array.
  EXPECT_EQ(json::compact(openai_content_parts(text_message(ChatRole::User, "plain"))),
            R"("plain")");
}

// What the engine sends from a session: the request ends with what the model answers (the
// input of the turn, or the tool results), never with an assistant message, and no empty user
// message follows tool results.
TEST(ProvidersOpenAIMessages, RequestsEndWithWhatTheModelAnswers) {
  struct Row {
    const char* name;
    std::vector<ChatMessage> messages;
    const char* roles;
    const char* last;
  };
  // One turn in the session format that request_messages reads; its bool selects native tool
  // calls, and the string argument adds context as an extra user message placed before the input.
  const std::string first_call = R"({"systemPrompt": "P", "stack": [], "turns": [["hi", null, ""]]})";
  // The native rows extend the shared tool run kToolRun with later turns, so the expected roles
  // begin with its user, assistant and tool messages.
  const std::vector<Row> rows = {
      {"block mode, first call", request_messages(first_call, false), "system user",
       R"({"role":"user","content":"hi"})"},
      {"block mode with injected context", request_messages(first_call, false, "[ctx]"),
       "system user user", R"({"role":"user","content":"hi"})"},
      {"native, first call", request_messages(first_call, true), "system user",
       R"({"role":"user","content":"hi"})"},
      {"native, after the tool results", request_messages(kToolRun + R"(, ["", null, ""]]})", true),
       "user assistant tool", R"({"role":"tool","content":"\"sunny\"","tool_call_id":"c1"})"},
      {"native, the next input after an answered tool run",
       request_messages(kToolRun + R"(, ["", null, "It is sunny."], ["next", null, ""]]})", true),
       "user assistant tool assistant user", R"({"role":"user","content":"next"})"},
  };
  for (const Row& row : rows) {
    const Json out = openai_messages(row.messages);
    std::string roles;
    // Joins the roles with single spaces, with no leading space before the first.
    for (const Json& message : out) roles += (roles.empty() ? "" : " ") + message["role"].get<std::string>();
    EXPECT_EQ(roles, row.roles) << row.name;
    // An empty output compares as an empty string, so back() is never called on it.
    EXPECT_EQ(out.empty() ? "" : json::compact(out.back()), row.last) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
