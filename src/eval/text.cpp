#include "eval/text.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <variant>

#include "json/write.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::eval {
namespace {

constexpr std::string_view kTabAsBlanks = "    ";

bool is_directive(const ir::ExpressionIR& node) {
  return std::holds_alternative<ir::expr::SchemaDirective>(node.node) ||
         std::holds_alternative<ir::expr::InlineIf>(node.node) ||
         std::holds_alternative<ir::expr::If>(node.node);
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

std::size_t leading_blanks(std::string_view line) {
  const std::size_t end = line.find_first_not_of(' ');
  return end == std::string_view::npos ? line.size() : end;
}

// Lines split at line feeds; a carriage return before a line feed belongs to the break, and a
// final line feed ends the last line without opening an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? text.npos : feed - start);
    if (feed == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

// The first character boundary at or after `indent`. Only a blank line can have a multi-byte
// white space character across the indent (a line that shows something has at least `indent`
// blanks in front); such a character goes with the indent rather than being cut in two.
std::size_t cut_position(std::string_view line, std::size_t indent) {
  std::size_t pos = 0;
  while (pos < indent && pos < line.size()) pos += text::decode_utf8(line, pos).length;
  return std::min(pos, line.size());
}

}  // namespace

std::string value_to_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::compact(value);
}

std::string reindent_literal(std::string_view original) {
  std::string expanded;
  expanded.reserve(original.size());
  for (const char c : original) {
    if (c == '\t') {
      expanded += kTabAsBlanks;
    } else {
      expanded += c;
    }
  }
  const std::vector<std::string_view> lines = split_lines(expanded);

  std::size_t indent = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!is_blank(lines[i])) indent = std::min(indent, leading_blanks(lines[i]));
  }
  if (indent == std::numeric_limits<std::size_t>::max()) indent = 0;

  // A literal of one line followed by a line feed keeps that line feed, as a literal of several
  // lines does: a line feed written between two expressions must not vanish from the text.
  std::string out;
  out.reserve(expanded.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (i == 0) {
      out += text::trim_start(line);
      continue;
    }
    out += '\n';
    if (line.size() < indent) {
      out += text::trim_start(line);
    } else {
      out += line.substr(cut_position(line, indent));
    }
  }
  if (original.ends_with('\n') && !out.ends_with('\n')) out += '\n';
  return out;
}

std::string render_parts(std::vector<EvaluatedPart> parts) {
  std::string out;
  for (EvaluatedPart& part : parts) {
    const std::string text = value_to_text(part.value);
    if (is_directive(*part.node)) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += text;
    } else if (std::holds_alternative<ir::expr::Literal>(part.node->node) &&
               text.find('\n') != std::string::npos) {
      out += reindent_literal(text);
    } else {
      out += text;
    }
  }
  return out;
}

bool starts_with_line_break(std::string_view text) {
  return text.starts_with('\n') || text.starts_with("\r\n");
}

Json join_inline_prompt(std::vector<Json> values) {
  bool all_text = true;
  for (const Json& value : values) all_text = all_text && value.is_string();
  if (!all_text) return Json(std::move(values));
  std::string joined;
  for (const Json& value : values) joined += value.get_ref<const std::string&>();
  return joined;
}

std::string context_symbol(std::span<const std::string> path) {
  std::string symbol = "@@";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) symbol += '_';
    symbol += path[i];
  }
  return symbol;
}

}  // namespace tolvane::eval
