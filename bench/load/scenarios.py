"""The load and fault scenarios. Each starts its own server, runs for a bounded time and returns a
row of the table: what was measured, the target, and whether the target was met."""

from __future__ import annotations

import asyncio
import json
import socket
import struct
import time
from dataclasses import dataclass

import shared_store
import websockets
from common import (
    HOST,
    LatencyProbe,
    Server,
    json_request,
    percentile,
    request,
    resources,
)
from mock_script import event_key, expected_events, is_gapless_tail


@dataclass
class Row:
    name: str
    figures: str
    target: str
    ok: bool


async def create_session(port: int, **body: object) -> str:
    answer = await json_request(port, "POST", "/api/v1/sessions", body)
    return answer["id"]  # type: ignore[index]


async def wait_all_finished(port: int, ids: set[str], bound: float) -> float | None:
    """Seconds until every listed session has ended; None when the bound passed first. A listing
    that does not come (a starved server) is tried again."""
    started = time.monotonic()
    while time.monotonic() - started < bound:
        answer = await request(port, "GET", "/api/v1/sessions", timeout=30.0)
        if answer.status == 200:
            listing = json.loads(answer.body)
            states = {s["id"]: s["status"] for s in listing["sessions"]}
            if all(states.get(i) in ("completed", "failed") for i in ids):
                return time.monotonic() - started
        await asyncio.sleep(0.5)
    return None


# ---------------------------------------------------------------------------------------------
# (a) slow clients


async def slow_clients(scale: float) -> Row:
    count = int(2000 * scale)
    duration = 35.0  # past the server's 30 s limit for reading a request
    with Server() as server:
        refused = 0
        dropped_at: list[float] = []
        started = time.monotonic()

        async def slow_one() -> None:
            nonlocal refused
            try:
                reader, writer = await asyncio.open_connection(HOST, server.port)
            except OSError:
                refused += 1
                return
            head = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 200

            async def dribble() -> None:
                for byte in head:
                    writer.write(bytes([byte]))
                    await writer.drain()
                    await asyncio.sleep(1.0)

            writing = asyncio.ensure_future(dribble())
            try:
                # Whatever the server sends (a refusal) or its closing ends the wait.
                await asyncio.wait_for(reader.read(4096), duration)
                dropped_at.append(time.monotonic() - started)
            except (TimeoutError, OSError):
                pass
            finally:
                writing.cancel()
                writer.transport.abort()

        clients = [asyncio.ensure_future(slow_one()) for _ in range(count)]
        await asyncio.sleep(3.0)  # let them all connect and start dribbling
        probe = LatencyProbe(server.port, "/api/v1/health/readiness")
        probing = asyncio.ensure_future(probe.run())
        await asyncio.gather(*clients)
        probe.stop()
        await probing
    early = sum(1 for t in dropped_at if t < 25.0)
    figures = (
        f"{count} slow clients ({refused} refused, {early} closed before 25 s, "
        f"{len(dropped_at)} closed by {duration:.0f} s); readiness GET {probe.figures()}"
    )
    ok = probe.failures == 0 and percentile(probe.times, 0.99) < 0.05
    return Row("(a) slow clients", figures, "no failed GET, p99 < 50 ms", ok)


# ---------------------------------------------------------------------------------------------
# (b) many WebSocket subscribers


async def many_subscribers(scale: float) -> Row:
    count = int(1000 * scale)
    turns = 30
    with Server() as server:
        session_id = await create_session(server.port, turns=turns, event_interval_ms=100)
        url = f"ws://{HOST}:{server.port}/ws"
        lags = 0
        delays: list[float] = []

        async def subscriber() -> list[tuple[str, str | None]] | None:
            nonlocal lags
            try:
                async with websockets.connect(url, open_timeout=30, ping_interval=None) as ws:
                    request_text = json.dumps({"action": "subscribe", "session_id": session_id})
                    await ws.send(request_text)
                    await asyncio.wait_for(ws.recv(), 30)
                    received: list[tuple[str, str | None]] = []
                    while True:
                        message = json.loads(await asyncio.wait_for(ws.recv(), 30))
                        if message.get("event") == "lagged":
                            lags += 1
                            continue
                        received.append(event_key(message))
                        delays.append(time.time() - parse_time(message["timestamp"]))
                        if message["type"] == "completed":
                            return received
            except (OSError, TimeoutError, websockets.WebSocketException):
                return None

        results = await asyncio.gather(*(subscriber() for _ in range(count)))
    complete = [r for r in results if r is not None]
    gapless = sum(1 for r in complete if is_gapless_tail(r, turns))
    lengths = sorted(len(r) for r in complete)
    figures = (
        f"{len(complete)}/{count} followed to the end, {gapless} gapless and in order, "
        f"{lags} lag notices; events each: min {lengths[0] if lengths else 0}, "
        f"median {lengths[len(lengths) // 2] if lengths else 0} of {len(expected_events(turns))};"
        f" delivery p50 {percentile(delays, 0.5) * 1000:.0f} ms, "
        f"p99 {percentile(delays, 0.99) * 1000:.0f} ms"
    )
    ok = gapless == count and lags == 0
    return Row("(b) WebSocket subscribers", figures, "all gapless, in order, no lag", ok)


def parse_time(text: str) -> float:
    from datetime import UTC, datetime

    stamp, _, fraction = text.rstrip("Z").partition(".")
    whole = datetime.fromisoformat(stamp).replace(tzinfo=UTC).timestamp()
    return whole + (float("0." + fraction) if fraction else 0.0)


# ---------------------------------------------------------------------------------------------
# (c) concurrent create, list, get and delete


async def store_consistency(scale: float) -> Row:
    count = int(500 * scale)
    problems: list[str] = []
    with Server() as server:
        port = server.port
        created: list[str] = []
        deleted: set[str] = set()
        done = asyncio.Event()

        async def create_one(k: int) -> None:
            session_id = await create_session(port, task=f"task {k}", turns=2)
            created.append(session_id)
            if k % 3 == 0:
                answer = await json_request(port, "DELETE", f"/api/v1/sessions/{session_id}")
                if answer != {"deleted": session_id}:
                    problems.append(f"delete answered {answer}")
                deleted.add(session_id)

        async def lister() -> None:
            while not done.is_set():
                listing = await json_request(port, "GET", "/api/v1/sessions")
                ids = [s["id"] for s in listing["sessions"]]  # type: ignore[index]
                if len(ids) != len(set(ids)) or listing["total"] != len(ids):  # type: ignore[index]
                    problems.append("a listing held a session twice or a wrong total")

        async def getter() -> None:
            seen = 0
            while not done.is_set():
                for session_id in list(created[seen:]):
                    detail = await json_request(port, "GET", f"/api/v1/sessions/{session_id}")
                    if detail.get("id") != session_id:  # type: ignore[union-attr]
                        problems.append(f"get {session_id} answered {detail}")
                seen = len(created)
                await asyncio.sleep(0.01)

        readers = [asyncio.ensure_future(f()) for f in (lister, lister, getter)]
        await asyncio.gather(*(create_one(k) for k in range(count)))
        done.set()
        await asyncio.gather(*readers)

        kept = set(created) - deleted
        finished = await wait_all_finished(port, kept, 120.0)
        listing = await json_request(port, "GET", "/api/v1/sessions")
        listed = [s["id"] for s in listing["sessions"]]  # type: ignore[index]
        if len(created) != count or len(set(created)) != count:
            problems.append(f"{len(set(created))} distinct ids for {count} creates")
        if sorted(listed) != sorted(kept) or listing["total"] != len(kept):  # type: ignore[index]
            problems.append(f"final listing holds {len(listed)} sessions, expected {len(kept)}")
        for session_id in list(deleted)[:50]:
            detail = await json_request(port, "GET", f"/api/v1/sessions/{session_id}")
            if detail.get("error") != "session not found":  # type: ignore[union-attr]
                problems.append(f"deleted {session_id} still answers")
        if finished is None:
            problems.append("sessions still running after 120 s")
    figures = (
        f"{count} creates, {len(deleted)} deletes, {len(kept)} kept; "
        f"all ended {finished:.1f} s after the last create"
        if finished is not None
        else f"{count} creates; not all ended"
    )
    if problems:
        figures += "; " + "; ".join(problems[:3])
    return Row("(c) concurrent store use", figures, "no lost or doubled session", not problems)


# ---------------------------------------------------------------------------------------------
# (d) clients that vanish mid-stream


async def vanishing_clients(scale: float) -> Row:
    count = int(1000 * scale)
    with Server() as server:
        port = server.port
        session_id = await create_session(port, turns=1000, event_interval_ms=20)
        cold = resources(server.pid)

        async def sse_client(reset: bool) -> bool:
            try:
                reader, writer = await asyncio.open_connection(HOST, port)
                path = f"/api/v1/sessions/{session_id}/stream"
                writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                await writer.drain()
                await asyncio.wait_for(reader.readuntil(b"data: {"), 30)
                vanish(writer, reset)
                return True
            except (OSError, TimeoutError, asyncio.IncompleteReadError):
                return False

        async def ws_client(reset: bool) -> bool:
            try:
                ws = await websockets.connect(
                    f"ws://{HOST}:{port}/ws", open_timeout=30, ping_interval=None
                )
                await ws.send(json.dumps({"action": "subscribe", "session_id": session_id}))
                await asyncio.wait_for(ws.recv(), 30)  # subscribed
                await asyncio.wait_for(ws.recv(), 30)  # an event
                vanish(ws.transport, reset)
                return True
            except (OSError, TimeoutError, websockets.WebSocketException):
                return False

        async def round_of_clients() -> int:
            kinds = [(sse_client if k % 2 else ws_client, k % 4 < 2) for k in range(count)]
            streamed = 0
            for first in range(0, count, 250):
                batch = kinds[first : first + 250]
                results = await asyncio.gather(*(kind(reset) for kind, reset in batch))
                streamed += sum(results)
            await asyncio.sleep(3.0)  # the server notices each departure
            return streamed

        warm = await round_of_clients()
        baseline = resources(server.pid)
        streamed = await round_of_clients()
        after = resources(server.pid)
        await json_request(port, "DELETE", f"/api/v1/sessions/{session_id}")
    figures = (
        f"{streamed}/{count} streamed then vanished (warm-up round {warm}); "
        f"fds {cold.fds} cold, {baseline.fds} -> {after.fds}; "
        f"threads {baseline.threads} -> {after.threads}; "
        f"RSS {cold.rss_kb / 1024:.1f} MB cold, {baseline.rss_kb / 1024:.1f} -> "
        f"{after.rss_kb / 1024:.1f} MB"
    )
    ok = streamed == count and after.within(baseline, 0.05)
    return Row("(d) vanishing stream clients", figures, "fds, threads, RSS within 5%", ok)


def vanish(transport_or_writer: object, reset: bool) -> None:
    """Leaves without a goodbye: a reset (linger 0) or a plain close of the socket."""
    transport = getattr(transport_or_writer, "transport", transport_or_writer)
    sock = transport.get_extra_info("socket")  # type: ignore[attr-defined]
    if reset and sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()  # type: ignore[attr-defined]


# ---------------------------------------------------------------------------------------------
# (e) a flood of the largest sessions


async def session_flood(scale: float) -> Row:
    count = int(50 * scale)
    with Server() as server:
        port = server.port
        probe = LatencyProbe(port, "/style.css")
        probing = asyncio.ensure_future(probe.run())
        started = time.monotonic()
        answers = await asyncio.gather(
            *(request(port, "POST", "/api/v1/sessions", {"turns": 10000}) for _ in range(count)),
        )
        accepted = time.monotonic() - started
        ids = {json.loads(a.body)["id"] for a in answers if a.status == 200}
        finished = await wait_all_finished(port, ids, 240.0)
        probe.stop()
        await probing
        peak = peak_rss_kb(server.pid)
    total = f"all ran in {finished + accepted:.1f} s" if finished is not None else "not all ended"
    figures = (
        f"{len(ids)}/{count} accepted in {accepted:.2f} s, {total}, peak RSS "
        f"{peak / 1024:.0f} MB; /style.css GET {probe.figures()}"
    )
    ok = (
        len(ids) == count
        and finished is not None
        and probe.failures == 0
        and percentile(probe.times, 0.99) < 0.05
    )
    return Row("(e) flood of max-size sessions", figures, "p99 < 50 ms, all end", ok)


def peak_rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------------------------
# (f) request desync attempts


async def raw_exchange(port: int, data: bytes, timeout: float = 5.0) -> bytes:
    """Writes `data` on a fresh connection and reads until the server closes it, or what came
    within `timeout` when it keeps the connection open."""
    reader, writer = await asyncio.open_connection(HOST, port)
    received = b""
    try:
        writer.write(data)
        await writer.drain()
        async with asyncio.timeout(timeout):
            while chunk := await reader.read(65536):
                received += chunk
    except TimeoutError:
        pass
    finally:
        writer.close()
    return received


def after_first_answer(data: bytes) -> bytes:
    """What follows the first answer in `data` (its head and Content-Length bytes of body)."""
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return rest[length:]


async def desync_attempts(scale: float) -> Row:
    del scale  # a fixed set of attempts
    hidden = b"DELETE /api/v1/mcp/servers/desync-target HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    framings = [
        b"Transfer-Encoding: xchunked\r\n",
        b"Transfer-Encoding: gzip\r\n",
        b"Transfer-Encoding: identity\r\n",
        b"Transfer-Encoding: chunked, identity\r\n",
        b"Transfer-Encoding: identity, chunked\r\n",
        b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
        b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
        b"Transfer-Encoding : chunked\r\n",
        b"Transfer-Encoding:\x0bchunked\r\n",
    ]
    hosts = [b"", b"Host: a\r\nHost: b\r\n"]
    problems: list[str] = []
    with Server() as server:
        port = server.port
        target = {"name": "desync-target", "transport": "stdio"}
        await json_request(port, "POST", "/api/v1/mcp/servers", target)
        attempts = [
            b"POST /api/v1/skills/validate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\n" + framing + b"\r\n" + hidden
            for framing in framings
        ] + [b"GET /api/v1/health HTTP/1.1\r\n" + host + b"\r\n" + hidden for host in hosts]
        for attempt in attempts:
            answer = await raw_exchange(port, attempt)
            head = attempt.split(b"\r\n\r\n")[0][-60:]
            if not answer.startswith(b"HTTP/1.1 400 ") or after_first_answer(answer):
                problems.append(f"{head!r} answered {answer[:60]!r}")
        listing = await json_request(port, "GET", "/api/v1/mcp/servers")
        if "desync-target" not in json.dumps(listing):
            problems.append("the hidden DELETE was served")
    figures = f"{len(framings) + len(hosts)} attempts, {len(problems)} got through"
    if problems:
        figures += "; " + "; ".join(problems[:3])
    return Row(
        "(f) request desync attempts",
        figures,
        "each one 400, nothing after it served",
        not problems,
    )


# ---------------------------------------------------------------------------------------------
# (g) a store full of idle external sessions, then a hook session


async def idle_sessions_then_hook(scale: float) -> Row:
    count = int(10_000 * scale)
    with Server() as server:
        port = server.port
        created = 0
        failed = 0
        started = time.monotonic()

        async def create_some(share: int) -> None:
            nonlocal created, failed
            for _ in range(share):
                answer = await request(port, "POST", "/api/v1/sessions", {"source": "external"})
                if answer.status == 200:
                    created += 1
                else:
                    failed += 1

        workers = 32
        await asyncio.gather(
            *(create_some(count // workers + (k < count % workers)) for k in range(workers))
        )
        creating = time.monotonic() - started
        hook_input = {"session_id": "load-hook", "hook_event_name": "SessionStart", "cwd": "/"}
        answer = await request(port, "POST", "/api/v1/hooks/claude-code", hook_input)
        status = await json_request(port, "GET", "/api/v1/status")
    sessions = status["sessions"]  # type: ignore[index]
    figures = (
        f"{created}/{count} external sessions made in {creating:.1f} s ({failed} refused); "
        f"then a hook session: {answer.status} in {answer.seconds * 1000:.1f} ms; "
        f"store kept {sessions['kept']}, let go {sessions['evicted']}"
    )
    ok = created == count and answer.status == 200
    return Row("(g) idle sessions, then a hook", figures, "the hook session answered 200", ok)


# ---------------------------------------------------------------------------------------------
# (h) one session fed 100 MB of events


async def one_session_fed_100_mb(scale: float) -> Row:
    total = int(100 * 1024 * 1024 * scale)
    text_bytes = 64 * 1024
    per_request = 8
    budget_mb = 64
    with Server() as server:
        port = server.port
        answer = await json_request(port, "POST", "/api/v1/sessions", {"source": "external"})
        session_id = answer["id"]  # type: ignore[index]
        await asyncio.sleep(0.5)
        before = resources(server.pid)
        fed = 0
        k = 0
        while fed < total:
            events = [
                {"type": "thinking_delta", "text": chr(97 + (k + i) % 26) * text_bytes}
                for i in range(per_request)
            ]
            k += per_request
            reply = await request(port, "POST", f"/api/v1/sessions/{session_id}/events", events)
            if reply.status != 200:
                raise RuntimeError(f"feeding answered {reply.status}: {reply.body[:200]!r}")
            fed += per_request * text_bytes
        after = resources(server.pid)
        detail = await json_request(port, "GET", f"/api/v1/sessions/{session_id}")
        peak_before = peak_rss_kb(server.pid)
        page = await request(port, "GET", f"/api/v1/sessions/{session_id}/events", timeout=60.0)
        peak_after = peak_rss_kb(server.pid)
    grown_mb = (after.rss_kb - before.rss_kb) / 1024
    kept_mb = detail["event_bytes"] / 2**20  # type: ignore[index]
    read_mb = len(page.body) / 2**20
    peak_grown_mb = (peak_after - peak_before) / 1024
    figures = (
        f"{fed / 2**20:.0f} MB fed: {detail['event_count']} events kept ({kept_mb:.1f} MB), "  # type: ignore[index]
        f"{detail['dropped_event_count']} let go; RSS {before.rss_kb / 1024:.0f} -> "  # type: ignore[index]
        f"{after.rss_kb / 1024:.0f} MB (+{grown_mb:.0f}); reading them all ({read_mb:.0f} MB, "
        f"{page.status}) raised the peak by {peak_grown_mb:.0f} MB"
    )
    ok = (
        kept_mb <= budget_mb
        and grown_mb <= budget_mb + 64
        and page.status == 200
        and peak_grown_mb <= 64
    )
    return Row("(h) one session fed 100 MB", figures, f"RSS within {budget_mb} + 64 MB", ok)


async def servers_killed_in_turn(scale: float) -> Row:
    figures, target, ok = await asyncio.to_thread(shared_store.servers_killed_in_turn, scale)
    return Row("(i) shared store, servers killed in turn", figures, target, ok)


SCENARIOS = {
    "a": slow_clients,
    "b": many_subscribers,
    "c": store_consistency,
    "d": vanishing_clients,
    "e": session_flood,
    "f": desync_attempts,
    "g": idle_sessions_then_hook,
    "h": one_session_fed_100_mb,
    "i": servers_killed_in_turn,
}
