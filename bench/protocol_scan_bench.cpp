// Throughput of the block scanner on texts of about 1 MB: a stream of many well-formed blocks,
// and texts full of "[" that defeat a scanner searching for "]" again at every "[".
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/block_scanner.h"

namespace {

// Each text grows by whole units until it reaches at least 1 MiB, so it ends slightly over.
constexpr std::size_t kTargetBytes = 1 << 20;

std::string many_blocks() {
  const std::string unit =
      "Let me check that for you.\n"
      "[tool_call: search_web]\nquery: \"weather in Zürich\"\nlimit = 5\n[/tool_call]\n"
      "[component: WeatherCard, c_id: \"card 1\"]\ncity: Zürich\ntemps: [21, 23]\n[/component]\n"
      "[response_text]\nIt is sunny — 日本語 too.\n[/response_text]\n";
  std::string text;
  while (text.size() < kTargetBytes) text += unit;
  return text;
}

// tail is appended after the target is reached, for example a single closing "]".
std::string repeated(const std::string& unit, const std::string& tail) {
  std::string text;
  while (text.size() < kTargetBytes) text += unit;
  return text + tail;
}

void run(const char* name, const std::string& text) {
  constexpr int kRounds = 5;
  std::size_t blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Every round scans afresh from a new scanner; blocks keeps the last round's count, the same
    // each time for a fixed text, while the timing covers all five rounds.
    blocks = tolvane::protocol::BlockScanner(text).scan().size();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Bytes scanned over all rounds, in MiB, so the rate divides total work by total elapsed time.
  const double megabytes = static_cast<double>(text.size()) * kRounds / (1024.0 * 1024.0);
  std::printf("%-44s %8.2f MB  %8zu blocks  %9.1f MB/s\n", name,
              static_cast<double>(text.size()) / (1024.0 * 1024.0), blocks,
              megabytes / elapsed.count());
}

}  // namespace

int main() {
  run("many blocks", many_blocks());
  run("'[' without any ']'", repeated("[", ""));
  run("'[' with one ']' at the end", repeated("[", "]"));
  run("'[tool_call:' without any ']'", repeated("[tool_call:", ""));
  run("'[custom: a ' with one ']' at the end", repeated("[custom: a ", "]"));
  // "[result]" opens a block whose body is then a long run of "[x " pieces.
  run("open block, body of '[x' pieces, no ']'", "[result]" + repeated("[x ", ""));
  return 0;
}
