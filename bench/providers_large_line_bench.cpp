// Peak memory of one very large streamed event: a single 50 MiB server-sent event line of answer
// text, read by a driver from the loopback model server (tests/python/fakes/) and used by the
// reader as the engine uses a text event at the least (appended to the turn's text while the
// event is held). Reported per case: the growth of the resident set at its peak over the
// resident set before the call, as a multiple of the line's size; the text held at the end is
// one of them.
//
// Cases: the OpenAI-compatible stream and the Gemini stream, each with plain ASCII text and with
// text full of escapes and multi-byte characters; and the whole engine over the OpenAI stream,
// without listeners, with a partial listener and with a middleware callback (both doing nothing),
// and without listeners on a text inside a response text block, which the end of the turn scans.
// Each case runs in a process of its own (the peak of a process never goes down).
//
//   providers_large_line_bench            all cases
//   providers_large_line_bench CASE       one case
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "json/read.h"
#include "providers/gemini_driver.h"
#include "providers/openai_driver.h"
#include "providers_fake_server.h"
#include "runtime/block.h"

extern char** environ;

namespace {

using namespace tolvane;

constexpr int kPieces = 800;  // of 64 KiB each: 50 MiB of text
constexpr std::size_t kPieceBytes = 64 * 1024;

// One 64 KiB piece of the line's JSON string text, and what it decodes to.
struct Piece {
  std::string json;
  std::string text;
};

Piece plain_piece() { return {std::string(kPieceBytes, 'x'), std::string(kPieceBytes, 'x')}; }

Piece escaped_piece() {
  // Each sentence: an escaped quote pair, a two-byte and a three-byte character, a line feed.
  const std::string json = "She said \\\"gr\xC3\xBC\xC3\x9F dich\\\" \xE2\x80\x94 fine.\\n";
  const std::string text = "She said \"gr\xC3\xBC\xC3\x9F dich\" \xE2\x80\x94 fine.\n";
  Piece piece;
  while (piece.json.size() + json.size() <= kPieceBytes) {
    piece.json += json;
    piece.text += text;
  }
  const std::size_t padding = kPieceBytes - piece.json.size();
  piece.json.append(padding, 'x');
  piece.text.append(padding, 'x');
  return piece;
}

enum class Shape {
  OpenAIContent,     // the text of a content delta, read member by member
  OpenAIWholeValue,  // the same in a chunk that the reader of whole values takes (a number in
                     // exponent form among its members)
  OpenAIArguments,   // the argument text of a tool-call delta: {"q": text}
  GeminiText,        // the text of a part
};

// What an engine case registers on the engine before its run.
enum class Listener { None, Partial, Middleware };

struct Case {
  const char* name;
  Shape shape;
  bool escaped;
  bool engine;
  Listener listener = Listener::None;
  bool response_block = false;  // the text inside "[response_text]" ... "[/response_text]"
};

constexpr Case kCases[] = {
    {"openai-plain", Shape::OpenAIContent, false, false},
    {"openai-escaped", Shape::OpenAIContent, true, false},
    {"openai-whole-value", Shape::OpenAIWholeValue, false, false},
    {"openai-tool-arguments", Shape::OpenAIArguments, false, false},
    {"gemini-plain", Shape::GeminiText, false, false},
    {"gemini-escaped", Shape::GeminiText, true, false},
    {"engine-openai-plain", Shape::OpenAIContent, false, true},
    {"engine-openai-partial", Shape::OpenAIContent, false, true, Listener::Partial},
    {"engine-openai-middleware", Shape::OpenAIContent, false, true, Listener::Middleware},
    // A tagged answer: the end of the turn scans it for its blocks.
    {"engine-openai-response-block", Shape::OpenAIContent, false, true, Listener::None, true},
};

// Listeners that take what they are given and do nothing with it.
class IgnoredPartials : public engine::IntentPartialHandler {
 public:
  void call(const std::string&, const Json&, const std::string&, runtime::StopState*) override {}
};

class IgnoredMiddleware : public engine::MiddlewareCallback {
 public:
  asio::awaitable<std::optional<std::string>> call(std::string) override {
    co_return std::nullopt;
  }
};

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// The scripted answer: one event line holding the whole text, then the end of the stream.
Json script(const Case& c, const Piece& piece) {
  using testing::write_step;
  std::string before;
  std::string after;
  switch (c.shape) {
    case Shape::OpenAIContent:
      before = R"(data: {"choices":[{"index":0,"delta":{"content":")";
      after = R"("},"finish_reason":"stop"}]})";
      break;
    case Shape::OpenAIWholeValue:
      before = R"(data: {"choices":[{"index":0,"logprobs":{"p":-1.5e-5},"delta":{"content":")";
      after = R"("},"finish_reason":"stop"}]})";
      break;
    case Shape::OpenAIArguments:
      before = R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
               R"("function":{"name":"tool_big","arguments":"{\"q\":\")";
      after = R"(\"}"}}]}}]})"
              "\n\n"
              R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
      break;
    case Shape::GeminiText:
      before = R"(data: {"candidates":[{"content":{"parts":[{"text":")";
      after = R"("}],"role":"model"},"finishReason":"STOP"}]})";
      break;
  }
  if (c.response_block) {
    before += "[response_text]";
    after = "[/response_text]" + after;
  }
  after += c.shape == Shape::GeminiText ? "\r\n\r\n" : "\n\ndata: [DONE]\n\n";
  Json steps = Json::array(
      {write_step(before), write_step(piece.json, kPieces), write_step(after)});
  return Json::array({testing::steps_response(std::move(steps))});
}

// Reads the stream as the engine does at the least: each text is appended to the text of the
// turn while its event is still held, and the arguments of a tool call are kept.
asio::awaitable<std::string> read_text(const providers::ModelDriver& driver, std::string model) {
  std::vector<session::ChatMessage> messages = {
      {session::ChatRole::User, session::MessageContent::Text{"hi"}}};
  auto stream = co_await driver.stream_generate(std::move(model), std::move(messages), {}, {}, {});
  if (!stream) co_return "failed: " + stream.error();
  std::string kept;
  Json arguments;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return "failed: " + item->error();
    providers::DriverEvent& event = **item;
    if (auto* text = std::get_if<providers::DriverEvent::Text>(&event.value)) {
      kept += text->text;
    } else if (auto* call = std::get_if<providers::DriverEvent::ToolCall>(&event.value)) {
      arguments = std::move(call->arguments);
    }
  }
  if (arguments.is_object() && arguments.contains("q")) {
    kept = std::move(arguments["q"].get_ref<std::string&>());
  }
  co_return kept;
}

constexpr const char* kAgent =
    R"({"name": "bench", "modelConfig": [{"defaultConfig": {"model": {"type": "openai",)"
    R"( "modelName": "m"}, "prompt": {"type": "literal", "value": "P"}}}]})";

asio::awaitable<std::string> run_engine(std::shared_ptr<engine::Engine> engine) {
  auto ran = co_await engine->run(Json("hi"), std::nullopt);
  co_return ran ? std::string("ok") : "failed: " + ran.error().message();
}

int run_case(const Case& c) {
  testing::FakeModelServer server;
  const Piece piece = c.escaped ? escaped_piece() : plain_piece();
  std::shared_ptr<providers::ModelDriver> driver;
  const bool gemini = c.shape == Shape::GeminiText;
  if (gemini) {
    driver = std::make_shared<providers::GeminiDriver>("key", server.url());
  } else {
    driver = std::make_shared<providers::OpenAIDriver>("key", server.url() + "/v1");
  }
  const std::string model = gemini ? "gemini-bench" : "gpt-bench";
  // A small call first, so that the client's threads and buffers exist before measuring.
  const char* small = gemini ? R"([{"gemini": {"text": ["warm"]}}])"
                               : R"([{"chat": {"text": ["warm"]}}])";
  runtime::block_on(server.script(*json::parse(small)));
  runtime::block_on(read_text(*driver, model));
  std::shared_ptr<engine::Engine> engine;
  if (c.engine) {
    engine = engine::Engine::create(*ir::AgentIR::from_json_text(kAgent));
    engine->register_driver("openai", driver);
    if (c.listener == Listener::Partial) {
      engine->set_intent_partial_listener(std::make_shared<IgnoredPartials>());
    } else if (c.listener == Listener::Middleware) {
      engine->set_middleware_listener(std::make_shared<IgnoredMiddleware>());
    }
  }
  runtime::block_on(server.script(script(c, piece)));

  const long before_kib = status_kib("VmRSS:");
  std::string outcome;
  if (c.engine) {
    outcome = *runtime::block_on(run_engine(engine));
  } else {
    outcome = *runtime::block_on(read_text(*driver, model));
  }
  const long peak_kib = status_kib("VmHWM:");

  const std::size_t line_bytes = kPieceBytes * kPieces;
  if (!c.engine) {
    std::string expected;
    expected.reserve(piece.text.size() * kPieces);
    for (int i = 0; i < kPieces; ++i) expected += piece.text;
    if (outcome != expected) {
      std::printf("%-28s text not delivered intact: %zu bytes\n", c.name, outcome.size());
      return 1;
    }
  } else if (outcome != "ok") {
    std::printf("%-28s %s\n", c.name, outcome.c_str());
    return 1;
  }
  const double growth = static_cast<double>(peak_kib - before_kib) * 1024.0;
  std::printf("%-28s line %5.1f MiB   peak growth %7.1f MiB = %5.2f x the line\n", c.name,
              line_bytes / 1048576.0, growth / 1048576.0, growth / line_bytes);
  return 0;
}

int run_in_child(const char* self, const Case& c) {
  const char* argv[] = {self, c.name, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int failures = 0;
  for (const Case& c : kCases) {
    if (argc > 1) {
      if (std::string_view(argv[1]) == c.name) return run_case(c);
      continue;
    }
    failures += run_in_child("/proc/self/exe", c);
  }
  return failures == 0 ? 0 : 1;
}
