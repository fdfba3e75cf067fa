/*
 * Tests BlockScanner, which splits model text into Blocks: bracketed tags such as [tool_call:
 * name] … [/tool_call], carrying a kind, name, optional params, trimmed content and raw text, plus
 * loose text between them. Table-driven rows compare scan results with blocks built by the loose
 * and tagged helpers, and print both lists on a mismatch. Further tests check the scanner's
 * progress markers (settled, resume and open_end, counted in characters) and that a scan seeded at
 * the resume point with its loose text matches a full rescan. Every prefix of streamed fixtures,
 * and hostile or random input, must yield valid UTF-8 blocks whose content lies inside their raw
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/block_scanner.h"
#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

// A single scan of the whole text, with no loose text carried in from an earlier scan.
std::vector<Block> scan(std::string_view text) { return BlockScanner(text).scan(); }

// Loose text has identical content and raw, and leaves name, params and kind at Block's defaults.
Block loose(std::string text) {
  Block block;
  block.content = text;
  block.raw = std::move(text);
  return block;
}

Block tagged(BlockKind kind, std::string content, std::string raw,
             std::optional<std::string> name = std::nullopt,
             std::optional<std::string> params = std::nullopt) {
  // The braces fill Block's members in declaration order, so this list must follow the order
  // content, raw, name, params, kind.
  return Block{std::move(content), std::move(raw), std::move(name), std::move(params),
               std::move(kind)};
}

std::string describe(const std::vector<Block>& blocks) {
  std::ostringstream out;
  for (const Block& b : blocks) {
    out << "\n  " << block_kind_name(b.kind.tag);
    if (b.kind.tag == BlockKind::Custom) out << "(" << b.kind.custom_name << ")";
    out << " name=" << b.name.value_or("<none>") << " params=" << b.params.value_or("<none>")
        << "\n    content=[" << b.content << "]\n    raw=[" << b.raw << "]";
  }
  return out.str();
}

std::string read_data(const std::string& name) {
  // TOLVANE_TEST_DATA_DIR comes from the build, and binary mode passes the bytes through
  // unchanged. A missing file reads as an empty string, which the prefix test rejects with
  // ASSERT_FALSE.
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/protocol/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Row {
  const char* name;
  std::string input;
  std::vector<Block> expected;
};

// Scans each row's input and compares the blocks as a whole, printing both lists to show which
// field differs.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const std::vector<Block> actual = scan(row.input);
    EXPECT_EQ(actual, row.expected) << row.name << "\nexpected:" << describe(row.expected)
                                    << "\nactual:" << describe(actual);
  }
}

// White space alone, including Unicode spaces, gives no blocks, and loose text is trimmed. Once
// any tagged block exists, plain loose text around it is dropped: "Sure." and "Done." vanish. Raw
// keeps the tag text exactly while content is trimmed, a helper_call block closes with [/helper],
// and brackets in a body that form no tag stay in the content.
TEST(ProtocolBlockScanner, LooseTextAndCompleteBlocks) {
  check_rows({
      {"empty text", "", {}},
      {"white space only", " \n\t\u3000\u00A0 ", {}},
      {"no bracket at all", "  Hello there.\n ", {loose("Hello there.")}},
      {"loose text around a tool call is filtered out",
       "Sure.\n[tool_call: search]\n{query: \"cats\"}\n[/tool_call]\nDone.",
       {tagged(BlockKind::ToolCall, "{query: \"cats\"}",
               "[tool_call: search]\n{query: \"cats\"}\n[/tool_call]", "search")}},
      {"spaces inside the brackets and around the colon",
       "[ tool_call :  run ]x[/tool_call]",
       {tagged(BlockKind::ToolCall, "x", "[ tool_call :  run ]x[/tool_call]", "run")}},
      {"workflow, helper, schema, render component",
       "[workflow_call: wf]a: 1[/workflow_call][helper_call: researcher]\ntask: find\n[/helper]"
       "[schema: Person]{name: \"A\"}[/schema][render_component]x[/render_component]",
       {tagged(BlockKind::WorkflowCall, "a: 1", "[workflow_call: wf]a: 1[/workflow_call]", "wf"),
        tagged(BlockKind::Helper, "task: find", "[helper_call: researcher]\ntask: find\n[/helper]",
               "researcher"),
        tagged(BlockKind::Schema, "{name: \"A\"}", "[schema: Person]{name: \"A\"}[/schema]",
               "Person"),
        tagged(BlockKind::RenderComponent, "x", "[render_component]x[/render_component]")}},
      {"response text block", "[response_text]\n  Hi there \n[/response_text]",
       {tagged(BlockKind::ResponseText, "Hi there", "[response_text]\n  Hi there \n[/response_text]")}},
      {"brackets inside a body that are no tag",
       "[tool_call: t]\nitems: [1, 2]\nmap: {a: [x]}\n[/tool_call]",
       {tagged(BlockKind::ToolCall, "items: [1, 2]\nmap: {a: [x]}",
               "[tool_call: t]\nitems: [1, 2]\nmap: {a: [x]}\n[/tool_call]", "t")}},
      {"empty body", "[result][/result]", {tagged(BlockKind::Result, "", "[result][/result]")}},
      {"Unicode white space is trimmed", "\u3000[result]\u00A0ok\u2003[/result]\u2028",
       {tagged(BlockKind::Result, "ok", "[result]\u00A0ok\u2003[/result]")}},
      {"names and bodies with multi-byte characters",
       "[tool_call: naïve_検索]\nq: «日本» 🌍\n[/tool_call]",
       {tagged(BlockKind::ToolCall, "q: «日本» 🌍", "[tool_call: naïve_検索]\nq: «日本» 🌍\n[/tool_call]",
               "naïve_検索")}},
  });
}

// An open block is reported with the body seen so far, and a cut closer is left out of its raw.
// Fragments that could still become a tag are held back: "[resp" and "[tool_call: sea" vanish,
// while "[tool_ca" before its colon, "[RESP" in capitals and a space before the colon stay loose
// text.
TEST(ProtocolBlockScanner, TextThatStopsInsideABlockOrTag) {
  check_rows({
      {"open block without closer", "[tool_call:search]\nquery: ca",
       {tagged(BlockKind::ToolCall, "query: ca", "[tool_call:search]\nquery: ca", "search")}},
      {"response text cut inside its closer", "[response_text]Hello world[/resp",
       {tagged(BlockKind::ResponseText, "Hello world", "[response_text]Hello world")}},
      {"response text cut after its first bracket", "[response_text]Hello[",
       {tagged(BlockKind::ResponseText, "Hello", "[response_text]Hello")}},
      {"opener cut inside the name", "Let me check. [tool_call: sea",
       {loose("Let me check.")}},
      {"opener cut right after the colon", "Let me check. [component:", {loose("Let me check.")}},
      {"opener cut before the colon stays loose text", "Let me check. [tool_ca",
       {loose("Let me check. [tool_ca")}},
      {"text ending in a lone bracket", "Hi [", {loose("Hi")}},
      {"text ending in the start of the response text opener", "Hi [resp", {loose("Hi")}},
      {"text ending in the start of the response text closer", "Hi [/response_te", {loose("Hi")}},
      {"response text opener in capitals cut short is loose text", "Hi [RESP",
       {loose("Hi [RESP")}},
      {"space before the colon is no unfinished opener", "Hi [tool_call :x",
       {loose("Hi [tool_call :x")}},
      {"fragment after a complete block",
       "[result]ok[/result] then [custom: x",
       {tagged(BlockKind::Result, "ok", "[result]ok[/result]")}},
      {"body ends at an unfinished opener", "[result]ok [tool_call: ne",
       {tagged(BlockKind::Result, "ok", "[result]ok")}},
      {"multi-byte text before a fragment", "日本語 [response_tex", {loose("日本語")}},
  });
}

// The short closers [/tool] and [/workflow] end a body and are dropped from raw. So are another
// kind's closer and any new opener. A stray closer vanishes and the loose text on both sides joins
// with both spaces kept, giving "one  two". [/helper_call] and closers in capitals are not closers
// at all.
TEST(ProtocolBlockScanner, ClosersEndBodiesAndStrayClosersVanish) {
  check_rows({
      {"short tool closer ends the body and is dropped",
       "[tool_call: run]\nx = 1\n[/tool]\nafter",
       {tagged(BlockKind::ToolCall, "x = 1", "[tool_call: run]\nx = 1", "run")}},
      {"short workflow closer", "[workflow_call: wf]a: 1[/workflow]",
       {tagged(BlockKind::WorkflowCall, "a: 1", "[workflow_call: wf]a: 1", "wf")}},
      {"another kind's closer ends the body", "[result]r[/error]tail",
       {tagged(BlockKind::Result, "r", "[result]r")}},
      {"two openers without a closer between them", "[tool_call: a]\nx: 1\n[tool_call: b]\ny: 2",
       {tagged(BlockKind::ToolCall, "x: 1", "[tool_call: a]\nx: 1", "a"),
        tagged(BlockKind::ToolCall, "y: 2", "[tool_call: b]\ny: 2", "b")}},
      {"any opener ends a body", "[result]r[error]e[/error]",
       {tagged(BlockKind::Result, "r", "[result]r"),
        tagged(BlockKind::Error, "e", "[error]e[/error]")}},
      {"stray closer alone", "[/tool_call]", {}},
      {"loose text on both sides of a stray closer joins", "one [/tool_call] two",
       {loose("one  two")}},
      {"slash and helper_call is no closer", "a [/helper_call] b", {loose("a [/helper_call] b")}},
      {"closer in capitals is no closer", "x [/TOOL_CALL] y", {loose("x [/TOOL_CALL] y")}},
      {"malformed opener inside a body stays in it", "[tool_call: t]a [tool_call:] b[/tool_call]",
       {tagged(BlockKind::ToolCall, "a [tool_call:] b", "[tool_call: t]a [tool_call:] b[/tool_call]",
               "t")}},
  });
}

// Bare-word openers match in any letter case, but closers must be lower case, so "[/ERROR]" stays
// inside the error's content. Openers with a colon must be lower case. A bare-word kind followed
// by a colon and a name is no tag.
TEST(ProtocolBlockScanner, LetterCaseOfOpeners) {
  check_rows({
      {"bare words in capitals open blocks but closers stay exact",
       "[ERROR]\nboom\n[/ERROR]",
       {tagged(BlockKind::Error, "boom\n[/ERROR]", "[ERROR]\nboom\n[/ERROR]")}},
      {"mixed-case result with lower-case closer", "[Result]ok[/result]",
       {tagged(BlockKind::Result, "ok", "[Result]ok[/result]")}},
      {"response text in capitals takes the general path", "[RESPONSE_TEXT] hi [/response_text]",
       {tagged(BlockKind::ResponseText, "hi", "[RESPONSE_TEXT] hi [/response_text]")}},
      {"render component in capitals", "[Render_Component]x[/render_component]",
       {tagged(BlockKind::RenderComponent, "x", "[Render_Component]x[/render_component]")}},
      {"prefix in capitals is no tag", "[TOOL_CALL: x]body[/tool_call]",
       {loose("[TOOL_CALL: x]body")}},
      {"error followed by a colon and a name is no tag", "[error: boom] text",
       {loose("[error: boom] text")}},
  });
}

// A name that is empty or contains a space or an angle bracket makes the opener malformed. The
// block and its closer are then dropped, taking the body with them. Without a closer, the
// malformed block swallows the rest, or runs up to the next opener. Custom names, by contrast, may
// hold spaces and brackets, but not be blank.
TEST(ProtocolBlockScanner, NamesAndMalformedOpeners) {
  check_rows({
      {"tool name with a space drops the block and its closer",
       "Before [tool_call: my tool]\nx: 1\n[/tool_call] after", {loose("Before  after")}},
      {"empty name", "a [tool_call:]x[/tool_call] b", {loose("a  b")}},
      {"name with an angle bracket", "a [schema: <T>]x[/schema] b", {loose("a  b")}},
      {"malformed opener without closer swallows the rest", "a [helper_call: x y] rest",
       {loose("a")}},
      {"malformed body ends at the next opener",
       "[tool_call: a b]junk[result]ok[/result]",
       {tagged(BlockKind::Result, "ok", "[result]ok[/result]")}},
      {"custom name keeps its spaces", "[custom: send email]\nto: bob\n[/custom]",
       {tagged(BlockKind::custom("send email"), "to: bob", "[custom: send email]\nto: bob\n[/custom]",
               "send email")}},
      {"custom name may hold brackets", "[custom: a [b]x[/custom]",
       {tagged(BlockKind::custom("a [b"), "x", "[custom: a [b]x[/custom]", "a [b")}},
      {"custom with an empty name", "p [custom:  ]x[/custom] q", {loose("p  q")}},
  });
}

// A component needs a name with no spaces and exactly one attribute, c_id, with a double-quoted
// value that is not blank once trimmed inside the quotes. That value becomes params. Any other
// shape drops the whole block, body included.
TEST(ProtocolBlockScanner, ComponentTags) {
  check_rows({
      {"name and quoted id", "[component: Card, c_id: \"card 1\"]\ntitle: Hi\n[/component]",
       {tagged(BlockKind::Component, "title: Hi",
               "[component: Card, c_id: \"card 1\"]\ntitle: Hi\n[/component]", "Card", "card 1")}},
      {"no spaces", "[component:Card,c_id:\"x\"]b[/component]",
       {tagged(BlockKind::Component, "b", "[component:Card,c_id:\"x\"]b[/component]", "Card", "x")}},
      {"id trimmed inside its quotes", "[component: Card , c_id :  \"  a b \" ]b[/component]",
       {tagged(BlockKind::Component, "b", "[component: Card , c_id :  \"  a b \" ]b[/component]",
               "Card", "a b")}},
      {"without c_id", "x [component: Card]b[/component] y", {loose("x  y")}},
      {"unquoted id", "x [component: Card, c_id: k]b[/component] y", {loose("x  y")}},
      {"empty id", "x [component: Card, c_id: \"  \"]b[/component] y", {loose("x  y")}},
      {"second attribute", "x [component: Card, c_id: \"k\", size: \"l\"]b[/component] y",
       {loose("x  y")}},
      {"other attribute name", "x [component: Card, id: \"k\"]b[/component] y", {loose("x  y")}},
      {"space inside the name", "x [component: My Card, c_id: \"k\"]b[/component] y",
       {loose("x  y")}},
      {"quote inside the id", "x [component: C, c_id: \"a\"b\"]b[/component] y", {loose("x  y")}},
  });
}

// The filter that removes loose text beside blocks spares loose text starting with "[". "[]" is
// never a tag and stays as loose text.
TEST(ProtocolBlockScanner, FinalFilterKeepsLooseTextThatBeginsWithABracket) {
  check_rows({
      {"bracketed loose text beside a block", "[note] see below\n[tool_call: t]\n[/tool_call]",
       {loose("[note] see below"), tagged(BlockKind::ToolCall, "", "[tool_call: t]\n[/tool_call]", "t")}},
      {"empty brackets are loose text", "a [] b", {loose("a [] b")}},
      {"empty brackets survive beside a block", "[] [result]ok[/result] tail",
       {loose("[]"), tagged(BlockKind::Result, "ok", "[result]ok[/result]")}},
      {"loose text without blocks is kept", "[1, 2] and more", {loose("[1, 2] and more")}},
  });
}

// Tags are ASCII and no invalid sequence holds an ASCII byte, so tags are found among broken
// bytes; characters beside them decode as they would anywhere, white space among them included.
TEST(ProtocolBlockScanner, MultiByteAndInvalidTextBesideTags) {
  // Invalid bytes turn into U+FFFD in raw, content and name alike, even right beside a bracket.
  // Non-ASCII white space is trimmed around names and ids and is allowed inside a stray closer.
  check_rows({
      {"invalid bytes right before an opener and inside a name",
       "\xE2\x82[tool_call: a\xFF]\xF0\x9F\x8C\x8D[/tool_call]",
       {tagged(BlockKind::ToolCall, "\xF0\x9F\x8C\x8D", "[tool_call: a\uFFFD]\xF0\x9F\x8C\x8D[/tool_call]",
               "a\uFFFD")}},
      {"invalid bytes at both ends of a body",
       "[result\u00A0]\xFFok\xC3[/result]\x80",
       {tagged(BlockKind::Result, "\uFFFDok\uFFFD", "[result\u00A0]\uFFFDok\uFFFD[/result]")}},
      {"non-ASCII white space around a name", "[tool_call:\u3000naïve\u2003]q[/tool_call]",
       {tagged(BlockKind::ToolCall, "q", "[tool_call:\u3000naïve\u2003]q[/tool_call]", "naïve")}},
      {"non-ASCII white space inside a stray closer", "x [\u00A0/tool_call\u2003] y",
       {loose("x  y")}},
      {"component name and id with multi-byte and invalid characters",
       "[component: Kärte, c_id: \"\xFF id\u2003\"]b[/component]",
       {tagged(BlockKind::Component, "b", "[component: Kärte, c_id: \"\uFFFD id\u2003\"]b[/component]",
               "Kärte", "\uFFFD id")}},
      {"custom name trimmed of an ideographic space", "[custom: send\u3000]x[/custom]",
       {tagged(BlockKind::custom("send"), "x", "[custom: send\u3000]x[/custom]", "send")}},
      {"unfinished character after a bracket", "see [\xF0\x9F", {loose("see [\uFFFD")}},
      {"multi-byte name, then a closer cut short", "[tool_call: 名前]\u2003[/tool",
       {tagged(BlockKind::ToolCall, "[/tool", "[tool_call: 名前]\u2003[/tool", "名前")}},
  });
}

// Positions are reported in characters, each invalid sequence one character.
TEST(ProtocolBlockScanner, PositionsCountCharacters) {
  // Each row gives settled (the character position after the last final block), resume (where a
  // later scan may restart) and open_end (the character positions of a still-open block's start
  // and of its body). For "日本 [response_text]héllo\xFF", the bracket is character 3 and the
  // 15-character opener puts the body at 18. Resume is 3 and open_end is {3, 18}.
  struct PositionRow {
    const char* name;
    std::string text;
    std::size_t settled;
    std::size_t resume;
    std::optional<std::pair<std::size_t, std::size_t>> open_end;
  };
  // In the first row, the two invalid bytes count as characters 0 and 1 and the 19-character block
  // fills 2 to 20, so settled is 21. The cut character after it is held back, so resume is also
  // 21. In the fourth row, the stray continuation byte at 22 is a finished invalid character, so
  // resume passes it to 23.
  const std::vector<PositionRow> rows = {
      {"invalid sequences before a block and an unfinished one after",
       "\xC0\xAF[result]ok[/result]\xE2\x82", 21, 21, std::nullopt},
      {"open response text after multi-byte text", "日本 [response_text]héllo\xFF", 0, 3,
       std::pair<std::size_t, std::size_t>{3, 18}},
      {"open block holding a bracket that can no longer be a tag", "é[result]open [xé", 0, 1,
       std::pair<std::size_t, std::size_t>{1, 9}},
      {"stray continuation byte after a settled block", "[result\u00A0]\xFFok\xC3[/result]\x80",
       22, 23, std::nullopt},
      {"Unicode space after the bracket keeps a tag possible", "see [\u3000to", 0, 4,
       std::nullopt},
      {"Unicode space after a prefix keeps a tag possible", "see [tool_call\u2003", 0, 4,
       std::nullopt},
      {"a multi-byte letter rules a tag out", "see [toolé", 0, 10, std::nullopt},
  };
  for (const PositionRow& row : rows) {
    // The accessors are read only after scan has run over the text.
    BlockScanner scanner(row.text);
    scanner.scan();
    EXPECT_EQ(scanner.settled().position, row.settled) << row.name;
    EXPECT_EQ(scanner.resume().position, row.resume) << row.name;
    const std::optional<BlockScanner::OpenEnd> open = scanner.open_end();
    ASSERT_EQ(open.has_value(), row.open_end.has_value()) << row.name;
    if (open) {
      EXPECT_EQ(open->block, row.open_end->first) << row.name;
      EXPECT_EQ(open->body, row.open_end->second) << row.name;
    }
  }
}

std::vector<std::string> prefixes_by_code_point(const std::string& text) {
  std::vector<std::string> prefixes;
  const std::u32string chars = text::to_code_points(text);
  // n runs from 0 to the count inclusive, so the empty prefix and the whole text are both scanned,
  // and no prefix ends inside a character.
  for (std::size_t n = 0; n <= chars.size(); ++n) {
    prefixes.push_back(text::from_code_points(std::u32string_view(chars).substr(0, n)));
  }
  return prefixes;
}

// The orchestrator scans its growing buffer after every chunk: every prefix must scan, each
// block must lie within the prefix, and a block followed by another one is already final.
TEST(ProtocolBlockScanner, EveryPrefixOfAStreamScansConsistently) {
  const std::vector<std::string> texts = {
      read_data("stream_answer_blocks.txt"),
      read_data("stream_answer_mixed.txt"),
      "[tool_call: search]\n{query: \"cats\"}\n[/tool_call]",
  };
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    const std::vector<Block> full = scan(text);
    for (const std::string& prefix : prefixes_by_code_point(text)) {
      const std::vector<Block> blocks = scan(prefix);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        // Raw must occur verbatim in the prefix, so no block may reach past the end of the text
        // seen so far.
        EXPECT_NE(prefix.find(b.raw), std::string::npos) << "raw beyond prefix: " << prefix;
        EXPECT_NE(b.raw.find(b.content), std::string::npos) << "content outside raw: " << prefix;
        // A block whose raw starts with "[" and that is not last must already equal a block from
        // the full scan. The last block may still grow as text arrives.
        if (i + 1 < blocks.size() && b.raw.starts_with('[')) {
          EXPECT_NE(std::find(full.begin(), full.end(), b), full.end())
              << "block changed later: " << describe({b}) << "\nprefix: " << prefix;
        }
      }
    }
  }
}

// A scan seeded at the resume point with its loose text must give what a scan of the whole
// text gives after its settled blocks (which drop loose text without a leading "["), whatever
// is appended; the point must not stop at a "[" that can no longer start a
// tag, and must stop before one that still can.
TEST(ProtocolBlockScanner, ResumePointHoldsWhateverFollows) {
  // Position counts characters. Loose is the text carried into the resumed scan: "see [to" stops
  // at 4 before a bracket that may still open a tag, "a [Tool_call" runs to 12 because its letter
  // case rules out a prefix, and a cut character after "é" holds the resume point at 1.
  struct ResumeRow {
    const char* name;
    std::string text;
    std::size_t position;
    std::string loose;
  };
  const std::vector<ResumeRow> rows = {
      {"markdown link", "see [docs](x) and", 17, "see [docs](x) and"},
      {"citation not yet closed", "see [1", 6, "see [1"},
      {"bracket that may open a tag", "see [to", 4, "see "},
      {"bracket that may close a tag", "a [ /tool", 2, "a "},
      {"bare bracket at the end", "a [", 2, "a "},
      {"letter case rules out a prefix", "a [Tool_call", 12, "a [Tool_call"},
      {"stray closer", "x [/tool_call] y", 16, "x  y"},
      {"malformed block", "hi [tool_call: ]x[/tool_call] there", 35, "hi  there"},
      {"unfinished character", "\xC3\xA9\xC3", 1, "\xC3\xA9"},
      {"after a settled block", "[result]ok[/result] c [", 22, " c "},
      {"open block", "a [result]ok", 2, "a "},
      {"bracket before an unfinished character", "Hi [\xC2", 3, "Hi "},
      {"stray continuation byte after a settled block", "[result]ok[/result]\xAA", 20,
       "\xEF\xBF\xBD"},
  };
  // The suffixes add nothing, close a bracket, complete a tag started in a row, add ordinary text,
  // or begin with a continuation byte that can finish a cut character.
  const std::vector<std::string> suffixes = {
      "", "]", "ool_call: q]z[/tool_call]", " more [2] text", "\xA9 tail", "esult] r [/result]",
      "\xA0tool_call: search]\nquery: \"x\"\n[/tool_call]",
  };
  for (const ResumeRow& row : rows) {
    BlockScanner whole(row.text);
    whole.scan();
    const BlockScanner::Resume& resume = whole.resume();
    EXPECT_EQ(resume.position, row.position) << row.name;
    EXPECT_GE(resume.position, whole.settled().position) << row.name;
    EXPECT_TRUE(resume.loose == row.loose) << row.name;
    // The bytes of the characters before the resume point, as the scanner decodes them.
    std::size_t before_bytes = 0;
    // Maps the character position to a byte offset by decoding one character at a time. ASSERT_LT
    // stops the loop if the position would run past the text.
    for (std::size_t i = 0; i < resume.position; ++i) {
      ASSERT_LT(before_bytes, row.text.size()) << row.name;
      before_bytes += text::decode_utf8(row.text, before_bytes).length;
    }
    const std::string before = row.text.substr(0, before_bytes);
    const std::size_t settled = whole.settled().blocks;
    for (const std::string& suffix : suffixes) {
      const std::string text = row.text + suffix;
      std::vector<Block> resumed =
          BlockScanner(std::string_view(text).substr(before.size()), resume.loose).scan();
      if (settled > 0) {
        std::erase_if(resumed, [](const Block& b) { return !b.raw.starts_with('['); });
      }
      std::vector<Block> expected = scan(text);
      // Dropping the full scan's first settled blocks leaves exactly what the resumed scan must
      // reproduce.
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(settled));
      EXPECT_EQ(resumed, expected) << row.name << " + " << suffix << "\nexpected:"
                                   << describe(expected) << "\nactual:" << describe(resumed);
    }
  }
}

TEST(ProtocolBlockScanner, StreamFixturesScanToTheirBlocks) {
  // The fixture must yield these six blocks in order, with trimmed multi-line bodies and
  // multi-byte text kept intact in content.
  const std::vector<Block> blocks = scan(read_data("stream_answer_blocks.txt"));
  std::vector<std::string> summary;
  for (const Block& b : blocks) {
    summary.push_back(std::string(block_kind_name(b.kind.tag)) + ":" + b.name.value_or("-") + ":" +
                      b.params.value_or("-"));
  }
  const std::vector<std::string> expected = {
      "ToolCall:search_web:-",     "WorkflowCall:plan_trip:-", "Helper:researcher:-",
      "Component:WeatherCard:card 1", "Custom:send email:-",   "ResponseText:-:-",
  };
  EXPECT_EQ(summary, expected) << describe(blocks);
  ASSERT_EQ(blocks.size(), expected.size());
  EXPECT_EQ(blocks[0].content, "query: \"weather in Zürich\"\nlimit = 5");
  EXPECT_EQ(blocks[3].content, "city: Zürich\ntemps:\n  - 21\n  - 23");
  EXPECT_EQ(blocks[5].content, "Here is what I found — 日本語 text and an emoji 🌍.");
}

// The inputs are 200000 openers, 100000 closers, 20000 unfinished openers and 20000 nested
// unclosed tool and custom openers, plus invalid bytes inside and around blocks. The scan must
// finish and give valid UTF-8 in every raw and content.
TEST(ProtocolBlockScanner, HostileInputNeverBreaksTheScan) {
  const std::vector<std::string> inputs = {
      std::string(200000, '['),
      std::string(100000, ']'),
      [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "[tool_call:";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "[tool_call: a [custom: b ";
        return s + "]";
      }(),
      std::string("[result]\xFF\xFE\xC3[/result]\xE2\x82"),
      std::string("[tool_call: \xC0\xAF]x[/tool_call]"),
  };
  for (const std::string& input : inputs) {
    const std::vector<Block> blocks = scan(input);
    for (const Block& b : blocks) {
      EXPECT_TRUE(text::is_valid_utf8(b.raw));
      EXPECT_TRUE(text::is_valid_utf8(b.content));
    }
  }
  // Random soups of protocol pieces and broken bytes.
  const std::vector<std::string> pieces = {
      "[", "]", "[/", "tool_call", ":", "[tool_call:", "[/tool_call]", "[response_text]",
      "[/response_text]", "[component:", ",", "c_id", "\"", " ", "\n", "x", "\xFF", "\xE6\x97",
      "[custom:", "[/tool]", "[ERROR]", "日",
  };
  // A fixed seed makes each random soup reproducible; rng() % 60 gives 0 to 59 pieces per round.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) input += pieces[rng() % pieces.size()];
    for (const Block& b : scan(input)) {
      EXPECT_TRUE(text::is_valid_utf8(b.raw)) << input;
      // Content must remain a substring of raw even for the malformed mixes the soup produces.
      EXPECT_NE(b.raw.find(b.content), std::string::npos) << input;
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
