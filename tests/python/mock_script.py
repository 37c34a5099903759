"""The mock agent's run as the live streams carry it, for the stream tests and the load suite."""

from __future__ import annotations

Key = tuple[str, str | None]


def expected_events(turns: int) -> list[Key]:
    """(type, turn marker) of every event a run broadcasts, in order."""
    events: list[Key] = [("started", None), ("started", None)]
    for k in range(turns):
        events += [
            ("thinking_start", None),
            ("tool_call_start", f"turn_{k}"),
            ("tool_call_end", f"result_turn_{k}"),
            ("thinking_end", None),
        ]
    return events + [("completed", None)]


def event_key(event: dict) -> Key:
    """An event message's type and the turn marker of a tool call's start or end."""
    marker = None
    if event["type"] == "tool_call_start":
        marker = event["args"]["query"]
    elif event["type"] == "tool_call_end":
        marker = event["result"]["content"]
    return event["type"], marker


def is_gapless_tail(received: list[Key], turns: int) -> bool:
    """Everything from a subscription on: the run's events from some point to the end, none left
    out, none doubled."""
    expected = expected_events(turns)
    return bool(received) and received == expected[len(expected) - len(received) :]
