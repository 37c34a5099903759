"""The OpenTelemetry trace receiver, fed by real OTLP exporters, curl and bad bodies."""

from __future__ import annotations

import gzip
import json
import shutil
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest
from opentelemetry.exporter.otlp.proto.http import Compression
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest,
    ExportTraceServiceResponse,
)
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SimpleSpanProcessor
from opentelemetry.trace import Status, StatusCode
from server_process import serving

FIXTURE = Path(__file__).parent.parent / "fixtures" / "otlp" / "genai_trace.json"
FIXTURE_TRACE = "5b8efff798038103d269b633813fc60c"
# What run_agent's trace becomes, in order: (type, tool).
AGENT_RUN_EVENTS = [
    ("started", None),
    ("token_usage", None),
    ("tool_call_start", "search_flights"),
    ("tool_call_end", "search_flights"),
    ("tool_call_start", "search_flights"),
    ("tool_call_end", "search_flights"),
    ("output_complete", None),
    ("completed", None),
]


def provider(
    base_url: str, service: str, batch: bool = False, **exporter_options
) -> TracerProvider:
    """A tracer provider that exports each span as it ends, or in batches (as agents mostly do)."""
    tracing = TracerProvider(resource=Resource.create({"service.name": service}))
    exporter = OTLPSpanExporter(endpoint=f"{base_url}/v1/traces", **exporter_options)
    processor = BatchSpanProcessor if batch else SimpleSpanProcessor
    tracing.add_span_processor(processor(exporter))
    return tracing


def run_agent(tracing: TracerProvider, conversation: str | None = None) -> str:
    """One agent turn in GenAI spans: a model call, then the same tool twice, the second failing.
    A conversation id goes on every span, as instrumentations carry it. Returns the trace id."""
    tracer = tracing.get_tracer("travel-agent")
    common = {"gen_ai.conversation.id": conversation} if conversation else {}
    with tracer.start_as_current_span(
        "invoke_agent planner",
        attributes={
            "gen_ai.operation.name": "invoke_agent",
            "gen_ai.agent.name": "planner",
            "output.value": "No flight today.",
            **common,
        },
    ) as root:
        with tracer.start_as_current_span(
            "chat gpt-4o",
            attributes={
                "gen_ai.operation.name": "chat",
                "gen_ai.request.model": "gpt-4o",
                "gen_ai.usage.input_tokens": 1200,
                "gen_ai.usage.output_tokens": 85,
                **common,
            },
        ):
            pass
        for result in ("No flights found.", None):
            with tracer.start_as_current_span(
                "execute_tool search_flights",
                attributes={
                    "gen_ai.operation.name": "execute_tool",
                    "gen_ai.tool.name": "search_flights",
                    "gen_ai.tool.call.arguments": json.dumps({"origin": "OSL", "to": "FCO"}),
                    **common,
                },
            ) as call:
                if result is None:
                    call.set_status(Status(StatusCode.ERROR, "upstream timed out"))
                else:
                    call.set_attribute("gen_ai.tool.call.result", result)
        return format(root.get_span_context().trace_id, "032x")


def session(base_url: str, session_id: str) -> dict:
    response = httpx.get(f"{base_url}/api/v1/sessions/{session_id}")
    assert response.status_code == 200, response.text
    return response.json()


def events(base_url: str, session_id: str) -> list[dict]:
    return httpx.get(f"{base_url}/api/v1/sessions/{session_id}/events").json()["events"]


def wait_for(predicate, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def session_count(base_url: str) -> int:
    return httpx.get(f"{base_url}/api/v1/sessions").json()["total"]


@pytest.mark.parametrize("compression", [Compression.NoCompression, Compression.Gzip])
def test_http_exporter_spans_become_a_supervised_session(base_url, compression):
    tracing = provider(base_url, "travel-desk", batch=True, compression=compression)
    trace_id = run_agent(tracing)
    tracing.shutdown()

    detail = wait_for(
        lambda: session(base_url, trace_id)["status"] != "running" and session(base_url, trace_id)
    )
    # One trace, no conversation id: the trace is the session, over once its root span ended.
    assert detail["agent_type"] == "otlp"
    assert detail["source"] == "otlp"
    assert detail["preset"] == "solo"
    assert detail["status"] == "completed"
    listed = httpx.get(f"{base_url}/api/v1/sessions", params={"source": "otlp"}).json()
    assert trace_id in [item["id"] for item in listed["sessions"]]
    assert detail["task"] == "invoke_agent planner"
    kinds = [(e["type"], e.get("tool")) for e in events(base_url, trace_id)]
    assert kinds == AGENT_RUN_EVENTS
    recorded = events(base_url, trace_id)
    assert recorded[1]["input"] == 1200 and recorded[1]["model"] == "gpt-4o"
    assert recorded[2]["args"] == {"origin": "OSL", "to": "FCO"}
    assert recorded[2]["agent_id"] == "planner"
    assert recorded[3]["result"]["content"] == "No flights found."
    assert recorded[5]["result"] == {
        **recorded[5]["result"],
        "is_error": True,
        "content": "upstream timed out",
    }
    assert recorded[6]["content"] == "No flight today."


def test_a_conversation_id_keeps_several_traces_in_one_live_session(base_url):
    tracing = provider(base_url, "travel-desk")
    first = run_agent(tracing, conversation="conv-otlp-1")
    second = run_agent(tracing, conversation="conv-otlp-1")
    tracing.shutdown()
    assert first != second
    detail = session(base_url, "conv-otlp-1")
    # A conversation outlives each turn's root span: it ends when idle, not before.
    assert detail["status"] == "running"
    assert detail["agent_type"] == "otlp"
    assert [e["type"] for e in events(base_url, "conv-otlp-1")].count("output_complete") == 2
    # Each span was exported alone as it ended; none made a session of its trace.
    assert httpx.get(f"{base_url}/api/v1/sessions/{first}").json().get("error")


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_posts_the_json_fixture_and_a_retry_applies_nothing_twice(base_url):
    def post() -> tuple[int, str]:
        done = subprocess.run(
            [
                "curl",
                "-sS",
                "-w",
                "\n%{http_code}",
                "-H",
                "Content-Type: application/json",
                "--data-binary",
                f"@{FIXTURE}",
                f"{base_url}/v1/traces",
            ],
            capture_output=True,
            text=True,
            check=True,
            timeout=30,
        )
        body, status = done.stdout.rsplit("\n", 1)
        return int(status), body

    assert post() == (200, "{}")
    detail = session(base_url, FIXTURE_TRACE)
    assert detail["status"] == "completed"
    recorded = events(base_url, FIXTURE_TRACE)
    # Applied in time order, whatever the order in the body.
    assert [e["type"] for e in recorded] == [
        "started",
        "token_usage",
        "tool_call_start",
        "tool_call_end",
        "output_complete",
        "completed",
    ]
    assert {e["agent_id"] for e in recorded[1:]} == {"planner"}

    # An exporter's retry of the same spans: answered as a success, applied once.
    assert post() == (200, "{}")
    assert len(events(base_url, FIXTURE_TRACE)) == len(recorded)


def fixture_with(**changes) -> dict:
    body = json.loads(FIXTURE.read_text())
    span = body["resourceSpans"][0]["scopeSpans"][0]["spans"][0]
    span.update(changes)
    return body


def protobuf_body() -> bytes:
    request = ExportTraceServiceRequest()
    span = request.resource_spans.add().scope_spans.add().spans.add()
    span.trace_id = bytes.fromhex("11" * 16)
    span.span_id = bytes.fromhex("22" * 8)
    span.name = "root"
    span.start_time_unix_nano = 1
    span.end_time_unix_nano = 2
    return request.SerializeToString()


BAD_BODIES = [
    ("truncated protobuf", "application/x-protobuf", {}, protobuf_body()[:-5], 400),
    ("JSON sent as protobuf", "application/x-protobuf", {}, FIXTURE.read_bytes(), 400),
    ("wrong content type", "text/plain", {}, FIXTURE.read_bytes(), 415),
    (
        "unknown content encoding",
        "application/json",
        {"Content-Encoding": "br"},
        FIXTURE.read_bytes(),
        415,
    ),
    (
        "base64 trace id",
        "application/json",
        {},
        json.dumps(fixture_with(traceId="W47/95gDgQPSabYzgT/GDA==")).encode(),
        400,
    ),
    (
        "short span id",
        "application/json",
        {},
        json.dumps(fixture_with(spanId="0a02")).encode(),
        400,
    ),
    ("not gzip", "application/json", {"Content-Encoding": "gzip"}, FIXTURE.read_bytes(), 400),
    (
        "gzip bomb",
        "application/x-protobuf",
        {"Content-Encoding": "gzip"},
        gzip.compress(b"\0" * (40 << 20)),
        413,
    ),
]


@pytest.mark.parametrize(
    ("what", "content_type", "headers", "body", "status"),
    BAD_BODIES,
    ids=[case[0] for case in BAD_BODIES],
)
def test_bad_bodies_are_refused_and_nothing_is_applied(
    base_url, what, content_type, headers, body, status
):
    before = session_count(base_url)
    response = httpx.post(
        f"{base_url}/v1/traces", content=body, headers={"Content-Type": content_type, **headers}
    )
    assert response.status_code == status, (what, response.text)
    assert (
        response.json()["message"]
        if response.headers["content-type"].startswith("application/json")
        else response.content
    )
    assert session_count(base_url) == before


def test_spans_without_ids_are_a_partial_success_in_the_request_encoding(base_url):
    body = fixture_with(spanId="0000000000000000")
    response = httpx.post(f"{base_url}/v1/traces", json=body)
    assert response.status_code == 200
    assert response.json() == {
        "partialSuccess": {
            "rejectedSpans": "1",
            "errorMessage": "1 span(s) refused: no trace id or span id",
        }
    }

    request = ExportTraceServiceRequest()
    span = request.resource_spans.add().scope_spans.add().spans.add()
    span.name = "no ids"
    response = httpx.post(
        f"{base_url}/v1/traces",
        content=request.SerializeToString(),
        headers={"Content-Type": "application/x-protobuf"},
    )
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/x-protobuf"
    answer = ExportTraceServiceResponse.FromString(response.content)
    assert answer.partial_success.rejected_spans == 1
    assert "no trace id or span id" in answer.partial_success.error_message


@pytest.fixture
def short_idle() -> Iterator[str]:
    script = (
        "import brask_sdk; brask_sdk.serve({port}, otlp_preset='langgraph', "
        "otlp_idle_seconds=0.3, session_budget_tokens=1000)"
    )
    with serving(lambda port: script.format(port=port)) as process:
        yield f"http://127.0.0.1:{process.port}"


def test_preset_budget_and_idle_end_are_the_servers_options(short_idle):
    tracing = provider(short_idle, "travel-desk")
    run_agent(tracing, conversation="conv-idle")
    tracing.shutdown()
    assert session(short_idle, "conv-idle")["preset"] == "langgraph"
    # The server's session budget holds for sessions received over OTLP: 1,285 tokens > 1,000.
    given = httpx.get(f"{short_idle}/api/v1/sessions/conv-idle/interventions").json()
    stops = [i["intervention"] for i in given["interventions"]]
    assert [s["reason"] for s in stops if s["type"] == "circuit_break"] == [
        "token budget of 1000 reached: 1285 tokens used in 1 model calls"
    ]
    ended = wait_for(lambda: session(short_idle, "conv-idle")["status"] == "cancelled")
    assert ended, session(short_idle, "conv-idle")
    # The agent comes back: the same session takes its spans again.
    tracing = provider(short_idle, "travel-desk")
    run_agent(tracing, conversation="conv-idle")
    tracing.shutdown()
    assert session(short_idle, "conv-idle")["status"] == "running"
    assert [e["type"] for e in events(short_idle, "conv-idle")].count("output_complete") == 2
