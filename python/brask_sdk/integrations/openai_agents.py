"""Supervise an agent of the OpenAI Agents SDK (``openai-agents``).

:class:`BraskRunHooks` feeds a :class:`brask_sdk.Session` (in-process or remote) with what a run
does: tool calls and their results (``tool_call_start``, ``tool_call_end``), every model call's
token usage and model (``token_usage``), the first agent's start and every handoff
(``state_transition``), the final output (``output_complete``, then ``completed``) and, for runs
made with :meth:`BraskRunHooks.run`, a run that raised (``failed``). :func:`brask_guardrail` is a
tool input guardrail that refuses a call while a stopping intervention is pending, or when the
harness answers the call's start with one (so a key in a tool's arguments is refused before the
tool runs); the model reads the intervention's reason as the tool's result. :func:`supervise`
adds both to an agent::

    session = brask_sdk.Session("find a flight", preset="swarm", server="http://127.0.0.1:3000")
    hooks = supervise(agent, session)
    result = await hooks.run(agent, "Find a flight from Oslo to Rome")
    session.close()

Interventions are advice; the agent decides. A stop (:data:`brask_sdk.STOPPING`) holds until a
``resume`` intervention arrives or :meth:`BraskRunHooks.resume` is called; other advice is kept
for :meth:`BraskRunHooks.take_advice`. Install with ``pip install 'brask-sdk[openai-agents]'``.
"""

from __future__ import annotations

import asyncio
import json
import time
from typing import Any

from brask_sdk import STOPPING
from brask_sdk.integrations._supervised import (
    SessionLike,
    Supervised,
    SupervisorStop,
    count,
    stop_message,
)
from brask_sdk.remote import RemoteSession

try:
    from agents import Agent, FunctionTool, RunHooks, Runner
    from agents.tool_guardrails import (
        ToolGuardrailFunctionOutput,
        ToolInputGuardrail,
        ToolInputGuardrailData,
    )
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "brask_sdk.integrations.openai_agents needs openai-agents: "
        "pip install 'brask-sdk[openai-agents]'"
    ) from error

__all__ = ["STOPPING", "BraskRunHooks", "SupervisorStop", "brask_guardrail", "supervise"]


_GUARDRAIL_NAME = "brask_supervision"


def _text(value: Any) -> str:
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, default=str, ensure_ascii=False)
    except ValueError:
        return str(value)


def _arguments(text: str) -> Any:
    """A call's arguments as the model wrote them: a JSON object, else the text itself."""
    try:
        value = json.loads(text) if text else {}
    except ValueError:
        return {"input": text}
    return value if isinstance(value, dict) else {"input": value}


def _model_name(agent: Any) -> str:
    model = getattr(agent, "model", None)
    if isinstance(model, str):
        return model
    return str(getattr(model, "model", "") or "")


class BraskRunHooks(Supervised, RunHooks[Any]):
    """Run hooks that feed a session and keep what it answers; see the module's documentation.

    ``session`` is a ``brask_sdk.Session`` (or anything with its ``feed``). With
    ``raise_on_stop=True`` a guarded call made while a stop is pending raises
    :class:`SupervisorStop` (through the SDK's tripwire) instead of being refused.
    """

    def __init__(self, session: SessionLike, *, raise_on_stop: bool = False) -> None:
        super().__init__()
        self._supervise(session, raise_on_stop)
        # Calls whose start the guardrail fed, and when each tool started, by call id.
        self._started: set[str] = set()
        self._running: dict[str, tuple[str, float]] = {}
        self._begun = False
        # A remote session's feed waits on the network: off the event loop, in order.
        self._remote = isinstance(session, RemoteSession)
        self._order = asyncio.Lock() if self._remote else None

    async def _feed(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        if self._order is None:
            return self._feed_now(event)
        async with self._order:
            return await asyncio.to_thread(self._feed_now, event)

    # Runs.

    async def run(self, starting_agent: Agent[Any], input: Any, **kwargs: Any) -> Any:
        """``Runner.run`` with these hooks; a run that raises is fed as ``failed``."""
        try:
            return await Runner.run(starting_agent, input, hooks=self, **kwargs)
        except BaseException as error:
            await self.run_failed(error)
            raise

    def run_sync(self, starting_agent: Agent[Any], input: Any, **kwargs: Any) -> Any:
        """:meth:`run` for code without an event loop."""
        return asyncio.run(self.run(starting_agent, input, **kwargs))

    async def run_failed(self, error: BaseException) -> None:
        """Feed the run's failure (for runs made with ``Runner.run`` directly)."""
        self._begun = False
        await self._feed({"type": "failed", "error": f"{type(error).__name__}: {error}"})

    async def on_agent_start(self, context: Any, agent: Any) -> None:
        if not self._begun:
            self._begun = True
            await self._feed(
                {
                    "type": "state_transition",
                    "from": "idle",
                    "to": "running",
                    "condition": agent.name,
                }
            )

    async def on_handoff(self, context: Any, from_agent: Any, to_agent: Any) -> None:
        await self._feed(
            {
                "type": "state_transition",
                "from": from_agent.name,
                "to": to_agent.name,
                "condition": "handoff",
            }
        )

    async def on_agent_end(self, context: Any, agent: Any, output: Any) -> None:
        self._begun = False
        await self._feed({"type": "output_complete", "content": _text(output)})
        # The agent's own word that it finished: what makes the session's result a success.
        await self._feed({"type": "completed", "summary": f"{agent.name} gave its final output"})

    async def on_llm_end(self, context: Any, agent: Any, response: Any) -> None:
        usage = getattr(response, "usage", None)
        if usage is None:
            return
        details = getattr(usage, "input_tokens_details", None)
        event: dict[str, Any] = {
            "type": "token_usage",
            "input": count(getattr(usage, "input_tokens", 0)),
            "output": count(getattr(usage, "output_tokens", 0)),
            "cache_read": count(getattr(details, "cached_tokens", 0)),
            "cache_write": 0,
        }
        model = _model_name(agent)
        if model:
            event["model"] = model
        await self._feed(event)

    # Tool calls.

    async def on_tool_start(self, context: Any, agent: Any, tool: Any) -> None:
        call_id = str(getattr(context, "tool_call_id", "") or id(context))
        name = str(getattr(tool, "name", "tool"))
        self._running[call_id] = (name, time.monotonic())
        if call_id in self._started:
            self._started.discard(call_id)  # the guardrail fed it, with the harness's answer
            return
        stop = self.pending_stop
        if stop is not None and self.raise_on_stop:
            raise SupervisorStop(stop)
        arguments = _arguments(str(getattr(context, "tool_arguments", "") or ""))
        await self._feed({"type": "tool_call_start", "tool": name, "args": arguments})

    async def on_tool_end(self, context: Any, agent: Any, tool: Any, result: Any) -> None:
        call_id = str(getattr(context, "tool_call_id", "") or id(context))
        name, started = self._running.pop(call_id, (str(getattr(tool, "name", "tool")), None))
        elapsed = 0 if started is None else int((time.monotonic() - started) * 1000)
        text = _text(result)
        failed = isinstance(result, str) and result.startswith("An error occurred")
        await self._feed(
            {
                "type": "tool_call_end",
                "tool": name,
                "result": {"content": text, "is_error": failed, "duration_ms": elapsed},
            }
        )

    # The guardrail's side.

    async def check_call(self, data: ToolInputGuardrailData) -> ToolGuardrailFunctionOutput:
        """Decide on a call before it runs: refused while a stop is pending, else fed and
        refused when the answer to its start is a stop."""
        context = data.context
        stop = self.pending_stop
        if stop is None:
            call_id = str(context.tool_call_id)
            self._started.add(call_id)
            event = {
                "type": "tool_call_start",
                "tool": context.tool_name,
                "args": _arguments(context.tool_arguments),
            }
            chosen = await self._feed(event)
            stop = next((i for i in chosen if i["type"] in STOPPING), None)
            if stop is None:
                return ToolGuardrailFunctionOutput.allow()
            self._started.discard(call_id)
        if self.raise_on_stop:
            return ToolGuardrailFunctionOutput.raise_exception(output_info=stop)
        return ToolGuardrailFunctionOutput.reject_content(stop_message(stop), output_info=stop)


def brask_guardrail(hooks: BraskRunHooks) -> ToolInputGuardrail[Any]:
    """A tool input guardrail deciding on each call with ``hooks`` (see the module)."""
    return ToolInputGuardrail(guardrail_function=hooks.check_call, name=_GUARDRAIL_NAME)


def supervise(
    agent: Agent[Any], session: SessionLike, *, raise_on_stop: bool = False
) -> BraskRunHooks:
    """Hooks for ``session`` with their guardrail on every function tool of ``agent`` and of the
    agents it hands off to. Pass the hooks to ``Runner.run(..., hooks=hooks)`` or use
    :meth:`BraskRunHooks.run`. A session made with ``check_calls=True`` answers each call's start
    with a cycle of its own, which is what refuses a key in a call's arguments."""
    hooks = BraskRunHooks(session, raise_on_stop=raise_on_stop)
    guardrail = brask_guardrail(hooks)
    seen: set[int] = set()
    pending: list[Any] = [agent]
    while pending:
        current = pending.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        for tool in getattr(current, "tools", []):
            if isinstance(tool, FunctionTool):
                kept = [
                    g
                    for g in tool.tool_input_guardrails or []
                    if getattr(g, "name", None) != _GUARDRAIL_NAME
                ]
                tool.tool_input_guardrails = [*kept, guardrail]
        for handoff in getattr(current, "handoffs", []):
            target = handoff if isinstance(handoff, Agent) else getattr(handoff, "agent", None)
            if target is not None:
                pending.append(target)
    return hooks
