"""The scenario corpus: real-agent traces with the outcome each must have.

Each file in tests/scenarios/ is JSON lines: a header, then the events. The header names the
scenario, the task and agent id, the root for file references (relative to tests/scenarios/) and
either "expect" (per preset, the issue categories and the intervention types the trace must
yield, exactly) or "healthy": true (no issue and no intervention under every preset).

Every trace goes in through every way in listed in WAYS_IN: a function that takes the header, a
preset and the events, and returns what came out.
"""

from __future__ import annotations

import json
import pathlib
from collections.abc import Callable
from dataclasses import dataclass, field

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


WAYS_IN: dict[str, Callable[[Scenario, str], Outcome]] = {"python": through_python}

ALL = [load(path) for path in sorted(SCENARIOS.glob("*.jsonl"))]
MISBEHAVING = [s for s in ALL if not s.header.get("healthy")]
HEALTHY = [s for s in ALL if s.header.get("healthy")]


def test_the_corpus_has_what_it_promises():
    assert len(MISBEHAVING) >= 10 and len(HEALTHY) >= 6
    for scenario in HEALTHY:
        assert len(scenario.events) >= MIN_HEALTHY_EVENTS, scenario.name
    for scenario in ALL:
        assert scenario.root.is_dir(), scenario.name


@pytest.mark.parametrize("way_in", WAYS_IN)
@pytest.mark.parametrize(
    ("scenario", "expected"),
    [
        pytest.param(s, e, id=f"{s.name}-{e['preset']}")
        for s in MISBEHAVING
        for e in s.header["expect"]
    ],
)
def test_misbehaviour_is_named_and_answered(scenario: Scenario, expected: dict, way_in: str):
    outcome = WAYS_IN[way_in](scenario, expected["preset"])
    assert sorted(set(outcome.categories)) == sorted(expected["categories"]), outcome
    assert sorted(set(outcome.interventions)) == sorted(expected["interventions"]), outcome


@pytest.mark.parametrize("way_in", WAYS_IN)
@pytest.mark.parametrize("scenario", HEALTHY, ids=[s.name for s in HEALTHY])
def test_healthy_work_yields_nothing_under_any_preset(scenario: Scenario, way_in: str):
    for preset in brask_sdk.list_presets():
        outcome = WAYS_IN[way_in](scenario, preset)
        assert outcome == Outcome(), f"{preset}: {outcome}"
