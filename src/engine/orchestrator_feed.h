#pragma once
// The orchestrator of an agent and its callbacks: final events queue as pending intents,
// partial events go to the partial listener (a response text with its "delta", which the
// orchestrator works out).
#include <string>

#include "engine/cell.h"
#include "engine/host.h"
#include "ir/agent.h"
#include "json/value.h"
#include "protocol/orchestrator.h"

namespace tolvane::engine {

class PendingIntents;
struct PassTarget;

// The orchestrator of an agent: its block kinds enabled and its signatures registered, in the
// order the protocol parser expects them. No callbacks yet.
protocol::Orchestrator configure_orchestrator(const ir::AgentIR& ir);

// Queues a final event unless an equal one (same kind, json::equal payload) is queued.
void push_pending_intent(Cell<PendingIntents>& pending, std::string kind, Json value);

// Passes a partial event to the pass's listener, a response text with its "delta"; nothing
// outside a pass or once the feeding run is stopped.
void deliver_partial_event(const std::string& agent, const PassTarget* pass,
                           const std::string& kind, const Json& value,
                           const protocol::TextDelta* delta);

// Whether the pass has a listener to deliver to.
bool partial_listening(const PassTarget* pass);

}  // namespace tolvane::engine
