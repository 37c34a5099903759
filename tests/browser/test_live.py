"""The live page: subscription, one line per event, the 200-line cap, reconnection after the
server closes the socket, and no reconnection once the page has moved on."""

from __future__ import annotations

import json

import httpx
from dashboard import Dashboard, create_session, expected_line, recorded_events
from playwright.sync_api import expect


def subscribe(session_id: str) -> dict[str, str]:
    return {"action": "subscribe", "session_id": session_id}


def wait_for_completion(dashboard: Dashboard) -> list:
    """Every message the page's first socket received, up to the session's completed event."""
    dashboard.wait_until(lambda: dashboard.sockets, "the page's socket")
    socket = dashboard.sockets[0]
    dashboard.wait_until(
        lambda: any(m.get("type") == "completed" for m in socket.messages()), "the completed event"
    )
    return socket.messages()


def test_live_page_subscribes_and_shows_each_message_as_its_line(
    dashboard: Dashboard, base_url: str
) -> None:
    session_id = create_session(base_url, task="tidy the logs", turns=3, event_interval_ms=50)
    dashboard.open(f"/#live?id={session_id}")
    page = dashboard.page
    expect(page.locator("#nav-tabs a.active")).to_have_text(["Live"])
    expect(page.locator("#session-status-text")).to_have_text("connected")
    expect(page.locator("#health-gauges .gauge-label")).to_have_text(
        [f"{name} 100%" for name in "Token Latency Cost Accuracy Security Reliability".split()]
        + ["Context 100%", "Orch 100%", "Compliance 100%"]
    )
    expect(page.locator("#intervention-log")).to_have_text("None yet")

    messages = wait_for_completion(dashboard)
    expect(page.locator("#live-note")).to_be_empty()  # it was running when the page looked
    assert json.loads(dashboard.sockets[0].sent[0]) == subscribe(session_id)
    assert messages[0] == {"event": "subscribed", "session_id": session_id}
    completed = ("output", "OK Completed: Mock agent completed task: tidy the logs")
    lines = dashboard.wait_for_line(completed)
    # What happened before the page subscribed comes from the session's record, the rest live:
    # every recorded event once, in order, with the subscription's notice where the two meet.
    notice = expected_line(messages[0])
    assert lines.count(notice) == 1
    assert [line for line in lines if line != notice] == [
        expected_line(e) for e in recorded_events(base_url, session_id)
    ]
    assert {"thinking", "tool-call", "output", "event"} <= {kind for kind, _ in lines}
    assert ("tool-call", '> mock_search: {"query":"turn_2"}') in lines

    page.get_by_role("button", name="Pause").click()
    expect(page.locator("#live-note")).to_have_text("Asked the session to pause.")
    page.get_by_role("button", name="Resume").click()
    expect(page.locator("#live-note")).to_have_text("Asked the session to resume.")
    dashboard.wait_until(lambda: len(dashboard.sockets[0].sent) == 3, "pause and resume")
    assert [json.loads(text) for text in dashboard.sockets[0].sent[1:]] == [
        {"action": "pause", "session_id": session_id},
        {"action": "resume", "session_id": session_id},
    ]


def test_more_than_200_events_keep_the_newest_200(dashboard: Dashboard, base_url: str) -> None:
    # 150 turns: 602 events, well over the cap even if many go by before the page subscribes.
    session_id = create_session(base_url, turns=150, event_interval_ms=5)
    dashboard.open(f"/#live?id={session_id}")
    messages = wait_for_completion(dashboard)
    lines = dashboard.wait_for_line(expected_line(messages[-1]))
    recorded = [expected_line(e) for e in recorded_events(base_url, session_id)]
    assert len(recorded) > 200
    assert len(lines) == 200
    # The newest recorded events, none lost or doubled while the past was read beside the live
    # ones (the subscription's notice among them if it is recent enough).
    notice = expected_line(messages[0])
    events = [line for line in lines if line != notice]
    assert len(events) >= 199
    assert events == recorded[-len(events) :]


def test_reconnects_after_the_server_closes_but_not_after_leaving(
    dashboard: Dashboard, base_url: str
) -> None:
    first = create_session(base_url, turns=1000, event_interval_ms=20)
    second = create_session(base_url, turns=1000, event_interval_ms=20)
    page = dashboard.page
    sockets = dashboard.sockets
    page.clock.install()
    dashboard.open(f"/#live?id={first}")
    dashboard.wait_until(lambda: sockets and len(sockets[0].received) >= 2, "the first events")
    # From here the page's timers run only when the test moves its clock.
    page.clock.pause_at(page.evaluate("Date.now()") + 100)

    # Deleting the session ends its stream: the server closes the socket.
    httpx.delete(f"{base_url}/api/v1/sessions/{first}", timeout=10)
    dashboard.wait_until(lambda: sockets[0].closed, "the server to close the socket")
    expect(page.locator("#session-status-text")).to_have_text("disconnected, reconnecting...")
    page.get_by_role("button", name="Pause").click()
    expect(page.locator("#live-note")).to_have_text("Not connected: nothing sent.")
    page.clock.run_for(2_900)
    dashboard.settle()
    assert len(sockets) == 1
    page.clock.run_for(100)
    dashboard.wait_until(lambda: len(sockets) == 2 and sockets[1].sent, "the reconnection")
    assert json.loads(sockets[1].sent[0]) == subscribe(first)
    # The session is gone, so that socket is closed again and another reconnect is pending.
    dashboard.wait_until(lambda: sockets[1].closed, "the second close")

    # Moving to another session's live page cancels it: only the new session is followed.
    page.evaluate(f"location.hash = 'live?id={second}'")
    dashboard.wait_until(lambda: len(sockets) == 3 and sockets[2].sent, "the new subscription")
    assert json.loads(sockets[2].sent[0]) == subscribe(second)
    page.clock.run_for(10_000)
    dashboard.settle()
    assert len(sockets) == 3 and not sockets[2].closed

    # Leaving the live page closes its socket for good.
    page.evaluate("location.hash = 'sessions'")
    dashboard.wait_until(lambda: sockets[2].closed, "the socket to close")
    page.clock.run_for(10_000)
    dashboard.settle()
    assert len(sockets) == 3
    httpx.delete(f"{base_url}/api/v1/sessions/{second}", timeout=10)


def test_interventions_sent_to_an_external_session_are_listed(
    dashboard: Dashboard, base_url: str
) -> None:
    created = httpx.post(f"{base_url}/api/v1/sessions", json={"source": "external"}).json()
    session_id = created["id"]
    dashboard.open(f"/#live?id={session_id}")
    dashboard.wait_until(lambda: dashboard.sockets, "the page's socket")
    dashboard.wait_until(lambda: dashboard.sockets[0].messages(), "the subscribed answer")
    assert httpx.post(f"{base_url}/api/v1/sessions/{session_id}/pause").json()["status"] == "ok"
    log = dashboard.page.locator("#intervention-log .event")
    expect(log).to_have_count(1)
    expect(log).to_have_text("pause user requested pause")
    # Not shown among the agent's events.
    assert not [text for _, text in dashboard.line_texts() if '"intervention"' in text]
