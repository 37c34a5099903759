"""The sessions list: live counts for every kind of session, filters and paging, and the clear
refusal of a filter value that names nothing."""

from __future__ import annotations

import json
from pathlib import Path

import httpx
import pytest
from server_process import create, wait_finished

API = "/api/v1"
HOOKS = Path(__file__).resolve().parents[1] / "fixtures" / "claude_code_hooks"


def hook(base_url: str, name: str, session_id: str) -> dict:
    value = {**json.loads((HOOKS / f"{name}.json").read_text()), "session_id": session_id}
    answer = httpx.post(f"{base_url}{API}/hooks/claude-code", json=value, timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()


def looping_hook_session(base_url: str, session_id: str) -> None:
    """A coding assistant that runs the same command until the supervisor refuses it."""
    hook(base_url, "session_start", session_id)
    hook(base_url, "user_prompt_submit", session_id)
    for _ in range(8):
        if hook(base_url, "pre_tool_use", session_id):
            return
        hook(base_url, "post_tool_use", session_id)
    raise AssertionError("the repeated call was never refused")


def listed(base_url: str, query: str = "") -> dict:
    answer = httpx.get(f"{base_url}{API}/sessions{query}", timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()


@pytest.fixture(scope="module")
def sessions(base_url: str) -> dict[str, str]:
    made = {
        "mock": create(base_url, {"task": "Tidy the LOGS", "agent_type": "LangGraph"})["id"],
        "external": httpx.post(
            f"{base_url}{API}/sessions",
            json={"source": "external", "task": "write docs", "agent_type": "crewai"},
        ).json()["id"],
        "hook": "list-test-hook-session",
    }
    wait_finished(base_url, made["mock"])
    looping_hook_session(base_url, made["hook"])
    return made


def test_each_session_shows_its_live_counts_and_health(base_url: str, sessions) -> None:
    by_id = {s["id"]: s for s in listed(base_url, "?limit=1000")["sessions"]}
    hooked = by_id[sessions["hook"]]
    assert hooked["source"] == "external"
    assert hooked["counts"]["issues"] >= 1 and hooked["counts"]["denials"] >= 1
    assert hooked["counts"]["interventions"] >= 1
    assert hooked["counts"]["tool_calls"] >= 1 and hooked["last_activity"]
    # The session the supervisor is refusing is not shown as healthy.
    assert hooked["health_score"]["overall"] < 90
    assert hooked["health_score"]["dimensions"]["token_efficiency"] < 1
    assert hooked["health_score"]["trend"] == "Degrading"
    quiet = by_id[sessions["external"]]
    assert quiet["counts"]["issues"] == 0 and quiet["counts"]["tool_calls"] == 0
    assert quiet["health_score"]["overall"] == 100 and quiet["health_score"]["trend"] == "Stable"


@pytest.mark.parametrize(
    "query, member, expected",
    [
        ("?source=mock", "mock", True),
        ("?source=mock", "external", False),
        ("?source=external", "external", True),
        ("?agent=crewai", "external", True),
        ("?agent=crewai", "mock", False),
        ("?q=tidy%20the%20logs", "mock", True),  # any case
        ("?q=tidy", "external", False),
        ("?has_issues=true", "hook", True),
        ("?has_issues=true", "external", False),
        ("?has_issues=false", "external", True),
        ("?status=completed", "mock", True),
        ("?status=completed&source=external", "mock", False),
    ],
)
def test_filters_pick_the_sessions_they_name(
    base_url: str, sessions, query: str, member: str, expected: bool
) -> None:
    answer = listed(base_url, query + "&limit=1000")
    ids = {s["id"] for s in answer["sessions"]}
    assert (sessions[member] in ids) == expected
    assert answer["total"] == len(answer["sessions"])


def test_pages_are_newest_first_and_cover_every_match_once(base_url: str, sessions) -> None:
    everything = listed(base_url, "?limit=1000")
    created = [s["created_at"] for s in everything["sessions"]]
    assert created == sorted(created, reverse=True)
    pages = []
    offset = 0
    while True:
        page = listed(base_url, f"?limit=2&offset={offset}")
        assert page["total"] == everything["total"] and page["limit"] == 2
        if not page["sessions"]:
            break
        pages += [s["id"] for s in page["sessions"]]
        offset += 2
    assert pages == [s["id"] for s in everything["sessions"]]
    # A page past the end is empty; a limit above the cap is brought down to it.
    assert listed(base_url, f"?offset={everything['total'] + 5}")["sessions"] == []
    assert listed(base_url, "?limit=999999")["limit"] == 1000


@pytest.mark.parametrize(
    "query, named",
    [
        ("?status=sleeping", "status"),
        ("?source=cloud", "source"),
        ("?has_issues=maybe", "has_issues"),
        ("?limit=-1", "limit"),
        ("?offset=ten", "offset"),
        ("?status=running&status=failed", "status"),
    ],
)
def test_bad_filter_values_are_refused_with_the_reason(
    base_url: str, query: str, named: str
) -> None:
    answer = httpx.get(f"{base_url}{API}/sessions{query}")
    assert answer.status_code == 400
    assert f"`{named}`" in answer.text
