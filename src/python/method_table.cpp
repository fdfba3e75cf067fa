/*
 * Holds the text the module shows to Python: the module's docstring, the TolvaneNative class's
 * docstring, and a table with one shape per method. Each shape gives the method's Python name, its
 * parameters as name and type pairs, its return type and its docstring. The types are Python
 * annotation strings, and the docstrings are raw string literals. `method_shapes` builds the table
 * once, on its first call, and every later call reads the same array. Nothing here runs a method;
 * the table only describes how each method is called and documented.
 */
#include "python/method_table.h"

namespace tolvane::python {
namespace {

// Types of the callbacks, as the adapters call them: a tool is synchronous; the intent,
// middleware and sub-engine callbacks return awaitables, or as plain functions their answer
// itself; the partial callback's result is dropped.
constexpr const char* kTool = "Callable[[str], str]";
// The three strings are the intent's name, its value as JSON text and the agent's name, as
// on_intent documents the call; the answer is either an awaitable that ends in the answer or the
// answer itself, and None lets the intent run.
constexpr const char* kIntentHandler = "Callable[[str, str, str], Awaitable[str | None] | str | None]";
// Called with the same three strings as the intent handler, but for each block that has grown;
// `object` as the result type says that whatever the callback returns is ignored.
constexpr const char* kPartialHandler = "Callable[[str, str, str], object]";
// The one argument is the step's payload as JSON text; a str answer may change the run, as
// on_middleware_event documents, and None changes nothing.
constexpr const char* kMiddleware = "Callable[[str], Awaitable[str | None] | str | None]";
// Called with the helper's name and its fresh session document; a JSON text answer is loaded into
// the helper before it runs, so the str branch of the type matters here, unlike for the complete
// callback.
constexpr const char* kSubEngineStart = "Callable[[str, str], Awaitable[str | None] | str | None]";
// Same arguments as the start callback, but with the session as the helper's run left it; the
// answer is ignored, hence `object`.
constexpr const char* kSubEngineComplete = "Callable[[str, str], object]";

// The docstrings are Google-style sections (Args, Returns, Raises), which editors lay out. Each
// is written flush left, as the stub generator indents it; none holds a backslash or three
// double quotes, which would end or change the stub's string.

}  // namespace

// A raw string with the plain `R"(` delimiter ends at the first `)"` in its text, so no docstring
// here or in the table may hold a closing parenthesis right before a double quote. Its
// continuation lines sit flush left because a raw string keeps every character of a line,
// indentation included.
const char* const kModuleDoc =
    R"(Native agent engine: runs conversational agents on large language models.

The module holds one class, TolvaneNative; one object runs one agent, described
by its agent definition (a JSON document).)";

// Documents the class and its constructor together: the single Args entry, ir_json, is the agent
// definition the object is made from, and the Raises entry gives the message prefix of the
// ValueError a malformed definition raises. The order it describes (drivers, tools, callbacks,
// then run) follows the method docstrings in the table below.
const char* const kClassDoc =
    R"(One agent: its definition, provider drivers, tools, callbacks and conversation.

Register a driver for each provider the definition names (set_openai_driver,
...), the tools (register_tool) and any callbacks (on_intent, ...), then await
run(). The conversation (the session document) lives in the object's memory:
export_session() gives it out, import_session() takes it back. Any thread may
call the methods; runs of one object take turns, so give each conversation that
runs in parallel its own object. The object is freed like any other, also when
its callbacks are its own bound methods, and takes weak references; a run in
flight keeps it alive until the run ends.

Args:
    ir_json: the agent definition as JSON text.

Raises:
    ValueError: the definition cannot be read ("Failed to parse IR JSON: ...").)";

// A function-local static is initialised once, on the first call, and C++ makes that
// initialisation safe when several threads call at once; the returned reference stays valid for
// the life of the program. Every string in the table is a literal, or a pointer to one of the
// constants above, so nothing needs freeing.
const std::array<MethodShape, kMethodCount>& method_shapes() {
  // The outer braces initialise the std::array and the inner ones its built-in array member. Each
  // entry reads as name, parameters, return type, docstring; for example set_openai_driver takes
  // api_key as "str" and base_url as "str | None", and returns "None". An empty parameter list, as
  // for get_tool_names, is a method that takes no arguments. The methods that start work on the
  // event loop (run, process_intents, embed, embed_batch) return "asyncio.Future[...]" and not a
  // coroutine type, because their docstrings say the work starts at the call whether or not the
  // future is awaited. The callback setters take their types from the constants above, so a change
  // to a callback's calling convention belongs there. More initialisers than kMethodCount fail to
  // compile; fewer leave the remaining shapes value-initialised. Any new docstring must keep the
  // rules stated above: flush-left continuation lines, no backslash, no three double quotes and no
  // `)"`.
  static const std::array<MethodShape, kMethodCount> shapes = {{
      {"set_gemini_driver", {{"api_key", "str"}}, "None",
       R"(Registers the Gemini driver, which models of type "gemini" and "modelRef" use.

Replaces the Gemini driver registered before, if any.

Args:
    api_key: the Gemini API key, sent in the x-goog-api-key header.)"},

      {"set_groq_driver", {{"api_key", "str"}}, "None",
       R"(Registers the Groq driver, which models of type "groq" use.

It speaks Groq's OpenAI-compatible API at https://api.groq.com/openai/v1 and
replaces the Groq driver registered before, if any.

Args:
    api_key: the Groq API key.)"},

      {"set_openai_driver", {{"api_key", "str"}, {"base_url", "str | None"}}, "None",
       R"(Registers the OpenAI-compatible driver, which models of type "openai" use.

Replaces the driver registered before under "openai", if any.

Args:
    api_key: the API key, sent as a bearer token.
    base_url: the service's base URL, such as "http://localhost:8000/v1" for any
        OpenAI-compatible service, or None for https://api.openai.com/v1.)"},

      {"set_custom_driver", {{"id", "str"}, {"api_key", "str"}, {"base_url", "str"}}, "None",
       R"(Registers an OpenAI-compatible driver under an id of your choice.

Models of type "custom" whose "id" is that id use it. Replaces the driver
registered before under that id, if any.

Args:
    id: the driver's id, as the model's "id" in the definition gives it.
    api_key: the API key, sent as a bearer token.
    base_url: the service's base URL; the requests go there.)"},

      {"set_context", {{"context_json", "str"}}, "None",
       R"(Sets the agent's context, which the system prompt reads as ctx and context.

Args:
    context_json: any JSON value, as text.

Raises:
    ValueError: the text is not one JSON document ("Invalid context json: ...");
        the context stays as it was.)"},

      {"get_tool_names", {}, "list[str]",
       R"(Lists the names of the tools the definition declares.

Returns:
    The names, in the definition's order, whether a function is registered for
    them or not.)"},

      {"get_tool_schemas", {}, "str",
       R"(Describes the tools the definition declares.

Returns:
    Compact JSON text of a list with one object per tool, in the definition's
    order: "name", "description" (null when the definition gives none),
    "parameters" and "returns", as declared.)"},

      {"get_metadata", {}, "str",
       R"(Reports the token usage of the latest run.

Returns:
    Compact JSON text of an object: "aggregate", the run's total "prompt_tokens",
    "completion_tokens", "total_tokens", "reasoning_tokens" and "cached_tokens";
    and "turns", one object per answer of the model ("turn_index", "usage",
    "finish_reason", "model").)"},

      {"export_session", {}, "str",
       R"(Gives out the session document: the conversation, with the system prompt.

Give it to import_session(), on this object or on a new one made from the same
definition, to go on with the conversation.

Returns:
    The session document as JSON text indented by two spaces.

Raises:
    RuntimeError: the system prompt cannot be rendered; the message is the error's
        text.)"},

      {"import_session", {{"json", "str"}}, "None",
       R"(Replaces the session with a session document.

Args:
    json: a session document as JSON text, as export_session() or run() give it.

Raises:
    RuntimeError: the text is not a session document ("Serialization error: ..."),
        or a run of this object is in flight ("cannot import a session while a run
        is in progress"); the session stays as it was.)"},

      {"clear_session", {}, "None",
       R"(Empties the session (its turns and agent stack): the next run starts afresh.

Raises:
    RuntimeError: a run of this object is in flight ("cannot clear the session
        while a run is in progress"); the session stays as it was.)"},

      {"generate_prompt", {{"helper_name", "str | None"}}, "str",
       R"(Renders a system prompt with the current context, as a run would.

Args:
    helper_name: the name of a helper agent for its prompt, or None for the
        agent's own.

Returns:
    The system prompt.

Raises:
    RuntimeError: the prompt cannot be rendered, or no helper has that name; the
        message is the error's text.)"},

      {"write_chunk", {{"chunk", "str"}}, "None",
       R"(Feeds a piece of model text by hand, as a streaming model would.

The blocks that grew go to the on_intent_partial callback, on this thread. Call
end_stream() after the last piece, then process_intents() to carry out what the
text asks for. Text fed by hand is one answer until the next run(): a piece
written after end_stream() continues it, an open block goes on, and new segments
are numbered after the earlier ones.

Args:
    chunk: the next piece of the answer's text, in the block protocol.

Raises:
    RuntimeError: called from inside this object's own on_intent_partial callback.)"},

      {"end_stream", {}, "str",
       R"(Ends the text fed by write_chunk() and queues its finished blocks as intents.

The queued intents (tool, workflow and helper calls, the answer, components) are
carried out by process_intents(). Until the next run(), text fed by hand is one
answer: a block equal to one that end_stream() queued earlier in it (the same
kind and value) is not queued again, also when it is written again.

Returns:
    Always "null".

Raises:
    RuntimeError: called from inside this object's own on_intent_partial callback.)"},

      {"clear_listeners", {}, "None",
       R"(Unsets the five listeners, which the on_... methods set.

These are the callbacks given to on_intent, on_intent_partial,
on_middleware_event, on_sub_engine_start and on_sub_engine_complete. The
registered tools stay.)"},

      {"run", {{"input", "str | None"}, {"initial_stack_json", "str | None"}},
       "asyncio.Future[str]",
       R"(Runs one user input through the agent.

Calls the model, carries out the tool, workflow and helper calls it asks for,
gives it their results and calls it again, until an answer asks for nothing
more. Call it while an asyncio event loop runs in this thread: the run starts at
once, whether the future is awaited or not. Runs of one object take turns, in
call order. Cancelling the future stops the run: the session keeps what the run
had written, no callback or tool of the run starts after cancel() returns, and
nothing of the run reaches the next one. An async def callback the run waits for
is cancelled on its event loop (CancelledError, with the cancel's message, where
it awaits); a plain callback or tool already running goes on to its end, and
what either answers is dropped. The future does not wait for either to finish:
the next run starts at once.

Args:
    input: the user's input. A JSON text is read as JSON ("42" is the number 42);
        any other text is taken as it is. None adds no input: after an answered
        turn, that turn is answered again; with nothing to answer (an empty
        session, or a helper left on the agent stack with no input to resume it
        and no on_sub_engine_start callback) the run raises ValueError.
    initial_stack_json: a JSON array of agent names that replaces the session's
        agent stack, or None. Any other text is ignored.

Returns:
    A future that resolves to the session document as JSON text, as
    export_session() gives it.

Raises:
    RuntimeError: at the call, when no event loop runs in this thread (nothing
        starts). When awaited, when the run fails, with the error's text, such as
        "No driver configured for engine" or "Driver error: ...", also when it
        finds it has nothing to answer once it has begun ("Nothing to answer:
        ..." after its hooks ran).
    ValueError: when awaited, when a run without input has nothing to answer
        ("Nothing to answer: ..."), or when a Gemini model would get an empty
        input or nothing to answer ("Gemini needs a non-empty input: ...");
        nothing is sent or changed.)"},

      {"process_intents", {}, "asyncio.Future[str]",
       R"(Carries out the intents that end_stream() queued.

Each intent is put to the middleware hook and to on_intent first, which may skip
it or give its result; then the helper, tool and workflow calls run. Call it
while an asyncio event loop runs in this thread.

Returns:
    A future that resolves to compact JSON text of an object of three booleans:
    "terminal" (an answer, a component or a custom intent was taken, or a helper
    asked to stop), "actions" (a call was carried out or its result given) and
    "hard_stop" (a helper asked to stop).

Raises:
    RuntimeError: at the call, when no event loop runs in this thread (nothing
        starts). When awaited, when a helper or a workflow fails, with the error's
        text.)"},

      {"embed", {{"text", "str"}}, "asyncio.Future[list[float]]",
       R"(Computes the embedding of a text with the definition's "embedding" model.

Call it while an asyncio event loop runs in this thread.

Args:
    text: the text to embed.

Returns:
    A future that resolves to the embedding vector, a list of floats.

Raises:
    RuntimeError: at the call, when no event loop runs in this thread (nothing
        starts). When awaited, with the error's text, when no embedding model is
        configured ("Missing configuration: ..."), its driver is not registered
        ("No driver configured for engine") or the provider fails ("Driver error:
        ...").)"},

      {"embed_batch", {{"texts", "Sequence[str]"}}, "asyncio.Future[list[list[float]]]",
       R"(Computes the embeddings of texts with the definition's "embedding" model.

Call it while an asyncio event loop runs in this thread.

Args:
    texts: the texts to embed: a sequence of str (a list or a tuple), not a str.

Returns:
    A future that resolves to one embedding vector (a list of floats) per text, in
    the order of the texts.

Raises:
    RuntimeError: at the call, when no event loop runs in this thread (nothing
        starts). When awaited, with the error's text, when no embedding model is
        configured ("Missing configuration: ..."), its driver is not registered
        ("No driver configured for engine") or the provider fails ("Driver error:
        ...").)"},

      {"register_tool", {{"name", "str"}, {"callback", kTool}}, "None",
       R"(Registers the Python function that carries out a tool.

A tool is a plain function: it is called on a worker thread, never on the event
loop's, in a copy of the context run() was called in (as asyncio.to_thread
calls a function), with the call's arguments as compact JSON text, and returns
one JSON value as text (json.dumps(result)). The calls of one turn, tools and
callbacks alike, reach Python one at a time, in order. What it raises, or a result that is not JSON
text, becomes the tool's error, which the model sees (called from a workflow, it
fails the run instead). An async def function does not run there: to call async
code from a tool, use asyncio.run_coroutine_threadsafe(coro, loop).result(),
with the event loop that called run() (it holds its worker thread meanwhile, one
of at most 512). The function is not checked here; a
mistake shows at its first call. A later registration under the same name
replaces it.

Args:
    name: the tool's name, as the definition declares it.
    callback: the function.)"},

      {"on_intent", {{"callback", kIntentHandler}}, "None",
       R"(Sets the intent handler, replacing the one set before.

It is called as callback(name, value_json, agent_name) before each intent runs
(a tool, workflow or helper call, the answer, a component, a custom intent), and
after it with notifications (tool_result, tool_error, ...). Before a call, the
answer '{"skip": true}' skips it and '{"result": ...}' gives its result without
running it; None or any other answer lets it run. An async def function is
awaited on the event loop that called run(); a plain function is called on a
worker thread, where it may block as a tool may, and its return value is the
answer. What it raises counts as no answer and goes to the event loop's
exception handler. clear_listeners() unsets it; None does not (it would be
called, and fail, at every intent).

Args:
    callback: the handler.)"},

      {"on_sub_engine_start", {{"callback", kSubEngineStart}}, "None",
       R"(Sets the callback called before each helper agent run.

It replaces the one set before, and is called as callback(helper_name,
session_json) with the helper's fresh session. A session document it answers
(JSON text) is loaded into the helper before it runs, which is how a helper
keeps its conversation from one call to the next; None changes nothing. An
async def function is awaited on the event loop that called run(); a plain
function is called on a worker thread, where it may block as a tool may, and
its return value is the answer. What it raises counts as no answer and goes to
the event loop's exception handler. clear_listeners() unsets it; None does not
(it would be called, and fail, at every helper run).

Args:
    callback: the callback.)"},

      {"on_sub_engine_complete", {{"callback", kSubEngineComplete}}, "None",
       R"(Sets the callback called after each helper agent run.

It replaces the one set before, and is called as callback(helper_name,
session_json) with the helper's session as the run left it; keep the text to
hand it back from on_sub_engine_start. Its answer is ignored; an async def
function is awaited on the event loop that called run() before the run goes on,
and a plain function is called on a worker thread, where it may block as a tool
may. What it raises goes to the event loop's exception handler.
clear_listeners() unsets it; None does not (it would be called, and fail, at
every helper run).

Args:
    callback: the callback.)"},

      {"on_middleware_event", {{"callback", kMiddleware}}, "None",
       R"(Sets the middleware hook, replacing the one set before.

It is called as callback(payload_json) at each step of a run; the payload's
"type" is run_start, llm_start, llm_end, intent, error, sub_engine_start,
sub_engine_complete or run_complete. Its answer, JSON text or None, may replace
the session or the input, change the provider settings, skip an intent or give
its result, or swallow or retry an error. An async def function is awaited on
the event loop that called run(); a plain function is called on a worker
thread, where it may block as a tool may, and its return value is the answer.
What it raises counts as no answer and goes to the event loop's exception
handler. clear_listeners() unsets it; None does not (it would be called, and
fail, at every step).

Args:
    callback: the hook.)"},

      {"on_intent_partial", {{"callback", kPartialHandler}}, "None",
       R"(Sets the callback that hears the model's answer as it streams.

It replaces the one set before, which is let go at once; setting the one
already set (equal by ==, such as the same bound method) changes nothing. It is
called as callback(kind, value_json, agent_name) for each block of the answer
that has grown (block protocol only: with the native tool protocol it hears
nothing). For "response_text" the value holds the segment's number ("segment"),
its text so far ("text") and "delta": the text added since that segment's last
report, or the whole new text when the text was rewritten (the first letters of
a tag shown, then taken back). So joining the deltas does not always give the
answer: keep each segment's text, and replace it when the new text does not
extend it by the delta. Set while a run reads an answer, also during its last
piece, it hears that answer so far at once, then the rest.

It is a plain function, called inside the pass that delivers to it: during a
run, on the module's thread that reads the stream, which it holds while it runs
(keep it quick, and leave blocking work to a tool or another thread); during
write_chunk() and end_stream(), on their caller's thread. Its result is ignored,
and it must not call write_chunk() or end_stream() of the same object. What it
raises goes to the event loop's exception handler. clear_listeners() unsets it
and lets it go at once; None does not (it would be called, and fail, at every
block).

Args:
    callback: the callback.)"},
  }};
  // Returned by reference, so callers read the one static array instead of getting a copy of it.
  return shapes;
}

}  // namespace tolvane::python
