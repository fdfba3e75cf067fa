// Reading a large JSON object against reading an array of the same values: with hashed member
// lookup and growth that moves values, the object costs little more than the array (its keys
// are extra text to read), however many members it has.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/read.h"

namespace {

constexpr int kMembers = 50'000;
constexpr int kRounds = 11;

// The i-th value: an integer, a string or a small object, in turn.
std::string value_text(int i) {
  switch (i % 3) {
    case 0: return std::to_string(i);
    case 1: return "\"value " + std::to_string(i) + "\"";
    default: return "{\"n\":" + std::to_string(i) + ",\"ok\":true}";
  }
}

std::string object_text() {
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) text += ',';
    text += "\"key_" + std::to_string(i) + "\":" + value_text(i);
  }
  return text + "}";
}

std::string array_text() {
  std::string text = "[";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) text += ',';
    text += value_text(i);
  }
  return text + "]";
}

// Seconds to read `text`; exits when it does not read as a container of kMembers values.
double read_seconds(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  auto value = tolvane::json::parse(text);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!value || value->size() != static_cast<std::size_t>(kMembers)) {
    std::fprintf(stderr, "unexpected read result\n");
    std::exit(1);
  }
  return elapsed.count();
}

}  // namespace

int main() {
  const std::string object = object_text();
  const std::string array = array_text();
  // Rounds alternate between the two, so that both see the same machine; the best of each
  // counts.
  double object_seconds = 1e9;
  double array_seconds = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    object_seconds = std::min(object_seconds, read_seconds(object));
    array_seconds = std::min(array_seconds, read_seconds(array));
  }
  std::printf("object of %d members  %8.1f KB  %8.3f ms\n", kMembers,
              static_cast<double>(object.size()) / 1024.0, object_seconds * 1e3);
  std::printf("array of %d values    %8.1f KB  %8.3f ms\n", kMembers,
              static_cast<double>(array.size()) / 1024.0, array_seconds * 1e3);
  std::printf("object / array        %8.2fx\n", object_seconds / array_seconds);
  return 0;
}
