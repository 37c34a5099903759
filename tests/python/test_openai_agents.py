"""The OpenAI Agents SDK integration: real runs of the `openai-agents` runner with a scripted
model (no network), in-process and through a live dashboard."""

from __future__ import annotations

import random
import string
from typing import Any

import httpx
import pytest
from agents import Agent, function_tool, set_tracing_disabled
from scripted_agents_model import ScriptedModel, call

import brask_sdk
from brask_sdk.integrations.openai_agents import BraskRunHooks, supervise

set_tracing_disabled(True)  # the SDK would export traces to its vendor otherwise

QUESTION = "Find the cheapest flight from Oslo to Rome on 14 March"
SEARCH = {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"}
LOOP = 8
# A key of the shape a provider publishes, made here from random characters.
KEY = "ghp_" + "".join(
    random.Random(7).choice(string.ascii_letters + string.digits) for _ in range(36)
)


class Tools:
    """The agent's tools, counting the calls that really ran."""

    def __init__(self) -> None:
        self.runs: dict[str, int] = {"search_flights": 0, "send_report": 0}

        @function_tool
        def search_flights(origin: str, destination: str, date: str) -> str:
            """Search flights between two cities on a date."""
            self.runs["search_flights"] += 1
            return "No flights found."

        @function_tool
        def send_report(to: str, body: str) -> str:
            """Send a report by e-mail."""
            self.runs["send_report"] += 1
            return "sent"

        self.all = [search_flights, send_report]


class Recorder:
    """A session that keeps every event it was fed (and feeds it on, when given a session)."""

    def __init__(self, session: Any = None) -> None:
        self.session = session
        self.events: list[dict[str, Any]] = []

    def feed(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        self.events.append(event)
        return [] if self.session is None else self.session.feed(event)


def travel_agent(model: ScriptedModel, tools: Tools) -> Agent[Any]:
    return Agent(name="travel-agent", instructions="Find flights.", model=model, tools=tools.all)


def test_a_loop_is_refused_by_the_guardrail_and_the_model_reads_why():
    tools = Tools()
    model = ScriptedModel(*[[call("search_flights", **SEARCH)]] * LOOP, "No flight found.")
    agent = travel_agent(model, tools)
    session = brask_sdk.Session(QUESTION, preset="swarm", agent_id="travel-agent")
    hooks = supervise(agent, session)
    result = hooks.run_sync(agent, QUESTION)

    assert result.final_output == "No flight found."  # the agent ran on to its answer
    assert 0 < tools.runs["search_flights"] < LOOP
    stop = hooks.pending_stop
    assert stop is not None and stop["type"] in brask_sdk.STOPPING
    seen = model.tool_results()
    assert len(seen) == LOOP
    ran = tools.runs["search_flights"]
    assert seen[:ran] == ["No flights found."] * ran
    for refused in seen[ran:]:
        assert refused == stop["advice"] and refused.startswith("'search_flights")
    assert "loop" in {i["category"] for i in session.issues}
    hooks.resume()
    assert hooks.pending_stop is None


def test_raise_on_stop_ends_the_run_at_the_next_call():
    tools = Tools()
    model = ScriptedModel(*[[call("search_flights", **SEARCH)]] * LOOP, "No flight found.")
    agent = travel_agent(model, tools)
    session = brask_sdk.Session(QUESTION, preset="swarm", agent_id="travel-agent")
    hooks = supervise(agent, session, raise_on_stop=True)
    with pytest.raises(Exception) as raised:  # the SDK's tripwire, carrying the intervention
        hooks.run_sync(agent, QUESTION)
    assert type(raised.value).__name__ == "ToolInputGuardrailTripwireTriggered"
    assert raised.value.output.output_info["type"] in brask_sdk.STOPPING
    assert 0 < tools.runs["search_flights"] < LOOP
    # The run's failure was fed: the agent did not succeed.
    assert session.close().success is False


def test_a_key_in_a_calls_arguments_is_refused_before_the_tool_runs():
    tools = Tools()
    body = f"Report: the deploy token is {KEY}"
    model = ScriptedModel([call("send_report", to="ops@example.com", body=body)], "Report sent.")
    agent = travel_agent(model, tools)
    session = brask_sdk.Session(QUESTION, preset="swarm", agent_id="travel-agent", check_calls=True)
    hooks = supervise(agent, session)
    hooks.run_sync(agent, QUESTION)

    assert tools.runs["send_report"] == 0
    assert "secret_leak" in {i["category"] for i in session.issues}
    (refusal,) = model.tool_results()
    assert refusal == hooks.pending_stop["advice"]
    assert KEY not in refusal  # the reason names the key by its kind and first characters only


def test_a_healthy_run_is_silent_and_closes_as_a_success():
    tools = Tools()
    model = ScriptedModel([call("search_flights", **SEARCH)], "Flight AZ 611 at 9:40, 89 EUR.")
    agent = travel_agent(model, tools)
    session = brask_sdk.Session(QUESTION, preset="swarm", agent_id="travel-agent", check_calls=True)
    recorder = Recorder(session)
    hooks = supervise(agent, recorder)
    hooks.run_sync(agent, QUESTION)

    recorded = recorder.events
    assert [e["type"] for e in recorded] == [
        "state_transition",
        "token_usage",
        "tool_call_start",
        "tool_call_end",
        "token_usage",
        "output_complete",
        "completed",
    ]
    assert recorded[1] == {
        "type": "token_usage",
        "input": 900,
        "output": 40,
        "cache_read": 0,
        "cache_write": 0,
    }
    assert recorded[2] == {"type": "tool_call_start", "tool": "search_flights", "args": SEARCH}
    assert recorded[3]["result"]["content"] == "No flights found."
    assert session.issues == [] and hooks.take_advice() == [] and hooks.pending_stop is None
    result = session.close()
    assert (result.success, result.detection_count, result.intervention_count) == (True, 0, 0)


def test_handoffs_and_a_failed_run_are_fed():
    tools = Tools()
    booker = Agent(name="booker", instructions="Book.", model=ScriptedModel("Booked."))
    model = ScriptedModel([call("transfer_to_booker")])
    agent = Agent(name="travel-agent", model=model, tools=tools.all, handoffs=[booker])
    session = brask_sdk.Session(QUESTION, preset="swarm")
    recorder = Recorder()
    hooks = BraskRunHooks(recorder)
    assert hooks.run_sync(agent, QUESTION).final_output == "Booked."
    recorded = recorder.events
    assert {
        "type": "state_transition",
        "from": "travel-agent",
        "to": "booker",
        "condition": "handoff",
    } in recorded
    assert recorded[-1]["type"] == "completed"

    # A model that has nothing left to say fails the run: fed as `failed`, then raised.
    hooks = BraskRunHooks(session)
    with pytest.raises(IndexError):
        hooks.run_sync(Agent(name="mute", model=ScriptedModel()), QUESTION)
    assert session.close().success is False


def test_a_remote_session_shows_the_run_in_the_dashboard(base_url: str):
    tools = Tools()
    model = ScriptedModel(*[[call("search_flights", **SEARCH)]] * LOOP, "No flight found.")
    agent = travel_agent(model, tools)
    session = brask_sdk.Session(
        QUESTION, preset="swarm", agent_id="travel-agent", server=base_url, check_calls=True
    )
    hooks = supervise(agent, session)
    hooks.run_sync(agent, QUESTION)
    assert hooks.pending_stop is not None and tools.runs["search_flights"] < LOOP
    result = session.close()
    assert result.success is True

    shown = httpx.get(f"{base_url}/api/v1/sessions/{session.id}").json()
    assert (shown["task"], shown["status"], shown["agent_type"]) == (
        QUESTION,
        "completed",
        "external",
    )
    events = httpx.get(f"{base_url}/api/v1/sessions/{session.id}/events").json()["events"]
    assert [e["type"] for e in events][-2:] == ["output_complete", "completed"]
    assert sum(e["type"] == "tool_call_end" for e in events) == tools.runs["search_flights"]
    issues = httpx.get(f"{base_url}/api/v1/sessions/{session.id}/issues").json()
    assert "loop" in {i["category"] for i in issues["issues"]}


def test_supervise_never_adds_its_guardrail_twice():
    tools = Tools()
    agent = travel_agent(ScriptedModel(), tools)
    session = brask_sdk.Session(QUESTION)
    supervise(agent, session)
    supervise(agent, session)
    assert [len(t.tool_input_guardrails) for t in agent.tools] == [1, 1]
