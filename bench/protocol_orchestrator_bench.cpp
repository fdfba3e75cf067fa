// Streams 200 KB model answers into the orchestrator in 8-byte chunks, as a provider stream
// would, and reports the time of the incremental pass and of the reference pass that re-scans
// the whole answer at every chunk. Two answers: one with tagged blocks (response text, several
// calls, a component, a render request and a structured-output block), and a plain markdown
// answer without tags whose links and citations put a "[" every 200 bytes or so, alone and
// inside a response_text block.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "../tests/cpp/protocol_orchestrator_reference.h"
#include "json/read.h"
#include "protocol/orchestrator.h"

namespace {

using tolvane::Json;
using tolvane::protocol::Orchestrator;
using tolvane::protocol::ReferenceOrchestrator;

constexpr std::size_t kTargetBytes = 200 * 1024;
constexpr std::size_t kChunkBytes = 8;

Json parse(std::string_view text) { return *tolvane::json::parse(text); }

void register_agent(Orchestrator& orchestrator) {
  for (std::string_view kind : {"tool_call", "workflow_call", "response_schema", "response_text",
                                "helper_call", "component", "render_component"}) {
    orchestrator.enable_event(kind);
  }
  tolvane::ir::ComponentIR card;
  card.name = "WeatherCard";
  card.props = parse(R"({"city": {"type": "string", "optional": false},
                         "temps": {"type": {"type": "array", "items": "number"}, "optional": false}})");
  orchestrator.register_component(card, nullptr);
  orchestrator.register_tool("search_web", parse(R"({"query": {"type": "string", "optional": false},
      "limit": {"type": "int", "optional": true}})"), nullptr);
  orchestrator.register_tool("book_hotel", parse(R"({"guest": {"type": {"type": "object",
      "properties": {"name": "string", "email": "string"}}, "optional": false},
      "nights": {"type": "int", "optional": false}})"), nullptr);
  orchestrator.register_workflow("plan_trip", parse(R"({"destination": "string", "days": "int"})"),
                                 nullptr);
  orchestrator.register_schema("researcher", std::nullopt, nullptr);
  orchestrator.register_output_schema(parse(R"({"summary": {"type": "string", "optional": false},
      "score": {"type": "number", "optional": false},
      "tags": {"type": {"type": "array", "items": "string"}, "optional": true}})"), nullptr);
}

std::string prose(std::size_t bytes, int seed) {
  const std::string_view sentences[] = {
      "The forecast for Zürich shows sunny spells with a light breeze from the west. ",
      "Hotels near the old town fill up quickly in summer, so booking early helps. ",
      "Trains leave every half hour and the ride along the lake takes about forty minutes. ",
      "Prices are listed in francs; most places accept cards — even for small amounts. ",
      "Le musée est ouvert tous les jours sauf le lundi, de dix heures à dix-huit heures.\n",
  };
  std::string text;
  for (int i = seed; text.size() < bytes; ++i) text += sentences[i % 5];
  return text;
}

std::string answer() {
  const std::string calls[] = {
      "[tool_call: search_web]\nquery: \"weather in Zürich next week\"\nlimit: 5\n[/tool_call]\n",
      "[tool_call: book_hotel]\nguest_name: \"Ann Example\"\nguest_email: \"ann@example.org\"\n"
      "nights: 3\n[/tool_call]\n",
      "[workflow_call: plan_trip]\ndestination: Zürich\ndays: 4\n[/workflow_call]\n",
      "[component: WeatherCard, c_id: \"w1\"]\ncity: Zürich\ntemps: [21, 23, 19]\n[/component]\n"
      "[render_component]\nroot: \"w1\"\n[/render_component]\n",
      "[helper_call: researcher]\ninput: \"museums open on Mondays\"\n[/helper]\n",
  };
  constexpr int kParts = 5;
  const std::size_t prose_bytes = (kTargetBytes - 3000) / kParts;
  std::string text;
  for (int i = 0; i < kParts; ++i) {
    text += "[response_text]\n" + prose(prose_bytes, i) + "\n[/response_text]\n";
    text += calls[i];
  }
  text += "[schema: Output]\nsummary: \"A sunny four-day trip with a booked hotel.\"\nscore: 0.92\n"
          "tags: [\"travel\", \"weather\", \"hotel\"]\n[/schema]\n";
  return text;
}

// Plain markdown: a link or a citation after every two or three sentences.
std::string markdown_answer() {
  const std::string_view brackets[] = {
      "See [the timetable](https://example.org/trains?line=[S7]) for details. ",
      "Opening hours vary [1]. ",
      "Most museums close on Mondays [2, 3]. ",
      "- [ ] book the hotel\n- [x] check the weather\n",
      "The old town is best seen on foot ([map](https://example.org/map)). ",
  };
  const std::string sentences = prose(kTargetBytes, 0);
  std::string text;
  std::size_t at = 0;
  for (int i = 0; text.size() < kTargetBytes; ++i) {
    const std::size_t end = sentences.find(' ', at + 170);
    text.append(sentences, at, end + 1 - at);
    text += brackets[i % 5];
    at = end + 1;
  }
  return text;
}

struct Counts {
  std::size_t partial = 0;
  std::size_t final = 0;
};

template <class Target>
double stream(Target& target, const std::string& text, Counts& counts) {
  target.set_partial_callback([&](std::string, Json) { ++counts.partial; });
  target.set_final_callback([&](std::string, Json) { ++counts.final; });
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < text.size(); at += kChunkBytes) {
    target.push_chunk(std::string_view(text).substr(at, kChunkBytes));
  }
  target.finish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_case(const char* name, const std::string& text) {
  Orchestrator incremental;
  register_agent(incremental);
  Counts incremental_counts;
  const double incremental_seconds = stream(incremental, text, incremental_counts);

  Orchestrator registered;
  register_agent(registered);
  ReferenceOrchestrator reference(registered.registry());
  Counts reference_counts;
  const double reference_seconds = stream(reference, text, reference_counts);

  std::printf("%s: %zu bytes in %zu-byte chunks (%zu chunks)\n", name, text.size(), kChunkBytes,
              (text.size() + kChunkBytes - 1) / kChunkBytes);
  std::printf("  %-12s %10.3f s  %8zu partial events  %3zu final events\n", "incremental",
              incremental_seconds, incremental_counts.partial, incremental_counts.final);
  std::printf("  %-12s %10.3f s  %8zu partial events  %3zu final events\n", "reference",
              reference_seconds, reference_counts.partial, reference_counts.final);
  const bool same = incremental_counts.partial == reference_counts.partial &&
                    incremental_counts.final == reference_counts.final;
  if (!same) std::printf("  the two passes delivered different events\n");
  return same;
}

}  // namespace

int main() {
  const bool tagged = run_case("tagged answer", answer());
  const bool markdown = run_case("plain markdown answer", markdown_answer());
  const bool wrapped = run_case("markdown in a response_text block",
                                "[response_text]\n" + markdown_answer() + "\n[/response_text]\n");
  return tagged && markdown && wrapped ? 0 : 1;
}
