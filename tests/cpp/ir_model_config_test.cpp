/*
 * Tests reading model providers and configurations from whole JSON texts through read_summary.
 * read_summary yields either the record's one-line summary or the reader's error text with its
 * line and column. The rows fix which fields are required, the object and positional-array forms,
 * how unknown tags, duplicates and wrong lengths are reported, and exactly where each error
 * position falls. The last test checks is_native on configurations built with different
 * toolProtocol values.
 */
#include <gtest/gtest.h>

#include <string>

#include "ir_records_summary.h"

namespace tolvane::ir {
namespace {

// Each row is a whole JSON text read as one record, and the record's summary or the error text
// with its position.
struct Case {
  std::string text;
  // The column is that of the last character the reader had consumed. For {"modelName": "m"} the
  // missing `type` is reported at column 18, the closing brace.
  std::string expected;
};

// Providers read from the text: the tag must be a string and is matched as soon as it
// is read; the variant is read from the held entries once the record has ended.
TEST(IrRecords, ModelProvidersFromText) {
  // Tags are case-sensitive, so "OpenAI" is unknown. An unknown tag is reported at the tag's end
  // (column 17), even when the text is malformed afterwards. A null config prints "-", like an
  // absent one, while 0 and [] are kept. Unknown extra keys are ignored. In the array form the tag
  // comes first, and the element count excludes it. ["openai","m"] has one field where two are
  // wanted, and a fourth element fails at the closing bracket.
  const Case cases[] = {
      {R"({"type": "openai", "modelName": "m"})",
       R"(OpenAI("m" -))"},
      {R"({"modelName": "m", "config": {"type": "object", "value": {}}, "type": "groq"})",
       R"(Groq("m" {"type":"object","value":{}}))"},
      {R"({"type": "gemini", "modelName": "m", "config": null})",
       R"(Gemini("m" -))"},
      {R"({"type": "gemini", "modelName": "m", "config": 0})",
       R"(Gemini("m" 0))"},
      {R"({"type": "gemini", "modelName": "m", "config": []})",
       R"(Gemini("m" []))"},
      {R"({"type": "custom", "id": "x", "url": "http://127.0.0.1:8080/v1", "modelName": "m"})",
       R"(Custom("x" "http://127.0.0.1:8080/v1" "m" -))"},
      {R"({"type": "modelRef", "name": "r", "extra": 1})",
       R"(ModelRef("r"))"},
      {R"(["openai", "m", null])",
       R"(OpenAI("m" -))"},
      {R"(["modelRef", "r"])",
       R"(ModelRef("r"))"},
      {R"(["custom", "i", "u", "m", {"a": 1}])",
       R"(Custom("i" "u" "m" {"a":1}))"},
      {R"({"type": "OpenAI", "modelName": "m"})",
       R"(unknown variant `OpenAI`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at line 1 column 17)"},
      {R"({"type": "nope", "modelName": ])",
       R"(unknown variant `nope`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at line 1 column 15)"},
      {R"({"modelName": "m"})",
       R"(missing field `type` at line 1 column 18)"},
      {R"([])",
       R"(missing field `type` at line 1 column 2)"},
      {R"({"type": "custom", "modelName": "m"})",
       R"(missing field `id` at line 1 column 36)"},
      {R"({"type": "custom", "id": "x", "modelName": "m"})",
       R"(missing field `url` at line 1 column 47)"},
      {R"(["openai", "m"])",
       R"(invalid length 1, expected struct variant ModelProviderIR::OpenAI with 2 elements at line 1 column 15)"},
      {R"(["openai", "m", null, 1])",
       R"(invalid length 3, expected 2 elements in sequence at line 1 column 24)"},
      {R"(["custom", "i", "u"])",
       R"(invalid length 2, expected struct variant ModelProviderIR::Custom with 4 elements at line 1 column 20)"},
      {R"(["modelRef"])",
       R"(invalid length 0, expected struct variant ModelProviderIR::ModelRef with 1 element at line 1 column 12)"},
      {R"(["modelRef", "a", "b"])",
       R"(invalid length 2, expected 1 element in sequence at line 1 column 22)"},
      {R"("openai")",
       R"(invalid type: string "openai", expected internally tagged enum ModelProviderIR at line 1 column 8)"},
      {R"(true)",
       R"(invalid type: boolean `true`, expected internally tagged enum ModelProviderIR at line 1 column 4)"},
      {R"(null)",
       R"(invalid type: null, expected internally tagged enum ModelProviderIR at line 1 column 4)"},
      {R"({"type": 1, "modelName": "m"})",
       R"(invalid type: integer `1`, expected variant identifier at line 1 column 10)"},
      {R"([1, "m", null])",
       R"(invalid type: integer `1`, expected variant identifier at line 1 column 2)"},
      {R"({"type": "openai", "type": "openai", "modelName": "m"})",
       R"(duplicate field `type` at line 1 column 25)"},
      {R"({"type": "openai", "modelName": "m", "modelName": "m"})",
       R"(duplicate field `modelName` at line 1 column 54)"},
      {R"({"type": "openai", "modelName": 5})",
       R"(invalid type: integer `5`, expected a string at line 1 column 34)"},
      {R"({"type": "gemini", "modelName": "m", "config": {"a": [1, }})",
       R"(expected value at line 1 column 58)"},
  };
  // A duplicate "type" is caught at the end of the second key (column 25). A duplicate or mistyped
  // modelName is reported only at the object's closing brace (columns 54 and 34), because variant
  // fields are read from the held entries. Syntax errors inside nested values are reported where
  // they occur.
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<ModelProviderIR>(c.text), c.expected) << c.text;
  }
}

// Configurations: "model" is reported missing before "prompt".
TEST(IrRecords, ModelConfigurations) {
  // Config prints model, embedding, prompt and toolProtocol in that order. A null prompt is kept
  // as null, while a null embedding prints "-". The array form accepts three or four elements and
  // wants four in its length error. A fifth element gives trailing characters. A nested provider's
  // tag fault is reported at the tag itself, column 20.
  const Case cases[] = {
      {R"({"model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": "hi"}})",
       R"(Config(OpenAI("m" -) - {"type":"literal","value":"hi"} -))"},
      {R"({"prompt": null, "model": {"type": "openai", "modelName": "m"}, "embedding": null})",
       R"(Config(OpenAI("m" -) - null -))"},
      {R"({"model": {"type": "openai", "modelName": "m"}, "embedding": ["gemini", "text-embedding-004", null], "prompt": "p", "toolProtocol": "native"})",
       R"(Config(OpenAI("m" -) Gemini("text-embedding-004" -) "p" "native"))"},
      {R"([{"type": "openai", "modelName": "m"}, null, 1])",
       R"(Config(OpenAI("m" -) - 1 -))"},
      {R"([{"type": "openai", "modelName": "m"}, null, 1, "native"])",
       R"(Config(OpenAI("m" -) - 1 "native"))"},
      {R"({})",
       R"(missing field `model` at line 1 column 2)"},
      {R"({"model": {"type": "openai", "modelName": "m"}})",
       R"(missing field `prompt` at line 1 column 47)"},
      {R"({"model": null, "prompt": 1})",
       R"(invalid type: null, expected internally tagged enum ModelProviderIR at line 1 column 14)"},
      {R"({"model": {"type": "openai", "modelName": "m"}, "embedding": 3, "prompt": 1})",
       R"(invalid type: integer `3`, expected internally tagged enum ModelProviderIR at line 1 column 62)"},
      {R"([{"type": "openai", "modelName": "m"}])",
       R"(invalid length 1, expected struct ModelConfigIR with 4 elements at line 1 column 38)"},
      {R"([{"type": "openai", "modelName": "m"}, null, 1, null, 5])",
       R"(trailing characters at line 1 column 55)"},
      {R"({"model": {"type": 1, "modelName": "m"}, "prompt": 1})",
       R"(invalid type: integer `1`, expected variant identifier at line 1 column 20)"},
      // The variant is read once the provider has ended; its fault stands where the configuration's
      // reader stood then, after the provider.
      {R"({"model": {"type": "openai"}, "prompt": 1})",
       R"(missing field `modelName` at line 1 column 28)"},
      {R"({"model": {"type": "openai", "modelName": "m"}, "prompt": 1, "toolProtocol": 1})",
       R"(invalid type: integer `1`, expected a string at line 1 column 78)"},
      {R"({"model": {"type": "openai", "modelName": "m"}, "prompt": 1, "prompt": 2})",
       R"(duplicate field `prompt` at line 1 column 69)"},
      {R"("x")",
       R"(invalid type: string "x", expected struct ModelConfigIR at line 1 column 3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<ModelConfigIR>(c.text), c.expected) << c.text;
  }
}

// Blocks: absent, null and an empty list of named configurations stay apart.
TEST(IrRecords, ModelConfigBlocks) {
  // Each field prints "-" whether absent or null, but an empty namedConfig list stays []. The
  // array form accepts [null] with namedConfig left out, yet [] fails. In the last row the first
  // element lacks "model" and fails at its closing brace, column 49, before the empty second
  // element is reached.
  const Case cases[] = {
      {R"({})",
       R"(Block(- -))"},
      {R"({"defaultConfig": null, "namedConfig": null})",
       R"(Block(- -))"},
      {R"({"namedConfig": []})",
       R"(Block(- []))"},
      {R"([null])",
       R"(Block(- -))"},
      {R"([{"model": {"type": "openai", "modelName": "m"}, "prompt": 1}, [{"configName": "n", "model": ["modelRef", "r"], "prompt": 2}]])",
       R"(Block(Config(OpenAI("m" -) - 1 -) [Named("n" Config(ModelRef("r") - 2 -))]))"},
      {R"([])",
       R"(invalid length 0, expected struct ModelConfigBlockIR with 2 elements at line 1 column 2)"},
      {R"(5)",
       R"(invalid type: integer `5`, expected struct ModelConfigBlockIR at line 1 column 1)"},
      {R"([null, [], 3])",
       R"(trailing characters at line 1 column 12)"},
      {R"({"defaultConfig": null, "defaultConfig": null})",
       R"(duplicate field `defaultConfig` at line 1 column 39)"},
      {R"({"namedConfig": [], "namedConfig": []})",
       R"(duplicate field `namedConfig` at line 1 column 33)"},
      {R"({"namedConfig": [{"configName": "a", "prompt": 1}, {}]})",
       R"(missing field `model` at line 1 column 49)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<ModelConfigBlockIR>(c.text), c.expected) << c.text;
  }
}

// Named configurations: the configuration is read from the held entries after the
// object ends, where a provider tag may also be an index.
TEST(IrRecords, NamedConfigurationsAreReadFlat) {
  // configName may come anywhere and extra keys are ignored. A numeric provider tag is an index in
  // gemini, openai, groq, custom, modelRef order, so 1 is OpenAI and 4 is ModelRef. An index of 5,
  // a negative number or a fraction is rejected. A missing configName is reported before the
  // provider's unknown tag. A duplicate configName fails at the second key, but a duplicate model
  // fails only at the end. The array form is refused, and its position is column 0.
  const Case cases[] = {
      {R"({"configName": "fast", "model": {"type": "groq", "modelName": "g"}, "prompt": 1, "extra": [1, 2]})",
       R"(Named("fast" Config(Groq("g" -) - 1 -)))"},
      {R"({"model": {"type": "openai", "modelName": "m"}, "prompt": 1, "configName": "late"})",
       R"(Named("late" Config(OpenAI("m" -) - 1 -)))"},
      {R"({"configName": "a", "model": {"type": 1, "modelName": "m"}, "prompt": 1})",
       R"(Named("a" Config(OpenAI("m" -) - 1 -)))"},
      {R"({"configName": "a", "model": [0, "g", null], "prompt": 1})",
       R"(Named("a" Config(Gemini("g" -) - 1 -)))"},
      {R"({"configName": "a", "model": {"type": "openai", "modelName": "m"}, "prompt": 1, "toolProtocol": "native", "embedding": [4, "e"]})",
       R"(Named("a" Config(OpenAI("m" -) ModelRef("e") 1 "native")))"},
      {R"({"model": {"type": "nope"}, "prompt": 1})",
       R"(missing field `configName` at line 1 column 40)"},
      {R"({"configName": "a", "model": {"type": "openai", "modelName": "m"}, "model": {"type": "openai", "modelName": "m"}, "prompt": 1})",
       R"(duplicate field `model` at line 1 column 126)"},
      {R"({"configName": "a", "configName": "b"})",
       R"(duplicate field `configName` at line 1 column 32)"},
      {R"(["a"])",
       R"(invalid type: sequence, expected struct NamedModelConfigIR at line 1 column 0)"},
      {R"({"configName": "a", "model": {"type": 5, "modelName": "m"}, "prompt": 1})",
       R"(invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 72)"},
      {R"({"configName": "a", "model": {"type": -1, "modelName": "m"}, "prompt": 1})",
       R"(invalid type: integer `-1`, expected variant identifier at line 1 column 73)"},
      {R"({"configName": "a", "model": {"type": 1.5, "modelName": "m"}, "prompt": 1})",
       R"(invalid type: floating point `1.5`, expected variant identifier at line 1 column 74)"},
      {R"({"configName": "a", "model": {"type": "nope"}, "prompt": 1})",
       R"(unknown variant `nope`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at line 1 column 59)"},
      {R"({"configName": "a", "model": {"type": "openai", "modelName": "m", "modelName": "n"}, "prompt": 1})",
       R"(duplicate field `modelName` at line 1 column 97)"},
      {R"({"configName": "a", "model": null, "prompt": 1})",
       R"(invalid type: null, expected internally tagged enum ModelProviderIR at line 1 column 47)"},
      {R"({"configName": 1})",
       R"(invalid type: integer `1`, expected a string at line 1 column 16)"},
      {R"({"configName": "a", "prompt": 1})",
       R"(missing field `model` at line 1 column 32)"},
      {R"({"configName": "a", "model": {"type": "openai", "modelName": "m"}})",
       R"(missing field `prompt` at line 1 column 66)"},
      {R"({"configName": "a", "junk": [1 2], "model": {"type": "openai", "modelName": "m"}, "prompt": 1})",
       R"(expected `,` or `]` at line 1 column 32)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<NamedModelConfigIR>(c.text), c.expected) << c.text;
  }
}

TEST(IrRecords, ToolProtocolIsNativeOnlyForTheExactWord) {
  struct Row {
    std::string protocol;  // the JSON value of "toolProtocol", empty: key left out
    bool native;
  };
  // Only the exact lowercase word counts as native. Other cases, other words, the empty string,
  // null and a left-out key all do not.
  const Row rows[] = {{R"("native")", true},  {R"("Native")", false}, {R"("NATIVE")", false},
                      {R"("block")", false}, {R"("")", false},       {"null", false},
                      {"", false}};
  for (const Row& row : rows) {
    // The closing brace is left off so that the optional key can be appended before the brace is
    // added below.
    std::string text = R"({"model": ["modelRef", "m"], "prompt": null)";
    if (!row.protocol.empty()) text += R"(, "toolProtocol": )" + row.protocol;
    auto read = read_document<ModelConfigIR>(text + "}");
    // ASSERT stops the test when the read fails and prints the reader's error, because is_native
    // needs a read record.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->is_native(), row.native) << row.protocol;
  }
}

}  // namespace
}  // namespace tolvane::ir
