"""docs/agent-definition.md holds: its complete example runs, its partial listener shows the
answer as the module streams it, and its tables tell the truth about which fields are required."""

import asyncio
import contextvars
import copy
import json
import re
import textwrap
import threading
from pathlib import Path

import pytest
from _tolvane_sdk import TolvaneNative

DOC = Path(__file__).resolve().parents[2] / "docs" / "agent-definition.md"
TIMEOUT = 20


def doc_text():
    return DOC.read_text(encoding="utf-8")


def example_block(language, heading="Complete example", level=2):
    """The first fenced block of `language` after the heading of that level."""
    text = doc_text()
    start = text.index(f"\n{'#' * level} {heading}\n")
    match = re.compile(r"^```" + language + r"\n(.*?)^```$", re.M | re.S).search(text, start)
    return match.group(1)


def fenced_block_with(text, language="python"):
    """The fenced block of `language` that holds `text`, its indent (a list item's) taken off."""
    pattern = re.compile(r"^( *)```" + language + r"\n(.*?)^\1```$", re.M | re.S)
    blocks = [textwrap.dedent(m.group(2)) for m in pattern.finditer(doc_text()) if text in m.group(2)]
    assert len(blocks) == 1, f"{len(blocks)} blocks hold {text!r}"
    return blocks[0]


def answer(*text):
    return {"chat": {"text": list(text), "finish_reason": "stop"}}


def user_messages(server, index):
    body = json.loads(server.requests[index]["body"])
    return [m["content"] for m in body["messages"] if m["role"] == "user"]


@pytest.mark.asyncio
async def test_the_complete_example_runs(model_server, capsys):
    definition = example_block("json")
    program = {"__name__": "agent_definition_example"}
    exec(compile(example_block("python"), str(DOC), "exec"), program)
    model_server.script(
        answer('[tool_call: lookup_order]\norder_id: "A-1001"\n[/tool_call]'),
        answer('[workflow_call: cancel_and_notify]\norder_id: "A-1001"\n[/workflow_call]'),
        answer("[response_text]Your order A-1001 ", "is cancelled.[/response_text]"))
    agent = program["make_agent"](definition, "sk-test", model_server.openai_base_url)

    session = json.loads(await asyncio.wait_for(
        agent.run("Where is my order A-1001? Please cancel it.", None), TIMEOUT))

    first = json.loads(model_server.requests[0]["body"])
    assert first["model"] == "gpt-4o-mini" and first["temperature"] == 0.2
    assert user_messages(model_server, 0) == [
        '[binding]\n@@customer_name is "Ada Lovelace"\n[/binding]', "Where is my order A-1001? Please cancel it."]
    # The tool got its parameter: its answer is the order it looked up.
    assert user_messages(model_server, 1)[-1] == (
        "[result]\nname: lookup_order\nargs:\n  order_id: A-1001\nresult:\n"
        "  order_id: A-1001\n  status: shipped\n[/result]")
    # The workflow called both tools and answered with its last statement's value.
    assert user_messages(model_server, 2)[-1] == (
        "[result]\nname: workflow:cancel_and_notify\nargs:\n  order_id: A-1001\nresult:\n"
        "  order_id: A-1001\n  status: cancelled\n  customer_notified: true\n[/result]")
    assert program["ORDERS"]["A-1001"]["status"] == "cancelled"
    assert len(model_server.requests) == 3 and len(session["turns"]) == 3
    assert session["stack"] == ["support_agent"]
    printed = capsys.readouterr().out
    assert "(message to the owner of A-1001: Your order has been cancelled.)" in printed
    assert "Your order A-1001 is cancelled.\n" in printed


class Screen:
    """The listener example's UI: the text of each segment, changed only by its two calls."""

    def __init__(self):
        self.texts = {}
        self.replaced = 0

    def append(self, segment, text):
        self.texts[segment] = self.texts.get(segment, "") + text

    def replace(self, segment, text):
        self.texts[segment] = text
        self.replaced += 1


@pytest.mark.asyncio
async def test_the_partial_listener_example_shows_a_rewritten_segment(model_server):
    # One streamed event is one piece of the answer: the first ends inside the tool call's tag,
    # whose first letters show as text until the next piece makes the tag read. The second answer
    # begins with the first one's text, yet its first delta is its whole text.
    model_server.script(
        answer("Let me look that up.\n[tool_cal", "l: look",
               'up_order]\norder_id: "A-1001"\n[/tool_call]'),
        answer("[response_text]Let me look that up. It has ", "shipped.[/response_text]"))
    agent = TolvaneNative(example_block("json"))
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    agent.register_tool("lookup_order", lambda arguments: json.dumps({"status": "shipped"}))
    screen = Screen()
    program = {"__name__": "partial_listener_example", "agent": agent, "screen": screen}
    exec(compile(example_block("python", "on_intent_partial", level=3), str(DOC), "exec"), program)
    reports = []  # (text, delta, what the screen shows for the segment once the example heard it)

    def watched(kind, value, agent_name):
        program["view"].on_partial(kind, value, agent_name)
        if kind == "response_text":
            event = json.loads(value)
            reports.append((event["text"], event["delta"], screen.texts[event["segment"]]))

    agent.on_intent_partial(watched)
    await asyncio.wait_for(agent.run("Where is my order A-1001?", None), TIMEOUT)

    assert [shown for _, _, shown in reports] == [text for text, _, _ in reports]
    texts = [text for text, _, _ in reports]
    assert texts[-1] == "Let me look that up. It has shipped."
    # The stream rewrote the first answer's text, so its deltas joined are not that text.
    first = texts.index("Let me look that up.")
    assert any(not texts[k + 1].startswith(texts[k]) for k in range(first))
    assert "".join(delta for _, delta, _ in reports[:first + 1]) != texts[first]
    # The rewrite and the second answer, whose segment 0 starts again, replaced the text.
    assert screen.replaced >= 2 and len(model_server.requests) == 2


def add_named_config(agent):
    block = agent["modelConfig"][0]
    block["namedConfig"] = [dict(configName="cheap", **block["defaultConfig"])]


def add_children(agent):
    agent["components"][0]["children"] = {"kind": "only", "components": ["OrderCard"]}


def add_type(agent):
    agent["types"] = {"Address": {"isOutput": False, "properties": {
        "city": {"type": "string", "optional": False, "description": "the city"}}}}


# Where each record with a field table stands in the complete example, and what to add to the
# example first when it has none.
RECORDS = {
    "Agent": ((), None),
    "Model configuration block": (("modelConfig", 0), None),
    "Model configuration": (("modelConfig", 0, "defaultConfig"), None),
    "Model": (("modelConfig", 0, "defaultConfig", "model"), None),
    "Named model configuration": (("modelConfig", 0, "namedConfig", 0), add_named_config),
    "Tool": (("tools", 0), None),
    "Parameter declaration": (("tools", 0, "params", "order_id"), None),
    "Workflow": (("workflows", 0), None),
    "Helper": (("helpers", 0), None),
    "Component": (("components", 0), None),
    "Component action target": (("components", 0, "action", "onCancel", 0), None),
    "Component children": (("components", 0, "children"), add_children),
    "Custom intent": (("customIntents", 0), None),
    "Named type": (("types", "Address"), add_type),
    "Type property": (("types", "Address", "properties", "city"), add_type),
}


def field_tables(column_name="Required"):
    """{heading: [(key, "yes" / "no" / a condition)]} of the tables with that column."""
    tables, heading, column = {}, None, None
    for line in doc_text().splitlines():
        if line.startswith("#"):
            heading, column = line.lstrip("#").strip(), None
        elif line.startswith("|") and column is None:
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            column = cells.index(column_name) if column_name in cells else -1
        elif line.startswith("| `") and column is not None and column >= 0:
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            tables.setdefault(heading, []).append((cells[0].strip("`"), cells[column]))
        elif not line.startswith("|"):
            column = None
    return tables


def example_nodes(value):
    """Every expression node in a value, outermost first."""
    if isinstance(value, dict):
        if isinstance(value.get("type"), str):
            yield value
        for child in value.values():
            yield from example_nodes(child)
    elif isinstance(value, list):
        for child in value:
            yield from example_nodes(child)


def node_tables():
    """[(tag, keys)] of the table of the nodes the example uses."""
    text = doc_text()
    section = text[text.index("### Nodes used in the example"):text.index("### Other nodes")]
    rows = []
    for line in section.splitlines():
        match = re.match(r"\| `(\w+)` \| (.*?) \|", line)
        if match:
            rows.append((match.group(1), re.findall(r"`(\w+)`:", match.group(2))))
    return rows


def construction_error(agent):
    try:
        TolvaneNative(json.dumps(agent))
    except ValueError as error:
        return str(error)
    return None


def prompt_error(agent):
    """The error of building the system prompt, whose expression is read only then."""
    try:
        TolvaneNative(json.dumps(agent)).generate_prompt(None)
    except RuntimeError as error:
        return str(error)
    return None


def field_mistakes(example):
    """Rows of the record tables that the reader contradicts."""
    tables = field_tables()
    assert set(tables) == set(RECORDS), "every field table needs a place in RECORDS"
    wrong = []
    for heading, rows in tables.items():
        path, patch = RECORDS[heading]
        for key, required in rows:
            if required not in ("yes", "no"):
                continue  # required only for some kinds of the record
            agent = copy.deepcopy(example)
            if patch:
                patch(agent)
            record = agent
            for step in path:
                record = record[step]
            if key not in record:
                if required == "yes":
                    wrong.append(f"{heading}: required `{key}` is not in the example")
                continue
            del record[key]
            error = construction_error(agent)
            if (required == "yes") != (error is not None and f"missing field `{key}`" in error):
                wrong.append(f"{heading}: without `{key}`: {error}")
    return wrong


def node_mistakes(example):
    """Keys of the example's node kinds whose absence goes unnoticed. A workflow body is checked
    when the definition is read, the prompt when it is built."""
    wrong = []
    for tag, keys in node_tables():
        assert keys, tag
        for key in keys:
            agent = copy.deepcopy(example)
            bodies = [workflow["body"] for workflow in agent["workflows"]]
            in_body = next((n for n in example_nodes(bodies) if n["type"] == tag), None)
            prompt = agent["modelConfig"][0]["defaultConfig"]["prompt"]
            node = in_body or next(n for n in example_nodes(prompt) if n["type"] == tag)
            if key not in node:
                wrong.append(f"node {tag}: `{key}` is not in the example")
                continue
            del node[key]
            error = construction_error(agent) if in_body else prompt_error(agent)
            if error is None or f"missing field `{key}`" not in error:
                wrong.append(f"node {tag}: without `{key}`: {error}")
    return wrong


def session_mistakes(example):
    """Rows of the session document's tables that import_session contradicts."""
    session = json.loads(example_block("json", "The session document"))
    wrong = []
    for key, required in field_tables("Required on import")["The session document"]:
        document = copy.deepcopy(session)
        record = document if key in document else document["turns"][0]
        if key not in record:
            if required == "yes":
                wrong.append(f"session: required `{key}` is not in the example")
            continue
        del record[key]
        try:
            TolvaneNative(json.dumps(example)).import_session(json.dumps(document))
            error = None
        except RuntimeError as failure:
            error = str(failure)
        if (required == "yes") != (error is not None and f"missing field `{key}`" in error):
            wrong.append(f"session: without `{key}`: {error}")
    return wrong


def test_the_tables_say_which_fields_are_required():
    example = json.loads(example_block("json"))
    assert construction_error(example) is None
    assert field_mistakes(example) + node_mistakes(example) + session_mistakes(example) == []


def test_the_docs_state_the_bound_of_the_callback_threads():
    # The bound the docs give the pool of callback threads is the pool's own, and both the docs
    # and the README say what a plain callback that waits for another run costs.
    root = DOC.parents[1]
    source = (root / "src" / "runtime" / "blocking.h").read_text(encoding="utf-8")
    bound = re.search(r"kMaxBlockingThreads = (\d+);", source).group(1)
    readme = (root / "README.md").read_text(encoding="utf-8")
    for text in (doc_text(), readme):
        flat = " ".join(text.split())
        assert f"at most {bound}" in flat
        assert "waits for another run of the module holds its thread" in flat


def flat_doc():
    return " ".join(doc_text().split())


def test_the_docs_say_what_subclassing_raises():
    with pytest.raises(TypeError) as raised:
        type("MyAgent", (TolvaneNative,), {})
    assert f"`TypeError: {raised.value}`" in flat_doc()


def order_paragraph():
    flat = flat_doc()
    start = flat.index("- **Order.**")
    return flat[start:flat.index("- **Context.**", start)]


def test_the_order_paragraph_says_which_calls_it_covers():
    order = order_paragraph()
    for covered in ("tools (a workflow's included)", "`on_intent`", "middleware", "sub-engine",
                    "block protocol", '"toolProtocol": "native"', "one call at a time"):
        assert covered in order, covered
    assert "`on_intent_partial` is outside this order" in order


NATIVE_IR = json.dumps({
    "name": "agent", "tools": [{"name": name, "params": {}, "returns": "string"} for name in "ab"],
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "toolProtocol": "native",
                                       "prompt": {"type": "literal", "value": "p"}}}]})


@pytest.mark.asyncio
async def test_native_calls_take_their_turns_one_call_at_a_time(model_server):
    # As the order paragraph says: the hooks, the tool and the result's notifications of one call,
    # then the next call's, for two calls of one answer.
    model_server.script(
        {"chat": {"tool_calls": [{"index": 0, "id": "c1", "name": "tool_a", "arguments": "{}"},
                                 {"index": 1, "id": "c2", "name": "tool_b", "arguments": "{}"}],
                  "finish_reason": "tool_calls"}},
        answer("done"))
    agent = TolvaneNative(NATIVE_IR)
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    heard = []
    for name in "ab":
        agent.register_tool(name, lambda arguments, name=name: (heard.append(f"tool {name}"),
                                                                 '"ok"')[1])
    agent.on_intent(lambda intent, value, agent_name: heard.append(
        f"{intent} {json.loads(value).get('type') or json.loads(value).get('name')}"))
    await asyncio.wait_for(agent.run("hi", None), TIMEOUT)
    assert heard[:6] == ["tool_call a", "tool a", "tool_result a",
                         "tool_call b", "tool b", "tool_result b"], heard


HANDOFF_IR = json.dumps({
    "name": "agent", "helperHandoff": {"writer": "user"},
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "root"}}}],
    "helpers": [{"name": "writer", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "w"}}}]}]})
HELPER_CALL = "[helper_call: writer]\ninput: x\n[/helper]"


@pytest.mark.asyncio
async def test_a_handoff_helpers_answer_is_where_the_docs_say(model_server):
    # The helper's answer reaches on_intent under the helper's name and stays in the session
    # on_sub_engine_complete is handed; the parent's session keeps only the call.
    flat = flat_doc()
    assert "The parent's session keeps only the call" in flat
    assert "A run cancelled while a helper runs leaves the helper on the agent stack" in flat
    model_server.script(answer(HELPER_CALL), answer("[response_text]Written.[/response_text]"))
    agent = TolvaneNative(HANDOFF_IR)
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    intents, completed = [], []
    agent.on_intent(lambda intent, value, agent_name: intents.append((intent, agent_name)))
    agent.on_sub_engine_complete(lambda helper, session: completed.append(json.loads(session)))
    session = json.loads(await asyncio.wait_for(agent.run("go", None), TIMEOUT))
    assert [turn["model_response"] for turn in session["turns"]] == [HELPER_CALL]
    assert session["stack"] == ["agent"]
    assert ("response_text", "writer") in intents
    (helper_session,) = completed
    assert helper_session["turns"][-1]["model_response"] == "[response_text]Written.[/response_text]"


@pytest.mark.asyncio
async def test_the_docs_name_the_module_threads(model_server):
    # A tool's thread and a partial listener's, as threading names them.
    flat = flat_doc()
    assert "`tolvane-blocking_0`" in flat and "`tolvane-runtime_0`" in flat
    model_server.script(answer("[tool_call: lookup_order]\norder_id: \"A\"\n[/tool_call]"),
                        answer("[response_text]Done.[/response_text]"))
    agent = TolvaneNative(example_block("json"))
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    names = {}
    agent.register_tool("lookup_order", lambda arguments: (
        names.setdefault("tool", threading.current_thread().name), '"ok"')[1])
    agent.on_intent_partial(lambda *event: names.setdefault(
        "listener", threading.current_thread().name))
    await asyncio.wait_for(agent.run("hi", None), TIMEOUT)
    assert re.fullmatch(r"tolvane-blocking_\d+", names["tool"]), names
    assert re.fullmatch(r"tolvane-runtime_\d+", names["listener"]), names


def agent_ir(name, tools=()):
    return json.dumps({"name": name, "tools": list(tools), "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": "p"}}}]})


@pytest.mark.asyncio
async def test_a_tool_awaits_another_agents_run_as_the_docs_show(model_server):
    program = {"asyncio": asyncio, "contextvars": contextvars, "json": json}
    exec(compile(fenced_block_with("run_coroutine_threadsafe"), str(DOC), "exec"), program)
    model_server.script(answer('[tool_call: ask_expert]\nquestion: "Why?"\n[/tool_call]'),
                        answer("[response_text]Because.[/response_text]"),
                        answer("[response_text]Done.[/response_text]"))
    expert = TolvaneNative(agent_ir("expert"))
    expert.set_openai_driver("key", model_server.openai_base_url)
    expert.on_intent(program["keep_text"])
    program.update(expert=expert, loop=asyncio.get_running_loop())
    asking = TolvaneNative(agent_ir("asker", [{"name": "ask_expert", "returns": "string",
                                               "params": {"question": {"type": "string", "optional": False}}}]))
    asking.set_openai_driver("key", model_server.openai_base_url)
    asking.register_tool("ask_expert", program["ask_expert"])

    session = json.loads(await asyncio.wait_for(asking.run("Ask the expert.", None), TIMEOUT))

    assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
    assert user_messages(model_server, 1)[-1] == "Why?"
    assert user_messages(model_server, 2)[-1] == (
        "[result]\nname: ask_expert\nargs:\n  question: Why?\n"
        "result: Because.\n[/result]")
