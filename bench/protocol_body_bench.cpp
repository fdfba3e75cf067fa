// Readings of block bodies that do not read whole, where the lenient readers look for the longest
// leading run of lines that reads: each shape at four sizes, doubling, so that the growth of the
// time with the size shows (linear: doubling; quadratic: four times).
//
//   "[" after text   a line-form body whose key line ends in "[" after text, then one item per
//                    line and no "]": 64 readings of growing cuts, as a streamed body is read
//   items at key     a list whose items stand at the indentation of its key: one reading
//   open string      a "{" body whose second line opens a string that never closes: one reading
//                    as JSON
//   no pairs         lines of words without ":" or "=": one reading
//   unreadable lines the same lines in a tool_call streamed in 8-byte pieces, as a model's
//                    deltas come: 64 readings of growing cuts
//
// For each size: the time of the readings, of the whole answer streamed through the
// orchestrator (the body in a block of its kind; chunks of 121 bytes, or 8), and of the same
// body streamed alike as response text, the cheapest reading there is. Arguments: a text runs
// only the shapes whose name holds it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/orchestrator.h"
#include "protocol/orchestrator_body.h"

namespace {

using tolvane::Json;
using tolvane::protocol::Orchestrator;
using tolvane::protocol::TsResumeMemo;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  std::string (*body)(int lines);
  int first_lines;  // the smallest size; each next one doubles it
  const char* open;
  const char* close;
  // The readings timed for a body.
  void (*read)(std::string_view body);
  std::size_t chunk = 121;
};

std::string bracket_after_text(int lines) {
  std::string text = "title: Re\xD3\xD3ildren: [\n";
  for (int i = 0; i < lines; ++i) text += "  fn(x: 12), \"\xC3\xA9\",\n";
  return text + "]";
}

// 64 growing cuts of the body between `from` and `to`, as the chunks of a stream leave them,
// read with one memo.
void read_cuts(std::string_view body, std::size_t from, std::size_t to) {
  TsResumeMemo memo;
  for (std::size_t k = 1; k <= 64; ++k) {
    const std::size_t cut = from + (to - from) * k / 64;
    (void)tolvane::protocol::parse_block_object_lenient(body.substr(0, cut), &memo);
  }
}

// Cuts inside the open "[".
void read_growing_cuts(std::string_view body) {
  read_cuts(body, body.find('\n') + 1, body.rfind(']'));
}

void read_all_cuts(std::string_view body) { read_cuts(body, 0, body.size()); }

std::string items_at_key(int lines) {
  std::string text = "props:\n  rows: [\n";
  for (int i = 0; i < lines; ++i) text += "  12,\n";
  return text + "  ]\n";
}

void read_object(std::string_view body) {
  (void)tolvane::protocol::parse_block_object_lenient(body);
}

std::string open_string(int lines) {
  std::string text = "{\n  \"title: Report\n";
  for (int i = 0; i < lines; ++i) text += "  {name: n" + std::to_string(i) + ", at: [1, 2]},\n";
  return text;
}

void read_json(std::string_view body) { (void)tolvane::protocol::parse_block_json_lenient(body); }

std::string no_pairs(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "word " + std::to_string(i) + " without a pair\n";
  return text;
}

double best_seconds(const std::function<void()>& work, double budget) {
  double best = 1e300;
  const auto start = Clock::now();
  do {
    const auto begin = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - begin).count());
  } while (std::chrono::duration<double>(Clock::now() - start).count() < budget);
  return best;
}

void stream(const std::string& answer, std::size_t chunk) {
  Orchestrator orchestrator;
  for (std::string_view kind : {"tool_call", "response_schema", "response_text", "component"}) {
    orchestrator.enable_event(kind);
  }
  std::size_t events = 0;
  orchestrator.set_partial_callback([&](const std::string&, const Json&) { ++events; });
  orchestrator.set_final_callback([&](std::string, Json) { ++events; });
  for (std::size_t at = 0; at < answer.size(); at += chunk) {
    orchestrator.push_chunk(std::string_view(answer).substr(at, chunk));
  }
  orchestrator.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  const Shape shapes[] = {
      {"\"[\" after text", bracket_after_text, 100, "[tool_call: search]\n", "\n[/tool_call]",
       read_growing_cuts},
      {"items at key", items_at_key, 200, "[component: Card, c_id: \"c1\"]\n", "[/component]",
       read_object},
      {"open string", open_string, 100, "[schema: Output]\n", "\n[/schema]", read_json},
      {"no pairs", no_pairs, 200, "[tool_call: search]\n", "[/tool_call]", read_object},
      {"unreadable lines", no_pairs, 200, "[tool_call: search]\n", "[/tool_call]", read_all_cuts,
       8},
  };
  std::printf("%-16s %8s %8s %12s %12s %12s\n", "shape", "lines", "KB", "readings s", "streamed s",
              "as text s");
  for (const Shape& shape : shapes) {
    if (std::string_view(shape.name).find(only) == std::string_view::npos) continue;
    for (int lines = shape.first_lines; lines <= 8 * shape.first_lines; lines *= 2) {
      const std::string body = shape.body(lines);
      const std::string answer = shape.open + body + shape.close;
      const double reading = best_seconds([&] { shape.read(body); }, 0.2);
      const double streamed = best_seconds([&] { stream(answer, shape.chunk); }, 0.2);
      const std::string as_text = "[response_text]\n" + body + "[/response_text]";
      const double text = best_seconds([&] { stream(as_text, shape.chunk); }, 0.2);
      std::printf("%-16s %8d %8.1f %12.6f %12.6f %12.6f\n", shape.name, lines,
                  static_cast<double>(body.size()) / 1000.0, reading, streamed, text);
    }
  }
  return 0;
}
