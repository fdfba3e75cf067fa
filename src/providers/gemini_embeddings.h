#pragma once
// The vectors of Gemini embedding answers: embedContent's {"embedding": {"values": [...]}} and
// batchEmbedContents' {"embeddings": [{"values": [...]}, ...]}.
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "providers/driver.h"

namespace tolvane::providers {

std::expected<Embedding, std::string> read_gemini_embedding(const Json& response);

// One vector per element of "embeddings", in order; their number is not compared with the
// number of texts sent.
std::expected<std::vector<Embedding>, std::string> read_gemini_embeddings(const Json& response);

}  // namespace tolvane::providers
