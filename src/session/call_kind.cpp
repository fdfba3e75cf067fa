#include "session/call_kind.h"

#include <cstddef>

namespace tolvane::session {
namespace {

struct CallKindTexts {
  std::string_view call_intent;
  std::string_view result_intent;
  std::string_view prefix_word;
};

// In the order of the enumerators.
constexpr CallKindTexts kTexts[] = {
    {"tool_call", "tool_result", "tool"},
    {"workflow_call", "workflow_result", "workflow"},
    {"helper_call", "helper_result", "helper"},
};

const CallKindTexts& texts_of(CallKind kind) { return kTexts[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view call_intent_name(CallKind kind) { return texts_of(kind).call_intent; }
std::string_view result_intent_name(CallKind kind) { return texts_of(kind).result_intent; }
std::string_view native_prefix_word(CallKind kind) { return texts_of(kind).prefix_word; }

std::optional<CallKind> call_kind_of_intent(std::string_view name) {
  for (const CallKind kind : kCallKinds) {
    if (texts_of(kind).call_intent == name) return kind;
  }
  return std::nullopt;
}

std::optional<CallKind> call_kind_of_prefix(std::string_view word) {
  for (const CallKind kind : kCallKinds) {
    if (texts_of(kind).prefix_word == word) return kind;
  }
  return std::nullopt;
}

}  // namespace tolvane::session
