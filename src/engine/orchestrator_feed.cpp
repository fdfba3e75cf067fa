/*
 * Builds an agent's protocol orchestrator from its IR and routes the orchestrator's events.
 * configure_orchestrator enables block kinds and registers signatures, and returns an orchestrator
 * with no callbacks attached. push_pending_intent takes final events and queues them through the
 * guarded cell, dropping any that duplicate an intent already queued. deliver_partial_event takes
 * partial events and forwards them only while the current pass has a listener and its run is not
 * stopped.
 */
#include "engine/orchestrator_feed.h"

#include <utility>

#include "engine/state.h"

namespace tolvane::engine {

protocol::Orchestrator configure_orchestrator(const ir::AgentIR& ir) {
  protocol::Orchestrator orchestrator;
  // The type table is optional, so a null pointer is passed to every registration when the IR
  // carries none.
  const ir::TypeTable* types = ir.types ? &*ir.types : nullptr;
  // These five kinds are enabled for every agent, even one that declares no tools, workflows or
  // helpers.
  for (const char* kind :
       {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    orchestrator.enable_event(kind);
  }
  // The two component kinds are enabled only when at least one component is declared, so an agent
  // without components has neither.
  if (!ir.components.empty()) {
    orchestrator.enable_event("component");
    orchestrator.enable_event("render_component");
    for (const ir::ComponentIR& component : ir.components) {
      orchestrator.register_component(component, types);
    }
  }
  if (ir.customIntents) {
    for (const ir::CustomIntentIR& intent : *ir.customIntents) {
      // Each custom intent's own name becomes an enabled event kind, and its fields are registered
      // under that same name.
      orchestrator.enable_event(intent.name);
      orchestrator.register_custom_intent(intent.name, intent.fields, types);
    }
  }
  for (const ir::ToolIR& tool : ir.tools) orchestrator.register_tool(tool.name, tool.params, types);
  for (const ir::WorkflowIR& workflow : ir.workflows) {
    orchestrator.register_workflow(workflow.flowName, workflow.flowParams, types);
  }
  for (const ir::HelperIR& helper : ir.helpers) {
    orchestrator.register_schema(helper.name, helper.input, types);
  }
  // The output schema is registered only when the IR has one.
  if (ir.output) orchestrator.register_output_schema(*ir.output, types);
  return orchestrator;
}

// The kind and value are moved into the queue only when no intent with the same kind and an equal
// payload is already queued.
void push_pending_intent(Cell<PendingIntents>& pending, std::string kind, Json value) {
  // A broken queue drops the event: the callback runs inside a pass and has nobody to tell.
  pending.try_with(
      [&](PendingIntents& queue) { queue.push_unless_queued(std::move(kind), std::move(value)); });
}

bool partial_listening(const PassTarget* pass) {
  // A missing stop handle never blocks delivery; only a present handle that reports stopped does.
  return pass != nullptr && pass->listener != nullptr &&
         !(pass->stop != nullptr && pass->stop->stopped());
}

void deliver_partial_event(const std::string& agent, const PassTarget* pass,
                           const std::string& kind, const Json& value,
                           const protocol::TextDelta* delta) {
  if (!partial_listening(pass)) return;
  IntentPartialHandler& listener = *pass->listener;
  // A non-null delta selects the delta overload, and both calls pass the same stop handle on to
  // the listener.
  if (delta != nullptr) {
    listener.call_with_delta(kind, value, *delta, agent, pass->stop);
  } else {
    listener.call(kind, value, agent, pass->stop);
  }
}

}  // namespace tolvane::engine
