#pragma once
// JSON text from a `Json` value. Two layouts: compact (no white space at all) and pretty (two
// spaces per level, one element per line, no final newline). Writing never fails: strings that
// are not valid UTF-8 get U+FFFD for each invalid sequence, NaN and infinities become `null`, and
// nesting of any depth is written without recursion.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tolvane::json {

std::string compact(const Json& value);
std::string pretty(const Json& value);

// The same texts, appended to `out`.
void write_compact(std::string& out, const Json& value);
void write_pretty(std::string& out, const Json& value);

// `compact`'s text of values written one after another, most of them a streamed payload again
// with its long strings lengthened (the text so far of a response, of a body): the escaped text
// of each long string is kept, by its place among the long strings of the value, and a string
// that extends the one last written at its place has only its added part escaped. The output
// buffer is kept too, so a large text is not written into fresh memory every time.
class GrowingWriter {
 public:
  // The compact text of `value`, in the writer's buffer: the caller may append to it, and it
  // stays until the next call.
  std::string& write(const Json& value);

 private:
  struct Escaped {
    std::string source;
    std::string text;  // `source` escaped, without the quotes
  };
  std::string out_;
  std::vector<Escaped> strings_;
};

// `text` as a JSON string literal, quotes included (the escaping both layouts use).
void write_string(std::string& out, std::string_view text);
// The same without the quotes. A long text may be written in pieces, each cut before a byte that
// does not continue a character: the pieces then write what the whole would.
void write_string_text(std::string& out, std::string_view text);

}  // namespace tolvane::json
