/*
 * Checks how single JSON texts are read into the IR record types and reduced to one-line
 * summaries, one table per record type. Each test walks an array of Case rows through
 * read_summary<T> and compares the returned string. That string is either the record's summary or
 * the reader's error message with its line and column. Records accept an object keyed by field
 * name and also an array in field order, so most tables pair a success in each form with failures
 * for wrong lengths and for missing, repeated or wrongly typed fields. Summaries print absent
 * optional text as "-".
 */
#include <gtest/gtest.h>

#include <string>

#include "ir_records_summary.h"

namespace tolvane::ir {
namespace {

// Each row is a whole JSON text read as one record, and the record's summary or the error text
// with its position.
struct Case {
  // The JSON given to read_summary; in the children table it is only the value spliced into a
  // component.
  std::string text;
  // Exact string read_summary must return: a summary such as Tool("t" - {} {} []), or an error
  // ending in "at line L column C".
  std::string expected;
};

// Tools: raw params and returns keep null; examples must be a list.
TEST(IrRecords, Tools) {
  // Summary order is name, description, params, returns, examples, which is also the array form's
  // element order, as the six-element row shows. The four-element array reads with empty examples,
  // so trailing optional elements may be left off. A sixth element is reported as trailing
  // characters at column 24, the 1 itself, not as a length error. Keys match case-sensitively: in
  // the "Name" row the field is reported missing at the closing brace, column 42, and in the
  // duplicate row the second "name" key ends at column 20. Unknown keys such as "extra" are
  // skipped whatever they hold.
  const Case cases[] = {
      {R"({"name": "t", "params": null, "returns": null})",
       R"(Tool("t" - null null []))"},
      {R"({"name": "t", "description": null, "params": {}, "returns": {}})",
       R"(Tool("t" - {} {} []))"},
      {R"({"returns": "string", "examples": [{"q": "x"}, 1], "params": {"q": {"type": "string", "optional": false}}, "description": "d", "name": "t"})",
       R"(Tool("t" "d" {"q":{"type":"string","optional":false}} "string" [{"q":"x"},1]))"},
      {R"({"name": "t", "params": {}, "returns": {}, "extra": {"deep": [[[{"a": null}]]]}})",
       R"(Tool("t" - {} {} []))"},
      {R"(["t", null, {}, {}])",
       R"(Tool("t" - {} {} []))"},
      {R"({"name": "t", "params": {}, "returns": {}, "examples": null})",
       R"(invalid type: null, expected a sequence at line 1 column 59)"},
      {R"({"name": "t", "params": {}, "returns": {}, "examples": {}})",
       R"(invalid type: map, expected a sequence at line 1 column 55)"},
      {R"(["t"])",
       R"(invalid length 1, expected struct ToolIR with 5 elements at line 1 column 5)"},
      {R"(["t", null, {}])",
       R"(invalid length 3, expected struct ToolIR with 5 elements at line 1 column 15)"},
      {R"(["t", "d", {}, {}, [], 1])",
       R"(trailing characters at line 1 column 24)"},
      {R"({"Name": "t", "params": {}, "returns": {}})",
       R"(missing field `name` at line 1 column 42)"},
      {R"({"name": "a", "name": "a"})",
       R"(duplicate field `name` at line 1 column 20)"},
      {R"({"name": "t", "params": {}})",
       R"(missing field `returns` at line 1 column 27)"},
      {R"({"name": 5, "params": {}, "returns": {}})",
       R"(invalid type: integer `5`, expected a string at line 1 column 10)"},
      {R"({"name": "t", "description": 1, "params": {}, "returns": {}})",
       R"(invalid type: integer `1`, expected a string at line 1 column 30)"},
      {R"("t")",
       R"(invalid type: string "t", expected struct ToolIR at line 1 column 3)"},
  };
  for (const Case& c : cases) {
    // Streaming the input makes a failing row name itself in the gtest output, and EXPECT_EQ being
    // non-fatal lets later rows still run.
    EXPECT_EQ(read_summary<ToolIR>(c.text), c.expected) << c.text;
  }
}

// Custom intents: "fields" is required but may be null.
TEST(IrRecords, CustomIntents) {
  // Fields has no default, so the array form needs name, description and fields. ["i", "d"] fails,
  // while ["i", "d", {"a": {}}] reads with empty examples. Intent summaries print name,
  // description, fields, examples.
  const Case cases[] = {
      {R"({"name": "i"})",
       R"(missing field `fields` at line 1 column 13)"},
      {R"({"name": "i", "fields": null})",
       R"(Intent("i" - null []))"},
      {R"(["i", "d", {"a": {}}])",
       R"(Intent("i" "d" {"a":{}} []))"},
      {R"({"name": "i", "fields": {}, "examples": [{"a": 1}]})",
       R"(Intent("i" - {} [{"a":1}]))"},
      {R"(["i", "d"])",
       R"(invalid length 2, expected struct CustomIntentIR with 4 elements at line 1 column 10)"},
      {R"([])",
       R"(invalid length 0, expected struct CustomIntentIR with 4 elements at line 1 column 2)"},
      {R"({"name": "i", "fields": {}, "description": "x", "description": "y"})",
       R"(duplicate field `description` at line 1 column 61)"},
      {R"(true)",
       R"(invalid type: boolean `true`, expected struct CustomIntentIR at line 1 column 4)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<CustomIntentIR>(c.text), c.expected) << c.text;
  }
}

// Components: the action map keeps the later list of a repeated name, at its first place.
TEST(IrRecords, ComponentsAndActionTargets) {
  // Component summaries show name, props, action map and children, with "-" for a null or absent
  // action or children. Action targets come as {"name", "params"} objects or ["name", params]
  // arrays, and a missing or null params prints as "-". In the repeated-"go" row the first list
  // holding Target "t" is dropped, and the later list is printed before "stop". An action must be
  // a map of lists: an array, an integer or a null list each fail, and an empty target array fails
  // the two-element length check.
  const Case cases[] = {
      {R"({"name": "c", "props": null})",
       R"(Component("c" null - -))"},
      {R"(["c", {}])",
       R"(Component("c" {} - -))"},
      {R"({"name": "c", "props": {}, "action": null, "children": null})",
       R"(Component("c" {} - -))"},
      {R"({"name": "c", "props": {}, "action": {"go": [{"name": "t"}], "stop": [], "go": [["u", {"x": 1}]]}})",
       R"(Component("c" {} {go:[Target("u" {"x":1})],stop:[]} -))"},
      {R"({"name": "c", "props": {}, "action": {"go": [["t"], {"name": "u", "params": null}]}})",
       R"(Component("c" {} {go:[Target("t" -),Target("u" -)]} -))"},
      {R"(["c"])",
       R"(invalid length 1, expected struct ComponentIR with 4 elements at line 1 column 5)"},
      {R"([])",
       R"(invalid length 0, expected struct ComponentIR with 4 elements at line 1 column 2)"},
      {R"({"props": {}})",
       R"(missing field `name` at line 1 column 13)"},
      {R"({"name": "c"})",
       R"(missing field `props` at line 1 column 13)"},
      {R"({"name": "c", "props": {}, "props": {}})",
       R"(duplicate field `props` at line 1 column 34)"},
      {R"({"name": "c", "props": {}, "action": []})",
       R"(invalid type: sequence, expected a map at line 1 column 37)"},
      {R"({"name": "c", "props": {}, "action": 1})",
       R"(invalid type: integer `1`, expected a map at line 1 column 38)"},
      {R"({"name": "c", "props": {}, "action": {"go": null}})",
       R"(invalid type: null, expected a sequence at line 1 column 48)"},
      {R"({"name": "c", "props": {}, "action": {"go": [[]]}})",
       R"(invalid length 0, expected struct ComponentActionTargetIR with 2 elements at line 1 column 47)"},
      {R"({"name": "c", "props": {}, "action": {"go": [{"params": 1}]}})",
       R"(missing field `name` at line 1 column 58)"},
      {R"({"name": "c", "props": {}, "action": {"go": [{"name": "t", "params": null, "params": 2}]}})",
       R"(duplicate field `params` at line 1 column 83)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<ComponentIR>(c.text), c.expected) << c.text;
  }
}

// Exactly 39 characters, so the child value always starts at column 40 and the errors below count
// from there. For example, {} reports its missing `kind` at column 41, the value's own closing
// brace, and 5 fails at column 40.
const std::string kChildrenPrefix = R"({"name": "c", "props": {}, "children": )";

// Each row is the value of "children" inside a component; errors of the variant
// are placed after the component, where its reader stood.
TEST(IrRecords, ComponentChildrenAreTaggedByKind) {
  // The kind tag selects the variant: "all" carries nothing and ignores extra keys like
  // components, while "only" needs a components list of strings. In array form the first element
  // is the tag and the rest are the variant's fields, so ["all", 1] has one element too many and
  // ["only"] one too few. Tag names are case-sensitive, and an empty object and an empty array
  // both report the tag itself as missing.
  const Case cases[] = {
      {R"({"kind": "all", "components": ["x"]})",
       R"(Component("c" {} - All))"},
      {R"({"components": ["a", "b"], "kind": "only"})",
       R"(Component("c" {} - Only(["a","b"])))"},
      {R"(["only", ["a"]])",
       R"(Component("c" {} - Only(["a"])))"},
      {R"(["all"])",
       R"(Component("c" {} - All))"},
      {R"(["all", 1])",
       R"(invalid length 1, expected 0 elements in sequence at line 1 column 50)"},
      {R"({"kind": "All"})",
       R"(unknown variant `All`, expected `all` or `only` at line 1 column 53)"},
      {R"({"kind": "only"})",
       R"(missing field `components` at line 1 column 56)"},
      {R"(["only"])",
       R"(invalid length 0, expected struct variant ComponentChildrenIR::Only with 1 element at line 1 column 48)"},
      {R"(["only", ["a"], ["b"]])",
       R"(invalid length 2, expected 1 element in sequence at line 1 column 62)"},
      {R"({"kind": "only", "components": [1]})",
       R"(invalid type: integer `1`, expected a string at line 1 column 75)"},
      {R"({"kind": "only", "components": null})",
       R"(invalid type: null, expected a sequence at line 1 column 76)"},
      {R"({"kind": "only", "components": ["a"], "components": ["b"]})",
       R"(duplicate field `components` at line 1 column 98)"},
      {R"({"kind": 1})",
       R"(invalid type: integer `1`, expected variant identifier at line 1 column 49)"},
      {R"({})",
       R"(missing field `kind` at line 1 column 41)"},
      {R"([])",
       R"(missing field `kind` at line 1 column 41)"},
      {R"({"kind": "all", "kind": "all"})",
       R"(duplicate field `kind` at line 1 column 61)"},
      {R"(5)",
       R"(invalid type: integer `5`, expected internally tagged enum ComponentChildrenIR at line 1 column 40)"},
      {R"("all")",
       R"(invalid type: string "all", expected internally tagged enum ComponentChildrenIR at line 1 column 44)"},
      {R"({"kind": "all", "extra": [1, })",
       R"(expected value at line 1 column 69)"},
  };
  for (const Case& c : cases) {
    // The appended brace closes the component object, so every row is read as a whole ComponentIR
    // rather than as the child value alone.
    EXPECT_EQ(read_summary<ComponentIR>(kChildrenPrefix + c.text + "}"), c.expected) << c.text;
  }
}

// Type declarations: a property map keeps the later declaration of a repeated name.
TEST(IrRecords, TypeDeclarations) {
  // Summaries print isOutput, the property map and the examples. Examples are read only from the
  // "@examples" key. A plain "examples" key, even holding 5, is ignored and leaves the list empty,
  // whereas a null "@examples" fails. In the mixed row b uses the property array form, and a's
  // second object replaces its first, description included. The array form may stop after
  // properties but not before.
  const Case cases[] = {
      {R"({"properties": {}})",
       R"(missing field `isOutput` at line 1 column 18)"},
      {R"({"isOutput": false})",
       R"(missing field `properties` at line 1 column 19)"},
      {R"({})",
       R"(missing field `isOutput` at line 1 column 2)"},
      {R"({"isOutput": true, "properties": {}})",
       R"(Decl(true {} []))"},
      {R"([true, {}])",
       R"(Decl(true {} []))"},
      {R"({"isOutput": true, "properties": {}, "examples": 5})",
       R"(Decl(true {} []))"},
      {R"({"isOutput": true, "properties": {"a": {"type": "string", "optional": false}, "b": ["int", true], "a": {"type": "int", "optional": true, "description": "x"}}, "@examples": [{"a": 1}]})",
       R"(Decl(true {a:Prop("int" true "x"),b:Prop("int" true -)} [{"a":1}]))"},
      {R"([true])",
       R"(invalid length 1, expected struct TypeDeclIR with 3 elements at line 1 column 6)"},
      {R"([])",
       R"(invalid length 0, expected struct TypeDeclIR with 3 elements at line 1 column 2)"},
      {R"({"isOutput": "yes", "properties": {}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 18)"},
      {R"({"isOutput": true, "properties": {}, "@examples": null})",
       R"(invalid type: null, expected a sequence at line 1 column 54)"},
      {R"({"isOutput": true, "properties": []})",
       R"(invalid type: sequence, expected a map at line 1 column 33)"},
      {R"({"isOutput": true, "properties": {"a": "string"}})",
       R"(invalid type: string "string", expected struct TypePropertyIR at line 1 column 47)"},
      {R"({"isOutput": true, "isOutput": true})",
       R"(duplicate field `isOutput` at line 1 column 29)"},
      {R"({"isOutput": true, "properties": {}, "@examples": [], "@examples": []})",
       R"(duplicate field `@examples` at line 1 column 65)"},
      {R"("T")",
       R"(invalid type: string "T", expected struct TypeDeclIR at line 1 column 3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<TypeDeclIR>(c.text), c.expected) << c.text;
  }
}

// Type properties: "description" may be left off the array form.
TEST(IrRecords, TypeProperties) {
  // Prop prints type, optional flag and description, with "-" when the description is null or left
  // out. The type slot accepts any JSON, null and objects included. In the row with three integers
  // only the description 2 is reported, at column 46, because the integer type passed. A fourth
  // array element is trailing characters rather than a length error.
  const Case cases[] = {
      {R"({"optional": false})",
       R"(missing field `type` at line 1 column 19)"},
      {R"({"type": "string"})",
       R"(missing field `optional` at line 1 column 18)"},
      {R"({"type": null, "optional": true})",
       R"(Prop(null true -))"},
      {R"({"type": "string", "optional": true, "description": null})",
       R"(Prop("string" true -))"},
      {R"(["string", false])",
       R"(Prop("string" false -))"},
      {R"([{"type": "array", "items": "int"}, false, "d"])",
       R"(Prop({"type":"array","items":"int"} false "d"))"},
      {R"(["string"])",
       R"(invalid length 1, expected struct TypePropertyIR with 3 elements at line 1 column 10)"},
      {R"(["string", false, "d", 1])",
       R"(trailing characters at line 1 column 24)"},
      {R"({"type": 1, "optional": true, "description": 2})",
       R"(invalid type: integer `2`, expected a string at line 1 column 46)"},
      {R"({"type": "string", "optional": "no"})",
       R"(invalid type: string "no", expected a boolean at line 1 column 35)"},
      {R"({"type": 1, "type": 2})",
       R"(duplicate field `type` at line 1 column 18)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<TypePropertyIR>(c.text), c.expected) << c.text;
  }
}

// Workflows: "flowParams" defaults to null but stands before the required "returns";
// body statements are expression nodes, named here by their tags.
TEST(IrRecords, Workflows) {
  // Workflow summaries print name, flowParams, returns, description, the tags of the body
  // statements, tools, examples. The array form takes flowName, flowParams, returns, description,
  // so ["w", {}, {}, null] reads with empty lists. Body nodes accept an object with a "type" tag
  // or an array with the tag first. An integer tag is taken as a variant index: 25 is one past the
  // last of the 25 names in the unknown-variant row, hence 0 <= i < 25. An entry in tools is
  // checked like a top-level ToolIR, so {"name": "t"} lacks params.
  const Case cases[] = {
      {R"({"flowName": "w", "returns": {}})",
       R"(Workflow("w" null {} - [] [] []))"},
      {R"({"flowName": "w", "flowParams": null, "returns": null})",
       R"(Workflow("w" null null - [] [] []))"},
      {R"(["w", {}, {}, null])",
       R"(Workflow("w" {} {} - [] [] []))"},
      {R"({"flowName": "w", "description": "d", "flowParams": {"q": {"type": "string", "optional": false}}, "returns": "string", "body": [{"type": "variableDeclaration", "name": "x", "value": ["varRef", "q"]}, ["return", {"type": "varRef", "value": "x"}]], "tools": [["search", null, {}, {}]], "examples": [{"q": "a"}]})",
       R"(Workflow("w" {"q":{"type":"string","optional":false}} "string" "d" [variableDeclaration,return] [Tool("search" - {} {} [])] [{"q":"a"}]))"},
      {R"({"flowName": "w"})",
       R"(missing field `returns` at line 1 column 17)"},
      {R"({"returns": {}})",
       R"(missing field `flowName` at line 1 column 15)"},
      {R"(["w"])",
       R"(invalid length 2, expected struct WorkflowIR with 7 elements at line 1 column 5)"},
      {R"(["w", {}])",
       R"(invalid length 2, expected struct WorkflowIR with 7 elements at line 1 column 9)"},
      {R"(["w", {}, {}])",
       R"(invalid length 3, expected struct WorkflowIR with 7 elements at line 1 column 13)"},
      {R"([])",
       R"(invalid length 0, expected struct WorkflowIR with 7 elements at line 1 column 2)"},
      {R"({"flowName": "w", "returns": {}, "body": [], "body": [})",
       R"(duplicate field `body` at line 1 column 51)"},
      {R"({"flowName": "w", "returns": {}, "body": null})",
       R"(invalid type: null, expected a sequence at line 1 column 45)"},
      {R"({"flowName": "w", "returns": {}, "description": 3})",
       R"(invalid type: integer `3`, expected a string at line 1 column 49)"},
      {R"({"flowName": "w", "returns": {}, "body": [{"type": "nope"}]})",
       R"(unknown variant `nope`, expected one of `literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, `array`, `inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, `return`, `variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, `helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression` at line 1 column 57)"},
      {R"({"flowName": "w", "returns": {}, "body": [{"type": "return"}]})",
       R"(missing field `value` at line 1 column 61)"},
      {R"({"flowName": "w", "returns": {}, "body": [{"type": "expression", "value": {"type": 25, "value": 1}}]})",
       R"(invalid value: integer `25`, expected variant index 0 <= i < 25 at line 1 column 100)"},
      {R"({"flowName": "w", "returns": {}, "tools": [{"name": "t"}]})",
       R"(missing field `params` at line 1 column 56)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<WorkflowIR>(c.text), c.expected) << c.text;
  }
}

// Helpers: null "customIntents" is none, an empty list stays a list.
TEST(IrRecords, Helpers) {
  // Helper summaries print ten slots: name, description, modelConfig, input, output, context,
  // tools, workflows, customIntents, examples. Only name is required, and ["h", null] reads with
  // every later slot defaulted. customIntents prints "-" when missing or null but [] for an empty
  // list, while tools cannot be null. Nested workflows and intents follow their own rules, so a
  // workflow without returns fails inside the helper.
  const Case cases[] = {
      {R"({"name": "h"})",
       R"(Helper("h" - [] - - - [] [] - []))"},
      {R"({"name": "h", "input": null, "output": null, "context": null})",
       R"(Helper("h" - [] - - - [] [] - []))"},
      {R"({"name": "h", "customIntents": null})",
       R"(Helper("h" - [] - - - [] [] - []))"},
      {R"({"name": "h", "customIntents": []})",
       R"(Helper("h" - [] - - - [] [] [] []))"},
      {R"(["h", null])",
       R"(Helper("h" - [] - - - [] [] - []))"},
      {R"({"name": "h", "description": "d", "modelConfig": [{}], "input": {"kind": "direct", "type": "string"}, "output": "string", "context": {}, "tools": [["t", null, {}, {}]], "workflows": [{"flowName": "w", "returns": {}}], "customIntents": [{"name": "i", "fields": {}}], "examples": [{"q": 1}]})",
       R"(Helper("h" "d" [Block(- -)] {"kind":"direct","type":"string"} "string" {} [Tool("t" - {} {} [])] [Workflow("w" null {} - [] [] [])] [Intent("i" - {} [])] [{"q":1}]))"},
      {R"({"name": "h", "tools": null})",
       R"(invalid type: null, expected a sequence at line 1 column 27)"},
      {R"(["h"])",
       R"(invalid length 1, expected struct HelperIR with 10 elements at line 1 column 5)"},
      {R"([])",
       R"(invalid length 0, expected struct HelperIR with 10 elements at line 1 column 2)"},
      {R"(["h", null, [], null, null, null, [], [], null, [], 1])",
       R"(trailing characters at line 1 column 53)"},
      {R"({"name": "h", "name": "h"})",
       R"(duplicate field `name` at line 1 column 20)"},
      {R"({"name": "h", "examples": {}})",
       R"(invalid type: map, expected a sequence at line 1 column 26)"},
      {R"({"name": "h", "workflows": [{"flowName": "w"}]})",
       R"(missing field `returns` at line 1 column 45)"},
      {R"(5)",
       R"(invalid type: integer `5`, expected struct HelperIR at line 1 column 1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary<HelperIR>(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tolvane::ir
