"""Seeded random conversations against the loopback model server.

Each seed makes one agent object and plays three to eight turns with it: OpenAI-compatible or
Gemini, block or native tool protocol, answers drawn at random from plain text, parallel tool
calls under every finish reason, calls cut short, empty answers, helper calls, error statuses,
calls skipped by the hooks, empty input, cancellations mid-stream and mid-tool, and sessions
exported and imported between turns. Every request the engine sends is held to what the
strictest real services accept, and a few rules of behaviour are checked along the way.

A failure names the seed, the rule and the request. To replay one conversation:
    TOLVANE_CONVERSATION_SEED=17 pytest tests/python/test_conversations.py
and to play more of them than the usual set: TOLVANE_CONVERSATIONS=500.
"""

import asyncio
import itertools
import json
import os
import random
import threading

import pytest

pydantic = pytest.importorskip("pydantic")
pytest.importorskip("openai")
pytest.importorskip("google.genai")

from _tolvane_sdk import TolvaneNative  # noqa: E402
from fakes import sdk_wire  # noqa: E402

SEED_ENV = "TOLVANE_CONVERSATION_SEED"
COUNT_ENV = "TOLVANE_CONVERSATIONS"
GROUPS = [("openai", "block"), ("openai", "native"), ("gemini", "block"), ("gemini", "native")]
# How long one run may take; a run that waits on nothing scripted fails instead of hanging.
TIMEOUT = 10
CONVERSATION_TIMEOUT = 50
# A failed turn keeps about the first KiB of its error in the session; the rest of a provider's
# error page must not travel with every later request.
ERROR_TEXT_LIMIT = 1024 + 64
HUGE_ERROR = "<html><body><h1>503 Service Unavailable</h1>" + "The upstream is overloaded. " * 250 + \
    "</body></html>"

# ---- the rules ----------------------------------------------------------------------------------

OPENAI_SDK = "the OpenAI SDK's request type refuses the body"
ENDS_WITH_ASSISTANT = "the request ends with an assistant message"
CALLS_UNANSWERED = "tool calls not answered right after their assistant message"
STRAY_TOOL_RESULT = "a tool result that answers no call of the assistant message before it"
USER_AFTER_TOOLS = "a user message right after tool results"
EMPTY_ASSISTANT = "an empty assistant message without tool calls"
ERROR_BODY = "a provider error body carried in the history"
GEMINI_SDK = "google-genai's request types refuse the body"
GEMINI_SDK_DIFFERS = "google-genai's own client writes another request"
GEMINI_ORDER = "Gemini contents must start with a user turn and alternate user/model"
GEMINI_ENDS_WITH_MODEL = "the Gemini request ends with a model turn"
GEMINI_EMPTY = "a Gemini content without parts or with an empty text part"
GEMINI_CALLS_UNANSWERED = "Gemini function calls not answered, in order, by the next user turn"
GEMINI_ID = "an \"id\" sent to Gemini"
GEMINI_EMPTY_INPUT = "a Gemini run with empty input and nothing else to send must fail at once with ValueError"
OPENAI_EMPTY_INPUT = "an OpenAI-compatible run with empty input must send it"
RUN_FAILED = "the run failed though nothing scripted for it fails"
NOT_REACHED = "the run never reached the stream or tool it was to be cancelled in"
IMPORT_AFTER_CANCEL = "import_session right after a cancel raised"
SENT_AFTER_CANCEL = "a cancelled run sent a request after its cancel"
SESSION_AFTER_CANCEL = "the next run does not start from the session exported right after the cancel"
FRESH_OBJECT_DIFFERS = "a fresh object importing the exported session sends another request"
CUT_CALL_RAN = "a tool call cut short (\"length\" or no finish reason) reached the tool"
NOT_JSON = "the request body is not JSON"


class Violation(Exception):
    def __init__(self, rule, detail):
        super().__init__(f"{rule}: {detail}")
        self.rule = rule
        self.detail = detail


def brief(value, limit=160):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


def refusal(error):
    return brief(str(error).strip().splitlines()[0] if str(error).strip() else repr(error), 300)


def check_error_text(text, where):
    start = text.find("(request error:")
    if start >= 0 and len(text[start:].encode()) > ERROR_TEXT_LIMIT:
        raise Violation(ERROR_BODY, f"{where} carries {len(text[start:].encode())} bytes of error text "
                                    f"(at most about 1 KiB): {brief(text[start:], 80)}")


def message_text(message):
    content = message.get("content")
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return content if isinstance(content, str) else ""


def check_openai_body(body):
    messages = body["messages"]
    for index, message in enumerate(messages):
        check_error_text(message_text(message), f"message {index} ({message['role']})")
    if messages and messages[-1]["role"] == "assistant":
        raise Violation(ENDS_WITH_ASSISTANT, f"last message {brief(messages[-1])}")
    index = 0
    while index < len(messages):
        message = messages[index]
        role = message["role"]
        if role == "tool":
            raise Violation(STRAY_TOOL_RESULT, f"message {index} answers {message.get('tool_call_id')!r} "
                                               f"after a {messages[index - 1]['role']} message")
        calls = message.get("tool_calls") or [] if role == "assistant" else []
        if role == "assistant" and not calls and message.get("content") in (None, ""):
            raise Violation(EMPTY_ASSISTANT, f"message {index}: {brief(message)}")
        if not calls:
            index += 1
            continue
        ids = [call["id"] for call in calls]
        end = index + 1
        while end < len(messages) and messages[end]["role"] == "tool":
            end += 1
        answered = [m.get("tool_call_id") for m in messages[index + 1:end]]
        stray = [a for a in answered if a not in ids]
        if stray:
            raise Violation(STRAY_TOOL_RESULT, f"messages {index + 1}..{end - 1} answer {stray}, "
                                               f"message {index} called {ids}")
        if sorted(answered) != sorted(ids) or len(set(ids)) != len(ids):
            raise Violation(CALLS_UNANSWERED, f"message {index} called {ids}, the tool messages after it "
                                              f"answer {answered}")
        if end < len(messages) and messages[end]["role"] != "assistant":
            raise Violation(USER_AFTER_TOOLS, f"message {end} ({messages[end]['role']}) follows the results of "
                                              f"message {index}: {brief(messages[end])}")
        index = end
    try:
        sdk_wire.check_openai_chat(body)
    except (pydantic.ValidationError, AssertionError) as error:
        raise Violation(OPENAI_SDK, refusal(error)) from None


def keys_named(name, value, path):
    """The paths of every key `name` in `value`, leaving out the data of calls and responses."""
    found = []
    if isinstance(value, dict):
        for key, item in value.items():
            if key == name:
                found.append(f"{path}.{key}")
            if key not in ("args", "response"):
                found += keys_named(name, item, f"{path}.{key}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            found += keys_named(name, item, f"{path}[{index}]")
    return found


def part_names(content, kind):
    return [part[kind]["name"] for part in content["parts"] if kind in part]


def check_gemini_body(body):
    contents = body["contents"]
    if not contents:
        raise Violation(GEMINI_ORDER, "no contents at all")
    for index, content in enumerate(contents):
        parts = content.get("parts")
        if not parts:
            raise Violation(GEMINI_EMPTY, f"content {index} ({content.get('role')}) has no parts")
        for part in parts:
            if "text" in part and part["text"] == "":
                raise Violation(GEMINI_EMPTY, f"content {index} ({content.get('role')}) holds {brief(part)}")
            if "text" in part:
                check_error_text(part["text"], f"content {index} ({content.get('role')})")
    roles = [content.get("role") for content in contents]
    if roles[0] != "user" or any(a == b for a, b in zip(roles, roles[1:])):
        raise Violation(GEMINI_ORDER, f"roles {roles}")
    if roles[-1] == "model":
        raise Violation(GEMINI_ENDS_WITH_MODEL, f"last content {brief(contents[-1])}")
    for index, content in enumerate(contents):
        calls = part_names(content, "functionCall")
        answers = part_names(content, "functionResponse")
        if answers and (index == 0 or part_names(contents[index - 1], "functionCall") != answers):
            before = part_names(contents[index - 1], "functionCall") if index else []
            raise Violation(GEMINI_CALLS_UNANSWERED, f"content {index} answers {answers}, the model turn "
                                                     f"before it called {before}")
        following = part_names(contents[index + 1], "functionResponse") if index + 1 < len(contents) else calls
        if calls and following != calls:
            raise Violation(GEMINI_CALLS_UNANSWERED, f"content {index} calls {calls}, content {index + 1} "
                                                     f"answers {following}")
    ids = keys_named("id", contents, "contents")
    if ids:
        raise Violation(GEMINI_ID, ", ".join(ids))
    try:
        sdk_wire.check_gemini_chat(body)
    except (pydantic.ValidationError, AssertionError) as error:
        raise Violation(GEMINI_SDK, refusal(error)) from None


def is_gemini(path):
    return ":streamGenerateContent" in path


def check_body(path, body):
    """Raises a Violation naming the first rule the request breaks."""
    (check_gemini_body if is_gemini(path) else check_openai_body)(body)


# ---- the generator ------------------------------------------------------------------------------

class Turn:
    def __init__(self, text):
        self.input = text
        self.answers = []  # scripted responses, in the order the engine is to take them
        self.kinds = []  # what they are, for the failure message
        self.cancel = None  # "stream" or "tool"
        self.cancel_at = None  # the index of the answer the run is cancelled in
        self.let_go_at_cancel = False  # the stream ends or the tool returns as the cancel comes
        self.import_at_cancel = False  # import_session right after the cancel
        self.may_fail = False  # an error status no hook swallows
        self.reference = False  # compare with a fresh object importing the session first
        self.after = None  # "roundtrip" or "switch": export and import once the turn is over

    def summary(self):
        parts = [repr(self.input[:12])] + self.kinds
        if self.cancel:
            parts.append(f"cancel {self.cancel} in answer {self.cancel_at}"
                         + (", let go at the cancel" if self.let_go_at_cancel else "")
                         + (", import_session" if self.import_at_cancel else ""))
        if self.reference:
            parts.append("fresh object compared")
        if self.after:
            parts.append(self.after)
        return " ".join(parts)


class Planner:
    """Draws one conversation from its seed; the draw never depends on what the engine does."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.provider, self.mode = GROUPS[seed % len(GROUPS)]
        self.native = self.mode == "native"
        self.serial = itertools.count(1)
        # Each empty answer costs the engine's 250 ms pause before asking again.
        self.empty_budget = 1 if self.rng.random() < 0.15 else 0

    def turns(self):
        count = self.rng.randint(3, 8)
        turns = []
        for t in range(count):
            turns.append(self.turn(t, t == count - 1, bool(turns) and turns[-1].cancel is not None))
        return turns

    def turn(self, t, last, after_cancel):
        rng = self.rng
        turn = Turn("" if not after_cancel and rng.random() < 0.12 else f"Question {t}: where is order A-{t}?")
        if self.provider == "gemini" and turn.input == "":
            return turn
        turn.reference = "cancel" if after_cancel else t > 0 and rng.random() < 0.15
        choice = rng.random()
        if not last and choice < 0.12:
            self.cancelled_turn(turn, "stream")
        elif not last and choice < 0.22:
            self.cancelled_turn(turn, "tool")
        else:
            self.chain(turn)
        turn.after = None if turn.cancel else rng.choices([None, "roundtrip", "switch"], [0.8, 0.1, 0.1])[0]
        return turn

    def add(self, turn, kind, response):
        turn.kinds.append(kind)
        turn.answers.append(response)

    def chain(self, turn):
        rng = self.rng
        for depth in range(4):
            choice = rng.random()
            if depth == 3 or choice < 0.3:
                self.add(turn, "text", self.text_answer("Order A-1 has shipped."))
                return
            if choice < 0.62:
                self.calls_answer(turn)
            elif choice < 0.72:
                self.helper_answer(turn)
            elif choice < 0.8 and self.native and self.provider == "openai":
                self.cut_answer(turn)
            elif choice < 0.9:
                self.error_answer(turn)
                return
            elif self.empty_budget:
                self.empty_budget -= 1
                self.add(turn, "empty", self.stream([], [], self.finish("stop")))
            else:
                self.add(turn, "text", self.text_answer("Anything else?"))
                return

    def cancelled_turn(self, turn, how):
        rng = self.rng
        if rng.random() < 0.35:
            self.calls_answer(turn, skips=False, finish=self.calls_finish())
        turn.cancel, turn.cancel_at = how, len(turn.answers)
        turn.let_go_at_cancel = rng.random() < 0.5
        turn.import_at_cancel = rng.random() < 0.5
        if how == "tool":
            calls = [self.tool_call()] if self.native and rng.random() < 0.4 else []
            calls.append({"name": "tool_hold", "args": {"key": f"k{next(self.serial)}"}})
            self.add(turn, f"calls({len(calls)}, the last one blocks)",
                     self.stream([], calls, self.calls_finish()))
        else:
            self.add(turn, "held stream", self.held_stream())
        self.add(turn, "text", self.text_answer("Never read."))

    # ---- answers ----

    def finish(self, kind):
        """A finish reason of this provider: "stop", "tool_calls", "length" or None."""
        if kind is None or self.provider == "openai":
            return kind
        return {"stop": "STOP", "tool_calls": "STOP", "length": "MAX_TOKENS"}[kind]

    def calls_finish(self):
        """How a model closes an answer that calls something, ordinarily."""
        return self.finish("tool_calls" if self.native else "stop")

    def any_finish(self, calls=False):
        first = "tool_calls" if calls and self.native else "stop"
        return self.finish(self.rng.choice([first, first, "stop", "length", None]))

    def pieces(self, text):
        if len(text) < 4:
            return [text]
        cuts = sorted(self.rng.sample(range(1, len(text)), min(2, len(text) - 1)))
        return [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]

    def text_answer(self, text):
        return self.stream(self.pieces(f"[response_text]{text}[/response_text]" if not self.native else text),
                           [], self.any_finish())

    def tool_call(self, skip=None):
        serial = next(self.serial)
        value = f"A-{serial}" if skip is None else f"skip:{skip}:A-{serial}"
        if self.rng.random() < 0.5:
            return {"name": "tool_lookup", "args": {"order_id": value}}
        return {"name": "tool_notify", "args": {"text": value}}

    def calls_answer(self, turn, skips=True, finish=None):
        rng = self.rng
        count = rng.choice([1, 1, 2, 3])
        skipping = rng.random() if skips else 1.0
        calls = []
        for _ in range(count):
            skip = skipping < 0.15 or (skipping < 0.35 and rng.random() < 0.5)
            calls.append(self.tool_call(rng.choice(["intent", "middleware"]) if skip else None))
        text = ["Let me check."] if rng.random() < 0.3 else []
        finish = finish if finish is not None else self.any_finish(calls=True)
        skipped = sum("skip:" in json.dumps(call["args"]) for call in calls)
        self.add(turn, f"calls({count}, {skipped} skipped, {finish})", self.stream(text, calls, finish))

    def cut_answer(self, turn):
        rng = self.rng
        calls = [self.tool_call()] if rng.random() < 0.5 else []
        calls.append({"name": "tool_lookup", "raw": rng.choice(['{"order_id": "A-', "{", '{"order_id": "A-7"'])})
        text = ["I will look it up."]
        if len(calls) == 1 and self.empty_budget and rng.random() < 0.5:
            self.empty_budget -= 1  # nothing left once the cut call is dropped: asked again
            text = []
        finish = rng.choice(["length", None])
        self.add(turn, f"cut call(+{len(calls) - 1} whole, {finish})",
                 self.stream(text, calls, finish, done=rng.random() < 0.7))

    def helper_answer(self, turn):
        rng = self.rng
        helper = rng.choice(["courier", "translator"])
        if self.native:
            calls = [{"name": f"helper_{helper}", "args": {"input": "say hello"}}]
            if rng.random() < 0.3:
                calls.insert(0, self.tool_call())
            self.add(turn, f"helper {helper} ({len(calls)} calls)",
                     self.stream([], calls, self.calls_finish()))
        else:
            text = f'[helper_call: {helper}]\ninput: "say hello"\n[/helper]'
            self.add(turn, f"helper {helper}", self.stream(self.pieces(text), [], self.calls_finish()))
        # The helper speaks the block protocol whatever the root's.
        turn.answers.append(self.stream([f"[response_text]Hello from the {helper}.[/response_text]"], [],
                                        self.finish("stop")))

    def error_answer(self, turn):
        rng = self.rng
        swallow = rng.random() < 0.4
        huge = rng.random() < 0.5
        body = HUGE_ERROR if huge else json.dumps({"error": {"message": "The server is overloaded."}})
        if swallow:
            body = body.replace("overloaded", "overloaded (swallow)")
        turn.may_fail = turn.may_fail or not swallow
        self.add(turn, f"500({'huge' if huge else 'short'}{', swallowed' if swallow else ''})",
                 {"status": 500, "body": body})

    def held_stream(self):
        """An answer that stops mid-stream until released; what follows completes it (a text, or a
        call that a run still listening would go on to run)."""
        serial = next(self.serial)
        opening = "Let me" if self.native else "[response_text]Let me"
        closing = " check." if self.native else " check.[/response_text]"
        if self.provider == "gemini":
            rest = [{"text": closing}]
            if self.native and self.rng.random() < 0.5:
                rest = [{"functionCall": {"name": "tool_lookup", "args": {"order_id": f"A-{serial}"}}}]
            event = {"candidates": [{"content": {"role": "model", "parts": rest}, "index": 0,
                                     "finishReason": "STOP"}]}
            return {"gemini": {"text": [opening]}, "then": [{"hold": True},
                                                             {"write": f"data: {json.dumps(event)}\r\n\r\n"}]}

        def event(delta, finish=None):
            return {"sse": {"id": "chatcmpl-held", "object": "chat.completion.chunk", "created": 0, "model": "m",
                            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}}
        if self.native and self.rng.random() < 0.5:
            chat = {"tool_calls": [{"index": 0, "id": f"call_{serial}", "name": "tool_lookup",
                                    "arguments": ['{"order_id": "A']}]}
            rest = [event({"tool_calls": [{"index": 0, "function": {"arguments": f'-{serial}"}}'}}]}),
                    event({}, "tool_calls")]
        else:
            chat = {"text": [opening]}
            rest = [event({"content": closing}), event({}, "stop")]
        return {"chat": chat, "done": False, "then": [{"hold": True}, *rest, {"write": "data: [DONE]\n\n"}]}

    def stream(self, text, calls, finish, done=True):
        """A scripted streamed answer: text pieces, then calls (block mode: as blocks in the text)."""
        if not self.native:
            text = list(text) + [self.block(call) for call in calls]
            calls = []
        if self.provider == "gemini":
            answer = {"text": text, "function_calls": []}
            for call in calls:
                function_call = {"name": call["name"], "args": call["args"]}
                if self.rng.random() < 0.3:
                    function_call["id"] = f"fc-{next(self.serial)}"
                answer["function_calls"].append(function_call)
            if finish is not None:
                answer["finish_reason"] = finish
            return {"gemini": answer}
        chat = {"text": text, "tool_calls": []}
        for index, call in enumerate(calls):
            arguments = call["raw"] if "raw" in call else json.dumps(call["args"])
            chat["tool_calls"].append({"index": index, "id": f"call_{next(self.serial)}", "name": call["name"],
                                       "arguments": self.pieces(arguments)})
        if finish is not None:
            chat["finish_reason"] = finish
        return {"chat": chat, "done": done}

    def block(self, call):
        name = call["name"].split("_", 1)[1]
        body = "".join(f"{key}: {json.dumps(value)}\n" for key, value in call["args"].items())
        return f"[tool_call: {name}]\n{body}[/tool_call]"


# ---- the agent ----------------------------------------------------------------------------------

def conversation_ir(server, provider, mode):
    def config(name, prompt, protocol=None):
        if provider == "openai":
            model = {"type": "openai", "modelName": name}
        else:
            url = f"{server.url}/v1beta/models/{name}:streamGenerateContent?alt=sse"
            model = {"type": "gemini", "modelName": name, "config": {"type": "literal", "value": {"url": url}}}
        default = {"model": model, "prompt": {"type": "literal", "value": prompt}}
        if protocol:
            default["toolProtocol"] = protocol
        return [{"defaultConfig": default}]

    def tool(name, param, description):
        return {"name": name, "description": description,
                "params": {param: {"type": "string", "optional": False}}, "returns": "string"}

    return json.dumps({
        "name": "shop",
        "modelConfig": config("shop-model", "You help the customers of a shop.", mode),
        "tools": [tool("lookup", "order_id", "Finds an order."), tool("notify", "text", "Tells the customer."),
                  tool("hold", "key", "Waits for the warehouse.")],
        "helpers": [{"name": "courier", "description": "Talks to the customer about deliveries.",
                     "modelConfig": config("helper-model", "You are the courier.")},
                    {"name": "translator", "description": "Translates.",
                     "modelConfig": config("helper-model", "You translate.")}],
        "helperHandoff": {"courier": "user"},
    })


class Hold:
    """What the blocking tool waits on: the test sees it enter and lets it return."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()


def skip_marked(value, hook):
    args = value.get("args") if isinstance(value, dict) else None
    return isinstance(args, dict) and any(isinstance(v, str) and v.startswith(f"skip:{hook}:")
                                          for v in args.values())


class Conversation:
    def __init__(self, server, seed):
        self.server = server
        self.seed = seed
        planner = Planner(seed)
        self.provider, self.mode = planner.provider, planner.mode
        self.turns = planner.turns()
        self.async_intents = planner.rng.random() < 0.5
        self.async_middleware = planner.rng.random() < 0.5
        # google-genai's client takes a while to write a request: a quarter of the conversations do.
        self.sdk_round_trip = planner.rng.random() < 0.25
        self.default = planner.text_answer("Anything else?")
        self.ir = conversation_ir(server, self.provider, self.mode)
        self.run_label = None  # sent by each run as X-Run, to tell whose request is whose
        self.cancelled = {}  # run label -> how many requests had come when it was cancelled
        self.tool_faults = []
        self.hold = None
        self.checked = 0

    # ---- failing ----

    def fail(self, rule, detail, request=None):
        where = "" if request is None else f"request {request}: "
        turns = "\n".join(f"    turn {t}: {turn.summary()}" for t, turn in enumerate(self.turns))
        pytest.fail(f"seed {self.seed}: {rule}: {where}{detail}\n"
                    f"  replay: {SEED_ENV}={self.seed} pytest tests/python/test_conversations.py\n"
                    f"  {self.provider} {self.mode}, {'async' if self.async_intents else 'plain'} on_intent, "
                    f"{'async' if self.async_middleware else 'plain'} middleware:\n"
                    f"{turns}", pytrace=False)

    # ---- the agent's callbacks ----

    def make_agent(self):
        agent = TolvaneNative(self.ir)
        if self.provider == "openai":
            agent.set_openai_driver("sk-conversation", self.server.openai_base_url)
        else:
            agent.set_gemini_driver("g-conversation")
        for name in ("lookup", "notify", "hold"):
            agent.register_tool(name, self.tool(name))
        agent.on_intent(self.on_intent if self.async_intents else self.intent_answer)
        agent.on_middleware_event(self.middleware if self.async_middleware else self.middleware_answer)
        return agent

    def tool(self, name):
        def call(arguments):
            args = json.loads(arguments)
            if "_raw_arguments" in args:
                self.tool_faults.append(f"{name} got {arguments}")
            hold = self.hold
            if name == "hold" and hold is not None:
                hold.entered.set()
                hold.release.wait(TIMEOUT)
                hold.returned.set()
            return json.dumps({"tool": name, "status": "done"})
        return call

    def intent_answer(self, name, value, agent_name=None):
        if name == "tool_call" and skip_marked(json.loads(value), "intent"):
            return json.dumps({"skip": True})
        return None

    async def on_intent(self, name, value, agent_name):
        return self.intent_answer(name, value, agent_name)

    async def middleware(self, payload):
        return self.middleware_answer(payload)

    def middleware_answer(self, payload):
        event = json.loads(payload)
        kind = event["type"]
        if kind == "llm_start":
            return json.dumps({"headers": {"X-Run": self.run_label}})
        if kind == "intent" and event["name"] == "tool_call" and skip_marked(event["value"], "middleware"):
            return json.dumps({"skip": True})
        if kind == "error" and "(swallow)" in json.dumps(event.get("error")):
            return json.dumps({"swallow": True})
        return None

    # ---- the requests ----

    def requests(self):
        return self.server.requests

    @staticmethod
    def label(request):
        return next((value for name, value in request["headers"] if name.lower() == "x-run"), None)

    def first_of(self, label, requests, start):
        return next((i for i in range(start, len(requests)) if self.label(requests[i]) == label), None)

    def check_requests(self):
        requests = self.requests()
        for index in range(self.checked, len(requests)):
            request = requests[index]
            label = self.label(request)
            if label in self.cancelled and index >= self.cancelled[label]:
                self.fail(SENT_AFTER_CANCEL, f"{label} was cancelled when {self.cancelled[label]} requests had "
                                             f"come; this one ends with {brief(self.last_item(request))}", index)
            if request["json"] is None:
                self.fail(NOT_JSON, brief(request["body"]), index)
            violation = None
            try:
                check_body(request["path"], request["json"])
            except Violation as raised:
                violation = raised
            if violation:
                self.fail(violation.rule, violation.detail, index)
        self.checked = len(requests)

    @staticmethod
    def last_item(request):
        body = request["json"] or {}
        items = body.get("messages") or body.get("contents") or [None]
        return items[-1]

    def script(self, answers):
        self.server.state.add_script(answers, self.default, reset=True, set_default=True)

    # ---- playing ----

    async def play(self):
        agent = self.make_agent()
        after_cancel = None
        for t, turn in enumerate(self.turns):
            reference = None
            if turn.reference:
                reference = await self.reference_run(t, turn, after_cancel or agent.export_session())
            after_cancel = None
            start = len(self.requests())
            label = self.run_label = f"run-{t}"
            self.script(turn.answers)
            if turn.cancel:
                outcome, after_cancel = await self.cancelled_run(agent, turn, label, start)
            else:
                outcome = await self.run(agent, turn.input)
            if self.tool_faults:
                self.fail(CUT_CALL_RAN, "; ".join(self.tool_faults))
            self.check_requests()
            self.check_outcome(t, turn, outcome, start, label)
            if reference is not None:
                self.compare(reference, label, start, SESSION_AFTER_CANCEL if turn.reference == "cancel"
                             else FRESH_OBJECT_DIFFERS)
            if turn.after == "roundtrip":
                agent.import_session(agent.export_session())
            elif turn.after == "switch":
                fresh = self.make_agent()
                fresh.import_session(agent.export_session())
                agent = fresh
        self.check_requests()
        await self.compare_with_the_gemini_sdk()

    async def run(self, agent, text):
        try:
            await asyncio.wait_for(agent.run(text, None), TIMEOUT)
        except (RuntimeError, ValueError) as error:
            return error
        return None

    async def reference_run(self, t, turn, session):
        """Runs the turn's input on a fresh object importing `session`: the label of its requests."""
        fresh = self.make_agent()
        fresh.import_session(session)
        label = self.run_label = f"fresh-{t}"
        self.script([])
        await self.run(fresh, turn.input)
        self.check_requests()
        return label

    def compare(self, reference, label, start, rule):
        requests = self.requests()
        theirs = self.first_of(reference, requests, 0)
        ours = self.first_of(label, requests, start)
        if theirs is None or ours is None:
            if theirs != ours:
                self.fail(rule, f"only one of {reference} and {label} sent a request")
            return
        a, b = requests[theirs]["json"], requests[ours]["json"]
        if a == b:
            return
        key = "messages" if "messages" in a else "contents"
        items_a, items_b = a.get(key, []), b.get(key, [])
        at = next((i for i, (x, y) in enumerate(zip(items_a, items_b)) if x != y), min(len(items_a), len(items_b)))
        self.fail(rule, f"request {theirs} (fresh object) and request {ours} differ at {key}[{at}]: "
                        f"{brief(items_a[at:at + 1])} against {brief(items_b[at:at + 1])} "
                        f"({len(items_a)} and {len(items_b)} {key})", ours)

    async def cancelled_run(self, agent, turn, label, start):
        """Cancels the run in its held stream or blocking tool: (no outcome, the session exported
        right after the cancel)."""
        hold = self.hold = Hold() if turn.cancel == "tool" else None
        ended = threading.Event()
        state = self.server.state
        pending = agent.run(turn.input, None)

        def run_ended(_):
            ended.set()
            with state.lock:
                state.lock.notify_all()
            if hold:
                hold.entered.set()
        pending.add_done_callback(run_ended)

        def reached():
            if hold:
                return hold.entered.wait(TIMEOUT)
            with state.lock:
                return state.lock.wait_for(lambda: len(state.requests) > start + turn.cancel_at or ended.is_set(),
                                           TIMEOUT)
        if not await asyncio.to_thread(reached) or pending.done():
            self.check_requests()
            outcome = pending.exception() if pending.done() and not pending.cancelled() else None
            self.fail(NOT_REACHED, f"{label} ended with {outcome!r} before answer {turn.cancel_at} ({turn.cancel})"
                      if pending.done() else f"{label} still runs")

        def let_go():
            # A run that still listened would go on from here: end its stream, return its tool.
            for index in range(start, len(self.requests())):
                self.server.release(index)
            if hold:
                hold.release.set()
        # Nothing is in flight: the run waits on the held stream or the tool.
        self.cancelled[label] = len(self.requests())
        pending.cancel()
        if turn.let_go_at_cancel:
            # The tool returns, or the stream ends, before this loop has passed the cancel on: the
            # loop's thread waits for it here on purpose.
            let_go()
            if hold:
                hold.returned.wait(TIMEOUT)
            else:
                def stream_ended():
                    return any(e["request"] == start + turn.cancel_at and e["event"] != "held"
                               for e in state.events)
                with state.lock:
                    state.lock.wait_for(stream_ended, TIMEOUT)
        await asyncio.sleep(0)
        session = agent.export_session()
        if turn.import_at_cancel:
            refused = None
            try:
                agent.import_session(session)
            except RuntimeError as error:
                refused = error
            if refused:
                self.fail(IMPORT_AFTER_CANCEL, str(refused))
        if not turn.let_go_at_cancel:
            let_go()
        if hold:
            assert await asyncio.to_thread(hold.returned.wait, TIMEOUT), "the blocking tool never returned"
        with pytest.raises(asyncio.CancelledError):
            await pending
        return None, session

    def check_outcome(self, t, turn, outcome, start, label):
        requests = self.requests()
        if self.provider == "gemini" and turn.input == "":
            # Refused before anything is sent, unless the session still holds function responses
            # for the model to answer: then those are what the request ends with.
            mine = [i for i in range(start, len(requests)) if self.label(requests[i]) in (None, label)]
            refused = isinstance(outcome, ValueError) and "Gemini" in str(outcome) \
                and "non-empty input" in str(outcome) and not mine
            last = self.last_item(requests[mine[0]]) if mine else None
            answering = outcome is None and last is not None and part_names(last, "functionResponse")
            if not (refused or answering):
                self.fail(GEMINI_EMPTY_INPUT, f"run {t} ended with {outcome!r}; its first request ends with "
                                              f"{brief(last)}", mine[0] if mine else None)
            return
        if isinstance(outcome, ValueError) or (isinstance(outcome, RuntimeError) and not turn.may_fail):
            self.fail(RUN_FAILED, f"run {t}: {outcome!r}")
        if self.provider == "openai" and turn.input == "":
            first = self.first_of(label, requests, start)
            last = requests[first]["json"]["messages"][-1] if first is not None else None
            if last is None or not (last == {"role": "user", "content": ""} or last["role"] == "tool"):
                self.fail(OPENAI_EMPTY_INPUT, f"run {t}'s first request ends with {brief(last)}", first)

    async def compare_with_the_gemini_sdk(self):
        """google-genai's own client must write the richest request of the conversation the same way."""
        requests = self.requests()
        ours = [i for i, r in enumerate(requests) if is_gemini(r["path"]) and r["json"]]
        if not ours or not self.sdk_round_trip:
            return
        index = max(ours, key=lambda i: len(requests[i]["json"]["contents"]))
        body = requests[index]["json"]
        self.script([])
        sent = await asyncio.to_thread(sdk_wire.gemini_sdk_body, self.server, body)
        if sdk_wire.wire_form(body) != sdk_wire.wire_form(sent):
            self.fail(GEMINI_SDK_DIFFERS, f"ours {brief(body, 300)}, the SDK's {brief(sent, 300)}", index)


# ---- the tests ----------------------------------------------------------------------------------

def seeds():
    if os.environ.get(SEED_ENV):
        return [int(os.environ[SEED_ENV])]
    return list(range(int(os.environ.get(COUNT_ENV, "64"))))


def seed_id(seed):
    provider, mode = GROUPS[seed % len(GROUPS)]
    return f"{provider}-{mode}-seed{seed}"


@pytest.mark.asyncio
@pytest.mark.parametrize("seed", seeds(), ids=seed_id)
async def test_a_random_conversation_sends_only_what_the_services_accept(model_server, seed):
    conversation = Conversation(model_server, seed)
    finished = False
    try:
        await asyncio.wait_for(conversation.play(), CONVERSATION_TIMEOUT)
        finished = True
    except asyncio.TimeoutError:
        pass
    finally:
        if conversation.hold:  # a tool still blocked when a check failed
            conversation.hold.release.set()
    if not finished:
        conversation.check_requests()
        conversation.fail("the conversation did not end", f"within {CONVERSATION_TIMEOUT} s")


# The checker itself: a body each service takes, and bodies that break one rule each, which must be
# the rule named.
OPENAI = "/v1/chat/completions"
GEMINI = "/v1beta/models/g:streamGenerateContent?alt=sse"
USER = {"role": "user", "content": "hi"}
LONG_ERROR = "(request error: HTTP 503: " + HUGE_ERROR + ")"


def openai(*messages, **extra):
    return dict({"model": "m", "messages": [{"role": "system", "content": "s"}, *messages], "stream": True},
                **extra)


def assistant(content, *call_ids):
    message = {"role": "assistant", "content": content}
    if call_ids:
        message["tool_calls"] = [{"id": i, "type": "function",
                                  "function": {"name": "tool_lookup", "arguments": "{}"}} for i in call_ids]
    return message


def tool_result(call_id):
    return {"role": "tool", "tool_call_id": call_id, "content": '"ok"'}


def gemini(*contents, **extra):
    return dict({"contents": list(contents)}, **extra)


def said(role, text):
    return {"role": role, "parts": [{"text": text}]}


def model_calls(*names, **extra):
    return {"role": "model", "parts": [{"functionCall": dict({"name": n, "args": {"id": n}}, **extra)}
                                       for n in names]}


def function_responses(*names):
    return {"role": "user", "parts": [{"functionResponse": {"name": n, "response": {"id": 1}}} for n in names]}


CHECKER_CASES = [
    ("openai taken", None, OPENAI, openai(USER, assistant(None, "a", "b"), tool_result("b"), tool_result("a"),
                                          assistant("Both."), USER, assistant("(request error: HTTP 500: down)"),
                                          USER, assistant("", "c"), tool_result("c"))),
    ("gemini taken", None, GEMINI, gemini(said("user", "hi"), model_calls("tool_a", "tool_b"),
                                          function_responses("tool_a", "tool_b"), said("model", "Acknowledged."),
                                          said("user", "next"))),
    ("trailing assistant", ENDS_WITH_ASSISTANT, OPENAI, openai(USER, assistant("(no response)"))),
    ("a call unanswered", CALLS_UNANSWERED, OPENAI, openai(USER, assistant(None, "a", "b"), tool_result("a"))),
    ("no results", CALLS_UNANSWERED, OPENAI, openai(USER, assistant(None, "a"), USER)),
    ("result without call", STRAY_TOOL_RESULT, OPENAI, openai(USER, assistant("Hi."), tool_result("a"))),
    ("result of another call", STRAY_TOOL_RESULT, OPENAI,
     openai(USER, assistant(None, "a"), tool_result("a"), tool_result("b"))),
    ("user after results", USER_AFTER_TOOLS, OPENAI, openai(USER, assistant(None, "a"), tool_result("a"), USER)),
    ("empty assistant", EMPTY_ASSISTANT, OPENAI, openai(USER, assistant(""), USER)),
    ("openai error page", ERROR_BODY, OPENAI, openai(USER, assistant(LONG_ERROR), USER)),
    ("openai unknown key", OPENAI_SDK, OPENAI, openai(USER, thinking=True)),
    ("model first", GEMINI_ORDER, GEMINI, gemini(said("model", "hi"), said("user", "hi"))),
    ("user twice", GEMINI_ORDER, GEMINI, gemini(said("user", "hi"), said("user", "again"))),
    ("trailing model", GEMINI_ENDS_WITH_MODEL, GEMINI, gemini(said("user", "hi"), said("model", "(no response)"))),
    ("empty text", GEMINI_EMPTY, GEMINI, gemini(said("user", ""))),
    ("no parts", GEMINI_EMPTY, GEMINI, gemini(said("user", "hi"), {"role": "model", "parts": []},
                                              said("user", "hi"))),
    ("responses out of order", GEMINI_CALLS_UNANSWERED, GEMINI,
     gemini(said("user", "hi"), model_calls("tool_a", "tool_b"), function_responses("tool_b", "tool_a"))),
    ("response without call", GEMINI_CALLS_UNANSWERED, GEMINI,
     gemini(said("user", "hi"), said("model", "ok"), function_responses("tool_a"))),
    ("call id", GEMINI_ID, GEMINI, gemini(said("user", "hi"), model_calls("tool_a", id="fc-1"),
                                          function_responses("tool_a"))),
    ("gemini error page", ERROR_BODY, GEMINI,
     gemini(said("user", "hi"), said("model", LONG_ERROR), said("user", "hi"))),
    ("gemini unknown field", GEMINI_SDK, GEMINI, gemini(said("user", "hi"), responseFormat={})),
]


@pytest.mark.parametrize(("rule", "path", "body"), [case[1:] for case in CHECKER_CASES],
                         ids=[case[0] for case in CHECKER_CASES])
def test_the_checker_names_the_rule_a_body_breaks(rule, path, body):
    broken = None
    try:
        check_body(path, body)
    except Violation as violation:
        broken = violation
    assert (broken and broken.rule) == rule, broken
