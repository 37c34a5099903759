"""The Run page starts sessions; the Sessions page lists them and deletes after confirmation."""

from __future__ import annotations

import json
import re

import httpx
from dashboard import (
    Dashboard,
    create_session,
    expected_line,
    finished_session,
    get_session,
    recorded_events,
)
from playwright.sync_api import expect
from server_process import free_port


def test_run_with_harness_creates_a_session_and_view_live_follows_it(
    dashboard: Dashboard, base_url: str
) -> None:
    dashboard.open("/")
    page = dashboard.page
    page.fill("#task-input", "write the release notes")
    page.get_by_role("button", name="Run with Harness").click()

    result = page.locator("#run-result")
    expect(result.locator("h2")).to_have_text("Session Created")
    expect(result.locator(".badge")).to_have_text("running")
    session_id = result.locator("code").inner_text()
    stored = get_session(base_url, session_id)
    assert (stored["task"], stored["agent_type"], stored["preset"]) == (
        "write the release notes",
        "solo",
        "solo",
    )
    # The quick statistics are refreshed after the run.
    expect(page.locator("#recent-sessions")).to_contain_text(session_id[:8])

    # A run of five turns is over at once: the live page says so instead of waiting silently.
    finished_session(base_url, session_id)
    result.get_by_role("link", name="View Live").click()
    expect(page).to_have_url(re.compile(rf"#live\?id={session_id}$"))
    expect(page.locator("#nav-tabs a.active")).to_have_text(["Live"])
    expect(page.locator(".panel h2").first).to_have_text(f"Session: {session_id[:12]}")
    expect(page.locator("#live-note")).to_have_text(
        "This session has completed: its recorded events are shown, no more will come."
    )
    dashboard.wait_until(lambda: dashboard.sockets and dashboard.sockets[0].sent, "a subscription")
    assert json.loads(dashboard.sockets[0].sent[0]) == {
        "action": "subscribe",
        "session_id": session_id,
    }
    # Its events come from its record, and the subscription's notice follows them.
    notice = expected_line({"event": "subscribed", "session_id": session_id})
    lines = dashboard.wait_for_line(notice)
    assert lines[:-1] == [expected_line(e) for e in recorded_events(base_url, session_id)]
    completed = "OK Completed: Mock agent completed task: write the release notes"
    assert lines[-2] == ("output", completed)


def test_empty_task_runs_the_default_task_and_dry_run_marks_it(
    dashboard: Dashboard, base_url: str
) -> None:
    dashboard.open("/#run")
    page = dashboard.page
    page.get_by_role("button", name="Run with Harness").click()
    session_id = page.locator("#run-result code").inner_text()
    assert get_session(base_url, session_id)["task"] == "Default task"

    page.get_by_role("button", name="Dry Run").click()
    expect(page.locator("#run-result")).to_contain_text("Dry run: ")
    dry_id = page.locator("#run-result code").inner_text()
    assert dry_id != session_id
    assert get_session(base_url, dry_id)["task"] == "Default task [dry-run]"


def row_cells(dashboard: Dashboard, index: int) -> list[str]:
    return (
        dashboard.page.locator("#sessions-list tbody tr").nth(index).locator("td").all_inner_texts()
    )


def test_sessions_table_shows_counts_and_deletes_only_after_confirmation(
    dashboard: Dashboard, start_server
) -> None:
    server = start_server(free_port())
    base_url = f"http://127.0.0.1:{server.wait_started()}"
    dashboard.base_url = base_url
    page = dashboard.page
    dashboard.open("/#sessions")
    expect(page.locator("#sessions-list td")).to_have_text(["No sessions"])
    expect(page.locator("#sessions-list td")).to_have_attribute("colspan", "13")

    done = create_session(base_url, task="summarise the incident", turns=1)
    finished_session(base_url, done)
    running = create_session(base_url, task="t" * 50, turns=1000, event_interval_ms=20)
    page.reload()

    rows = page.locator("#sessions-list tbody tr")
    expect(rows).to_have_count(2)
    expect(page.locator("#sessions-list th")).to_have_text(
        [
            "ID",
            "Task",
            "Agent",
            "Source",
            "Status",
            "Events",
            "Issues",
            "Int",
            "Tokens",
            "Cost",
            "Last activity",
            "Health",
            "Actions",
        ]
    )
    # Newest first; each row's counts are the session's own, as the server counts them.
    listed = {s["id"]: s for s in httpx.get(f"{base_url}/api/v1/sessions").json()["sessions"]}
    for index, session_id in enumerate((running, done)):
        cells = row_cells(dashboard, index)
        assert cells[0] == session_id[:12]
        assert cells[3:5] == ["mock", listed[session_id]["status"]]
        if session_id == done:
            counts = listed[done]["counts"]
            assert cells[5:8] == [
                f"{counts['events']:,}",
                f"{counts['issues']:,}",
                f"{counts['interventions']:,}",
            ]
            assert cells[11] == str(round(listed[done]["health_score"]["overall"]))
    assert row_cells(dashboard, 0)[1] == "t" * 40
    expect(rows.nth(0).get_by_role("link", name="Live")).to_have_attribute(
        "href", f"#live?id={running}"
    )

    dashboard.confirm_answer = False
    rows.nth(0).get_by_role("link", name="Del").click()
    dashboard.wait_until(lambda: len(dashboard.dialogs) == 1, "the confirmation")
    assert dashboard.dialogs[0] == ("confirm", f"Delete {running}?")
    dashboard.settle()
    expect(rows).to_have_count(2)
    assert get_session(base_url, running)["status"] == "running"

    dashboard.confirm_answer = True
    rows.nth(0).get_by_role("link", name="Del").click()
    expect(rows).to_have_count(1)
    assert row_cells(dashboard, 0)[0] == done[:12]
    assert get_session(base_url, running) == {"error": "session not found", "id": running}


def test_failed_requests_are_reported_on_the_page(dashboard: Dashboard, base_url: str) -> None:
    kept = create_session(base_url, task="keep me")
    page = dashboard.page
    # Creating and deleting sessions fails as if the server had gone away; reading still works.
    page.route(
        re.compile(r"/api/v1/sessions(/[^/?]+)?$"),
        lambda route: (
            route.abort() if route.request.method in ("POST", "DELETE") else route.continue_()
        ),
    )
    dashboard.open("/")
    page.get_by_role("button", name="Run with Harness").click()
    failure = page.locator("#run-result .card.error")
    expect(failure).to_have_text(re.compile(r"^Error: \S"))
    expect(failure).to_have_css("border-top-color", "rgb(248, 113, 113)")
    expect(page.get_by_role("button", name="Run with Harness")).to_be_enabled()

    dashboard.open("/#sessions")
    page.locator("#sessions-list tbody tr", has_text=kept[:12]).get_by_role(
        "link", name="Del"
    ).click()
    expect(page.locator("#content > .action-error .card.error")).to_have_text(
        re.compile(r"^Error: \S")
    )
    assert get_session(base_url, kept)["task"] == "keep me"
