"""Drives the dashboard in Debian's Chromium through Playwright, for the browser tests and the
README screenshots. Playwright's own browser download is never used."""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import httpx
from playwright.sync_api import Browser, Dialog, Page, Playwright, WebSocket
from server_process import create, wait_finished

CHROMIUM = "/usr/bin/chromium"
WAIT_MS = 10_000  # the longest any single wait in these tests may take
VIEWPORT = {"width": 1280, "height": 800}
HOOK_FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "claude_code_hooks"
HOOK_ROUTE = "/api/v1/hooks/claude-code"


def launch(playwright: Playwright) -> Browser:
    # --no-sandbox: CI runs as root, where Chromium's sandbox refuses to start.
    return playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])


def create_session(base_url: str, **body: Any) -> str:
    """Starts a session over HTTP (`turns`, `event_interval_ms` pace it) and returns its id."""
    return create(base_url, body)["id"]


def get_session(base_url: str, session_id: str) -> dict[str, Any]:
    return httpx.get(f"{base_url}/api/v1/sessions/{session_id}", timeout=10).json()


def recorded_hook_input(name: str, session_id: str, **changes: Any) -> dict[str, Any]:
    """A recorded hook input, moved to a session of this test's own."""
    value = json.loads((HOOK_FIXTURES / f"{name}.json").read_text())
    return {**value, "session_id": session_id, **changes}


def hook(base_url: str, hook_input: dict[str, Any]) -> dict[str, Any]:
    answer = httpx.post(base_url + HOOK_ROUTE, json=hook_input, timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()


def replay_until_refused(base_url: str, session_id: str, **changes: Any) -> tuple[dict, dict]:
    """The recorded session's start and prompt, then its Bash call again and again until a call is
    refused; answers the advice given after a call and the refusal."""
    for name in ("session_start", "user_prompt_submit"):
        hook(base_url, recorded_hook_input(name, session_id))
    pre = recorded_hook_input("pre_tool_use", session_id, **changes)
    post = recorded_hook_input("post_tool_use", session_id, **changes)
    told = None
    for _ in range(8):
        before = hook(base_url, pre)
        if told is not None:
            return told, before
        assert before == {}
        after = hook(base_url, post)
        told = after or None
    raise AssertionError("the repeated call was never refused")


def recorded_events(base_url: str, session_id: str) -> list[dict[str, Any]]:
    """Every event the session has recorded, oldest first."""
    answer = httpx.get(f"{base_url}/api/v1/sessions/{session_id}/events", timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()["events"]


def finished_session(base_url: str, session_id: str) -> dict[str, Any]:
    """The session's detail once its run has completed."""
    detail = wait_finished(base_url, session_id)
    assert detail["status"] == "completed", detail
    return detail


@dataclass
class SocketLog:
    """What one WebSocket of the page sent and received, as Playwright saw it."""

    url: str
    sent: list[str] = field(default_factory=list)
    received: list[str] = field(default_factory=list)
    closed: bool = False

    def messages(self) -> list[Any]:
        return [json.loads(text) for text in self.received]


class Dashboard:
    """One page of the dashboard with everything it did recorded: sockets, dialogs, script
    errors. Confirmation dialogs are answered by `confirm_answer`, alerts are dismissed."""

    def __init__(self, page: Page, base_url: str) -> None:
        self.page = page
        self.base_url = base_url
        self.errors: list[str] = []
        self.dialogs: list[tuple[str, str]] = []
        self.sockets: list[SocketLog] = []
        self.confirm_answer = True
        page.set_default_timeout(WAIT_MS)
        page.on("pageerror", lambda error: self.errors.append(str(error)))
        page.on("dialog", self._on_dialog)
        page.on("websocket", self._on_socket)

    def _on_dialog(self, dialog: Dialog) -> None:
        self.dialogs.append((dialog.type, dialog.message))
        if dialog.type == "confirm" and self.confirm_answer:
            dialog.accept()
        else:
            dialog.dismiss()

    def _on_socket(self, socket: WebSocket) -> None:
        log = SocketLog(socket.url)
        self.sockets.append(log)
        socket.on("framesent", lambda payload: log.sent.append(str(payload)))
        socket.on("framereceived", lambda payload: log.received.append(str(payload)))
        socket.on("close", lambda _: setattr(log, "closed", True))

    def open(self, path: str = "/") -> None:
        self.page.goto(self.base_url + path)

    def wait_until(self, condition: Callable[[], bool], what: str) -> None:
        """Lets the page run until `condition` holds; Playwright reports events meanwhile."""
        deadline = time.monotonic() + WAIT_MS / 1000
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}")
            self.page.wait_for_timeout(25)

    def settle(self) -> None:
        """A short real pause for the page to act on something that should not happen."""
        self.page.wait_for_timeout(300)

    def line_texts(self) -> list[tuple[str, str]]:
        """The live event list as (line class, what-happened text) pairs, oldest first; the
        marks a line gets later (refused, raised an issue) are not part of them."""
        pairs = self.page.eval_on_selector_all(
            "#conversation-stream .event",
            """lines => lines.map(l => [
                l.className.replace(/^event ?/, '')
                    .replace(/ ?(refused|blocked|asked|raised-issue)/g, ''),
                (l.querySelector('.event-text') || l).textContent])""",
        )
        return [(kind, text) for kind, text in pairs]

    def wait_for_line(self, line: tuple[str, str]) -> list[tuple[str, str]]:
        """Waits until the live event list ends with `line`; answers the whole list."""
        self.wait_until(lambda: self.line_texts()[-1:] == [line], f"the line {line}")
        return self.line_texts()

    def screenshot(self, path: str) -> None:
        """The header and the page's content, without the empty space below."""
        bottom = self.page.evaluate("document.getElementById('content').scrollHeight")
        top = self.page.evaluate("document.getElementById('content').offsetTop")
        size = self.page.viewport_size or VIEWPORT
        height = min(top + bottom, size["height"])
        self.page.screenshot(
            path=path, clip={"x": 0, "y": 0, "width": size["width"], "height": height}
        )


def expected_line(message: Any) -> tuple[str, str]:
    """The line the live page shows for one WebSocket message: its class and its text."""
    fields = message if isinstance(message, dict) else {}
    kind = fields.get("type", "unknown")

    def text(name: str) -> str:
        value = fields.get(name, "")
        return "" if value is None else str(value)

    if kind == "thinking_start":
        return "thinking", "D Thinking..."
    if kind == "thinking_delta":
        return "thinking", text("text")
    if kind == "thinking_end":
        return "thinking", "D Done thinking"
    if kind == "tool_call_start":
        args = compact(fields.get("args", {}))
        return "tool-call", f"> {text('tool')}: {args if len(args) <= 300 else args[:300] + '...'}"
    if kind == "tool_call_end":
        result = fields.get("result") or {}
        if result.get("is_error"):
            return "tool-call", f"< {text('tool')} failed: {str(result.get('content', ''))[:300]}"
        return "tool-call", f"< {text('tool')} done"
    if kind == "output_delta":
        return "output", text("text")
    if kind == "output_complete":
        return "output", f"Output: {text('content')}"
    if kind == "completed":
        return "output", f"OK Completed: {text('summary')}"
    if kind == "failed":
        return "detection", f"XX Failed: {text('error')}"
    if kind == "started":
        return "thinking", f">> Started: {text('task')}"
    if kind == "state_transition":
        condition = f" ({text('condition')})" if text("condition") else ""
        return "thinking", f"State: {text('from') or '-'} -> {text('to')}{condition}"
    if kind == "token_usage":
        model = f" ({text('model')})" if text("model") else ""
        counts = f"in {fields.get('input', 0):,}, out {fields.get('output', 0):,}"
        return "usage", f"Tokens: {counts}{model}"
    if kind in ("message_received", "message_sent"):
        content = fields.get("content") or {}
        said = content.get("text", "") if content.get("type") == "text" else compact(content)
        to = ", ".join(fields.get("to") or []) if kind == "message_sent" else text("to")
        return "message", f"Message {text('from')} -> {to}: {said}"
    if kind == "tool_call_cached":
        return "tool-call", f"< {text('tool')} answered from cache"
    if kind == "context_pressure":
        return "usage", f"Context {round(float(fields.get('current_ratio') or 0) * 100)}% full"
    if kind == "forked":
        return "thinking", f"Forked {text('child_id')}: {text('task')}"
    name = fields.get("event") or fields.get("type") or ""
    return "event", f"Notice: {name or 'unknown message'}"


def compact(value: Any) -> str:
    """JSON as the browser's JSON.stringify writes it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
