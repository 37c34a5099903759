"""Answer time of the sessions list with many sessions in the store.

    python bench/session_list_bench.py                 10,000 sessions, against a server it starts
    python bench/session_list_bench.py --server URL    against a running dashboard (adds sessions)
    python bench/session_list_bench.py --sessions N --rounds R

Fills the store with external sessions (every tenth fed a few events, token usage among them, so
that counts, cost and health have something to reckon), then times each list query R times (default
50) on one kept-alive connection, from send to the whole answer read, and prints the median and the
95th percentile in milliseconds with the answer's size.
"""

from __future__ import annotations

import argparse
import http.client
import json
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

QUERIES = [
    "/api/v1/sessions",
    "/api/v1/sessions?limit=50",
    "/api/v1/sessions?limit=50&offset=5000",
    "/api/v1/sessions?source=external&has_issues=false&limit=50",
    "/api/v1/sessions?q=task%20777&limit=50",
    "/api/v1/sessions?agent=bench-agent-3&status=running&limit=50",
    "/api/v1/analytics/overview",
]

FED_EVENTS = [
    {"type": "tool_call_start", "tool": "Read", "args": {"file_path": "README.md"}},
    {"type": "tool_call_end", "tool": "Read", "result": {"content": "ok", "is_error": False}},
    {
        "type": "token_usage",
        "input": 1200,
        "output": 300,
        "cache_read": 0,
        "cache_write": 0,
        "model": "claude-sonnet-4",
    },
]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port: int, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"no server on port {port}")


def request(conn: http.client.HTTPConnection, method: str, path: str, body: object = None):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if data is not None else {}
    conn.request(method, path, body=data, headers=headers)
    response = conn.getresponse()
    return response.status, response.read()


def fill(conn: http.client.HTTPConnection, count: int) -> None:
    for i in range(count):
        status, body = request(
            conn,
            "POST",
            "/api/v1/sessions",
            {"source": "external", "task": f"bench task {i}", "agent_type": f"bench-agent-{i % 7}"},
        )
        if status != 200:
            sys.exit(f"creating session {i} answered {status}: {body[:200]!r}")
        if i % 10 == 0:
            session = json.loads(body)["id"]
            for event in FED_EVENTS:
                request(conn, "POST", f"/api/v1/sessions/{session}/events", event)


def time_query(conn: http.client.HTTPConnection, path: str, rounds: int) -> tuple[list[float], int]:
    times, size = [], 0
    for _ in range(rounds):
        start = time.perf_counter()
        status, body = request(conn, "GET", path)
        times.append((time.perf_counter() - start) * 1000)
        if status != 200:
            sys.exit(f"{path} answered {status}: {body[:200]!r}")
        size = len(body)
    return times, size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", help="base URL of a running dashboard")
    parser.add_argument("--sessions", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()

    process = None
    base = args.server
    if base is None:
        port = free_port()
        code = f"import brask_sdk; brask_sdk.serve({port})"
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        wait_listening(port)
    try:
        url = urllib.parse.urlsplit(base)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
        start = time.perf_counter()
        fill(conn, args.sessions)
        print(f"filled {args.sessions} sessions in {time.perf_counter() - start:.1f} s")
        print(f"{'query':62} {'median ms':>10} {'p95 ms':>8} {'bytes':>9}")
        for path in QUERIES:
            times, size = time_query(conn, path, args.rounds)
            p95 = statistics.quantiles(times, n=20)[-1]
            print(f"{path:62} {statistics.median(times):10.2f} {p95:8.2f} {size:9}")
    finally:
        if process is not None:
            process.terminate()
            process.wait(timeout=10)


if __name__ == "__main__":
    main()
