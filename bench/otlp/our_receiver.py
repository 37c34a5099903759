"""Our side of the OTLP benchmark: a server receives traces of 20 agent tool spans (random ids,
protobuf with gzip) from 8 exporting clients; timed from the first export until every span is
applied and counted back through the API. Prints spans/s and the server's resident memory.

    .venv/bin/python bench/otlp/our_receiver.py [--traces N]
"""

from __future__ import annotations

import argparse
import gzip
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from server_process import serving  # noqa: E402

SPANS_PER_TRACE = 20
CLIENTS = 8


def trace_body(rng: random.Random) -> tuple[str, bytes]:
    """One trace: a root agent span and 19 tool spans under it, OpenInference style."""
    request = ExportTraceServiceRequest()
    resource_spans = request.resource_spans.add()
    attribute = resource_spans.resource.attributes.add()
    attribute.key, attribute.value.string_value = "service.name", "bench-agent"
    spans = resource_spans.scope_spans.add().spans
    trace_id = rng.randbytes(16)
    root_id = rng.randbytes(8)
    start = time.time_ns()
    for k in range(SPANS_PER_TRACE):
        span = spans.add()
        span.trace_id, span.span_id = trace_id, (root_id if k == 0 else rng.randbytes(8))
        span.name = "agent" if k == 0 else "search"
        if k:
            span.parent_span_id = root_id
        span.start_time_unix_nano = start + k * 1_000_000
        span.end_time_unix_nano = start + k * 1_000_000 + (40_000_000 if k == 0 else 500_000)
        for key, value in (
            ("openinference.span.kind", "AGENT" if k == 0 else "TOOL"),
            ("tool.name", "search"),
            ("input.value", f'{{"q": "flights {k % 5}"}}'),
            ("output.value", "No flights found."),
        ):
            kv = span.attributes.add()
            kv.key, kv.value.string_value = key, value
    return trace_id.hex(), gzip.compress(request.SerializeToString())


def resident_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--traces", type=int, default=1000)
    args = parser.parse_args()
    rng = random.Random(7)
    bodies = [trace_body(rng) for _ in range(args.traces)]
    with serving() as server:
        base = f"http://127.0.0.1:{server.port}"
        pid = server.process.pid
        idle_mb = resident_mb(pid)
        headers = {"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"}

        def export(chunk: list[tuple[str, bytes]]) -> int:
            refused = 0
            with httpx.Client() as client:
                for _, body in chunk:
                    answer = client.post(f"{base}/v1/traces", content=body, headers=headers)
                    refused += answer.status_code != 200 or bool(answer.content)
            return refused

        began = time.monotonic()
        with ThreadPoolExecutor(CLIENTS) as pool:
            refused = sum(pool.map(export, [bodies[i::CLIENTS] for i in range(CLIENTS)]))
        exported = time.monotonic() - began
        peak_mb = resident_mb(pid)
        # Counted back: each trace's session holds started, 19 tool calls (2 events each), the
        # root's output and its completion.
        expected = 1 + 2 * (SPANS_PER_TRACE - 1) + 2
        with httpx.Client() as client:
            for trace_id, _ in bodies:
                while True:
                    detail = client.get(f"{base}/api/v1/sessions/{trace_id}").json()
                    if detail.get("event_count") == expected and detail["status"] == "completed":
                        break
                    time.sleep(0.01)
        counted = time.monotonic() - began
    spans = args.traces * SPANS_PER_TRACE
    print(f"spans {spans}, clients {CLIENTS}, refused exports {refused}")
    print(
        f"exported in {exported:.2f} s; applied and counted back in {counted:.2f} s: "
        f"{spans / counted:,.0f} spans/s"
    )
    print(f"server resident memory: {idle_mb:.0f} MB idle, {peak_mb:.0f} MB after the exports")
    return 0 if refused == 0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
