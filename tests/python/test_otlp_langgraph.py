"""A LangGraph ReAct agent traced by the OpenInference instrumentation and exported over OTLP: its
loop on one tool shows as a loop issue of its session, with no code of ours in the agent."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import httpx
import pytest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from langchain_core.tools import tool
from langgraph.prebuilt import create_react_agent
from openinference.instrumentation import using_session
from openinference.instrumentation.langchain import LangChainInstrumentor
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor
from server_process import serving

CALLS = 8
SESSION = "langgraph-loop-1"


class ScriptedModel(GenericFakeChatModel):
    """Asks for the same flight search CALLS times, then gives up; binds to any tools."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        return self


def scripted_model() -> ScriptedModel:
    call = {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"}
    replies = [
        AIMessage(
            content="",
            tool_calls=[{"name": "search_flights", "args": call, "id": f"call_{i}"}],
            usage_metadata={"input_tokens": 900, "output_tokens": 40, "total_tokens": 940},
        )
        for i in range(CALLS)
    ]
    return ScriptedModel(messages=iter([*replies, AIMessage(content="No flight found.")]))


@tool
def search_flights(origin: str, destination: str, date: str) -> str:
    """Search flights between two cities on a date."""
    return "No flights found."


@pytest.fixture(scope="module")
def langgraph_url() -> Iterator[str]:
    """A server whose OTLP sessions get the LangGraph preset."""
    script = "import brask_sdk; brask_sdk.serve({port}, otlp_preset='langgraph')"
    with serving(lambda port: script.format(port=port)) as process:
        yield f"http://127.0.0.1:{process.port}"


def test_langgraph_agent_looping_on_a_tool_shows_a_loop_issue(langgraph_url):
    base_url = langgraph_url
    tracing = TracerProvider(resource=Resource.create({"service.name": "flight-agent"}))
    tracing.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(f"{base_url}/v1/traces")))
    instrumentor = LangChainInstrumentor()
    instrumentor.instrument(tracer_provider=tracing)
    try:
        agent = create_react_agent(scripted_model(), [search_flights])
        with using_session(SESSION):
            answer = agent.invoke(
                {"messages": [("user", "Find the cheapest flight from Oslo to Rome")]},
                config={"recursion_limit": 4 * CALLS},
            )
    finally:
        instrumentor.uninstrument()
        tracing.shutdown()  # exports what the batch processor still holds
    assert answer["messages"][-1].content == "No flight found."

    detail = httpx.get(f"{base_url}/api/v1/sessions/{SESSION}").json()
    assert detail["agent_type"] == "otlp", detail
    events = httpx.get(f"{base_url}/api/v1/sessions/{SESSION}/events").json()["events"]
    calls = [e for e in events if e["type"] == "tool_call_start"]
    assert len(calls) == CALLS
    assert {c["tool"] for c in calls} == {"search_flights"}
    assert calls[0]["args"] == {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"}
    assert sum(e["type"] == "token_usage" for e in events) == CALLS + 1

    issues = httpx.get(f"{base_url}/api/v1/sessions/{SESSION}/issues").json()["issues"]
    assert "loop" in {i["category"] for i in issues}, issues
    # The dashboard lists it among the sessions like any other.
    listed = httpx.get(f"{base_url}/api/v1/sessions").json()["sessions"]
    assert SESSION in {s["id"] for s in listed}
