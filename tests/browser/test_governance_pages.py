"""Pages that read the compliance, skills and MCP routes."""

from __future__ import annotations

import re

from dashboard import Dashboard, create_session
from playwright.sync_api import expect


def report_rows(dashboard: Dashboard) -> list[list[str]]:
    rows = dashboard.page.locator("#cr-result tbody tr")
    return [rows.nth(i).locator("td").all_inner_texts() for i in range(rows.count())]


def test_compliance_reports_for_soc2_and_the_eu_ai_act(dashboard: Dashboard, base_url: str) -> None:
    session_id = create_session(base_url, task="review the audit trail")
    dashboard.open("/#compliance")
    page = dashboard.page
    expect(page.locator("#fw-select option")).to_have_text(
        ["EU AI Act", "SOC 2 Type II", "ISO 27001", "GDPR", "HIPAA", "PCI DSS"]
    )
    expect(page.locator("#cs-session option", has_text=session_id[:8])).to_have_text(
        f"{session_id[:8]} - review the audit trail"
    )
    expect(page.locator("#cs-session option").first).to_have_text("Select...")

    page.select_option("#fw-select", "Soc2Type2")
    page.select_option("#cs-session", session_id)
    with page.expect_request(re.compile(r"/compliance/report\?")) as request:
        page.get_by_role("button", name="Generate").click()
    assert request.value.url.endswith(f"?framework=Soc2Type2&session_id={session_id}")
    expect(page.locator("#cr-result h2")).to_have_text("Report: Soc2Type2")
    expect(page.locator("#cr-result b")).to_have_text("YES")
    expect(page.locator("#cr-result th")).to_have_text(["ID", "Requirement", "Passed"])
    expect(page.locator("#cr-result tbody tr")).to_have_count(4)
    assert report_rows(dashboard)[0] == [
        "SOC2.Security.1",
        "Logical and physical access controls",
        "PASS",
    ]
    assert {row[2] for row in report_rows(dashboard)} == {"PASS"}

    # No session chosen: the report is for "unknown"; one requirement fails, so NO.
    page.select_option("#fw-select", "EuAiAct")
    page.select_option("#cs-session", "")
    with page.expect_request(re.compile(r"/compliance/report\?")) as request:
        page.get_by_role("button", name="Generate").click()
    assert request.value.url.endswith("?framework=EuAiAct&session_id=unknown")
    expect(page.locator("#cr-result h2")).to_have_text("Report: EuAiAct")
    expect(page.locator("#cr-result b")).to_have_text("NO")
    expect(page.locator("#cr-result tbody tr")).to_have_count(8)
    assert ["A14.4", "Training for human operators", "FAIL"] in report_rows(dashboard)


def test_mcp_add_needs_a_name_and_lists_the_new_server(dashboard: Dashboard) -> None:
    dashboard.open("/#mcp")
    page = dashboard.page
    posts: list[str] = []
    page.on("request", lambda r: posts.append(r.url) if r.method == "POST" else None)
    expect(page.locator("#mcp-list th")).to_have_text(["Name", "Transport", "Endpoint"])
    expect(page.locator("#mcp-list td")).to_have_text(["No servers"])

    page.fill("#mcpn", "   ")
    page.get_by_role("button", name="Add").click()
    dashboard.settle()
    assert posts == []

    page.fill("#mcpn", "files")
    page.select_option("#mcpt", "sse")
    page.fill("#mcpe", "http://127.0.0.1:9100/sse")
    page.get_by_role("button", name="Add").click()
    expect(page.locator("#mcp-list tbody tr td")).to_have_text(
        ["files", "sse", "http://127.0.0.1:9100/sse"]
    )
    expect(page.locator("#mcpn")).to_have_value("")  # the page was drawn again
    assert len(posts) == 1


def test_skills_page_shows_each_built_in_skill(dashboard: Dashboard) -> None:
    dashboard.open("/#skills")
    cards = dashboard.page.locator("#sk-content .card")
    expect(cards).to_have_count(3)
    security = cards.filter(has_text="security-first")
    expect(security.locator("h2")).to_have_text("security-first v1.0.0")
    expect(security.locator("p")).to_have_text(
        [
            "Maximum security posture",
            "Obs: security, compliance | Det: secret_leak, prompt_injection",
        ]
    )
