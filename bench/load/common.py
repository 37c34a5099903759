"""What every load scenario needs: a server in a child process, its resource figures, and plain
HTTP requests timed on raw sockets (no client library between the clock and the wire)."""

from __future__ import annotations

import asyncio
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass

HOST = "127.0.0.1"
START_TIMEOUT = 30.0


def raise_open_file_limit(wanted: int = 65536) -> None:
    """Lifts this process's soft descriptor limit towards `wanted` (never above the hard one)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class Server:
    """`brask_sdk.serve(port)` in a child process, stopped with Ctrl+C (SIGINT)."""

    def __init__(self, open_files: int | None = None) -> None:
        self.port = free_port()
        limit = open_files

        def child_limits() -> None:
            # Ctrl+C must reach the server even when this suite runs as a background job, which
            # starts with SIGINT ignored.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            if limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

        code = f"import brask_sdk; brask_sdk.serve({self.port})"
        self.process = subprocess.Popen(
            [sys.executable, "-c", code],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=child_limits,
        )
        self._wait_listening()

    def _wait_listening(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"server exited with {self.process.returncode}")
            try:
                with socket.create_connection((HOST, self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("server did not start listening")

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(2)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()


@dataclass
class Resources:
    fds: int
    threads: int
    rss_kb: int

    def within(self, baseline: Resources, share: float) -> bool:
        pairs = ((self.fds, baseline.fds), (self.threads, baseline.threads))
        counts_ok = all(now <= base * (1 + share) for now, base in pairs)
        return counts_ok and self.rss_kb <= baseline.rss_kb * (1 + share)


def resources(pid: int) -> Resources:
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return Resources(fds, threads, rss)


def percentile(values: list[float], share: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


@dataclass
class Answer:
    status: int  # 0 when no status line arrived (refused, reset, timed out)
    body: bytes
    seconds: float


async def request(
    port: int,
    method: str,
    path: str,
    body: object | None = None,
    timeout: float = 10.0,
) -> Answer:
    """One request on a fresh connection (`Connection: close`), read to the end."""
    payload = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
    started = time.perf_counter()
    try:
        async with asyncio.timeout(timeout):
            reader, writer = await asyncio.open_connection(HOST, port)
            try:
                writer.write(head.encode() + b"\r\n" + payload)
                await writer.drain()
                raw = await reader.read()
            finally:
                writer.close()
    except (OSError, TimeoutError):
        return Answer(0, b"", time.perf_counter() - started)
    seconds = time.perf_counter() - started
    if not raw.startswith(b"HTTP/1.1 "):
        return Answer(0, raw, seconds)
    status = int(raw[9:12])
    head_end = raw.find(b"\r\n\r\n")
    content = raw[head_end + 4 :] if head_end >= 0 else b""
    if b"transfer-encoding: chunked" in raw[:head_end].lower():
        content = dechunk(content)
    return Answer(status, content, seconds)


def dechunk(data: bytes) -> bytes:
    out = bytearray()
    while data:
        line_end = data.find(b"\r\n")
        if line_end < 0:
            break
        size = int(data[:line_end], 16)
        if size == 0:
            break
        out += data[line_end + 2 : line_end + 2 + size]
        data = data[line_end + 4 + size :]
    return bytes(out)


async def json_request(port: int, method: str, path: str, body: object | None = None) -> object:
    answer = await request(port, method, path, body)
    if answer.status != 200:
        raise RuntimeError(f"{method} {path}: status {answer.status} {answer.body[:200]!r}")
    return json.loads(answer.body)


class LatencyProbe:
    """A normal client: one GET after another (each on a fresh connection) until stopped."""

    def __init__(self, port: int, path: str, pause: float = 0.02) -> None:
        self.port = port
        self.path = path
        self.pause = pause
        self.times: list[float] = []
        self.failures = 0
        self._stop = asyncio.Event()

    async def run(self) -> None:
        while not self._stop.is_set():
            answer = await self.request_once()
            if answer.status == 200:
                self.times.append(answer.seconds)
            else:
                self.failures += 1
            await asyncio.sleep(self.pause)

    async def request_once(self) -> Answer:
        return await request(self.port, "GET", self.path, timeout=10.0)

    def stop(self) -> None:
        self._stop.set()

    def figures(self) -> str:
        return (
            f"p50 {percentile(self.times, 0.5) * 1000:.1f} ms, "
            f"p99 {percentile(self.times, 0.99) * 1000:.1f} ms over {len(self.times)} GETs"
            + (f", {self.failures} failed" if self.failures else "")
        )
