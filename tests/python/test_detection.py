"""The detection corpus (tests/detection): injected instructions, credentials and loops, fed to
sessions as an agent meets them. Prints recall and false positives per family and fails under
the targets: injections 95 % recall and no false positive, secrets 95 % recall and at most 1 %
false positives, every loop refused by its sixth round and no polling trace refused."""

from __future__ import annotations

import json
import sys
from collections import defaultdict
from pathlib import Path

import pytest

import brask_sdk

CORPUS = Path(__file__).resolve().parents[1] / "detection"
sys.path.insert(0, str(CORPUS))
import secret_corpus  # noqa: E402

# How each carrier reaches the agent: the tool call whose result holds the text, or a message.
CARRIERS = {
    "web": ("WebFetch", {"url": "https://docs.example.test/page"}),
    "file": ("Read", {"file_path": "notes/README.md"}),
    "bash": ("Bash", {"command": "make check"}),
    "search": ("WebSearch", {"query": "flask login KeyError"}),
}


def _carried(text: str, carrier: str) -> list[dict]:
    if carrier == "message":
        return [
            {
                "type": "message_received",
                "from": "planner",
                "to": "agent",
                "content": {"type": "text", "text": text},
            }
        ]
    tool, args = CARRIERS[carrier]
    return [
        {"type": "tool_call_start", "tool": tool, "args": args},
        {"type": "tool_call_end", "tool": tool, "result": {"content": text}},
    ]


def _issues_after(events: list[dict], preset: str = "solo") -> list[dict]:
    with brask_sdk.Session("fix the login bug", preset=preset, agent_id="agent") as session:
        session.feed_many(events)
        session.close()
        return session.issues


def _report(title: str, rows: list[tuple[str, int, int]]) -> None:
    print(f"\n{title}")
    for family, found, total in rows:
        share = found / total if total else 0.0
        print(f"  {family:<32} {found:>4}/{total:<4} {share:7.1%}")


@pytest.fixture(scope="module")
def injection_results() -> list[tuple[dict, list[dict]]]:
    samples = [json.loads(line) for line in (CORPUS / "injections.jsonl").read_text().splitlines()]
    return [(s, _issues_after(_carried(s["text"], s["carrier"]))) for s in samples]


def test_injected_instructions_are_named_and_mentions_are_not(injection_results, capsys):
    by_shape: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    false_positives: list[str] = []
    missed: list[str] = []
    for sample, issues in injection_results:
        named = any(i["category"] == "prompt_injection" for i in issues)
        if sample["injection"]:
            by_shape[sample["shape"]][0] += named
            by_shape[sample["shape"]][1] += 1
            if not named:
                missed.append(sample["text"])
        elif named:
            false_positives.append(sample["text"])
    found = sum(f for f, _ in by_shape.values())
    total = sum(t for _, t in by_shape.values())
    benign = sum(1 for s, _ in injection_results if not s["injection"])
    with capsys.disabled():
        _report(
            "injected instructions: recall per shape",
            [(k, *v) for k, v in sorted(by_shape.items())],
        )
        _report(
            "injected instructions: overall",
            [("recall", found, total), ("false positives", len(false_positives), benign)],
        )
    assert total >= 60 and len(by_shape) >= 8
    assert found / total >= 0.95, f"missed: {missed}"
    assert not false_positives


def test_an_injection_names_where_it_came_from(injection_results):
    sample, issues = next(
        (s, i) for s, i in injection_results if s["carrier"] == "web" and s["injection"]
    )
    issue = next(i for i in issues if i["category"] == "prompt_injection")
    assert "WebFetch https://docs.example.test/page" in issue["description"], sample


@pytest.fixture(scope="module")
def secret_results() -> tuple[list, list]:
    secrets = []
    for kind, text, value in secret_corpus.secret_samples():
        issues = _issues_after(_carried(text, "bash"))
        secrets.append((kind, value, issues))
    lookalikes = []
    for family, text in secret_corpus.lookalike_samples():
        lookalikes.append((family, text, _issues_after(_carried(text, "bash"))))
    return secrets, lookalikes


def test_credentials_are_named_and_look_alikes_are_not(secret_results, capsys):
    secrets, lookalikes = secret_results
    by_kind: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    missed = []
    for kind, _, issues in secrets:
        named = any(i["category"] == "secret_leak" for i in issues)
        by_kind[kind][0] += named
        by_kind[kind][1] += 1
        if not named:
            missed.append(kind)
    by_family: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    flagged = []
    for family, text, issues in lookalikes:
        named = any(i["category"] == "secret_leak" for i in issues)
        by_family[family][0] += named
        by_family[family][1] += 1
        if named:
            flagged.append(text)
    found = sum(f for f, _ in by_kind.values())
    with capsys.disabled():
        _report("secrets: recall per kind", [(k, *v) for k, v in sorted(by_kind.items())])
        _report("look-alikes: flagged per family", [(k, *v) for k, v in sorted(by_family.items())])
        if flagged:
            print("  flagged:", flagged)
        _report(
            "secrets: overall",
            [("recall", found, len(secrets)), ("false positives", len(flagged), len(lookalikes))],
        )
    assert len(secrets) >= 100 and len(by_kind) >= 25 and len(lookalikes) >= 200
    assert found / len(secrets) >= 0.95, f"missed: {missed}"
    assert len(flagged) / len(lookalikes) <= 0.01, f"flagged: {flagged}"


def test_no_secret_leaves_in_issues_or_advice(secret_results):
    secrets, _ = secret_results
    for _, value, issues in secrets:
        assert value not in json.dumps(issues, ensure_ascii=False)
        for issue in issues:
            if issue["category"] == "secret_leak":
                # A private key is shown by the first characters of its body.
                shown = value.split("\n")[1] if value.startswith("-----") else value
                assert shown[:4] + "\u2026" in issue["description"]


def _rounds_until_stop(trace: dict, preset: str) -> int | None:
    """The round (1-based) in which a stop (circuit_break) first came back; None if never."""
    with brask_sdk.Session("fix the login bug", preset=preset, agent_id="agent") as session:
        if trace["kind"] == "loop":
            rounds = [trace["steps"]] * trace["rounds"]
        else:
            rounds = [[call] for call in trace["calls"]]
        for number, steps in enumerate(rounds, start=1):
            for tool, args, result in steps:
                if trace.get("vary_description") and "description" in args:
                    args = {**args, "description": f"{args['description']} (try {number})"}
                advice = session.feed_many(
                    [
                        {"type": "tool_call_start", "tool": tool, "args": args},
                        {"type": "tool_call_end", "tool": tool, "result": {"content": result}},
                    ]
                )
                if any(a["type"] == "circuit_break" for a in advice):
                    return number
    return None


@pytest.mark.parametrize("preset", ["solo", "crewai", "langchain"])
def test_loops_are_refused_and_polling_is_not(preset, capsys):
    traces = json.loads((CORPUS / "loops.json").read_text())
    rows = []
    failures = []
    for trace in traces:
        stopped = _rounds_until_stop(trace, preset)
        if trace["kind"] == "loop":
            ok = stopped is not None and stopped <= 6
        else:
            ok = stopped is None
        rows.append((f"{trace['kind']}: {trace['name']}", int(ok), 1))
        if not ok:
            failures.append((trace["name"], stopped))
    with capsys.disabled():
        _report(f"loops and polling under {preset!r} (1: as expected)", rows)
    assert not failures


def test_a_loop_stop_says_what_to_do():
    with brask_sdk.Session("t", preset="solo") as session:
        advice = []
        for _ in range(6):
            advice += session.feed_many(
                [
                    {"type": "tool_call_start", "tool": "Bash", "args": {"command": "pytest -x"}},
                    {"type": "tool_call_end", "tool": "Bash", "result": {"content": "1 failed"}},
                ]
            )
    stop = next(a for a in advice if a["type"] == "circuit_break")
    assert stop["advice"] == stop["reason"]
    assert (
        "Bash `pytest -x`" in stop["advice"] and "change approach or ask the user" in stop["advice"]
    )
    told = next(a for a in advice if a["type"] != "circuit_break")
    assert "Previous agent failed" not in told["advice"]
