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

// The kind whose text `member` is `text`, if any.
std::optional<CallKind> kind_where(std::string_view CallKindTexts::*member, std::string_view text) {
  for (const CallKind kind : kCallKinds) {
    if (texts_of(kind).*member == text) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string_view call_intent_name(CallKind kind) { return texts_of(kind).call_intent; }
std::string_view result_intent_name(CallKind kind) { return texts_of(kind).result_intent; }
std::string_view native_prefix_word(CallKind kind) { return texts_of(kind).prefix_word; }

std::optional<CallKind> call_kind_of_intent(std::string_view name) {
  return kind_where(&CallKindTexts::call_intent, name);
}

std::optional<CallKind> call_kind_of_prefix(std::string_view word) {
  return kind_where(&CallKindTexts::prefix_word, word);
}

}  // namespace tolvane::session
