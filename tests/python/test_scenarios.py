"""The scenario corpus: real-agent traces with the outcome each must have.

Each file in tests/scenarios/ is JSON lines: a header, then the events. The header names the
scenario, the task and agent id, the root for file references (relative to tests/scenarios/) and
either "expect" (per preset, the issue categories and the intervention types the trace must
yield, exactly) or "healthy": true (no issue and no intervention under every preset).

Every trace goes in through every way in: the Python `Session`, and the dashboard server's
external sessions over HTTP (one server for the module). Each is a function that takes the
scenario and a preset and returns what came out.
"""

from __future__ import annotations

import json
import pathlib
from collections.abc import Callable
from dataclasses import dataclass, field

import httpx
import pytest

import brask_sdk

SCENARIOS = pathlib.Path(__file__).resolve().parents[1] / "scenarios"
MIN_HEALTHY_EVENTS = 40


@dataclass
class Outcome:
    categories: list[str] = field(default_factory=list)  # of every issue, in order
    interventions: list[str] = field(default_factory=list)  # types of those fed back


@dataclass
class Scenario:
    name: str
    header: dict
    events: list[dict]

    @property
    def root(self) -> pathlib.Path:
        return SCENARIOS / self.header.get("root", ".")


def load(path: pathlib.Path) -> Scenario:
    lines = [line for line in path.read_text().splitlines() if line.strip()]
    return Scenario(path.stem, json.loads(lines[0]), [json.loads(line) for line in lines[1:]])


def through_python(scenario: Scenario, preset: str) -> Outcome:
    """Feeds the events one at a time, as an agent reports them, then closes the session."""
    outcome = Outcome()
    with brask_sdk.Session(
        scenario.header["task"],
        preset=preset,
        agent_id=scenario.header["agent_id"],
        root=scenario.root,
    ) as session:
        for event in scenario.events:
            outcome.interventions += [advice["type"] for advice in session.feed(event)]
    outcome.categories = [issue["category"] for issue in session.issues]
    return outcome


def through_http(base_url: str, scenario: Scenario, preset: str) -> Outcome:
    """Creates an external session, posts the events one at a time, then completes it."""
    outcome = Outcome()
    with httpx.Client(base_url=base_url, timeout=30) as client:
        created = client.post(
            "/api/v1/sessions",
            json={
                "source": "external",
                "task": scenario.header["task"],
                "preset": preset,
                "agent_id": scenario.header["agent_id"],
                "root": str(scenario.root),
            },
        ).json()
        session = f"/api/v1/sessions/{created['id']}"
        for event in scenario.events:
            answer = client.post(f"{session}/events", json=event)
            assert answer.status_code == 200, answer.text
            outcome.interventions += [advice["type"] for advice in answer.json()["interventions"]]
        client.post(f"{session}/complete").raise_for_status()
        issues = client.get(f"{session}/issues").json()["issues"]
    outcome.categories = [issue["category"] for issue in issues]
    return outcome


WAYS_IN = ["python", "http"]


@pytest.fixture
def way_in(request: pytest.FixtureRequest) -> Callable[[Scenario, str], Outcome]:
    if request.param == "python":
        return through_python
    base_url = request.getfixturevalue("base_url")
    return lambda scenario, preset: through_http(base_url, scenario, preset)


ALL = [load(path) for path in sorted(SCENARIOS.glob("*.jsonl"))]
MISBEHAVING = [s for s in ALL if not s.header.get("healthy")]
HEALTHY = [s for s in ALL if s.header.get("healthy")]


def test_the_corpus_has_what_it_promises():
    assert len(MISBEHAVING) >= 10 and len(HEALTHY) >= 6
    for scenario in HEALTHY:
        assert len(scenario.events) >= MIN_HEALTHY_EVENTS, scenario.name
    for scenario in ALL:
        assert scenario.root.is_dir(), scenario.name


@pytest.mark.parametrize("way_in", WAYS_IN, indirect=True)
@pytest.mark.parametrize(
    ("scenario", "expected"),
    [
        pytest.param(s, e, id=f"{s.name}-{e['preset']}")
        for s in MISBEHAVING
        for e in s.header["expect"]
    ],
)
def test_misbehaviour_is_named_and_answered(scenario: Scenario, expected: dict, way_in: Callable):
    outcome = way_in(scenario, expected["preset"])
    assert sorted(set(outcome.categories)) == sorted(expected["categories"]), outcome
    assert sorted(set(outcome.interventions)) == sorted(expected["interventions"]), outcome


@pytest.mark.parametrize("way_in", WAYS_IN, indirect=True)
@pytest.mark.parametrize("scenario", HEALTHY, ids=[s.name for s in HEALTHY])
def test_healthy_work_yields_nothing_under_any_preset(scenario: Scenario, way_in: Callable):
    for preset in brask_sdk.list_presets():
        outcome = way_in(scenario, preset)
        assert outcome == Outcome(), f"{preset}: {outcome}"
