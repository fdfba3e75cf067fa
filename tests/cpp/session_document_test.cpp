/*
 * Checks the session document's JSON reader and writer against a golden file and against exact
 * expectations. The golden text must survive a read-and-write unchanged, and the writer alone, fed
 * records built in code, must produce the same bytes. document_nesting must match the depth of the
 * written document. Rejected texts must give exact error messages with line and column. Accepted
 * texts are written back and compacted to one line for comparison. A last test separates an
 * explicit null from an absent key where the output cannot.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/depth.h"
#include "json/read.h"
#include "json/write.h"
#include "session/session_state.h"

namespace tolvane::session {
namespace {

std::string read_data_file(const std::string& name) {
  // Reads the whole data file in binary mode, so line endings and trailing bytes reach the
  // comparison unchanged; a file that cannot be opened yields an empty string, which the golden
  // test rejects.
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/session/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The document read and written again, on one line; or the reader's error text.
std::string reread(const std::string& text) {
  // Both outcomes become strings, the error text or the compact document, so accepted and rejected
  // cases compare the same way.
  auto state = SessionState::from_json(text);
  if (!state) return state.error().to_string();
  // The pretty output is parsed again and compacted, so the expectations in ReaderAccepts need no
  // indentation or spacing.
  auto written = json::parse(state->to_pretty_json());
  if (!written) return "unreadable output: " + written.error().to_string();
  return json::compact(*written);
}

TEST(SessionDocument, FullSessionRoundTripsByteForByte) {
  const std::string golden = read_data_file("full_session.json");
  ASSERT_FALSE(golden.empty());
  auto state = SessionState::from_json(golden);
  ASSERT_TRUE(state) << state.error().to_string();
  // Byte for byte: key order, indentation, number forms and string escapes all must match the
  // golden file.
  EXPECT_EQ(state->to_pretty_json(), golden);
}

// The writer alone, from records built in code: the same golden text, so a fault shared by the
// reader and the writer (a null read as a value and written back as null) cannot hide.
TEST(SessionDocument, WritesRecordsBuiltInCode) {
  // Turns a literal JSON text into a Json value for the records below.
  auto json_of = [](const char* text) { return *json::parse(text); };
  SessionState state;
  // The prompt mixes quotes, a newline, a tab, a backslash, control bytes 0x01 and 0x1f and
  // multi-byte UTF-8 sequences, so the writer's string escaping is checked against the golden
  // text.
  state.system_prompt = "You are \"Ana\".\n\tBe brief \\ kind\x01\x1f \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8";
  state.push_turn_with_parts("hi\n[image: cat.png]",
                             {json_of(R"({"type": "text", "text": "hi"})"),
                              json_of(R"({"type": "image", "path": "cat.png", "owner": {"id": 7}})")});
  state.set_last_model_response("Hello! How can I help?");
  state.push_turn("find flights");
  // Set directly on the last turn, since push_turn takes only the input text.
  state.turns.back().protocol = "native";
  const Json search_args = json_of(
      "{\"query\": \"LIS \xe2\x86\x92 OSL\", \"limit\": 3, \"ratio\": 2.5, \"offset\": -1, "
      "\"filters\": {}, \"tags\": []}");
  // Two calls: one with an id and object arguments, one with no id and a plain string as
  // arguments, covering a missing id and non-object arguments.
  state.set_native_assistant_turn(NativeAssistantTurn{
      .text_content = std::nullopt,
      .tool_calls = {{"call_abc", "tool_search", "search", "tool_call", search_args},
                     {std::nullopt, "workflow_book", "book", "workflow_call", "raw text"}},
      .structured_output = json_of(R"({"answer": [1, "two", null, false]})")});
  state.push_native_tool_result({"call_abc", "tool_search", "search", "tool_call",
                                 json_of("{\"query\": \"LIS \xe2\x86\x92 OSL\"}"),
                                 json_of(R"({"kind": "tool_error", "message": "timeout"})")});
  state.push_native_tool_result(
      {std::nullopt, "workflow_book", "book", "workflow_call", nullptr, nullptr});
  // A turn with empty input and an empty list of parts, which is engaged but holds no part.
  state.push_turn_with_parts("", {});
  state.set_last_model_response("(error: boom)");
  // The structured output holds a JSON null value here, where the call at 838 passes std::nullopt.
  state.set_native_assistant_turn({.text_content = "partial", .tool_calls = {}, .structured_output = Json(nullptr)});
  state.stack = {"root", "planner"};
  // The numbers cover an integer, a fraction, a negative, 1e16 and the literals, so the writer's
  // number forms are held to the golden text.
  state.initial_input = json_of(R"({"a": [1, 2.5, -3, 1e16, true, null, {}], "b": "x"})");
  // Turn index 2, role "user", and an input whose text spans several lines.
  state.binding_cursor = BindingCursor{2, "user", "[binding]\nuser: 1\n[/binding]"};

  EXPECT_EQ(state.to_pretty_json(), read_data_file("full_session.json"));
}

// The document's nesting, measured without writing it, against the document written and read.
TEST(SessionDocument, NestingIsThatOfTheWrittenDocument) {
  auto json_of = [](const char* text) { return *json::parse(text); };
  // deep(n) wraps "leaf" in n arrays: deep(2) is [["leaf"]], two levels of nesting deeper than a
  // bare string.
  const auto deep = [](int levels) {
    Json value = "leaf";
    for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  struct Row {
    const char* name;
    SessionState state;
  };
  // Each row copies the state as it stands, so the rows in one block build on each other: "call
  // arguments" replaces the earlier assistant turn.
  std::vector<Row> rows;
  rows.push_back({"empty", SessionState{}});
  {
    SessionState state;
    state.push_turn("hi");
    state.binding_cursor = BindingCursor{0, "user", "x"};
    rows.push_back({"a plain turn and a cursor", state});
  }
  {
    SessionState state;
    state.push_turn_with_parts("hi", {json_of(R"({"type": "image", "owner": {"id": [7]}})")});
    rows.push_back({"input parts", state});
    // Clearing leaves the parts list present but empty, a different document from a turn without
    // parts.
    state.turns.back().input_parts->clear();
    rows.push_back({"no input parts", state});
  }
  {
    SessionState state;
    state.push_turn("x");
    state.set_native_assistant_turn({.text_content = std::nullopt, .tool_calls = {}, .structured_output = std::nullopt});
    rows.push_back({"a native assistant turn without calls", state});
    state.set_native_assistant_turn(
        {.text_content = "t",
         .tool_calls = {{"id", "tool_a", "a", "tool_call", deep(20)}},
         .structured_output = deep(3)});
    rows.push_back({"call arguments", state});
    state.set_native_assistant_turn(
        {.text_content = "t", .tool_calls = {}, .structured_output = deep(40)});
    rows.push_back({"structured output", state});
  }
  {
    SessionState state;
    state.push_turn("x");
    state.push_native_tool_result({"id", "tool_a", "a", "tool_call", deep(2), deep(50)});
    rows.push_back({"tool results", state});
    // 90 levels of nesting under initialInput, the deepest value of any row, so that row's depth
    // comes from it.
    state.initial_input = deep(90);
    rows.push_back({"initial input", state});
  }
  for (const Row& row : rows) {
    const auto written = json::parse(row.state.to_pretty_json());
    ASSERT_TRUE(written) << row.name;
    // The measured nesting must equal the depth of the document as written and read again, for
    // every row.
    EXPECT_EQ(row.state.document_nesting(), json::nesting_depth(*written)) << row.name;
  }
}

TEST(SessionDocument, WritesEmptyStateAsSixLines) {
  // An empty state writes its null prompt and input and its empty arrays, and no bindingCursor
  // key.
  EXPECT_EQ(SessionState{}.to_pretty_json(),
            "{\n"
            "  \"systemPrompt\": null,\n"
            "  \"turns\": [],\n"
            "  \"stack\": [],\n"
            "  \"initialInput\": null\n"
            "}");
}

TEST(SessionDocument, ReaderErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The depth cases append brackets to this prefix: its opening brace is level one, so 127
  // brackets reach depth 128, and the error column is the prefix length plus 127, the last
  // bracket.
  const std::string deep_prefix = R"({"turns": [], "stack": [], "initialInput": )";
  // Turns, call records and the document itself may also be given as arrays of fields in order, so
  // the cases check both forms' length and trailing-character errors.
  const Case cases[] = {
      {"missing turns", R"({"stack": []})", "missing field `turns` at line 1 column 13"},
      {"missing stack", R"({"turns": []})", "missing field `stack` at line 1 column 13"},
      {"duplicate stack", R"({"turns": [], "stack": [], "stack": []})",
       "duplicate field `stack` at line 1 column 34"},
      {"turn array of one", R"({"turns": [["hi"]], "stack": []})",
       "invalid length 2, expected struct Turn with 6 elements at line 1 column 17"},
      {"turn array of seven", R"({"turns": [["a", null, "b", null, null, null, 1]], "stack": []})",
       "trailing characters at line 1 column 47"},
      {"turn array with trailing comma", R"({"turns": [["a", null, "b", null, null, null,]], "stack": []})",
       "trailing comma at line 1 column 46"},
      {"negative turnIndex",
       R"({"turns": [{"input": "hi", "model_response": "x"}], "stack": [], "bindingCursor": {"turnIndex": -1, "role": "user"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 98"},
      {"fractional turnIndex",
       R"({"turns": [{"input": "hi", "model_response": "x"}], "stack": [], "bindingCursor": {"turnIndex": 1.5, "role": "user"}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 99"},
      {"text turnIndex", R"({"turns": [], "stack": [], "bindingCursor": {"turnIndex": "1", "role": "user"}})",
       "invalid type: string \"1\", expected u64 at line 1 column 61"},
      {"cursor of another type", R"({"turns": [], "stack": [], "bindingCursor": "x"})",
       "invalid type: string \"x\", expected struct BindingCursor at line 1 column 47"},
      {"call record without arguments",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [{"provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call"}]}}], "stack": []})",
       "missing field `arguments` at line 1 column 164"},
      {"call record array too short: six fields now",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [[null, "tool_a", "a"]]}}], "stack": []})",
       "invalid length 3, expected struct NativeToolCallRecord with 6 elements at line 1 column 107"},
      {"call record array too long",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [[null, "tool_a", "a", "tool_call", {}, "s", 1]]}}], "stack": []})",
       "trailing characters at line 1 column 131"},
      {"thought signature that is not text",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [{"provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": {}, "thought_signature": 5}]}}], "stack": []})",
       "invalid type: integer `5`, expected a string at line 1 column 204"},
      {"unknown key holding bad JSON", R"({"extra": [1,,2], "turns": [], "stack": []})",
       "expected value at line 1 column 14"},
      {"trailing comma in object", R"({"turns": [], "stack": [],})", "trailing comma at line 1 column 27"},
      {"trailing characters", R"({"turns": [], "stack": []} {})", "trailing characters at line 1 column 28"},
      {"depth 128", deep_prefix + std::string(127, '['),
       "recursion limit exceeded at line 1 column " + std::to_string(deep_prefix.size() + 127)},
      {"wrong type on a later line", "{\n  \"turns\": [],\n  \"stack\": 5\n}",
       "invalid type: integer `5`, expected a sequence at line 3 column 12"},
      {"short document array", "[null]",
       "invalid length 1, expected struct SessionState with 5 elements at line 1 column 6"},
      {"document of another type", "5", "invalid type: integer `5`, expected struct SessionState at line 1 column 1"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  // Each rejected text must give exactly this message, position included.
  for (const Case& c : cases) EXPECT_EQ(reread(c.text), c.expected) << c.name;
}

TEST(SessionDocument, ReaderAccepts) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // the document as written back, on one line
  };
  // The compact form of an empty state, which several accepted cases expect.
  const std::string empty = R"({"systemPrompt":null,"turns":[],"stack":[],"initialInput":null})";
  // Accepted texts: keys in any order, unknown keys ignored at every level, short arrays of
  // fields, a cursor beyond the turns, and a thought signature kept and written after the
  // arguments.
  const Case cases[] = {
      {"only turns and stack", R"({"turns": [], "stack": []})", empty},
      {"null cursor", R"({"turns": [], "stack": [], "bindingCursor": null})", empty},
      {"keys in any order, unknown keys at every level",
       R"({"extra": {"a": [1, 2]}, "stack": ["r"], "turns": [{"model_response": "b", "x": 1, "input": "a"}], "systemPrompt": "p"})",
       R"({"systemPrompt":"p","turns":[{"input":"a","model_response":"b"}],"stack":["r"],"initialInput":null})"},
      {"turn array of three", R"({"turns": [["hi", null, "hello"]], "stack": []})",
       R"({"systemPrompt":null,"turns":[{"input":"hi","model_response":"hello"}],"stack":[],"initialInput":null})"},
      {"document array of four", R"([null, [], ["a"], {"k": 1}])",
       R"({"systemPrompt":null,"turns":[],"stack":["a"],"initialInput":{"k":1}})"},
      {"cursor past the turns", R"({"turns": [["a", null, "b"]], "stack": [], "bindingCursor": [3, "user", null]})",
       R"({"systemPrompt":null,"turns":[{"input":"a","model_response":"b"}],"stack":[],"initialInput":null,"bindingCursor":{"turnIndex":3,"role":"user","input":null}})"},
      {"result without call id, null arguments",
       R"({"turns": [{"input": "", "model_response": "", "nativeToolResults": [{"provider_name": "tool_a", "canonical_name": "a", "action_kind": "any text", "arguments": null, "result": 1.0}]}], "stack": []})",
       R"({"systemPrompt":null,"turns":[{"input":"","model_response":"","nativeToolResults":[{"call_id":null,"provider_name":"tool_a","canonical_name":"a","action_kind":"any text","arguments":null,"result":1.0}]}],"stack":[],"initialInput":null})"},
      {"call record with a thought signature keeps it, written last",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [{"thought_signature": "c2ln/+==", "id": "c1", "provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": {}}]}}], "stack": []})",
       R"({"systemPrompt":null,"turns":[{"input":"","model_response":"","nativeAssistantTurn":{"text_content":null,"tool_calls":[{"id":"c1","provider_name":"tool_a","canonical_name":"a","action_kind":"tool_call","arguments":{},"thought_signature":"c2ln/+=="}],"structured_output":null}}],"stack":[],"initialInput":null})"},
      {"call record without one, or with null, writes none",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [{"provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": 1}, {"thought_signature": null, "provider_name": "tool_b", "canonical_name": "b", "action_kind": "tool_call", "arguments": 2}]}}], "stack": []})",
       R"({"systemPrompt":null,"turns":[{"input":"","model_response":"","nativeAssistantTurn":{"text_content":null,"tool_calls":[{"id":null,"provider_name":"tool_a","canonical_name":"a","action_kind":"tool_call","arguments":1},{"id":null,"provider_name":"tool_b","canonical_name":"b","action_kind":"tool_call","arguments":2}],"structured_output":null}}],"stack":[],"initialInput":null})"},
      {"call record arrays of five and six",
       R"({"turns": [{"input": "", "model_response": "", "nativeAssistantTurn": {"tool_calls": [["c1", "tool_a", "a", "tool_call", {}], ["c2", "tool_b", "b", "tool_call", [], "sig"]]}}], "stack": []})",
       R"({"systemPrompt":null,"turns":[{"input":"","model_response":"","nativeAssistantTurn":{"text_content":null,"tool_calls":[{"id":"c1","provider_name":"tool_a","canonical_name":"a","action_kind":"tool_call","arguments":{}},{"id":"c2","provider_name":"tool_b","canonical_name":"b","action_kind":"tool_call","arguments":[],"thought_signature":"sig"}],"structured_output":null}}],"stack":[],"initialInput":null})"},
      {"depth 127", R"({"turns": [], "stack": [], "initialInput": )" + std::string(126, '[') +
                        std::string(126, ']') + "}\n\t\r ",
       R"({"systemPrompt":null,"turns":[],"stack":[],"initialInput":)" + std::string(126, '[') +
           std::string(126, ']') + "}"},
  };
  // The expected text is what the writer produces once the document is read, compacted to one
  // line.
  for (const Case& c : cases) EXPECT_EQ(reread(c.text), c.expected) << c.name;
}

// Null against absent, where the written text cannot tell them apart.
TEST(SessionDocument, NullOptionalsReadAsNone) {
  // Every optional field here is given as an explicit null or an empty list, to show how each one
  // reads.
  auto state = SessionState::from_json(
      R"({"turns": [{"input": "", "inputParts": [], "model_response": "",
          "nativeAssistantTurn": {"tool_calls": [], "structured_output": null, "text_content": null}},
         {"input": "", "inputParts": null, "model_response": ""}],
         "stack": [], "initialInput": null, "systemPrompt": null})");
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_FALSE(state->system_prompt);
  EXPECT_FALSE(state->initial_input);
  // An empty inputParts list reads as a present, empty list.
  ASSERT_TRUE(state->turns[0].input_parts);
  EXPECT_TRUE(state->turns[0].input_parts->empty());
  ASSERT_TRUE(state->turns[0].native_assistant_turn);
  // A null structured_output or text_content reads as absent, not as a JSON null value.
  EXPECT_FALSE(state->turns[0].native_assistant_turn->structured_output);
  EXPECT_FALSE(state->turns[0].native_assistant_turn->text_content);
  // A null inputParts reads as absent, unlike the empty list of the first turn.
  EXPECT_FALSE(state->turns[1].input_parts);
}

}  // namespace
}  // namespace tolvane::session
