// Streams model answers into the orchestrator in small chunks, as a provider stream would, and
// compares the time with one pass over the same text given in one chunk. Two kinds of answers:
// one with tagged blocks (response text, several calls, a component, a render request and a
// structured-output block), one of many short blocks, and a plain markdown answer without tags
// whose links and citations put a "[" every 200 bytes or so, alone and inside a response_text
// block; 200 KB answers in 8-byte chunks and 8 KB answers in 4-byte chunks. Then single large
// blocks in 8-byte chunks (a 76 KB structured output, a 76 KB component body, an 80 KB call body)
// and answers of 25, 50 and 100 components, each followed by a render request of itself or of
// the first one. For each: the streamed and the one-chunk time,
// their ratio, the partial events delivered, and the rate at which the stream delivered the bytes
// of its partial payloads (their compact JSON text) per second of orchestrator time, beside the
// rate at which the last payload alone is copied and freed.
//
// Arguments: a text runs only the cases whose name holds it. With --reference, the large blocks,
// the component answers and the 200 KB answers are also streamed through the reference pass
// that re-scans the whole answer at every chunk (slow), and both must deliver the same events.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "../tests/cpp/protocol_orchestrator_reference.h"
#include "json/read.h"
#include "json/release.h"
#include "json/write.h"
#include "protocol/orchestrator.h"

namespace {

using tolvane::Json;
using tolvane::protocol::Orchestrator;
using tolvane::protocol::ReferenceOrchestrator;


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

std::string answer(std::size_t bytes) {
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
  std::size_t fixed = 200;
  for (const std::string& call : calls) fixed += call.size() + 35;
  const std::size_t prose_bytes = (bytes - std::min(bytes / 2, fixed)) / kParts;
  std::string text;
  for (int i = 0; i < kParts; ++i) {
    text += "[response_text]\n" + prose(prose_bytes, i) + "\n[/response_text]\n";
    text += calls[i];
  }
  text += "[schema: Output]\nsummary: \"A sunny four-day trip with a booked hotel.\"\nscore: 0.92\n"
          "tags: [\"travel\", \"weather\", \"hotel\"]\n[/schema]\n";
  return text;
}

// Many short blocks: a paragraph of response text and a call, again and again, so that hundreds
// of blocks share the keys of response text and of two tools.
std::string many_blocks_answer(std::size_t bytes) {
  const std::string calls[] = {
      "[tool_call: search_web]\nquery: \"museums in Zürich\"\nlimit: 3\n[/tool_call]\n",
      "[tool_call: book_hotel]\nguest_name: \"Ann Example\"\nnights: 2\n[/tool_call]\n",
  };
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "[response_text]\nPart " + std::to_string(i + 1) + ". " + prose(300, i) +
            "\n[/response_text]\n";
    text += calls[i % 2];
  }
  return text;
}

// Plain markdown: a link or a citation after every two or three sentences.
std::string markdown_answer(std::size_t bytes) {
  const std::string_view brackets[] = {
      "See [the timetable](https://example.org/trains?line=[S7]) for details. ",
      "Opening hours vary [1]. ",
      "Most museums close on Mondays [2, 3]. ",
      "- [ ] book the hotel\n- [x] check the weather\n",
      "The old town is best seen on foot ([map](https://example.org/map)). ",
  };
  const std::string sentences = prose(bytes + 1024, 0);
  std::string text;
  std::size_t at = 0;
  for (int i = 0; text.size() < bytes; ++i) {
    const std::size_t end = sentences.find(' ', at + 170);
    text.append(sentences, at, end + 1 - at);
    text += brackets[i % 5];
    at = end + 1;
  }
  return text;
}

// A structured-output block of about `bytes`, pretty-printed JSON with a long list of tags.
std::string structured_output_answer(std::size_t bytes) {
  std::string text = "[schema: Output]\n{\n  \"summary\": \"A sunny four-day trip.\",\n"
                     "  \"score\": 0.92,\n  \"tags\": [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "    \"tag number " + std::to_string(i) + " about Zürich\",\n";
  }
  text += "    \"last\"\n  ]\n}\n[/schema]\n";
  return text;
}

// A component block of about `bytes`: an object literal whose props hold a long list of numbers.
std::string component_answer(std::size_t bytes) {
  std::string text = "[component: WeatherCard, c_id: \"w1\"]\n{\n  props: {\n    city: "
                     "\"Zürich\",\n    temps: [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "      " + std::to_string(10 + i % 20) + "." + std::to_string(i % 10) + ",\n";
  }
  text += "      20\n    ]\n  }\n}\n[/component]\n";
  return text;
}

// A tool call in the line form whose "query" lines are followed by a long bracketed list spread
// over many lines.
std::string call_answer(std::size_t bytes) {
  std::string text = "[tool_call: search_web]\nquery: \"weather in Zürich\"\nlimit: 5\n"
                     "sources: [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "  {site: \"example.org\", page: " + std::to_string(i) + ", note: \"ok\"},\n";
  }
  text += "]\n[/tool_call]\n";
  return text;
}

// `count` components, each followed by a render request; the renders name the component they
// follow, or all the first one.
std::string components_answer(int count, bool all_name_first) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string id = "c" + std::to_string(i);
    text += "[component: WeatherCard, c_id: \"" + id + "\"]\nprops:\n  city: Zürich\n"
            "  temps: [21, 23, 19]\n[/component]\n";
    text += "[render_component]\nroot: \"" + (all_name_first ? std::string("c0") : id) +
            "\"\n[/render_component]\n";
  }
  return text;
}

struct Delivered {
  std::size_t partial = 0;
  std::size_t final = 0;
  std::size_t partial_bytes = 0;  // compact JSON text of the partial payloads
  Json last;                      // the last partial payload, the most complete
  std::size_t last_bytes = 0;
};

using Clock = std::chrono::steady_clock;

template <class Target>
void feed(Target& target, std::string_view text, std::size_t chunk_bytes) {
  for (std::size_t at = 0; at < text.size(); at += chunk_bytes) {
    target.push_chunk(text.substr(at, chunk_bytes));
  }
  target.finish();
}

// Events counted, and the bytes of the partial payloads measured, in an untimed run.
template <class Target>
Delivered delivered(Target& target, std::string_view text, std::size_t chunk_bytes) {
  Delivered out;
  target.set_partial_callback([&](const std::string&, const Json& value) {
    ++out.partial;
    const std::size_t bytes = tolvane::json::compact(value).size();
    out.partial_bytes += bytes;
    out.last = value;
    out.last_bytes = bytes;
  });
  target.set_final_callback([&](std::string, Json) { ++out.final; });
  feed(target, text, chunk_bytes);
  target.reset();
  return out;
}

// The best of `runs` timed runs, the callbacks doing nothing but count.
double seconds(Orchestrator& target, std::string_view text, std::size_t chunk_bytes, int runs) {
  std::size_t events = 0;
  target.set_partial_callback([&](const std::string&, const Json&) { ++events; });
  target.set_final_callback([&](std::string, Json) { ++events; });
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    feed(target, text, chunk_bytes);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    target.reset();
  }
  return best;
}

// Every partial event hands the callback a value of its own, so building and freeing payloads
// bounds the delivery rate whatever the pass costs: the rate at which a copy of the last payload
// is made and freed.
double copy_rate(const Delivered& delivered) {
  if (delivered.last_bytes == 0) return 0;
  int copies = 0;
  Json kept;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i, ++copies) {
      Json copy(delivered.last);
      tolvane::json::release(kept);
      kept = std::move(copy);
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.05);
  return static_cast<double>(delivered.last_bytes) * copies / elapsed / 1e9;
}

struct Case {
  const char* name;
  std::string text;
  std::size_t chunk_bytes;
  int runs;
};

bool run_case(const Case& c, bool with_reference) {
  Orchestrator orchestrator;
  register_agent(orchestrator);
  const Delivered streamed = delivered(orchestrator, c.text, c.chunk_bytes);
  const Delivered whole = delivered(orchestrator, c.text, c.text.size());
  const double streamed_seconds = seconds(orchestrator, c.text, c.chunk_bytes, c.runs);
  const double whole_seconds = seconds(orchestrator, c.text, c.text.size(), c.runs * 20);

  std::printf("%s: %zu bytes in %zu-byte chunks (%zu chunks)\n", c.name, c.text.size(),
              c.chunk_bytes, (c.text.size() + c.chunk_bytes - 1) / c.chunk_bytes);
  std::printf("  %-10s %10.6f s  %8zu partial events  %3zu final events  %12zu partial bytes\n",
              "streamed", streamed_seconds, streamed.partial, streamed.final,
              streamed.partial_bytes);
  std::printf("  %-10s %10.6f s  %8zu partial events  %3zu final events  %12zu partial bytes\n",
              "one chunk", whole_seconds, whole.partial, whole.final, whole.partial_bytes);
  std::printf("  ratio %.1fx one pass; partial payloads delivered at %.2f GB/s"
              " (copying and freeing the last: %.2f GB/s)\n",
              streamed_seconds / whole_seconds,
              static_cast<double>(streamed.partial_bytes) / streamed_seconds / 1e9,
              copy_rate(streamed));
  if (!with_reference) return true;

  Orchestrator registered;
  register_agent(registered);
  ReferenceOrchestrator reference(registered.registry());
  const auto start = Clock::now();
  const Delivered by_reference = delivered(reference, c.text, c.chunk_bytes);
  const double reference_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-10s %10.3f s  %8zu partial events  %3zu final events  %12zu partial bytes\n",
              "reference", reference_seconds, by_reference.partial, by_reference.final,
              by_reference.partial_bytes);
  const bool same = by_reference.partial == streamed.partial &&
                    by_reference.final == streamed.final &&
                    by_reference.partial_bytes == streamed.partial_bytes;
  if (!same) std::printf("  the two passes delivered different events\n");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_reference = false;
  std::string_view only;  // runs only the cases whose name holds this text
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reference") {
      with_reference = true;
    } else {
      only = arg;
    }
  }
  constexpr std::size_t kLarge = 200 * 1024;
  constexpr std::size_t kSmall = 8 * 1024;
  const Case small[] = {
      {"8 KB tagged answer", answer(kSmall), 4, 100},
      {"8 KB markdown answer", markdown_answer(kSmall), 4, 100},
  };
  const Case large[] = {
      {"tagged answer", answer(kLarge), 8, 1},
      {"many tagged blocks", many_blocks_answer(kLarge), 8, 1},
      {"plain markdown answer", markdown_answer(kLarge), 8, 1},
      {"markdown in a response_text block",
       "[response_text]\n" + markdown_answer(kLarge) + "\n[/response_text]\n", 8, 1},
  };
  constexpr std::size_t kBlock = 76 * 1024;
  const Case blocks[] = {
      {"structured output", structured_output_answer(kBlock), 8, 1},
      {"component body", component_answer(kBlock), 8, 1},
      {"call body", call_answer(80 * 1024), 8, 1},
      {"25 components", components_answer(25, false), 8, 1},
      {"50 components", components_answer(50, false), 8, 1},
      {"100 components", components_answer(100, false), 8, 1},
      {"25 components rendering the first", components_answer(25, true), 8, 1},
      {"50 components rendering the first", components_answer(50, true), 8, 1},
      {"100 components rendering the first", components_answer(100, true), 8, 1},
  };
  bool ok = true;
  for (const Case& c : blocks) {
    if (std::string_view(c.name).find(only) != std::string_view::npos) {
      ok = run_case(c, with_reference) && ok;
    }
  }
  for (const Case& c : small) {
    if (std::string_view(c.name).find(only) != std::string_view::npos) ok = run_case(c, false) && ok;
  }
  for (const Case& c : large) {
    if (std::string_view(c.name).find(only) != std::string_view::npos) {
      ok = run_case(c, with_reference) && ok;
    }
  }
  return ok ? 0 : 1;
}
