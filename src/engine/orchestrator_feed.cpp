#include "engine/orchestrator_feed.h"

#include <cstdint>
#include <utility>

#include "engine/state.h"
#include "json/equal.h"

namespace tolvane::engine {

protocol::Orchestrator configure_orchestrator(const ir::AgentIR& ir) {
  protocol::Orchestrator orchestrator;
  const ir::TypeTable* types = ir.types ? &*ir.types : nullptr;
  for (const char* kind :
       {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    orchestrator.enable_event(kind);
  }
  if (!ir.components.empty()) {
    orchestrator.enable_event("component");
    orchestrator.enable_event("render_component");
    for (const ir::ComponentIR& component : ir.components) {
      orchestrator.register_component(component, types);
    }
  }
  if (ir.customIntents) {
    for (const ir::CustomIntentIR& intent : *ir.customIntents) {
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
  if (ir.output) orchestrator.register_output_schema(*ir.output, types);
  return orchestrator;
}

void push_pending_intent(Cell<PendingIntents>& pending, std::string kind, Json value) {
  // A broken queue drops the event: the callback runs inside a pass and has nobody to tell.
  pending.try_with([&](PendingIntents& queue) {
    for (const PendingIntent& queued : queue) {
      if (queued.kind == kind && json::equal(queued.payload, value)) return;
    }
    queue.push_back(PendingIntent{std::move(kind), std::move(value)});
  });
}

namespace {

std::uint64_t segment_of(const Json& value) {
  const auto found = value.find("segment");
  if (found == value.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const std::int64_t segment = found->get<std::int64_t>();
    return segment < 0 ? 0 : static_cast<std::uint64_t>(segment);
  }
  return 0;
}

}  // namespace

void response_text_delta(const std::string& agent, Cell<protocol::PartialsTracker>& partials,
                         Cell<IntentPartialHandlerPtr>& slot, const std::string& kind,
                         const Json& value) {
  IntentPartialHandlerPtr listener;
  slot.try_with([&](IntentPartialHandlerPtr& held) { listener = held; });
  if (kind == "response_text" && value.is_object()) {
    const auto text = value.find("text");
    if (text != value.end() && text->is_string()) {
      const std::string& whole = text->get_ref<const std::string&>();
      const std::uint64_t segment = segment_of(value);
      // A broken map cannot tell what was reported: the whole text is new.
      std::string delta = whole;
      partials.try_with([&](protocol::PartialsTracker& map) {
        delta = protocol::text_delta(map, agent, kind, segment, whole);
      });
      if (listener) listener->call_with_delta(kind, value, std::move(delta), agent);
      return;
    }
  }
  if (listener) listener->call(kind, value, agent);
}

}  // namespace tolvane::engine
