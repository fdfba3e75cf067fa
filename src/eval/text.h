#pragma once
// Text made from evaluated values: the text of one value, the joining of a template's evaluated
// parts (with multi-line literal text re-indented), and the context symbol that prompt rendering
// writes in place of a context value.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::eval {

// One part of a template and the value it produced. Only the node's kind is looked at.
struct EvaluatedPart {
  const ir::ExpressionIR* node;
  Json value;
};

// null gives "", a string its own text, anything else its compact JSON text.
std::string value_to_text(const Json& value);

// The parts' texts joined in order. A multi-line literal is re-indented; a directive part
// (schema directive, inline if, if) first strips the blanks and tabs that end the output, so a
// directive indented on a line of its own leaves no indentation behind.
std::string render_parts(std::vector<EvaluatedPart> parts);

// A literal text holding a line feed, re-indented: tabs become four blanks, the first line loses
// its leading white space, later lines lose the smallest indentation of the later lines that
// show something, and a final line feed is kept.
std::string reindent_literal(std::string_view text);

// Whether a "+" operand's text opens with a line break ("\n" or "\r\n"), so that no further one
// goes between the operands.
bool starts_with_line_break(std::string_view text);

// The values of an inline prompt's parts: their concatenation when all are strings (the empty
// text for none), else the array of all of them.
Json join_inline_prompt(std::vector<Json> values);

// "@@" and the key path joined with "_": ["user", "name"] gives "@@user_name".
std::string context_symbol(std::span<const std::string> path);

}  // namespace tolvane::eval
