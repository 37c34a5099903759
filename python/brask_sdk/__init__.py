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

from brask_sdk._native import (
    STOPPING,
    HarnessRunResult,
    PyHarness,
    Session,
    create_harness,
    get_version,
    list_detectors,
    list_observers,
    list_presets,
    list_strategies,
    quick_run,
    serve,
)

__version__: str = get_version()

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
