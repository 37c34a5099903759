"""The page's building blocks called directly in the browser: gauge colours at their bounds,
badges without a status, and the live line for each kind of message."""

from __future__ import annotations

from typing import Any

import pytest
from dashboard import Dashboard, expected_line
from playwright.sync_api import expect

GAUGES = [
    # value, label percentage, colour class, fill width
    (1, "100%", "gauge-green", "100%"),
    (0.81, "81%", "gauge-green", "81%"),
    (0.8, "80%", "gauge-yellow", "80%"),
    (0.51, "51%", "gauge-yellow", "51%"),
    (0.5, "50%", "gauge-orange", "50%"),
    (0.31, "31%", "gauge-orange", "31%"),
    (0.3, "30%", "gauge-red", "30%"),
    (None, "0%", "gauge-red", "0%"),
    (1.5, "150%", "gauge-green", "100%"),
]


def test_gauges_and_badges(dashboard: Dashboard) -> None:
    dashboard.open("/#audit")
    drawn = dashboard.page.evaluate(
        """async values => {
          const { gaugeBar } = await import("/js/components.js");
          return values.map(v => {
            const box = document.createElement("div");
            box.innerHTML = gaugeBar("Cost", v).toString();
            const fill = box.querySelector(".gauge-fill");
            return [box.querySelector(".gauge-label").textContent, fill.classList[1],
                    fill.style.width];
          });
        }""",
        [value for value, *_ in GAUGES],
    )
    assert drawn == [[f"Cost {label}", colour, width] for _, label, colour, width in GAUGES]

    badges = dashboard.page.evaluate(
        """async () => {
          const { statusBadge } = await import("/js/components.js");
          return [undefined, "failed"].map(s => {
            const box = document.createElement("div");
            box.innerHTML = statusBadge(s).toString();
            const badge = box.firstElementChild;
            return [badge.className, badge.textContent];
          });
        }"""
    )
    assert badges == [["badge badge-running", "unknown"], ["badge badge-failed", "failed"]]


MESSAGES: list[Any] = [
    {"type": "started", "agent_id": "a", "task": "<b>bold</b>"},
    {"type": "started"},
    {"type": "output_delta", "text": "partial <i>answer</i>"},
    {"type": "failed", "error": "tool crashed"},
    {"type": "tool_call_start", "tool": "shell"},
    {"type": "tool_call_start", "tool": "shell", "args": ["ls", "-l"]},
    {"type": "token_usage", "input": 3, "output": 4},
    {"type": "constructor"},
    {"event": "lagged", "skipped": 12},
    {},
    42,
]


@pytest.mark.parametrize("on_screen", [True, False])
def test_each_message_kind_gets_its_line_and_only_on_the_live_page(
    dashboard: Dashboard, on_screen: bool
) -> None:
    # The server's own notices for this unknown session are left out of the comparison.
    notice = expected_line({"event": "subscribed", "session_id": "nothing"})
    dashboard.open("/#live?id=nothing" if on_screen else "/#sessions")
    page = dashboard.page
    if on_screen:
        dashboard.wait_until(lambda: notice in dashboard.line_texts(), "the subscribed notice")
    # The module the page itself loaded, so the message reaches the page's own state.
    page.evaluate(
        """async messages => {
          const { handleLiveEvent } = await import("/js/live.js");
          messages.forEach(handleLiveEvent);
        }""",
        MESSAGES,
    )
    if on_screen:
        lines = [line for line in dashboard.line_texts() if line != notice]
        assert lines == [expected_line(m) for m in MESSAGES]
        expect(page.locator("#conversation-stream b, #conversation-stream i")).to_have_count(0)
    else:
        expect(page.locator("#content .event")).to_have_count(0)
