"""OTLP over gRPC on the dashboard's port: the real gRPC exporter, and grpcio's raw channel for the
calls an exporter never makes."""

from __future__ import annotations

import gzip
from collections.abc import Iterator

import grpc
import httpx
import pytest
from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import OTLPSpanExporter
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest,
    ExportTraceServiceResponse,
)
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExportResult
from server_process import serving
from test_otlp import AGENT_RUN_EVENTS, events, run_agent, session, session_count, wait_for

EXPORT = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
TOKEN = "grpc-Token_" + "5" * 24


def grpc_provider(base_url: str, **exporter_options) -> TracerProvider:
    """A tracer provider that sends its batches over gRPC, as OTEL_EXPORTER_OTLP_PROTOCOL=grpc
    does, in cleartext (h2c) to the dashboard's own port."""
    tracing = TracerProvider(resource=Resource.create({"service.name": "travel-desk"}))
    exporter = OTLPSpanExporter(endpoint=base_url, insecure=True, **exporter_options)
    tracing.add_span_processor(BatchSpanProcessor(exporter))
    return tracing


def raw_call(base_url: str, body: bytes, method: str = EXPORT, **options):
    """One unary call with `body` as the request message, sent as it is; the answer message."""
    with grpc.insecure_channel(base_url.removeprefix("http://")) as channel:
        call = channel.unary_unary(
            method,
            request_serializer=lambda raw: raw,
            response_deserializer=ExportTraceServiceResponse.FromString,
        )
        return call(body, timeout=10, **options)


@pytest.mark.parametrize("compression", [grpc.Compression.NoCompression, grpc.Compression.Gzip])
def test_grpc_exporter_spans_become_a_supervised_session(base_url, compression):
    tracing = grpc_provider(base_url, compression=compression)
    trace_id = run_agent(tracing)
    assert tracing.force_flush()
    tracing.shutdown()

    detail = wait_for(lambda: session(base_url, trace_id)["status"] != "running")
    assert detail, session(base_url, trace_id)
    detail = session(base_url, trace_id)
    assert (detail["source"], detail["status"]) == ("otlp", "completed")
    recorded = events(base_url, trace_id)
    assert [(e["type"], e.get("tool")) for e in recorded] == AGENT_RUN_EVENTS
    assert recorded[1]["model"] == "gpt-4o"
    assert recorded[5]["result"]["is_error"] is True


def spanless_request() -> bytes:
    request = ExportTraceServiceRequest()
    request.resource_spans.add().scope_spans.add().spans.add().name = "no ids"
    return request.SerializeToString()


def test_raw_calls_get_grpc_statuses_and_bad_ones_apply_nothing(base_url):
    before = session_count(base_url)
    bad = [
        (
            "another method",
            b"",
            "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
            grpc.StatusCode.UNIMPLEMENTED,
        ),
        ("garbage", b"\xff\xff\xff\xff not protobuf", EXPORT, grpc.StatusCode.INVALID_ARGUMENT),
    ]
    for what, body, method, code in bad:
        with pytest.raises(grpc.RpcError) as refused:
            raw_call(base_url, body, method)
        assert refused.value.code() == code, what
        assert refused.value.details(), what
    assert session_count(base_url) == before

    # Spans without ids: an answer, with the spans it could not use counted, gzip or not.
    for compression in (grpc.Compression.NoCompression, grpc.Compression.Gzip):
        answer = raw_call(base_url, spanless_request(), compression=compression)
        assert answer.partial_success.rejected_spans == 1
        assert "no trace id or span id" in answer.partial_success.error_message


def test_a_gzip_bomb_is_resource_exhausted(base_url):
    # Sent as a message flagged compressed: grpcio's own gzip would compress it a second time.
    bomb = gzip.compress(b"\0" * (40 << 20))
    framed = b"\x01" + len(bomb).to_bytes(4, "big") + bomb
    with httpx.Client(http1=False, http2=True) as client:
        answer = client.post(
            base_url + EXPORT,
            content=framed,
            headers={"content-type": "application/grpc", "grpc-encoding": "gzip", "te": "trailers"},
        )
    assert answer.status_code == 200
    assert answer.headers["grpc-status"] == "8"
    assert answer.content == b""


@pytest.fixture(scope="module")
def guarded() -> Iterator[str]:
    with serving(lambda port: f"import brask_sdk; brask_sdk.serve({port}, token='{TOKEN}')") as p:
        yield f"http://127.0.0.1:{p.port}"


def test_with_a_token_the_exporter_sends_it_from_the_environment(guarded, monkeypatch):
    with pytest.raises(grpc.RpcError) as refused:
        raw_call(guarded, spanless_request())
    assert refused.value.code() == grpc.StatusCode.UNAUTHENTICATED

    # What docs/otlp.md tells users to set; the exporter decodes the %20.
    monkeypatch.setenv("OTEL_EXPORTER_OTLP_HEADERS", f"authorization=Bearer%20{TOKEN}")
    exporter = OTLPSpanExporter(endpoint=guarded, insecure=True)
    tracer = TracerProvider().get_tracer("guarded")
    with tracer.start_as_current_span("invoke_agent planner") as root:
        trace_id = format(root.get_span_context().trace_id, "032x")
    assert exporter.export([root]) == SpanExportResult.SUCCESS
    exporter.shutdown()
    headers = {"Authorization": f"Bearer {TOKEN}"}
    detail = httpx.get(f"{guarded}/api/v1/sessions/{trace_id}", headers=headers).json()
    assert detail["status"] == "completed"
