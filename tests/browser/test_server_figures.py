"""Pages that read the health, status, harness and analytics routes."""

from __future__ import annotations

import re
from typing import Any

from dashboard import Dashboard, create_session, finished_session
from playwright.sync_api import expect
from project_version import VERSION


def fetch_json(dashboard: Dashboard, path: str) -> Any:
    """What the page itself gets from the server for `path`."""
    return dashboard.page.evaluate("path => fetch(path).then(r => r.json())", path)


def test_start_up_checks_health_and_fills_the_run_choices(dashboard: Dashboard) -> None:
    dashboard.open("/")
    page = dashboard.page
    expect(page.locator("#server-status")).to_have_text("OK")
    expect(page.locator("#server-status")).to_have_class(re.compile(r"\bstatus-ok\b"))
    catalogue = fetch_json(dashboard, "/api/v1/harness")
    expect(page.locator("#agent-type option")).to_have_text(catalogue["agent_types"])
    expect(page.locator("#preset option")).to_have_text(catalogue["presets"])

    # The choices are sent as chosen, and survive a visit to another page.
    page.goto(dashboard.base_url + "/#sessions")
    page.goto(dashboard.base_url + "/#run")
    expect(page.locator("#agent-type option")).to_have_count(len(catalogue["agent_types"]))
    page.select_option("#agent-type", "langgraph")
    page.select_option("#preset", "custom")
    with page.expect_request(re.compile(r"/api/v1/sessions$")) as request:
        page.get_by_role("button", name="Run with Harness").click()
    assert request.value.post_data_json == {
        "task": "Default task",
        "agent_type": "langgraph",
        "preset": "custom",
    }


def test_quick_stats_and_settings_show_the_server_figures(
    dashboard: Dashboard, base_url: str
) -> None:
    for task in ("first", "second"):
        finished_session(base_url, create_session(base_url, task=task))
    dashboard.open("/")
    page = dashboard.page
    overview = fetch_json(dashboard, "/api/v1/analytics/overview")
    expect(page.locator("#quick-stats .stat-label")).to_have_text(
        ["Sessions", "Completed", "Running", "Health"]
    )
    health = f"{round(overview['avg_health'] * 100)}%"
    expect(page.locator("#quick-stats .stat-value")).to_have_text(
        [
            str(overview["total_sessions"]),
            str(overview["completed"]),
            str(overview["running"]),
            health,
        ]
    )

    dashboard.open("/#settings")
    expect(page.locator("#st-content .stat-label")).to_have_text(
        ["Version", "Status", "Uptime", "Requests"]
    )
    expect(page.locator("#st-content .stat-value").first).to_have_text(VERSION)
    expect(page.locator("#st-content .stat-value").nth(1)).to_have_text("OK")
    expect(page.locator("#st-content")).to_contain_text(
        f"Ready: Yes | Store: in_memory | Version: {VERSION}"
    )
