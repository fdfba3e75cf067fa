/*
 * Checks two session helpers against tables of JSON cases: describe_input_parts, which turns a
 * parts list into text, and input_parts_from_value, which keeps a value as a parts list or rejects
 * it. Each description case is also put into a user ChatMessage, so content_to_text must give the
 * same text.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/read.h"
#include "json/write.h"
#include "session/chat_message.h"
#include "session/input_parts.h"

namespace tolvane::session {
namespace {

TEST(SessionInputParts, Description) {
  struct Case {
    std::string parts;  // a JSON array
    std::string expected;
  };
  // The expected texts fix the label of a non-text part: an empty or non-string name falls through
  // to path or mimeType, url comes before ref, and ref comes before data. A data key, even when
  // null, gives inline data, and a bare part is attached. Missing or empty text adds nothing,
  // texts join with a newline, and parts that are not objects or have an unknown or miscased type
  // are skipped.
  const Case cases[] = {
      {R"([{"type": "text", "text": "hi"}, {"type": "image", "path": "cat.png"}])", "hi\n[image: cat.png]"},
      {R"([{"type": "file", "name": "", "path": "a.pdf"}])", "[file: a.pdf]"},
      {R"([{"type": "file", "name": 5, "mimeType": "application/pdf"}])", "[file: application/pdf]"},
      {R"([{"type": "video", "url": "u", "ref": "r"}])", "[video: u]"},
      {R"([{"type": "image", "ref": "r", "data": "AAA"}])", "[image: r]"},
      {R"([{"type": "audio", "data": null}])", "[audio: inline data]"},
      {R"([{"type": "video"}])", "[video: attached]"},
      {R"([{"type": "text"}, {"type": "text", "text": ""}])", ""},
      {R"([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}])", "a\nb"},
      {R"([{"type": "Image", "path": "p"}, {"type": 1}, "s", {"type": "text", "text": "kept"}])", "kept"},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    const Json parts = *json::parse(c.parts);
    EXPECT_EQ(describe_input_parts(parts.get_ref<const Json::array_t&>()), c.expected) << c.parts;
    // A message carrying the parts describes them by the same rule.
    const ChatMessage message{ChatRole::User, MessageContent::Parts{parts.get<std::vector<Json>>()}};
    EXPECT_EQ(content_to_text(message), c.expected) << c.parts;
  }
}

TEST(SessionInputParts, FromValue) {
  struct Case {
    std::string input;
    std::string expected;  // the parts kept, or "none"
  };
  // Only an array whose elements are all objects with a known lowercase type is kept, unchanged
  // down to unknown keys and missing text; one bad element rejects the whole array.
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"type": "file", "name": "n", "owner": "o"}, {"type": "text"}])",
       R"([{"type":"file","name":"n","owner":"o"},{"type":"text"}])"},
      {R"([{"type": "Image", "path": "p"}])", "none"},
      {R"([{"type": "image", "path": "p"}, "s"])", "none"},
      {R"([{"path": "p"}])", "none"},
      {R"({"type": "text", "text": "a"})", "none"},
      {R"("text")", "none"},
      {"null", "none"},
  };
  for (const Case& c : cases) {
    const auto parts = input_parts_from_value(*json::parse(c.input));
    EXPECT_EQ(parts ? json::compact(Json(*parts)) : "none", c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tolvane::session
