"""Seeded random conversations against the loopback model server.

Each seed makes one agent object and plays three to eight turns with it: OpenAI-compatible or
Gemini, block or native tool protocol, answers drawn at random from plain text, parallel tool
calls under every finish reason, calls cut short, empty answers, helper calls, calls skipped by
the hooks, provider errors (a status, or an error in the stream) that the middleware hook
swallows, answers with a restart from "llm_start" or "run_start", or leaves to fail the run;
inputs of text, empty, none at all (a run that answers the last turn again) and of several parts
(images, files, audio and video by URL, inline data, readable and missing paths); cancellations
mid-stream, mid-tool and while a hook or `on_intent` runs (plain functions or `async def`); and
sessions exported and imported between turns, by the same object, a fresh one, one of the other
provider, or with the call ids taken out of the document. A helper's run may answer, fail, be
cancelled mid-stream, or (the courier, who hands the user over) ask the user something and stay
on the stack: later runs, with an input or without one, resume it, on the same object or on one
that imported its session, with or without sub-engine listeners that keep each helper's session
between its runs. Some seeds also play a second conversation on a thread of its own, with its
own event loop and server, beside the first.
Every request the engine sends is held to what the strictest real services accept, and a few
rules of behaviour are checked along the way.

A failure names the seed, the rule and the request. To replay one conversation:
    TOLVANE_CONVERSATION_SEED=17 pytest tests/python/test_conversations.py
and to play more of them than the usual set: TOLVANE_CONVERSATIONS=500.
"""

import asyncio
import base64
import contextlib
import copy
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
from fakes.model_server import ServerThread  # noqa: E402

SEED_ENV = "TOLVANE_CONVERSATION_SEED"
COUNT_ENV = "TOLVANE_CONVERSATIONS"
GROUPS = [("openai", "block"), ("openai", "native"), ("gemini", "block"), ("gemini", "native")]
OTHER_PROVIDER = {"openai": "gemini", "gemini": "openai"}
# How long one run may take; a run that waits on nothing scripted fails instead of hanging.
TIMEOUT = 10
CONVERSATION_TIMEOUT = 50
# One seed in this many also plays a companion conversation on a thread of its own.
COMPANION_EVERY = 8
COMPANION_OFFSET = 1_000_003
# A failed turn keeps about the first KiB of its error in the session; the rest of a provider's
# error page must not travel with every later request.
ERROR_TEXT_LIMIT = 1024 + 64
HUGE_ERROR = "<html><body><h1>503 Service Unavailable</h1>" + "The upstream is overloaded. " * 250 + \
    "</body></html>"
# What the middleware hook does with a provider error, by the marker its message carries.
ERROR_MARKERS = {"swallow": " (swallow)", "llm_start": " (restart llm_start)", "run_start": " (restart run_start)",
                 None: ""}
# Forced restarts in a row fail the run past five; a conversation never asks for more than this.
RESTART_BUDGET = 4
# Where a run is cancelled in a callback: the middleware hook at one of its events, or on_intent.
HOOK_POINTS = [("middleware", "run_start"), ("middleware", "llm_start"), ("middleware", "intent"),
               ("middleware", "llm_end"), ("on_intent", None)]
# Attachments that a part names by a path the test writes (see `attachments`).
READABLE_TEXT = "<readable text file>"
READABLE_IMAGE = "<readable image file>"
SMALL_PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR tolvane").decode()
SMALL_WAV = base64.b64encode(b"RIFF\x24\x00\x00\x00WAVEfmt tolvane").decode()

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
NOTHING_TO_ANSWER = ("a run without input must fail with ValueError, before sending, exactly when its "
                     "session leaves nothing to answer")
RESTART_LEFT_NOTHING = ("a run without input restarted from run_start must answer the same turn again, or fail "
                        "with RuntimeError when that turn gives nothing to send")
OPENAI_EMPTY_INPUT = "an OpenAI-compatible run with empty input must send it"
NO_USER_MESSAGE = "a request without a user message"
RESUME_REFUSED = ("a run without input that would resume a helper with nothing to answer must fail before "
                  "sending: with ValueError when it has no sub-engine start listener, with RuntimeError when "
                  "the listener handed the helper no session (its hooks ran)")
RESUME_CHANGED = "a run without input refused before resuming a helper changed the exported session"
RESUMED_INPUT = ("a resumed helper must be sent this run's input as its last user message (a run without "
                 "input: the last input of the session its start listener handed it)")
RUN_FAILED = "the run failed though nothing scripted for it fails"
NOT_REACHED = "the run never reached the stream, tool or callback it was to be cancelled in"
IMPORT_AFTER_CANCEL = "import_session right after a cancel raised"
SENT_AFTER_CANCEL = "a cancelled run sent a request after its cancel"
SESSION_AFTER_CANCEL = "the next run does not start from the session exported right after the cancel"
FRESH_OBJECT_DIFFERS = "a fresh object importing the exported session sends another request"
RETRY_DIFFERS = "a restart from llm_start must send the failed request again"
RESTART_KEPT_HISTORY = "a restart from run_start must send the turn the run answers alone"
AGAIN_DIFFERS = "a run without input must send the request its last turn was first answered with"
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
    if not any(message["role"] == "user" for message in messages):
        raise Violation(NO_USER_MESSAGE, f"roles {[message['role'] for message in messages]}")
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
    if not any(content.get("role") == "user" for content in contents):
        raise Violation(NO_USER_MESSAGE, f"roles {[content.get('role') for content in contents]}")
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


def history(body):
    """What a request carries after its system prompt: OpenAI's messages, Gemini's contents."""
    if "contents" in body:
        return body["contents"]
    messages = body["messages"]
    return messages[1:] if messages and messages[0]["role"] == "system" else messages


def check_same(rule, first, second):
    """Two requests that must be the same; the Violation of `rule` says where they part."""
    if first == second:
        return
    a, b = history(first), history(second)
    key = "contents" if "contents" in first else "messages"
    if a == b:
        keys = sorted(k for k in set(first) | set(second) if first.get(k) != second.get(k))
        raise Violation(rule, f"they differ in {keys}")
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    raise Violation(rule, f"they differ at {key}[{at}] after the system prompt: {brief(a[at:at + 1])} against "
                          f"{brief(b[at:at + 1])} ({len(a)} and {len(b)} items)")


def check_restart(body):
    """The request after a restart from run_start holds the turn the run answers alone: the run's
    input, or for a run without input the last turn's."""
    items = history(body)
    if len(items) != 1:
        raise Violation(RESTART_KEPT_HISTORY, f"{len(items)} items after the system prompt: {brief(items)}")


def request_model(path, body):
    """The model a request asks: Gemini's is in the path."""
    if is_gemini(path):
        return path.split("/models/", 1)[1].split(":", 1)[0]
    return body.get("model")


def last_user_text(body):
    if "contents" in body:
        users = [content for content in body["contents"] if content.get("role") == "user"]
        return "".join(part.get("text", "") for part in users[-1]["parts"]) if users else None
    users = [message for message in body["messages"] if message["role"] == "user"]
    return message_text(users[-1]) if users else None


def nothing_to_answer(outcome, kind=ValueError):
    """Whether the run failed with the error of a run without input that has nothing to answer (on
    Gemini, the text says first that Gemini needs a non-empty input): a ValueError when it was
    refused before anything, a RuntimeError when it found so after it began."""
    return type(outcome) is kind and str(outcome).startswith(
        ("Gemini needs a non-empty input", "Nothing to answer"))


def check_resumed(helper, text, path, body):
    """The first request of a run that resumes `helper`: the helper's, ending with `text` as its last
    user message (`path` and `body` None when the run sent nothing)."""
    if body is None:
        raise Violation(RESUMED_INPUT, f"the run sent nothing; the {helper} was to be sent {text!r}")
    model = request_model(path, body)
    if model != f"{helper}-model":
        raise Violation(RESUMED_INPUT, f"the run's first request asks {model}, not the {helper}")
    last = last_user_text(body)
    if last != text:
        raise Violation(RESUMED_INPUT, f"its last user message is {brief(last)}, not {brief(text)}")


def check_refused_resume(by, outcome, sent, before, after):
    """A run without input that has nothing for the helper it would resume: `by` "root" when it is
    refused before anything (no start listener), "helper" when the helper's own run refuses (its
    start listener ran and handed it no session), `outcome` what it raised, `sent` how many requests
    it made, and the sessions exported before and after it (None where the session may change: a
    helper refused by its own run fails the parent's run)."""
    if not nothing_to_answer(outcome, ValueError if by == "root" else RuntimeError) or sent:
        raise Violation(RESUME_REFUSED, f"it ended with {outcome!r} after {sent} requests")
    if before is None or after == before:
        return
    old, new = json.loads(before), json.loads(after)
    keys = sorted(key for key in set(old) | set(new) if old.get(key) != new.get(key))
    raise Violation(RESUME_CHANGED, f"the session's {keys} changed: stack {old.get('stack')} -> "
                                    f"{new.get('stack')}, {len(old.get('turns', []))} -> "
                                    f"{len(new.get('turns', []))} turns")


def check_without_input(refused, sent, known):
    """A run without input: `refused` whether it failed with ValueError, `sent` how many
    requests it made, and `known` "send" when the request it is to repeat is known, "refuse" when
    its session had no turn, else None."""
    if refused and sent:
        raise Violation(NOTHING_TO_ANSWER, f"ValueError after {sent} requests")
    if refused and not sent and known == "send":
        raise Violation(NOTHING_TO_ANSWER, "refused though its last turn had been answered")
    if not refused and known == "refuse":
        raise Violation(NOTHING_TO_ANSWER, "not refused with no turn to answer")


# ---- the generator ------------------------------------------------------------------------------

class Turn:
    def __init__(self, kind, value, provider):
        self.kind = kind  # "text", "empty", "none", "parts" or "empty parts"
        self.value = value  # the input: a text, None, or a list of parts
        self.provider = provider
        self.answers = []  # scripted responses, in the order the engine is to take them
        self.kinds = []  # what they are, for the failure message
        self.cancel = None  # "stream", "tool" or "hook"
        self.cancel_at = None  # the index of the answer the run is cancelled in
        self.hook = None  # for "hook": (the callback, the middleware event or None)
        self.let_go_at_cancel = False  # the stream ends, the tool or callback returns as the cancel comes
        self.import_at = None  # "cancel": import_session right after the cancel; "raised": right after
        # the CancelledError
        self.may_fail = False  # a provider error that no hook swallows or restarts
        self.restarts = []  # (answer index, "llm_start" or "run_start") of the errors the hook restarts
        self.reference = False  # compare with a fresh object importing the session first
        self.after = None  # "roundtrip", "switch", "provider" or "strip": export and import once it is over
        self.resumes = None  # the helper left on the stack that the run resumes
        # A run without input that leaves that helper nothing to answer: "root" when it is refused
        # before anything (no start listener), "helper" when the helper's own run is refused (the
        # start listener had no session of it to hand over).
        self.refused_by = None

    @property
    def refusable(self):
        """Whether the run may be refused before sending: a run without input, and on Gemini an
        empty one."""
        return self.kind == "none" or (self.provider == "gemini" and self.kind in ("empty", "empty parts"))

    def summary(self):
        shown = "no input" if self.kind == "none" else self.kind if self.kind != "text" else repr(self.value[:12])
        parts = [self.provider, shown] + ([f"resumes the {self.resumes}"] if self.resumes else []) + self.kinds
        if self.refused_by:
            parts.append(f"refused by the {self.refused_by}")
        if self.cancel:
            where = f"{self.hook[0]} {self.hook[1] or ''}".strip() if self.cancel == "hook" \
                else f"{self.cancel} in answer {self.cancel_at}"
            parts.append(f"cancel in {where}" + (", let go at the cancel" if self.let_go_at_cancel else "")
                         + {None: "", "cancel": ", import_session at the cancel",
                            "raised": ", import_session after the CancelledError"}[self.import_at])
        if self.reference == "resume":
            parts.append("refused on a fresh object too")
        elif self.reference:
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
        self.restart_budget = RESTART_BUDGET
        self.async_intents = self.rng.random() < 0.5
        self.async_middleware = self.rng.random() < 0.5
        # Sub-engine listeners that keep each helper's session from one of its runs to the next
        # (plain functions or `async def`).
        self.sub_listeners = self.rng.choices([None, "plain", "async"], [40, 30, 30])[0]
        self.stacked = None  # the helper the conversation so far leaves on the root's stack
        # helper -> True when the listeners surely keep a session of it (a run of it completed),
        # "maybe" when they may (a run that may be refused before it starts called it).
        self.kept = {}

    def turns(self):
        count = self.rng.randint(3, 8)
        turns = []
        for t in range(count):
            turns.append(self.turn(t, t == count - 1, bool(turns) and turns[-1].cancel is not None))
        return turns

    def turn(self, t, last, after_cancel):
        rng = self.rng
        if self.stacked:
            return self.resume_turn(t, last)
        if after_cancel:
            kind = rng.choice(["text", "text", "none"])
        else:
            kind = rng.choices(["text", "empty", "none", "parts", "empty parts"], [62, 8, 12, 14, 4])[0]
        turn = Turn(kind, self.input_value(kind, t), self.provider)
        if self.provider == "gemini" and kind in ("empty", "empty parts"):
            return turn
        turn.reference = "cancel" if after_cancel else t > 0 and rng.random() < 0.15
        choice = rng.random()
        hook = rng.choice(HOOK_POINTS)
        # The last run, and one that may be refused before it starts, are never cancelled.
        cancellable = not last and not turn.refusable
        if cancellable and choice < 0.1:
            self.cancelled_turn(turn, "stream")
        elif cancellable and choice < 0.18:
            self.cancelled_turn(turn, "tool")
        elif cancellable and choice < 0.28:
            turn.hook = hook
            self.cancelled_turn(turn, "hook")
            if hook[1] in ("run_start", "llm_start"):
                turn.reference = False  # the run sends nothing to compare
        elif cancellable and choice < 0.34:
            self.cancelled_turn(turn, "helper")
        else:
            self.chain(turn)
        self.draw_after(turn)
        return turn

    def draw_after(self, turn):
        """How the session goes on to the next turn. The session a cancel leaves is handed on only
        with a helper on the stack (the next turn compares the other cancels with a fresh object)."""
        turn.after = None if turn.cancel and not self.stacked else \
            self.rng.choices([None, "roundtrip", "switch", "provider", "strip"], [70, 7, 8, 8, 7])[0]
        if turn.after == "provider":
            self.provider = OTHER_PROVIDER[self.provider]

    def resume_turn(self, t, last):
        """A run that resumes the helper left on the stack: with an input, or without one, which
        leaves the helper nothing to answer unless the start listener hands it its kept session."""
        rng = self.rng
        helper = self.stacked
        kind = rng.choices(["text", "none"], [45, 55])[0] if self.kept.get(helper) != "maybe" else "text"
        turn = Turn(kind, self.input_value(kind, t), self.provider)
        turn.resumes = helper
        if kind == "none" and not self.kept.get(helper):
            turn.refused_by = "helper" if self.sub_listeners else "root"
            # An object that imported the session refuses the run as well, and changes nothing.
            turn.reference = "resume" if turn.refused_by == "root" and rng.random() < 0.4 else False
        elif self.helper_run(turn, helper, "may" if not last and kind == "text" else None):
            # The root answers what the translator said; a restart would begin the run again
            # without the helper, which this plan does not follow.
            budget, self.restart_budget = self.restart_budget, 0
            self.chain(turn)
            self.restart_budget = budget
        self.draw_after(turn)
        return turn

    def input_value(self, kind, t):
        if kind == "text":
            return f"Question {t}: where is order A-{t}?"
        if kind == "parts":
            return self.parts(t)
        return {"empty": "", "none": None, "empty parts": []}[kind]

    def parts(self, t):
        """One to three parts: a text, and attachments by URL, inline data or path."""
        rng = self.rng
        n = next(self.serial)
        attachments = [
            {"type": "image", "url": f"https://example.com/photos/{n}.png", "mimeType": "image/png"},
            {"type": "image", "data": SMALL_PNG, "mimeType": "image/png"},
            {"type": "image", "path": READABLE_IMAGE, "mimeType": "image/png"},
            {"type": "image", "path": f"/nonexistent/tolvane/missing-{n}.png"},
            {"type": "file", "path": READABLE_TEXT, "mimeType": "text/plain", "name": "receipt.txt"},
            {"type": "file", "data": f"Order A-{n}: 2 items", "encoding": "utf-8", "mimeType": "text/plain"},
            {"type": "file", "url": f"https://example.com/invoices/{n}.pdf", "mimeType": "application/pdf"},
            {"type": "audio", "url": f"https://example.com/calls/{n}.mp3", "mimeType": "audio/mpeg"},
            {"type": "audio", "data": SMALL_WAV, "mimeType": "audio/wav"},
            {"type": "video", "url": f"https://example.com/unboxing/{n}.mp4", "mimeType": "video/mp4"},
        ]
        parts = rng.sample(attachments, rng.randint(1, 2))
        if rng.random() < 0.7:
            parts.insert(0, {"type": "text", "text": f"Question {t}: what about these?"})
        return parts

    def add(self, turn, kind, response):
        turn.kinds.append(kind)
        turn.answers.append(response)

    def chain(self, turn):
        """Answers until one ends the run (what a helper does next depends on whether it runs)."""
        rng = self.rng
        for depth in range(4):
            choice = rng.random()
            if depth == 3 or choice < 0.3:
                self.add(turn, "text", self.text_answer("Order A-1 has shipped."))
                return
            if choice < 0.62:
                if self.calls_answer(turn):
                    return
            elif choice < 0.72:
                if self.helper_answer(turn):
                    return
            elif choice < 0.8 and self.native and self.provider == "openai":
                if self.cut_answer(turn):
                    return
            elif choice < 0.92:
                if self.error_answer(turn):
                    return
            elif self.empty_budget:
                self.empty_budget -= 1
                self.add(turn, "empty", self.stream([], [], self.finish("stop")))
            else:
                self.add(turn, "text", self.text_answer("Anything else?"))
                return

    def cancelled_turn(self, turn, how):
        rng = self.rng
        if how != "hook" and rng.random() < 0.35:
            self.calls_answer(turn, skips=False, finish=self.calls_finish())
        if how == "helper":
            # Cancelled while the helper's answer streams: the helper stays on the stack.
            helper = rng.choice(["courier", "translator"])
            self.helper_call(turn, helper)
            self.helper_run(turn, helper, "must")
            return
        self.cancel_in(turn, how)
        if how == "tool":
            calls = [self.tool_call()] if self.native and rng.random() < 0.4 else []
            calls.append({"name": "tool_hold", "args": {"key": f"k{next(self.serial)}"}})
            self.add(turn, f"calls({len(calls)}, the last one blocks)",
                     self.stream([], calls, self.calls_finish()))
        elif how == "stream":
            self.add(turn, "held stream", self.held_stream())
        else:
            # The callback blocks the first time it is called in the run, whatever comes first.
            if rng.random() < 0.5:
                self.calls_answer(turn, skips=False, finish=self.calls_finish())
            self.add(turn, "text", self.text_answer("Order A-1 has shipped."))
            return
        self.add(turn, "text", self.text_answer("Never read."))

    def cancel_in(self, turn, how):
        """Cancels the run in its next answer."""
        turn.cancel, turn.cancel_at = how, len(turn.answers)
        turn.let_go_at_cancel = self.rng.random() < 0.5
        turn.import_at = self.rng.choice([None, "cancel", "raised"])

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
        # Calls that were all skipped are no action: the run ends with them.
        return skipped == count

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
        # Its text alone is left, which ends the run.
        return len(calls) == 1 and bool(text)

    def helper_answer(self, turn):
        """A helper call and the helper's run; whether the root's run ends there."""
        helper = self.rng.choice(["courier", "translator"])
        self.helper_call(turn, helper)
        # A run without input may be refused before it starts (this plan does not follow whether
        # its session leaves something to answer): its helper must leave the stack as it was.
        certain = turn.resumes is not None or not turn.refusable
        # A restart from run_start empties the agent stack, the root's name too: a helper the run
        # calls afterwards is the whole stack, which no later run resumes.
        stackable = not any(how == "run_start" for _, how in turn.restarts)
        return not self.helper_run(turn, helper, certain=certain, stackable=stackable)

    def helper_call(self, turn, helper):
        rng = self.rng
        if self.native:
            calls = [{"name": f"helper_{helper}", "args": {"input": "say hello"}}]
            if rng.random() < 0.3:
                calls.insert(0, self.tool_call())
            self.add(turn, f"helper {helper} ({len(calls)} calls)",
                     self.stream([], calls, self.calls_finish()))
        else:
            text = f'[helper_call: {helper}]\ninput: "say hello"\n[/helper]'
            self.add(turn, f"helper {helper}", self.stream(self.pieces(text), [], self.calls_finish()))

    @contextlib.contextmanager
    def helper_voice(self):
        """The helper speaks the block protocol whatever the root's."""
        native, self.native = self.native, False
        try:
            yield
        finally:
            self.native = native

    def helper_run(self, turn, helper, cancel=None, certain=True, stackable=True):
        """The helper's answer: it answers (and leaves the stack), asks the user (the courier, who
        stays on the stack), fails, or (`cancel` "may" or "must") is cancelled mid-stream; only
        answers when it is not `certain` to run or would not stay `stackable`. Whether the root's
        run goes on: only after the translator's answer (a courier's answer hands the user over)."""
        rng = self.rng
        fates = {"answers": 55}
        if certain and stackable:
            fates["fails"] = 15
        if certain and stackable and helper == "courier":
            fates["stays"] = 30
        if cancel == "may":
            fates["cancelled"] = 20
        fate = "cancelled" if cancel == "must" else rng.choices(list(fates), list(fates.values()))[0]
        with self.helper_voice():
            if fate == "answers":
                text = f"[response_text]Hello from the {helper}.[/response_text]"
                self.add(turn, f"{helper} answers", self.stream(self.pieces(text), [], self.finish("stop")))
            elif fate == "stays":
                text = '[custom: ask_user]\nquestion: "Which day suits you?"\n[/custom]'
                self.add(turn, f"{helper} asks", self.stream(self.pieces(text), [], self.finish("stop")))
            elif fate == "fails":
                # No hook answers the helper's error: it fails the helper's run, and so the root's.
                message = f"The {helper}'s server is overloaded."
                if rng.random() < 0.35:
                    self.add(turn, f"{helper}: stream error", self.stream_error(message))
                else:
                    body = json.dumps({"error": {"message": message}})
                    self.add(turn, f"{helper}: 500", {"status": 500, "body": body})
                turn.may_fail = True
            else:
                self.cancel_in(turn, "stream")
                self.add(turn, f"{helper}: held stream", self.held_stream())
        if fate == "cancelled":
            self.add(turn, "text", self.text_answer("Never read."))
        if fate in ("answers", "stays") and self.sub_listeners:
            self.kept[helper] = True if certain else self.kept.get(helper) or "maybe"
        self.stacked = None if fate == "answers" else helper
        return fate == "answers" and helper == "translator"

    def error_answer(self, turn):
        """A provider error and what the middleware hook answers to it; whether the run ends there."""
        rng = self.rng
        in_stream = rng.random() < 0.35
        action = rng.choices(["swallow", "llm_start", "run_start", None], [25, 30, 20, 25])[0]
        huge = not in_stream and rng.random() < 0.5
        if action in ("llm_start", "run_start"):
            if not self.restart_budget:
                action = None
            else:
                self.restart_budget -= 1
        message = "The server is overloaded" + ERROR_MARKERS[action] + "."
        answered = {None: "", "swallow": ", swallowed"}.get(action, f", restart from {action}")
        if in_stream:
            self.add(turn, f"stream error({answered[2:] or 'unanswered'})", self.stream_error(message))
        else:
            body = HUGE_ERROR.replace("overloaded", "overloaded" + ERROR_MARKERS[action]) if huge \
                else json.dumps({"error": {"message": message}})
            self.add(turn, f"500({'huge' if huge else 'short'}{answered})", {"status": 500, "body": body})
        # The hook's restart answers a failed call; an error in the stream fails the run.
        if not in_stream and action in ("llm_start", "run_start"):
            turn.restarts.append((len(turn.answers) - 1, action))
            return False
        turn.may_fail = turn.may_fail or action != "swallow"
        return True

    def stream_error(self, message):
        """An answer that breaks off with an error event after its first words."""
        opening = self.pieces("Let me check" if self.native else "[response_text]Let me check")
        if self.provider == "gemini":
            event = {"error": {"code": 500, "message": message, "status": "INTERNAL"}}
            return {"gemini": {"text": opening}, "then": [{"write": f"data: {json.dumps(event)}\r\n\r\n"}]}
        return {"chat": {"text": opening}, "done": False,
                "then": [{"sse": {"error": {"message": message, "type": "server_error"}}}]}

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
        # Each helper has a model of its own, which tells its requests from the root's. The courier
        # may ask the customer something: a terminal intent that is no answer, which keeps it on the
        # stack (it hands the user over) for the next run to resume.
        "helpers": [{"name": "courier", "description": "Talks to the customer about deliveries.",
                     "modelConfig": config("courier-model", "You are the courier."),
                     "customIntents": [{"name": "ask_user",
                                        "fields": {"question": {"type": "string", "optional": False}}}]},
                    {"name": "translator", "description": "Translates.",
                     "modelConfig": config("translator-model", "You translate.")}],
        "helperHandoff": {"courier": "user"},
    })


class Hold:
    """What the blocking tool waits on: the test sees it enter and lets it return."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()


class Block:
    """A callback the run is cancelled in: the first time the run calls it (the middleware hook
    for `event`, any event when None; or on_intent), it waits until the test lets it go."""

    def __init__(self, hook, event):
        self.hook = hook
        self.event = event
        self.entered = threading.Event()
        self.returned = threading.Event()
        self.release = threading.Event()  # what a plain function waits on, on its thread
        self.released = asyncio.Event()  # what an `async def` waits on, on the conversation's loop

    def takes(self, hook, event=None):
        return self.hook == hook and self.event in (None, event) and not self.entered.is_set()

    def let_go(self):
        """On the conversation's loop."""
        self.release.set()
        self.released.set()

    def wait_plain(self):
        self.entered.set()
        self.release.wait(TIMEOUT)
        self.returned.set()

    async def wait_async(self):
        self.entered.set()
        try:
            await asyncio.wait_for(self.released.wait(), TIMEOUT)
        finally:
            self.returned.set()


def skip_marked(value, hook):
    args = value.get("args") if isinstance(value, dict) else None
    return isinstance(args, dict) and any(isinstance(v, str) and v.startswith(f"skip:{hook}:")
                                          for v in args.values())


def without_call_ids(document):
    """The session document as one written before call ids were kept."""
    session = json.loads(document)
    for turn in session["turns"]:
        for call in (turn.get("nativeAssistantTurn") or {}).get("tool_calls", []):
            call["id"] = None
        for result in turn.get("nativeToolResults") or []:
            result["call_id"] = None
    return json.dumps(session)


class Conversation:
    def __init__(self, server, seed, files, companion_of=None):
        self.server = server
        self.seed = seed
        self.files = files  # the attachments' paths (see `attachments`)
        self.companion_of = companion_of  # the seed this one plays beside, on a thread of its own
        planner = Planner(seed)
        self.mode = planner.mode
        self.turns = planner.turns()
        self.async_intents = planner.async_intents
        self.async_middleware = planner.async_middleware
        self.sub_listeners = planner.sub_listeners
        self.kept = {}  # helper -> the session its last completed run left, which its next run starts from
        # google-genai's client takes a while to write a request: a quarter of the conversations do.
        self.sdk_round_trip = planner.rng.random() < 0.25
        # What a request gets once its turn's script has run out, in each provider's form.
        self.defaults = {}
        for provider in ("openai", "gemini"):
            planner.provider = provider
            self.defaults[provider] = planner.text_answer("Anything else?")
        self.irs = {provider: conversation_ir(server, provider, self.mode) for provider in self.defaults}
        self.run_label = None  # sent by each run as X-Run, to tell whose request is whose
        self.cancelled = {}  # run label -> how many requests had come when it was cancelled
        self.quiet_from = None  # how many requests had come at the last cancel, until the next run
        self.tool_faults = []
        self.hold = None
        self.block = None
        self.checked = 0
        # The last request the object (or the one it handed its session to) sent for its last
        # turn, which a run without input sends again; None when it is not known.
        self.last_request = None

    # ---- failing ----

    def fail(self, rule, detail, request=None):
        where = "" if request is None else f"request {request}: "
        turns = "\n".join(f"    turn {t}: {turn.summary()}" for t, turn in enumerate(self.turns))
        beside = "" if self.companion_of is None else \
            f" (played on a thread of its own beside seed {self.companion_of})"
        pytest.fail(f"seed {self.seed}{beside}: {rule}: {where}{detail}\n"
                    f"  replay: {SEED_ENV}={self.seed} pytest tests/python/test_conversations.py\n"
                    f"  {self.mode}, {'async' if self.async_intents else 'plain'} on_intent, "
                    f"{'async' if self.async_middleware else 'plain'} middleware, "
                    f"{self.sub_listeners or 'no'} sub-engine listeners:\n"
                    f"{turns}", pytrace=False)

    def judge(self, check, *args, request=None, about=None):
        """Runs one check of the checker; a Violation fails the conversation."""
        try:
            check(*args)
        except Violation as violation:
            self.fail(violation.rule, violation.detail if about is None else f"{about}: {violation.detail}",
                      request)

    # ---- the agent's callbacks ----

    def make_agent(self, provider):
        agent = TolvaneNative(self.irs[provider])
        if provider == "openai":
            agent.set_openai_driver("sk-conversation", self.server.openai_base_url)
        else:
            agent.set_gemini_driver("g-conversation")
        for name in ("lookup", "notify", "hold"):
            agent.register_tool(name, self.tool(name))
        agent.on_intent(self.on_intent if self.async_intents else self.intent_answer)
        agent.on_middleware_event(self.middleware if self.async_middleware else self.middleware_answer)
        if self.sub_listeners == "async":
            agent.on_sub_engine_start(self.on_sub_start)
            agent.on_sub_engine_complete(self.on_sub_complete)
        elif self.sub_listeners == "plain":
            agent.on_sub_engine_start(self.sub_start)
            agent.on_sub_engine_complete(self.sub_complete)
        return agent

    def is_async(self, hook):
        return self.async_middleware if hook == "middleware" else self.async_intents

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
        block = self.block
        if block is not None and block.takes("on_intent"):
            block.wait_plain()
        return self.answer_intent(name, value)

    async def on_intent(self, name, value, agent_name):
        block = self.block
        if block is not None and block.takes("on_intent"):
            await block.wait_async()
        return self.answer_intent(name, value)

    @staticmethod
    def answer_intent(name, value):
        if name == "tool_call" and skip_marked(json.loads(value), "intent"):
            return json.dumps({"skip": True})
        return None

    def middleware_answer(self, payload):
        event = json.loads(payload)
        block = self.block
        if block is not None and block.takes("middleware", event["type"]):
            block.wait_plain()
        return self.answer_event(event)

    async def middleware(self, payload):
        event = json.loads(payload)
        block = self.block
        if block is not None and block.takes("middleware", event["type"]):
            await block.wait_async()
        return self.answer_event(event)

    def sub_start(self, helper, session_text):
        return self.kept.get(helper)

    def sub_complete(self, helper, session_text):
        self.kept[helper] = session_text

    async def on_sub_start(self, helper, session_text):
        return self.kept.get(helper)

    async def on_sub_complete(self, helper, session_text):
        self.kept[helper] = session_text

    def kept_input(self, helper):
        """The last input of the helper's kept session: what it answers again, resumed without input."""
        turns = json.loads(self.kept[helper])["turns"] if helper in self.kept else []
        return turns[-1]["input"] if turns else None

    def answer_event(self, event):
        kind = event["type"]
        if kind == "llm_start":
            return json.dumps({"headers": {"X-Run": self.run_label}})
        if kind == "intent" and event["name"] == "tool_call" and skip_marked(event["value"], "middleware"):
            return json.dumps({"skip": True})
        if kind == "error":
            error = json.dumps(event.get("error"))
            if ERROR_MARKERS["swallow"] in error:
                return json.dumps({"swallow": True})
            for start in ("llm_start", "run_start"):
                if ERROR_MARKERS[start] in error:
                    return json.dumps({"forceStart": start})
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
            self.judge(check_body, request["path"], request["json"], request=index,
                       about=f"to {request_model(request['path'], request['json'])}")
        self.checked = len(requests)

    @staticmethod
    def last_item(request):
        body = request["json"] or {}
        items = body.get("messages") or body.get("contents") or [None]
        return items[-1]

    def script(self, answers, provider):
        self.server.state.add_script(answers, self.defaults[provider], reset=True, set_default=True)

    def input_text(self, value):
        """What `run` is given for a turn's input: the text, None, or the parts as JSON with the
        test's files in place of their placeholders."""
        if value is None or isinstance(value, str):
            return value
        parts = [dict(part, path=self.files[part["path"]]) if part.get("path") in self.files else part
                 for part in value]
        return json.dumps(parts)

    # ---- playing ----

    async def play(self):
        agent = self.make_agent(self.turns[0].provider)
        after_cancel = None
        for t, turn in enumerate(self.turns):
            self.check_quiet_after_cancel()
            reference = None
            if turn.reference == "resume":
                await self.refused_on_a_fresh_object(t, turn, after_cancel or agent.export_session())
            elif turn.reference:
                reference = await self.reference_run(t, turn, after_cancel or agent.export_session())
            after_cancel = None
            if turn.resumes:
                # What the helper is to be sent last, and the session a refused run leaves alone.
                resumed_with = turn.value if turn.kind == "text" else self.kept_input(turn.resumes)
                before = agent.export_session()
            known = None
            if turn.kind == "none":
                known = "refuse" if not json.loads(agent.export_session())["turns"] else \
                    "send" if self.last_request is not None else None
            start = len(self.requests())
            label = self.run_label = f"run-{t}"
            self.script(turn.answers, turn.provider)
            if turn.cancel:
                outcome, after_cancel = await self.cancelled_run(agent, turn, label, start)
            else:
                outcome = await self.run(agent, turn.value)
            if self.tool_faults:
                self.fail(CUT_CALL_RAN, "; ".join(self.tool_faults))
            self.check_requests()
            if turn.resumes:
                self.check_resume(t, turn, outcome, start, before, agent.export_session(), resumed_with)
            else:
                self.check_outcome(t, turn, outcome, start, label, known)
            self.check_restarts(turn, start, label)
            if reference is not None:
                self.compare(reference, label, start, SESSION_AFTER_CANCEL if turn.reference == "cancel"
                             else FRESH_OBJECT_DIFFERS)
            self.note_last_request(turn, outcome, start, label)
            agent = self.hand_over(agent, t, turn)
        self.check_quiet_after_cancel()
        self.check_requests()
        await self.compare_with_the_gemini_sdk()

    def hand_over(self, agent, t, turn):
        """The object the next turn plays with, after the turn's export and import."""
        if turn.after == "roundtrip":
            agent.import_session(agent.export_session())
        elif turn.after in ("switch", "provider", "strip"):
            document = agent.export_session()
            if turn.after == "strip":
                document = without_call_ids(document)
            provider = self.turns[t + 1].provider if t + 1 < len(self.turns) else turn.provider
            agent = self.make_agent(provider)
            agent.import_session(document)
            if turn.after != "switch":
                self.last_request = None  # other ids, or the other service's form
        return agent

    async def run(self, agent, value):
        try:
            await asyncio.wait_for(agent.run(self.input_text(value), None), TIMEOUT)
        except (RuntimeError, ValueError) as error:
            return error
        return None

    async def reference_run(self, t, turn, session):
        """Runs the turn's input on a fresh object importing `session`: the label of its requests."""
        fresh = self.make_agent(turn.provider)
        fresh.import_session(session)
        label = self.run_label = f"fresh-{t}"
        self.script([], turn.provider)
        await self.run(fresh, turn.value)
        self.check_requests()
        return label

    async def refused_on_a_fresh_object(self, t, turn, session):
        """Runs the turn (without input, resuming a helper with nothing to answer) on a fresh object
        importing `session`: refused before anything, as on the conversation's own object."""
        fresh = self.make_agent(turn.provider)
        fresh.import_session(session)
        before = fresh.export_session()
        start = len(self.requests())
        self.run_label = f"fresh-{t}"
        self.script([], turn.provider)
        outcome = await self.run(fresh, turn.value)
        self.check_requests()
        self.judge(check_refused_resume, turn.refused_by, outcome, len(self.requests()) - start, before,
                   fresh.export_session(),
                   request=start if len(self.requests()) > start else None, about="on a fresh object")

    def check_quiet_after_cancel(self):
        """A cancelled run sends nothing more, its helpers' requests (which carry no run label) included:
        nothing comes between the cancel and the next run."""
        if self.quiet_from is None:
            return
        requests = self.requests()
        if len(requests) > self.quiet_from:
            self.fail(SENT_AFTER_CANCEL, f"{len(requests) - self.quiet_from} requests came after the cancel, "
                                         f"before the next run; the first ends with "
                                         f"{brief(self.last_item(requests[self.quiet_from]))}", self.quiet_from)
        self.quiet_from = None

    def compare(self, reference, label, start, rule):
        requests = self.requests()
        theirs = self.first_of(reference, requests, 0)
        ours = self.first_of(label, requests, start)
        if theirs is None or ours is None:
            if theirs != ours:
                self.fail(rule, f"only one of {reference} and {label} sent a request")
            return
        self.judge(check_same, rule, requests[theirs]["json"], requests[ours]["json"], request=ours,
                   about=f"request {theirs} (a fresh object's) and this one")

    async def cancelled_run(self, agent, turn, label, start):
        """Cancels the run in its held stream, blocking tool or blocking callback: (no outcome,
        the session exported right after the cancel)."""
        hold = self.hold = Hold() if turn.cancel == "tool" else None
        block = self.block = Block(*turn.hook) if turn.cancel == "hook" else None
        ended = threading.Event()
        state = self.server.state
        pending = agent.run(self.input_text(turn.value), None)

        def run_ended(_):
            ended.set()
            with state.lock:
                state.lock.notify_all()
            for waiting in (hold, block):
                if waiting:
                    waiting.entered.set()
        pending.add_done_callback(run_ended)

        def reached():
            if hold or block:
                return (hold or block).entered.wait(TIMEOUT)
            with state.lock:
                return state.lock.wait_for(lambda: len(state.requests) > start + turn.cancel_at or ended.is_set(),
                                           TIMEOUT)
        if not await asyncio.to_thread(reached) or pending.done():
            self.check_requests()
            outcome = pending.exception() if pending.done() and not pending.cancelled() else None
            where = f"{turn.hook}" if block else f"answer {turn.cancel_at} ({turn.cancel})"
            self.fail(NOT_REACHED, f"{label} ended with {outcome!r} before {where}" if pending.done()
                      else f"{label} still runs")

        def let_go():
            # A run that still listened would go on from here: end its stream, return its tool or
            # its callback.
            for index in range(start, len(self.requests())):
                self.server.release(index)
            if hold:
                hold.release.set()
            if block:
                block.let_go()
        # Nothing is in flight: the run waits on the held stream, the tool or the callback.
        self.cancelled[label] = self.quiet_from = len(self.requests())
        pending.cancel()
        if turn.let_go_at_cancel:
            # The tool or a plain callback returns, or the stream ends, before this loop has passed
            # the cancel on: the loop's thread waits for it here on purpose. (An `async def`
            # callback goes on when this loop does.)
            let_go()
            if hold:
                hold.returned.wait(TIMEOUT)
            elif block:
                if not self.is_async(block.hook):
                    block.returned.wait(TIMEOUT)
            else:
                def stream_ended():
                    return any(e["request"] == start + turn.cancel_at and e["event"] != "held"
                               for e in state.events)
                with state.lock:
                    state.lock.wait_for(stream_ended, TIMEOUT)
        await asyncio.sleep(0)
        session = agent.export_session()
        if turn.import_at == "cancel":
            self.import_after_cancel(agent, session, "at the cancel")
        with pytest.raises(asyncio.CancelledError):
            await pending
        if turn.import_at == "raised":
            self.import_after_cancel(agent, agent.export_session(), "right after the CancelledError")
        if not turn.let_go_at_cancel:
            let_go()
        if hold:
            assert await asyncio.to_thread(hold.returned.wait, TIMEOUT), "the blocking tool never returned"
        if block:
            assert await asyncio.to_thread(block.returned.wait, TIMEOUT), "the blocked callback never returned"
            self.block = None
        return None, session

    def import_after_cancel(self, agent, session, when):
        try:
            agent.import_session(session)
        except RuntimeError as error:
            self.fail(IMPORT_AFTER_CANCEL, f"{when}: {error}")

    def check_outcome(self, t, turn, outcome, start, label, known):
        requests = self.requests()
        if turn.provider == "gemini" and turn.kind in ("empty", "empty parts"):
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
        first = self.first_of(label, requests, start)
        if turn.kind == "none":
            refused = nothing_to_answer(outcome)
            self.judge(check_without_input, refused, len(requests) - start, known, request=first)
            if refused:
                return
            if nothing_to_answer(outcome, RuntimeError):
                # Only a restart from run_start may leave it so: the turn it answers again gives
                # nothing to send once the session is cleared around it.
                if not any(how == "run_start" for _, how in turn.restarts):
                    self.fail(RESTART_LEFT_NOTHING, f"run {t}: {outcome!r} without a restart from run_start")
                return
        if isinstance(outcome, ValueError) or (isinstance(outcome, RuntimeError) and not turn.may_fail):
            self.fail(RUN_FAILED, f"run {t}: {outcome!r}")
        if turn.kind == "none" and known == "send" and first is not None:
            self.judge(check_same, AGAIN_DIFFERS, self.last_request, requests[first]["json"], request=first,
                       about="the last request of the turn before and this one")
        if turn.provider == "openai" and turn.kind in ("empty", "empty parts") and (first is not None
                                                                               or not turn.cancel):
            last = requests[first]["json"]["messages"][-1] if first is not None else None
            if last is None or not (last == {"role": "user", "content": ""} or last["role"] == "tool"):
                self.fail(OPENAI_EMPTY_INPUT, f"run {t}'s first request ends with {brief(last)}", first)

    def check_resume(self, t, turn, outcome, start, before, after, resumed_with):
        """A run that would resume the helper left on the stack."""
        requests = self.requests()
        sent = len(requests) - start
        if turn.refused_by:
            self.judge(check_refused_resume, turn.refused_by, outcome, sent,
                       before if turn.refused_by == "root" else None, after,
                       request=start if sent else None)
            return
        first = requests[start] if sent else {"path": None, "json": None}
        self.judge(check_resumed, turn.resumes, resumed_with, first["path"], first["json"],
                   request=start if sent else None)
        if isinstance(outcome, ValueError) or (isinstance(outcome, RuntimeError) and not turn.may_fail):
            self.fail(RUN_FAILED, f"run {t}: {outcome!r}")

    def check_restarts(self, turn, start, label):
        """The request after each error the hook answered with a restart, where the run got to it."""
        requests = self.requests()
        for index, how in turn.restarts:
            failed = start + index
            if failed >= len(requests) or self.label(requests[failed]) != label:
                continue  # the run ended before that answer
            rule = RETRY_DIFFERS if how == "llm_start" else RESTART_KEPT_HISTORY
            if failed + 1 >= len(requests):
                if how == "run_start" and turn.refusable:
                    continue  # left with nothing to answer
                self.fail(rule, "nothing was sent after the failed request", failed)
            retried = requests[failed + 1]["json"]
            if how == "llm_start":
                self.judge(check_same, RETRY_DIFFERS, requests[failed]["json"], retried, request=failed + 1,
                           about=f"request {failed}, which failed, and this one")
            else:
                self.judge(check_restart, retried, request=failed + 1)

    def note_last_request(self, turn, outcome, start, label):
        if turn.resumes:
            # Refused before anything, the run left the session as it was; a helper that ran may
            # hand its answer to the root, which answers it in a turn of its own.
            if turn.refused_by != "root":
                self.last_request = None
            return
        requests = self.requests()
        ours = [i for i in range(start, len(requests)) if self.label(requests[i]) == label]
        if ours:
            self.last_request = requests[ours[-1]]["json"]
        elif turn.kind != "none" and not isinstance(outcome, ValueError):
            self.last_request = None  # a turn was added (cancelled before it was sent) or may have been

    async def compare_with_the_gemini_sdk(self):
        """google-genai's own client must write the richest request of the conversation the same way."""
        requests = self.requests()
        ours = [i for i, r in enumerate(requests) if is_gemini(r["path"]) and r["json"]]
        if not ours or not self.sdk_round_trip:
            return
        index = max(ours, key=lambda i: len(requests[i]["json"]["contents"]))
        body = requests[index]["json"]
        self.script([], "gemini")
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


@pytest.fixture(scope="module")
def attachments(tmp_path_factory):
    """The files that input parts name by a readable path, by their placeholders."""
    folder = tmp_path_factory.mktemp("attachments")
    text = folder / "receipt.txt"
    text.write_text("Order A-1: 2 items, paid.\n", encoding="utf-8")
    image = folder / "label.png"
    image.write_bytes(base64.b64decode(SMALL_PNG))
    return {READABLE_TEXT: str(text), READABLE_IMAGE: str(image)}


async def play(conversation):
    """Plays the conversation to its end; a failure names the rule."""
    finished = False
    try:
        await asyncio.wait_for(conversation.play(), CONVERSATION_TIMEOUT)
        finished = True
    except asyncio.TimeoutError:
        pass
    finally:
        # A tool or callback still blocked when a check failed.
        if conversation.hold:
            conversation.hold.release.set()
        if conversation.block:
            conversation.block.let_go()
    if not finished:
        conversation.check_requests()
        conversation.fail("the conversation did not end", f"within {CONVERSATION_TIMEOUT} s")


class Companion:
    """A conversation played beside the seed's own, on a thread with an event loop and a model
    server of its own."""

    def __init__(self, beside, files):
        self.failure = None
        self.thread = threading.Thread(target=self.main, args=(beside, files), daemon=True)
        self.thread.start()

    def main(self, beside, files):
        server = ServerThread()
        try:
            asyncio.run(play(Conversation(server, beside + COMPANION_OFFSET, files, companion_of=beside)))
        except BaseException as failure:  # pytest's failures are BaseExceptions
            self.failure = failure
        finally:
            server.stop()

    async def finish(self):
        await asyncio.to_thread(self.thread.join, CONVERSATION_TIMEOUT + 10)
        if self.thread.is_alive():
            pytest.fail("the companion conversation did not end", pytrace=False)
        if self.failure is not None:
            raise self.failure


@pytest.mark.asyncio
@pytest.mark.parametrize("seed", seeds(), ids=seed_id)
async def test_a_random_conversation_sends_only_what_the_services_accept(model_server, attachments, seed):
    companion = Companion(seed, attachments) if seed % COMPANION_EVERY == COMPANION_EVERY - 1 else None
    try:
        await play(Conversation(model_server, seed, attachments))
    finally:
        if companion is not None:
            await asyncio.to_thread(companion.thread.join, CONVERSATION_TIMEOUT + 10)
    if companion is not None:
        await companion.finish()


# The checker itself: bodies each service takes, and cases that break one rule each, which must be
# the rule named.
OPENAI = "/v1/chat/completions"
GEMINI = "/v1beta/models/g:streamGenerateContent?alt=sse"
USER = {"role": "user", "content": "hi"}
LONG_ERROR = "(request error: HTTP 503: " + HUGE_ERROR + ")"
COURIER_GEMINI = "/v1beta/models/courier-model:streamGenerateContent?alt=sse"
NOTHING = "Nothing to answer: a run without input found nothing in the session to answer"
GEMINI_NOTHING = "Gemini needs a non-empty input: a run without input found nothing in the session to answer"
# A session whose courier asked the customer something, the same with the failed run's note, and
# with the courier gone from the stack.
STACKED = json.dumps({"turns": [{"input": "hi", "model_response": "[helper_call: courier]"}],
                      "stack": ["shop", "courier"]})
NOTED = STACKED.replace("[helper_call: courier]", "(error: Nothing to answer)")
LEFT = STACKED.replace(', "courier"]', "]")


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
    ("the system prompt alone", NO_USER_MESSAGE, OPENAI, openai()),
    ("an answer without a question", NO_USER_MESSAGE, OPENAI, openai(assistant("Hello."))),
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
    ("no contents", NO_USER_MESSAGE, GEMINI, gemini(systemInstruction={"parts": [{"text": "s"}]})),
    # Requests compared with others: the same twice, and not.
    ("repeated", None, check_same, (RETRY_DIFFERS, openai(USER), openai(USER))),
    ("retried differently", RETRY_DIFFERS, check_same,
     (RETRY_DIFFERS, openai(USER, assistant(None, "a"), tool_result("a")), openai(USER))),
    ("answered again with the old answer", AGAIN_DIFFERS, check_same,
     (AGAIN_DIFFERS, gemini(said("user", "hi")), gemini(said("user", "hi"), said("model", "Hello.")))),
    ("restarted with the turn", None, check_restart, (openai(USER),)),
    ("restarted with the history", RESTART_KEPT_HISTORY, check_restart, (openai(USER, assistant("Hello."), USER),)),
    ("restarted with nothing", RESTART_KEPT_HISTORY, check_restart, (openai(),)),
    # A run without input: (refused, requests sent, known).
    ("refused after its restart", NOTHING_TO_ANSWER, check_without_input, (True, 3, "send")),
    ("refused after sending", NOTHING_TO_ANSWER, check_without_input, (True, 2, None)),
    ("refused with a turn to answer", NOTHING_TO_ANSWER, check_without_input, (True, 0, "send")),
    ("sent with no turn", NOTHING_TO_ANSWER, check_without_input, (False, 1, "refuse")),
    ("refused before sending", None, check_without_input, (True, 0, "refuse")),
    # A run that resumes a helper: (helper, the input it is to be sent, the path and body of the
    # run's first request).
    ("resumed with the input", None, check_resumed,
     ("courier", "hi", OPENAI, openai(USER, model="courier-model"))),
    ("resumed on gemini", None, check_resumed,
     ("courier", "hi", COURIER_GEMINI, gemini(said("user", "hi"), said("model", "[custom: ask_user]"),
                                              said("user", "hi")))),
    ("resumed with an earlier input", RESUMED_INPUT, check_resumed,
     ("courier", "now", OPENAI, openai(USER, model="courier-model"))),
    ("resumed with no input", RESUMED_INPUT, check_resumed,
     ("courier", "hi", OPENAI, openai(model="courier-model"))),
    ("the root answered instead", RESUMED_INPUT, check_resumed, ("courier", "hi", OPENAI, openai(USER))),
    ("the other helper answered", RESUMED_INPUT, check_resumed,
     ("courier", "hi", GEMINI.replace("/g:", "/translator-model:"), gemini(said("user", "hi")))),
    ("resumed, nothing sent", RESUMED_INPUT, check_resumed, ("courier", "hi", None, None)),
    # A run without input that would resume a helper with nothing to answer: (what it raised,
    # requests sent, the session before and after it, or None for the first when it may change).
    ("refused before resuming", None, check_refused_resume, ("root", ValueError(NOTHING), 0, STACKED, STACKED)),
    ("refused on gemini", None, check_refused_resume,
     ("root", ValueError(GEMINI_NOTHING), 0, STACKED, STACKED)),
    ("refused by the helper", None, check_refused_resume, ("helper", RuntimeError(NOTHING), 0, None, NOTED)),
    ("the helper's refusal as nothing changed", RESUME_REFUSED, check_refused_resume,
     ("helper", ValueError(NOTHING), 0, None, LEFT)),
    ("resumed without input", RESUME_REFUSED, check_refused_resume, ("root", None, 1, STACKED, STACKED)),
    ("resumed, then refused", RESUME_REFUSED, check_refused_resume,
     ("root", ValueError(NOTHING), 1, STACKED, STACKED)),
    ("failed otherwise", RESUME_REFUSED, check_refused_resume,
     ("root", RuntimeError("Driver error: HTTP 500"), 0, STACKED, STACKED)),
    ("refused, its turn noted", RESUME_CHANGED, check_refused_resume,
     ("root", ValueError(NOTHING), 0, STACKED, NOTED)),
    ("refused, its helper gone", RESUME_CHANGED, check_refused_resume,
     ("root", ValueError(NOTHING), 0, STACKED, LEFT)),
]


# Each case is (name, the rule it breaks or None, a request path or a check, the body sent to that
# path or the check's arguments).
@pytest.mark.parametrize(("rule", "what", "case"), [case[1:] for case in CHECKER_CASES],
                         ids=[case[0] for case in CHECKER_CASES])
def test_the_checker_names_the_rule_a_body_breaks(rule, what, case):
    check, args = (check_body, (what, case)) if isinstance(what, str) else (what, case)
    broken = None
    try:
        check(*args)
    except Violation as violation:
        broken = violation
    assert (broken and broken.rule) == rule, broken
