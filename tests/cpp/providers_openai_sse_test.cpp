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
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}" + end;
}

// What each piece of the body completes, as "; "-joined event texts.
std::vector<std::string> read_pieces(const std::vector<std::string>& pieces) {
  OpenAIStreamReader reader;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::string joined;
    for (const std::string& event : describe_all(reader.parse_sse_chunk(piece))) {
      joined += (joined.empty() ? "" : "; ") + event;
    }
    out.push_back(joined);
  }
  return out;
}

TEST(ProvidersOpenAISse, EventsComeWithThePieceThatCompletesTheirLine) {
  const std::string line = content_line("Hello");
  const std::string e_acute = content_line("caf\xC3\xA9");
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;  // per piece
  };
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
    const auto items = reader.parse_sse_chunk(content_line("before") + row.error_line + "\n" +
                                              content_line("after"));
    EXPECT_EQ(describe_all(items), (std::vector<std::string>{"text:before", row.expected_error}))
        << row.name;
    EXPECT_TRUE(reader.ended()) << row.name;
    EXPECT_TRUE(reader.parse_sse_chunk(content_line("later")).empty()) << row.name;
  }
  OpenAIStreamReader reader;
  EXPECT_EQ(describe_all(reader.parse_sse_chunk(
                R"(data: {"error":null,"choices":[{"delta":{"content":"x"}}]})"
                "\n")),
            (std::vector<std::string>{"text:x"}))
      << "a null error reports nothing";
  EXPECT_FALSE(reader.ended());
}

TEST(ProvidersOpenAISse, TransportErrorItem) {
  EXPECT_EQ(tolvane::testing::describe(OpenAIStreamReader::transport_error("connection reset")),
            "error:Stream error: connection reset");
}

// The buffer keeps only the unfinished line, however many lines passed through it.
TEST(ProvidersOpenAISse, LineBufferHoldsOnlyTheUnfinishedLine) {
  SseLineBuffer buffer;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  buffer.append(lines + "partial");
  int count = 0;
  while (buffer.next_line()) ++count;
  EXPECT_EQ(count, 1000);
  buffer.append(" line\n");
  EXPECT_EQ(buffer.pending(), "partial line\n"s.size());
  EXPECT_EQ(buffer.next_line(), "partial line\n");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::providers
