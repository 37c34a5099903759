"""Text from sessions, the server and the URL reaches the page as text: markup in a task, an
agent type or a session id in the address shows its characters and runs nothing."""

from __future__ import annotations

from urllib.parse import quote
from uuid import uuid4

from dashboard import Dashboard, create_session, expected_line, replay_until_refused
from playwright.sync_api import expect

IMG = "<img src=x onerror=alert(1)>"
ATTRIBUTE_BREAK = '"><img src=x onerror=alert(2)>'


def assert_no_injected_markup(dashboard: Dashboard) -> None:
    assert dashboard.page.locator("img").count() == 0


def test_markup_in_task_and_agent_type_shows_as_text(dashboard: Dashboard, base_url: str) -> None:
    create_session(base_url, task="plain", agent_type=ATTRIBUTE_BREAK)
    dashboard.open("/")
    page = dashboard.page
    page.fill("#task-input", IMG)
    page.get_by_role("button", name="Run with Harness").click()
    session_id = page.locator("#run-result code").inner_text()
    expect(page.locator("#recent-sessions")).to_contain_text(session_id[:8])
    expect(page.locator("#recent-sessions small").first).to_have_text("solo")
    expect(page.locator("#recent-sessions small").nth(1)).to_have_text(ATTRIBUTE_BREAK)
    assert_no_injected_markup(dashboard)

    dashboard.open("/#sessions")
    row = page.locator("#sessions-list tbody tr", has_text=session_id[:12])
    expect(row.locator("td").nth(1)).to_have_text(IMG)
    other = page.locator("#sessions-list tbody tr", has_text="plain")
    expect(other.locator("td").nth(2)).to_have_text(ATTRIBUTE_BREAK)
    assert_no_injected_markup(dashboard)


def test_markup_in_live_events_and_the_address_shows_as_text(
    dashboard: Dashboard, base_url: str
) -> None:
    session_id = create_session(base_url, task=IMG, turns=1, event_interval_ms=200)
    dashboard.open(f"/#live?id={session_id}")
    page = dashboard.page
    completed = ("output", f"OK Completed: Mock agent completed task: {IMG}")
    dashboard.wait_until(lambda: completed in dashboard.line_texts(), "the completed line")
    assert_no_injected_markup(dashboard)

    dashboard.open(f"/#live?id={quote(IMG)}")
    expect(page.locator(".panel h2").first).to_have_text(f"Session: {IMG[:12]}")
    expect(page.locator("#live-note")).to_have_text(f"No session {IMG} on this server.")
    notice = expected_line({"event": "subscribed", "session_id": IMG})
    dashboard.wait_until(lambda: notice in dashboard.line_texts(), "the subscribed notice")
    assert_no_injected_markup(dashboard)


def test_markup_in_a_hook_sessions_past_and_decisions_shows_as_text(
    dashboard: Dashboard, base_url: str
) -> None:
    # The tool's name is in the events, in the loop's issue and in the reason a call was refused.
    session_id = f"hostile-{uuid4().hex[:8]}"
    told, refused = replay_until_refused(base_url, session_id, tool_name=IMG)
    assert IMG in told["reason"]
    dashboard.open(f"/#live?id={session_id}")
    page = dashboard.page
    decisions = page.locator("#intervention-log .event.detection")
    expect(decisions.first).to_have_text(f"block PostToolUse {IMG}: {told['reason']}")
    reason = refused["hookSpecificOutput"]["permissionDecisionReason"]
    expect(decisions.nth(1)).to_have_text(f"deny PreToolUse {IMG}: {reason}")
    expect(page.locator("#issue-list .event").first).to_contain_text(f"Agent called '{IMG} `pytest")
    line = ("tool-call", f"< {IMG} done")
    dashboard.wait_until(lambda: line in dashboard.line_texts(), "the past's lines")
    assert_no_injected_markup(dashboard)
