#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/orchestrator_feed.h"
#include "engine/run/turn_text.h"
#include "engine_test_support.h"
#include "protocol/orchestrator_emit.h"

namespace tolvane::engine {
namespace {

using testing::agent_text;
using testing::engine_from;
using testing::json_of;

std::vector<std::string> queued(Engine& engine) {
  return engine.state().pending_intents->with([](PendingIntents& queue) {
    std::vector<std::string> out;
    for (const PendingIntent& intent : queue) out.push_back(intent.kind + " " + json::compact(intent.payload));
    return out;
  });
}

TEST(EngineStreamEventLog, NumbersEventsFromOneAndNeverAgain) {
  const auto engine = engine_from(agent_text("scout"));
  EXPECT_EQ(engine->state().stream_events->last_seq(), 0u);
  engine->state().number_stream_event();
  engine->state().number_stream_event();
  engine->state().number_stream_event();
  engine->state().reset_turn();
  engine->state().number_stream_event();
  EXPECT_EQ(engine->state().stream_events->last_seq(), 4u);
  EXPECT_EQ(engine->state().stream_events->next_seq(), 5u);
}

TEST(EngineRunState, ResetsClearTurnStateButKeepTheQueue) {
  const auto engine = engine_from(agent_text("a"));
  engine->state().pending_intents->with([](PendingIntents& queue) { queue.push_back({"response_text", 1}); });
  engine->state().turn->with([](TurnState& turn) {
    turn.results.push_back({CallKind::Tool, "t", 1, 2});
    turn.text = "partial";
    turn.structured_output = {{"a", 1}};
    turn.terminal_intent_seen = true;
    turn.response_intent_seen = true;
  });
  engine->write_chunk("[response_text]unfinished");
  engine->state().session->with([](session::SessionState& state) {
    state.set_system_prompt("S");
    state.push_turn("hi");
    state.stack = {"a"};
  });

  engine->state().reset_turn();
  EXPECT_EQ(queued(*engine), std::vector<std::string>{"response_text 1"});
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.results.empty(); }));
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.text.empty(); }));
  EXPECT_TRUE(engine->state().turn->with([](TurnState& turn) { return turn.structured_output.is_null(); }));
  EXPECT_FALSE(engine->state().turn->with([](TurnState& turn) { return turn.terminal_intent_seen; }));
  EXPECT_FALSE(engine->state().turn->with([](TurnState& turn) { return turn.response_intent_seen; }));
  EXPECT_TRUE(engine->state().orchestrator->with([](auto& parser) { return parser.buffer().empty(); }));
  EXPECT_EQ(engine->state().session->with([](auto& state) { return state.turns.size(); }), 1u);

  engine->state().session->with([](session::SessionState& state) { state.clear(); });
  engine->state().session->with([](session::SessionState& state) {
    EXPECT_TRUE(state.turns.empty());
    EXPECT_TRUE(state.stack.empty());
    EXPECT_EQ(state.system_prompt, "S");
  });
}

TEST(EngineRunState, ResponseTextKeepsOnlyTheBlocks) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no block: trimmed", "  just prose \n", "just prose"},
      {"blocks without the prose around them",
       "Sure.\n[response_text]Hi[/response_text]\nand then\n[tool_call: search]\nq: \"x\"\n[/tool_call]\nbye",
       "[response_text]Hi[/response_text]\n[tool_call: search]\nq: \"x\"\n[/tool_call]"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_response_text(c.text), c.expected) << c.name;

  const std::string text = "  prose [response_text]Hi[/response_text]  ";
  EXPECT_EQ(response_text_for_mode(testing::agent_from(agent_text("a", "", R"("toolProtocol": "native")")), text), text);
  EXPECT_EQ(response_text_for_mode(testing::agent_from(agent_text("a")), text),
            "[response_text]Hi[/response_text]");
  // Without a "[" the text is only trimmed, in place; its bytes stay as they are.
  EXPECT_EQ(response_text_for_mode(testing::agent_from(agent_text("a")), " \n caf\xE9 ok \t"),
            "caf\xE9 ok");
  EXPECT_EQ(response_text_for_mode(testing::agent_from(agent_text("a")), "  "), "");
}

TEST(EngineCallbacks, PendingIntentsAreQueuedOnceWhileQueued) {
  struct Push {
    std::string kind;
    std::string value;
  };
  struct Case {
    std::string name;
    std::vector<Push> pushes;
    std::size_t queued;
  };
  const Case cases[] = {
      {"the same event twice", {{"tool_call", R"({"type": "t", "args": {}})"}, {"tool_call", R"({"type": "t", "args": {}})"}}, 1},
      {"equal payloads of different kinds", {{"a", "{}"}, {"b", "{}"}}, 2},
      {"key order does not matter", {{"k", R"({"x": 1, "y": 2})"}, {"k", R"({"y": 2, "x": 1})"}}, 1},
      {"1 and 1.0 differ", {{"k", R"({"x": 1})"}, {"k", R"({"x": 1.0})"}}, 2},
      {"the raw text is compared too", {{"k", R"({"_raw": "a"})"}, {"k", R"({"_raw": "b"})"}}, 2},
      {"nested arrays in order", {{"k", "[[1, 2]]"}, {"k", "[[2, 1]]"}, {"k", "[[1, 2]]"}}, 2},
  };
  for (const Case& c : cases) {
    Cell<PendingIntents> pending("pending_intents");
    for (const Push& push : c.pushes) push_pending_intent(pending, push.kind, json_of(push.value));
    EXPECT_EQ(pending.with([](PendingIntents& queue) { return queue.size(); }), c.queued) << c.name;
  }

  // After the queue is drained, an equal event is queued again.
  Cell<PendingIntents> pending("pending_intents");
  push_pending_intent(pending, "k", 1);
  pending.with([](PendingIntents& queue) { queue.clear(); });
  push_pending_intent(pending, "k", 1);
  EXPECT_EQ(pending.with([](PendingIntents& queue) { return queue.size(); }), 1u);
}

// The orchestrator works a response text's delta out; the engine hands it to the listener as
// the value's last member "delta" (an existing one takes its value in its place). Other events,
// and a response text whose "text" is not a text, come without one.
TEST(EngineCallbacks, ResponseTextGainsItsDelta) {
  struct Step {
    std::string kind;
    std::string value;
    std::string delivered;  // the value the listener receives
  };
  const std::vector<Step> steps = {
      {"response_text", R"({"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hel"})",
       R"({"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hel","delta":"Hel"})"},
      {"response_text", R"({"segment":0,"text":"Hello"})", R"({"segment":0,"text":"Hello","delta":"lo"})"},
      {"response_text", R"({"segment":1,"text":"Other"})", R"({"segment":1,"text":"Other","delta":"Other"})"},
      {"response_text", R"({"text":"Hello!"})", R"({"text":"Hello!","delta":"!"})"},
      {"response_text", R"({"segment":-3,"text":"Hello!?"})", R"({"segment":-3,"text":"Hello!?","delta":"?"})"},
      {"response_text", R"({"segment":1.0,"text":"Hello!?"})", R"({"segment":1.0,"text":"Hello!?","delta":""})"},
      {"response_text", R"({"segment":0,"text":"Bye"})", R"({"segment":0,"text":"Bye","delta":"Bye"})"},
      {"response_text", R"({"delta":"old","segment":1,"text":"Other text"})",
       R"({"delta":" text","segment":1,"text":"Other text"})"},
      {"response_text", R"({"segment":0,"text":5})", R"({"segment":0,"text":5})"},
      {"response_schema", R"({"mode":"structured","text":"Bye now"})", R"({"mode":"structured","text":"Bye now"})"},
  };
  protocol::EventEmitter emitter;
  auto listener = std::make_shared<testing::RecordingPartials>();
  const PassTarget pass{nullptr, listener, nullptr};
  emitter.set_partial_callback(
      [&](const std::string& kind, const Json& value, const protocol::TextDelta* delta) {
        deliver_partial_event("agent", &pass, kind, value, delta);
      });
  for (const Step& step : steps) {
    emitter.begin_pass();
    emitter.emit(step.kind, json_of(step.value), false);
  }
  ASSERT_EQ(listener->events.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(std::get<0>(listener->events[i]), steps[i].kind) << "step " << i;
    EXPECT_EQ(std::get<1>(listener->events[i]), steps[i].delivered) << "step " << i;
    EXPECT_EQ(std::get<2>(listener->events[i]), "agent") << "step " << i;
  }
}

// The texts of the response deltas a listener received, in order.
std::vector<std::string> deltas(const testing::RecordingPartials& listener) {
  std::vector<std::string> out;
  for (const auto& [kind, value, agent] : listener.events) {
    const Json parsed = json_of(value);
    if (kind == "response_text" && parsed.contains("delta")) out.push_back(parsed["delta"]);
  }
  return out;
}

TEST(EngineCallbacks, DeltasAcrossChunksListenersAndResets) {
  const auto engine = engine_from(agent_text("a"));
  // Without a listener the texts are still remembered.
  engine->write_chunk("[response_text]Hel");
  auto listener = std::make_shared<testing::RecordingPartials>();
  engine->set_intent_partial_listener(listener);
  engine->write_chunk("lo wor");
  engine->write_chunk("ld");
  EXPECT_EQ(deltas(*listener), (std::vector<std::string>{"lo wor", "ld"}));
  ASSERT_FALSE(listener->events.empty());
  EXPECT_EQ(std::get<2>(listener->events.back()), "a");

  // A new turn starts its segments afresh: the same opening text is delivered whole.
  engine->state().reset_turn();
  listener->events.clear();
  engine->write_chunk("[response_text]Hello wor");
  EXPECT_EQ(deltas(*listener), std::vector<std::string>{"Hello wor"});
}

// A listener registered, dropped and registered again while an answer streams receives, at the
// chunks it is registered for, exactly what a listener registered all along receives at those
// chunks: the same events, each response text with the same delta. Without a listener the
// engine remembers streamed text by its place in the answer rather than writing it out, so the
// first delta after a registration is where this could go wrong.
TEST(EngineCallbacks, ListenerRegisteredMidStreamGetsWhatItWouldHave) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;  // "<reset>" resets the turn, "<end>" ends the stream
    std::string listened;             // per chunk: '+' registered before it, '-' not
  };
  const std::string long_prose(3000, 'p');
  const Row rows[] = {
      {"plain prose", {"Hel", "lo", " wor", "ld, ", "and ", "more."}, "--++-+"},
      {"long prose, then again after a gap", {long_prose, " and", " on", "!", " end"}, "-+--+"},
      {"prose, white space at its ends", {"  ", "Hi ", " ", "there  ", "\n", "you"}, "-+-+-+"},
      {"characters cut between chunks and an invalid byte",
       {"caf\xC3", "\xA9 \xE2\x82", "\xAC ok", " \xFF bad", " fine"},
       "-+-++"},
      {"a response text block growing",
       {"[response_text]Hel", "lo", " there", "[/response", "_text] then", " [response_text]x", "y"},
       "--+-+-+"},
      {"prose with brackets", {"See [1] ", "and [the docs](x) ", "for", " more"}, "-+-+"},
      {"a turn reset between",
       {"Hello wor", "ld", "<reset>", "Hello wor", "ld again"},
       "-+-++"},
      {"a call among texts",
       {"[response_text]Do", "ne[/response_text][tool_call: search]\nq: \"x", "y\"\n[/tool_call]",
        "<end>", "[response_text]after"},
       "-+-++"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.chunks.size(), row.listened.size()) << row.name;
    const auto always = engine_from(agent_text("a"));
    const auto sometimes = engine_from(agent_text("a"));
    auto all_along = std::make_shared<testing::RecordingPartials>();
    auto registered = std::make_shared<testing::RecordingPartials>();
    always->set_intent_partial_listener(all_along);
    std::vector<std::tuple<std::string, std::string, std::string>> expected;
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      sometimes->set_intent_partial_listener(row.listened[i] == '+' ? registered : nullptr);
      const std::size_t before = all_along->events.size();
      for (const auto& engine : {always, sometimes}) {
        if (row.chunks[i] == "<reset>") {
          engine->state().reset_turn();
        } else if (row.chunks[i] == "<end>") {
          engine->end_stream();
        } else {
          engine->write_chunk(row.chunks[i]);
        }
      }
      if (row.listened[i] == '+') {
        expected.insert(expected.end(), all_along->events.begin() + before, all_along->events.end());
      }
    }
    EXPECT_FALSE(expected.empty()) << row.name;
    EXPECT_EQ(registered->events, expected) << row.name;
    EXPECT_EQ(queued(*sometimes), queued(*always)) << row.name;
  }
}

TEST(EngineCallbacks, FedTextQueuesFinalEventsOnce) {
  const auto engine = engine_from(agent_text(
      "a", R"("tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": "string"}])"));
  engine->write_chunk("[tool_call: search]\nq: \"x\"\n[/tool_call]\n[response_text]Do");
  engine->write_chunk("ne[/response_text]");
  EXPECT_TRUE(engine->end_stream().is_null());
  const std::vector<std::string> first = queued(*engine);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rfind("tool_call ", 0), 0u) << first[0];
  EXPECT_EQ(first[1].rfind("response_text ", 0), 0u) << first[1];
  EXPECT_TRUE(engine->end_stream().is_null());
  EXPECT_EQ(queued(*engine), first);
}

TEST(EngineCallbacks, BrokenCellsAreSkippedInsideAPass) {
  const auto break_cell = [](auto& cell) {
    EXPECT_ANY_THROW(cell.with([](auto&) { throw std::runtime_error("holder failed"); }));
  };
  // A broken queue drops the event.
  Cell<PendingIntents> pending("pending_intents");
  break_cell(pending);
  push_pending_intent(pending, "k", 1);

  // Outside a pass, or once the feeding run is stopped, nobody is told.
  auto listener = std::make_shared<testing::RecordingPartials>();
  runtime::StopState stop;
  const PassTarget pass{nullptr, listener, &stop};
  deliver_partial_event("a", &pass, "response_text", json_of(R"({"segment":0,"text":"Hi"})"),
                        nullptr);
  EXPECT_EQ(listener->events.size(), 1u);
  deliver_partial_event("a", nullptr, "response_text", json_of(R"({"text":"x"})"), nullptr);
  stop.requested = true;
  deliver_partial_event("a", &pass, "response_text", json_of(R"({"text":"x"})"), nullptr);
  EXPECT_EQ(listener->events.size(), 1u);

  // Engine operations, by contrast, fail loudly on a broken cell.
  const auto engine = engine_from(agent_text("a"));
  break_cell(*engine->state().turn);
  EXPECT_THROW(engine->state().reset_turn(), BrokenLock);
}

// A listener that feeds its own engine from inside the pass.
class FeedingListener : public IntentPartialHandler {
 public:
  void call(const std::string&, const Json&, const std::string&, runtime::StopState*) override {
    const auto engine = target.lock();
    inside_pass = engine->in_orchestrator_pass();
    engine->write_chunk("more");  // must return at once instead of waiting for itself
    EXPECT_TRUE(engine->end_stream().is_null());
  }
  std::weak_ptr<Engine> target;
  bool inside_pass = false;
};

TEST(EngineCallbacks, FeedingFromInsideAPassDoesNothing) {
  const auto engine = engine_from(agent_text("a"));
  auto listener = std::make_shared<FeedingListener>();
  listener->target = engine;
  engine->set_intent_partial_listener(listener);
  EXPECT_FALSE(engine->in_orchestrator_pass());
  engine->write_chunk("[response_text]Hi");
  EXPECT_TRUE(listener->inside_pass);
  EXPECT_EQ(engine->state().orchestrator->with([](auto& parser) { return parser.buffer(); }),
            "[response_text]Hi");
}

// A listener that lets go of itself during its call, once (`let_go` clears or replaces the slot it
// was set in), and tells as it goes whether the engine that called it still held its
// orchestrator's lock.
class LettingGoListener : public IntentPartialHandler {
 public:
  struct Seen {
    int calls = 0;
    bool gone = false;
    bool gone_under_lock = false;
  };

  LettingGoListener(std::function<void()> let_go, const Engine& fed, Seen& seen)
      : let_go_(std::move(let_go)), fed_(fed), seen_(seen) {}
  ~LettingGoListener() override {
    seen_.gone = true;
    seen_.gone_under_lock = fed_.in_orchestrator_pass();
  }

  void call(const std::string&, const Json&, const std::string&, runtime::StopState*) override {
    ++seen_.calls;
    if (let_go_) std::exchange(let_go_, nullptr)();
  }

 private:
  std::function<void()> let_go_;
  const Engine& fed_;
  Seen& seen_;
};

// Cleared or replaced while a pass calls it, a listener's last holder is that pass: it goes as
// the pass ends, after the orchestrator's lock, where its holder may release what it keeps of
// the host at once. A helper's engine reads its parent's slot, and its passes let go the same way.
TEST(EngineCallbacks, AListenerLetGoOfDuringItsCallGoesAfterThePassLock) {
  struct Row {
    const char* name;
    bool helper;   // fed to a helper's engine lent the parent's listeners
    bool replace;  // replaced rather than cleared
  };
  const Row rows[] = {
      {"cleared, the engine's own pass", false, false},
      {"replaced, the engine's own pass", false, true},
      {"cleared on the parent, a helper's pass", true, false},
      {"replaced on the parent, a helper's pass", true, true},
  };
  for (const Row& row : rows) {
    LettingGoListener::Seen seen;  // outlives the engines, which may hold the listener
    const auto parent = engine_from(agent_text("a"));
    const auto helper =
        row.helper ? Engine::create(testing::agent_from(agent_text("w")), parent->state().lend_listeners())
                   : nullptr;
    Engine& fed = row.helper ? *helper : *parent;
    Engine* owner = parent.get();
    std::function<void()> let_go = [owner, replace = row.replace] {
      if (replace) {
        owner->set_intent_partial_listener(std::make_shared<testing::RecordingPartials>());
      } else {
        owner->clear_intent_listeners();
      }
    };
    parent->set_intent_partial_listener(
        std::make_shared<LettingGoListener>(std::move(let_go), fed, seen));
    fed.write_chunk("[response_text]Hel");
    EXPECT_GE(seen.calls, 1) << row.name;
    EXPECT_TRUE(seen.gone) << row.name << ": kept after the pass";
    EXPECT_FALSE(seen.gone_under_lock) << row.name << ": let go under the orchestrator's lock";
    fed.write_chunk("lo");
    EXPECT_EQ(seen.calls, 1) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::engine
