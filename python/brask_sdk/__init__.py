"""brask_sdk: a supervision harness for AI agents.

Run a task through a harness of observers, detectors and strategies::

    import brask_sdk
    result = brask_sdk.quick_run("fix the login bug", preset="claude-code")
    print(result.observation_count, result.detection_count, result.intervention_count)

supervise an agent of your own by feeding it the agent's events::

    with brask_sdk.Session("fix the login bug", preset="claude-code") as session:
        for advice in session.feed({"type": "tool_call_start", "tool": "read_file",
                                    "args": {"path": "app.py"}}):
            print(advice["type"])

or start the local dashboard with ``brask_sdk.serve()``.
"""

from __future__ import annotations

import abc
from os import PathLike
from typing import Any

from brask_sdk import _native
from brask_sdk._native import (
    STOPPING,
    HarnessRunResult,
    PyHarness,
    create_harness,
    get_version,
    list_detectors,
    list_observers,
    list_presets,
    list_strategies,
    quick_run,
    serve,
)
from brask_sdk.remote import RemoteSession

__version__: str = get_version()


class Session(metaclass=abc.ABCMeta):  # noqa: B024 - a name for the two kinds it registers
    """Supervise an agent of your own: feed it the agent's events, act on what comes back.

    ``Session(task, preset="solo", agent_id="agent", signals=True, root=".")`` runs the harness
    in this process. ``check_calls=True`` runs a cycle at every tool call's start, so that the
    answer to a ``tool_call_start`` can refuse the call (a guardrail's way: a key in its
    arguments, say). With ``server="http://127.0.0.1:3000"`` the dashboard server at that address
    runs it instead, so the session shows in the dashboard; the methods and results are the same
    (see :mod:`brask_sdk.remote`): ``token`` (None: ``BRASK_TOKEN``) for a server that asks for
    one, ``timeout`` in seconds for each request, and ``fail_closed=True`` to raise
    :class:`brask_sdk.remote.SupervisorUnavailable` rather than run unsupervised when the server
    cannot take the events.
    """

    def __new__(
        cls,
        task: str,
        preset: str = "solo",
        agent_id: str = "agent",
        signals: bool = True,
        root: str | PathLike[str] = ".",
        *,
        check_calls: bool = False,
        server: str | None = None,
        token: str | None = None,
        fail_closed: bool = False,
        timeout: float = 2.0,
    ) -> Session:
        if server is None:
            if token is not None or fail_closed:
                raise ValueError("token and fail_closed are for a session kept by a server=")
            return _native.Session(  # type: ignore[no-any-return]
                task, preset, agent_id, signals, root, check_calls=check_calls
            )
        return RemoteSession(  # type: ignore[return-value]
            task,
            preset,
            agent_id,
            signals,
            root,
            check_calls=check_calls,
            server=server,
            token=token,
            fail_closed=fail_closed,
            timeout=timeout,
        )

    # What both kinds offer; a Session is always one of them, so these are never called.

    def feed(self, event: dict[str, Any] | str) -> list[dict[str, Any]]:
        """Feed one event; returns the interventions its cycles chose, each with its "advice"."""
        raise NotImplementedError

    def feed_many(self, events: Any) -> list[dict[str, Any]]:
        """Feed events in order, all or nothing; returns the interventions chosen."""
        raise NotImplementedError

    @property
    def interventions(self) -> list[dict[str, Any]]:
        raise NotImplementedError

    @property
    def issues(self) -> list[dict[str, Any]]:
        raise NotImplementedError

    @property
    def closed(self) -> bool:
        raise NotImplementedError

    def close(self) -> HarnessRunResult:
        """Run the final cycle and end the session."""
        raise NotImplementedError

    def __enter__(self) -> Session:
        raise NotImplementedError

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> bool:
        raise NotImplementedError


# Both kinds are Sessions: isinstance and type hints take either.
Session.register(_native.Session)
Session.register(RemoteSession)

__all__ = [
    "STOPPING",
    "HarnessRunResult",
    "PyHarness",
    "Session",
    "__version__",
    "create_harness",
    "get_version",
    "list_detectors",
    "list_observers",
    "list_presets",
    "list_strategies",
    "quick_run",
    "serve",
]
