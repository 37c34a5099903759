"""The page shell: the tabs, the page any path opens on, and every page drawing without a
script error when reached through its tab."""

from __future__ import annotations

import pytest
from dashboard import Dashboard
from playwright.sync_api import expect

TABS = [
    "Run",
    "Sessions",
    "Live",
    "Approvals",
    "Audit",
    "Compliance",
    "Skills",
    "MCP",
    "Export",
    "Alerts",
    "Marketplace",
    "Cloud",
    "Analytics",
    "Meta",
    "Auth",
    "Admin",
    "Settings",
]

# The first heading each page draws at once (the admin page draws its cards once loaded).
HEADINGS = {
    "Run": "Run Agent",
    "Sessions": "Sessions",
    "Live": "Live Session",
    "Approvals": "Approvals",
    "Audit": "Audit Explorer",
    "Compliance": "Compliance Reports",
    "Skills": "Skills",
    "MCP": "MCP Servers",
    "Export": "Export Targets",
    "Alerts": "Add an alert rule",
    "Marketplace": "Marketplace",
    "Cloud": "Cloud",
    "Analytics": "Analytics",
    "Meta": "Meta-Harness",
    "Auth": "Authentication",
    "Settings": "Settings",
}


@pytest.mark.parametrize("path", ["/", "/no/such/page", "/api/v1/nope", "/#no-such-page"])
def test_any_path_opens_the_run_page_with_its_tab_marked(dashboard: Dashboard, path: str) -> None:
    dashboard.open(path)
    page = dashboard.page
    expect(page).to_have_title("Brask Dashboard")
    expect(page.locator("#nav-tabs a")).to_have_text(TABS)
    expect(page.locator("#nav-tabs a.active")).to_have_text(["Run"])
    expect(page.locator("#content h2").first).to_have_text("Run Agent")
    expect(page.locator("#task-input")).to_have_attribute("placeholder", "Describe the task...")
    expect(page.locator("#agent-type option").first).to_have_attribute("value", "solo")


def test_each_tab_draws_its_page_and_is_the_only_one_marked(dashboard: Dashboard) -> None:
    dashboard.open("/")
    page = dashboard.page
    for tab in TABS:
        page.locator("#nav-tabs a", has_text=tab).first.click()
        expect(page.locator("#nav-tabs a.active")).to_have_text([tab])
        if tab in HEADINGS:
            expect(page.locator("#content h2").first).to_have_text(HEADINGS[tab])
        else:
            expect(page.locator("#ad-content")).to_be_attached()
    # Back through the history, the fragment still decides the page.
    page.go_back()
    expect(page.locator("#nav-tabs a.active")).to_have_text(["Admin"])
