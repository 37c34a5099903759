"""Type stubs for brask_sdk, a supervision harness for AI agents."""

from abc import ABCMeta
from collections.abc import Iterable
from os import PathLike
from types import TracebackType
from typing import Any, Final, Literal, TypedDict, final

__version__: Final[str]
# The intervention types ("type" of what feed returns) that mean: stop the agent now.
STOPPING: Final[frozenset[str]]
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

class _ResultDict(TypedDict):
    agent_id: str
    success: bool
    observation_count: int
    detection_count: int
    intervention_count: int

@final
class HarnessRunResult:
    """The counts of one harness run."""

    @property
    def agent_id(self) -> str: ...
    @property
    def success(self) -> bool: ...
    @property
    def observation_count(self) -> int: ...
    @property
    def detection_count(self) -> int: ...
    @property
    def intervention_count(self) -> int: ...
    def to_dict(self) -> _ResultDict: ...

@final
class PyHarness:
    """A harness for one preset; runs use the built-in mock agent."""

    def __new__(cls, preset: str = "solo") -> PyHarness: ...
    def run(self, task: str) -> HarnessRunResult: ...
    def dry_run(self, task: str) -> HarnessRunResult: ...
    def run_with(self, task: str, preset: str = "solo", turns: int = 4) -> HarnessRunResult: ...

class _IssueDict(TypedDict):
    id: str
    agent_id: str
    category: str
    severity: Literal["Info", "Warning", "Error", "Critical"]
    confidence: float
    description: str
    details: str
    suggested_strategies: list[str]

class Session(metaclass=ABCMeta):
    """Supervise an agent of your own: feed it the agent's events, act on what comes back.

    In this process, or (``server=URL``) kept by the dashboard server at that address."""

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
    ) -> Session: ...
    def feed(self, event: dict[str, Any] | str) -> list[dict[str, Any]]:
        """Feed one event; returns the interventions its cycles chose, each with its "advice"."""
    def feed_many(self, events: Iterable[dict[str, Any] | str]) -> list[dict[str, Any]]:
        """Feed events in order, all or nothing; returns the interventions chosen."""
    @property
    def interventions(self) -> list[dict[str, Any]]: ...
    @property
    def issues(self) -> list[_IssueDict]: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> HarnessRunResult:
        """Run the final cycle and end the session."""
    def __enter__(self) -> Session: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...

def get_version() -> str: ...
def list_presets() -> list[str]: ...
def list_detectors() -> list[str]: ...
def list_observers() -> list[str]: ...
def list_strategies() -> list[str]: ...
def create_harness(preset: str = "solo") -> PyHarness: ...
def quick_run(task: str, preset: str = "solo", turns: int = 4) -> HarnessRunResult: ...
def serve(
    port: int = 3000,
    host: str = "127.0.0.1",
    token: str | None = None,
    allow_origins: list[str] | tuple[str, ...] = (),
    allow_hosts: list[str] | tuple[str, ...] = (),
    *,
    session_max_mb: int = 64,
    session_idle_minutes: float = 60,
    session_budget_usd: float | None = None,
    session_budget_tokens: int | None = None,
    daily_budget_usd: float | None = None,
    otlp_preset: str = "solo",
    otlp_idle_seconds: float = 300,
    store: str | PathLike[str] | None = None,
    retention_days: int = 30,
    max_store_mb: int = 1024,
    approve: list[str] | tuple[str, ...] = (),
    approval_timeout: float = 50,
    advertise: str | None = None,
    lease_seconds: int = 10,
) -> None:
    """Start the Brask dashboard server.
    Tries port 3000, then 3001, 3002... until it finds a free one.

    Listens on ``host`` (an IP address; any but a loopback one needs a token). With ``token``
    (None: ``BRASK_TOKEN``, if set) every API request must carry it, or an API key, as
    ``Authorization: Bearer TOKEN`` or the page's cookie. ``allow_origins`` (scheme://host[:port],
    or "*") lets pages of other origins use the API; ``allow_hosts`` (names, or "*") lets requests
    name the server otherwise than localhost or a loopback address. Options that cannot be used
    raise ValueError before anything starts.
    session_max_mb: the bytes of events one session keeps, in MiB (the oldest go first).
    session_idle_minutes: a session fed from outside that gets no event for this long is
    ended (0: never).
    session_budget_usd, session_budget_tokens: what a session that names no budget of its own
    (a hook or OTLP session) may spend; reaching it circuit-breaks the session.
    daily_budget_usd: what all sessions together may spend in a UTC day.
    otlp_preset: the preset of the sessions received over OTLP (POST /v1/traces).
    otlp_idle_seconds: an OTLP session that gets no span for this long is ended (0: never).
    store: a SQLite file, or a postgresql:// URL, that keeps sessions, events, issues,
    interventions and hook decisions across restarts (None: memory only). A store that cannot
    be used raises OSError.
    retention_days, max_store_mb: with a store, finished sessions older than this, or the
    oldest past this size, are deleted in the background (0: no limit).
    approve: glob patterns on 'Tool:argument' (e.g. 'Bash:git push*') whose calls wait for a
    person's approval on the dashboard, as calls the supervisor escalates do.
    approval_timeout: how long such a call waits, in seconds, before the assistant asks at
    its terminal (0: hold nothing).
    advertise: this server's address as other servers reach it (http://host:port); given, the
    server shares its PostgreSQL store with the others (see docs/deployment.md).
    lease_seconds: with advertise, how long a session stays with a server that stops
    answering."""
