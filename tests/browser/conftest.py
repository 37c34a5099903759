"""Browser fixtures: one Chromium for the whole run, a fresh page per test against the module's
server. A test fails if the page raised a script error or showed an alert."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from dashboard import VIEWPORT, WAIT_MS, Dashboard, launch
from playwright.sync_api import Browser, Playwright, expect, sync_playwright

expect.set_options(timeout=WAIT_MS)


@pytest.fixture(scope="session")
def playwright() -> Iterator[Playwright]:
    """One Playwright per process: its synchronous API cannot be started twice at once."""
    with sync_playwright() as started:
        yield started


@pytest.fixture(scope="session")
def browser(playwright: Playwright) -> Iterator[Browser]:
    chromium = launch(playwright)
    yield chromium
    chromium.close()


@pytest.fixture
def dashboard(browser: Browser, base_url: str) -> Iterator[Dashboard]:
    context = browser.new_context(viewport=VIEWPORT)
    board = Dashboard(context.new_page(), base_url)
    yield board
    context.close()
    assert board.errors == [], "script errors on the page"
    assert [d for d in board.dialogs if d[0] == "alert"] == [], "the page raised an alert"
