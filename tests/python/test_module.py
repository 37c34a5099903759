"""The Python surface of brask_sdk: catalogue, runs, results, signatures and argument errors."""

import inspect
import re
import threading

import pytest
from project_version import VERSION

import brask_sdk


def test_version_and_package_metadata():
    # The module's version comes from the C++ build, the package metadata from pyproject.toml's
    # reading of CMakeLists.txt: both must name the same release.
    assert brask_sdk.get_version() == VERSION
    assert brask_sdk.__version__ == VERSION
    assert re.fullmatch(r"\d+\.\d+\.\d+", VERSION)
    assert set(brask_sdk.__all__) >= {"quick_run", "serve", "PyHarness", "HarnessRunResult"}
    assert brask_sdk.PyHarness.__module__ == "brask_sdk"
    assert brask_sdk.HarnessRunResult.__module__ == "brask_sdk"


def test_stopping_is_the_set_of_interventions_that_stop_the_agent():
    assert brask_sdk.STOPPING == frozenset({"pause", "circuit_break", "quarantine", "isolate"})
    assert type(brask_sdk.STOPPING) is frozenset


def test_catalogue_lists_in_their_orders():
    presets = brask_sdk.list_presets()
    assert len(presets) == 31 and presets[0] == "solo" and presets[-1] == "custom"
    assert presets[15] == "claude-code"
    assert brask_sdk.list_detectors() == [
        "loop", "stale_context", "cost_anomaly", "deadlock", "hallucination",
        "prompt_injection", "secret_leak", "variety_collapse", "conversation_stall",
        "goal_drift", "model_mismatch", "accuracy_risk", "runaway_cost",
        "resource_exhaustion", "output_degradation", "compliance_gap",
    ]  # fmt: skip
    assert brask_sdk.list_observers() == [
        "token", "latency", "cost", "accuracy", "security", "reliability",
        "context_quality", "orch", "comm", "compliance", "memory", "diversity",
    ]  # fmt: skip
    assert brask_sdk.list_strategies() == [
        "nudge", "degrade", "fork", "compact", "diversify", "reroute", "escalate",
        "rollback", "pause", "interject", "quarantine", "replace", "isolate", "circuit_break",
    ]  # fmt: skip


def test_quick_run_defaults():
    result = brask_sdk.quick_run("t")
    assert result.agent_id == "py-agent"
    assert result.success is True
    assert result.observation_count == 9
    assert repr(result) == (
        f"HarnessRunResult(agent_id='py-agent', success=true, obs=9, "
        f"det={result.detection_count}, int={result.intervention_count})"
    )
    assert list(result.to_dict()) == [
        "agent_id", "success", "observation_count", "detection_count", "intervention_count",
    ]  # fmt: skip
    assert result.to_dict()["observation_count"] == 9


def test_result_is_read_only():
    result = brask_sdk.quick_run("t")
    with pytest.raises(AttributeError):
        result.observation_count = 1
    with pytest.raises(TypeError):
        brask_sdk.HarnessRunResult()


@pytest.mark.parametrize(
    ("turns", "cycles"),
    [(0, 1), (1, 3), (2, 6), (4, 9), (10, 21)],
)
def test_cycle_counts_follow_the_turns(turns, cycles):
    # Cycles run on every third counted event and on every tool-call end, plus one final cycle.
    assert brask_sdk.quick_run("t", turns=turns).observation_count == cycles


@pytest.mark.parametrize("preset", ["solo", "langgraph", "claude-code", "pearai", "custom"])
def test_every_preset_runs_with_the_same_cycle_points(preset):
    assert brask_sdk.quick_run("t", preset=preset, turns=4).observation_count == 9


def test_harness_keeps_its_preset_text_and_falls_back_to_solo():
    harness = brask_sdk.PyHarness("LangGraph")
    assert repr(harness) == "PyHarness(preset='LangGraph')"
    assert harness.run("t").observation_count == 9
    unknown = brask_sdk.create_harness("no-such-preset")
    assert repr(unknown) == "PyHarness(preset='no-such-preset')"
    assert unknown.run("t").success is True
    assert repr(brask_sdk.create_harness()) == "PyHarness(preset='solo')"


def test_dry_run_chooses_no_intervention():
    result = brask_sdk.PyHarness().dry_run("t")
    assert result.intervention_count == 0
    assert result.observation_count == 9


def test_run_with_ignores_the_harness_preset():
    result = brask_sdk.PyHarness("nonsense").run_with(task="t", preset="aider", turns=0)
    assert result.observation_count == 1


@pytest.mark.parametrize(
    ("call", "error", "argument"),
    [
        (lambda: brask_sdk.quick_run(1), TypeError, "task"),
        (lambda: brask_sdk.quick_run("t", preset=None), TypeError, "preset"),
        (lambda: brask_sdk.quick_run("t", turns="x"), TypeError, "turns"),
        (lambda: brask_sdk.quick_run("t", turns=1.5), TypeError, "turns"),
        (lambda: brask_sdk.quick_run("t", turns=-1), OverflowError, "turns"),
        (lambda: brask_sdk.quick_run("t", turns=2**32), OverflowError, "turns"),
        (lambda: brask_sdk.PyHarness(3), TypeError, "preset"),
        (lambda: brask_sdk.create_harness(b"solo"), TypeError, "preset"),
        (lambda: brask_sdk.PyHarness().run(None), TypeError, "task"),
        (lambda: brask_sdk.PyHarness().run_with("t", turns=-5), OverflowError, "turns"),
        (lambda: brask_sdk.serve(port="80"), TypeError, "port"),
        (lambda: brask_sdk.serve(port=70000), OverflowError, "port"),
        (lambda: brask_sdk.serve(port=-1), OverflowError, "port"),
        (lambda: brask_sdk.serve(session_max_mb="64"), TypeError, "session_max_mb"),
        (lambda: brask_sdk.serve(session_max_mb=0), ValueError, "session_max_mb"),
        (lambda: brask_sdk.serve(session_max_mb=2**20 + 1), ValueError, "session_max_mb"),
        (lambda: brask_sdk.serve(session_idle_minutes="1"), TypeError, "session_idle_minutes"),
        (lambda: brask_sdk.serve(session_idle_minutes=-1), ValueError, "session_idle_minutes"),
        (lambda: brask_sdk.serve(session_idle_minutes=float("nan")), ValueError, "idle_minutes"),
        (lambda: brask_sdk.serve(session_budget_usd="5"), TypeError, "session_budget_usd"),
        (lambda: brask_sdk.serve(session_budget_usd=0), ValueError, "session_budget_usd"),
        (lambda: brask_sdk.serve(session_budget_usd=True), TypeError, "session_budget_usd"),
        (lambda: brask_sdk.serve(session_budget_tokens=1.5), TypeError, "session_budget_tokens"),
        (lambda: brask_sdk.serve(session_budget_tokens=-3), ValueError, "session_budget_tokens"),
        (lambda: brask_sdk.serve(daily_budget_usd=float("inf")), ValueError, "daily_budget_usd"),
        (lambda: brask_sdk.serve(otlp_preset="no-such-preset"), ValueError, "otlp_preset"),
        (lambda: brask_sdk.serve(otlp_preset=3), TypeError, "otlp_preset"),
        (lambda: brask_sdk.serve(otlp_idle_seconds=-1), ValueError, "otlp_idle_seconds"),
        (lambda: brask_sdk.serve(otlp_idle_seconds="5"), TypeError, "otlp_idle_seconds"),
        (lambda: brask_sdk.serve(3000, "127.0.0.1", None, (), (), 64), TypeError, "positional"),
        (lambda: brask_sdk.serve(host=None), TypeError, "host"),
        (lambda: brask_sdk.serve(token=5), TypeError, "token"),
        (lambda: brask_sdk.serve(allow_origins="http://localhost"), TypeError, "allow_origins"),
        (lambda: brask_sdk.serve(allow_hosts=["a", 1]), TypeError, "allow_hosts"),
    ],
)
def test_argument_errors_name_the_argument(call, error, argument):
    with pytest.raises(error, match=argument):
        call()


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (brask_sdk.get_version, "()"),
        (brask_sdk.list_presets, "()"),
        (brask_sdk.create_harness, "(preset='solo')"),
        (brask_sdk.quick_run, "(task, preset='solo', turns=4)"),
        (
            brask_sdk.serve,
            "(port=3000, host='127.0.0.1', token=None, allow_origins=(), allow_hosts=(), *, "
            "session_max_mb=64, session_idle_minutes=60, session_budget_usd=None, "
            "session_budget_tokens=None, daily_budget_usd=None, otlp_preset='solo', "
            "otlp_idle_seconds=300, store=None, retention_days=30, max_store_mb=1024, approve=(), "
            "approval_timeout=50, advertise=None, lease_seconds=10)",
        ),
        (brask_sdk.PyHarness, "(preset='solo')"),
        (brask_sdk.PyHarness.run, "(self, /, task)"),
        (brask_sdk.PyHarness.dry_run, "(self, /, task)"),
        (brask_sdk.PyHarness.run_with, "(self, /, task, preset='solo', turns=4)"),
        (brask_sdk.HarnessRunResult.to_dict, "(self, /)"),
    ],
)
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_serve_documents_itself():
    assert brask_sdk.serve.__doc__ == (
        "Start the Brask dashboard server.\nTries port 3000, then 3001, 3002... "
        "until it finds a free one.\n"
        "session_max_mb: the bytes of events one session keeps, in MiB (the oldest go first).\n"
        "session_idle_minutes: a session fed from outside that gets no event for this long is "
        "ended (0: never).\n"
        "session_budget_usd, session_budget_tokens: what a session that names no budget of its "
        "own (a hook or OTLP session) may spend; reaching it circuit-breaks the session.\n"
        "daily_budget_usd: what all sessions together may spend in a UTC day.\n"
        "otlp_preset: the preset of the sessions received over OTLP (POST /v1/traces).\n"
        "otlp_idle_seconds: an OTLP session that gets no span for this long is ended (0: never).\n"
        "store: a SQLite file, or a postgresql:// URL, that keeps sessions, events, issues,\n"
        "interventions and hook decisions across restarts (None: memory only). A store that "
        "cannot\nbe used raises OSError.\n"
        "retention_days, max_store_mb: with a store, finished sessions older than this, or the\n"
        "oldest past this size, are deleted in the background (0: no limit).\n"
        "approve: glob patterns on 'Tool:argument' (e.g. 'Bash:git push*') whose calls wait for a "
        "person's approval on the dashboard, as calls the supervisor escalates do.\n"
        "approval_timeout: how long such a call waits, in seconds, before the assistant asks at "
        "its terminal (0: hold nothing).\n"
        "advertise: this server's address as other servers reach it (http://host:port); given, "
        "the\nserver shares its PostgreSQL store with the others (see docs/deployment.md).\n"
        "lease_seconds: with advertise, how long a session stays with a server that stops "
        "answering."
    )


def test_runs_from_many_threads_agree():
    expected = brask_sdk.quick_run("t").to_dict()
    results: list[dict] = []
    errors: list[BaseException] = []
    lock = threading.Lock()

    def worker():
        try:
            mine = [brask_sdk.quick_run("t").to_dict() for _ in range(200)]
        except BaseException as error:  # reported below, never swallowed
            errors.append(error)
            return
        with lock:
            results.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors
    assert len(results) == 1600
    assert all(result == expected for result in results)


def test_runs_release_the_interpreter_lock():
    # While a long run is in progress on one thread, another Python thread keeps running.
    done = threading.Event()
    ticks = 0

    def run():
        brask_sdk.quick_run("t", turns=3000)
        done.set()

    thread = threading.Thread(target=run)
    thread.start()
    while not done.is_set():
        ticks += 1
        done.wait(0.001)
    thread.join()
    assert ticks >= 5
