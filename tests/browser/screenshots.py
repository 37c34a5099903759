"""Takes the README's screenshots of the dashboard (the Run page, a live session, the sessions
list, Analytics and the Approvals panel; all but the first also 800 px wide) from a real server in
real Chromium. Run it
with `make screenshots`; the browser tests run it too."""

from __future__ import annotations

import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import httpx  # noqa: E402
from dashboard import (  # noqa: E402
    HOOK_ROUTE,
    VIEWPORT,
    Dashboard,
    create_session,
    hook,
    launch,
    recorded_hook_input,
    replay_until_refused,
)
from playwright.sync_api import Browser, expect, sync_playwright  # noqa: E402
from server_process import ServerProcess, free_port  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"
RUN_PAGE = "run-page.png"
LIVE_SESSION = "live-session.png"
SESSIONS_LIST = "sessions-list.png"
ANALYTICS = "analytics.png"
APPROVALS = "approvals.png"
NARROW = {"width": 800, "height": 900}
NARROW_PICTURES = {
    name: name.replace(".png", "-800.png")
    for name in (LIVE_SESSION, SESSIONS_LIST, ANALYTICS, APPROVALS)
}
# The server holds these calls for a person.
APPROVE = ["Bash:git push*"]
SAMPLE_TASKS = [
    ("Fix the flaky login test", "claude-code"),
    ("Summarise last week's incidents", "langgraph"),
    ("Migrate the billing cron jobs", "crewai"),
]


def take(browser: Browser, out_dir: Path = DOCS) -> list[Path]:
    """Starts a server with a few sessions and writes every picture into `out_dir`."""
    out_dir.mkdir(parents=True, exist_ok=True)
    port = free_port()
    server = ServerProcess(port, f"import brask_sdk; brask_sdk.serve({port}, approve={APPROVE!r})")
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

        # A coding assistant whose repeated command is caught as a loop and then refused.
        live = "7f3c9a2e-demo-session"
        replay_until_refused(base_url, live)
        hook(
            base_url,
            recorded_hook_input("pre_tool_use", live, tool_input={"command": "git status"}),
        )
        feed_usage(base_url)
        pages = {
            LIVE_SESSION: (f"/#live?id={live}", "#conversation-stream .event.refused"),
            SESSIONS_LIST: ("/#sessions", "#sessions-list tbody tr >> nth=4"),
            ANALYTICS: ("/#analytics", "#chart-issues"),
        }
        for size, names in ((VIEWPORT, {n: n for n in pages}), (NARROW, NARROW_PICTURES)):
            board.page.set_viewport_size(size)
            for name, (path, ready) in pages.items():
                board.open(path)
                expect(board.page.locator(ready)).to_be_visible()
                board.settle()  # charts and gauges drawn
                board.screenshot(str(out_dir / names[name]))
        shoot_approvals(board, base_url, out_dir)
        context.close()
        if board.errors:
            raise RuntimeError(f"script errors on the page: {board.errors}")
    finally:
        server.stop()
    return [out_dir / name for name in pictures()]


def pictures() -> list[str]:
    return [RUN_PAGE, LIVE_SESSION, SESSIONS_LIST, ANALYTICS, APPROVALS, *NARROW_PICTURES.values()]


def shoot_approvals(board: Dashboard, base_url: str, out_dir: Path) -> None:
    """The Approvals panel with a coding assistant's `git push` waiting, at both widths; the call
    is denied afterwards, so that the server lets it go."""
    push = recorded_hook_input(
        "pre_tool_use",
        "4b9e61d0-release-bot",
        tool_input={"command": "git push --force origin main", "description": "Publish"},
    )
    held = threading.Thread(target=lambda: httpx.post(base_url + HOOK_ROUTE, json=push, timeout=60))
    held.start()
    try:
        for size, name in ((VIEWPORT, APPROVALS), (NARROW, NARROW_PICTURES[APPROVALS])):
            board.page.set_viewport_size(size)
            board.open("/#approvals")
            card = board.page.locator("#approval-list .approval")
            expect(card).to_have_count(1)
            card.locator(".approval-reason").fill("Not on a Friday: open a pull request instead")
            board.screenshot(str(out_dir / name))
    finally:
        for waiting in httpx.get(f"{base_url}/api/v1/approvals").json()["approvals"]:
            httpx.post(f"{base_url}/api/v1/approvals/{waiting['id']}", json={"decision": "deny"})
        held.join(timeout=10)


def feed_usage(base_url: str) -> None:
    """Two sessions fed by their agents, with the token usage they reported."""
    for task, model, turns in (
        ("Draft the release notes", "gpt-4o-mini", 6),
        ("Triage the open bugs", "claude-sonnet-4", 4),
    ):
        made = httpx.post(
            f"{base_url}/api/v1/sessions",
            json={"source": "external", "task": task, "agent_type": "langgraph"},
        ).json()["id"]
        for turn in range(turns):
            usage = {
                "type": "token_usage",
                "input": 3000 * (turn + 1),
                "output": 400,
                "cache_read": 0,
                "cache_write": 0,
                "model": model,
            }
            httpx.post(f"{base_url}/api/v1/sessions/{made}/events", json=usage)


if __name__ == "__main__":
    with sync_playwright() as playwright:
        chromium = launch(playwright)
        for written in take(chromium):
            print(f"wrote {written}")
        chromium.close()
