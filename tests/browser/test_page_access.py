"""Only the user's own pages may use the dashboard, shown in a real browser: a page of a foreign
origin (a second local server, reached by a name Chromium resolves to 127.0.0.1) can neither read
the sessions nor pause one, and a rebound name gets nothing, while the dashboard's own page works,
with and without a token."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest
from dashboard import CHROMIUM, VIEWPORT, Dashboard
from playwright.sync_api import Browser, Playwright, expect
from server_process import serving

TOKEN = "browser-Token_" + "5" * 24
# Names the browser resolves to 127.0.0.1: a foreign site, and a name the user gave the dashboard.
FOREIGN = "evil.example"
OWN_NAME = "dash.example"

# The foreign page: what any web page open in the user's browser could run.
FOREIGN_PAGE = b"""<!DOCTYPE html><html><body><script>
const query = new URLSearchParams(location.search);
const target = query.get("target"), id = query.get("id");
window.attempt = (async () => {
  const out = {};
  try {
    const answer = await fetch(target + "/api/v1/sessions");
    out.read = await answer.text();
  } catch (error) {
    out.read = "blocked";
  }
  // A simple request: the browser sends it without asking first, and shows nothing of the answer.
  await fetch(target + "/api/v1/sessions/" + id + "/pause", {method: "POST", mode: "no-cors"});
  return out;
})();
</script></body></html>"""


class ForeignSite(BaseHTTPRequestHandler):
    def do_GET(self) -> None:  # noqa: N802 (the name http.server calls)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
        self.end_headers()
        self.wfile.write(FOREIGN_PAGE)

    def log_message(self, *args: object) -> None:
        pass


@pytest.fixture(scope="module")
def browser(playwright: Playwright) -> Iterator[Browser]:
    """Chromium that resolves the test's names to 127.0.0.1 (replaces the shared one here)."""
    rules = f"MAP {FOREIGN} 127.0.0.1,MAP {OWN_NAME} 127.0.0.1"
    chromium = playwright.chromium.launch(
        executable_path=CHROMIUM, args=["--no-sandbox", f"--host-resolver-rules={rules}"]
    )
    yield chromium
    chromium.close()


@pytest.fixture(scope="module")
def foreign_port() -> Iterator[int]:
    site = ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    yield site.server_address[1]
    site.shutdown()
    site.server_close()


def start(options: str) -> Iterator[str]:
    with serving(lambda port: f"import brask_sdk; brask_sdk.serve({port}{options})") as process:
        yield f"http://127.0.0.1:{process.port}"


@pytest.fixture(scope="module")
def permissive_url() -> Iterator[str]:
    """A server that allows every origin, as every server did before: the attack's control."""
    yield from start(", allow_origins=['*']")


@pytest.fixture(scope="module")
def guarded_url() -> Iterator[str]:
    """A server with a token, reached by a name the user gave it."""
    yield from start(f", token={TOKEN!r}, allow_hosts=[{OWN_NAME!r}]")


def api_pauses(base_url: str, session_id: str, headers: dict | None = None) -> list[dict]:
    url = f"{base_url}/api/v1/sessions/{session_id}/interventions"
    kept = httpx.get(url, headers=headers or {}, timeout=10).json()["interventions"]
    return [i for i in kept if i["intervention"]["type"] == "pause" and i["source"] == "api"]


def foreign_attempt(browser: Browser, foreign_port: int, target: str, session_id: str) -> dict:
    context = browser.new_context()
    page = context.new_page()
    page.goto(f"http://{FOREIGN}:{foreign_port}/?target={target}&id={session_id}")
    result = page.evaluate("window.attempt")
    context.close()
    return result


@pytest.mark.parametrize("permissive", [False, True], ids=["default", "allow-origin-star"])
def test_a_foreign_page_can_neither_read_nor_pause(
    browser: Browser, foreign_port: int, base_url: str, permissive_url: str, permissive: bool
) -> None:
    target = permissive_url if permissive else base_url
    session_id = httpx.post(target + "/api/v1/sessions", json={"source": "external"}).json()["id"]
    result = foreign_attempt(browser, foreign_port, target, session_id)
    if permissive:
        # The same page against a server that allows every origin: it reads and pauses.
        assert session_id in result["read"]
        assert len(api_pauses(target, session_id)) == 1
    else:
        assert result["read"] == "blocked"
        assert api_pauses(target, session_id) == []


def test_the_dashboards_own_page_still_lists_and_pauses(dashboard: Dashboard) -> None:
    session_id = httpx.post(dashboard.base_url + "/api/v1/sessions", json={"source": "external"})
    session_id = session_id.json()["id"]
    dashboard.open("/#sessions")
    expect(
        dashboard.page.locator("#sessions-list tbody tr", has_text=session_id[:12])
    ).to_have_count(1)
    dashboard.open(f"/#live?id={session_id}")
    dashboard.wait_until(
        lambda: any('"subscribed"' in m for s in dashboard.sockets for m in s.received),
        "the subscription",
    )
    dashboard.page.get_by_role("button", name="Pause").click()
    dashboard.wait_until(lambda: len(api_pauses(dashboard.base_url, session_id)) == 1, "the pause")


def test_a_rebound_name_gets_nothing(browser: Browser, base_url: str) -> None:
    port = base_url.rsplit(":", 1)[1]
    context = browser.new_context()
    page = context.new_page()
    for path in ("/", "/api/v1/sessions"):
        answer = page.goto(f"http://{FOREIGN}:{port}{path}")
        assert answer is not None and answer.status == 421, path
        assert "Host not allowed" in page.content()
    context.close()


def test_with_a_token_the_page_asks_once_and_keeps_it_out_of_reach(
    browser: Browser, guarded_url: str
) -> None:
    own_url = guarded_url.replace("127.0.0.1", OWN_NAME)
    context = browser.new_context(viewport=VIEWPORT)
    board = Dashboard(context.new_page(), own_url)
    page = board.page
    board.open("/#sessions")
    prompt = page.locator("#sign-in")
    expect(prompt).to_be_visible()
    expect(page.locator("#sessions-list")).to_contain_text("Authentication required")

    page.fill("#sign-in-token", "a-wrong-guess")
    page.get_by_role("button", name="Sign in").click()
    expect(page.locator("#sign-in-error")).to_have_text(
        "Invalid token: it is neither the server's token nor an API key"
    )
    page.fill("#sign-in-token", TOKEN)
    page.get_by_role("button", name="Sign in").click()
    expect(prompt).to_have_count(0)
    expect(page.locator("#server-status")).to_have_text("OK")

    # The cookie: sent by the browser, unreadable by scripts, nothing kept by the page.
    [cookie] = context.cookies()
    assert (cookie["name"], cookie["value"]) == ("brask_token", TOKEN)
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    stored = page.evaluate("[document.cookie, localStorage.length, sessionStorage.length]")
    assert stored == ["", 0, 0]

    # The page works: a run from the Run page, followed live over the WebSocket.
    board.open("/#run")
    page.fill("#task-input", "guarded run")
    page.get_by_role("button", name="Run with Harness").click()
    expect(page.locator("#run-result")).to_contain_text("Session Created")
    page.locator("#run-result a", has_text="View Live").click()
    board.wait_until(
        lambda: any('"subscribed"' in m for s in board.sockets for m in s.received),
        "the subscription",
    )

    # Signing out forgets the cookie; the next request asks again.
    board.open("/#settings")
    page.get_by_role("button", name="Sign out").click()
    expect(prompt).to_be_visible()
    assert context.cookies() == []
    assert board.errors == []
    context.close()
