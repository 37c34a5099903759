"""The helper that takes the README's pictures keeps working."""

from __future__ import annotations

from pathlib import Path

import screenshots
from dashboard import VIEWPORT
from playwright.sync_api import Browser

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_screenshot_helper_writes_every_picture(browser: Browser, tmp_path: Path) -> None:
    written = screenshots.take(browser, tmp_path)
    assert [path.name for path in written] == screenshots.pictures()
    narrow = set(screenshots.NARROW_PICTURES.values())
    for path in written:
        data = path.read_bytes()
        assert data[:8] == PNG_SIGNATURE
        width = screenshots.NARROW["width"] if path.name in narrow else VIEWPORT["width"]
        assert int.from_bytes(data[16:20], "big") == width  # the IHDR width
