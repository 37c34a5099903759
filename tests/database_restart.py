"""A client feeding a session while the PostgreSQL server under the dashboard stops and starts
again, as an agent does: a batch refused before it ran is sent again; one applied but not kept
yet (its answer says not to send it again) is not."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

import httpx


def until(condition, what: str, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def feed_through_a_restart(
    postgres,
    base: str,
    session: str,
    while_down: Callable[[], None] = lambda: None,
    size: int = 1,
) -> tuple[list[int], list[httpx.Response]]:
    """Feeds batch after batch (`size` `thinking_delta` events "N k" each) to `session` at `base`
    while the database stops, `while_down` runs, and it starts again. Answers the batches kept or
    to be kept, in order, and every refusal."""
    acknowledged: list[int] = []
    refused: list[httpx.Response] = []
    feeding = threading.Event()
    feeding.set()

    def feed() -> None:
        with httpx.Client(timeout=30) as client:
            batch = 0
            while feeding.is_set():
                events = [{"type": "thinking_delta", "text": f"{batch} {k}"} for k in range(size)]
                answer = client.post(f"{base}/api/v1/sessions/{session}/events", json=events)
                if answer.status_code != 200:
                    refused.append(answer)
                    time.sleep(0.1)
                if answer.status_code == 200 or "do not send it again" in answer.text:
                    acknowledged.append(batch)
                    batch += 1
                time.sleep(0.02)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        until(lambda: len(acknowledged) >= 5, "no write went through before the restart")
        postgres.stop()
        try:
            until(lambda: refused, "no write was refused while the database was down")
            while_down()
        finally:
            postgres.start()
        resumed_from = len(acknowledged)
        until(lambda: len(acknowledged) >= resumed_from + 5, "writes did not come back")
    finally:
        feeding.clear()
        feeder.join(timeout=60)
    for answer in refused:
        assert answer.status_code == 503 and answer.headers.get("retry-after"), answer.text
        assert answer.json().get("error")
    return acknowledged, refused
