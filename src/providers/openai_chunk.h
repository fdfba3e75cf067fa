#pragma once
// The driver events of one OpenAI chat-completion chunk: answer text, tool calls assembled from
// their deltas, the finish reason and the token usage.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "providers/driver.h"

namespace tolvane::providers {

// One tool call being assembled from stream deltas.
struct PartialToolCall {
  std::string arguments;           // every delta's argument text, appended
  std::optional<std::string> id;   // the latest id seen
  std::optional<std::string> name; // the latest function name seen
};

// Tool calls by their index in the stream; drained in ascending index order.
using ToolCallMap = std::map<std::uint32_t, PartialToolCall>;

// Appends the events of `chunk` to `events`, in order: the text of the first choice's delta,
// then its refusal (answer text too), then (after applying its tool-call deltas to `calls`) its
// finish reason with the completed tool calls when the reason is "tool_calls", then the usage
// when the chunk has the key with a value other than null. The events and the tool calls take
// their texts out of the chunk.
void openai_chunk_events(Json&& chunk, ToolCallMap& calls, std::vector<DriverEvent>& events);

// Delivers the tool calls of `calls` as events, in index order, and empties it. Calls without
// both an id and a name cannot be answered and are dropped; with `drop_unfinished`, so are
// calls whose arguments do not read as one JSON object (the stream was cut short inside them).
void drain_tool_calls(ToolCallMap& calls, std::vector<DriverEvent>& events, bool drop_unfinished);

// A chunk that reports a failure instead of an answer: its "error" member, when present and not
// null, as the stream's error text.
std::optional<std::string> openai_stream_error(const Json& chunk);

// The members of a chunk that give events, read from its text without building the rest of it.
struct ChunkParts {
  std::optional<Json> error;                 // the "error" member, as it stands
  std::optional<Json> usage;                 // the "usage" member, as it stands
  std::optional<std::string> content;        // the first choice's delta text
  std::optional<std::string> refusal;        // the first choice's delta refusal text
  std::optional<Json> tool_calls;            // the first choice's delta tool calls, an array
  std::optional<std::string> finish_reason;  // the first choice's, when a string
};

// The parts of the chunk `text`, or nothing when the text is not a JSON object of the usual
// shape: invalid, nested deep, holding a member that gives events twice, or holding a skipped
// number or escape that the full reader might refuse. The caller then reads the whole value,
// which decides the line exactly as before.
std::optional<ChunkParts> read_chunk_parts(std::string_view text);

// The same events and error as for the whole value the parts were read from; the events take
// the text out of `parts`.
void openai_chunk_events(ChunkParts& parts, ToolCallMap& calls, std::vector<DriverEvent>& events);
std::optional<std::string> openai_stream_error(const ChunkParts& parts);

// The token counts of a "usage" value (any value; a non-object counts nothing).
session::TokenUsage openai_usage(const Json& usage);

}  // namespace tolvane::providers
