/*
 * Tests how a stored session becomes the messages sent to a model provider. Each case writes a
 * session as JSON text and loads it with session_from. It then builds messages with
 * build_provider_messages (block mode, with optional injected context) or
 * build_native_provider_messages (native tool calling), and render flattens the result into one
 * comparable line per message. Further tables check the ids given to calls that lack one,
 * input_to_text, that each SessionState operation changes only what it names, and how
 * match_native_tool_results pairs recorded results with their calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "session/provider_messages.h"

namespace tolvane::session {
namespace {

// A document that fails to load fails the test and yields an empty SessionState, so the rest of
// the table still runs; the streamed message is built only when the check fails, so error() is
// read only then.
SessionState session_from(const std::string& document) {
  auto state = SessionState::from_json(document);
  EXPECT_TRUE(state) << "bad test session: " << state.error().to_string();
  return state ? std::move(*state) : SessionState{};
}

// Names the four roles for render; the return after the switch covers a value outside the four
// enumerators.
std::string role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
  }
  return "?";
}

// One line per message: role, content (a JSON string, or "parts" and the list), then the fields
// that are set.
std::string render(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const ChatMessage& m : messages) {
    if (!out.empty()) out += '\n';
    out += role_name(m.role) + " ";
    // Content holds either text or parts; anything that is not text is read as parts and written
    // right after the word parts, e.g. parts[] for an empty list.
    if (const auto* text = m.content.text()) {
      out += json::compact(Json(text->text));
    } else {
      out += "parts" + json::compact(Json(m.content.parts()->parts));
    }
    // calls= appears only when the optional is set, so the output tells an absent call list from
    // an empty one.
    if (m.tool_calls) out += " calls=" + json::compact(Json(*m.tool_calls));
    for (std::size_t k = 0; k < m.tool_call_origins.size(); ++k) {
      // One entry per call origin, comma-joined, with "-" for an origin without a thought
      // signature, e.g. signatures=-,- for two unsigned calls.
      out += (k == 0 ? " signatures=" : ",") + m.tool_call_origins[k].thought_signature.value_or("-");
    }
    if (m.tool_call_id) out += " id=" + *m.tool_call_id;
    if (m.name) out += " name=" + *m.name;
  }
  return out;
}

// Three turns: plain, with parts, and one answered through native tool calling.
const std::string kNativeHistory = R"({"systemPrompt": "P", "stack": [], "turns": [
  {"input": "one", "model_response": "r1"},
  {"input": "two", "inputParts": [{"type": "text", "text": "two"}], "model_response": ""},
  {"input": "", "model_response": "said", "protocol": "native",
   "nativeAssistantTurn": {"text_content": null, "tool_calls": [
     {"id": null, "provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": {"x": 1, "y": [true, null]}},
     {"id": "given", "provider_name": "tool_b", "canonical_name": "b", "action_kind": "tool_call", "arguments": "raw"},
     {"id": null, "provider_name": "helper_h", "canonical_name": "h", "action_kind": "helper_call", "arguments": null}],
     "structured_output": null},
   "nativeToolResults": [
     {"call_id": "given", "provider_name": "tool_b", "canonical_name": "b", "action_kind": "tool_call", "arguments": "raw", "result": {"ok": 1.5}},
     {"call_id": null, "provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": {}, "result": "done"}]}]})";

// A native turn that called a tool and got its result, as the first turn of a session whose
// turn list the cases close.
const std::string kToolRun = R"({"stack": [], "turns": [{"input": "q", "model_response": "",
  "nativeAssistantTurn": {"text_content": null, "structured_output": null, "tool_calls": [
    {"id": "c1", "provider_name": "tool_w", "canonical_name": "w", "action_kind": "tool_call", "arguments": {}}]},
  "nativeToolResults": [
    {"call_id": "c1", "provider_name": "tool_w", "canonical_name": "w", "action_kind": "tool_call", "arguments": {}, "result": "sunny"}]})";
// The call list kToolRun's turn should give in native mode: its own id c1, its provider name as
// function name, and its empty-object arguments as the string "{}".
const std::string kToolRunCalls =
    R"([{"id":"c1","type":"function","function":{"name":"tool_w","arguments":"{}"}}])";

// Block mode sends text only: the system prompt when set (even empty), then each turn as a user
// message and an assistant message. Non-blank injected context goes in untrimmed, as its own user
// message just before the last turn's input. A turn written as an array reads [input, parts or
// null, response]; parts that are not null replace the input, even when the list is empty.
TEST(SessionMessages, BlockMode) {
  struct Case {
    std::string name;
    std::string session;
    std::optional<std::string> injected;
    std::string expected;
  };
  // Three array-form turns, the last unanswered, so injected context lands between a2 and u3.
  const std::string three_turns = R"({"systemPrompt": "P", "stack": [], "turns": [
      ["u1", null, "a1"], ["u2", null, "a2"], ["u3", null, ""]]})";
  // An empty response of an earlier turn becomes "(no response)", while the last turn's empty
  // response is left out and an answered last turn keeps its answer. Native turns give only their
  // input and response texts here: calls and results are dropped, and an empty continuation input
  // is still sent as user "".
  const Case cases[] = {
      {"no turns: prompt only, context ignored", R"({"systemPrompt": "P", "turns": [], "stack": []})", "ctx",
       R"(system "P")"},
      {"no prompt; the unanswered last turn gives its input alone",
       R"({"turns": [["hi", null, ""]], "stack": []})", std::nullopt, "user \"hi\""},
      {"a past empty response keeps its placeholder", R"({"turns": [["u1", null, ""], ["u2", null, ""]], "stack": []})",
       std::nullopt, "user \"u1\"\nassistant \"(no response)\"\nuser \"u2\""},
      {"empty prompt still sent", R"({"systemPrompt": "", "turns": [], "stack": []})", std::nullopt,
       R"(system "")"},
      {"context before the last turn", three_turns, "[binding]\nx\n[/binding]",
       "system \"P\"\nuser \"u1\"\nassistant \"a1\"\nuser \"u2\"\nassistant \"a2\"\n"
       "user \"[binding]\\nx\\n[/binding]\"\nuser \"u3\""},
      {"blank context injects nothing", three_turns, " \n\t\xe3\x80\x80\n",
       "system \"P\"\nuser \"u1\"\nassistant \"a1\"\nuser \"u2\"\nassistant \"a2\"\nuser \"u3\""},
      {"context kept untrimmed; an answered last turn keeps its answer",
       R"({"turns": [["q", null, "a"]], "stack": []})", "  ctx \n",
       "user \"  ctx \\n\"\nuser \"q\"\nassistant \"a\""},
      {"empty parts replace the input", R"({"turns": [["ignored", [], "a"]], "stack": []})", std::nullopt,
       "user parts[]\nassistant \"a\""},
      {"block mode keeps the empty input after native results",
       kToolRun + R"(, ["", null, "It is sunny."], ["next", null, ""]]})", std::nullopt,
       "user \"q\"\nassistant \"(no response)\"\nuser \"\"\nassistant \"It is sunny.\"\nuser \"next\""},
      {"native history sends only texts", kNativeHistory, std::nullopt,
       "system \"P\"\nuser \"one\"\nassistant \"r1\"\n"
       "user parts[{\"type\":\"text\",\"text\":\"two\"}]\nassistant \"(no response)\"\n"
       "user \"\"\nassistant \"said\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(build_provider_messages(session_from(c.session), c.injected)), c.expected) << c.name;
  }
}

// Native mode adds a turn's calls to its assistant message and its results as tool messages after
// it. In kNativeHistory, tool_a is call 0 of turn 2 with no id, so it is sent as call_2_0.
// Arguments of any JSON type become compact JSON text: the string raw becomes "\"raw\"" and null
// becomes "null". Results keep their recorded order, each content is its result as compact JSON,
// and the result with a null call_id takes call_2_0 from the tool_a call it answers.
TEST(SessionMessages, NativeMode) {
  struct Case {
    std::string name;
    std::string session;
    std::string expected;
  };
  // A turn with empty input after a turn with results continues it rather than adding a user
  // message. If it is unanswered and last, the list ends at the tool messages; if it is answered,
  // its answer follows the results directly; if it is unanswered but not last, it becomes "(no
  // response)". When the next turn has real input instead, "Acknowledged." stands between the
  // results and that input, while an empty input after a turn without results is an ordinary user
  // message. A last turn with calls keeps its assistant message even with empty text, text_content
  // wins over model_response, and an empty call list sends no calls.
  const Case cases[] = {
      {"no turns: prompt only", R"({"systemPrompt": "P", "turns": [], "stack": []})", R"(system "P")"},
      {"generated ids, string arguments, results in order", kNativeHistory,
       "system \"P\"\nuser \"one\"\nassistant \"r1\"\n"
       "user parts[{\"type\":\"text\",\"text\":\"two\"}]\nassistant \"(no response)\"\n"
       "user \"\"\nassistant \"said\" calls=["
       R"({"id":"call_2_0","type":"function","function":{"name":"tool_a","arguments":"{\"x\":1,\"y\":[true,null]}"}},)"
       R"({"id":"given","type":"function","function":{"name":"tool_b","arguments":"\"raw\""}},)"
       R"({"id":"call_2_2","type":"function","function":{"name":"helper_h","arguments":"null"}}])"
       " signatures=-,-,-\ntool \"{\\\"ok\\\":1.5}\" id=given name=tool_b\n"
       "tool \"\\\"done\\\"\" id=call_2_0 name=tool_a"},
      {"signatures beside the calls; a last turn with calls keeps its assistant message",
       R"({"turns": [{"input": "q", "model_response": "",
           "nativeAssistantTurn": {"text_content": null, "tool_calls": [
             {"id": "c1", "provider_name": "tool_a", "canonical_name": "a", "action_kind": "tool_call", "arguments": {}, "thought_signature": "U0lH"},
             {"id": null, "provider_name": "tool_b", "canonical_name": "b", "action_kind": "tool_call", "arguments": {}}],
           "structured_output": null}}], "stack": []})",
       "user \"q\"\nassistant \"\" calls=["
       R"({"id":"c1","type":"function","function":{"name":"tool_a","arguments":"{}"}},)"
       R"({"id":"call_0_1","type":"function","function":{"name":"tool_b","arguments":"{}"}}])"
       " signatures=U0lH,-"},
      {"the unanswered last turn gives its input alone", R"({"turns": [["a", null, "b"], ["q", null, ""]], "stack": []})",
       "user \"a\"\nassistant \"b\"\nuser \"q\""},
      {"an empty input that follows no results is the user's", R"({"turns": [["a", null, "b"], ["", null, ""]], "stack": []})",
       "user \"a\"\nassistant \"b\"\nuser \"\""},
      {"tool results end the list while their continuation is unanswered", kToolRun + R"(, ["", null, ""]]})",
       "user \"q\"\nassistant \"\" calls=" + kToolRunCalls +
           " signatures=-\ntool \"\\\"sunny\\\"\" id=c1 name=tool_w"},
      {"an answered continuation follows the results; the next input ends the list",
       kToolRun + R"(, ["", null, "It is sunny."], ["next", null, ""]]})",
       "user \"q\"\nassistant \"\" calls=" + kToolRunCalls +
           " signatures=-\ntool \"\\\"sunny\\\"\" id=c1 name=tool_w\n"
           "assistant \"It is sunny.\"\nuser \"next\""},
      {"results the run ended after: the placeholder answer comes before the next input",
       kToolRun + R"(, ["next", null, ""]]})",
       "user \"q\"\nassistant \"\" calls=" + kToolRunCalls +
           " signatures=-\ntool \"\\\"sunny\\\"\" id=c1 name=tool_w\n"
           "assistant \"Acknowledged.\"\nuser \"next\""},
      {"a continuation left unanswered (its run cancelled) is the placeholder, never empty",
       kToolRun + R"(, ["", null, ""], ["next", null, ""]]})",
       "user \"q\"\nassistant \"\" calls=" + kToolRunCalls +
           " signatures=-\ntool \"\\\"sunny\\\"\" id=c1 name=tool_w\n"
           "assistant \"(no response)\"\nuser \"next\""},
      {"an empty answer that is not the last turn's is the placeholder",
       R"({"turns": [["a", null, ""], ["b", null, ""]], "stack": []})",
       "user \"a\"\nassistant \"(no response)\"\nuser \"b\""},
      {"assistant text prefers the kept text",
       R"({"turns": [{"input": "q", "model_response": "response",
           "nativeAssistantTurn": {"text_content": "kept", "tool_calls": [], "structured_output": {"a": 1}}}], "stack": []})",
       "user \"q\"\nassistant \"kept\""},
      {"no kept text: the response, and no empty call list",
       R"({"turns": [{"input": "q", "model_response": "response",
           "nativeAssistantTurn": {"text_content": null, "tool_calls": [], "structured_output": null}}], "stack": []})",
       "user \"q\"\nassistant \"response\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(build_native_provider_messages(session_from(c.session))), c.expected) << c.name;
  }
}

// A session of native turns, each given by its calls and results as {id or null, provider name}.
using CallList = std::vector<std::pair<std::optional<std::string>, std::string>>;
// native_turns writes calls into nativeAssistantTurn.tool_calls and results into
// nativeToolResults.
struct NativeTurn {
  CallList calls;
  CallList results;
};

// Writes the JSON text of a session from NativeTurn values. Every turn has input q and an empty
// response, and every call and result has canonical name x, kind tool_call and empty-object
// arguments, with each result being 1. Cases therefore differ only in ids, provider names and
// counts.
std::string native_turns(const std::vector<NativeTurn>& turns) {
  const auto id_text = [](const std::optional<std::string>& id) {
    // The id is quoted without escaping, so test ids must hold no quote or backslash.
    return id ? "\"" + *id + "\"" : std::string("null");
  };
  std::string text = R"({"stack": [], "turns": [)";
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const NativeTurn& turn = turns[t];
    // A comma before each turn but the first keeps the array valid; calls and results use the same
    // rule.
    text += (t ? "," : "") + std::string(R"({"input": "q", "model_response": "",
      "nativeAssistantTurn": {"text_content": null, "structured_output": null, "tool_calls": [)");
    for (std::size_t k = 0; k < turn.calls.size(); ++k) {
      text += (k ? "," : "") + std::string(R"({"id": )") + id_text(turn.calls[k].first) +
              R"(, "provider_name": ")" + turn.calls[k].second +
              R"(", "canonical_name": "x", "action_kind": "tool_call", "arguments": {}})";
    }
    text += R"(]}, "nativeToolResults": [)";
    for (std::size_t k = 0; k < turn.results.size(); ++k) {
      text += (k ? "," : "") + std::string(R"({"call_id": )") + id_text(turn.results[k].first) +
              R"(, "provider_name": ")" + turn.results[k].second +
              R"(", "canonical_name": "x", "action_kind": "tool_call", "arguments": {}, "result": 1})";
    }
    text += "]}";
  }
  return text + "]}";
}

// Shorthand for a session of one native turn.
std::string native_turn(CallList calls, CallList results) {
  return native_turns({{std::move(calls), std::move(results)}});
}

// Calls without ids (a session a Gemini object wrote, where Gemini gave none, or a document
// written before ids were kept) go to OpenAI-compatible services under ids made up from their
// turn and position, and each of their results carries the id of the call it answers: the one
// of its name that no result answered yet, else the first such call. A result answers as a
// user message only when no call of its turn waits. A made-up id never equals another id of the
// request (an imported session may hold a real id that reads like a made-up one): the next free
// of "_1", "_2", ... is added to it.
TEST(SessionMessages, ResultsWithoutIdsAnswerTheirCallsUnderMadeUpIds) {
  struct Case {
    std::string name;
    std::string session;
    std::string ids;  // per turn, the call ids, then after "|" each result's id ("-" for none)
  };
  const std::optional<std::string> none;
  // Worked example for two taken candidates in a row: the tool_a call at turn 0, position 0, would
  // get call_0_0, but the tool_b call holds it. call_0_0_1 is held by turn 1's call, so the first
  // free suffix is _2, and the call and its result both carry call_0_0_2.
  const Case cases[] = {
      {"all without ids, results in call order",
       native_turn({{none, "tool_a"}, {none, "tool_b"}}, {{none, "tool_a"}, {none, "tool_b"}}),
       "call_0_0 call_0_1 | call_0_0 call_0_1"},
      {"by name first, then the next of the same name",
       native_turn({{none, "tool_a"}, {none, "tool_b"}, {none, "tool_a"}},
                   {{none, "tool_b"}, {none, "tool_a"}, {none, "tool_a"}}),
       "call_0_0 call_0_1 call_0_2 | call_0_1 call_0_0 call_0_2"},
      {"another name takes the first call still waiting",
       native_turn({{none, "tool_a"}, {none, "tool_b"}}, {{none, "tool_y"}, {none, "tool_x"}}),
       "call_0_0 call_0_1 | call_0_0 call_0_1"},
      {"results with ids keep them; the others take the calls left",
       native_turn({{none, "tool_a"}, {"c1", "tool_a"}, {none, "tool_a"}},
                   {{"c1", "tool_a"}, {none, "tool_a"}, {none, "tool_a"}}),
       "call_0_0 c1 call_0_2 | c1 call_0_0 call_0_2"},
      {"a call with an id that no result names waits too",
       native_turn({{"c1", "tool_a"}, {none, "tool_b"}}, {{none, "tool_a"}, {none, "tool_b"}}),
       "c1 call_0_1 | c1 call_0_1"},
      {"a result beyond the calls has no call to answer",
       native_turn({{none, "tool_a"}}, {{none, "tool_a"}, {none, "tool_a"}}),
       "call_0_0 | call_0_0 -"},
      {"a real id of the same turn takes the made-up one",
       native_turn({{none, "tool_lookup"}, {"call_0_0", "tool_lookup"}},
                   {{none, "tool_lookup"}, {"call_0_0", "tool_lookup"}}),
       "call_0_0_1 call_0_0 | call_0_0_1 call_0_0"},
      {"... also when its result comes first",
       native_turn({{none, "tool_lookup"}, {"call_0_0", "tool_lookup"}},
                   {{"call_0_0", "tool_lookup"}, {none, "tool_lookup"}}),
       "call_0_0_1 call_0_0 | call_0_0 call_0_0_1"},
      {"a real id of a later turn",
       native_turns({{{{none, "tool_a"}}, {{none, "tool_a"}}},
                     {{{"call_0_0", "tool_b"}}, {{"call_0_0", "tool_b"}}}}),
       "call_0_0_1 | call_0_0_1; call_0_0 | call_0_0"},
      {"a real id of an earlier turn",
       native_turns({{{{"call_1_0", "tool_b"}}, {{"call_1_0", "tool_b"}}},
                     {{{none, "tool_a"}, {none, "tool_a"}}, {{none, "tool_a"}, {none, "tool_a"}}}}),
       "call_1_0 | call_1_0; call_1_0_1 call_1_1 | call_1_0_1 call_1_1"},
      {"two taken candidates in a row: the third is free",
       native_turns({{{{none, "tool_a"}, {"call_0_0", "tool_b"}}, {{none, "tool_a"}, {"call_0_0", "tool_b"}}},
                     {{{"call_0_0_1", "tool_c"}}, {{"call_0_0_1", "tool_c"}}}}),
       "call_0_0_2 call_0_0 | call_0_0_2 call_0_0; call_0_0_1 | call_0_0_1"},
      {"two made-up ids taken in one turn",
       native_turn({{none, "tool_a"}, {none, "tool_b"}, {"call_0_1", "tool_c"}, {"call_0_0", "tool_d"}},
                   {{"call_0_0", "tool_d"}, {none, "tool_b"}, {"call_0_1", "tool_c"}, {none, "tool_a"}}),
       "call_0_0_1 call_0_1_1 call_0_1 call_0_0 | call_0_0 call_0_1_1 call_0_1 call_0_0_1"},
      {"results without ids find their calls by name among the moved ids",
       native_turn({{none, "tool_a"}, {"call_0_0", "tool_b"}, {none, "tool_c"}},
                   {{none, "tool_c"}, {"call_0_0", "tool_b"}, {none, "tool_a"}}),
       "call_0_0_1 call_0_0 call_0_2 | call_0_2 call_0_0 call_0_0_1"},
  };
  // Builds the ids text: each message with calls adds its ids and a "|", each tool message after
  // it adds the id it answers or "-" when it has none, and turns after the first start with "; ".
  for (const Case& c : cases) {
    std::string got;
    for (const ChatMessage& m : build_native_provider_messages(session_from(c.session))) {
      if (m.tool_calls) {
        if (!got.empty()) got += "; ";
        for (const Json& call : *m.tool_calls) got += call["id"].get<std::string>() + " ";
        got += "|";
      }
      if (m.role == ChatRole::Tool) got += " " + m.tool_call_id.value_or("-");
    }
    EXPECT_EQ(got, c.ids) << c.name;
  }
}

// A JSON string comes back as its raw text, and a list that passes as parts comes back as its
// description. Any other value, including a list rejected for a miscased type or a non-object
// element, comes back as compact JSON, and the number 1.0 keeps its decimal form.
TEST(SessionMessages, InputToText) {
  struct Case {
    std::string input;  // JSON text
    std::string expected;
  };
  const Case cases[] = {
      {R"("plain \"text\"")", R"(plain "text")"},
      {R"([{"type": "text", "text": "a"}])", "a"},
      {R"([{"type": "text", "text": "hi"}, {"type": "image", "path": "cat.png"}])", "hi\n[image: cat.png]"},
      {"[]", ""},
      {R"([{"type": "Image", "path": "x"}])", R"([{"type":"Image","path":"x"}])"},
      {R"([{"type": "image", "path": "x"}, "y"])", R"([{"type":"image","path":"x"},"y"])"},
      {R"({"type": "text", "text": "a"})", R"({"type":"text","text":"a"})"},
      {"1.0", "1.0"},
      {"null", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(input_to_text(*json::parse(c.input)), c.expected) << c.input;
}

// Each case loads a document, runs one operation and compares the whole written document, so a
// change to any field the operation does not name shows up. In every case the output orders
// systemPrompt, turns, stack and initialInput, then bindingCursor when present. It writes a
// missing prompt or initial input as null and writes array-form turns as objects.
TEST(SessionOperations, ChangeOnlyWhatTheyName) {
  struct Case {
    std::string name;
    std::string before;
    std::function<void(SessionState&)> operation;
    std::string after;  // the written document, on one line
  };
  const std::string none = R"({"turns": [], "stack": ["r"], "systemPrompt": "P"})";
  // What none writes back unchanged: the key order differs from the input, and initialInput,
  // absent there, appears as null.
  const std::string none_after = R"({"systemPrompt":"P","turns":[],"stack":["r"],"initialInput":null})";
  // An empty last turn whose one part has no text: it still counts as empty and is dropped.
  const std::string last_empty =
      R"({"turns": [["a", null, "b"], {"input": "", "inputParts": [{"type": "text"}], "model_response": ""}], "stack": []})";
  // clear_last_answer empties the last response and drops protocol, native assistant turn and
  // results, but keeps input and parts. drop_trailing_empty_turn removes a last turn only when its
  // input and response are both empty. clear empties turns and stack but keeps the prompt, the
  // initial input and the binding cursor, whose array form is written back as an object with
  // turnIndex, role and input.
  const Case cases[] = {
      {"push turn", none, [](SessionState& s) { s.push_turn("hi"); },
       R"({"systemPrompt":"P","turns":[{"input":"hi","model_response":""}],"stack":["r"],"initialInput":null})"},
      {"empty system prompt is set", none, [](SessionState& s) { s.set_system_prompt(""); },
       R"({"systemPrompt":"","turns":[],"stack":["r"],"initialInput":null})"},
      {"last-turn operations without turns", none,
       [](SessionState& s) {
         // With no turns each last-turn operation does nothing: none adds a turn or touches prompt
         // or stack.
         s.set_last_model_response("x");
         s.push_native_tool_result({});
         s.set_native_assistant_turn({});
         s.drop_trailing_empty_turn();
         s.clear_last_answer();
       },
       none_after},
      {"clearing the last answer keeps the input and its parts",
       R"({"turns": [["a", null, "b"], {"input": "", "inputParts": [{"type": "text", "text": "t"}],
          "model_response": "r", "protocol": "native",
          "nativeAssistantTurn": {"text_content": "r", "tool_calls": [], "structured_output": null},
          "nativeToolResults": []}], "stack": []})",
       [](SessionState& s) { s.clear_last_answer(); },
       R"({"systemPrompt":null,"turns":[{"input":"a","model_response":"b"},{"input":"","inputParts":[{"type":"text","text":"t"}],"model_response":""}],"stack":[],"initialInput":null})"},
      {"drop empty last turn despite its parts", last_empty, [](SessionState& s) { s.drop_trailing_empty_turn(); },
       R"({"systemPrompt":null,"turns":[{"input":"a","model_response":"b"}],"stack":[],"initialInput":null})"},
      {"keep a last turn with text", R"({"turns": [["", null, "b"]], "stack": []})",
       [](SessionState& s) { s.drop_trailing_empty_turn(); },
       R"({"systemPrompt":null,"turns":[{"input":"","model_response":"b"}],"stack":[],"initialInput":null})"},
      {"first result creates the list", R"({"turns": [["a", null, "b"], ["c", null, ""]], "stack": []})",
       [](SessionState& s) {
         s.set_last_model_response("d");
         // The fields are call id, provider name, canonical name, action kind, arguments and
         // result, in the order the written entry shows; the turn had no result list, so this
         // first push creates it.
         s.push_native_tool_result({"id", "tool_t", "t", "tool_call", 1, 2});
       },
       R"({"systemPrompt":null,"turns":[{"input":"a","model_response":"b"},{"input":"c","model_response":"d","nativeToolResults":[{"call_id":"id","provider_name":"tool_t","canonical_name":"t","action_kind":"tool_call","arguments":1,"result":2}]}],"stack":[],"initialInput":null})"},
      {"clear keeps prompt, initial input and cursor",
       R"({"systemPrompt": "P", "turns": [["a", null, "b"]], "stack": ["r", "h"], "initialInput": 1, "bindingCursor": [0, "user", "c"]})",
       [](SessionState& s) { s.clear(); },
       R"({"systemPrompt":"P","turns":[],"stack":[],"initialInput":1,"bindingCursor":{"turnIndex":0,"role":"user","input":"c"}})"},
  };
  for (const Case& c : cases) {
    SessionState state = session_from(c.before);
    c.operation(state);
    // to_pretty_json is parsed and written back compactly so the comparison ignores layout.
    EXPECT_EQ(json::compact(*json::parse(state.to_pretty_json())), c.after) << c.name;
  }
  // A cleared session still sends its system prompt.
  SessionState cleared = session_from(R"({"systemPrompt": "P", "turns": [["a", null, "b"]], "stack": []})");
  cleared.clear();
  EXPECT_EQ(render(build_provider_messages(cleared, std::nullopt)), R"(system "P")");
}

// Each result answers the call it came from: by the call's id, and only for calls without an id
// (as the provider sent them, or as documents written before ids were kept hold them) by the k-th
// unanswered record of the same kind and name.
TEST(SessionOperations, MatchesNativeResultsToTheirCalls) {
  // The provider names of the calls without an id are told apart by a suffix, to show which one
  // a result took.
  const std::vector<NativeToolCallRecord> calls = {
      {"c1", "tool_lookup", "lookup", "tool_call", nullptr},
      {std::nullopt, "tool_search.1", "search", "tool_call", nullptr},
      {"c2", "tool_lookup", "lookup", "tool_call", nullptr},
      {std::nullopt, "workflow_search", "search", "workflow_call", nullptr},
      {std::nullopt, "tool_search.2", "search", "tool_call", nullptr},
  };
  // A recorded result before matching: its optional call id, its kind and its canonical name.
  struct Result {
    std::optional<std::string> id;
    CallKind kind;
    std::string name;
  };
  struct Case {
    std::string name;
    std::vector<Result> results;  // in recording order
    std::string expected;         // call_id (or -) and provider name of each result
  };
  // Worked example for a record answering once: the first c1 takes the c1 record, and the second
  // finds it used, so it gets no id and a provider name rebuilt from its kind and name,
  // tool_lookup. The first two searches take tool_search.1 and tool_search.2; no record is left
  // for the third, so it gets the rebuilt tool_search.
  const Case cases[] = {
      {"ids in any order",
       {{"c2", CallKind::Tool, "lookup"}, {"c1", CallKind::Tool, "lookup"}},
       "c2 tool_lookup, c1 tool_lookup"},
      {"the second call of a tool alone keeps its own id",
       {{"c2", CallKind::Tool, "lookup"}},
       "c2 tool_lookup"},
      {"without ids: the k-th record of the kind and name",
       {{std::nullopt, CallKind::Tool, "search"},
        {std::nullopt, CallKind::Workflow, "search"},
        {std::nullopt, CallKind::Tool, "search"}},
       "- tool_search.1, - workflow_search, - tool_search.2"},
      {"a result without an id never takes a record with one",
       {{std::nullopt, CallKind::Tool, "lookup"}},
       "- tool_lookup"},
      {"a record answers once",
       {{"c1", CallKind::Tool, "lookup"}, {"c1", CallKind::Tool, "lookup"},
        {std::nullopt, CallKind::Tool, "search"}, {std::nullopt, CallKind::Tool, "search"},
        {std::nullopt, CallKind::Tool, "search"}},
       "c1 tool_lookup, - tool_lookup, - tool_search.1, - tool_search.2, - tool_search"},
      {"an unknown id matches nothing", {{"c9", CallKind::Tool, "lookup"}}, "- tool_lookup"},
      {"no record: name rebuilt from the kind",
       {{std::nullopt, CallKind::Helper, "planner"}},
       "- helper_planner"},
  };
  for (const Case& c : cases) {
    std::vector<NativeCallResult> results;
    for (const Result& result : c.results) {
      // Each result's payload is its own name, so the checks below can tell that a matched record
      // keeps the result's payload and kind, not the call's.
      results.push_back({result.id, result.kind, result.name, nullptr, Json(result.name)});
    }
    std::string got;
    std::size_t index = 0;
    for (const NativeToolResult& matched : match_native_tool_results(calls, std::move(results))) {
      if (!got.empty()) got += ", ";
      got += matched.call_id.value_or("-") + " " + matched.provider_name;
      // The rest of the record is the result's own.
      EXPECT_EQ(matched.action_kind, call_intent_name(c.results[index].kind)) << c.name;
      EXPECT_EQ(matched.result, Json(c.results[index].name)) << c.name;
      ++index;
    }
    // One matched record per result, in order, with none dropped or added.
    EXPECT_EQ(index, c.results.size()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::session
