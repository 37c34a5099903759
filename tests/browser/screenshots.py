"""Takes the README's screenshots of the dashboard (the Run page and a live session) from a
real server in real Chromium. Run it with `make screenshots`; the browser tests run it too."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from dashboard import VIEWPORT, Dashboard, create_session, launch  # noqa: E402
from playwright.sync_api import Browser, expect, sync_playwright  # noqa: E402
from server_process import ServerProcess, free_port  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"
RUN_PAGE = "run-page.png"
LIVE_SESSION = "live-session.png"
SAMPLE_TASKS = [
    ("Fix the flaky login test", "claude-code"),
    ("Summarise last week's incidents", "langgraph"),
    ("Migrate the billing cron jobs", "crewai"),
]


def take(browser: Browser, out_dir: Path = DOCS) -> list[Path]:
    """Starts a server with a few sessions and writes the two pictures into `out_dir`."""
    out_dir.mkdir(parents=True, exist_ok=True)
    server = ServerProcess(free_port())
    try:
        base_url = f"http://127.0.0.1:{server.wait_started()}"
        for task, agent in SAMPLE_TASKS:
            create_session(base_url, task=task, agent_type=agent, preset=agent, turns=2)
        context = browser.new_context(viewport=VIEWPORT)
        board = Dashboard(context.new_page(), base_url)
        board.open("/")
        board.page.fill("#task-input", "Refactor the payment module and keep its tests green")
        expect(board.page.locator("#recent-sessions .recent-item")).to_have_count(3)
        board.screenshot(str(out_dir / RUN_PAGE))

        live = create_session(
            base_url, task="Refactor the payment module", turns=30, event_interval_ms=40
        )
        board.open(f"/#live?id={live}")
        board.wait_until(lambda: len(board.line_texts()) >= 40, "live lines")
        board.screenshot(str(out_dir / LIVE_SESSION))
        context.close()
        if board.errors:
            raise RuntimeError(f"script errors on the page: {board.errors}")
    finally:
        server.stop()
    return [out_dir / RUN_PAGE, out_dir / LIVE_SESSION]


if __name__ == "__main__":
    with sync_playwright() as playwright:
        chromium = launch(playwright)
        for written in take(chromium):
            print(f"wrote {written}")
        chromium.close()
