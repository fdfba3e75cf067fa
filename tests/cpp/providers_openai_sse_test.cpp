/*
 * Tests the reading of an OpenAI-style chat-completions event stream. SseLineBuffer cuts incoming
 * bytes into whole lines. OpenAIStreamReader turns each data line into driver items as pieces
 * arrive, holds tool calls until a tool_calls finish or the end of the body, and stops at an error
 * object. A reader keeps state across parse_sse_chunk calls — the unfinished line, the held calls,
 * the last finish reason, whether [DONE] was seen and whether it has ended — so pieces must be fed
 * in order, and end_of_body must be called once the body is over. The last tests check the
 * reader's member-by-member chunk reading against whole-value parsing through read_sse_line and
 * openai_chunk_events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/openai_sse.h"
#include "providers/openai_stream.h"
#include "providers_test_support.h"

namespace tolvane::providers {
namespace {

using namespace std::string_literals;
using tolvane::testing::describe_all;

// "data: " lines of content deltas, as a server writes them.
std::string content_line(const std::string& text, const std::string& end = "\n\n") {
  // The text is inserted unescaped, so callers pass text without quotes or backslashes; an empty
  // end leaves the line without its line feed.
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}" + end;
}

// What each piece of the body completes, as "; "-joined event texts.
std::vector<std::string> read_pieces(const std::vector<std::string>& pieces) {
  // One reader serves all pieces because a line can span pieces; each output entry joins what its
  // own piece completed, and it is empty when no line ended.
  OpenAIStreamReader reader;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::string joined;
    // describe_all renders each item as a short tag and value, such as text:Hello or
    // finish:"stop".
    for (const std::string& event : describe_all(reader.parse_sse_chunk(piece))) {
      joined += (joined.empty() ? "" : "; ") + event;
    }
    out.push_back(joined);
  }
  return out;
}

TEST(ProvidersOpenAISse, EventsComeWithThePieceThatCompletesTheirLine) {
  const std::string line = content_line("Hello");
  // The text ends in a two-byte UTF-8 sequence, so a row can split the piece between its bytes.
  const std::string e_acute = content_line("caf\xC3\xA9");
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;  // per piece
  };
  // A line yields its event only once its line feed arrives, and a CR before the LF is accepted.
  // Blanks and a no-break space before data: are skipped, while data: must be followed by a blank.
  // [DONE] neither ends the stream nor is parsed. Other fields and non-JSON data are ignored.
  // Empty content still gives a text event.
  const std::vector<Row> rows = {
      {"whole line", {line}, {"text:Hello"}},
      {"split mid-line", {line.substr(0, 20), line.substr(20)}, {"", "text:Hello"}},
      {"split before the line feed", {line.substr(0, line.size() - 2), "\n\n"}, {"", "text:Hello"}},
      {"one line over three pieces",
       {line.substr(0, 5), line.substr(5, 30), line.substr(35)},
       {"", "", "text:Hello"}},
      {"split inside a UTF-8 character",
       {e_acute.substr(0, e_acute.find('\xA9')), e_acute.substr(e_acute.find('\xA9'))},
       {"", "text:caf\xC3\xA9"}},
      {"two lines in one piece", {content_line("a") + content_line("b")}, {"text:a; text:b"}},
      {"CRLF line ends", {content_line("a", "\r\n\r\n")}, {"text:a"}},
      {"CR only before the line feed of a split line",
       {content_line("a", "\r"), "\n"},
       {"", "text:a"}},
      {"leading blanks and a no-break space",
       {"   " + content_line("a") + "\xC2\xA0" + content_line("b")},
       {"text:a; text:b"}},
      {"data: without its blank is skipped",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n" + content_line("y")},
       {"text:y"}},
      {"[DONE] does not end the stream",
       {"data: [DONE]\n\n" + content_line("after")},
       {"text:after"}},
      {"[DONE] with a trailing blank is no JSON either", {"data: [DONE] \n"}, {""}},
      {"comments, event and id lines are skipped",
       {": keep-alive\nevent: message\nid: 7\nretry: 10\n" + content_line("z")},
       {"text:z"}},
      {"data that is not JSON is skipped",
       {"data: {not json}\n" + content_line("ok")},
       {"text:ok"}},
      {"last line without a line feed is never read",
       {content_line("a"), content_line("b", "")},
       {"text:a", ""}},
      {"empty content is still an event", {content_line("")}, {"text:"}},
  };
  for (const Row& row : rows) EXPECT_EQ(read_pieces(row.pieces), row.expected) << row.name;
}

// A line that is not UTF-8 replaces the events of its piece with one error; the lines after it
// stay buffered and are read with the next piece.
TEST(ProvidersOpenAISse, InvalidUtf8LineIsOneErrorAndReadingGoesOn) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  // Index 7 is the byte after the six of "data: " and the opening quote, so the index counts from
  // the start of the line. The second piece then yields the good line left buffered, followed by
  // its own.
  const std::vector<Row> rows = {
      {"bad line between good ones",
       {content_line("a") + "data: \"\xFF\"\n" + content_line("b"), content_line("c")},
       {"error:OpenAI stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
        "index 7",
        "text:b; text:c"}},
      {"truncated sequence before the line feed",
       {"data: \"\xE2\x82\"\n", content_line("d")},
       {"error:OpenAI stream contained invalid UTF-8: invalid utf-8 sequence of 2 bytes from "
        "index 7",
        "text:d"}},
  };
  for (const Row& row : rows) EXPECT_EQ(read_pieces(row.pieces), row.expected) << row.name;
}

// An error object inside the stream: what came before it is delivered, then the error, and
// nothing after it is read.
TEST(ProvidersOpenAISse, ErrorObjectEndsTheStream) {
  struct Row {
    const char* name;
    std::string error_line;
    std::string expected_error;
  };
  // A string message is shown quoted, other messages appear as JSON, an error with no message
  // shows the whole error object, and an error that is a string is shown quoted.
  const std::vector<Row> rows = {
      {"text message", R"(data: {"error":{"message":"overloaded","code":503}})",
       R"(error:OpenAI streaming error: "overloaded")"},
      {"numeric message", R"(data: {"error":{"message":42}})", "error:OpenAI streaming error: 42"},
      {"no message", R"(data: {"error":{"code":"x"}})",
       R"(error:OpenAI streaming error: {"code":"x"})"},
      {"error text", R"(data: {"error":"boom"})", R"(error:OpenAI streaming error: "boom")"},
  };
  for (const Row& row : rows) {
    OpenAIStreamReader reader;
    // One piece carries text before and after the error line, so the test shows the cut falling
    // within a piece.
    const auto items = reader.parse_sse_chunk(content_line("before") + row.error_line + "\n" +
                                              content_line("after"));
    EXPECT_EQ(describe_all(items), (std::vector<std::string>{"text:before", row.expected_error}))
        << row.name;
    // After an error the reader is ended, and every later piece gives nothing.
    EXPECT_TRUE(reader.ended()) << row.name;
    EXPECT_TRUE(reader.parse_sse_chunk(content_line("later")).empty()) << row.name;
  }
  // A null error member reports nothing, and the chunk's text still comes through with the reader
  // left open.
  OpenAIStreamReader reader;
  EXPECT_EQ(describe_all(reader.parse_sse_chunk(
                R"(data: {"error":null,"choices":[{"delta":{"content":"x"}}]})"
                "\n")),
            (std::vector<std::string>{"text:x"}))
      << "a null error reports nothing";
  EXPECT_FALSE(reader.ended());
}

TEST(ProvidersOpenAISse, TransportErrorItem) {
  // A transport error carries its own prefix, apart from the errors the stream itself reports.
  EXPECT_EQ(tolvane::testing::describe(OpenAIStreamReader::transport_error("connection reset")),
            "error:Stream error: connection reset");
}

// The tool calls still held when the body ends come then, in index order, whatever finish
// came before; a "tool_calls" finish has delivered its calls already, and an error of the
// stream's own ends it with nothing after. A stream that ended for "length" or with no finish
// may have been cut inside a call: one whose arguments are not a whole JSON object is dropped.
TEST(ProvidersOpenAISse, HeldToolCallsComeAtTheEndOfTheBody) {
  // Arguments are inserted raw into a JSON string, so any quotes in them must already be escaped,
  // as they are in cut.
  const auto call = [](int index, const std::string& id, const std::string& name,
                       const std::string& arguments = "{}") {
    return R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
           R"(,"id":")" + id + R"(","function":{"name":")" + name +
           R"(","arguments":")" + arguments + R"("}}]}}]})" + "\n\n";
  };
  // Unescaped within the line, this is an object whose string value stops short, so it never
  // parses as a whole object.
  const std::string cut = R"({\"order_id\": \"A-)";
  // A chunk with an empty delta that carries only a finish reason.
  const auto finish = [](const std::string& reason) {
    return R"(data: {"choices":[{"delta":{},"finish_reason":")" + reason + R"("}]})" + "\n\n";
  };
  struct Row {
    const char* name;
    std::string body;
    std::string read;  // what the body's lines gave, "; "-joined
    std::string end;   // what its end gives
  };
  // A call with no id is never delivered, and a last line without its line feed is never read.
  // After a stop, a call whose arguments do not parse comes with them wrapped under
  // _raw_arguments; after length or no finish, it is dropped. A later finish replaces an earlier
  // one, as the last row shows.
  const std::vector<Row> rows = {
      {"stop, then [DONE]", call(0, "a", "f") + finish("stop") + "data: [DONE]\n\n",
       R"(finish:"stop")", "tool:f|a|{}"},
      {"length", call(0, "a", "f") + finish("length"), R"(finish:"length")", "tool:f|a|{}"},
      {"no finish", call(0, "a", "f"), "", "tool:f|a|{}"},
      {"index order", call(2, "c", "h") + call(0, "a", "f") + call(1, "b", "g") + finish("stop"),
       R"(finish:"stop")", "tool:f|a|{}; tool:g|b|{}; tool:h|c|{}"},
      {"tool_calls finish", call(0, "a", "f") + finish("tool_calls"),
       R"(finish:"tool_calls"; tool:f|a|{})", ""},
      {"a call without an id", R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,)"
                                 R"("function":{"name":"f","arguments":"{}"}}]}}]})" "\n\n",
       "", ""},
      {"a last line without its line feed", call(0, "a", "f").substr(0, call(0, "a", "f").size() - 2),
       "", ""},
      {"the stream's own error", call(0, "a", "f") + R"(data: {"error":{"message":"x"}})" "\n",
       R"(error:OpenAI streaming error: "x")", ""},
      {"length: a cut call is dropped, a whole one kept",
       call(0, "a", "f") + call(1, "b", "g", cut) + finish("length"), R"(finish:"length")",
       "tool:f|a|{}"},
      {"length: only an opening brace", call(0, "a", "f", "{") + finish("length"),
       R"(finish:"length")", ""},
      {"length: no arguments at all", call(0, "a", "f", "") + finish("length"),
       R"(finish:"length")", ""},
      {"length: arguments that are JSON but no object", call(0, "a", "f", "[1]") + finish("length"),
       R"(finish:"length")", ""},
      {"no finish: a cut call is dropped", call(0, "a", "f", cut), "", ""},
      {"stop: a cut call keeps its raw arguments", call(0, "a", "f", cut) + finish("stop"),
       R"(finish:"stop")", R"(tool:f|a|{"_raw_arguments":"{\"order_id\": \"A-"})"},
      {"length after stop: the last finish counts",
       call(0, "a", "f", cut) + finish("stop") + finish("length"),
       R"(finish:"stop"; finish:"length")", ""},
  };
  const auto joined = [](const std::vector<DriverItem>& items) {
    std::string out;
    for (const std::string& event : describe_all(items)) out += (out.empty() ? "" : "; ") + event;
    return out;
  };
  for (const Row& row : rows) {
    OpenAIStreamReader reader;
    // The whole body is one piece, so read holds everything its complete lines gave before the
    // end.
    EXPECT_EQ(joined(reader.parse_sse_chunk(row.body)), row.read) << row.name;
    EXPECT_EQ(joined(reader.end_of_body()), row.end) << row.name;
    // end_of_body releases the held calls only once.
    EXPECT_EQ(joined(reader.end_of_body()), "") << row.name << ": a second end gives nothing";
  }
}

// [DONE] is seen on a line of its own, as the data lines are read: indented or with CR LF, but
// not with a trailing blank, and not before its line feed.
TEST(ProvidersOpenAISse, DoneMarkerIsSeen) {
  // Only the exact text [DONE] after data: counts; a quoted "[DONE]" or a content of [DONE] is
  // ordinary data.
  const std::pair<std::string, bool> rows[] = {
      {"data: [DONE]\n\n", true},     {"  data: [DONE]\r\n", true},
      {"data: [DONE] \n", false},     {"data: [DONE]", false},
      {"data: \"[DONE]\"\n", false},  {content_line("[DONE]"), false},
  };
  for (const auto& [body, seen] : rows) {
    OpenAIStreamReader reader;
    reader.parse_sse_chunk(body);
    EXPECT_EQ(reader.done_seen(), seen) << body;
  }
}

// The buffer keeps only the unfinished line, however many lines passed through it.
TEST(ProvidersOpenAISse, LineBufferHoldsOnlyTheUnfinishedLine) {
  // The first append holds 1000 whole lines and a partial one; next_line returns each whole line
  // with its line feed.
  SseLineBuffer buffer;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  buffer.append(lines + "partial");
  int count = 0;
  while (buffer.next_line()) ++count;
  EXPECT_EQ(count, 1000);
  buffer.append(" line\n");
  // After the whole lines are taken, pending is just the 13 bytes of "partial line\n", so the
  // consumed lines are no longer held.
  EXPECT_EQ(buffer.pending(), "partial line\n"s.size());
  EXPECT_EQ(buffer.next_line(), "partial line\n");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
}

// A line of megabytes passes in many pieces; the line begun in the same piece as its end, and
// the lines after it, come out whole.
TEST(ProvidersOpenAISse, LineBufferAfterALongLine) {
  SseLineBuffer buffer;
  std::string long_line;
  // 3 << 20 is 3 MiB; numbers are appended until the line reaches at least that size.
  for (int i = 0; long_line.size() < (3 << 20); ++i) long_line += std::to_string(i) + ",";
  long_line += "\n";
  const std::string body = long_line + "next line\nlast line\n";
  std::vector<std::string> lines;
  // Feeds the body in pieces of 16 * 1024 + 7 = 16391 bytes, draining every whole line after each
  // append.
  for (std::size_t at = 0; at < body.size(); at += 16 * 1024 + 7) {
    buffer.append(std::string_view(body).substr(at, 16 * 1024 + 7));
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0] == long_line) << lines[0].size();
  EXPECT_EQ(lines[1], "next line\n");
  EXPECT_EQ(lines[2], "last line\n");
  // Every byte has been returned as part of a line, so nothing stays buffered.
  EXPECT_EQ(buffer.pending(), 0u);
}

}  // namespace
}  // namespace tolvane::providers

namespace tolvane::providers {
namespace {

// The events of data lines read the plain way: each line's whole JSON value, then its members.
std::vector<std::string> read_whole_values(const std::vector<std::string>& lines) {
  // Calls and events are shared across lines, as in one stream, so argument pieces accumulate into
  // the same calls.
  ToolCallMap calls;
  std::vector<DriverEvent> events;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Lines that give no value at either level, such as non-data lines or data that does not
    // parse, add nothing.
    auto value = read_sse_line(line);
    if (!value || !*value) continue;
    // An error stops reading; the events gathered so far come first and the error last, matching
    // the order the reader delivers.
    if (auto error = openai_stream_error(**value)) {
      for (const DriverEvent& event : events) out.push_back(tolvane::testing::describe(event));
      out.push_back("error:" + *error);
      return out;
    }
    // The value is moved, since openai_chunk_events takes it apart into events and call updates.
    openai_chunk_events(std::move(**value), calls, events);
  }
  for (const DriverEvent& event : events) out.push_back(tolvane::testing::describe(event));
  return out;
}

// Wraps inner in levels pairs of brackets; nested(2) gives [[1]].
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The stream reader takes most chunks apart member by member; whatever a line holds, it must
// give exactly the events and errors of reading the line's whole value.
TEST(ProvidersOpenAISse, MemberByMemberReadingMatchesWholeValues) {
  // Each row's line sits after a text chunk and an open call, and before a tool_calls finish, so
  // changes a row makes to calls or state show up in the events compared.
  const std::string text = R"({"choices":[{"delta":{"content":"a"}}]})";
  const std::string open_call =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"q\":"}}]}}]})";
  struct Row {
    const char* name;
    std::string data;
    bool member_by_member;  // whether the line is read without its whole value
  };
  // member_by_member false means read_chunk_parts declines the line. The reader must still give
  // what whole-value reading gives, whether events, an error or nothing.
  const std::vector<Row> rows = {
      {"text chunk",
       R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})",
       true},
      {"white space everywhere",
       " { \"choices\" : [ { \"delta\" : { \"content\" : \"a\" } , \"finish_reason\" : \"stop\" } ] } ",
       true},
      {"argument piece",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
       true},
      {"tool calls finish", R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", true},
      {"refusal",
       R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":null,"refusal":"No."},"logprobs":null,"finish_reason":null}]})",
       true},
      {"refusal after the text", R"({"choices":[{"delta":{"refusal":"b","content":"a"}}]})", true},
      {"refusal not a string", R"({"choices":[{"delta":{"content":"a","refusal":5}}]})", true},
      {"refusal twice", R"({"choices":[{"delta":{"refusal":"a","refusal":"b"}}]})", false},
      {"other finish reasons in later choices",
       R"({"choices":[{"finish_reason":"length"},{"finish_reason":"stop"}]})", true},
      {"unknown finish reason", R"({"choices":[{"delta":{},"finish_reason":"odd"}]})", true},
      {"usage", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":1}}})", true},
      {"usage first", R"({"usage":{"total_tokens":2},"choices":[{"delta":{"content":"a"}}]})", true},
      {"usage null", R"({"usage":null})", true},
      {"usage with a huge count", R"({"usage":{"prompt_tokens":1e300,"total_tokens":18446744073709551617}})", true},
      {"usage with a count beyond a double", R"({"usage":{"prompt_tokens":1e400}})", false},
      {"empty object", "{}", true},
      {"not an object", "[1]", false},
      {"a string", R"("text")", false},
      {"null", "null", false},
      {"empty data", "", false},
      {"choices not an array", R"({"choices":{"delta":{"content":"a"}}})", true},
      {"first choice not an object", R"([1,{"delta":{"content":"b"}}])", false},
      {"first choice a number", R"({"choices":[1,{"delta":{"content":"b"}}]})", true},
      {"delta not an object", R"({"choices":[{"delta":"a","finish_reason":"stop"}]})", true},
      {"content not a string", R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})", true},
      {"tool calls not an array", R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", true},
      {"finish reason a number", R"({"choices":[{"finish_reason":5}]})", true},
      // A repeated key keeps the later value.
      {"choices twice", R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", false},
      {"delta twice", R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", false},
      {"content twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"content then null", R"({"choices":[{"delta":{"content":"a","content":null}}]})", false},
      {"tool calls twice", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"x"}}],"tool_calls":[]}}]})", false},
      {"finish reason twice", R"({"choices":[{"finish_reason":"stop","finish_reason":"length"}]})", false},
      {"usage twice", R"({"usage":{"total_tokens":1},"usage":{"total_tokens":2}})", false},
      {"error then null", R"({"error":{"message":"boom"},"error":null,"choices":[{"delta":{"content":"a"}}]})", false},
      {"null then error", R"({"error":null,"error":{"message":"boom"}})", false},
      {"unused key twice", R"({"id":1,"id":[2],"choices":[{"delta":{"content":"a"}}]})", true},
      {"escaped key", R"({"choic\u0065s":[{"delta":{"cont\u0065nt":"x"}}]})", true},
      {"escaped key repeated", R"({"choices":[{"delta":{"content":"x"}}],"choic\u0065s":[]})", false},
      // Errors reported by the stream.
      {"error with a message", R"({"error":{"message":"boom","code":1}})", true},
      {"error message not a string", R"({"error":{"message":{"a":[1]}}})", true},
      {"error without a message", R"({"error":{"code":500,"type":"server"}})", true},
      {"error as text", R"({"error":"down"})", true},
      {"error null beside text", R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", true},
      {"error after the choices", R"({"choices":[{"delta":{"content":"a"}}],"error":{"code":5}})", true},
      {"error in a skipped member", R"({"x":{"error":{"message":"no"}},"choices":[]})", true},
      // Unicode escapes and numbers.
      {"escapes in the text", R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n\"\\"}}]})", true},
      {"lone surrogate in the text", R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {"lone surrogate in a skipped member", R"({"x":"\ud800","choices":[{"delta":{"content":"a"}}]})", false},
      {"surrogate pair in a skipped member", R"({"x":"\ud83d\ude00","choices":[{"delta":{"content":"a"}}]})", false},
      {"escaped backslash before a u", R"({"x":"\\ud800","choices":[{"delta":{"content":"a"}}]})", true},
      {"other escape in a skipped member", R"({"x":"\u00e9\t","choices":[{"delta":{"content":"a"}}]})", true},
      {"huge number in a skipped member", R"({"x":1e400,"choices":[{"delta":{"content":"a"}}]})", false},
      {"huge negative number in a later choice", R"({"choices":[{"delta":{"content":"a"}},{"x":-1E+400}]})", false},
      {"tiny number in a skipped member", R"({"x":1e-400,"choices":[{"delta":{"content":"a"}}]})", false},
      {"long integer in a skipped member", "{\"x\":" + std::string(400, '9') + ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"integer beyond 64 bits in a skipped member", R"({"created":123456789012345678901234567890,"choices":[{"delta":{"content":"a"}}]})", true},
      {"fraction in a skipped member", R"({"x":-0.5,"y":[true,false,null],"choices":[{"delta":{"content":"a"}}]})", true},
      // Invalid JSON: the line gives nothing.
      {"cut short", R"({"choices":[{"delta":{"content":"a"}}])", false},
      {"cut inside the text", R"({"choices":[{"delta":{"content":"a)", false},
      {"trailing characters", R"({"choices":[{"delta":{"content":"a"}}]} x)", false},
      {"trailing comma in the choices", R"({"choices":[{"delta":{"content":"a"}},]})", false},
      {"trailing comma in the chunk", R"({"choices":[{"delta":{"content":"a"}}],})", false},
      {"invalid skipped member", R"({"x":[1,],"choices":[{"delta":{"content":"a"}}]})", false},
      {"invalid member after the choices", R"({"choices":[{"delta":{"content":"a"}}],"x":tru})", false},
      {"invalid escape in a skipped member", R"({"x":"\q","choices":[{"delta":{"content":"a"}}]})", false},
      {"control character in the text", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false},
      {"missing colon", R"({"choices" [{"delta":{"content":"a"}}]})", false},
      {"key not a string", R"({choices:[]})", false},
      {"invalid later choice", R"({"choices":[{"delta":{"content":"a"}},{"x":01}]})", false},
      // Nesting: the 128th level fails wherever it is.
      {"deep skipped member", "{\"x\":" + nested(100) + ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", true},
      {"deepest valid skipped member", "{\"x\":" + nested(126) + ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"too deep skipped member", "{\"x\":" + nested(127) + ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"far too deep skipped member", "{\"x\":" + nested(5000) + ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"too deep in the delta", "{\"choices\":[{\"delta\":{\"content\":\"a\",\"x\":" + nested(124) + "}}]}", false},
      {"deepest valid in the delta", "{\"choices\":[{\"delta\":{\"content\":\"a\",\"x\":" + nested(123) + "}}]}", false},
      {"too deep in the tool calls", "{\"choices\":[{\"delta\":{\"tool_calls\":" + nested(124) + "}}]}", false},
      {"deepest valid in the tool calls", "{\"choices\":[{\"delta\":{\"tool_calls\":" + nested(123) + "}}]}", true},
      {"too deep in the usage", "{\"usage\":" + nested(127) + "}", false},
      {"too deep in a later choice", "{\"choices\":[{\"delta\":{\"content\":\"a\"}}," + nested(126) + "]}", false},
      {"brackets in a skipped text", "{\"x\":\"" + std::string(200, '[') + "\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", true},
  };
  // The closing tool_calls finish releases the open call, so its arguments, including any piece a
  // row adds, are compared as well.
  const std::string finish = R"({"choices":[{"finish_reason":"tool_calls"}]})";
  for (const Row& row : rows) {
    // read_chunk_parts has a value exactly when the line is read member by member.
    EXPECT_EQ(read_chunk_parts(row.data).has_value(), row.member_by_member) << row.name;
    // Lines use a single line feed here; the stream reader gets them joined as one piece, while
    // the reference reads them one at a time.
    const std::vector<std::string> lines = {"data: " + text + "\n", "data: " + open_call + "\n",
                                            "data: " + row.data + "\n", "data: " + finish + "\n"};
    std::string body;
    for (const std::string& line : lines) body += line;
    OpenAIStreamReader reader;
    // The member-by-member reader and the whole-value reference must give identical event texts.
    EXPECT_EQ(describe_all(reader.parse_sse_chunk(body)), read_whole_values(lines)) << row.name;
  }
}

// A stream that asks for usage carries "usage" on every chunk: null until the counts come, on a
// last chunk without choices (OpenAI) or on the finish chunk (LitServe). Null reports nothing,
// so the text comes without a usage event behind each piece and the counts are the last event,
// read line by line as from the whole values.
TEST(ProvidersOpenAISse, UsageNullReportsNothing) {
  // A full chunk in the server's shape, with the given choices and usage members in the usual key
  // order.
  const auto line = [](const std::string& choices, const std::string& usage) {
    return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":)" +
           choices + R"(,"usage":)" + usage + "}";
  };
  // One choice at index 0 with the given delta and finish_reason; "null" means no finish yet.
  const auto delta = [](const std::string& delta, const std::string& finish = "null") {
    return R"([{"index":0,"delta":)" + delta + R"(,"logprobs":null,"finish_reason":)" + finish +
           "}]";
  };
  // The three totals plus the detail objects whose counts the usage event lifts out.
  const std::string counts =
      R"({"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,)"
      R"("prompt_tokens_details":{"cached_tokens":2},"completion_tokens_details":{"reasoning_tokens":1}})";
  const std::string role = line(delta(R"({"role":"assistant","content":"","refusal":null})"), "null");
  const std::string hel = line(delta(R"({"content":"Hel"})"), "null");
  const std::string lo = line(delta(R"({"content":"lo"})"), "null");
  const std::string stop = line(delta("{}", R"("stop")"), "null");
  // The usage event puts the three totals first, then reasoning_tokens and cached_tokens taken
  // from the detail objects.
  const std::string reported =
      R"(usage:{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"reasoning_tokens":1,)"
      R"("cached_tokens":2})";
  struct Row {
    const char* name;
    std::vector<std::string> data;
    std::vector<std::string> expected;
  };
  // The role chunk's empty content gives an empty text event, and its null refusal gives nothing.
  // A null usage after real counts does not clear them.
  const std::vector<Row> rows = {
      {"OpenAI: the counts on a last chunk without choices",
       {role, hel, lo, stop, line("[]", counts)},
       {"text:", "text:Hel", "text:lo", R"(finish:"stop")", reported}},
      {"LitServe: the counts on the finish chunk",
       {hel, lo, line(delta("{}", R"("stop")"), counts)},
       {"text:Hel", "text:lo", R"(finish:"stop")", reported}},
      {"null after the counts leaves them standing",
       {hel, line(delta("{}", R"("stop")"), counts), line("[]", "null")},
       {"text:Hel", R"(finish:"stop")", reported}},
      {"null on every chunk and no counts", {role, hel, stop}, {"text:", "text:Hel", R"(finish:"stop")"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> lines;
    std::string body;
    for (const std::string& data : row.data) {
      lines.push_back("data: " + data + "\n");
      body += "data: " + data + "\n\n";
      // Every chunk here must take the member-by-member path, so the comparison exercises it
      // rather than the fallback.
      EXPECT_TRUE(read_chunk_parts(data).has_value()) << row.name << ": " << data;
    }
    OpenAIStreamReader reader;
    // The trailing [DONE] closes the body and adds no event.
    EXPECT_EQ(describe_all(reader.parse_sse_chunk(body + "data: [DONE]\n\n")), row.expected)
        << row.name;
    // The whole-value reference must agree, with the counts arriving as the last event.
    EXPECT_EQ(read_whole_values(lines), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
