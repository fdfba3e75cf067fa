/*
 * Assembles the protocol part of the system prompt in a fixed order: rules, block list, one
 * section per declared kind, then constraints. presence_of computes all flags once from the agent
 * and the caller's flag. Each builder here reads only those flags, so a kind the agent does not
 * declare leaves no trace in the text. The per-kind sections come from the sections module and are
 * appended only when their flag is set.
 */
#include "engine/prompt/protocol_instructions.h"

#include <vector>

#include "engine/prompt/sections.h"
#include "engine/prompt/signatures.h"

namespace tolvane::engine {
namespace {

// What the agent declares, decided once: every rule, block entry, section and constraint below
// depends on these flags alone.
struct Presence {
  bool tools;
  bool workflows;
  bool helpers;
  // How many of tools, workflows and helpers are declared, from 0 to 3.
  int action_kinds;
  bool actions;
  bool components;
  bool custom_intents;
  // True only when the output declaration is present and is a non-empty object.
  bool schemas;
  bool context_keys_used;
};

Presence presence_of(const ir::AgentIR& agent, bool context_keys_used) {
  Presence p{};
  p.tools = !agent.tools.empty();
  p.workflows = !agent.workflows.empty();
  p.helpers = !agent.helpers.empty();
  // Each declared action family counts as one, so tools and helpers without workflows give 2.
  p.action_kinds = int(p.tools) + int(p.workflows) + int(p.helpers);
  p.actions = p.action_kinds >= 1;
  p.components = !agent.components.empty();
  // An absent list and an empty list both count as no custom intents.
  p.custom_intents = agent.customIntents && !agent.customIntents->empty();
  // An output that is missing, not an object, or an empty object gives no schema block entry,
  // section or constraint.
  p.schemas = agent.output && agent.output->is_object() && !agent.output->empty();
  p.context_keys_used = context_keys_used;
  return p;
}

std::string rules_section(const Presence& p) {
  // These three lines are always present, even for an agent that declares nothing.
  std::vector<std::string> lines = {
      "You are an execution engine. Respond only with valid protocol blocks.",
      "- Always use at least one protocol block.",
      "- If no action needed, use [response_text].",
  };
  if (p.actions) {
    lines.emplace_back(
        "- For actions: emit only action block(s) for that turn and stop. Wait for [result] before "
        "replying.");
  }
  if (p.components) lines.emplace_back("- For UI: emit [component] block(s) then [render_component].");
  // This line always comes last, after the conditional action and UI rules.
  lines.emplace_back("- Close every block. Never invent names or fields not listed.");
  return join_texts(lines, "\n");
}

std::string block_list_section(const Presence& p) {
  // The response_text entry always comes first, and the values line always closes the list.
  std::vector<std::string> entries = {"[response_text] plain text [/response_text]"};
  if (p.tools) entries.emplace_back("[tool_call: name] key: value per line [/tool_call]");
  if (p.workflows) entries.emplace_back("[workflow_call: name] key: value per line [/workflow_call]");
  // Helper calls close with "[/helper]", the closing tag the block scanner takes for them.
  if (p.helpers) entries.emplace_back("[helper_call: name] key: value per line [/helper]");
  if (p.components) {
    entries.emplace_back("[component: name, c_id:\"id\"] key: value per line [/component]");
    entries.emplace_back("[render_component] root: \"c_id\" [/render_component]");
  }
  if (p.custom_intents) entries.emplace_back("[custom: name] key: value per line [/custom]");
  if (p.schemas) entries.emplace_back("[schema: name] key: value per line [/schema]");
  entries.emplace_back("Values: string, number, boolean, null, [list of items], {object}");
  // Joining with "\n- " and prefixing one more "- " gives every entry its own bullet.
  return "\nBlocks:\n- " + join_texts(entries, "\n- ");
}

// Custom intents add no constraint line.
std::string constraints_section(const Presence& p) {
  std::vector<std::string> lines;
  // The no-mixing rule appears only with two or more action families, so tools alone get no such
  // line.
  if (p.action_kinds >= 2) {
    lines.emplace_back("- One action type per response. No mixing tool_call, workflow_call, helper_call.");
  }
  if (p.actions) lines.emplace_back("- No response_text in the same response as action blocks.");
  if (p.tools) lines.emplace_back("- Tool fields must match listed signatures.");
  if (p.workflows) lines.emplace_back("- Workflow fields must match listed signatures.");
  if (p.helpers) lines.emplace_back("- Helper fields must match listed signatures.");
  if (p.components) lines.emplace_back("- Components require c_id. UI must end with [render_component].");
  if (p.schemas) lines.emplace_back("- Schema output must match listed shape.");
  // The two @@symbol lines depend only on the caller's flag, not on anything the agent declares.
  if (p.context_keys_used) {
    lines.emplace_back(
        "- For any @@symbol in the system prompt, resolve it from the latest [binding] block "
        "before using it.");
    lines.emplace_back(
        "- Never output @@symbols in tool, workflow, helper, custom, schema, or response fields; "
        "output the resolved value.");
  }
  // An agent with no actions, components or schemas, and no context keys, gets no Constraints
  // heading and an empty text.
  if (lines.empty()) return {};
  return "\nConstraints:\n" + join_texts(lines, "\n");
}

}  // namespace

std::string protocol_instructions(const ir::AgentIR& agent, bool context_keys_used) {
  const Presence p = presence_of(agent, context_keys_used);
  const ir::TypeTable* types = agent.types ? &*agent.types : nullptr;
  std::string text = rules_section(p);
  text += block_list_section(p);
  // Sections follow a fixed order: tools, workflows, helpers, components, custom intents, schemas.
  if (p.tools) text += tools_section(agent, types);
  if (p.workflows) text += workflows_section(agent, types);
  if (p.helpers) text += helpers_section(agent, types);
  if (p.components) text += components_section(agent, types);
  if (p.custom_intents) text += custom_intents_section(agent, types);
  // Dereferencing the output is guarded by p.schemas, which is set only when the output is
  // present.
  if (p.schemas) text += schemas_section(*agent.output, types);
  text += constraints_section(p);
  return text;
}

}  // namespace tolvane::engine
