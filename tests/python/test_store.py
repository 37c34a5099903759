"""The durable store over HTTP: what the routes answer comes back the same after a restart and
after a crash, in a SQLite file and in a PostgreSQL database alike; a store that cannot be used
stops the server with exit code 2."""

from __future__ import annotations

import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest
from database_restart import feed_through_a_restart
from server_process import free_port, wait_finished

# Read routes that answer from kept data, with the session's id filled in where they take one.
SESSION_ROUTES = ["", "/events", "/issues", "/interventions", "/audit", "/audit/report"]
GLOBAL_ROUTES = [
    "/api/v1/sessions",
    "/api/v1/analytics/overview",
    "/api/v1/analytics/interventions",
    "/api/v1/analytics/health",
    "/api/v1/compliance/report",
]


PASSWORD = "s3cret-pw"


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path: Path) -> str:
    """Where a test keeps its store: a SQLite file, or a fresh database of the test cluster (its
    URL with a password, which trust authentication ignores and nothing may show)."""
    if request.param == "sqlite":
        return str(tmp_path / "store.db")
    cluster = request.getfixturevalue("postgres")
    return cluster.url(cluster.new_database(), password=PASSWORD)


def _kept_files(request, store: str, tmp_path: Path) -> list[Path]:
    """Every file the store's data may have reached."""
    if store.startswith("postgresql://"):
        return request.getfixturevalue("postgres").files()
    return [path for path in tmp_path.iterdir() if path.is_file()]


def _serve(start_server, store: Path | str, *extra: str):
    port = free_port()
    argv = ["serve", "--port", str(port), "--store", str(store), *extra]
    server = start_server(port, f"from brask_sdk.__main__ import main; main({argv!r})")
    return server, f"http://127.0.0.1:{server.wait_started()}"


def _loop_call(k: int) -> list[dict]:
    args = {"path": "src/app.py"}
    return [
        {"type": "tool_call_start", "tool": "read_file", "args": args},
        {"type": "tool_call_end", "tool": "read_file", "result": {"content": f"same {k % 1}"}},
    ]


def _snapshot(base: str, ids: list[str]) -> dict:
    """Every read route's answer, but the time a report was made."""
    urls = [base + route for route in GLOBAL_ROUTES] + [
        f"{base}/api/v1/sessions/{session_id}{route}"
        for session_id in ids
        for route in SESSION_ROUTES
    ]
    answers = {}
    for url in urls:
        answer = httpx.get(url).json()
        answer.pop("generated_at", None)
        answers[url.removeprefix(base)] = answer
    return answers


def test_every_read_route_answers_the_same_after_a_restart(start_server, store: str) -> None:
    server, base = _serve(start_server, store)
    status = httpx.get(base + "/api/v1/status").json()["store"]
    if store.startswith("postgresql://"):
        assert status["kind"] == "postgresql" and "path" not in status
        assert status["url"] == store.replace(f":{PASSWORD}@", "@")
    else:
        assert status["kind"] == "sqlite" and status["path"] == store
        assert stat.S_IMODE(Path(store).stat().st_mode) == 0o600

    mock = httpx.post(base + "/api/v1/sessions", json={"task": "write a poem", "turns": 3}).json()
    wait_finished(base, mock["id"])
    fed = httpx.post(base + "/api/v1/sessions", json={"source": "external", "task": "fix"}).json()
    for k in range(6):
        answer = httpx.post(f"{base}/api/v1/sessions/{fed['id']}/events", json=_loop_call(k))
        assert answer.status_code == 200, answer.text
    done = httpx.post(base + "/api/v1/sessions", json={"source": "external", "task": "done"}).json()
    httpx.post(f"{base}/api/v1/sessions/{done['id']}/complete").raise_for_status()
    ids = [mock["id"], fed["id"], done["id"]]
    before = _snapshot(base, ids)
    assert before[f"/api/v1/sessions/{fed['id']}/issues"]["issues"], "the loop was not found"
    server.stop()
    said = "\n".join(server.read_rest()) + server.stderr()
    assert f"Keeping sessions in {status.get('url', store)}" in said and PASSWORD not in said

    _, base = _serve(start_server, store)
    after = _snapshot(base, ids)
    for route, answer in before.items():
        assert after[route] == answer, route


def test_a_running_session_goes_on_where_it_was_and_a_mock_run_is_interrupted(
    start_server, store: str
) -> None:
    """A loop begun before the restart is counted after it; nothing is sent again."""
    # How many calls make the loop, seen on a server without a store.
    _, memory = _serve_memory(start_server)
    probe = httpx.post(memory + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    calls = 0
    while not httpx.get(f"{memory}/api/v1/sessions/{probe}/issues").json()["issues"]:
        calls += 1
        assert calls < 50, "no loop found"
        httpx.post(f"{memory}/api/v1/sessions/{probe}/events", json=_loop_call(calls))

    server, base = _serve(start_server, store)
    fed = httpx.post(base + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    for k in range(calls - 1):
        httpx.post(f"{base}/api/v1/sessions/{fed}/events", json=_loop_call(k)).raise_for_status()
    slow = {"task": "long", "turns": 1000, "event_interval_ms": 1000}
    running = httpx.post(base + "/api/v1/sessions", json=slow).json()["id"]
    before = httpx.get(f"{base}/api/v1/sessions/{fed}/interventions").json()
    assert not httpx.get(f"{base}/api/v1/sessions/{fed}/issues").json()["issues"]
    server.process.send_signal(signal.SIGKILL)
    server.process.wait(timeout=10)

    _, base = _serve(start_server, store)
    assert httpx.get(f"{base}/api/v1/sessions/{running}").json()["status"] == "interrupted"
    assert httpx.get(f"{base}/api/v1/sessions/{fed}").json()["status"] == "running"
    answer = httpx.post(f"{base}/api/v1/sessions/{fed}/events", json=_loop_call(calls))
    assert answer.status_code == 200, answer.text
    issues = httpx.get(f"{base}/api/v1/sessions/{fed}/issues").json()["issues"]
    assert issues, "the loop begun before the restart was not counted"
    after = httpx.get(f"{base}/api/v1/sessions/{fed}/interventions").json()
    # What was chosen before is there once; only the new cycle's choices follow it.
    assert after["interventions"][: len(before["interventions"])] == before["interventions"]
    events = httpx.get(f"{base}/api/v1/sessions/{fed}/events").json()["events"]
    assert len(events) == 1 + 2 * calls


def _serve_memory(start_server):
    port = free_port()
    server = start_server(port)
    return server, f"http://127.0.0.1:{server.wait_started()}"


def test_every_acknowledged_event_survives_a_crash_once_and_in_order(
    start_server, store: str
) -> None:
    server, base = _serve(start_server, store)
    clients = 6
    ids = [
        httpx.post(base + "/api/v1/sessions", json={"source": "external"}).json()["id"]
        for _ in range(clients)
    ]
    acknowledged: dict[str, list[int]] = {session_id: [] for session_id in ids}

    def feed(session_id: str) -> None:
        with httpx.Client(timeout=10) as client:
            batch = 0
            while True:
                events = [
                    {"type": "thinking_delta", "text": f"{session_id} {batch} {k}"}
                    for k in range(20)
                ]
                try:
                    answer = client.post(f"{base}/api/v1/sessions/{session_id}/events", json=events)
                except httpx.HTTPError:
                    return
                if answer.status_code != 200:
                    return
                acknowledged[session_id].append(batch)
                batch += 1

    threads = [threading.Thread(target=feed, args=(session_id,)) for session_id in ids]
    for thread in threads:
        thread.start()
    time.sleep(1.5)
    server.process.send_signal(signal.SIGKILL)
    server.process.wait(timeout=10)
    for thread in threads:
        thread.join(timeout=20)
    assert all(acknowledged.values()), "a client got no answer before the crash"

    _, base = _serve(start_server, store)
    for session_id in ids:
        events = httpx.get(f"{base}/api/v1/sessions/{session_id}/events").json()["events"]
        texts = [event["text"] for event in events if event["type"] == "thinking_delta"]
        batches = len(texts) // 20
        assert len(texts) % 20 == 0, "a batch is half there"
        # Every acknowledged batch is there, in order and once; at most the batch in flight more.
        assert batches - len(acknowledged[session_id]) in (0, 1)
        expected = [f"{session_id} {b} {k}" for b in range(batches) for k in range(20)]
        assert texts == expected


def _text_file(directory: Path) -> Path:
    path = directory / "text.db"
    path.write_text("not a database " * 20)
    return path


@pytest.mark.parametrize(
    ("make", "says"),
    [
        (lambda d: d / "missing" / "store.db", "does not exist"),
        (_text_file, "not a SQLite"),
    ],
)
def test_a_store_that_cannot_be_used_stops_the_server_with_code_2(tmp_path, make, says) -> None:
    path = make(tmp_path)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "brask_sdk",
            "serve",
            "--port",
            str(free_port()),
            "--store",
            str(path),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2
    assert says in done.stderr and str(path) in done.stderr


def test_a_store_held_by_another_server_is_refused(start_server, tmp_path: Path) -> None:
    store = tmp_path / "store.db"
    _serve(start_server, store)
    done = subprocess.run(
        [sys.executable, "-m", "brask_sdk", "serve", "--port", str(free_port())],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "BRASK_STORE": str(store)},
    )
    assert done.returncode == 2
    assert "another server has it open" in done.stderr and str(store) in done.stderr


def test_a_store_of_an_older_schema_is_read_and_brought_forward(start_server, tmp_path) -> None:
    store = tmp_path / "store.db"
    fixture = Path(__file__).parent.parent / "fixtures" / "store" / "schema_v1.sql"
    with sqlite3.connect(store) as db:
        db.executescript(fixture.read_text())
    _, base = _serve(start_server, store)
    detail = httpx.get(f"{base}/api/v1/sessions/kept-from-v1").json()
    assert detail["status"] == "completed" and detail["task"] == "an old task"
    events = httpx.get(f"{base}/api/v1/sessions/kept-from-v1/events").json()["events"]
    assert [event["type"] for event in events] == ["started", "completed"]
    with sqlite3.connect(store) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 3


def test_api_keys_mcp_servers_and_alert_rules_outlive_a_restart_with_no_key_text_on_disk(
    start_server, store: str, request, tmp_path: Path
) -> None:
    admin = {"Authorization": "Bearer the-admin-token"}
    server, base = _serve(start_server, store, "--token", "the-admin-token")
    created = httpx.post(
        base + "/api/v1/admin/keys", json={"name": "ci", "scopes": ["read"]}, headers=admin
    ).json()["key"]
    text = created["key"]
    added = httpx.post(
        base + "/api/v1/mcp/servers",
        json={"name": "files", "transport": "stdio", "endpoint": "mcp-files"},
        headers=admin,
    )
    assert added.status_code == 200, added.text
    rule = {"url": "http://127.0.0.1:9/hook", "on": ["stop", "deny"], "min_severity": "Error"}
    made = httpx.post(base + "/api/v1/alerts/rules", json=rule, headers=admin)
    assert made.status_code == 200, made.text
    gone = httpx.post(base + "/api/v1/alerts/rules", json=rule, headers=admin).json()["rule"]
    httpx.delete(f"{base}/api/v1/alerts/rules/{gone['id']}", headers=admin).raise_for_status()
    server.stop()
    kept = b"".join(path.read_bytes() for path in _kept_files(request, store, tmp_path))
    assert text.encode() not in kept, "the key's text reached the disk"

    server, base = _serve(start_server, store, "--token", "the-admin-token")
    servers = httpx.get(base + "/api/v1/mcp/servers", headers=admin).json()["servers"]
    assert servers == [{"name": "files", "transport": "stdio", "endpoint": "mcp-files"}]
    rules = httpx.get(base + "/api/v1/alerts/rules", headers=admin).json()["rules"]
    assert rules == [made.json()["rule"]], "the alert rule kept is not the one made"
    (listed,) = httpx.get(base + "/api/v1/admin/keys", headers=admin).json()["keys"]
    assert listed["name"] == "ci" and listed["scopes"] == ["read"]
    assert listed["key"] == text[:11] + "\u2026"
    # The key itself still opens what its scope allows, and only that.
    reader = {"Authorization": f"Bearer {text}"}
    assert httpx.get(base + "/api/v1/sessions", headers=reader).status_code == 200
    assert httpx.post(base + "/api/v1/mcp/servers", json={}, headers=reader).status_code == 403
    # Revoked by the text it is shown by; then it opens nothing, after another restart too.
    revoked = httpx.delete(f"{base}/api/v1/admin/keys/{listed['key']}", headers=admin)
    assert revoked.status_code == 200, revoked.text
    server.stop()
    _, base = _serve(start_server, store, "--token", "the-admin-token")
    assert httpx.get(base + "/api/v1/admin/keys", headers=admin).json()["keys"] == []
    assert httpx.get(base + "/api/v1/sessions", headers=reader).status_code == 401


def test_a_hook_session_stopped_before_a_restart_is_still_stopped_after_it(
    start_server, store: str
) -> None:
    fixture = Path(__file__).parent.parent / "fixtures" / "claude_code_hooks" / "pre_tool_use.json"
    call = json.loads(fixture.read_text())
    server, base = _serve(start_server, store)
    first = httpx.post(base + "/api/v1/hooks/claude-code", json=call)
    assert first.status_code == 200, first.text
    session = call["session_id"]
    httpx.post(f"{base}/api/v1/sessions/{session}/pause").raise_for_status()
    server.process.send_signal(signal.SIGKILL)
    server.process.wait(timeout=10)

    _, base = _serve(start_server, store)
    answer = httpx.post(base + "/api/v1/hooks/claude-code", json=call).json()
    assert answer["hookSpecificOutput"]["permissionDecision"] == "deny", answer
    assert "pause" in answer["hookSpecificOutput"]["permissionDecisionReason"]
    httpx.post(f"{base}/api/v1/sessions/{session}/resume").raise_for_status()
    answer = httpx.post(base + "/api/v1/hooks/claude-code", json=call).json()
    assert answer.get("hookSpecificOutput", {}).get("permissionDecision") != "deny", answer


def _newer_schema(cluster) -> str:
    database = cluster.new_database()
    cluster.sql("CREATE TABLE brask_schema (version INTEGER NOT NULL)", database)
    cluster.sql("INSERT INTO brask_schema VALUES (99)", database)
    return cluster.url(database, password=PASSWORD)


@pytest.mark.parametrize(
    ("make", "says"),
    [
        (lambda c: f"postgresql://postgres:{PASSWORD}@127.0.0.1:{free_port()}/x", "cannot connect"),
        (lambda c: c.url("x", password=PASSWORD) + "?nonsense=1", "not a valid URL"),
        (_newer_schema, "newer version"),
    ],
    ids=["unreachable", "bad-url", "newer-schema"],
)
def test_a_database_that_cannot_be_used_stops_the_server_without_showing_its_password(
    postgres, make, says
) -> None:
    url = make(postgres)
    done = subprocess.run(
        [sys.executable, "-m", "brask_sdk", "serve", "--port", str(free_port()), "--store", url],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2, done.stderr
    shown = url.replace(f":{PASSWORD}@", "@")
    assert says in done.stderr and shown in done.stderr, done.stderr
    assert PASSWORD not in done.stdout + done.stderr


def test_writes_wait_out_a_database_restart_and_nothing_answered_is_lost(
    start_server, postgres
) -> None:
    url = postgres.url(postgres.new_database())
    server, base = _serve(start_server, url)
    session = httpx.post(base + "/api/v1/sessions", json={"source": "external"}).json()["id"]

    def reads_go_on() -> None:
        # Reads go on from memory meanwhile.
        assert httpx.get(f"{base}/api/v1/sessions/{session}").status_code == 200

    acknowledged, _ = feed_through_a_restart(postgres, base, session, reads_go_on, size=5)
    status = httpx.get(base + "/api/v1/status").json()["store"]
    assert status["writable"] and status["failed_commits"] > 0
    server.stop()

    # What the database kept, read back by a new server.
    _, base = _serve(start_server, url)
    events = httpx.get(f"{base}/api/v1/sessions/{session}/events").json()["events"]
    texts = [event["text"] for event in events if event["type"] == "thinking_delta"]
    batches = [int(text.split()[0]) for text in texts[::5]]
    assert texts == [f"{b} {k}" for b in batches for k in range(5)], "a batch is half there"
    assert batches == sorted(set(batches)), "a batch is doubled or out of order"
    assert set(acknowledged) <= set(batches), "an acknowledged batch was lost"
