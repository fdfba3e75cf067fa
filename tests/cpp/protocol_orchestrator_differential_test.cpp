// The incremental pass against the reference pass that re-scans the whole answer at every
// chunk: random answers cut at random places must give identical callback sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/partials.h"
#include "protocol_orchestrator_reference.h"
#include "protocol_orchestrator_support.h"

namespace tolvane::protocol {
namespace {

using testing::EventLog;

// Pieces of answers: well-formed and broken blocks of every kind, loose text, stray tags,
// cut-off tags, non-ASCII text and invalid UTF-8, and the brackets of plain markdown: links,
// citations, footnotes, task lists and brackets that only look like the start of a tag.
constexpr std::array<std::string_view, 77> kPieces = {
    "Sure, here you go. ",
    "Voilà — ça marche ✓\n",
    "plain [note] text ",
    "a ] stray ",
    "[",
    "]",
    "\n\n",
    "   ",
    "[response_text]Hello there[/response_text]",
    "[response_text]\nMulti\nline [tool: x] text\n[/response_text]",
    "[RESPONSE_TEXT]caps[/response_text]",
    "[response_text]never closed ",
    "[tool_call: search]\nquery: \"cats\"\nlimit: 5\n[/tool_call]",
    "[tool_call: search]{query: \"dogs\", filters: [\"a\", \"b\"]}[/tool_call]",
    "[tool_call: book]\nguest_name: Ann\nguest_email: a@b.c\nnights: 2\n[/tool_call]",
    "[tool_call: ping][/tool_call]",
    "[tool_call: unknown_tool]x = 1[/tool_call]",
    "[tool_call: search]\nquery: (\n[/tool_call]",
    "[tool_call: search]\nquery: \"open\"\n",
    "[tool_call: search]\nquery: \"shortened\"\n[/tool]",
    "[workflow_call: plan_trip]\ndestination: Rome\nhome_city: Oslo\nhome_street: Main 1\n"
    "[/workflow_call]",
    "[workflow_call: plan_trip]destination: Paris[/workflow]",
    "[helper_call: researcher]\ninput: find things\n[/helper]",
    "[helper_call: mailer]\ncity: Bergen\n[/helper]",
    "[component: Card, c_id: \"c1\"]\ntitle: Hello\nchildren: [\"c2\", \"c9\", {inline: true}]\n"
    "action_open: open_card(id: 1)\n[/component]",
    "[component: Button, c_id: \"c2\"]label: Go\naction_click: submit[/component]",
    "[component: Card, c_id: \"c1\"]title: Replaced[/component]",
    "[component: Card, c_id: \"c3\"]\nchildren: [\"c1\"]\n[/component]",
    "[component: Card]x[/component]",
    "[component: Card, c_id: \"c4\"]\ntitle: (\n[/component]",
    "[render_component]root: \"c1\"[/render_component]",
    "[render_component]\nroots: [\"c1\", 3, \"zz\"]\n[/render_component]",
    "[render_component]root: \"c3\"",
    "[schema: Output]\ntitle: Report\nscore: 0.5\n[/schema]",
    "[schema]{title: \"B\"}[/schema]",
    "[schema: Other]\n[1, 2\n[/schema]",
    "[schema: Output]\ntitle: (\n[/schema]",
    "[custom: escalate]\nreason: late\nlevel: 3\n[/custom]",
    "[custom: escalate]\n{broken: [}\n[/custom]",
    "[custom: other thing]x: y[/custom]",
    "[result]\nok: true\n[/result]",
    "[error]boom[/error]",
    "[/tool_call]",
    "[tool_call: ]bad[/tool_call]",
    "[/respo",
    "[tool_c",
    "[response_te",
    "\xC3",
    "\xE2\x82",
    "\xFF",
    "[tool_call: search]\nquery: \"日本語\"\n[/tool_call]",
    "[custom: escalate]\n",
    "See [the docs](http://x.example/a?b=[c]) for more. ",
    "as shown in [1] and [2, 3]. ",
    "[^note]: a footnote\n",
    "- [ ] todo\n- [x] done\n",
    "a [stray bracket ",
    "[ schema",
    "[ /tool",
    "[Error",
    "[RESULT ",
    "[helper",
    "[tool_call",
    "[component :",
    "[custom",
    "[/",
    "[/x",
    "[c_id",
    "[toolbox] ",
    "[Tool_call: x] ",
    "[errors] ",
    "[/helper_call] ",
    "[[nested]] ",
    "arr[i] = b[j]; ",
    "[error ",
    "[\xC2\xA0tool_call: search]\nquery: \"nbsp\"\n[/tool_call]",
    "[result]ok[/result]\xAA\xAA",
};

// The pieces of a long plain answer: text and markdown brackets, with an occasional tag.
constexpr std::array<std::string_view, 8> kPlainExtras = {
    "Sure, here you go. ", "Voilà — ça marche ✓\n", "\n\n", "\xE2\x82",
    "[result]\nok: true\n[/result]", "[/tool_call]", "[tool_call: ]bad[/tool_call]",
    "[response_text]Hello there[/response_text]",
};
constexpr std::size_t kFirstMarkdownPiece = 52;

std::string random_answer(std::mt19937& rng) {
  std::string text;
  if (std::bernoulli_distribution(0.3)(rng)) {
    std::uniform_int_distribution<std::size_t> count(5, 40);
    std::uniform_int_distribution<std::size_t> markdown(kFirstMarkdownPiece, kPieces.size() - 1);
    std::uniform_int_distribution<std::size_t> extra(0, kPlainExtras.size() - 1);
    std::bernoulli_distribution use_extra(0.2);
    for (std::size_t n = count(rng); n > 0; --n) {
      text += use_extra(rng) ? kPlainExtras[extra(rng)] : kPieces[markdown(rng)];
    }
    return text;
  }
  std::uniform_int_distribution<std::size_t> count(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  for (std::size_t n = count(rng); n > 0; --n) text += kPieces[pick(rng)];
  return text;
}

std::vector<std::string> random_chunks(std::mt19937& rng, std::string_view text) {
  std::uniform_int_distribution<std::size_t> size(1, 12);
  std::bernoulli_distribution long_chunk(0.05);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = long_chunk(rng) ? 80 : size(rng);
    chunks.emplace_back(text.substr(at, n));
    at += n;
  }
  return chunks;
}

// The orchestrator's callbacks as the engine uses them: the events recorded only while someone
// listens, each response text with its delta. The incremental orchestrator works the deltas out
// itself (remembering what nobody heard); for the reference they are worked out here, from every
// response text delivered, by the rule as written.
class ListenedLog {
 public:
  void attach(Orchestrator& target) {
    attach_final(target);
    target.set_partial_callback(
        [this](const std::string& kind, const Json& value, const TextDelta* delta) {
          std::string line = "partial " + kind + " " + json::compact(with_text(value, delta));
          if (delta != nullptr) line += " delta " + std::string(delta->added);
          if (listening) lines.push_back(std::move(line));
        });
  }
  void attach(ReferenceOrchestrator& target) {
    attach_final(target);
    target.set_partial_callback([this](const std::string& kind, const Json& value) {
      std::string line = "partial " + kind + " " + json::compact(value);
      const auto text = value.find("text");
      if (kind == "response_text" && text != value.end() && text->is_string()) {
        line += " delta " + reference_delta(segment_of(value), text->get_ref<const std::string&>());
      }
      if (listening) lines.push_back(std::move(line));
    });
  }
  void reset() { last_texts_.clear(); }

  bool listening = true;
  std::vector<std::string> lines;

 private:
  template <class Target>
  void attach_final(Target& target) {
    target.set_final_callback([this](std::string kind, Json value) {
      lines.push_back("final " + kind + " " + json::compact(value));
    });
  }
  static std::uint64_t segment_of(const Json& value) {
    const auto segment = value.find("segment");
    return segment != value.end() && segment->is_number_unsigned()
               ? segment->get<std::uint64_t>()
               : 0;
  }
  // The rest of `text` after the segment's last text when it begins with that (never from
  // inside a character), otherwise all of it.
  std::string reference_delta(std::uint64_t segment, const std::string& text) {
    std::string& last = last_texts_[segment];
    std::size_t cut = text.starts_with(last) ? last.size() : 0;
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    last = text;
    return text.substr(cut);
  }
  std::map<std::uint64_t, std::string> last_texts_;
};

// An incremental orchestrator for the sample agent and the full re-scan reference over its
// registry, each with its own log; a log that can stop listening is the incremental one's way of
// telling whether anyone listens.
template <class Log>
struct Pair {
  explicit Pair(testing::AgentOptions options = {}) {
    testing::register_agent(incremental, testing::sample_agent(), options);
    incremental_log.attach(incremental);
    reference_log.attach(reference);
    if constexpr (std::is_same_v<Log, ListenedLog>) {
      incremental.set_partial_listening([this] { return incremental_log.listening; });
    }
  }

  Orchestrator incremental;
  ReferenceOrchestrator reference{incremental.registry()};
  Log incremental_log;
  Log reference_log;
};

// One turn fed to both, chunk by chunk in step: an occasional final pass in the middle, a tool
// registered in the middle (both read the incremental orchestrator's registry), the final pass.
void feed_both(Orchestrator& incremental, ReferenceOrchestrator& reference,
               const std::vector<std::string>& chunks, const std::vector<bool>& finish_after,
               std::size_t register_after) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    incremental.push_chunk(chunks[i]);
    reference.push_chunk(chunks[i]);
    if (finish_after[i]) {
      incremental.finish();
      reference.finish();
    }
    if (i == register_after) {
      incremental.register_tool("unknown_tool", Json{{"x", "int"}, {"y", "string"}}, nullptr);
    }
  }
  incremental.finish();
  reference.finish();
}

// Chunks that end inside a character: one not yet complete after a "[" may still make a tag
// (U+00A0 and U+2003 are white space, which a tag allows after its "["), and a stray
// continuation byte after a closed block can never be completed.
TEST(ProtocolOrchestratorDifferential, ChunksEndingInsideACharacter) {
  const struct {
    std::vector<std::string> chunks;
    std::string_view tool_call;  // the final event expected among the lines
  } rows[] = {
      {{"Hi [\xC2", "\xA0tool_call: search]\nquery: \"x\"\n[/tool_call]"},
       R"(final tool_call {"type":"search","args":{"query":"x"})"},
      {{"x [\xE2", "\x80", "\x83tool_call: search]query: y[/tool_call]"},
       R"(final tool_call {"type":"search","args":{"query":"y"})"},
      {{"[response_text]Hi [\xC2", "\xA0tool_call: search]query: w[/tool_call]"},
       R"(final tool_call {"type":"search","args":{"query":"w"})"},
      {{"[result]ok[/result]\xAA", "\xAA", "[tool_call: search]query: v[/tool_call]"},
       R"(final tool_call {"type":"search","args":{"query":"v"})"},
  };
  for (const auto& row : rows) {
    Pair<EventLog> pair;
    auto& [incremental, reference, incremental_log, reference_log] = pair;
    feed_both(incremental, reference, row.chunks, std::vector<bool>(row.chunks.size()),
              row.chunks.size());
    EXPECT_EQ(incremental_log.lines, reference_log.lines) << row.chunks[0];
    const std::vector<std::string> finals = incremental_log.finals();
    EXPECT_TRUE(std::any_of(finals.begin(), finals.end(),
                            [&](const std::string& line) { return line.starts_with(row.tool_call); }))
        << row.chunks[0] << "\n" << incremental_log.text();
  }
}

TEST(ProtocolOrchestratorDifferential, RandomAnswersAndChunkings) {
  std::mt19937 rng(20240611);
  std::bernoulli_distribution finish_early(0.03);
  std::bernoulli_distribution without_response_text(0.1);
  for (int run = 0; run < 600; ++run) {
    Pair<EventLog> pair({.response_text = !without_response_text(rng)});
    auto& [incremental, reference, incremental_log, reference_log] = pair;

    std::string described;
    // Two turns, so that a reset between them is covered too.
    for (int turn = 0; turn < 2; ++turn) {
      const std::string answer = random_answer(rng);
      const std::vector<std::string> chunks = random_chunks(rng, answer);
      std::vector<bool> finish_after(chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i) finish_after[i] = finish_early(rng);
      const std::size_t register_after =
          run % 5 == 0 ? std::uniform_int_distribution<std::size_t>(0, chunks.size())(rng)
                       : chunks.size();
      feed_both(incremental, reference, chunks, finish_after, register_after);
      incremental.reset();
      reference.reset();
      described += "\n--- turn " + std::to_string(turn) + ":\n" + answer;
    }
    ASSERT_EQ(incremental_log.lines, reference_log.lines) << "run " << run << described;
  }
}

// While nobody listens the streamed response text is remembered by its place in the answer, not
// written out, and a call's growing body gives no event; a listener that comes back receives,
// from then on, what it would have received from the reference had it listened all along, deltas
// included, also when a tool was registered meanwhile.
TEST(ProtocolOrchestratorDifferential, ListenersComingAndGoing) {
  std::mt19937 rng(20250301);
  std::bernoulli_distribution flip(0.25);
  std::bernoulli_distribution finish_early(0.03);
  std::bernoulli_distribution plain(0.3);
  for (int run = 0; run < 600; ++run) {
    Pair<ListenedLog> pair;
    auto& [incremental, reference, incremental_log, reference_log] = pair;

    std::string described;
    for (int turn = 0; turn < 2; ++turn) {
      // Long stretches of text without "[", some ending in an unfinished character, so that
      // the answer is mostly read in place.
      std::string answer;
      if (plain(rng)) {
        for (int i = 0; i < 6; ++i) answer += "Plain prose, é ✓, and no brackets. ";
        answer += std::bernoulli_distribution(0.5)(rng) ? random_answer(rng) : "\xE2\x82";
      } else {
        answer = random_answer(rng);
      }
      const std::vector<std::string> chunks = random_chunks(rng, answer);
      // Now and then a tool registered in the middle, which changes how a call to it reads.
      const std::size_t register_after =
          run % 4 == 0 ? std::uniform_int_distribution<std::size_t>(0, chunks.size())(rng)
                       : chunks.size();
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string& chunk = chunks[i];
        if (flip(rng)) incremental_log.listening = reference_log.listening = !reference_log.listening;
        incremental.push_chunk(chunk);
        reference.push_chunk(chunk);
        if (i == register_after) {
          incremental.register_tool("unknown_tool", Json{{"x", "int"}, {"y", "string"}}, nullptr);
        }
        if (finish_early(rng)) {
          incremental.finish();
          reference.finish();
        }
      }
      incremental.finish();
      reference.finish();
      incremental.reset();
      reference.reset();
      incremental_log.reset();
      reference_log.reset();
      described += "\n--- turn " + std::to_string(turn) + ":\n" + answer;
    }
    ASSERT_EQ(incremental_log.lines, reference_log.lines) << "run " << run << described;
  }
}

// A call's body that nobody hears gives no event until someone listens again, or until it must
// be compared: the event then built from the body as it was must be the one nobody heard, also
// when the body stopped inside a character, and when a registration came between.
TEST(ProtocolOrchestratorDifferential, UnheardCallBodies) {
  struct Step {
    std::string_view chunk;
    bool listening;
    bool register_tool = false;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"heard again at an unchanged body",
       {{"[tool_call: search]\nquery: \"a", false}, {"b", false}, {"", true}, {"c", true}}},
      {"heard again where a character was completed",
       {{"[tool_call: search]\nquery: \"\xC3", false}, {"\xA9\"", true}, {"\n", true}}},
      {"a registration after nobody heard",
       {{"[tool_call: unknown_tool]\nx = 1\n", false}, {"", true, true}, {"y = \"z\"", true}}},
      {"the body closed while nobody hears",
       {{"[tool_call: search]\nquery: \"a\"\n", false}, {"[/tool_call] after", true}}},
  };
  for (const auto& row : rows) {
    Pair<ListenedLog> pair;
    auto& [incremental, reference, incremental_log, reference_log] = pair;
    for (const Step& step : row.steps) {
      incremental_log.listening = reference_log.listening = step.listening;
      if (step.register_tool) {
        incremental.register_tool("unknown_tool", Json{{"x", "int"}, {"y", "string"}}, nullptr);
      }
      incremental.push_chunk(step.chunk);
      reference.push_chunk(step.chunk);
    }
    incremental.finish();
    reference.finish();
    EXPECT_EQ(incremental_log.lines, reference_log.lines) << row.name;
  }
}

// Long bodies of every kind, so that the reading of the open block resumes from the points it
// left in earlier passes: literals and lists spread over many lines, in both notations.
std::string long_body(std::mt19937& rng, int form) {
  std::uniform_int_distribution<int> number(0, 999);
  std::string items;
  for (int i = 0; items.size() < 2600; ++i) {
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: items += "  " + std::to_string(number(rng)) + ",\n"; break;
      case 1: items += "  \"text, with comma " + std::to_string(i) + "\",\n"; break;
      case 2: items += "  {name: n" + std::to_string(i) + ", at: [1, 2]},\n"; break;
      default: items += "  fn(x: " + std::to_string(number(rng)) + "), \"é ✓\",\n"; break;
    }
  }
  if (form == 0) return "{\n title: \"Report\",\n children: [\n" + items + " ],\n score: 1\n}";
  if (form == 1) return "title: Report\nchildren: [\n" + items + "]\nscore: 1\n";
  return "props:\n  title: Report\n  rows: [\n" + items + "  ]\naction_open: open_card(id: 1)\n";
}

TEST(ProtocolOrchestratorDifferential, LongBodiesOfEveryKind) {
  const std::string_view openers[][2] = {
      {"[tool_call: search]\n", "\n[/tool_call]"},
      {"[workflow_call: plan_trip]\n", "\n[/workflow_call]"},
      {"[helper_call: researcher]\n", "\n[/helper]"},
      {"[component: Card, c_id: \"c1\"]\n", "\n[/component]"},
      {"[render_component]\nroot: \"c1\"\n", "\n[/render_component]"},
      {"[schema: Output]\n", "\n[/schema]"},
      {"[custom: escalate]\n", "\n[/custom]"},
  };
  std::mt19937 rng(20261214);
  for (int run = 0; run < 21; ++run) {
    const auto& [open, close] = openers[run % 7];
    std::string answer = "Intro. [component: Card, c_id: \"c1\"]title: A[/component]";
    answer += open;
    answer += long_body(rng, run / 7);
    if (run % 3 != 2) answer += close;
    Pair<EventLog> pair;
    auto& [incremental, reference, incremental_log, reference_log] = pair;
    const std::vector<std::string> chunks = random_chunks(rng, answer);
    feed_both(incremental, reference, chunks, std::vector<bool>(chunks.size()), chunks.size());
    ASSERT_EQ(incremental_log.lines, reference_log.lines) << "run " << run << "\n" << answer;
  }
}

// Bodies that never read whole while they stream, so that every pass looks for their longest
// leading run of lines that reads: a key line that opens "[" after text, list items at their
// key's indentation, a string that never closes where a key stands, lines without pairs. In
// blocks of every kind, cut in pieces of up to 121 bytes.
TEST(ProtocolOrchestratorDifferential, BodiesThatDoNotReadWhole) {
  const auto lines = [](std::string head, std::string_view line, int count, std::string tail) {
    for (int i = 0; i < count; ++i) head += line;
    return head + tail;
  };
  const std::string bodies[] = {
      lines("title: Re\xD3\xD3ildren: [\n", "  fn(x: 12), \"\xC3\xA9\",\n", 60, "]"),
      lines("props:\n  rows: [\n", "  12,\n", 120, "  ]\n"),
      lines("{\n  \"title: Report\n", "  {name: n1, at: [1, 2]},\n", 40, ""),
      lines("", "word 7 without a pair\n", 40, ""),
  };
  const std::string_view openers[][2] = {
      {"[tool_call: search]\n", "\n[/tool_call]"},
      {"[component: Card, c_id: \"c1\"]\n", "\n[/component]"},
      {"[schema: Output]\n", "\n[/schema]"},
      {"[custom: escalate]\n", "\n[/custom]"},
      {"[helper_call: researcher]\n", "\n[/helper]"},
  };
  std::mt19937 rng(20270107);
  std::uniform_int_distribution<std::size_t> piece(1, 121);
  for (std::size_t run = 0; run < 20; ++run) {
    const auto& [open, close] = openers[run % 5];
    std::string answer = "[render_component]root: \"c1\"[/render_component]";
    answer += open;
    answer += bodies[run % 4];
    if (run % 3 != 2) answer += close;
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < answer.size();) {
      const std::size_t n = piece(rng);
      chunks.emplace_back(answer.substr(at, n));
      at += n;
    }
    Pair<EventLog> pair;
    auto& [incremental, reference, incremental_log, reference_log] = pair;
    feed_both(incremental, reference, chunks, std::vector<bool>(chunks.size()), chunks.size());
    ASSERT_EQ(incremental_log.lines, reference_log.lines) << "run " << run << "\n" << answer;
  }
}

// Lines that never read as "key: value" pairs, each its own, streamed in pieces of 8 bytes as
// a model's deltas come, in a block of every kind that reads its body, closed or left open.
TEST(ProtocolOrchestratorDifferential, UnreadableLinesInSmallDeltas) {
  std::string body;
  for (int i = 0; i < 80; ++i) body += "word " + std::to_string(i) + " without a pair\n";
  const std::string_view openers[][2] = {
      {"[tool_call: search]\n", "[/tool_call]"},
      {"[custom: escalate]\n", "[/custom]"},
      {"[schema: Output]\n", "[/schema]"},
      {"[component: Card, c_id: \"c1\"]\n", "[/component]"},
      {"[workflow_call: plan_trip]\n", "[/workflow_call]"},
      {"[helper_call: researcher]\n", "[/helper]"},
  };
  for (const auto& [open, close] : openers) {
    for (const bool closed : {true, false}) {
      const std::string answer = std::string(open) + body + (closed ? std::string(close) : "");
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < answer.size(); at += 8) chunks.push_back(answer.substr(at, 8));
      Pair<EventLog> pair;
      auto& [incremental, reference, incremental_log, reference_log] = pair;
      feed_both(incremental, reference, chunks, std::vector<bool>(chunks.size()), chunks.size());
      ASSERT_EQ(incremental_log.lines, reference_log.lines) << open << (closed ? "closed" : "open");
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
