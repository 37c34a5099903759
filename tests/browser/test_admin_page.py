"""Admin page: API keys and quotas."""

from __future__ import annotations

import re

from dashboard import Dashboard
from playwright.sync_api import expect


def test_admin_creates_a_key_and_shows_it_once_in_full(dashboard: Dashboard) -> None:
    dashboard.open("/#admin")
    page = dashboard.page
    quota_rows = page.locator("#ad-content .card", has_text="Quotas").locator("tbody tr")
    expect(quota_rows).to_have_count(3)
    expect(quota_rows.nth(0).locator("td")).to_have_text(["sessions_per_day", "100", "0", "No"])
    expect(quota_rows.nth(2).locator("td")).to_have_text(["cost_per_month", "500", "0", "Yes"])
    expect(page.locator("#new-key")).to_have_count(0)

    page.fill("#kn", "ci-bot")
    page.fill("#ks", " read, write ,, ")
    with page.expect_request(re.compile(r"/api/v1/admin/keys$")) as request:
        page.get_by_role("button", name="Create").click()
    assert request.value.post_data_json == {"name": "ci-bot", "scopes": ["read", "write"]}
    expect(page.locator("#new-key")).to_have_text(re.compile(r"^bk_[0-9a-f]{32}$"))
    key = page.locator("#new-key").inner_text()
    key_row = page.locator("#ad-content .card", has_text="API Keys").locator("tbody tr").last
    expect(key_row.locator("td")).to_have_text(["ci-bot", f"{key[:16]}...", "read,write"])
    expect(page.locator("#kn")).to_have_value("")

    # Drawn again later, the key is no longer shown in full.
    page.reload()
    expect(page.locator("#ad-content td", has_text=f"{key[:16]}...")).to_have_count(1)
    expect(page.locator("#new-key")).to_have_count(0)
