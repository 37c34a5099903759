"""The OTLP benchmark side by side: our receiver and Arize Phoenix (a benchmark peer only, never a
dependency: it is installed from PyPI into its own virtual environment under build/), each fed the
same traces of 20 agent tool spans (random ids, protobuf with gzip) by 8 exporting clients, each
storing to SQLite where it can. Timed end to end: from the first export until every span is
stored and counted back through the server's own API. One table with both rows and our ratios.

    .venv/bin/python bench/otlp/side_by_side.py [--traces N]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
from our_receiver import CLIENTS, SPANS_PER_TRACE, trace_body

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from server_process import serving  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PEER_VENV = ROOT / "build" / "phoenix-venv"
HEADERS = {"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"}
# Phoenix's count of a project's spans, through its GraphQL API.
SPAN_COUNT_QUERY = "query { projects { edges { node { name recordCount } } } }"


def tree_resident_mb(pid: int) -> float:
    """Resident memory of a process and its children (a server may fork workers)."""
    total = 0.0
    pending = [pid]
    while pending:
        current = pending.pop()
        status = Path(f"/proc/{current}/status")
        if not status.exists():
            continue
        for line in status.read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1]) / 1024
        children = Path(f"/proc/{current}/task/{current}/children")
        if children.exists():
            pending += [int(child) for child in children.read_text().split()]
    return total


def export_all(url: str, bodies: list[tuple[str, bytes]]) -> tuple[int, float]:
    """Sends every body from CLIENTS clients at once; (answers other than 200, seconds)."""

    def export(chunk: list[tuple[str, bytes]]) -> int:
        refused = 0
        with httpx.Client(timeout=120) as client:
            for _, body in chunk:
                refused += client.post(url, content=body, headers=HEADERS).status_code != 200
        return refused

    began = time.monotonic()
    with ThreadPoolExecutor(CLIENTS) as pool:
        refused = sum(pool.map(export, [bodies[i::CLIENTS] for i in range(CLIENTS)]))
    return refused, time.monotonic() - began


def wait_counted(count, expected: int, timeout: float) -> int:
    """Polls `count()` until it reaches `expected`, stops moving for long, or `timeout` passes;
    the last count."""
    deadline = time.monotonic() + timeout
    last, last_change = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = count()
        if now >= expected:
            return now
        if now != last:
            last, last_change = now, time.monotonic()
        elif time.monotonic() - last_change > 60:
            return now
        time.sleep(0.2)
    return last


def run_ours(bodies: list[tuple[str, bytes]]) -> dict:
    spans = len(bodies) * SPANS_PER_TRACE
    # A session holds started, two events per tool span, the root's output and its completion.
    per_trace = 1 + 2 * (SPANS_PER_TRACE - 1) + 2
    store = Path(tempfile.mkdtemp(prefix="brask-otlp-bench-")) / "store.db"

    def with_store(port: int) -> str:
        return f"import brask_sdk; brask_sdk.serve({port}, store={str(store)!r})"

    with serving(with_store) as server:
        base = f"http://127.0.0.1:{server.port}"
        idle = tree_resident_mb(server.process.pid)
        began = time.monotonic()
        refused, exported = export_all(f"{base}/v1/traces", bodies)
        peak = tree_resident_mb(server.process.pid)

        client = httpx.Client()
        completed = f"{base}/api/v1/sessions?source=otlp&status=completed"

        def stored() -> int:
            # One request a poll, as the peer's count is: the sessions whose root span ended.
            total = client.get(f"{completed}&limit=1").json()["total"]
            return total * SPANS_PER_TRACE

        counted = wait_counted(stored, spans, timeout=600)
        seconds = time.monotonic() - began
        # Untimed: every counted session holds every event of its trace.
        whole = 0
        for offset in range(0, len(bodies), 1000):
            page = client.get(f"{completed}&limit=1000&offset={offset}").json()["sessions"]
            whole += sum(1 for summary in page if summary["counts"]["events"] == per_trace)
        counted = min(counted, whole * SPANS_PER_TRACE)
        client.close()
        peak = max(peak, tree_resident_mb(server.process.pid))
    shutil.rmtree(store.parent, ignore_errors=True)
    return dict(
        refused=refused, exported=exported, stored=counted, seconds=seconds, idle=idle, peak=peak
    )


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def install_peer() -> Path:
    phoenix = PEER_VENV / "bin" / "phoenix"
    if not phoenix.exists():
        subprocess.run([sys.executable, "-m", "venv", str(PEER_VENV)], check=True)
        subprocess.run(
            ["nice", "-n", "10", str(PEER_VENV / "bin" / "pip"), "install", "-q", "arize-phoenix"],
            check=True,
        )
    return phoenix


def run_peer(bodies: list[tuple[str, bytes]]) -> dict:
    spans = len(bodies) * SPANS_PER_TRACE
    phoenix = install_peer()
    port = free_port()
    work = Path(tempfile.mkdtemp(prefix="phoenix-bench-", dir=ROOT / "build"))
    environment = {
        **os.environ,
        "PHOENIX_HOST": "127.0.0.1",
        "PHOENIX_PORT": str(port),
        "PHOENIX_GRPC_PORT": str(free_port()),
        "PHOENIX_WORKING_DIR": str(work),  # its SQLite database lives here
        "PHOENIX_TELEMETRY_ENABLED": "false",
    }
    log = (work / "server.log").open("w")
    process = subprocess.Popen(
        [str(phoenix), "serve"],
        env=environment,
        stdout=log,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 180
        while True:
            try:
                if httpx.get(f"{base}/healthz", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"phoenix did not start: see {work / 'server.log'}")
            time.sleep(0.5)
        time.sleep(5)  # settled after start-up
        idle = tree_resident_mb(process.pid)
        began = time.monotonic()
        refused, exported = export_all(f"{base}/v1/traces", bodies)
        peak = tree_resident_mb(process.pid)

        def stored() -> int:
            nonlocal peak
            peak = max(peak, tree_resident_mb(process.pid))
            answer = httpx.post(f"{base}/graphql", json={"query": SPAN_COUNT_QUERY}, timeout=30)
            edges = answer.json()["data"]["projects"]["edges"]
            return sum(edge["node"]["recordCount"] for edge in edges)

        counted = wait_counted(stored, spans, timeout=1800)
        seconds = time.monotonic() - began
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    return dict(
        refused=refused, exported=exported, stored=counted, seconds=seconds, idle=idle, peak=peak
    )


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--traces", type=int, default=1000)
    args = parser.parse_args()
    rng = random.Random(7)
    bodies = [trace_body(rng) for _ in range(args.traces)]
    spans = len(bodies) * SPANS_PER_TRACE
    rows = {"brask_sdk (SQLite)": run_ours(bodies), "Arize Phoenix (SQLite)": run_peer(bodies)}
    print(f"{spans} spans in {len(bodies)} traces, {CLIENTS} clients, protobuf + gzip")
    print()
    print(
        "| server | refused exports | exports answered | stored | stored spans/s "
        "| RSS idle | RSS peak |"
    )
    print("|---|---|---|---|---|---|---|")
    for name, row in rows.items():
        rate = row["stored"] / row["seconds"]
        print(
            f"| {name} | {row['refused']} | {row['exported']:.1f} s | {row['stored']} in "
            f"{row['seconds']:.1f} s | {rate:,.0f} | {row['idle']:.0f} MB | {row['peak']:.0f} MB |"
        )
    ours, peer = rows.values()
    speed = (ours["stored"] / ours["seconds"]) / max(peer["stored"] / peer["seconds"], 1e-9)
    memory = ours["peak"] / peer["peak"]
    print()
    print(f"ours / peer: {speed:,.1f}x the stored spans per second, {memory:.2f}x the peak memory")
    lost = [name for name, row in rows.items() if row["refused"] == 0 and row["stored"] < spans]
    if lost:
        print(f"accepted but not stored in time: {', '.join(lost)}")
    return 0 if not lost else 1


if __name__ == "__main__":
    raise SystemExit(main())
