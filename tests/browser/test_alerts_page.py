"""Alerts page (rules and deliveries) and the live page's budget bars."""

from __future__ import annotations

import re

import httpx
from dashboard import Dashboard
from playwright.sync_api import expect

# Markup in a URL's path: kept as the user typed it, and shown as text.
MARKUP_URL = "http://127.0.0.1:9/in?<img src=x onerror=alert(1)>"


def test_alerts_page_adds_lists_and_removes_rules(dashboard: Dashboard) -> None:
    dashboard.open("/#alerts")
    page = dashboard.page
    rules = page.locator("#al-content .card", has_text="Alert rules").locator("tbody tr")
    expect(rules).to_have_count(1)  # the "No rules" row
    expect(rules.first).to_have_text("No rules")

    page.fill("#al-url", MARKUP_URL)
    page.select_option("#al-format", "slack")
    page.select_option("#al-severity", "Critical")
    page.locator("#al-kinds input[value=stop]").uncheck()
    page.fill("#al-categories", "secret_leak, loop")
    with page.expect_request(re.compile(r"/api/v1/alerts/rules$")) as request:
        page.get_by_role("button", name="Add").click()
    assert request.value.post_data_json == {
        "url": MARKUP_URL,
        "format": "slack",
        "min_severity": "Critical",
        "on": ["issue", "deny", "budget", "failed"],
        "categories": ["secret_leak", "loop"],
    }
    expect(rules.first.locator("td").first).to_have_text(MARKUP_URL)
    expect(page.locator("#al-content img")).to_have_count(0)
    expect(rules.first.locator("td").nth(2)).to_have_text("issue, deny, budget, failed")

    # A refused rule says why, naming the member.
    page.fill("#al-url", "ftp://example.test/")
    page.get_by_role("button", name="Add").click()
    expect(page.locator(".action-error")).to_contain_text("url: only http:// and https://")

    rules.first.get_by_text("Remove").click()
    expect(rules.first).to_have_text("No rules")
    assert httpx.get(dashboard.base_url + "/api/v1/alerts/rules").json()["count"] == 0


def test_live_page_shows_spend_against_the_budget(dashboard: Dashboard) -> None:
    base = dashboard.base_url
    created = httpx.post(
        base + "/api/v1/sessions",
        json={"source": "external", "task": "spend", "budget_usd": 1.0},
    ).json()
    session_id = created["id"]
    call = {"type": "token_usage", "input": 500_000, "output": 0, "model": "gpt-4o"}
    httpx.post(f"{base}/api/v1/sessions/{session_id}/events", json=[call]).raise_for_status()
    unpriced = {"type": "token_usage", "input": 10, "output": 0, "model": "<b>local</b>"}
    httpx.post(f"{base}/api/v1/sessions/{session_id}/events", json=[unpriced]).raise_for_status()

    dashboard.open(f"/#live?id={session_id}")
    bars = dashboard.page.locator("#budget-bars")
    expect(bars.locator(".gauge-label")).to_have_text(["Budget: $1.25 of $1.00"])
    expect(bars.locator(".gauge-fill")).to_have_attribute("style", "width: 100%")
    expect(bars).to_contain_text("Stopped by its budget")
    expect(bars).to_contain_text("(counted by tokens only): <b>local</b>")
    expect(bars.locator("b")).to_have_count(0)
