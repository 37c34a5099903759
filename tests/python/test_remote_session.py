"""Sessions kept by a live dashboard server: the same answers as in-process, over one kept-alive
connection, and an agent that goes on unsupervised (or is stopped, if asked) when the server
cannot take its events."""

from __future__ import annotations

import http.client
import logging
import socket
import threading
from typing import Any

import httpx
import pytest
from server_process import free_port

import brask_sdk
from brask_sdk import remote

TASK = "fix the login bug"
READ = {"type": "tool_call_start", "tool": "read_file", "args": {"path": "src/login.py"}}
# The same failing test run, again and again: a loop, told at its fourth round, then stopped.
RUN = {"type": "tool_call_start", "tool": "bash", "args": {"command": "pytest -x"}}
FAILED = {
    "type": "tool_call_end",
    "tool": "bash",
    "result": {"content": "1 failed", "is_error": True},
}
LOOP = [RUN, FAILED] * 6


def feed_one_by_one(session: Any, events: list[dict[str, Any]]) -> list[list[str]]:
    return [[i["type"] for i in session.feed(event)] for event in events]


def test_answers_and_result_are_those_of_an_in_process_session(base_url: str):
    local = brask_sdk.Session(TASK, preset="langgraph", agent_id="me")
    remote_session = brask_sdk.Session(TASK, preset="langgraph", agent_id="me", server=base_url)
    assert isinstance(remote_session, brask_sdk.Session) and isinstance(local, brask_sdk.Session)
    assert remote_session.supervised

    events = [READ, *LOOP, {"type": "completed", "summary": "gave up"}]
    assert feed_one_by_one(remote_session, events) == feed_one_by_one(local, events)

    # Alike but for the fresh checkpoint id that each pause is given.
    def unnumbered(kept: list[dict[str, Any]]) -> list[dict[str, Any]]:
        return [{k: v for k, v in i.items() if k != "checkpoint_id"} for i in kept]

    assert unnumbered(remote_session.interventions) == unnumbered(local.interventions)
    assert [i["category"] for i in remote_session.issues] == [i["category"] for i in local.issues]
    assert remote_session.close().to_dict() == local.close().to_dict()
    assert remote_session.closed and remote_session.close().success is True  # closing again

    # The server kept it as a session of its own, shown like any other.
    shown = httpx.get(f"{base_url}/api/v1/sessions/{remote_session.id}").json()
    assert (shown["task"], shown["status"], shown["event_count"]) == (TASK, "completed", 15)
    with pytest.raises(RuntimeError, match="closed"):
        remote_session.feed(READ)


def test_the_modules_preset_spellings_mean_the_same_harness_on_the_server(base_url: str):
    # The server spells presets otherwise ("swarm" is none of its spellings); the session says
    # which one it means by the name both read.
    for spelling in ["swarm", "crew", "sk", "q", "claude", "LangGraph", "no-such-preset"]:
        local = brask_sdk.Session(TASK, preset=spelling)
        kept = brask_sdk.Session(TASK, preset=spelling, server=base_url)
        key = f"token: ghp_{'a1B2c3D4e5' * 3}x9Y8z7"
        events = [*LOOP, {"type": "tool_call_start", "tool": "bash", "args": {"command": key}}]
        answers = [i["type"] for i in kept.feed_many(events)]
        assert answers == [i["type"] for i in local.feed_many(events)], spelling
        kept.close()


def test_feed_many_and_bad_events_answer_as_in_process(base_url: str):
    local = brask_sdk.Session(TASK)
    kept = brask_sdk.Session(TASK, server=base_url)
    assert [i["type"] for i in kept.feed_many(LOOP)] == [i["type"] for i in local.feed_many(LOOP)]

    bad_events = [
        ({"type": "tool_call_start", "args": {}}, ValueError),
        ({"type": "no_such_event"}, ValueError),
        ('{"type": "tool_call_start", ', ValueError),
        (42, TypeError),
    ]
    for event, kind in bad_events:
        with pytest.raises(kind) as in_process:
            local.feed(event)
        with pytest.raises(kind) as kept_remotely:
            kept.feed(event)
        if kind is ValueError and isinstance(event, dict):
            assert str(kept_remotely.value) == str(in_process.value)
    # All or nothing: one bad event and none of the batch is fed.
    before = httpx.get(f"{base_url}/api/v1/sessions/{kept.id}").json()["event_count"]
    with pytest.raises(ValueError, match="event 1"):
        kept.feed_many([READ, {"type": "tool_call_end"}])
    assert httpx.get(f"{base_url}/api/v1/sessions/{kept.id}").json()["event_count"] == before
    kept.close()


def test_one_kept_alive_connection_and_feeds_of_several_threads_go_together(
    base_url: str, monkeypatch
):
    connects: list[int] = []
    posts: list[int] = []
    real_connect = http.client.HTTPConnection.connect
    real_request = remote.RemoteSession._request
    gate = threading.Event()

    def connect(self: http.client.HTTPConnection) -> None:
        connects.append(1)
        real_connect(self)

    def request(self: remote.RemoteSession, method: str, path: str, body: bytes | None):
        if path.endswith("/events"):
            posts.append(body.count(b'"type"'))
            gate.wait(5)  # the first request is in flight while the other threads feed
        return real_request(self, method, path, body)

    monkeypatch.setattr(http.client.HTTPConnection, "connect", connect)
    monkeypatch.setattr(remote.RemoteSession, "_request", request)
    session = brask_sdk.Session(TASK, server=base_url)
    feeders = [threading.Thread(target=session.feed, args=(READ,)) for _ in range(8)]
    for feeder in feeders:
        feeder.start()
    while not posts:
        threading.Event().wait(0.01)
    threading.Event().wait(0.2)
    gate.set()
    for feeder in feeders:
        feeder.join()
    session.close()

    assert connects == [1]  # creating, eight feeds and closing: one connection
    assert sum(posts) == 8 and len(posts) < 8  # nothing lost, some sent together
    shown = httpx.get(f"{base_url}/api/v1/sessions/{session.id}").json()
    assert shown["event_count"] == 1 + 8 + 1  # started, the eight, and the end close() made


def test_a_pause_from_the_dashboard_comes_back_in_the_next_answer(base_url: str):
    session = brask_sdk.Session(TASK, server=base_url)
    session.feed(READ)
    assert httpx.post(f"{base_url}/api/v1/sessions/{session.id}/pause").status_code == 200
    answer = session.feed(READ)
    assert [i["type"] for i in answer][:1] == ["pause"]
    assert answer[0]["type"] in brask_sdk.STOPPING
    session.close()


def test_the_token_is_sent_and_a_refused_one_fails_open(start_server, monkeypatch, caplog):
    port = free_port()
    server = start_server(port, f"import brask_sdk; brask_sdk.serve({port}, token='s3cret-token')")
    url = f"http://127.0.0.1:{server.wait_started()}"
    monkeypatch.delenv("BRASK_TOKEN", raising=False)
    with brask_sdk.Session(TASK, server=url, token="s3cret-token") as session:
        assert session.supervised and session.feed(READ) == []

    monkeypatch.setenv("BRASK_TOKEN", "s3cret-token")
    assert brask_sdk.Session(TASK, server=url).supervised  # the variable, as the hook takes it

    with caplog.at_level(logging.WARNING, logger="brask_sdk.remote"):
        refused = brask_sdk.Session(TASK, server=url, token="wrong")
    assert not refused.supervised and refused.feed(READ) == []
    assert "runs unsupervised" in caplog.text
    with pytest.raises(remote.SupervisorUnavailable):
        brask_sdk.Session(TASK, server=url, token="wrong", fail_closed=True)


def test_a_server_that_is_down_warns_once_and_the_agent_goes_on(caplog, monkeypatch):
    port = free_port()
    with caplog.at_level(logging.WARNING, logger="brask_sdk.remote"):
        session = brask_sdk.Session(TASK, server=f"http://127.0.0.1:{port}")
        answers = [session.feed(event) for event in LOOP]
    assert answers == [[]] * len(LOOP)
    assert not session.supervised and session.dropped_event_count == len(LOOP)
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "connection refused" in warnings[0].getMessage()
    # Without the server, the result is what the agent and the answers said.
    result = session.close()
    assert (result.success, result.detection_count) == (False, 0)

    with pytest.raises(remote.SupervisorUnavailable, match="connection refused"):
        brask_sdk.Session(TASK, server=f"http://127.0.0.1:{port}", fail_closed=True)


def test_a_server_that_does_not_answer_in_time_is_left_and_tried_again(monkeypatch, caplog):
    # A listener that takes connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}"
    try:
        with caplog.at_level(logging.WARNING, logger="brask_sdk.remote"):
            session = brask_sdk.Session(TASK, server=url, timeout=0.2)
            assert session.feed(READ) == []  # within the retry time: not even tried
        assert "did not answer in time" in caplog.text
        assert session.dropped_event_count == 1

        with pytest.raises(remote.SupervisorUnavailable, match="in time"):
            brask_sdk.Session(TASK, server=url, timeout=0.2, fail_closed=True)
    finally:
        silent.close()


def test_a_session_made_while_the_server_was_down_is_supervised_once_it_is_up(
    start_server, monkeypatch
):
    monkeypatch.setattr(remote, "RETRY_SECONDS", 0.0)
    port = free_port()
    session = brask_sdk.Session(TASK, server=f"http://127.0.0.1:{port}")
    assert session.feed(READ) == [] and session.id is None
    start_server(port).wait_started()
    session.feed(READ)
    assert session.supervised and session.dropped_event_count == 1
    shown = httpx.get(f"http://127.0.0.1:{port}/api/v1/sessions/{session.id}").json()
    assert shown["event_count"] == 2  # its started event and the event fed once it was up
    # Ended through the server's `complete`, which counts an agent that said nothing as done.
    assert session.close().to_dict()["observation_count"] == 1


def test_events_after_the_agents_end_and_bad_arguments(base_url: str):
    session = brask_sdk.Session(TASK, server=base_url)
    session.feed({"type": "completed", "summary": "done"})
    with pytest.raises(RuntimeError, match="ended"):
        session.feed(READ)
    assert session.close().success is True

    cases = [
        ({"server": "localhost:3000"}, ValueError, "http://HOST"),
        ({"server": base_url, "signals": False}, ValueError, "signals"),
        ({"server": base_url, "timeout": 0}, ValueError, "timeout"),
        ({"server": base_url, "token": "not a token"}, ValueError, "Bearer"),
        ({"server": base_url, "root": "/no/such/dir"}, ValueError, "root"),
        ({"fail_closed": True}, ValueError, "server="),
    ]
    for arguments, kind, text in cases:
        with pytest.raises(kind, match=text):
            brask_sdk.Session(TASK, **arguments)
    # The route itself takes check_calls as a boolean only.
    body = {"source": "external", "task": TASK, "check_calls": "yes"}
    refused = httpx.post(f"{base_url}/api/v1/sessions", json=body)
    assert refused.status_code == 400
    assert refused.json() == {"error": 'member "check_calls": expected a boolean'}


def test_an_event_too_big_for_one_request_has_its_long_texts_cut(base_url: str):
    session = brask_sdk.Session(TASK, server=base_url)
    content = "x" * (3 * 1024 * 1024)
    session.feed({"type": "tool_call_end", "tool": "read_file", "result": {"content": content}})
    events = httpx.get(f"{base_url}/api/v1/sessions/{session.id}/events").json()["events"]
    kept = events[-1]["result"]["content"]
    assert kept.endswith(f"... (cut, {len(content)} bytes in all)") and len(kept) < 70_000
    session.close()
