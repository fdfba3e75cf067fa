// An answer continued after its final pass, as a host feeds one by hand (write, finish, write,
// finish, ...): until the reset the text is one answer, its segments go on, and a final event
// delivered in it is not delivered again, also for a block written again identically. Each step
// delivers exactly what it delivered when every pass scanned the whole answer anew.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/partials.h"
#include "protocol_orchestrator_reference.h"
#include "protocol_orchestrator_support.h"

namespace tolvane::protocol {
namespace {

using testing::EventLog;

// Delivered events, a response text with its delta: "final kind payload" or
// "partial kind payload[ delta text]".
struct DeltaLog {
  // Logs finals as "final kind payload" and partials through the three-argument callback, which
  // also receives a response text's delta. Lines for other kinds show no " delta" suffix, so their
  // delta is null.
  void attach(Orchestrator& target) {
    target.set_final_callback([this](std::string kind, Json value) {
      lines.push_back("final " + kind + " " + json::compact(value));
    });
    target.set_partial_callback(
        [this](const std::string& kind, const Json& value, const TextDelta* delta) {
          // with_text builds the logged payload from the value and the delta. The expected lines
          // carry the response text's full text under "text", for example "Hello" after "Hel" and
          // then "lo" were written.
          std::string line = "partial " + kind + " " + json::compact(with_text(value, delta));
          // The delta holds only what this pass added: "lo" when "Hel" was already told, not
          // "Hello".
          if (delta != nullptr) line += " delta " + std::string(delta->added);
          lines.push_back(std::move(line));
        });
  }
  // The lines delivered since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  // Holds the lines since the last take(). The test takes them after every step, so each step is
  // checked on its own.
  std::vector<std::string> lines;
};

// One step of a host: a piece of text written (a partial pass), the final pass, what was
// delivered forgotten (a listener caught up), or the final callback taken away or given back.
struct Step {
  // Write pushes text (a partial pass), Finish runs the final pass, Forget calls forget_delivered,
  // Unhook drops the final callback, and Hook attaches the log again.
  enum class Op { Write, Finish, Forget, Unhook, Hook };
  Op op;
  std::string_view text;
  // Exactly the lines this step alone is expected to deliver, in order.
  std::vector<std::string> delivered;
};

// write and finish pair an action with the lines it must deliver.
Step write(std::string_view text, std::vector<std::string> delivered) {
  return Step{Step::Op::Write, text, std::move(delivered)};
}
Step finish(std::vector<std::string> delivered) {
  return Step{Step::Op::Finish, {}, std::move(delivered)};
}
// Forget, Unhook and Hook are expected to deliver nothing themselves; their effect shows in later
// steps.
Step forget() { return Step{Step::Op::Forget, {}, {}}; }
Step unhook() { return Step{Step::Op::Unhook, {}, {}}; }
Step hook() { return Step{Step::Op::Hook, {}, {}}; }

// Each row runs its steps on a fresh orchestrator with the sample agent and checks, after every
// step, only the lines that step delivered.
TEST(ProtocolOrchestratorContinued, EachStepDeliversItsOwnEvents) {
  // The rows show how a continued answer behaves. Segments keep counting across finishes, so a
  // block written again gets segment 1, not 0. A final already delivered is not sent again. A text
  // left open at a finish grows by just its new delta. For structured output only the last
  // readable block is final, so "title: A" returns at a finish once the later schema stops
  // reading.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a block written again identically: its partial at its own segment, no final again",
       {write("[tool_call: note]n: 1[/tool_call]",
              {R"(partial tool_call {"type":"note","args":{"n":1},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 1"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":1},"_raw":"[tool_call: note]n: 1[/tool_call]"})"}),
        write("[tool_call: note]n: 1[/tool_call]",
              {R"(partial tool_call {"type":"note","args":{"n":1},"partial":true,"complete":false,"mode":"structured","segment":1,"raw":"n: 1"})"}),
        finish({})}},
      {"a response text continued after a finish: one segment, its delta goes on",
       {write("[response_text]Hel",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hel","raw":"Hel"} delta Hel)"}),
        finish({R"(final response_text {"text":"Hel","_raw":"[response_text]Hel"})"}),
        write("lo[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"} delta lo)"}),
        finish({R"(final response_text {"text":"Hello","_raw":"[response_text]Hello[/response_text]"})"})}},
      {"loose text continued after a finish",
       {write("Hel",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hel","raw":"Hel"} delta Hel)"}),
        finish({R"(final response_text {"text":"Hel","_raw":"Hel"})"}),
        write("lo",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"} delta lo)"}),
        finish({R"(final response_text {"text":"Hello","_raw":"Hello"})"})}},
      {"a tool call after a finish",
       {write("[response_text]Hi.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hi.","raw":"Hi."} delta Hi.)"}),
        finish({R"(final response_text {"text":"Hi.","_raw":"[response_text]Hi.[/response_text]"})"}),
        write("[tool_call: note]n: 2[/tool_call]",
              {R"(partial tool_call {"type":"note","args":{"n":2},"partial":true,"complete":false,"mode":"structured","segment":1,"raw":"n: 2"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":2},"_raw":"[tool_call: note]n: 2[/tool_call]"})"})}},
      {"loose text, then a tagged block after a finish",
       {write("Hello there. ",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello there.","raw":"Hello there."} delta Hello there.)"}),
        finish({R"(final response_text {"text":"Hello there.","_raw":"Hello there."})"}),
        write("[tool_call: note]n: 3[/tool_call]",
              {R"(partial tool_call {"type":"note","args":{"n":3},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 3"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":3},"_raw":"[tool_call: note]n: 3[/tool_call]"})"})}},
      {"a call's body left open at a finish and closed after it",
       {write("[tool_call: note]n: 4",
              {R"(partial tool_call {"type":"note","args":{"n":4},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 4"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":4},"_raw":"[tool_call: note]n: 4"})"}),
        write("\nm: 5[/tool_call]",
              {R"(partial tool_call {"type":"note","args":{"n":4,"m":5},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 4\nm: 5"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":4,"m":5},"_raw":"[tool_call: note]n: 4\nm: 5[/tool_call]"})"})}},
      {"structured output: the last one is delivered, an earlier one written again is not",
       {write("[schema: Output]title: A[/schema]",
              {R"(partial response_schema {"type":"Output","response":{"title":"A","score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"title: A"})"}),
        finish({R"(final response_schema {"type":"Output","response":{"title":"A"},"_raw":"[schema: Output]title: A[/schema]"})"}),
        write("[response_text]Between.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"Between.","raw":"Between."} delta Between.)"}),
        finish({R"(final response_text {"text":"Between.","_raw":"[response_text]Between.[/response_text]"})"}),
        write("[schema: Output]title: B[/schema]",
              {R"(partial response_schema {"type":"Output","response":{"title":"B","score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":2,"raw":"title: B"})"}),
        finish({R"(final response_schema {"type":"Output","response":{"title":"B"},"_raw":"[schema: Output]title: B[/schema]"})"}),
        write("[schema: Output]title: A[/schema]",
              {R"(partial response_schema {"type":"Output","response":{"title":"A","score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":3,"raw":"title: A"})"}),
        finish({})}},
      {"structured output: an earlier one delivered once a later one no longer reads",
       {write("[schema: Output]title: A[/schema]\n[schema: Output]{title: \"B\",",
              {R"(partial response_schema {"type":"Output","response":{"title":"B","score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":1,"raw":"{title: \"B\","})"}),
        finish({R"(final response_schema {"type":"Output","response":{"title":"B"},"_raw":"[schema: Output]{title: \"B\","})"}),
        write("x[/schema]\n",
              {R"(partial response_schema {"type":"Output","response":{"title":{"$state":"pending"},"score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":1,"raw":"{title: \"B\",x"})"}),
        finish({R"(final response_schema {"type":"Output","response":{"title":"A"},"_raw":"[schema: Output]title: A[/schema]"})"}),
        write("[response_text]Done.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":2,"text":"Done.","raw":"Done."} delta Done.)"}),
        finish({R"(final response_text {"text":"Done.","_raw":"[response_text]Done.[/response_text]"})"})}},
      {"a render request told again once the component it names comes",
       {write("[render_component]root: \"c1\"[/render_component]",
              {R"(partial render_component {"root":"c1","partial":true,"complete":false,"mode":"structured","segment":0,"raw":"root: \"c1\""})"}),
        finish({R"(final render_component {"root":"c1","_raw":"[render_component]root: \"c1\"[/render_component]"})"}),
        write("[component: Button, c_id: \"c1\"]label: Go[/component]",
              {R"(partial render_component {"root":"c1","tree":{"type":"Button","c_id":"c1","props":{"label":"Go"},"action":{"click":{"$state":"pending"}}},"registry":{"c1":{"type":"Button","c_id":"c1","props":{"label":"Go"},"action":{"click":{"$state":"pending"}}}},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"root: \"c1\""})",
               R"(partial component {"type":"Button","c_id":"c1","props":{"label":"Go"},"action":{"click":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured","segment":1,"raw":"label: Go"})"}),
        finish({R"(final render_component {"root":"c1","tree":{"type":"Button","c_id":"c1","props":{"label":"Go"}},"registry":{"c1":{"type":"Button","c_id":"c1","props":{"label":"Go"}}},"_raw":"[render_component]root: \"c1\"[/render_component]"})",
                R"(final component {"type":"Button","c_id":"c1","props":{"label":"Go"},"_raw":"[component: Button, c_id: \"c1\"]label: Go[/component]"})"}),
        write("[response_text]Done.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":2,"text":"Done.","raw":"Done."} delta Done.)"}),
        finish({R"(final response_text {"text":"Done.","_raw":"[response_text]Done.[/response_text]"})"})}},
      {"a finish without new text delivers nothing",
       {write("[custom: escalate]reason: late\nlevel: 3[/custom]",
              {R"(partial escalate {"reason":"late","level":3,"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"reason: late\nlevel: 3"})"}),
        finish({R"(final escalate {"reason":"late","level":3,"_raw":"[custom: escalate]reason: late\nlevel: 3[/custom]"})"}),
        finish({}),
        write("", {}),
        finish({})}},
      {"what was delivered forgotten: the next final pass tells the whole answer again",
       {write("[tool_call: note]n: 1[/tool_call]\n",
              {R"(partial tool_call {"type":"note","args":{"n":1},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 1"})"}),
        finish({R"(final tool_call {"type":"note","args":{"n":1},"_raw":"[tool_call: note]n: 1[/tool_call]"})"}),
        write("[response_text]Hi.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"Hi.","raw":"Hi."} delta Hi.)"}),
        finish({R"(final response_text {"text":"Hi.","_raw":"[response_text]Hi.[/response_text]"})"}),
        forget(),
        write("",
              {R"(partial tool_call {"type":"note","args":{"n":1},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 1"})",
               R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"Hi.","raw":"Hi."} delta Hi.)"}),
        finish({R"(final tool_call {"type":"note","args":{"n":1},"_raw":"[tool_call: note]n: 1[/tool_call]"})",
                R"(final response_text {"text":"Hi.","_raw":"[response_text]Hi.[/response_text]"})"})}},
      {"a final pass without a final callback leaves the answer to the next one",
       {unhook(),
        write("[tool_call: note]n: 1[/tool_call]\n",
              {R"(partial tool_call {"type":"note","args":{"n":1},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"n: 1"})"}),
        finish({}),
        write("[response_text]Hi.[/response_text]",
              {R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"Hi.","raw":"Hi."} delta Hi.)"}),
        hook(),
        finish({R"(final tool_call {"type":"note","args":{"n":1},"_raw":"[tool_call: note]n: 1[/tool_call]"})",
                R"(final response_text {"text":"Hi.","_raw":"[response_text]Hi.[/response_text]"})"})}},
  };
  for (const auto& row : rows) {
    Orchestrator orchestrator;
    testing::register_agent(orchestrator, testing::sample_agent());
    DeltaLog log;
    log.attach(orchestrator);
    // Steps run in order on the same orchestrator, and i names the failing step in the message.
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      switch (step.op) {
        case Step::Op::Write: orchestrator.push_chunk(step.text); break;
        case Step::Op::Finish: orchestrator.finish(); break;
        case Step::Op::Forget: orchestrator.forget_delivered(); break;
        case Step::Op::Unhook: orchestrator.set_final_callback(nullptr); break;
        // Hook calls attach again, which sets both callbacks, the partial one as well.
        case Step::Op::Hook: log.attach(orchestrator); break;
      }
      // take() empties the log, so the next step's comparison starts from nothing.
      const std::vector<std::string> delivered = log.take();
      std::string shown;
      // Each delivered line, indented on a line of its own, for the failure message.
      for (const std::string& line : delivered) shown += "  " + line + "\n";
      EXPECT_EQ(delivered, step.delivered) << row.name << ", step " << i << ":\n" << shown;
    }
  }
}

// Pieces a host writes, mostly whole blocks: blocks of every kind, some equal to others,
// structured outputs (one that does not read, one that stops reading as it goes on), components
// that replace an instance and render requests that name them, loose text, and blocks opened in
// one piece and closed in another.
constexpr std::string_view kBatches[] = {
    "[response_text]Hello.[/response_text]\n",
    "[response_text]Hello.[/response_text]\n",
    "[tool_call: search]\nquery: cats\n[/tool_call]\n",
    "[tool_call: search]\nquery: cats\n[/tool_call]\n",
    "[tool_call: search]\nquery: dogs\n[/tool_call]\n",
    "[workflow_call: plan_trip]\ndestination: Rome\n[/workflow_call]\n",
    "[helper_call: researcher]\ninput: find\n[/helper]\n",
    "[schema: Output]\ntitle: A\n[/schema]\n",
    "[schema: Output]\ntitle: B\nscore: 2\n[/schema]\n",
    "[schema: Output]\ntitle: (\n[/schema]\n",
    "[custom: escalate]\nreason: late\nlevel: 3\n[/custom]\n",
    "[custom: escalate]\n{broken: [}\n[/custom]\n",
    "[component: Card, c_id: \"c1\"]\ntitle: One\nchildren: [\"c2\"]\n[/component]\n",
    "[component: Card, c_id: \"c1\"]\ntitle: Replaced\n[/component]\n",
    "[component: Button, c_id: \"c2\"]label: Go\naction_click: submit[/component]\n",
    "[render_component]root: \"c1\"[/render_component]\n",
    "[render_component]\nroots: [\"c1\", \"c2\"]\n[/render_component]\n",
    "[result]\nok: true\n[/result]\n",
    "Loose text. ",
    "[response_text]Opened, ",
    "and closed.[/response_text]\n",
    "[tool_call: search]\nquery: ",
    "\"open\"\n[/tool_call]\n",
    "[component: Button, c_id: \"c3\"]label: ",
    "Later[/component]\n",
    "[render_component]root: \"c3\"",
    "\n[/render_component]\n",
    "[schema: Output]{title: \"T\",",
    "x[/schema]\n",
    "[sch",
    "ema]{title: \"C\"}[/schema]\n",
    "",
};

// Random batches, each written as one chunk or in small pieces and followed by the final pass,
// as a host feeding by hand does, give what the reference gives, which scans the whole answer at
// every pass, listened to or not.
TEST(ProtocolOrchestratorContinued, BatchesGiveWhatTheWholeScanGives) {
  // A fixed seed keeps the 200 runs the same on every execution, so a failing run number can be
  // run again.
  std::mt19937 rng(20260105);
  // pick chooses a batch from kBatches and count gives 1 to 30 batches per run. in_pieces (20%)
  // writes a batch in 3-character chunks, flip (10%) toggles listening before a batch, and
  // without_finish (10%) skips that batch's final pass.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kBatches) - 1);
  std::uniform_int_distribution<std::size_t> count(1, 30);
  std::bernoulli_distribution in_pieces(0.2);
  std::bernoulli_distribution flip(0.1);
  std::bernoulli_distribution without_finish(0.1);
  for (int run = 0; run < 200; ++run) {
    Orchestrator incremental;
    testing::register_agent(incremental, testing::sample_agent());
    // The reference reads the same registry, so both sides know the same agent and tools.
    ReferenceOrchestrator reference(incremental.registry());
    bool listening = true;
    EventLog incremental_log;
    EventLog reference_log;
    incremental_log.attach(incremental);
    reference_log.attach(reference);
    // Partial events reach the log only while it listens.
    const auto listened = [&](EventLog& log, auto& target) {
      target.set_partial_callback([&log, &listening](std::string kind, Json value) {
        if (listening) log.lines.push_back("partial " + kind + " " + json::compact(value));
      });
    };
    listened(incremental_log, incremental);
    listened(reference_log, reference);
    // Only the incremental side is told whether partials are listened to, while the reference
    // scans everything at every pass. Equal logs therefore show that passes nobody listened to
    // change nothing delivered later.
    incremental.set_partial_listening([&listening] { return listening; });

    // The batches of this run, one per line, shown if the logs differ.
    std::string described;
    for (std::size_t n = count(rng); n > 0; --n) {
      const std::string_view batch = kBatches[pick(rng)];
      described += "\n| " + std::string(batch);
      // Flipping before the chunks puts every partial pass of this batch under the same listening
      // state.
      if (flip(rng)) listening = !listening;
      const std::vector<std::string> chunks =
          in_pieces(rng) ? testing::chunks_of(batch, 3) : std::vector<std::string>{std::string(batch)};
      for (const std::string& chunk : chunks) {
        incremental.push_chunk(chunk);
        reference.push_chunk(chunk);
      }
      // Skipping the final pass lets the next batch continue the same run of partial passes before
      // any finish. Batches such as "[sch" or "[response_text]Opened, " end inside a block either
      // way.
      if (without_finish(rng)) continue;
      incremental.finish();
      reference.finish();
    }
    // Every line of the run, partial and final, must match in order, not just the state at the
    // end.
    ASSERT_EQ(incremental_log.lines, reference_log.lines) << "run " << run << described;
  }
}

}  // namespace
}  // namespace tolvane::protocol
