"""What a remote `Session.feed` costs per event against an in-process one: the realistic
coding-agent trace of session_feed_bench.py fed to a session kept by a dashboard server started
here on the loopback interface (its own process), one event per call and in batches through
`feed_many`, and to an in-process session, all under "solo" with the signals.

    .venv/bin/python bench/remote_feed_bench.py [--rounds 5] [--events 2000] [--batch 100]

Prints, per way of feeding, the median over rounds of each round's wall time per event (cycles
included, so amortised), and the median and 99th percentile of single calls. The remote figures
include the server's own work (the same harness as in-process) and the round trip.
"""

from __future__ import annotations

import argparse
import itertools
import os
import socket
import statistics
import subprocess
import sys
import time

from session_feed_bench import HISTORY, coding_agent

import brask_sdk


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(*options: str, port: int | None = None) -> tuple[subprocess.Popen[str], str]:
    """A dashboard server of its own on `port` (a free one when None), with `python -m brask_sdk
    serve`'s `options`; the process and its address."""
    argv = ["serve", "--port", str(port or free_port()), *options]
    process = subprocess.Popen(
        [sys.executable, "-u", "-c", f"from brask_sdk.__main__ import main; main({argv!r})"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert process.stdout is not None
    for line in process.stdout:
        if line.startswith("  http://127.0.0.1:"):
            return process, line.strip()
    raise RuntimeError("the server did not start")


def measure(session, events: list[dict], batch: int) -> tuple[float, list[int]]:
    """Feeds the events (one per call, or `batch` per feed_many); the round's wall time per
    event in µs, and each call's time in ns."""
    calls: list[int] = []
    began = time.perf_counter_ns()
    for start in range(0, len(events), batch):
        t = time.perf_counter_ns()
        if batch == 1:
            session.feed(events[start])
        else:
            session.feed_many(events[start : start + batch])
        calls.append(time.perf_counter_ns() - t)
    return (time.perf_counter_ns() - began) / len(events) / 1000, calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--events", type=int, default=2000, help="events per round")
    parser.add_argument("--batch", type=int, default=100, help="events per feed_many")
    options = parser.parse_args()

    server, url = start_server()
    try:
        ways = {
            "in-process, single": (None, 1),
            "remote, single": (url, 1),
            f"remote, batches of {options.batch}": (url, options.batch),
        }
        print(f"remote feed against in-process: {options.rounds} rounds of {options.events}")
        print(f"events, 'solo' + signals, history full ({HISTORY} events); server {url}")
        for name, (server_url, batch) in ways.items():
            trace = coding_agent()
            kwargs = {} if server_url is None else {"server": server_url, "timeout": 30}
            session = brask_sdk.Session("Tidy the app's handlers", **kwargs)
            session.feed_many(list(itertools.islice(trace, HISTORY + 100)))
            rounds: list[float] = []
            calls: list[int] = []
            for _ in range(options.rounds):
                events = list(itertools.islice(trace, options.events))
                per_event, took = measure(session, events, batch)
                rounds.append(per_event)
                calls += took
            session.close()
            calls.sort()
            p99 = calls[min(len(calls) - 1, int(len(calls) * 0.99))]
            print(
                f"{name:28} {statistics.median(rounds):8.1f} µs/event (rounds: "
                f"{', '.join(f'{r:.1f}' for r in rounds)}); per call median "
                f"{statistics.median(calls) / 1000:.1f} µs, p99 {p99 / 1000:.1f} µs"
            )
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
