"""The audit, harness, health, analytics and meta routes against a running server."""

from __future__ import annotations

import httpx
import pytest
from project_version import VERSION
from server_process import create, free_port, wait_finished

API = "/api/v1"
NOT_FOUND = {"error": "session not found"}

CATALOGUE = {
    "version": VERSION,
    "agent_types": [
        "solo", "custom", "langgraph", "crewai", "autogen", "langchain", "openai-swarm",
        "semantic-kernel", "haystack", "dspy", "llamaindex", "taskweaver", "agno",
        "atomic-agents", "bee-agent", "pydantic-ai", "claude-code", "aider", "cline", "continue",
        "vercel-ai", "copilot", "cursor", "windsurf", "devin", "amazon-q", "replit-agent",
        "pearai", "bolt-new", "lovable", "v0",
    ],
    "presets": [
        "solo", "langgraph", "crewai", "autogen", "langchain", "openai-swarm", "semantic-kernel",
        "haystack", "dspy", "llamaindex", "taskweaver", "agno", "atomic-agents", "bee-agent",
        "pydantic-ai", "claude-code", "aider", "cline", "continue", "vercel-ai", "copilot",
        "cursor", "windsurf", "devin", "amazon-q", "replit-agent", "pearai", "bolt-new",
        "lovable", "v0", "custom",
    ],
    "observers": {
        "count": 12,
        "list": [
            "token", "latency", "cost", "accuracy", "security", "reliability",
            "context_quality", "orch", "comm", "compliance", "memory", "diversity",
        ],
    },
    "detectors": {
        "count": 16,
        "list": [
            "loop", "stale_context", "cost_anomaly", "deadlock", "hallucination",
            "prompt_injection", "secret_leak", "variety_collapse", "conversation_stall",
            "goal_drift", "model_mismatch", "accuracy_risk", "runaway_cost",
            "resource_exhaustion", "output_degradation", "compliance_gap",
        ],
    },
    "strategies": {
        "count": 14,
        "list": [
            "nudge", "compact", "pause", "escalate", "fork", "reroute", "rollback", "diversify",
            "isolate", "circuit_break", "replace", "interject", "degrade", "quarantine",
        ],
    },
}  # fmt: skip


def get(base_url: str, path: str) -> httpx.Response:
    response = httpx.get(base_url + API + path)
    assert response.status_code == 200, response.text
    return response


def keys_sorted(value: object) -> bool:
    """Whether every object in the decoded document kept its members in ascending key order."""
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


@pytest.fixture
def fresh_url(start_server) -> str:
    """A server of its own: the health figures and the store start empty in a new process."""
    server = start_server(free_port())
    return f"http://127.0.0.1:{server.wait_started()}"


# --- audit ---


@pytest.fixture(scope="module")
def finished(base_url: str) -> str:
    session_id = create(base_url, {"task": "audit me", "agent_type": "Aider"})["id"]
    assert wait_finished(base_url, session_id)["status"] == "completed"
    return session_id


def test_audit_lists_recorded_events_and_echoes_every_query_parameter(
    base_url: str, finished: str
) -> None:
    response = get(base_url, f"/sessions/{finished}/audit?type=tool_call_start&limit=5&q=a%20b")
    audit = response.json()
    assert list(audit) == ["count", "events", "filters", "session_id"]
    assert audit["session_id"] == finished
    # Echoed as texts, not applied: every event of the five-turn run is still there.
    assert audit["filters"] == {"limit": "5", "q": "a b", "type": "tool_call_start"}
    assert audit["count"] == len(audit["events"]) == 23
    types = [event["type"] for event in audit["events"]]
    assert types[:2] == ["started", "started"] and types[-1] == "completed"
    assert "tool_call_start" in types and "thinking_end" in types
    assert keys_sorted(audit["events"])
    assert get(base_url, f"/sessions/{finished}/audit").json()["filters"] == {}


def test_replay_is_the_same_timeline(base_url: str, finished: str) -> None:
    events = get(base_url, f"/sessions/{finished}/audit").json()["events"]
    assert get(base_url, f"/sessions/{finished}/audit/replay").json() == {
        "bookmarks": [],
        "session_id": finished,
        "timeline": events,
    }


def test_report_of_a_finished_and_of_a_running_session(base_url: str, finished: str) -> None:
    report = get(base_url, f"/sessions/{finished}/audit/report").json()
    result = report.pop("result")
    assert report == {
        "agent_type": "Aider",
        "events_count": 23,
        "harness_effectiveness": "active" if result["intervention_count"] else "passive",
        "session_id": finished,
        "status": "completed",
        "task": "audit me",
    }
    assert list(result) == [
        "agent_id", "detection_count", "intervention_count", "observation_count", "success",
    ]  # fmt: skip
    assert result["agent_id"] == finished and result["success"] is True

    running = create(base_url, {"turns": 1000, "event_interval_ms": 20})["id"]
    try:
        report = get(base_url, f"/sessions/{running}/audit/report").json()
        assert report["status"] == "running"
        assert report["result"] is None
        assert report["harness_effectiveness"] == "passive"
    finally:
        httpx.delete(f"{base_url}{API}/sessions/{running}")


def test_export_is_a_receipt_with_the_format_as_given(base_url: str, finished: str) -> None:
    path = f"/sessions/{finished}/audit/export"
    assert get(base_url, path).text == (
        f'{{"events":23,"exported":true,"format":"json","session_id":"{finished}"}}'
    )
    assert get(base_url, path + "?format=csv").json()["format"] == "csv"
    assert get(base_url, "/sessions/nope/audit/export?format=pdf").json() == {
        "events": 0,
        "exported": True,
        "format": "pdf",
        "session_id": "nope",
    }
    assert httpx.get(base_url + API + path + "?format=a&format=b").status_code == 400


@pytest.mark.parametrize(
    "suffix, expected",
    [
        ("/audit", {"error": "session not found", "events": [], "session_id": "nope"}),
        ("/audit/report", NOT_FOUND),
        ("/audit/replay", NOT_FOUND),
    ],
)
def test_audit_of_an_unknown_session(base_url: str, suffix: str, expected: dict) -> None:
    assert get(base_url, "/sessions/nope" + suffix).json() == expected


# --- harness ---


def test_catalogue_is_the_fixed_document(base_url: str) -> None:
    response = get(base_url, "/harness")
    assert response.json() == CATALOGUE
    assert keys_sorted(response.json())


def test_put_echoes_the_config_and_keeps_nothing(base_url: str) -> None:
    response = httpx.put(base_url + API + "/harness", json={"max_cycles": 7})
    assert response.status_code == 200
    assert response.json() == {
        "config": {"max_cycles": 7},
        "message": "Config updated (in-memory, persists until restart)",
        "updated": True,
    }
    assert httpx.put(base_url + API + "/harness", json=[1, "x"]).json()["config"] == [1, "x"]
    assert get(base_url, "/harness").json() == CATALOGUE


@pytest.mark.parametrize(
    "content, content_type, status",
    [("{not json", "application/json", 400), ('{"a": 1}', "text/plain", 415)],
)
def test_put_refuses_a_body_that_is_not_json(
    base_url: str, content: str, content_type: str, status: int
) -> None:
    response = httpx.put(
        base_url + API + "/harness", content=content, headers={"content-type": content_type}
    )
    assert response.status_code == status


@pytest.mark.parametrize(
    "path, expected",
    [
        ("/harness/versions", {"current": VERSION, "versions": [VERSION]}),
        (
            "/harness/detectors/efficacy",
            {"detectors": [], "message": "Efficacy data requires completed sessions"},
        ),
        (
            "/harness/strategies/efficacy",
            {"message": "Efficacy data requires completed sessions", "strategies": []},
        ),
        ("/health/readiness", {"ready": True, "store": "in_memory", "version": VERSION}),
        ("/meta/weaknesses", {"total": 0, "weaknesses": []}),
        ("/meta/edits", {"edits": [], "total": 0}),
        ("/meta/ab-tests", {"ab_tests": [], "total": 0}),
    ],
)
def test_fixed_answers(base_url: str, path: str, expected: dict) -> None:
    response = get(base_url, path)
    assert response.json() == expected
    assert keys_sorted(response.json())


# --- health ---


def test_health_counts_from_one_and_status_reads_without_counting(fresh_url: str) -> None:
    # The first status request starts the uptime and counts nothing.
    # It also says how full the session store is.
    assert get(fresh_url, "/status").json() == {
        "requests": 0,
        "sessions": {"evicted": 0, "kept": 0, "limit": 10_000},
        "store": {"kind": "memory"},
        "uptime_secs": 0,
        "version": VERSION,
    }
    first = get(fresh_url, "/health").json()
    assert first["status"] == "ok" and first["requests"] == 1
    assert get(fresh_url, "/health").json()["requests"] == 2
    status = get(fresh_url, "/status").json()
    assert status["requests"] == 2 and status["uptime_secs"] >= first["uptime_secs"]
    # Readiness is not a health request either.
    get(fresh_url, "/health/readiness")
    assert get(fresh_url, "/health").json()["requests"] == 3


# --- analytics ---


def test_analytics_of_an_empty_store(fresh_url: str) -> None:
    assert get(fresh_url, "/analytics/overview").text == (
        '{"avg_health":1.0,"completed":0,"failed":0,"interventions_total":0,"running":0,'
        '"total_cost":0.0,"total_sessions":0,"total_tokens":0}'
    )
    assert get(fresh_url, "/analytics/tokens").json() == {"tokens": []}
    assert get(fresh_url, "/analytics/costs").json() == {"costs": []}
    assert get(fresh_url, "/analytics/interventions").json() == {"interventions": [], "total": 0}
    assert get(fresh_url, "/analytics/health").json() == {"health_trend": []}
    assert get(fresh_url, "/analytics/activity").json() == {
        "hours": [],
        "interventions_by_kind": {},
        "issues_by_category": {},
    }


def usage(input_tokens: int, output_tokens: int, model: str = "gpt-4o-mini") -> dict:
    return {
        "type": "token_usage",
        "input": input_tokens,
        "output": output_tokens,
        "cache_read": 0,
        "cache_write": 0,
        "model": model,
    }


def test_analytics_count_the_usage_sessions_report(fresh_url: str) -> None:
    done = create(fresh_url, {"preset": "solo"})["id"]
    wait_finished(fresh_url, done)
    fed = httpx.post(f"{fresh_url}{API}/sessions", json={"source": "external"}).json()["id"]
    # gpt-4o-mini: $0.15 a million input tokens, $0.60 a million output tokens.
    for event in (usage(1_000_000, 0), usage(0, 1_000_000)):
        answer = httpx.post(f"{fresh_url}{API}/sessions/{fed}/events", json=event)
        assert answer.status_code == 200, answer.text
    running = create(fresh_url, {"turns": 1000, "event_interval_ms": 20})["id"]
    try:
        overview = get(fresh_url, "/analytics/overview").json()
        # The fed session runs until its agent completes it.
        assert (overview["total_sessions"], overview["completed"], overview["running"]) == (3, 1, 2)
        tokens = {e["session_id"]: e for e in get(fresh_url, "/analytics/tokens").json()["tokens"]}
        assert set(tokens) == {done, fed, running}
        assert tokens[fed]["tokens"] == 2_000_000 and tokens[fed]["reports_usage"]
        costs = {
            e["session_id"]: e["cost"] for e in get(fresh_url, "/analytics/costs").json()["costs"]
        }
        assert costs[fed] == pytest.approx(0.75)
        assert overview["total_tokens"] == sum(e["tokens"] for e in tokens.values())
        assert overview["total_cost"] == pytest.approx(sum(costs.values()))

        health = get(fresh_url, "/analytics/health").json()["health_trend"]
        assert {e["session_id"] for e in health} == {done, fed, running}
        assert all(0 <= e["overall"] <= 100 for e in health)
        hours = get(fresh_url, "/analytics/activity").json()["hours"]
        assert sum(h["sessions"] for h in hours) == 3
        assert sum(h["tokens"] for h in hours) == overview["total_tokens"]
    finally:
        httpx.delete(f"{fresh_url}{API}/sessions/{running}")


# --- meta ---


def test_improve_reports_not_enough_data_whatever_has_run(base_url: str, finished: str) -> None:
    response = httpx.post(base_url + API + "/meta/improve", json={})
    assert response.status_code == 200
    assert response.json() == {
        "current_sessions": 0,
        "message": "Meta-harness requires 20+ completed sessions",
        "sessions_needed": 20,
        "status": "not_enough_data",
    }
    refused = httpx.post(
        base_url + API + "/meta/improve", content="x", headers={"content-type": "text/plain"}
    )
    assert refused.status_code == 415


@pytest.mark.parametrize("verb, member", [("accept", "accepted"), ("reject", "rejected")])
def test_edits_are_acknowledged_whatever_their_id(base_url: str, verb: str, member: str) -> None:
    response = httpx.post(f"{base_url}{API}/meta/edits/no%20such-edit/{verb}")
    assert response.status_code == 200
    assert response.json() == {member: "no such-edit"}
    assert get(base_url, "/meta/edits").json() == {"edits": [], "total": 0}
