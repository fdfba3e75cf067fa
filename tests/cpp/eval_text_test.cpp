#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/text.h"
#include "ir/expression.h"
#include "json/read.h"

namespace tolvane::eval {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(EvalText, ReindentsMultiLineLiterals) {
  const std::vector<TextCase> cases = {
      {"Hello\n    world\n    again\n", "Hello\nworld\nagain\n"},
      {"\n  a\n    b\n", "\na\n  b\n"},                       // the empty first line stays; indent 2
      {"  first\n      second", "first\nsecond"},              // the first line never counts
      {"a\n\tb", "a\nb"},                                      // a tab is four blanks
      {"a\n\tb\tc\n    d", "a\nb    c\nd"},
      {"a\r\n  b\r\n  c", "a\nb\nc"},                          // CR before LF belongs to the break
      {"a\rb\n  c", "a\rb\nc"},                                // a lone CR is text
      {"x\n    a\n  \n    b", "x\na\n\nb"},                    // a line shorter than the indent
      {"x\n  a\n     \n  b", "x\na\n   \nb"},                  // a blank line keeps what passes the indent
      {"x\n  a\n\n", "x\na\n"},                                // a final empty line is the final line feed
      {"  x\n", "x\n"},                                        // one line keeps its line feed
      {"\n", "\n"},
      {"x\n   \n", "x\n   \n"},                                // blank lines alone set no indent
      {"x\n\xC2\xA0" "a\n  b", "x\n\xC2\xA0" "a\n  b"},        // a no-break space is not a blank
      // A multi-byte white space character across the cut goes with the indent, never cut in two.
      {"x\n    a\n  \xE3\x80\x80\n    b", "x\na\n\nb"},
      {"x\n  a\n \xC2\xA0\n  b", "x\na\n\nb"},
      {"x\n  a\n  \xC2\xA0\n", "x\na\n\xC2\xA0\n"},
  };
  for (const TextCase& row : cases) EXPECT_EQ(reindent_literal(row.input), row.expected) << row.input;
}

ir::ExpressionIR literal() { return {ir::expr::Literal{}}; }
ir::ExpressionIR var_ref() { return {ir::expr::VarRef{"v"}}; }
ir::ExpressionIR inline_if() { return {ir::expr::InlineIf{}}; }
ir::ExpressionIR if_node() { return {ir::expr::If{}}; }
ir::ExpressionIR schema() { return {ir::expr::SchemaDirective{"input"}}; }

TEST(EvalText, RendersParts) {
  struct Part {
    ir::ExpressionIR node;
    Json value;
  };
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"values", {{literal(), "n="}, {var_ref(), 3}, {var_ref(), nullptr}, {var_ref(), json::parse(R"({"a":[true]})").value()}},
       R"(n=3{"a":[true]})"},
      {"a literal without a line feed keeps its tab", {{literal(), "a\tb"}}, "a\tb"},
      {"only literals are re-indented", {{literal(), "a\n  b"}, {var_ref(), "\n  c"}}, "a\nb\n  c"},
      {"a directive drops the indentation before it", {{literal(), "Intro\n   "}, {inline_if(), "x"}}, "Intro\nx"},
      {"a null directive still drops it", {{literal(), "Intro\n   "}, {inline_if(), nullptr}, {literal(), "!"}}, "Intro\n!"},
      {"blanks and tabs, not line feeds", {{var_ref(), "a\n \t "}, {schema(), "S"}}, "a\nS"},
      {"if", {{var_ref(), "a  "}, {if_node(), 1}}, "a1"},
      {"a line feed between two values", {{var_ref(), "a"}, {literal(), "\n"}, {var_ref(), "b"}}, "a\nb"},
  };
  for (const Case& row : cases) {
    std::vector<EvaluatedPart> parts;
    for (const Part& part : row.parts) parts.push_back({&part.node, part.value});
    EXPECT_EQ(render_parts(std::move(parts)), row.expected) << row.name;
  }
}

TEST(EvalText, ValueToText) {
  const std::vector<TextCase> cases = {
      {"null", ""},         {R"("a \"b\"")", "a \"b\""}, {"true", "true"},
      {"12", "12"},         {"-3", "-3"},                {"1.5", "1.5"},
      {"1.0", "1.0"},       {R"([1, "x"])", R"([1,"x"])"}, {R"({"b": 1, "a": {}})", R"({"b":1,"a":{}})"},
  };
  for (const TextCase& row : cases) EXPECT_EQ(value_to_text(json::parse(row.input).value()), row.expected) << row.input;
}

TEST(EvalText, ContextSymbols) {
  struct Case {
    std::vector<std::string> path;
    std::string expected;
  };
  const std::vector<Case> cases = {{{"user", "name"}, "@@user_name"}, {{"plan"}, "@@plan"}, {{}, "@@"}};
  for (const Case& row : cases) EXPECT_EQ(context_symbol(row.path), row.expected) << row.expected;
}

}  // namespace
}  // namespace tolvane::eval
