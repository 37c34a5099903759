"""What every framework integration keeps of a session's answers, in one place: the stop in
force, the advice chosen since it was last taken and the latest escalation; and the feed that
sorts them, one event at a time, never letting a supervision fault break the agent."""

from __future__ import annotations

import logging
import threading
from collections import deque
from collections.abc import Mapping
from typing import Any, Protocol

from brask_sdk import STOPPING

log = logging.getLogger("brask_sdk.integrations")

# Advice kept for the agent to take; the oldest goes first.
MAX_ADVICE = 100


class SessionLike(Protocol):
    def feed(self, event: dict[str, Any] | str) -> list[dict[str, Any]]: ...


class SupervisorStop(RuntimeError):
    """Raised from a tool call while a stopping intervention is pending (``raise_on_stop``)."""

    def __init__(self, intervention: Mapping[str, Any]) -> None:
        self.intervention = dict(intervention)
        super().__init__(f"{intervention['type']}: {stop_message(intervention)}")


def stop_message(intervention: Mapping[str, Any]) -> str:
    """What to tell the agent: the intervention's advice (what was found and what to do), else its
    own reason; every stopping intervention carries one."""
    return str(intervention.get("advice") or intervention.get("reason") or intervention["type"])


def count(value: Any) -> int:
    """A token count as a provider reports it; anything that is no count reads as 0."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        return 0
    return int(value) if 0 <= value < 2**63 else 0


class Supervised:
    """The part of a handler that feeds its session and keeps what comes back. Callbacks may come
    from several threads; the session is fed one event at a time."""

    def _supervise(self, session: SessionLike, raise_on_stop: bool) -> None:
        self.session = session
        self.raise_on_stop = raise_on_stop
        self._lock = threading.Lock()
        self._stop: dict[str, Any] | None = None
        self._advice: deque[dict[str, Any]] = deque(maxlen=MAX_ADVICE)
        self._escalation: dict[str, Any] | None = None

    @property
    def pending_stop(self) -> dict[str, Any] | None:
        """The stopping intervention in force, if any."""
        with self._lock:
            return None if self._stop is None else dict(self._stop)

    def resume(self) -> None:
        """Lift the pending stop: the human has looked and lets the agent go on."""
        with self._lock:
            self._stop = None

    def take_escalation(self) -> dict[str, Any] | None:
        """The escalation chosen since the last call, if any (a tool guarded with
        ``wait_for_approval`` takes it and waits for a person)."""
        with self._lock:
            escalation, self._escalation = self._escalation, None
        return escalation

    def take_advice(self) -> list[dict[str, Any]]:
        """The advice (nudge, interject, compact, ...) chosen since the last call, oldest first."""
        with self._lock:
            advice = list(self._advice)
            self._advice.clear()
        return advice

    def _feed_now(self, event: dict[str, Any]) -> list[dict[str, Any]]:
        """Feeds `event` and keeps what the harness chose; a fault is logged and the run goes on
        (nothing chosen)."""
        try:
            with self._lock:
                chosen = self.session.feed(event)
                for intervention in chosen:
                    if intervention["type"] == "resume":
                        self._stop = None
                    elif intervention["type"] in STOPPING:
                        self._stop = intervention
                    else:
                        if intervention["type"] == "escalate":
                            self._escalation = intervention
                        self._advice.append(intervention)
                return chosen
        except Exception:  # noqa: BLE001
            log.warning("could not feed a %s event to the session", event["type"], exc_info=True)
            return []
