// Throughput of the OpenAI stream reader on a canned 10 MB event stream of chat chunks (content
// deltas, tool-call argument deltas, "tool_calls" finishes and a final usage chunk), fed in
// pieces of the size curl hands over, and once more in pieces that cut lines and characters.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "providers/openai_stream.h"

namespace {

constexpr std::size_t kTargetBytes = 10u << 20;

std::string canned_stream() {
  const std::string text_chunk =
      R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"content":"Hello, wörld — part of a longer answer. "},)"
      R"("finish_reason":null}]})"
      "\n\n";
  const std::string call_open =
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
      R"("type":"function","function":{"name":"tool_search","arguments":""}}]}}]})"
      "\n\n";
  const std::string call_piece =
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
      R"("function":{"arguments":"{\"q\":\"zürich\"}"}}]}}]})"
      "\n\n";
  const std::string call_finish =
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n\n";
  std::string stream;
  while (stream.size() < kTargetBytes) {
    for (int i = 0; i < 20; ++i) stream += text_chunk;
    stream += call_open;
    // Each finish parses the pieces accumulated since the opening as one argument text.
    stream += call_piece;
    stream += call_finish;
  }
  stream +=
      R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"
      "\n\ndata: [DONE]\n\n";
  return stream;
}

void run(const char* name, const std::string& stream, std::size_t piece) {
  constexpr int kRounds = 3;
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    tolvane::providers::OpenAIStreamReader reader;
    const std::string_view all(stream);
    for (std::size_t at = 0; at < all.size(); at += piece) {
      events += reader.parse_sse_chunk(all.substr(at, piece)).size();
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double megabytes = static_cast<double>(stream.size()) * kRounds / (1024.0 * 1024.0);
  std::printf("%-32s %6.2f MB  %9zu events  %12.0f events/s  %8.1f MB/s\n", name,
              static_cast<double>(stream.size()) / (1024.0 * 1024.0), events / kRounds,
              static_cast<double>(events) / elapsed.count(), megabytes / elapsed.count());
}

}  // namespace

int main() {
  const std::string stream = canned_stream();
  run("pieces of 16 KiB", stream, 16 * 1024);
  run("pieces of 7 bytes", stream, 7);
  return 0;
}
