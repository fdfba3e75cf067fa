// A one-line body is read as an object literal between braces the model never wrote: a string the
// model left open ends where the body ends, so no partial or final value shows the closing brace.
// Checked on the incremental pass and on the reference that re-scans the whole answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "protocol_orchestrator_reference.h"
#include "protocol_orchestrator_support.h"

namespace tolvane::protocol {
namespace {

using testing::chunks_of;
using testing::EventLog;

struct Field {
  std::string_view kind;    // the event kind
  std::string_view member;  // the payload member holding the body's value
  std::string_view key;     // the body's key
};

// The value of `field` in each event of `kind` in the log, partial events first and the final
// one last ("final: ..."); consecutive repeats are kept once. A text shows as itself, anything
// else as compact JSON.
std::vector<std::string> field_values(const EventLog& log, const Field& field) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines) {
    const bool final = line.starts_with("final ");
    const std::string head = (final ? "final " : "partial ") + std::string(field.kind) + " ";
    if (!line.starts_with(head)) continue;
    const auto payload = json::parse(std::string_view(line).substr(head.size()));
    EXPECT_TRUE(payload.has_value()) << line;
    if (!payload) continue;
    const Json body = payload->value(std::string(field.member), Json::object());
    const Json value = body.is_object() ? body.value(std::string(field.key), Json()) : Json();
    std::string text = value.is_string() ? value.get<std::string>() : json::compact(value);
    if (final) text = "final: " + text;
    if (out.empty() || out.back() != text) out.push_back(std::move(text));
  }
  return out;
}

struct Logs {
  EventLog incremental;
  EventLog reference;
};

Logs run_both(const std::vector<std::string>& chunks) {
  Orchestrator incremental;
  testing::register_agent(incremental, testing::sample_agent());
  ReferenceOrchestrator reference{incremental.registry()};
  Logs logs;
  logs.incremental.attach(incremental);
  logs.reference.attach(reference);
  for (const std::string& chunk : chunks) {
    incremental.push_chunk(chunk);
    reference.push_chunk(chunk);
  }
  incremental.finish();
  reference.finish();
  return logs;
}

TEST(ProtocolOpenString, EndsWithTheBody) {
  const Field query{"tool_call", "args", "query"};
  const Field title{"response_schema", "response", "title"};
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    Field field;
    std::vector<std::string> values;  // partial values, then "final: " and the final value
  };
  const Row rows[] = {
      {"partial value while streaming",
       {"[tool_call: search]\nquery: \"abc", " def\"", "\n[/tool_call]"},
       query,
       {"abc", "abc def", "final: abc def"}},
      {"final value with an open quote",
       {"[tool_call: search] query: \"abc [/tool_call]"},
       query,
       {"abc", "final: abc"}},
      {"schema with a brace inside an open string",
       {"[schema: Output]\ntitle: \"a{b"},
       title,
       {"a{b", "final: a{b"}},
  };
  for (const Row& row : rows) {
    const Logs logs = run_both(row.chunks);
    EXPECT_EQ(field_values(logs.incremental, row.field), row.values) << row.name << " (incremental)";
    EXPECT_EQ(field_values(logs.reference, row.field), row.values) << row.name << " (re-scan)";
  }
}

// However the answer is cut, every value read from the string is a beginning of what the model
// wrote after its quote (a closing tag still arriving reads as text until it is whole), and the
// final value is the string's text.
TEST(ProtocolOpenString, EveryCutShowsOnlyTheModelsText) {
  const Field query{"tool_call", "args", "query"};
  const Field title{"response_schema", "response", "title"};
  struct Row {
    std::string answer;
    Field field;
    std::string final_text;
    std::string streamed;  // what the model wrote after the quote, escapes read
  };
  const Row rows[] = {
      {"[tool_call: search]\nquery: \"abc def\"\n[/tool_call]", query, "abc def", "abc def"},
      {"[tool_call: search] query: \"abc [/tool_call]", query, "abc", "abc [/tool_call]"},
      {"[tool_call: search]\nquery: \"x\\\"{y}\\\\ z", query, "x\"{y}\\ z", "x\"{y}\\ z"},
      {"[schema: Output]\ntitle: \"a{b", title, "a{b", "a{b"},
      {"[schema: Output]\ntitle: \"caf\\u00e9 \\ud83d\\ude00\"", title,
       "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
  };
  for (const Row& row : rows) {
    for (std::size_t size : {1, 2, 3, 5, 64}) {
      const Logs logs = run_both(chunks_of(row.answer, size));
      for (const EventLog* log : {&logs.incremental, &logs.reference}) {
        const std::vector<std::string> values = field_values(*log, row.field);
        ASSERT_FALSE(values.empty()) << row.answer;
        EXPECT_EQ(values.back(), "final: " + row.final_text)
            << row.answer << " in chunks of " << size;
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
          if (values[i].starts_with("{")) continue;  // no text yet: pending
          EXPECT_TRUE(row.streamed.starts_with(values[i]))
              << row.answer << " in chunks of " << size << ": read \"" << values[i] << "\"";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
