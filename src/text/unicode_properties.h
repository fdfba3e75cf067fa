#pragma once
// Unicode character properties that the text functions need, answered from the generated tables.
namespace tolvane::text {

// The derived Cased property: letters with case (Lu, Ll, Lt, Other_Lowercase, Other_Uppercase).
bool is_cased(char32_t code_point);
// The derived Case_Ignorable property: marks, format characters, modifiers and the word-inner
// punctuation (' . : · ’ ...) that the Final_Sigma rule looks through.
bool is_case_ignorable(char32_t code_point);
// Grapheme_Extend: code points that attach to the character before them.
bool is_grapheme_extend(char32_t code_point);
// False for controls, format characters, surrogates, private use, unassigned code points, and
// separators other than U+0020.
bool is_printable(char32_t code_point);

}  // namespace tolvane::text
