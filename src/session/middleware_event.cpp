/*
 * Turns middleware events into the JSON values the hook receives. `event_json` writes "type" and
 * then visits the payload variant, where `put_members` picks each payload's members at compile
 * time and `context_json` writes the shared context. The helpers forward their record, so a copied
 * event keeps its fields and a moved event hands its strings and values over.
 */
#include "session/middleware_event.h"

#include <array>
#include <type_traits>
#include <utility>

namespace tolvane::session {
namespace {

// Indexed like MiddlewareEvent::Payload.
constexpr std::array<std::string_view, 6> kEventTypes = {"run_start", "run_complete", "llm_start",
                                                         "llm_end",   "intent",       "error"};

// Each conversion takes its record as it is given: copied from a record kept, moved out of one
// given over (a payload may hold a whole answer, and the event is dropped once converted).
template <class Text>
Json or_null(Text&& text) {
  // A missing system prompt or raw block is written as JSON null, so the key is always present.
  return text ? Json(*std::forward<Text>(text)) : Json(nullptr);
}

template <class T>
void put_if_present(Json& out, std::string_view key, T&& value) {
  // Unlike `or_null`, an absent provider setting leaves its key out of the context.
  if (value) out[std::string(key)] = *std::forward<T>(value);
}

template <class Context>
Json context_json(Context&& c) {
  Json out = Json::object();
  // Each line forwards a different member, so moving one member out leaves the others intact for
  // the lines after it.
  out["activeAgent"] = std::forward<Context>(c).active_agent;
  out["stack"] = Json(std::forward<Context>(c).stack);
  out["rootAgent"] = std::forward<Context>(c).root_agent;
  out["systemPrompt"] = or_null(std::forward<Context>(c).system_prompt);
  out["rawBlock"] = or_null(std::forward<Context>(c).raw_block);
  put_if_present(out, "model", std::forward<Context>(c).model);
  put_if_present(out, "provider", std::forward<Context>(c).provider);
  put_if_present(out, "config", std::forward<Context>(c).config);
  put_if_present(out, "url", std::forward<Context>(c).url);
  put_if_present(out, "headers", std::forward<Context>(c).headers);
  put_if_present(out, "api_key", std::forward<Context>(c).api_key);
  return out;
}

// The payload's members after "type", in their order.
template <class P>
void put_members(Json& out, P&& p) {
  using Payload = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<Payload, RunStartPayload> ||
                std::is_same_v<Payload, RunCompletePayload>) {
    out["session"] = std::forward<P>(p).session;
    out["context"] = context_json(std::forward<P>(p).context);
  } else if constexpr (std::is_same_v<Payload, LlmStartPayload>) {
    out["prompt"] = std::forward<P>(p).prompt;
    out["context"] = context_json(std::forward<P>(p).context);
  } else if constexpr (std::is_same_v<Payload, LlmEndPayload>) {
    out["response"] = std::forward<P>(p).response;
    out["context"] = context_json(std::forward<P>(p).context);
  } else if constexpr (std::is_same_v<Payload, IntentPayload>) {
    out["name"] = std::forward<P>(p).name;
    out["context"] = context_json(std::forward<P>(p).context);
    out["value"] = std::forward<P>(p).value;
  } else {
    // A payload type added to the variant but not handled above stops the build here.
    static_assert(std::is_same_v<Payload, ErrorPayload>);
    out["session"] = or_null(std::forward<P>(p).session);
    out["context"] = context_json(std::forward<P>(p).context);
    out["error"] = std::forward<P>(p).error;
  }
}

template <class Event>
Json event_json(Event&& event) {
  Json out = Json::object();
  // "type" is read and written before the visit moves the payload, so it leads the object.
  out["type"] = std::string(event.type());
  std::visit([&](auto&& p) { put_members(out, std::forward<decltype(p)>(p)); },
             std::forward<Event>(event).payload);
  return out;
}

}  // namespace

Json EventContext::to_json_value() const& { return context_json(*this); }
Json EventContext::to_json_value() && { return context_json(std::move(*this)); }

// The variant index selects the name, e.g. an `IntentPayload` (index 4) gives "intent";
// `kEventTypes` must follow the variant's order.
std::string_view MiddlewareEvent::type() const { return kEventTypes[payload.index()]; }

Json MiddlewareEvent::to_json_value() const& { return event_json(*this); }
Json MiddlewareEvent::to_json_value() && { return event_json(std::move(*this)); }

}  // namespace tolvane::session
