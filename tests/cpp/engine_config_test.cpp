/*
 * Tests of engine setup: how a Cell behaves once a step fails, which kinds and signatures Engine
 * construction enables from the agent IR, how set_context merges values, how registered tools,
 * drivers and listeners are replaced, the native tool cache, how the tool protocol is chosen, and
 * clear_session. Most tests build a fresh engine with engine_from(agent_text(...)). They read its
 * shared state back through the Cell guards in engine->state(), so each check runs inside a with()
 * call that holds that cell's lock. Table-driven tests label each failed check with the case name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cell.h"
#include "engine/engine.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_text;
using testing::engine_from;
using testing::json_of;

// Once a step throws, the cell stays broken. Every later with() throws BrokenLock and try_with()
// refuses, so no caller sees the value the failed step left half-changed.
TEST(EngineCell, AFailedStepBreaksTheCell) {
  Cell<int> cell("counter", 1);
  EXPECT_EQ(cell.with([](int& value) { return ++value; }), 2);
  // The step sets 99 before throwing, so the int is changed part-way; the exception must still
  // reach the caller through with().
  EXPECT_THROW(cell.with([](int& value) {
    value = 99;
    throw std::runtime_error("failed half-way");
  }),
               std::runtime_error);
  // A later plain entry must throw BrokenLock, with a message built from the cell's name "counter"
  // plus " mutex poisoned". Reaching FAIL means the lambda was entered instead.
  try {
    cell.with([](int&) {});
    FAIL() << "a broken cell was entered";
  } catch (const BrokenLock& broken) {
    EXPECT_STREQ(broken.what(), "counter mutex poisoned");
  }
  bool ran = false;
  // try_with reports the broken cell by returning false and must not run its function, which the
  // ran flag checks.
  EXPECT_FALSE(cell.try_with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// held_by_this_thread is true only while this thread is inside with(), and false again once with()
// has returned.
TEST(EngineCell, KnowsWhetherTheCallingThreadHoldsIt) {
  Cell<int> cell("c");
  EXPECT_FALSE(cell.held_by_this_thread());
  cell.with([&](int&) { EXPECT_TRUE(cell.held_by_this_thread()); });
  EXPECT_FALSE(cell.held_by_this_thread());
}

// What `create` enabled and registered, read back from the orchestrator's registry.
struct Registrations {
  // Every list is sorted before comparison, kinds in registrations_of and the rest through
  // sorted_keys, so expectations do not depend on the registry's iteration order.
  std::vector<std::string> kinds;  // sorted
  std::vector<std::string> helpers, custom_intents, tools, workflows, components, outputs;
};

// Collects the key (entry.first) of each map entry and sorts the keys in byte order; an empty map
// gives an empty vector.
template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reads every registry list inside one orchestrator with() call, under that cell's lock. The
// Registrations built in the lambda is what with() returns.
Registrations registrations_of(Engine& engine) {
  return engine.state().orchestrator->with([](protocol::Orchestrator& parser) {
    const protocol::OrchestratorRegistry& registry = parser.registry();
    Registrations found;
    found.kinds.assign(registry.enabled_kinds.begin(), registry.enabled_kinds.end());
    std::sort(found.kinds.begin(), found.kinds.end());
    found.helpers = sorted_keys(registry.helper_skeletons);
    found.custom_intents = sorted_keys(registry.custom_intent_skeletons);
    found.tools = sorted_keys(registry.tool_skeletons);
    found.workflows = sorted_keys(registry.workflow_skeletons);
    found.components = sorted_keys(registry.component_skeletons);
    found.outputs = sorted_keys(registry.output_skeletons);
    return found;
  });
}

using Names = std::vector<std::string>;
// The kinds enabled for every agent, even a bare one. They are listed in byte order so they
// compare equal to the sorted kinds read back.
const Names kBaseKinds = {"helper_call", "response_schema", "response_text", "tool_call",
                          "workflow_call"};

// Takes names by value, appends more and re-sorts. For example, with(kBaseKinds, {"Notify Me"})
// puts "Notify Me" first, because uppercase letters sort before lowercase ones in byte order.
Names with(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineConstruction, EnablesKindsAndRegistersSignaturesFromTheIr) {
  // Positional fields: the six name lists follow the order of Registrations, so each case's brace
  // list lines up with the checks below.
  struct Case {
    std::string name;
    std::string extra;
    Names kinds, helpers, custom_intents, tools, workflows, components, outputs;
  };
  // agent_text splices each extra string into the agent IR. The last case shows the output is
  // registered under "Output", not under any of its field names.
  const Case cases[] = {
      {"bare agent", "", kBaseKinds, {}, {}, {}, {}, {}, {}},
      {"empty components and custom intents register nothing",
       R"("components": [], "customIntents": [])", kBaseKinds, {}, {}, {}, {}, {}, {}},
      {"components enable both component kinds",
       R"("components": [{"name": "Card", "props": {"title": {"type": "string"}}}])",
       with(kBaseKinds, {"component", "render_component"}), {}, {}, {}, {}, {"Card"}, {}},
      {"a custom intent's name is enabled verbatim",
       R"("customIntents": [{"name": "Notify Me", "fields": {"to": {"type": "string"}}}])",
       with(kBaseKinds, {"Notify Me"}), {}, {"Notify Me"}, {}, {}, {}, {}},
      {"a helper without input is registered under its name",
       R"("helpers": [{"name": "billing"}, {"name": "search", "input": {"kind": "direct", "type": "string"}}])",
       kBaseKinds, {"billing", "search"}, {}, {}, {}, {}, {}},
      {"tools, workflows and the output",
       R"("tools": [{"name": "t", "params": {"q": {"type": "string"}}, "returns": "string"}],
          "workflows": [{"flowName": "w", "flowParams": {}, "returns": "string"}],
          "output": {"kind": "properties", "fields": {"answer": {"type": "string"}}})",
       kBaseKinds, {}, {}, {"t"}, {"w"}, {}, {"Output"}},
  };
  // A fresh engine per case keeps one case's registrations from leaking into the next.
  for (const Case& c : cases) {
    const auto engine = engine_from(agent_text("a", c.extra));
    const Registrations found = registrations_of(*engine);
    EXPECT_EQ(found.kinds, c.kinds) << c.name;
    EXPECT_EQ(found.helpers, c.helpers) << c.name;
    EXPECT_EQ(found.custom_intents, c.custom_intents) << c.name;
    EXPECT_EQ(found.tools, c.tools) << c.name;
    EXPECT_EQ(found.workflows, c.workflows) << c.name;
    EXPECT_EQ(found.components, c.components) << c.name;
    EXPECT_EQ(found.outputs, c.outputs) << c.name;
  }
}

// Renders the engine's context as compact JSON, or "none" while no context was ever set. Members
// keep their insertion order, as the second case's {"b":1,"a":2} shows.
std::string context_text(Engine& engine) {
  return engine.state().context->with([](std::optional<Json>& value) {
    return value ? json::compact(*value) : std::string("none");
  });
}

// Values are applied in turn. Tracing the non-objects case: {"a":1} is taken as is, "text" lands
// under dynamic_context after a, {"z":0} appends z, and 5 overwrites dynamic_context where it
// stands, giving {"a":1,"dynamic_context":5,"z":0}.
TEST(EngineConfig, SetContextMerges) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set", {}, "none"},
      {"an object is taken as it is", {R"({"b": 1, "a": 2})"}, R"({"b":1,"a":2})"},
      {"null on an empty engine", {"null"}, R"({"dynamic_context":null})"},
      {"objects merge key by key", {R"({"a": 1, "b": 2})", R"({"b": 3, "c": 4})"},
       R"({"a":1,"b":3,"c":4})"},
      {"non-objects share one key, at its first place",
       {R"({"a": 1})", R"("text")", R"({"z": 0})", "5"}, R"({"a":1,"dynamic_context":5,"z":0})"},
      {"an object's own dynamic_context replaces the value in place",
       {R"("text")", R"({"x": 1, "dynamic_context": [2]})"}, R"({"dynamic_context":[2],"x":1})"},
      {"nested objects are replaced, not merged", {R"({"u": {"a": 1}})", R"({"u": {"b": 2}})"},
       R"({"u":{"b":2}})"},
  };
  for (const Case& c : cases) {
    const auto engine = engine_from(agent_text("a"));
    // set_context is called once per value, in the listed order, so later values win.
    for (const std::string& value : c.values) engine->set_context(json_of(value));
    EXPECT_EQ(context_text(*engine), c.expected) << c.name;
  }
}

TEST(EngineConfig, SetContextMergesLargeObjects) {
  // Key lookups go through an index: a merge of large objects must not compare every pair.
  const auto engine = engine_from(agent_text("a"));
  Json first = Json::object();
  Json second = Json::object();
  // second lists the k keys in reverse order with negated values, then adds kKeys new n keys. The
  // merged object must therefore hold 2 * kKeys = 200000 members.
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) {
    first["k" + std::to_string(i)] = i;
    second["k" + std::to_string(kKeys - 1 - i)] = -i;
    second["n" + std::to_string(i)] = i;
  }
  engine->set_context(std::move(first));
  engine->set_context(std::move(second));
  engine->state().context->with([&](std::optional<Json>& value) {
    ASSERT_EQ(value->size(), 2u * kKeys);
    const auto& members = value->get_ref<const Json::object_t&>();
    EXPECT_EQ(members.begin()->first, "k0");
    // k0 is written into second at i = kKeys - 1, so its merged value is -(kKeys - 1) = -99999:
    // the later object's value replaces the earlier 0.
    EXPECT_EQ(members.begin()->second, -(kKeys - 1));
    EXPECT_EQ(std::prev(members.end())->first, "n" + std::to_string(kKeys - 1));
  });
}

// Names match exactly. "Search" becomes a second entry beside "search", while registering "search"
// again replaces the first tool.
TEST(EngineConfig, RegistrationsReplaceByExactName) {
  const auto engine = engine_from(agent_text("a"));
  auto first = std::make_shared<testing::FixedTool>(1);
  // first is moved into the engine, so the weak pointer expiring below shows the engine released
  // the replaced tool.
  std::weak_ptr<ToolCallback> first_seen = first;
  engine->register_tool("search", std::move(first));
  engine->register_tool("Search", std::make_shared<testing::FixedTool>(2));
  auto second = std::make_shared<testing::FixedTool>(3);
  engine->register_tool("search", second);
  EXPECT_TRUE(first_seen.expired());
  engine->state().tools->with([&](ToolTable& table) {
    // Two entries, "search" and "Search", with "search" holding the last tool registered under it.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("search"), second);
  });

  // Drivers follow the same rule: registering "openai" again drops the only strong reference to
  // the first driver.
  auto driver = std::make_shared<testing::IdleDriver>();
  std::weak_ptr<providers::ModelDriver> driver_seen = driver;
  engine->register_driver("openai", std::move(driver));
  engine->register_driver("openai", std::make_shared<testing::IdleDriver>());
  EXPECT_TRUE(driver_seen.expired());
}

// Each clear call empties only its own group. Clearing intent listeners empties both intent slots,
// clearing sub-engine listeners empties start and complete, and the middleware clear empties its
// one slot.
TEST(EngineConfig, ListenerClearsEmptyTheirSlots) {
  const auto engine = engine_from(agent_text("a"));
  const auto fill = [&] {
    engine->set_intent_listener(std::make_shared<testing::NoIntentAnswer>());
    engine->set_intent_partial_listener(std::make_shared<testing::RecordingPartials>());
    engine->set_sub_engine_start_listener(std::make_shared<testing::NoSubEngineStart>());
    engine->set_sub_engine_complete_listener(std::make_shared<testing::NoSubEngineComplete>());
    engine->set_middleware_listener(std::make_shared<testing::NoMiddlewareAnswer>());
  };
  // Renders each slot as its letter when set and "-" when empty, in the order intent, partial,
  // sub-engine start, sub-engine complete, middleware.
  const auto held = [&] {
    std::string slots;
    slots += engine->state().on_intent->with([](auto& p) { return p != nullptr; }) ? "i" : "-";
    slots += engine->state().on_intent_partial->with([](auto& p) { return p != nullptr; }) ? "p" : "-";
    slots += engine->state().on_sub_engine_start->with([](auto& p) { return p != nullptr; }) ? "s" : "-";
    slots += engine->state().on_sub_engine_complete->with([](auto& p) { return p != nullptr; }) ? "c" : "-";
    slots += engine->state().on_middleware_event->with([](auto& p) { return p != nullptr; }) ? "m" : "-";
    return slots;
  };
  fill();
  EXPECT_EQ(held(), "ipscm");
  engine->clear_intent_listeners();
  EXPECT_EQ(held(), "--scm");
  engine->clear_sub_engine_listeners();
  EXPECT_EQ(held(), "----m");
  engine->clear_middleware_listener();
  EXPECT_EQ(held(), "-----");

  // Setting a listener again releases the one it replaces, as the expired weak pointer shows.
  auto replaced = std::make_shared<testing::RecordingPartials>();
  std::weak_ptr<IntentPartialHandler> replaced_seen = replaced;
  engine->set_intent_partial_listener(std::move(replaced));
  engine->set_intent_partial_listener(std::make_shared<testing::RecordingPartials>());
  EXPECT_TRUE(replaced_seen.expired());
}

// native_tools() is read twice. Both reads list the same three names, the two tools and the one
// helper, in the same order, and afterwards the cache holds a value.
TEST(EngineConfig, NativeToolsAreBuiltOnceInOneOrder) {
  const auto engine = engine_from(agent_text(
      "a", R"("tools": [{"name": "b", "params": {}, "returns": "string"},
                        {"name": "a", "params": {}, "returns": "string"}],
              "helpers": [{"name": "h"}])"));
  const providers::NativeToolRegistry first = engine->state().native_tools();
  const providers::NativeToolRegistry second = engine->state().native_tools();
  std::vector<std::string> first_names, second_names;
  for (const auto& [name, def] : first.tools) first_names.push_back(name);
  for (const auto& [name, def] : second.tools) second_names.push_back(name);
  EXPECT_EQ(first_names.size(), 3u);
  EXPECT_EQ(first_names, second_names);
  EXPECT_TRUE(engine->state().native_tool_cache->with([](auto& cache) { return cache.has_value(); }));
}

// tool_protocol_of takes toolProtocol from the first modelConfig entry's defaultConfig and keeps
// its spelling. It gives "block" when that entry, its defaultConfig or the field is absent.
TEST(EngineConfig, ToolProtocolComesFromTheFirstDefaultConfig) {
  struct Case {
    std::string name;
    std::string ir;
    std::string expected;
  };
  // The first block has no toolProtocol and the second says "native". The case expects "block", so
  // later blocks are not consulted.
  const std::string native_second_block =
      R"({"name": "a", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},)"
      R"( "prompt": null}}, {"defaultConfig": {"model": {"type": "openai", "modelName": "m"},)"
      R"( "prompt": null, "toolProtocol": "native"}}]})";
  const Case cases[] = {
      {"none given", agent_text("a"), "block"},
      {"native", agent_text("a", "", R"("toolProtocol": "native")"), "native"},
      {"written as given", agent_text("a", "", R"("toolProtocol": "Native")"), "Native"},
      {"only the first block counts", native_second_block, "block"},
      {"no model configuration", R"({"name": "a"})", "block"},
      {"no default configuration", R"({"name": "a", "modelConfig": [{}]})", "block"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_protocol_of(testing::agent_from(c.ir)), c.expected) << c.name;
  }
}

// clear_session drops the turns and empties the stack, but keeps the system prompt that was set
// before it.
TEST(EngineConfig, ClearSessionKeepsThePrompt) {
  const auto engine = engine_from(agent_text("a"));
  engine->state().session->with([](session::SessionState& state) {
    state.set_system_prompt("S");
    state.push_turn("hello");
    state.stack = {"a", "h"};
  });
  engine->clear_session();
  engine->state().session->with([](session::SessionState& state) {
    EXPECT_EQ(state.system_prompt, "S");
    EXPECT_TRUE(state.turns.empty());
    EXPECT_TRUE(state.stack.empty());
  });
}

}  // namespace
}  // namespace tolvane::engine
