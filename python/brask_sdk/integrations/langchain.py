"""Supervise a LangChain or LangGraph agent.

:class:`BraskCallbackHandler` feeds a :class:`brask_sdk.Session` with what the agent does (tool
calls and their results or errors, the token usage and model of every model call, the start and
end of the root run (its end also as ``completed``, its error as ``failed``), the agent's
actions) and keeps what the harness answers::

    session = brask_sdk.Session("find a flight", preset="langgraph")
    handler = BraskCallbackHandler(session)
    tools = [guard_tool(search_flights, handler)]
    graph.invoke(inputs, config={"callbacks": [handler]})

Interventions are advice; the agent decides. Two ways to obey the stopping ones
(:data:`brask_sdk.STOPPING`: pause, circuit_break, quarantine, isolate):

- ``BraskCallbackHandler(session, raise_on_stop=True)``: the next tool call raises
  :class:`SupervisorStop`, which ends the run;
- :func:`guard_tool`: the wrapped tool refuses to run and returns the intervention's message as
  its result, so the agent keeps running and sees why.

With a session kept by the dashboard server (``brask_sdk.Session(..., server=URL)``),
``guard_tool(tool, handler, wait_for_approval=True)`` also lets a person decide on the dashboard:
a call the supervisor escalates, or one matching the server's ``--approve`` patterns, waits on
its Approvals panel; approved, it runs; denied, its result is the person's reason; unanswered in
time, it does not run (there is no terminal to ask).

A stop holds until a ``resume`` intervention arrives or :meth:`BraskCallbackHandler.resume` is
called. Other advice (nudge, interject, ...) is collected for the agent to use:
:meth:`BraskCallbackHandler.take_advice`.
"""

from __future__ import annotations

import asyncio
import json
import time
from collections.abc import Mapping
from typing import Any
from uuid import UUID

from brask_sdk import STOPPING
from brask_sdk.integrations._supervised import (
    SessionLike,
    Supervised,
    SupervisorStop,
    count,
    stop_message,
)

try:
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.outputs import LLMResult
    from langchain_core.tools import BaseTool, StructuredTool, Tool
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "brask_sdk.integrations.langchain needs langchain-core: pip install 'brask-sdk[langchain]'"
    ) from error

__all__ = ["STOPPING", "BraskCallbackHandler", "SupervisorStop", "guard_tool"]


# Tools wrapped by guard_tool say so in their metadata: they refuse by themselves.
_GUARDED = "brask_guarded"
_DENIED = "A person refused this call on the dashboard: {}"
_UNANSWERED = "This call needs a person's approval and none came in time: it was not run. {}"
_NEEDS_SERVER = (
    "wait_for_approval needs a session kept by the dashboard server: "
    "brask_sdk.Session(task, server=URL)"
)


def _json_safe(value: Any) -> Any:
    return json.loads(json.dumps(value, default=str))


def _text(value: Any) -> str:
    """What a tool or a run returned, as text."""
    content = getattr(value, "content", value)
    if isinstance(content, str):
        return content
    try:
        return json.dumps(content, default=str, ensure_ascii=False)
    except ValueError:
        return str(content)


def _token_usage(response: LLMResult) -> dict[str, Any] | None:
    """The token counts and model of one model call, from the messages' usage metadata (chat
    models) or the provider's ``token_usage`` report; None when the response carries neither."""
    counts = {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0}
    model = ""
    found = False
    for generation in (g for batch in response.generations for g in batch):
        message = getattr(generation, "message", None)
        usage = getattr(message, "usage_metadata", None)
        if usage:
            found = True
            details = usage.get("input_token_details") or {}
            counts["input"] += count(usage.get("input_tokens"))
            counts["output"] += count(usage.get("output_tokens"))
            counts["cache_read"] += count(details.get("cache_read"))
            counts["cache_write"] += count(details.get("cache_creation"))
        metadata = getattr(message, "response_metadata", None) or {}
        model = model or metadata.get("model_name") or metadata.get("model") or ""
    output = response.llm_output or {}
    if not found and isinstance(output.get("token_usage"), Mapping):
        usage = output["token_usage"]
        found = True
        counts["input"] = count(usage.get("prompt_tokens"))
        counts["output"] = count(usage.get("completion_tokens"))
    if not found:
        return None
    model = model or output.get("model_name") or output.get("model") or ""
    return {"type": "token_usage", **counts, **({"model": str(model)} if model else {})}


class BraskCallbackHandler(Supervised, BaseCallbackHandler):
    """Feeds a :class:`brask_sdk.Session` from LangChain callbacks and keeps what comes back.

    ``session`` is a ``brask_sdk.Session``, in-process or remote (or anything with its
    ``feed``). With ``raise_on_stop=True`` a tool call made while a stopping intervention is
    pending raises :class:`SupervisorStop` (tools wrapped by :func:`guard_tool` refuse instead).
    Callbacks may come from several threads; the session is fed one event at a time.
    """

    def __init__(self, session: SessionLike, *, raise_on_stop: bool = False) -> None:
        super().__init__()
        self._supervise(session, raise_on_stop)
        # LangChain swallows what a handler raises unless the handler asks otherwise.
        self.raise_error = raise_on_stop
        self._tools: dict[UUID, tuple[str, float]] = {}
        self._nested: set[UUID] = set()
        self._root: UUID | None = None

    def _feed(self, event: dict[str, Any]) -> None:
        self._feed_now(event)

    # Runs.

    def on_chain_start(
        self,
        serialized: dict[str, Any] | None,
        inputs: Any,
        *,
        run_id: UUID,
        parent_run_id: UUID | None = None,
        **kwargs: Any,
    ) -> None:
        if parent_run_id is not None or self._root is not None:
            return
        self._root = run_id
        name = kwargs.get("name") or (serialized or {}).get("name") or "chain"
        self._feed({"type": "state_transition", "from": "idle", "to": "running", "condition": name})

    def on_chain_end(self, outputs: Any, *, run_id: UUID, **kwargs: Any) -> None:
        if run_id == self._root:
            self._root = None
            self._feed({"type": "output_complete", "content": _text(outputs)})
            # The agent's own word that it finished: what makes the session's result a success.
            self._feed({"type": "completed", "summary": "the run ended"})

    def on_chain_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        if run_id == self._root:
            self._root = None
            self._feed({"type": "failed", "error": f"{type(error).__name__}: {error}"})

    # Model calls and agent actions.

    def on_llm_end(self, response: LLMResult, *, run_id: UUID, **kwargs: Any) -> None:
        usage = _token_usage(response)
        if usage is not None:
            self._feed(usage)

    def on_agent_action(self, action: Any, *, run_id: UUID, **kwargs: Any) -> None:
        log_text = getattr(action, "log", "")
        if log_text:
            self._feed({"type": "thinking_delta", "text": str(log_text)})

    # Tool calls.

    def on_tool_start(
        self,
        serialized: dict[str, Any] | None,
        input_str: str,
        *,
        run_id: UUID,
        parent_run_id: UUID | None = None,
        metadata: dict[str, Any] | None = None,
        inputs: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        # A tool that calls a tool (guard_tool's wrapper, say) is one call of the agent's.
        if parent_run_id is not None and (
            parent_run_id in self._tools or parent_run_id in self._nested
        ):
            self._nested.add(run_id)
            return
        stop = self.pending_stop
        if stop is not None and self.raise_on_stop and not (metadata or {}).get(_GUARDED):
            raise SupervisorStop(stop)
        name = kwargs.get("name") or (serialized or {}).get("name") or "tool"
        args: Any = inputs if isinstance(inputs, dict) else {"input": input_str}
        self._tools[run_id] = (name, time.monotonic())
        self._feed({"type": "tool_call_start", "tool": name, "args": _json_safe(args)})

    def _tool_done(self, run_id: UUID, content: str, is_error: bool) -> None:
        if run_id in self._nested:
            self._nested.discard(run_id)
            return
        call = self._tools.pop(run_id, None)
        if call is None:
            return
        name, started = call
        result = {
            "content": content,
            "is_error": is_error,
            "duration_ms": int((time.monotonic() - started) * 1000),
        }
        self._feed({"type": "tool_call_end", "tool": name, "result": result})

    def on_tool_end(self, output: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._tool_done(run_id, _text(output), False)

    def on_tool_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._tool_done(run_id, f"{type(error).__name__}: {error}", True)


def guard_tool(
    tool: BaseTool, handler: BraskCallbackHandler, *, wait_for_approval: bool = False
) -> BaseTool:
    """The same tool (name, description, arguments), refusing to run while ``handler`` has a
    stopping intervention pending: the call's result is then the intervention's message, so the
    agent keeps running and sees why.

    With ``wait_for_approval`` (the handler's session must be kept by the dashboard server), a
    call the supervisor escalated or that matches the server's approval patterns waits until a
    person approves it on the dashboard; a denied or unanswered call is not run and its result
    says why."""
    request = getattr(handler.session, "request_approval", None)
    if wait_for_approval and request is None:
        raise ValueError(_NEEDS_SERVER)

    def approval_refusal(arguments: Any) -> str | None:
        assert request is not None  # checked above, when wait_for_approval was given
        escalation = handler.take_escalation()
        answer = request(
            tool.name,
            _json_safe(arguments),
            escalated=escalation is not None,
            reason="" if escalation is None else stop_message(escalation),
        )
        decision = answer.get("decision")
        if decision == "deny":
            return _DENIED.format(answer.get("reason", ""))
        if decision == "ask":
            return _UNANSWERED.format(answer.get("reason", "")).strip()
        return None

    def refusal(arguments: Any = None) -> str | None:
        stop = handler.pending_stop
        if stop is not None:
            return stop_message(stop)
        return approval_refusal(arguments) if wait_for_approval else None

    async def arefusal(arguments: Any) -> str | None:
        # The wait for a person must not hold up the event loop.
        return await asyncio.to_thread(refusal, arguments)

    metadata = {**(tool.metadata or {}), _GUARDED: True}
    if tool.args_schema is None:

        def run_text(text: str) -> Any:
            refused = refusal(text)
            return refused if refused is not None else tool.invoke(text)

        async def arun_text(text: str) -> Any:
            refused = await arefusal(text)
            return refused if refused is not None else await tool.ainvoke(text)

        return Tool(
            name=tool.name,
            description=tool.description,
            func=run_text,
            coroutine=arun_text,
            return_direct=tool.return_direct,
            metadata=metadata,
        )

    def run(**kwargs: Any) -> Any:
        refused = refusal(kwargs)
        return refused if refused is not None else tool.invoke(kwargs)

    async def arun(**kwargs: Any) -> Any:
        refused = await arefusal(kwargs)
        return refused if refused is not None else await tool.ainvoke(kwargs)

    return StructuredTool.from_function(
        func=run,
        coroutine=arun,
        name=tool.name,
        description=tool.description,
        args_schema=tool.args_schema,
        return_direct=tool.return_direct,
        metadata=metadata,
    )
