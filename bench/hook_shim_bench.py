"""Latency that the hook command adds to each hook call of a coding assistant.

    python bench/hook_shim_bench.py                  against a stub that answers {} at once
    python bench/hook_shim_bench.py --server URL     against a running dashboard
    python bench/hook_shim_bench.py --calls N        hook calls (default 200)

With --server, the route alone is timed too: --posts hook inputs (default 400, a PreToolUse and
a PostToolUse per tool call, each call's command its own so that no loop is found) posted on one
kept-alive connection, each timed from send to the whole answer read.

Each call is what the assistant pays: a fresh `python -m brask_sdk hook claude-code` process that
reads a recorded PreToolUse input, posts it and prints the answer, timed from spawn to exit. The
stub run shows the command's own cost (interpreter start, imports, one loopback round trip); the
difference to a dashboard run is the route's. Also printed: a bare `python -c pass` for scale.
"""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIXTURE = (
    pathlib.Path(__file__).resolve().parents[1]
    / "tests"
    / "fixtures"
    / "claude_code_hooks"
    / "pre_tool_use.json"
)


class _Empty(BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802 (the name http.server calls)
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args: object) -> None:
        pass


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command: list[str], stdin: bytes, calls: int) -> tuple[list[float], list[float]]:
    """Wall-clock and CPU milliseconds of each call (CPU shows the cost on a loaded machine)."""
    walls, cpus = [], []
    for _ in range(calls):
        cpu, start = _children_cpu(), time.perf_counter()
        done = subprocess.run(command, input=stdin, capture_output=True)
        walls.append((time.perf_counter() - start) * 1000)
        cpus.append((_children_cpu() - cpu) * 1000)
        if done.returncode != 0 or done.stderr:
            sys.exit(f"the call failed: {done.stderr.decode()}")
    return walls, cpus


def _p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]


def report(name: str, figures: tuple[list[float], list[float]]) -> None:
    walls, cpus = figures
    print(
        f"{name:<34} wall median {statistics.median(walls):6.1f} ms  p99 {_p99(walls):6.1f} ms"
        f"   cpu median {statistics.median(cpus):5.1f} ms  p99 {_p99(cpus):5.1f} ms"
    )


def route_times(server: str, posts: int) -> list[float]:
    """Milliseconds of each hook post on one kept-alive connection to the dashboard."""
    host, _, port = server.removeprefix("http://").rstrip("/").partition(":")
    connection = http.client.HTTPConnection(host, int(port or 80))
    base = json.loads(FIXTURE.read_text())
    base["session_id"] = f"route-bench-{time.time_ns()}"
    times = []
    for i in range(posts):
        hook_input = {**base, "tool_input": {"command": f"pytest -q tests/test_{i // 2}.py"}}
        if i % 2:
            hook_input.update(hook_event_name="PostToolUse", tool_response={"stdout": "1 passed"})
        body = json.dumps(hook_input).encode()
        start = time.perf_counter()
        connection.request(
            "POST", "/api/v1/hooks/claude-code", body, {"Content-Type": "application/json"}
        )
        answer = connection.getresponse()
        answer.read()
        times.append((time.perf_counter() - start) * 1000)
        if answer.status != 200:
            sys.exit(f"the route answered {answer.status}")
    connection.close()
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", help="a running dashboard (default: a local stub)")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--posts", type=int, default=400)
    args = parser.parse_args()

    stub = None
    server = args.server
    if server is None:
        stub = ThreadingHTTPServer(("127.0.0.1", 0), _Empty)
        threading.Thread(target=stub.serve_forever, daemon=True).start()
        server = f"http://127.0.0.1:{stub.server_address[1]}"

    stdin = FIXTURE.read_bytes()
    shim = [sys.executable, "-m", "brask_sdk", "hook", "claude-code", "--server", server]
    report("python -c pass", timed([sys.executable, "-c", "pass"], b"", args.calls))
    report(f"hook command ({'stub' if stub else server})", timed(shim, stdin, args.calls))
    if stub is None:
        times = route_times(server, args.posts)
        print(
            f"{'route alone (kept-alive posts)':<34} wall median {statistics.median(times):6.2f} ms"
            f"  p99 {_p99(times):6.2f} ms"
        )
    if stub is not None:
        stub.shutdown()


if __name__ == "__main__":
    main()
