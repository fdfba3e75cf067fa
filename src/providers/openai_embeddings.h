#pragma once
// The vectors of an OpenAI embeddings response ("data": [{"embedding": [...]}, ...]).
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "providers/driver.h"

namespace tolvane::providers {

// The vector at data[0].embedding; further elements are ignored.
std::expected<Embedding, std::string> read_openai_embedding(const Json& response);

// One vector per element of "data", in array order (their "index" keys are not consulted).
std::expected<std::vector<Embedding>, std::string> read_openai_embeddings(const Json& response);

}  // namespace tolvane::providers
