// The lenient body readers against the reading they stand for: the whole body, else every leading
// run of its lines, each read from its start, the last one that reads kept. Random bodies of
// every form and the shapes that made that reading slow, cut at every byte, must give the same
// values and errors, read with and without a memo and straight into JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/write.h"
#include "protocol/assignment_lines.h"
#include "protocol/orchestrator_body.h"
#include "protocol/ts_parser.h"
#include "protocol_body_generator.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

using testing::BodyGenerator;

template <class Read>
auto reference_longest_run(std::string_view text, Read read) -> decltype(read(text)) {
  decltype(read(text)) kept;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (auto run = read(text.substr(0, at))) kept = std::move(run);
  }
  return kept;
}

std::optional<TsMap> reference_entries_lenient(std::string_view text) {
  if (std::optional<TsMap> whole = parse_block_entries(text)) return whole;
  return reference_longest_run(text, [](std::string_view run) { return parse_block_entries(run); });
}

ParseResult<TsValue> reference_body_lenient(std::string_view text) {
  ParseResult<TsValue> whole = parse_block_body(text);
  if (whole) return whole;
  std::optional<TsValue> run = reference_longest_run(text, [](std::string_view lines) {
    ParseResult<TsValue> value = parse_block_body(lines);
    return value ? std::optional<TsValue>(std::move(*value)) : std::nullopt;
  });
  if (run) return std::move(*run);
  return whole;
}

std::string json_text(const std::optional<TsMap>& entries) {
  return entries ? json::compact(entries_to_object(*entries)) : "none";
}

std::string json_text(const ParseResult<TsValue>& value) {
  return value ? json::compact(ts_value_to_json(*value)) : "error: " + value.error();
}

// Every reader at every cut of `body`, the memo readers reading the cuts in order as a streamed
// body is read.
void expect_reference_readings(const std::string& body, const std::string& label) {
  TsResumeMemo entries_memo(1);
  TsResumeMemo object_memo;
  TsResumeMemo json_memo(1);
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string_view text = std::string_view(body).substr(0, cut);
    const auto where = [&] {
      return label + " at " + std::to_string(cut) + ":\n" + body.substr(0, cut);
    };
    const std::optional<TsMap> entries = reference_entries_lenient(text);
    ASSERT_EQ(parse_block_entries_lenient(text), entries) << where();
    ASSERT_EQ(parse_block_entries_lenient(text, &entries_memo), entries) << where();
    const std::optional<Json> object = parse_block_object_lenient(text, &object_memo);
    ASSERT_EQ(object ? json::compact(*object) : "none", json_text(entries)) << where();

    const ParseResult<TsValue> value = reference_body_lenient(text);
    const ParseResult<TsValue> lenient = parse_block_body_lenient(text);
    ASSERT_EQ(lenient.has_value(), value.has_value()) << where();
    if (value) {
      ASSERT_EQ(*lenient, *value) << where();
    } else {
      ASSERT_EQ(lenient.error(), value.error()) << where();
    }
    const ParseResult<Json> as_json = parse_block_json_lenient(text, &json_memo);
    ASSERT_EQ(as_json ? json::compact(*as_json) : "error: " + as_json.error(), json_text(value))
        << where();
  }
}

TEST(ProtocolBodyLenient, RandomBodiesReadAsEveryRunFromItsStart) {
  std::mt19937 rng(20270105);
  for (int run = 0; run < 200; ++run) {
    BodyGenerator generator(rng);
    std::string body;
    switch (run % 3) {
      case 0: body = generator.fragment_body(); break;
      case 1: body = generator.line_body() + generator.fragment_body(); break;
      default: body = generator.literal_body() + "\n" + generator.fragment_body(); break;
    }
    body.resize(std::min<std::size_t>(body.size(), 400));
    if (run % 5 == 0) body.insert(0, "\n \t\n");  // runs that end in the blank before it
    expect_reference_readings(body, "run " + std::to_string(run));
    if (HasFatalFailure()) return;
  }
}

// What one reading learns of a body's line feeds is, for each, whether the body before it reads:
// as a literal for a body that begins with "{", else in either form of an object.
TEST(ProtocolBodyLenient, LineEndsTellWhichRunsRead) {
  std::mt19937 rng(20270106);
  for (int run = 0; run < 3000; ++run) {
    BodyGenerator generator(rng);
    std::string body = run % 2 == 0 ? generator.fragment_body()
                                     : generator.line_body() + generator.fragment_body();
    const std::string_view trimmed = text::trim(body);
    std::vector<bool> readable;
    if (trimmed.starts_with('{')) {
      TsLineEnds ends;
      (void)parse_literal_at<TsValue>(trimmed, 0, nullptr, &ends);
      readable = ends.readable;
    } else {
      readable = assignment_map_ends<TsValue>(trimmed);
      ASSERT_EQ(assignment_map_ends<Json>(trimmed), readable) << trimmed;
    }
    std::vector<bool> expected;
    for (std::size_t at = trimmed.find('\n'); at != std::string_view::npos;
         at = trimmed.find('\n', at + 1)) {
      expected.push_back(parse_block_entries(trimmed.substr(0, at)).has_value());
    }
    ASSERT_EQ(readable, expected) << "run " << run << ":\n" << trimmed;
  }
}

// Bodies that do not read whole, where reading every run from its start took time growing with
// the square of the body: each in a few sizes.
TEST(ProtocolBodyLenient, BodiesThatDoNotReadWhole) {
  const auto lines = [](std::string head, std::string_view line, int count, std::string tail) {
    for (int i = 0; i < count; ++i) head += line;
    return head + tail;
  };
  for (const int count : {1, 2, 7}) {
    const std::string bodies[] = {
        // A key line that opens "[" after text: the literal fails inside the open "[", the line
        // form at the first item.
        lines("title: Re\xD3\xD3ildren: [\n", "  fn(x: 12), \"\xC3\xA9\",\n", count, "]"),
        // List items at their key's indentation.
        lines("props:\n  rows: [\n", "  12,\n", count, "  ]\n"),
        // A string that never closes, where a key stands.
        lines("{\n  \"title: Report\n", "  {name: n1, at: [1, 2]},\n", count, ""),
        lines("", "word 7 without a pair\n", count, ""),
        lines("a:\n", "  - [1, 2\n", count, "  x"),
        lines("a: 1\n  b: [\n", "  1e\n", count, "]"),
    };
    for (const std::string& body : bodies) {
      expect_reference_readings(body, body);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
