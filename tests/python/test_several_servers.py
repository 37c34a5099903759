"""Several servers on one PostgreSQL database: each lists, reads and streams every session; one
at a time drives a session and the others hand its requests over; when that one dies, another
takes the session over once its lease runs out, with nothing answered lost and what the
supervisor had seen so far still counted."""

from __future__ import annotations

import json
import threading
import time
from pathlib import Path

import httpx
import pytest
from database_restart import feed_through_a_restart, until
from server_process import free_port

LEASE_SECONDS = 2


def _serve(start_server, url: str, *extra: str, lease: int = LEASE_SECONDS, port: int = 0):
    port = port or free_port()
    argv = ["serve", "--port", str(port), "--store", url, "--advertise",
            f"http://127.0.0.1:{port}", "--lease-seconds", str(lease), *extra]  # fmt: skip
    server = start_server(port, f"from brask_sdk.__main__ import main; main({argv!r})")
    return server, f"http://127.0.0.1:{server.wait_started()}"


def _two_servers(start_server, postgres, *extra: str, lease: int = LEASE_SECONDS):
    """Two servers sharing a fresh database: each as (process, address)."""
    url = postgres.url(postgres.new_database())
    return (
        _serve(start_server, url, *extra, lease=lease),
        _serve(start_server, url, *extra, lease=lease),
    )


def _session_on(first: str, second: str) -> str:
    """A session fed from outside, made on the first server, once the second lists it too."""
    session = httpx.post(first + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    until(
        lambda: "error" not in httpx.get(f"{second}/api/v1/sessions/{session}").json(),
        "the second server never listed the session",
    )
    return session


def _loop_call(k: int) -> list[dict]:
    """One read of the same file with the same answer: enough of them in a row make a loop."""
    args = {"path": "src/app.py"}
    return [
        {"type": "thinking_delta", "text": f"batch {k}"},
        {"type": "tool_call_start", "tool": "read_file", "args": args},
        {"type": "tool_call_end", "tool": "read_file", "result": {"content": "same"}},
    ]


def _texts(base: str, session: str) -> list[str]:
    events = httpx.get(f"{base}/api/v1/sessions/{session}/events", timeout=10).json()["events"]
    return [event.get("text", "") for event in events if event.get("type") == "thinking_delta"]


def _calls_to_a_loop(start_server) -> int:
    """How many calls make the loop, seen on a server of its own without a store."""
    port = free_port()
    server = start_server(port)
    base = f"http://127.0.0.1:{server.wait_started()}"
    probe = httpx.post(base + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    calls = 0
    while not httpx.get(f"{base}/api/v1/sessions/{probe}/issues").json()["issues"]:
        assert calls < 50, "no loop found"
        httpx.post(f"{base}/api/v1/sessions/{probe}/events", json=_loop_call(calls))
        calls += 1
    server.stop()
    return calls


def test_a_session_fed_through_one_server_is_listed_read_audited_and_streamed_on_another(
    start_server, postgres
) -> None:
    (_, first), (_, second) = _two_servers(start_server, postgres)
    session = _session_on(first, second)

    streamed: list[dict] = []
    subscribed = threading.Event()

    def listen() -> None:
        with httpx.stream("GET", f"{second}/api/v1/sessions/{session}/stream", timeout=30) as r:
            subscribed.set()
            for line in r.iter_lines():
                if line.startswith("data: "):
                    streamed.append(json.loads(line[len("data: ") :]))
                    if streamed[-1].get("type") == "completed":
                        return

    listener = threading.Thread(target=listen)
    listener.start()
    assert subscribed.wait(10)
    time.sleep(0.3)  # the subscription is made once the head has gone out
    for k in range(3):
        fed = httpx.post(f"{first}/api/v1/sessions/{session}/events", json=_loop_call(k))
        assert fed.status_code == 200, fed.text
    # Fed through the second server: handed to the first, which drives the session.
    handed = httpx.post(f"{second}/api/v1/sessions/{session}/events", json=_loop_call(3))
    assert handed.status_code == 200, handed.text
    httpx.post(f"{second}/api/v1/sessions/{session}/complete").raise_for_status()
    listener.join(timeout=30)
    assert not listener.is_alive(), "the stream on the second server did not see the end"

    texts = [event["text"] for event in streamed if event.get("type") == "thinking_delta"]
    assert texts == [f"batch {k}" for k in range(4)], "each event streamed once, in order"
    for route in ["", "/events", "/issues", "/interventions", "/audit"]:
        until(
            lambda route=route: (
                httpx.get(f"{first}/api/v1/sessions/{session}{route}").json()
                == httpx.get(f"{second}/api/v1/sessions/{session}{route}").json()
            ),
            f"{route or 'the session'} differs between the servers",
            timeout=10,
        )
    listed = httpx.get(second + "/api/v1/sessions").json()["sessions"]
    assert [s["status"] for s in listed if s["id"] == session] == ["completed"]

    # Deleted through the first server: gone from the second too.
    httpx.delete(f"{first}/api/v1/sessions/{session}").raise_for_status()
    until(
        lambda: "error" in httpx.get(f"{second}/api/v1/sessions/{session}").json(),
        "the deleted session stayed on the second server",
    )


def test_the_other_server_takes_over_a_session_whose_server_was_killed(
    start_server, postgres
) -> None:
    """kill -9 of the driving server while a client feeds: the client goes on through the other
    server (told to wait until the lease runs out), every answered batch is kept once, and a loop
    begun before the failover is still found after it."""
    calls = _calls_to_a_loop(start_server)
    (owner, first), (_, second) = _two_servers(start_server, postgres)
    session = _session_on(first, second)
    # A live stream on the second server, across the failover.
    streamed: list[dict] = []

    def listen() -> None:
        with httpx.stream("GET", f"{second}/api/v1/sessions/{session}/stream", timeout=60) as r:
            for line in r.iter_lines():
                if line.startswith("data: "):
                    streamed.append(json.loads(line[len("data: ") :]))
                    if streamed[-1].get("text") == f"batch {calls - 1}":
                        return

    listener = threading.Thread(target=listen)
    listener.start()
    time.sleep(0.3)  # the subscription is made once the head has gone out

    acknowledged: list[int] = []
    waited: list[httpx.Response] = []
    in_flight_at_switch: list[int] = []
    servers = [first, second]

    with httpx.Client(timeout=30) as client:
        k = 0
        while k < calls - 1:
            if k == calls // 2 and owner.process.poll() is None:
                owner.process.kill()  # in mid-feed, between two answered batches
                owner.process.wait(timeout=10)
            try:
                answer = client.post(
                    f"{servers[0]}/api/v1/sessions/{session}/events", json=_loop_call(k)
                )
            except httpx.TransportError:
                # The first server is gone (it never got this batch): sent to the other.
                in_flight_at_switch.append(k)
                servers.reverse()
                continue
            if answer.status_code == 503:
                waited.append(answer)
                time.sleep(min(float(answer.headers["retry-after"]), 0.5))
                continue
            assert answer.status_code == 200, answer.text
            assert not answer.json().get("issues"), "the loop was found too early"
            acknowledged.append(k)
            k += 1

        assert servers[0] == second and in_flight_at_switch, "the client never switched"
        for answer in waited:
            assert answer.headers["retry-after"].isdigit() and answer.json()["error"]
        # The call that completes the loop, on the server that took over.
        last = client.post(f"{second}/api/v1/sessions/{session}/events", json=_loop_call(k))
        assert last.status_code == 200, last.text
        acknowledged.append(k)

    issues = httpx.get(f"{second}/api/v1/sessions/{session}/issues").json()["issues"]
    assert issues, "the loop begun before the failover was not found after it"
    texts = _texts(second, session)
    for batch in acknowledged:
        assert texts.count(f"batch {batch}") == 1, (batch, texts)
    assert texts == [f"batch {batch}" for batch in acknowledged]
    listener.join(timeout=30)
    assert not listener.is_alive(), "the stream did not go on past the failover"
    # Streamed once each, in order: the replay that rebuilt the session streamed nothing again.
    assert [e["text"] for e in streamed if e.get("type") == "thinking_delta"] == texts
    assert not [e for e in streamed if e.get("type") == "started"]


@pytest.mark.parametrize("through", ["owner", "other"])
def test_a_database_restart_in_mid_feed_loses_nothing_answered_on_either_server(
    start_server, postgres, through: str
) -> None:
    (_, first), (_, second) = _two_servers(start_server, postgres)
    session = httpx.post(first + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    target = first if through == "owner" else second
    acknowledged, _ = feed_through_a_restart(postgres, target, session)
    expected = [f"{batch} 0" for batch in acknowledged]
    # A batch refused before it ran was sent again: it is there once, as is every other.
    for base in (first, second):
        try:
            until(lambda base=base: _texts(base, session) == expected, "")
        except AssertionError:
            held = _texts(base, session)
            raise AssertionError(f"{base} holds {held}, not {expected}") from None


def _cluster(base: str) -> dict:
    return httpx.get(base + "/api/v1/status").json()["cluster"]


def test_sessions_of_a_killed_server_are_adopted_without_a_request(start_server, postgres) -> None:
    """A run of the built-in agent under way shows as interrupted; a session fed from outside is
    driven by the survivor, which says so in its status."""
    (owner, first), (_, second) = _two_servers(start_server, postgres)
    run = {"task": "write a poem", "turns": 200, "event_interval_ms": 100}
    mock = httpx.post(first + "/api/v1/sessions", json=run).json()["id"]
    fed = httpx.post(first + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    assert _cluster(first)["driven"] == 2 and _cluster(second)["driven"] == 0
    owner.process.kill()
    owner.process.wait(timeout=10)

    until(
        lambda: httpx.get(f"{second}/api/v1/sessions/{mock}").json()["status"] == "interrupted",
        "the run of the killed server was not adopted",
    )
    until(lambda: _cluster(second)["driven"] == 1, "the fed session was not adopted")
    assert _cluster(second)["taken_over"] == 2
    assert httpx.get(f"{second}/api/v1/sessions/{fed}").json()["status"] == "running"


def test_a_server_stopped_gracefully_hands_its_sessions_over_at_once(
    start_server, postgres
) -> None:
    (owner, first), (_, second) = _two_servers(start_server, postgres, lease=60)
    session = httpx.post(first + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    assert httpx.post(f"{second}/api/v1/sessions/{session}/events", json=_loop_call(0)).is_success
    assert _cluster(second)["forwarded"] == 1
    owner.stop()
    # Taken at once: without the lease given up, the answer would be 503 until it ran out (a
    # minute from now).
    answer = httpx.post(f"{second}/api/v1/sessions/{session}/events", json=_loop_call(1))
    assert answer.status_code == 200, answer.text
    assert _texts(second, session) == ["batch 0", "batch 1"]


def test_a_server_restarted_on_its_address_takes_its_sessions_back_at_once(
    start_server, postgres
) -> None:
    """The address is its own: whatever held it before is gone, so its leases need not run out."""
    url = postgres.url(postgres.new_database())
    port = free_port()
    owner, first = _serve(start_server, url, lease=60, port=port)
    session = httpx.post(first + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    assert httpx.post(f"{first}/api/v1/sessions/{session}/events", json=_loop_call(0)).is_success
    owner.process.kill()
    owner.process.wait(timeout=10)
    _, again = _serve(start_server, url, lease=60, port=port)
    answer = httpx.post(f"{again}/api/v1/sessions/{session}/events", json=_loop_call(1))
    assert answer.status_code == 200, answer.text
    assert _texts(again, session) == ["batch 0", "batch 1"]
    assert _cluster(again)["taken_over"] == 1


def test_another_servers_websocket_streams_the_session_and_its_pause_reaches_it(
    start_server, postgres
) -> None:
    import asyncio

    import websockets

    (_, first), (_, second) = _two_servers(start_server, postgres)
    session = _session_on(first, second)

    async def pause() -> None:
        async with websockets.connect(second.replace("http", "ws") + "/ws") as ws:
            await ws.send(json.dumps({"action": "subscribe", "session_id": session}))
            assert json.loads(await ws.recv())["event"] == "subscribed"
            # Events fed through the first server reach this socket on the second.
            await asyncio.to_thread(
                httpx.post, f"{first}/api/v1/sessions/{session}/events", json=_loop_call(0)
            )
            streamed = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (streamed["type"], streamed["text"]) == ("thinking_delta", "batch 0")
            await ws.send(json.dumps({"action": "pause"}))
            # Given by the first server, pushed to the subscribers on the second as well (after
            # the rest of the events fed).
            pushed = json.loads(await asyncio.wait_for(ws.recv(), 10))
            while "event" not in pushed:
                pushed = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (pushed["event"], pushed["session_id"]) == ("intervention", session)
            assert "pause" in json.dumps(pushed["intervention"]).lower()

    asyncio.run(pause())

    def given(base: str) -> list[dict]:
        return httpx.get(f"{base}/api/v1/sessions/{session}/interventions").json()["interventions"]

    for base in (first, second):
        until(
            lambda base=base: (
                [(i.get("source"), "pause" in json.dumps(i)) for i in given(base)]
                == [("api", True)]
            ),
            f"the pause is not among the session's interventions on {base}",
        )


def test_spans_of_a_trace_another_server_drives_are_refused_not_applied_twice(
    start_server, postgres
) -> None:
    """Each trace's spans belong on one server (a load balancer keyed by trace id); one that
    strays is refused in the answer, and the session stays whole on the server that drives it."""
    fixture = Path(__file__).parent.parent / "fixtures" / "otlp" / "genai_trace.json"
    trace = "5b8efff798038103d269b633813fc60c"

    def with_spans(which) -> dict:
        body = json.loads(fixture.read_text())
        scope = body["resourceSpans"][0]["scopeSpans"][0]
        scope["spans"] = [span for span in scope["spans"] if which(span)]
        return body

    children = with_spans(lambda span: span.get("parentSpanId"))
    root = with_spans(lambda span: not span.get("parentSpanId"))
    (_, first), (_, second) = _two_servers(start_server, postgres)
    assert httpx.post(first + "/v1/traces", json=children).json() == {}
    strayed = httpx.post(second + "/v1/traces", json=root)
    assert strayed.status_code == 200
    partial = strayed.json()["partialSuccess"]
    assert partial["rejectedSpans"] == "1" and "another server" in partial["errorMessage"]
    assert httpx.post(first + "/v1/traces", json=root).json() == {}
    until(
        lambda: httpx.get(f"{second}/api/v1/sessions/{trace}").json().get("status") == "completed",
        "the trace's session did not end on the second server's view",
    )
    kinds = [
        e["type"] for e in httpx.get(f"{second}/api/v1/sessions/{trace}/events").json()["events"]
    ]
    assert kinds.count("completed") == 1 and kinds.count("tool_call_start") == 1, kinds


def test_a_call_held_on_one_server_is_listed_and_approved_on_the_other(
    start_server, postgres
) -> None:
    (_, first), (_, second) = _two_servers(start_server, postgres, "--approve", "Bash:git push*")
    call = {
        "session_id": "assistant-1",
        "hook_event_name": "PreToolUse",
        "cwd": ".",
        "tool_name": "Bash",
        "tool_input": {"command": "git push origin main"},
    }
    prompt = {**call, "hook_event_name": "UserPromptSubmit", "prompt": "ship it"}
    assert httpx.post(first + "/api/v1/hooks/claude-code", json=prompt).is_success
    answers: list[dict] = []
    # Sent to the second server, handed to the first (which drives the session), held there.
    waiter = threading.Thread(
        target=lambda: answers.append(
            httpx.post(second + "/api/v1/hooks/claude-code", json=call, timeout=60).json()
        )
    )
    waiter.start()
    held: list[dict] = []
    until(
        lambda: held.extend(httpx.get(second + "/api/v1/approvals").json()["approvals"]) or held,
        "the second server does not list the call held on the first",
    )
    assert held[0]["session_id"] == "assistant-1"
    assert httpx.get(first + "/api/v1/approvals").json()["count"] == 1  # listed once there
    said = httpx.post(
        f"{second}/api/v1/approvals/{held[0]['id']}", json={"decision": "approve", "reason": "ok"}
    )
    assert said.status_code == 200, said.text
    waiter.join(timeout=30)
    assert answers[0]["hookSpecificOutput"]["permissionDecision"] == "allow"
    unknown = httpx.post(f"{second}/api/v1/approvals/nope", json={"decision": "deny"})
    assert unknown.status_code == 404


def test_a_request_for_a_session_whose_server_is_gone_says_whether_it_may_have_been_applied(
    start_server, postgres
) -> None:
    """Handing a request over, nothing sent means nothing changed (try again once the lease runs
    out); a request sent whole but not answered may have been applied there (read first)."""
    import socket

    database = postgres.new_database()
    _, base = _serve(start_server, postgres.url(database))
    silent = socket.socket()  # takes the request, then closes without an answer
    silent.bind(("127.0.0.1", 0))
    silent.listen()

    def take_and_close() -> None:
        connection, _ = silent.accept()
        connection.recv(65536)
        connection.close()

    threading.Thread(target=take_and_close, daemon=True).start()
    holders = {
        "gone": f"http://127.0.0.1:{free_port()}",
        "silent": f"http://127.0.0.1:{silent.getsockname()[1]}",
    }
    for session, address in holders.items():
        postgres.sql(
            "INSERT INTO leases VALUES "
            f"('{session}', 'elsewhere', '{address}', now() + interval '1 hour')",
            database,
        )
    gone = httpx.post(f"{base}/api/v1/sessions/gone/events", json=_loop_call(0))
    assert gone.status_code == 503 and "nothing was changed" in gone.json()["error"]
    assert 3500 < int(gone.headers["retry-after"]) <= 3600
    taken = httpx.post(f"{base}/api/v1/sessions/silent/events", json=_loop_call(0))
    assert taken.status_code == 502 and "may have been applied" in taken.json()["error"]
    silent.close()


def test_keys_mcp_servers_and_alert_rules_changed_on_one_server_hold_on_the_other(
    start_server, postgres
) -> None:
    admin = {"Authorization": "Bearer the-admin-token"}
    (_, first), (_, second) = _two_servers(start_server, postgres, "--token", "the-admin-token")
    key = httpx.post(
        first + "/api/v1/admin/keys", json={"name": "ci", "scopes": ["read"]}, headers=admin
    ).json()["key"]["key"]
    server = {"name": "files", "transport": "stdio", "endpoint": "mcp-files"}
    httpx.post(first + "/api/v1/mcp/servers", json=server, headers=admin).raise_for_status()
    rule = {"url": "http://127.0.0.1:9/hook", "on": ["stop"], "min_severity": "Error"}
    made = httpx.post(first + "/api/v1/alerts/rules", json=rule, headers=admin).json()["rule"]

    reader = {"Authorization": f"Bearer {key}"}
    until(
        lambda: httpx.get(second + "/api/v1/sessions", headers=reader).status_code == 200,
        "a key issued on the first server does not open the second",
    )
    assert httpx.get(second + "/api/v1/mcp/servers", headers=admin).json()["servers"] == [server]
    assert httpx.get(second + "/api/v1/alerts/rules", headers=admin).json()["rules"] == [made]
    # The first server still lists its key whole: its own change is no news to it.
    assert httpx.get(first + "/api/v1/admin/keys", headers=admin).json()["keys"][0]["key"] == key

    (listed,) = httpx.get(second + "/api/v1/admin/keys", headers=admin).json()["keys"]
    httpx.delete(f"{second}/api/v1/admin/keys/{listed['key']}", headers=admin).raise_for_status()
    until(
        lambda: httpx.get(first + "/api/v1/sessions", headers=reader).status_code == 401,
        "a key revoked on the second server still opens the first",
    )


@pytest.mark.parametrize(
    ("extra", "says"),
    [
        (["--store", "{sqlite}", "--advertise", "http://127.0.0.1:1"], "needs a PostgreSQL"),
        (["--store", "{pg}", "--advertise", "https://a.example"], "expected http://host:port"),
        (["--store", "{pg}", "--advertise", "http://h:1", "--lease-seconds", "0"], "between 1"),
        # Its port taken: a sharing server does not move to the next one.
        (["--store", "{pg}", "--advertise", "http://127.0.0.1:{busy}"], "Failed to bind"),
    ],
)
def test_sharing_options_that_cannot_work_are_refused(postgres, tmp_path, extra, says) -> None:
    import socket
    import subprocess
    import sys

    url = postgres.url(postgres.new_database())
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    busy = taken.getsockname()[1]
    argv = [a.format(sqlite=tmp_path / "s.db", pg=url, busy=busy) for a in extra]
    done = subprocess.run(
        [sys.executable, "-m", "brask_sdk", "serve", "--port", str(busy), *argv],
        capture_output=True,
        text=True,
        timeout=60,
    )
    taken.close()
    assert done.returncode != 0 and says in done.stderr, done.stderr
