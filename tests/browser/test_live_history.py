"""The live page of a session fed before the page opened: a coding-assistant hook session replayed
from the recorded hook inputs shows its past events, its issues and the decisions its calls were
answered with, then goes on live without showing an event twice."""

from __future__ import annotations

from uuid import uuid4

from dashboard import (
    Dashboard,
    expected_line,
    hook,
    recorded_events,
    recorded_hook_input,
    replay_until_refused,
)
from playwright.sync_api import expect


def test_a_replayed_hook_session_shows_its_past_then_goes_on_live(
    dashboard: Dashboard, base_url: str
) -> None:
    session_id = f"replayed-{uuid4().hex[:8]}"
    told, refused = replay_until_refused(base_url, session_id)
    assert told["decision"] == "block"
    denial = refused["hookSpecificOutput"]
    assert denial["permissionDecision"] == "deny"

    dashboard.open(f"/#live?id={session_id}")
    page = dashboard.page
    notice = expected_line({"event": "subscribed", "session_id": session_id})
    lines = dashboard.wait_for_line(notice)
    assert lines[:-1] == [expected_line(e) for e in recorded_events(base_url, session_id)]
    call = '> Bash: {"command":"pytest -q tests/test_cart.py","description":"Run the cart tests"}'
    calls = lines.count(("tool-call", call))
    assert calls >= 4, lines  # each time the call was made, the refused one included
    assert lines.count(("tool-call", "< Bash done")) == calls - 1
    expect(page.locator("#live-past")).to_be_empty()  # nothing older left out

    issues = page.locator("#issue-list .event")
    expect(issues.first).to_contain_text("loop: Agent called 'Bash `pytest -q tests/test_cart.py`'")
    decisions = page.locator("#intervention-log .event.detection")
    expect(decisions).to_have_text(
        [
            f"block PostToolUse Bash: {told['reason']}",
            f"deny PreToolUse Bash: {denial['permissionDecisionReason']}",
        ]
    )
    expect(decisions.first.locator(".badge")).to_have_text("block")
    # The advice the cycles chose is listed too, before the decisions it led to.
    chosen = page.locator("#intervention-log .event.intervention")
    expect(chosen.first).to_be_visible()

    # One more call after the page opened: shown once, after everything before it.
    other = recorded_hook_input("pre_tool_use", session_id, tool_input={"command": "git status"})
    hook(base_url, other)
    newest = ("tool-call", '> Bash: {"command":"git status"}')
    dashboard.wait_for_line(newest)
    dashboard.settle()
    assert dashboard.line_texts() == [*lines, newest]
