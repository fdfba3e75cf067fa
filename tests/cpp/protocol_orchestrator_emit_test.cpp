// De-duplication of events: finals once per canonical content until a reset, partials only when
// their text changed for their occurrence of their key in a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "protocol/orchestrator_emit.h"

namespace tolvane::protocol {
namespace {

// Each event starts a pass of its own unless it is `also` in the pass of the one before.
struct Op {
  enum What { Final, Partial, Reset, InstallCallbacks, Silence, Listen } what;
  std::string_view kind = "";
  std::string_view value = "";
  bool same_pass = false;
};

Op final_event(std::string_view kind, std::string_view value) { return {Op::Final, kind, value}; }
Op partial_event(std::string_view kind, std::string_view value) {
  return {Op::Partial, kind, value};
}
Op also(std::string_view kind, std::string_view value) {
  return {Op::Partial, kind, value, true};
}

struct Row {
  const char* name;
  bool callbacks_at_start;
  std::vector<Op> ops;
  std::vector<std::string> delivered;
};

std::vector<std::string> run(const Row& row) {
  EventEmitter emitter;
  std::vector<std::string> delivered;
  bool listening = true;
  emitter.set_partial_listening([&] { return listening; });
  const auto install = [&] {
    emitter.set_final_callback([&](std::string kind, Json value) {
      delivered.push_back("final " + kind + " " + json::compact(value));
    });
    emitter.set_partial_callback([&](std::string kind, Json value) {
      delivered.push_back("partial " + kind + " " + json::compact(value));
    });
  };
  if (row.callbacks_at_start) install();
  for (const Op& op : row.ops) {
    switch (op.what) {
      case Op::Final:
      case Op::Partial: {
        if (!op.same_pass) emitter.begin_pass();
        auto value = json::parse(op.value);
        EXPECT_TRUE(value.has_value()) << op.value;
        emitter.emit(std::string(op.kind), value ? *value : Json(), op.what == Op::Final);
        break;
      }
      case Op::Reset:
        emitter.reset();
        break;
      case Op::InstallCallbacks:
        install();
        break;
      case Op::Silence:
      case Op::Listen:
        listening = op.what == Op::Listen;
        break;
    }
  }
  return delivered;
}

TEST(ProtocolOrchestratorEmit, FinalEvents) {
  const Row rows[] = {
      {"member order does not matter",
       true,
       {final_event("tool_call", R"({"type":"a","args":{"x":1,"y":2}})"),
        final_event("tool_call", R"({"args":{"y":2,"x":1},"type":"a"})")},
       {R"(final tool_call {"type":"a","args":{"x":1,"y":2}})"}},
      {"_raw at any depth does not matter, and is delivered",
       true,
       {final_event("k", R"({"a":[{"b":1,"_raw":"x"}],"_raw":"one"})"),
        final_event("k", R"({"_raw":"two","a":[{"b":1}]})")},
       {R"(final k {"a":[{"b":1,"_raw":"x"}],"_raw":"one"})"}},
      {"an integer and a float differ",
       true,
       {final_event("k", R"({"n":1})"), final_event("k", R"({"n":1.0})")},
       {R"(final k {"n":1})", R"(final k {"n":1.0})"}},
      {"once per kind",
       true,
       {final_event("a", R"({"v":1})"), final_event("b", R"({"v":1})"),
        final_event("a", R"({"v":1})")},
       {R"(final a {"v":1})", R"(final b {"v":1})"}},
      {"again after a reset",
       true,
       {final_event("a", R"({"v":1})"), {Op::Reset}, final_event("a", R"({"v":1})")},
       {R"(final a {"v":1})", R"(final a {"v":1})"}},
      {"without a callback nothing is remembered",
       false,
       {final_event("a", R"({"v":1})"), {Op::InstallCallbacks}, final_event("a", R"({"v":1})")},
       {R"(final a {"v":1})"}},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row), row.delivered) << row.name;
}

TEST(ProtocolOrchestratorEmit, PartialEvents) {
  const Row rows[] = {
      {"repeats under a key are dropped, also after another key's event",
       true,
       {partial_event("tool_call", R"({"type":"a","v":1})"),
        partial_event("tool_call", R"({"type":"a","v":1})"),
        partial_event("tool_call", R"({"type":"b","v":1})"),
        partial_event("tool_call", R"({"type":"a","v":1})"),
        partial_event("tool_call", R"({"type":"a","v":2})"),
        partial_event("tool_call", R"({"type":"a","v":2})")},
       {R"(partial tool_call {"type":"a","v":1})", R"(partial tool_call {"type":"b","v":1})",
        R"(partial tool_call {"type":"a","v":2})"}},
      {"a text type extends the key, a number or object does not",
       true,
       {partial_event("component", R"({"type":"Card","v":1})"),
        partial_event("component", R"({"v":1})"),
        partial_event("component", R"({"type":"Card","v":1})"),
        partial_event("component", R"({"type":5})"),
        partial_event("component", R"({"type":{"x":1}})"),
        partial_event("component", R"({"type":5})")},
       {R"(partial component {"type":"Card","v":1})", R"(partial component {"v":1})",
        R"(partial component {"type":5})", R"(partial component {"type":{"x":1}})",
        R"(partial component {"type":5})"}},
      {"member order counts",
       true,
       {partial_event("k", R"({"a":1,"b":2})"), partial_event("k", R"({"b":2,"a":1})")},
       {R"(partial k {"a":1,"b":2})", R"(partial k {"b":2,"a":1})"}},
      {"remembered without a callback",
       false,
       {partial_event("k", R"({"a":1})"), {Op::InstallCallbacks}, partial_event("k", R"({"a":1})"),
        partial_event("k", R"({"a":2})")},
       {R"(partial k {"a":2})"}},
      {"each occurrence of a key in a pass is remembered apart",
       true,
       {partial_event("k", R"({"type":"a","v":1})"), also("k", R"({"type":"a","v":2})"),
        also("k", R"({"type":"b","v":1})"),
        partial_event("k", R"({"type":"a","v":1})"), also("k", R"({"type":"a","v":2})"),
        also("k", R"({"type":"b","v":1})"),
        partial_event("k", R"({"type":"a","v":1})"), also("k", R"({"type":"a","v":3})"),
        partial_event("k", R"({"type":"a","v":3})")},
       {R"(partial k {"type":"a","v":1})", R"(partial k {"type":"a","v":2})",
        R"(partial k {"type":"b","v":1})", R"(partial k {"type":"a","v":3})",
        R"(partial k {"type":"a","v":3})"}},
      {"kept while nobody listens, then compared with what was kept",
       true,
       {{Op::Silence}, partial_event("tool_call", R"({"type":"a","v":1})"),
        partial_event("tool_call", R"({"type":"a","v":2})"), {Op::Listen},
        partial_event("tool_call", R"({"type":"a","v":2})"),
        partial_event("tool_call", R"({"type":"a","v":3})")},
       {R"(partial tool_call {"type":"a","v":3})"}},
      {"forgotten at a reset",
       true,
       {partial_event("k", R"({"a":1})"), {Op::Reset}, partial_event("k", R"({"a":1})")},
       {R"(partial k {"a":1})", R"(partial k {"a":1})"}},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row), row.delivered) << row.name;
}

// A callback that replaces itself while it runs keeps running to its end.
TEST(ProtocolOrchestratorEmit, CallbackReplacedWhileRunning) {
  EventEmitter emitter;
  std::vector<std::string> seen;
  emitter.set_partial_callback([&](std::string kind, Json) {
    const std::string captured = "first " + kind;  // a capture that dies with the callable
    emitter.set_partial_callback([&](std::string k, Json) { seen.push_back("second " + k); });
    seen.push_back(captured);
  });
  emitter.emit("a", Json{{"v", 1}}, false);
  emitter.emit("a", Json{{"v", 2}}, false);
  EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second a"}));
}

// Partial events are told apart by their compact text, compared without writing it.
TEST(ProtocolOrchestratorEmit, SameCompactTextAgreesWithTheText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Nested deeper than a recursive walk could go; held apart, since copying them would recurse.
  Json deep_a = 1;
  Json deep_b = 2;
  for (int i = 0; i < 100000; ++i) {
    for (Json* deep : {&deep_a, &deep_b}) {
      Json wrapper = Json::array();
      wrapper.push_back(std::move(*deep));
      *deep = std::move(wrapper);
    }
  }
  EXPECT_TRUE(same_compact_text(deep_a, deep_a));
  EXPECT_FALSE(same_compact_text(deep_a, deep_b));
  const std::pair<Json, Json> pairs[] = {
      {Json(5), Json(std::uint64_t{5})},
      {Json(-1), Json(std::uint64_t{1})},
      {Json(0.0), Json(-0.0)},
      {Json(1.0), Json(1)},
      {Json(nan), Json(nullptr)},
      {Json(-inf), Json(nan)},
      {Json(nullptr), Json("null")},
      {Json("\xff"), Json("\xfe")},
      {Json("a\xff"), Json("a\xef\xbf\xbd")},
      {Json("\xe2\x82"), Json("\xe2\x82\xac")},
      {Json("\xe2\x82\xac"), Json("\xe2\x82\xad")},
      {Json("abc"), Json("abcd")},
      {Json(std::string(1000, 'x') + "\x80"), Json(std::string(1000, 'x') + "\xc0")},
      {Json::array({1, 2}), Json::array({1, 2, 3})},
      {Json::array(), Json::object()},
      {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}},
      {Json{{"raw", "x"}, {"v", 1}}, Json{{"raw", "x"}, {"v", 1}}},
      {Json{{"raw", "\xff"}, {"v", 1}}, Json{{"raw", "\xfe"}, {"v", 1}}},
      {Json{{"raw", "x"}, {"v", 1}}, Json{{"raw", "y"}, {"v", 1}}},
      {Json{{"k\xff", 1}}, Json{{"k\xfe", 1}}},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(same_compact_text(a, b), json::compact(a) == json::compact(b))
        << json::compact(a) << " vs " << json::compact(b);
    EXPECT_EQ(same_compact_text(b, a), json::compact(a) == json::compact(b));
  }

  // Random values from a small alphabet, so that near misses are common.
  std::mt19937 random(7);
  const auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::string_view pieces[] = {"a", "\xff", "\xef\xbf\xbd", "\xe2\x82", "\xac", "\n", "\""};
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0 ? Json(pick(3)) : Json(static_cast<std::uint64_t>(pick(3)));
      case 2: return std::vector<double>{0.0, -0.0, 1.0, nan, inf}[pick(5)];
      case 3: return pick(2) == 0;
      case 4:
      case 5: {
        std::string text;
        for (int i = pick(4); i > 0; --i) text += pieces[pick(7)];
        return text;
      }
      case 6: {
        Json array = Json::array();
        for (int i = pick(3); i > 0; --i) array.push_back(make(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int i = pick(3); i > 0; --i) object[pick(2) == 0 ? "raw" : std::string(pieces[pick(3)])] = make(depth + 1);
        return object;
      }
    }
  };
  int same = 0;
  for (int i = 0; i < 50000; ++i) {
    const Json a = make(0);
    const Json b = make(0);
    const bool expected = json::compact(a) == json::compact(b);
    same += expected ? 1 : 0;
    ASSERT_EQ(same_compact_text(a, b), expected) << json::compact(a) << " vs " << json::compact(b);
  }
  EXPECT_GT(same, 1000);  // the table above is not all that was checked
}

// Finals are remembered by a digest of their signature, written piece by piece: a final is
// delivered again exactly when the compact text of its canonical form differs.
TEST(ProtocolOrchestratorEmit, FinalSignaturesFollowTheCanonicalText) {
  const auto nested = [](int depth, Json inner) {
    for (int i = 0; i < depth; ++i) inner = Json::array({std::move(inner)});
    return inner;
  };
  // Long texts cross the pieces the digest is written in (16 KiB), a character or an invalid
  // byte sitting on the cut.
  const std::string long_text = std::string(16 * 1024 - 1, 'x') + "\xe2\x82\xac" + "tail";
  const std::string long_invalid = std::string(16 * 1024, 'x') + "\xff\xfe" + "tail";
  const std::string long_replaced = std::string(16 * 1024, 'x') + "\xef\xbf\xbd\xef\xbf\xbd" + "tail";
  // Writes as the euro sign of `long_text` would if that were cut apart (three U+FFFD), with no
  // character on the cut of its own.
  const std::string cut_apart = std::string(16 * 1024 - 1, 'x') + "\xff\xff\xff" + "tail";
  const std::pair<Json, Json> pairs[] = {
      {Json{{"b", 1}, {"a", Json::array({Json{{"d", 2}, {"c", 3}}})}},
       Json{{"a", Json::array({Json{{"c", 3}, {"d", 2}}})}, {"b", 1}}},
      {Json{{"a", 1}, {"_raw", "x"}}, Json{{"a", 1}}},
      {Json{{"a", Json{{"_raw", "x"}, {"b", 1}}}}, Json{{"a", Json{{"b", 1}, {"_raw", "y"}}}}},
      {Json{{"n", 1}}, Json{{"n", 1.0}}},
      {Json{{"n", 5}}, Json{{"n", std::uint64_t{5}}}},
      {Json{{"t", "\xff"}}, Json{{"t", "\xfe"}}},
      {Json{{"t", long_text}}, Json{{"t", long_text}}},
      {Json{{"t", long_text}}, Json{{"t", long_text + "!"}}},
      {Json{{"t", long_invalid}}, Json{{"t", long_replaced}}},
      // The text with the euro sign against what it would write as, cut inside that character.
      {Json{{"t", long_text}}, Json{{"t", cut_apart}}},
      {Json{{"t", long_text + "\n\"\x01"}}, Json{{"t", long_text + "\n\"\x02"}}},
      {Json{{"k\xff", 1}}, Json{{"k\xfe", 1}}},
      {Json{{"ab", 1}, {"a", 2}}, Json{{"a", 2}, {"ab", 1}}},
      // Past 512 levels a value is taken as it is: "_raw" and member order count there.
      {nested(600, Json{{"_raw", "x"}, {"v", 1}}), nested(600, Json{{"_raw", "y"}, {"v", 1}})},
      {nested(600, Json{{"a", 1}, {"b", 2}}), nested(600, Json{{"b", 2}, {"a", 1}})},
      {nested(300, Json{{"_raw", "x"}, {"v", 1}}), nested(300, Json{{"_raw", "y"}, {"v", 1}})},
  };
  for (const auto& [a, b] : pairs) {
    EventEmitter emitter;
    int delivered = 0;
    emitter.set_final_callback([&](std::string, Json) { ++delivered; });
    emitter.emit("k", a, true);
    emitter.emit("k", b, true);
    const bool same = json::compact(canonical_json(a)) == json::compact(canonical_json(b));
    EXPECT_EQ(delivered, same ? 1 : 2) << json::compact(a).substr(0, 200) << " vs "
                                       << json::compact(b).substr(0, 200);
  }
}

}  // namespace
}  // namespace tolvane::protocol
