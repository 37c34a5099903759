"""The helper that takes the README's pictures keeps working."""

from __future__ import annotations

from pathlib import Path

import screenshots
from dashboard import VIEWPORT
from playwright.sync_api import Browser

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_screenshot_helper_writes_both_pictures(browser: Browser, tmp_path: Path) -> None:
    written = screenshots.take(browser, tmp_path)
    assert [path.name for path in written] == [screenshots.RUN_PAGE, screenshots.LIVE_SESSION]
    for path in written:
        data = path.read_bytes()
        assert data[:8] == PNG_SIGNATURE
        assert int.from_bytes(data[16:20], "big") == VIEWPORT["width"]  # the IHDR width
