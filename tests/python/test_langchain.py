"""The LangChain callback handler: a real agent loop of langchain-core (fake model, real tools)."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import threading
import time
import uuid
from typing import Any

import httpx
import pytest
from langchain_core.agents import AgentAction
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, Generation, LLMResult
from langchain_core.runnables import RunnableConfig, RunnableLambda
from langchain_core.tools import BaseTool, Tool, tool
from server_process import serving
from test_scenarios import Scenario, through_python

import brask_sdk
from brask_sdk.integrations import langchain
from brask_sdk.integrations.langchain import BraskCallbackHandler, SupervisorStop, guard_tool

QUESTION = "Find the cheapest flight from Oslo to Rome on 14 March"
CALLS = 8


class Recorder:
    """A session that keeps every event it was fed."""

    def __init__(self, session: brask_sdk.Session) -> None:
        self.session = session
        self.events: list[dict[str, Any]] = []

    def feed(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        self.events.append(event)
        return self.session.feed(event)


class Flights:
    """The tool the agent calls, counting the calls that really ran."""

    def __init__(self) -> None:
        self.runs = 0

        @tool
        def search_flights(origin: str, destination: str, date: str) -> str:
            """Search flights between two cities on a date."""
            self.runs += 1
            return "No flights found."

        self.tool: BaseTool = search_flights


def scripted_model(calls: int = CALLS) -> GenericFakeChatModel:
    """A model that asks for the same search `calls` times, then gives up."""
    call = {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"}
    replies = [
        AIMessage(
            content="",
            tool_calls=[{"name": "search_flights", "args": call, "id": f"call_{i}"}],
            usage_metadata={"input_tokens": 900, "output_tokens": 40, "total_tokens": 940},
            response_metadata={"model_name": "gpt-4o-mini"},
        )
        for i in range(calls)
    ]
    return GenericFakeChatModel(messages=iter([*replies, AIMessage(content="No flight found.")]))


def run_agent(
    tools: list[BaseTool], handler: BraskCallbackHandler, calls: int = CALLS
) -> list[BaseMessage]:
    """A plain tool-calling loop, run as one root runnable with the handler attached."""
    model = scripted_model(calls)
    by_name = {t.name: t for t in tools}

    def loop(question: str, config: RunnableConfig) -> list[BaseMessage]:
        messages: list[BaseMessage] = [HumanMessage(question)]
        while True:
            reply = model.invoke(messages, config)
            messages.append(reply)
            if not reply.tool_calls:
                return messages
            for call in reply.tool_calls:
                messages.append(by_name[call["name"]].invoke(call, config))

    return RunnableLambda(loop).invoke(QUESTION, config={"callbacks": [handler]})


def test_repeated_calls_are_refused_by_the_guarded_tool_and_the_agent_sees_why():
    flights = Flights()
    session = brask_sdk.Session(QUESTION, preset="langgraph", agent_id="travel-agent")
    handler = BraskCallbackHandler(session)
    messages = run_agent([guard_tool(flights.tool, handler)], handler)

    # "langgraph" answers a loop this sure with a pause: from then on the tool refuses, and the
    # agent reads why in the harness's words.
    stop = handler.pending_stop
    assert stop is not None and stop["type"] in ("pause", "circuit_break")
    assert stop["advice"].startswith("'search_flights")
    results = [m.content for m in messages if isinstance(m, ToolMessage)]
    assert len(results) == CALLS
    assert 0 < flights.runs < CALLS
    assert results[: flights.runs] == ["No flights found."] * flights.runs
    for refused in results[flights.runs :]:
        assert refused.startswith("'search_flights")
        assert refused.endswith("change approach or ask the user")
    assert messages[-1].content == "No flight found."  # the agent kept running to its answer
    assert {i["category"] for i in session.issues} == {"loop"}

    handler.resume()
    assert handler.pending_stop is None


def test_raise_on_stop_ends_the_run_at_the_next_tool_call():
    flights = Flights()
    session = brask_sdk.Session(QUESTION, preset="langgraph", agent_id="travel-agent")
    handler = BraskCallbackHandler(session, raise_on_stop=True)
    with pytest.raises(SupervisorStop) as raised:
        run_agent([flights.tool], handler)
    assert raised.value.intervention["type"] == "pause"
    assert langchain.STOPPING is brask_sdk.STOPPING  # the module's set, not a copy
    assert str(raised.value) == f"pause: {raised.value.intervention['advice']}"
    assert 0 < flights.runs < CALLS
    # The refused call was never reported as made; the run's failure was.
    assert session.close().success is False


def test_the_events_fed_are_a_trace_in_the_corpus_form():
    session = brask_sdk.Session(QUESTION, preset="langchain", agent_id="travel-agent")
    recorder = Recorder(session)
    handler = BraskCallbackHandler(recorder)
    run_agent([Flights().tool], handler)

    events = recorder.events
    assert [e["type"] for e in events[:4]] == [
        "state_transition",
        "token_usage",
        "tool_call_start",
        "tool_call_end",
    ]
    # The root run's end: its output, then the agent's own word that it is done.
    assert events[-2] == {"type": "output_complete", "content": events[-2]["content"]}
    assert "No flight found." in events[-2]["content"]
    assert events[-1]["type"] == "completed"
    assert events[1] == {
        "type": "token_usage",
        "input": 900,
        "output": 40,
        "cache_read": 0,
        "cache_write": 0,
        "model": "gpt-4o-mini",
    }
    assert events[2] == {
        "type": "tool_call_start",
        "tool": "search_flights",
        "args": {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"},
    }
    assert events[3]["result"]["content"] == "No flights found."

    # "langchain" answers the loop with advice (replace); the loop going on after it was told is
    # stopped all the same.
    assert handler.pending_stop["type"] == "circuit_break"
    advice = handler.take_advice()
    assert advice and {a["type"] for a in advice} == {"replace"}
    chosen = [i["type"] for i in session.interventions]
    assert [a["type"] for a in advice] == [t for t in chosen if t != "circuit_break"]
    assert handler.take_advice() == []

    # Written as JSON lines with a header, the run is a scenario like those of the corpus.
    lines = [json.loads(json.dumps(e)) for e in events]
    header = {"task": QUESTION, "agent_id": "travel-agent"}
    outcome = through_python(Scenario("recorded", header, lines), "langchain")
    assert outcome.categories == [i["category"] for i in session.issues]
    assert outcome.interventions == chosen


def test_a_healthy_run_is_silent_and_closes_as_a_success():
    flights = Flights()
    session = brask_sdk.Session(QUESTION, preset="langgraph", agent_id="travel-agent")
    handler = BraskCallbackHandler(session, raise_on_stop=True)
    messages = run_agent([guard_tool(flights.tool, handler)], handler, calls=2)
    assert messages[-1].content == "No flight found." and flights.runs == 2
    assert session.issues == [] and handler.take_advice() == [] and handler.pending_stop is None
    result = session.close()
    assert (result.success, result.detection_count, result.intervention_count) == (True, 0, 0)


class Scripted:
    """A session that answers each feed with the next scripted interventions."""

    def __init__(self, *answers: list[dict[str, Any]]) -> None:
        self.answers = list(answers)
        self.events: list[dict[str, Any]] = []

    def feed(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        self.events.append(event)
        return self.answers.pop(0) if self.answers else []


PAUSE = {"type": "pause", "reason": "Agent called 'lookup' 5 times", "checkpoint_id": "c"}


def test_guarded_tools_of_every_form_refuse_only_while_a_stop_holds():
    # Each agent action is one feed: the first chooses nothing, then a pause, then a resume.
    handler = BraskCallbackHandler(Scripted([], [PAUSE], [{"type": "resume"}]))
    action = AgentAction(tool="lookup", tool_input="cat", log="Looking it up again.")
    text_tool = Tool(name="lookup", description="Look up a word.", func=lambda w: f"meaning of {w}")

    @tool
    async def add(a: int, b: int) -> int:
        """Add two numbers."""
        return a + b

    guarded_text, guarded_add = guard_tool(text_tool, handler), guard_tool(add, handler)
    assert (guarded_text.name, guarded_add.args) == ("lookup", add.args)
    outcomes = []
    for _ in range(3):
        handler.on_agent_action(action, run_id=uuid.uuid4())
        outcomes.append(
            (guarded_text.invoke("cat"), asyncio.run(guarded_add.ainvoke({"a": 2, "b": 3})))
        )
    assert outcomes == [
        ("meaning of cat", 5),
        (PAUSE["reason"], PAUSE["reason"]),
        ("meaning of cat", 5),
    ]
    assert handler.session.events[0] == {"type": "thinking_delta", "text": "Looking it up again."}


@pytest.mark.parametrize(
    ("response", "event"),
    [
        (
            LLMResult(
                generations=[
                    [
                        ChatGeneration(
                            message=AIMessage(
                                content="a",
                                usage_metadata={
                                    "input_tokens": 100,
                                    "output_tokens": 7,
                                    "total_tokens": 107,
                                    "input_token_details": {"cache_read": 60, "cache_creation": 5},
                                },
                                response_metadata={"model": "claude-sonnet-4-6"},
                            )
                        )
                    ]
                ]
            ),
            {
                "input": 100,
                "output": 7,
                "cache_read": 60,
                "cache_write": 5,
                "model": "claude-sonnet-4-6",
            },
        ),
        (
            LLMResult(
                generations=[[Generation(text="a")]],
                llm_output={
                    "token_usage": {"prompt_tokens": 12, "completion_tokens": 3},
                    "model_name": "gpt-4o",
                },
            ),
            {"input": 12, "output": 3, "cache_read": 0, "cache_write": 0, "model": "gpt-4o"},
        ),
        (
            LLMResult(
                generations=[[Generation(text="a")]],
                llm_output={
                    "token_usage": {"prompt_tokens": float("inf"), "completion_tokens": None}
                },
            ),
            {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
        ),
        (LLMResult(generations=[[Generation(text="no usage reported")]]), None),
    ],
)
def test_token_usage_is_read_from_whatever_the_provider_reports(
    response: LLMResult, event: dict[str, Any] | None
):
    session = Scripted()
    BraskCallbackHandler(session).on_llm_end(response, run_id=uuid.uuid4())
    assert session.events == ([] if event is None else [{"type": "token_usage", **event}])


def test_a_failing_tool_is_reported_as_an_error_result():
    @tool
    def read_file(path: str) -> str:
        """Read a file."""
        raise FileNotFoundError(path)

    recorder = Recorder(brask_sdk.Session("t"))
    handler = BraskCallbackHandler(recorder)
    with pytest.raises(FileNotFoundError):
        read_file.invoke({"path": "missing.py"}, config={"callbacks": [handler]})
    assert recorder.events[-1] == {
        "type": "tool_call_end",
        "tool": "read_file",
        "result": {
            "content": "FileNotFoundError: missing.py",
            "is_error": True,
            "duration_ms": recorder.events[-1]["result"]["duration_ms"],
        },
    }


def test_a_closed_session_does_not_break_the_agent(caplog: pytest.LogCaptureFixture):
    session = brask_sdk.Session("t")
    session.close()
    handler = BraskCallbackHandler(session, raise_on_stop=True)
    flights = Flights()
    run_agent([flights.tool], handler)
    assert flights.runs == CALLS
    assert "could not feed a tool_call_start event" in caplog.text


def test_brask_sdk_works_without_langchain_and_says_what_to_install():
    script = (
        "import sys\n"
        "import brask_sdk, brask_sdk.integrations\n"
        "assert 'langchain_core' not in sys.modules\n"
        "sys.modules['langchain_core'] = None\n"
        "try:\n"
        "    import brask_sdk.integrations.langchain\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "brask_sdk.integrations.langchain needs langchain-core: "
        "pip install 'brask-sdk[langchain]'\n"
    )


class Escalating:
    """A remote session whose next feed answers an escalation (as a cycle would choose one)."""

    def __init__(self, remote: Any) -> None:
        self.remote = remote
        self.request_approval = remote.request_approval
        self.escalate = False

    def feed(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        chosen = self.remote.feed(event)
        if self.escalate:
            self.escalate = False
            chosen = [*chosen, {"type": "escalate", "reason": "a payment of 812 EUR"}]
        return chosen


def test_a_guarded_tool_waits_for_the_person_on_the_dashboard():
    script = "import brask_sdk; brask_sdk.serve({}, approve=['book_flight'])"
    with serving(lambda port: script.format(port)) as server:
        url = f"http://127.0.0.1:{server.port}"
        session = Escalating(brask_sdk.Session(QUESTION, preset="langgraph", server=url))
        handler = BraskCallbackHandler(session)
        booked: list[str] = []

        @tool
        def book_flight(flight: str) -> str:
            """Book a flight."""
            booked.append(flight)
            return f"booked {flight}"

        @tool
        def pay(amount: int) -> str:
            """Pay an amount."""
            return f"paid {amount}"

        guarded = guard_tool(book_flight, handler, wait_for_approval=True)
        guarded_pay = guard_tool(pay, handler, wait_for_approval=True)

        def settle(decision: str, reason: str, call: Any) -> Any:
            results: list[Any] = []
            worker = threading.Thread(target=lambda: results.append(call()))
            worker.start()
            deadline = time.monotonic() + 10
            while not (held := httpx.get(f"{url}/api/v1/approvals").json()["approvals"]):
                assert time.monotonic() < deadline, "the call was not held"
                time.sleep(0.05)
            httpx.post(
                f"{url}/api/v1/approvals/{held[0]['id']}",
                json={"decision": decision, "reason": reason},
            )
            worker.join(timeout=10)
            return held[0], results[0]

        held, result = settle("approve", "", lambda: guarded.invoke({"flight": "LH 400"}))
        assert (held["tool_name"], result, booked) == ("book_flight", "booked LH 400", ["LH 400"])
        held, result = settle(
            "deny", "over budget", lambda: asyncio.run(guarded.ainvoke({"flight": "AZ 7"}))
        )
        assert (
            result == "A person refused this call on the dashboard: denied from the "
            "dashboard: over budget"
        )
        assert booked == ["LH 400"]
        # No pattern names `pay`: it runs at once, unless the supervisor escalated it.
        assert guarded_pay.invoke({"amount": 3}) == "paid 3"
        session.escalate = True
        handler.on_agent_action(
            AgentAction(tool="pay", tool_input="", log="paying"), run_id=uuid.uuid4()
        )
        held, result = settle("approve", "fine", lambda: guarded_pay.invoke({"amount": 812}))
        assert (held["reason"], result) == ("a payment of 812 EUR", "paid 812")
        decisions = httpx.get(f"{url}/api/v1/sessions/{session.remote.id}/interventions").json()
        assert [
            (d["tool_name"], d["decision"], d["decided_by"]) for d in decisions["decisions"]
        ] == [
            ("book_flight", "allow", "dashboard"),
            ("book_flight", "deny", "dashboard"),
            ("pay", "allow", "dashboard"),
        ]
        session.remote.close()


def test_waiting_for_approval_needs_a_dashboard():
    with pytest.raises(ValueError, match="needs a session kept by the dashboard server"):
        guard_tool(
            Flights().tool, BraskCallbackHandler(brask_sdk.Session("t")), wait_for_approval=True
        )
