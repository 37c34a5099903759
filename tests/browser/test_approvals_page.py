"""The Approvals panel: a hook call held by the server shows on the page (its arguments as text,
the tab's count, its session's live page), and the button clicked there releases the waiting
call with the person's answer."""

from __future__ import annotations

import threading
from collections.abc import Iterator

import httpx
import pytest
from dashboard import HOOK_ROUTE, Dashboard
from playwright.sync_api import expect
from server_process import ServerProcess, serving

# Markup in a command must show as the command's own text.
COMMAND = "git push origin main <img src=x onerror=alert(1)>"


@pytest.fixture(scope="module")
def server() -> Iterator[ServerProcess]:
    script = "import brask_sdk; brask_sdk.serve({}, approve=['Bash:git push*'])"
    with serving(lambda port: script.format(port)) as process:
        yield process


def held_call(base_url: str, session: str) -> tuple[threading.Thread, list[dict]]:
    """A PreToolUse hook call made on a thread of its own, as the assistant would make it."""
    answers: list[dict] = []
    body = {
        "session_id": session,
        "hook_event_name": "PreToolUse",
        "cwd": ".",
        "tool_name": "Bash",
        "tool_input": {"command": COMMAND, "description": "Publish the release"},
    }

    def call() -> None:
        answers.append(httpx.post(base_url + HOOK_ROUTE, json=body, timeout=60).json())

    thread = threading.Thread(target=call)
    thread.start()
    return thread, answers


@pytest.mark.parametrize(
    ("button", "answered", "reason"),
    [
        ("Approve", "allow", "approved from the dashboard: release is due"),
        ("Deny", "deny", "denied from the dashboard: release is due"),
    ],
)
def test_a_click_in_the_panel_releases_the_waiting_hook_call(
    dashboard: Dashboard, base_url: str, button: str, answered: str, reason: str
) -> None:
    session = f"page-{button.lower()}"
    dashboard.open("/#approvals")
    page = dashboard.page
    thread, answers = held_call(base_url, session)
    card = page.locator("#approval-list .approval")
    expect(card).to_have_count(1)
    expect(page.locator("#approvals-count")).to_have_text("1")
    expect(card.locator(".approval-tool")).to_have_text("Bash")
    expect(card.locator(".approval-arguments")).to_contain_text(COMMAND)
    expect(card.locator(".approval-why")).to_have_text(
        'this call matches the approval pattern "Bash:git push*"'
    )
    assert page.locator("#approval-list img").count() == 0
    assert thread.is_alive(), "the hook call was answered before anyone decided"

    card.locator(".approval-reason").fill("release is due")
    card.get_by_role("button", name=button).click()
    thread.join(timeout=10)
    answer = answers[0]["hookSpecificOutput"]
    assert (answer["permissionDecision"], answer["permissionDecisionReason"]) == (answered, reason)
    expect(card).to_have_count(0)
    expect(page.locator("#approval-list")).to_have_text("No tool call is waiting.")
    expect(page.locator("#approvals-count")).to_be_hidden()

    # The session's live page says who decided.
    dashboard.open(f"/#live?id={session}")
    expect(page.locator("#intervention-log")).to_contain_text(f"{answered} (dashboard)")
    expect(page.locator("#intervention-log")).to_contain_text(reason)


def test_the_live_page_of_a_session_shows_its_waiting_call(
    dashboard: Dashboard, base_url: str
) -> None:
    session = "page-live"
    httpx.post(
        base_url + HOOK_ROUTE,
        json={"session_id": session, "hook_event_name": "SessionStart", "cwd": "."},
    )
    dashboard.open(f"/#live?id={session}")
    page = dashboard.page
    thread, answers = held_call(base_url, session)
    card = page.locator("#live-approvals .approval")
    expect(card).to_have_count(1)
    expect(card.locator(".approval-arguments")).to_contain_text(COMMAND)
    card.get_by_role("button", name="Approve").click()
    thread.join(timeout=10)
    assert answers[0]["hookSpecificOutput"]["permissionDecision"] == "allow"
    expect(card).to_have_count(0)
