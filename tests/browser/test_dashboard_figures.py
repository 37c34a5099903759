"""What the dashboard shows from real figures: the live page's gauges falling when a loop is
found and calls are refused, the marks on those lines, the event filter and the details behind a
line; the sessions list's filter bar and pages; the Analytics charts drawn from a fed session's
usage, with their tables."""

from __future__ import annotations

import re
from uuid import uuid4

import httpx
from dashboard import Dashboard, hook, recorded_hook_input, replay_until_refused
from playwright.sync_api import expect
from server_process import free_port

API = "/api/v1"


def gauge_percent(dashboard: Dashboard, name: str) -> int:
    label = dashboard.page.locator("#health-gauges .gauge-label", has_text=name).inner_text()
    return int(re.search(r"(\d+)%", label).group(1))


def test_gauges_fall_when_a_loop_is_found_and_refused_calls_are_marked(
    dashboard: Dashboard, base_url: str
) -> None:
    session_id = f"gauges-{uuid4().hex[:8]}"
    for name in ("session_start", "user_prompt_submit"):
        hook(base_url, recorded_hook_input(name, session_id))
    dashboard.open(f"/#live?id={session_id}")
    page = dashboard.page
    expect(page.locator("#health-overall")).to_have_text("Overall 100 of 100, stable")
    assert gauge_percent(dashboard, "Token") == 100

    told, refused = replay_until_refused(base_url, session_id)
    # Live news brings the records and the score again: the gauges follow the session.
    expect(page.locator("#health-overall")).not_to_have_text(re.compile("100 of 100"))
    dashboard.wait_until(lambda: gauge_percent(dashboard, "Token") < 100, "the Token gauge")
    assert gauge_percent(dashboard, "Reliability") < 100
    assert gauge_percent(dashboard, "Security") == 100
    score = httpx.get(f"{base_url}{API}/sessions/{session_id}").json()["health_score"]
    expect(page.locator("#health-overall")).to_have_text(
        f"Overall {round(score['overall'])} of 100, degrading"
    )

    # The refused call's line says so, with the reason; a result that raised an issue is marked.
    denied = page.locator("#conversation-stream .event.refused")
    expect(denied).to_have_count(1)
    reason = refused["hookSpecificOutput"]["permissionDecisionReason"]
    expect(denied.locator(".event-mark")).to_have_text(f"deny: {reason}")
    expect(page.locator("#conversation-stream .event.raised-issue").first).to_contain_text(
        "issue: loop"
    )

    # Raw JSON only behind "details".
    line = page.locator("#conversation-stream .event[data-type=tool_call_start]").first
    raw = line.locator(".event-details pre")
    expect(raw).to_be_hidden()
    line.locator(".event-details summary").click()
    expect(raw).to_be_visible()
    expect(raw).to_contain_text('"type": "tool_call_start"')

    # Only tool calls, then everything again.
    page.select_option("#live-kind", "tools")
    visible = page.locator("#conversation-stream .event:visible")
    dashboard.wait_until(
        lambda: set(visible.evaluate_all("ls => ls.map(l => l.dataset.kind)")) == {"tools"},
        "only tool lines",
    )
    page.select_option("#live-kind", "")
    expect(page.locator("#conversation-stream .event[data-kind=lifecycle]").first).to_be_visible()


def test_every_event_type_reads_as_what_happened(dashboard: Dashboard, base_url: str) -> None:
    session = httpx.post(f"{base_url}{API}/sessions", json={"source": "external"}).json()["id"]
    events = [
        {"type": "state_transition", "from": "idle", "to": "planning", "condition": "task"},
        {"type": "thinking_delta", "text": "look at the <b>tests</b>"},
        {
            "type": "message_received",
            "from": "user",
            "to": "agent",
            "content": {"type": "text", "text": "please hurry"},
        },
        {
            "type": "token_usage",
            "input": 1200,
            "output": 30,
            "cache_read": 0,
            "cache_write": 0,
            "model": "gpt-4o-mini",
        },
        {
            "type": "tool_call_end",
            "tool": "Bash",
            "result": {"content": "exit 1", "is_error": True},
        },
        {"type": "output_complete", "content": "done"},
    ]
    for event in events:
        assert (
            httpx.post(f"{base_url}{API}/sessions/{session}/events", json=event).status_code == 200
        )
    dashboard.open(f"/#live?id={session}")
    texts = [  # after the session's own started line
        "State: idle -> planning (task)",
        "look at the <b>tests</b>",
        "Message user -> agent: please hurry",
        "Tokens: in 1,200, out 30 (gpt-4o-mini)",
        "< Bash failed: exit 1",
        "Output: done",
    ]
    dashboard.wait_until(
        lambda: [t for _, t in dashboard.line_texts()][1 : len(texts) + 1] == texts,
        "readable lines",
    )
    page = dashboard.page
    expect(page.locator("#conversation-stream b")).to_have_count(0)
    # Each line says when and from whom.
    first = page.locator("#conversation-stream .event").first
    expect(first.locator(".event-who")).to_have_text("agent")
    expect(first.locator(".event-time")).not_to_be_empty()


def test_sessions_filter_bar_and_pages_ask_the_server(dashboard: Dashboard, start_server) -> None:
    server = start_server(free_port())
    base_url = f"http://127.0.0.1:{server.wait_started()}"
    dashboard.base_url = base_url
    made = [
        httpx.post(
            f"{base_url}{API}/sessions",
            json={"source": "external", "task": f"external task {i}", "agent_type": "crewai"},
        ).json()["id"]
        for i in range(55)
    ]
    page = dashboard.page
    dashboard.open("/#sessions")
    rows = page.locator("#sessions-list tbody tr")
    expect(rows).to_have_count(50)
    expect(page.locator("#sessions-range")).to_have_text("1-50 of 55")
    page.get_by_role("link", name="Older").click()
    expect(rows).to_have_count(5)
    expect(page.locator("#sessions-range")).to_have_text("51-55 of 55")
    expect(rows.last.locator("td").first).to_have_text(made[0][:12])

    page.fill("#sf-q", "task 7")
    with page.expect_request(re.compile(r"/api/v1/sessions\?.*q=task")) as asked:
        page.press("#sf-q", "Enter")
    assert "offset" not in asked.value.url  # a new filter starts at the first page
    expect(rows).to_have_count(1)
    expect(rows.first.locator("td").nth(1)).to_have_text("external task 7")
    assert "#sessions?q=task+7" in page.url

    page.fill("#sf-q", "")
    page.select_option("#sf-source", "mock")
    expect(page.locator("#sessions-list td")).to_have_text(["No sessions"])
    page.check("#sf-issues")
    assert "has_issues=true" in page.url


def test_analytics_draws_a_chart_from_a_fed_sessions_usage(
    dashboard: Dashboard, start_server
) -> None:
    server = start_server(free_port())
    base_url = f"http://127.0.0.1:{server.wait_started()}"
    dashboard.base_url = base_url
    session = httpx.post(f"{base_url}{API}/sessions", json={"source": "external"}).json()["id"]
    usage = {
        "type": "token_usage",
        "input": 40_000,
        "output": 2_000,
        "cache_read": 0,
        "cache_write": 0,
        "model": "claude-sonnet-4",
    }
    for _ in range(3):
        httpx.post(f"{base_url}{API}/sessions/{session}/events", json=usage)

    dashboard.open("/#analytics")
    page = dashboard.page
    expect(page.locator("#an-content .stat-label")).to_have_text(
        [
            "Sessions",
            "Completed",
            "Running",
            "Failed",
            "Tokens",
            "Cost",
            "Avg health",
            "Interventions",
        ]
    )
    expect(page.locator("#an-content .stat-value").nth(4)).to_have_text("126,000")
    # 120,000 input tokens at $3 a million and 6,000 output tokens at $15 a million.
    expect(page.locator("#an-content .stat-value").nth(5)).to_have_text("$0.45")

    canvas = page.locator("#chart-session-usage")
    expect(canvas).to_have_attribute("role", "img")
    expect(canvas).to_have_attribute("aria-label", re.compile("1 sessions that reported usage"))
    dashboard.wait_until(
        lambda: (
            page.evaluate(
                "() => window.Chart?.getChart(document.getElementById('chart-session-usage'))"
                "?.data.datasets[0].data[0]"
            )
            == 126_000
        ),
        "the chart drawn with the session's tokens",
    )
    # The canvas is painted, not blank.
    painted = page.evaluate(
        """() => {
          const c = document.getElementById('chart-session-usage');
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          return d.some((v, i) => i % 4 === 3 && v > 0);
        }"""
    )
    assert painted
    figure = page.locator("figure", has=canvas)
    figure.locator("summary").click()
    expect(figure.locator("tbody tr td")).to_have_text([session[:8], "126,000", "$0.45"])
    for title in (
        "Tokens and cost over time",
        "Sessions started per hour",
        "Issues by category",
        "Interventions by kind",
    ):
        expect(page.locator("figure h3", has_text=title)).to_be_visible()
