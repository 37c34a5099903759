"""The compliance, skills and MCP routes against a running server."""

from __future__ import annotations

import httpx
import pytest
from server_process import TIME, ServerProcess, free_port

EVIDENCE = "Brask audit trail automatically captures this evidence."
EU_IDS = ["A14.1", "A14.2", "A14.3", "A14.4", "A15.1", "A15.2", "A15.3", "A15.4"]
SOC2_IDS = ["SOC2.Security.1", "SOC2.Security.2", "SOC2.Availability.1", "SOC2.Confidentiality.1"]


def test_framework_catalogue(base_url: str) -> None:
    response = httpx.get(base_url + "/api/v1/compliance/frameworks")
    assert response.status_code == 200
    assert response.json() == {
        "frameworks": [
            {
                "id": "EuAiAct",
                "name": "EU AI Act",
                "articles": ["Article 14 - Human Oversight", "Article 15 - Record-Keeping"],
            },
            {
                "id": "Soc2Type2",
                "name": "SOC 2 Type II",
                "criteria": ["Security", "Availability", "Confidentiality"],
            },
            {
                "id": "Iso27001",
                "name": "ISO 27001",
                "description": "Information Security Management",
            },
            {"id": "Gdpr", "name": "GDPR", "description": "General Data Protection Regulation"},
            {
                "id": "Hipaa",
                "name": "HIPAA",
                "description": "Health Insurance Portability and Accountability Act",
            },
            {
                "id": "PciDss",
                "name": "PCI DSS",
                "description": "Payment Card Industry Data Security Standard",
            },
        ]
    }


@pytest.mark.parametrize(
    "method, params, framework, ids",
    [
        ("GET", {}, "EuAiAct", EU_IDS),
        ("GET", {"framework": "soc2"}, "Soc2Type2", SOC2_IDS),
        ("GET", {"framework": "Soc2Type2"}, "Soc2Type2", SOC2_IDS),
        ("GET", {"framework": "SOC2"}, "EuAiAct", EU_IDS),
        ("GET", {"framework": "Soc2"}, "EuAiAct", EU_IDS),
        ("GET", {"framework": "Gdpr"}, "EuAiAct", EU_IDS),
        ("POST", {"framework": "Gdpr"}, "Gdpr", []),
        ("POST", {"framework": "PciDss"}, "PciDss", []),
        ("POST", {"framework": "soc2"}, "Soc2Type2", SOC2_IDS),
        ("POST", {"framework": "gdpr"}, "EuAiAct", EU_IDS),
        ("POST", {}, "EuAiAct", EU_IDS),
    ],
)
def test_report_framework_rules(
    base_url: str, method: str, params: dict, framework: str, ids: list[str]
) -> None:
    response = httpx.request(method, base_url + "/api/v1/compliance/report", params=params)
    assert response.status_code == 200
    report = response.json()
    assert list(report) == [
        "checks",
        "framework",
        "generated_at",
        "overall_compliant",
        "session_id",
    ]
    assert report["framework"] == framework
    assert report["session_id"] == "unknown"
    assert TIME.match(report["generated_at"]), report["generated_at"]
    assert [result["check"]["id"] for result in report["checks"]] == ids
    for result in report["checks"]:
        assert list(result) == ["auditor_notes", "check", "evidence", "passed"]
        assert result["auditor_notes"] is None
        assert result["evidence"] == EVIDENCE
        assert result["passed"] == (result["check"]["id"] != "A14.4")
    assert report["overall_compliant"] == ("A14.4" not in ids)


def test_report_echoes_an_unknown_session_and_ignores_the_post_body(base_url: str) -> None:
    url = base_url + "/api/v1/compliance/report?framework=soc2&session_id=no%20such&extra=1"
    report = httpx.post(url, content=b"{ not json", headers={"content-type": "text/plain"}).json()
    assert report["session_id"] == "no such"
    assert report["framework"] == "Soc2Type2"
    assert report["overall_compliant"] is True
    first = report["checks"][0]["check"]
    assert list(first) == ["auto_detectable", "brask_feature", "id", "requirement"]
    assert first == {
        "auto_detectable": True,
        "brask_feature": "RBAC (Admin/Editor/Viewer/Auditor) + SSO",
        "id": "SOC2.Security.1",
        "requirement": "Logical and physical access controls",
    }


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("name", ["framework", "session_id"])
def test_report_refuses_a_repeated_parameter(base_url: str, method: str, name: str) -> None:
    url = f"{base_url}/api/v1/compliance/report?{name}=a&{name}=b"
    response = httpx.request(method, url)
    assert response.status_code == 400
    assert f"duplicate field `{name}`" in response.text


@pytest.mark.parametrize(
    "query, ids",
    [
        ("", EU_IDS),
        ("?framework=A14", EU_IDS[:4]),
        ("?framework=EuAiAct-14", EU_IDS[:4]),
        ("?framework=A15", EU_IDS[4:]),
        ("?framework=EuAiAct-15", EU_IDS[4:]),
        ("?framework=soc2", SOC2_IDS),
        ("?framework=Soc2Type2", SOC2_IDS),
        ("?framework=EuAiAct", EU_IDS),
        ("?framework=a14", EU_IDS),
        # A free map: a repeat is no error here, the last value counts.
        ("?framework=soc2&framework=A15", EU_IDS[4:]),
    ],
)
def test_checklist(base_url: str, query: str, ids: list[str]) -> None:
    checks = httpx.get(base_url + "/api/v1/compliance/checklist" + query).json()
    assert [check["id"] for check in checks] == ids
    assert all(check["auto_detectable"] == (check["id"] != "A14.4") for check in checks)


def test_skills_list_and_lookup(base_url: str) -> None:
    listing = httpx.get(base_url + "/api/v1/skills").json()
    assert listing["total"] == 3
    names = [skill["name"] for skill in listing["skills"]]
    assert names == ["security-first", "cost-optimizer", "accuracy-max"]
    for skill in listing["skills"]:
        assert skill["preset"] == "solo"
        assert skill["author"] == "quenthale"
        assert skill["version"] == "1.0.0"
    assert listing["skills"][2] == {
        "author": "quenthale",
        "description": "Maximum accuracy with adversarial verification",
        "detectors": ["accuracy_risk", "hallucination", "variety_collapse"],
        "name": "accuracy-max",
        "observers": ["accuracy", "context_quality"],
        "preset": "solo",
        "strategies": ["diversify", "nudge", "replace"],
        "tags": ["quality"],
        "version": "1.0.0",
    }

    one = httpx.get(base_url + "/api/v1/skills/security-first").json()
    assert one == {k: v for k, v in listing["skills"][0].items() if k != "preset"}
    for sent, echoed in [("SECURITY-FIRST", "SECURITY-FIRST"), ("no%20such", "no such")]:
        answer = httpx.get(f"{base_url}/api/v1/skills/{sent}")
        assert answer.status_code == 200
        assert answer.json() == {"error": "skill not found", "name": echoed}


@pytest.mark.parametrize("literal", ["compose", "validate", "scaffold"])
def test_get_on_a_literal_skills_route_is_405(base_url: str, literal: str) -> None:
    assert httpx.get(f"{base_url}/api/v1/skills/{literal}").status_code == 405


@pytest.mark.parametrize(
    "body, expected",
    [
        (
            {"skills": ["security-first", "cost-optimizer"]},
            {
                "observers": ["security", "compliance", "token", "cost"],
                "detectors": ["secret_leak", "prompt_injection", "cost_anomaly", "model_mismatch"],
                "strategies": ["circuit_break", "isolate", "quarantine", "degrade", "escalate"],
                "preset": "solo",
            },
        ),
        (
            {"skills": ["cost-optimizer", "nope", 3, "cost-optimizer"]},
            {
                "observers": ["token", "cost"],
                "detectors": ["cost_anomaly", "model_mismatch"],
                "strategies": ["degrade", "escalate"],
                "preset": "solo",
            },
        ),
        ({"skills": ["nope", "Security-First"]}, {"error": "no valid skills found"}),
        ({"skills": []}, {"error": "no valid skills found"}),
        ({"skills": "security-first"}, {"error": "no valid skills found"}),
        ({}, {"error": "no valid skills found"}),
        (["security-first"], {"error": "no valid skills found"}),
    ],
)
def test_compose(base_url: str, body: object, expected: dict) -> None:
    response = httpx.post(base_url + "/api/v1/skills/compose", json=body)
    assert response.status_code == 200
    assert response.json() == expected


NO_PLUGINS = "Skill must specify at least one observer or detector"
NO_DESCRIPTION = "Description is required"


@pytest.mark.parametrize(
    "body, errors",
    [
        ({}, [NO_PLUGINS]),
        ({"detectors": ["loop"]}, []),
        ({"observers": [1, "token"]}, []),
        ({"observers": [1, None]}, [NO_PLUGINS]),
        ({"strategies": ["nudge"]}, [NO_PLUGINS]),
        ({"description": "TODO"}, [NO_PLUGINS, NO_DESCRIPTION]),
        ({"description": "TODO", "observers": ["token"]}, [NO_DESCRIPTION]),
        ({"description": "", "detectors": "loop"}, [NO_PLUGINS]),
        ([1, 2], [NO_PLUGINS]),
    ],
)
def test_validate(base_url: str, body: object, errors: list[str]) -> None:
    answer = httpx.post(base_url + "/api/v1/skills/validate", json=body).json()
    assert answer == {"errors": errors, "valid": not errors}


@pytest.mark.parametrize(
    "body, name",
    [({}, "my-skill"), ({"name": 5}, "my-skill"), ({"name": "mine"}, "mine"), ([], "my-skill")],
)
def test_scaffold(base_url: str, body: object, name: str) -> None:
    answer = httpx.post(base_url + "/api/v1/skills/scaffold", json=body).json()
    assert answer == {
        "description": "TODO",
        "detectors": [],
        "name": name,
        "observers": [],
        "strategies": [],
        "tags": [],
        "version": "0.1.0",
    }


@pytest.mark.parametrize(
    "path", ["/api/v1/skills/validate", "/api/v1/mcp/servers", "/api/v1/mcp/gateway"]
)
def test_post_bodies_go_through_the_json_reader(base_url: str, path: str) -> None:
    wrong_type = httpx.post(base_url + path, content=b"{}", headers={"content-type": "text/plain"})
    assert wrong_type.status_code == 415
    broken = httpx.post(base_url + path, content=b"{", headers={"content-type": "application/json"})
    assert broken.status_code == 400


def test_mcp_registry_on_a_fresh_process(start_server) -> None:
    server: ServerProcess = start_server(free_port())
    url = f"http://127.0.0.1:{server.wait_started()}/api/v1/mcp/servers"
    assert httpx.get(url).json() == {"count": 0, "servers": []}

    adds = [
        ({}, "unnamed", 1),
        ({"name": "fs", "transport": "stdio", "endpoint": "npx fs"}, "fs", 2),
        ({"name": "fs", "transport": "sse", "endpoint": "http://h:1"}, "fs", 3),
        ({"name": 42, "transport": None, "endpoint": ["x"]}, "unnamed", 4),
    ]
    for body, added, count in adds:
        assert httpx.post(url, json=body).json() == {"added": added, "count": count}
    assert httpx.get(url).json() == {
        "count": 4,
        "servers": [
            {"endpoint": "", "name": "unnamed", "transport": "stdio"},
            {"endpoint": "npx fs", "name": "fs", "transport": "stdio"},
            {"endpoint": "http://h:1", "name": "fs", "transport": "sse"},
            {"endpoint": "", "name": "unnamed", "transport": "stdio"},
        ],
    }

    # Removing takes every entry of the name; a name with none is answered all the same.
    assert httpx.delete(url + "/fs").json() == {"removed": "fs"}
    assert httpx.delete(url + "/never").json() == {"removed": "never"}
    assert httpx.get(url).json()["servers"] == [
        {"endpoint": "", "name": "unnamed", "transport": "stdio"},
        {"endpoint": "", "name": "unnamed", "transport": "stdio"},
    ]
    assert httpx.post(url, json={"name": "fs"}).json() == {"added": "fs", "count": 3}
    server.wait_for(lambda line: 'MCP server "never" removed (0 entries)' in line)


@pytest.mark.parametrize(
    "body, port",
    [
        ({"port": 8080}, 8080),
        ({"port": 0}, 0),
        ({"port": 70000}, 70000),
        ({"port": -1}, 9100),
        ({"port": "8080"}, 9100),
        ({"port": 8080.5}, 9100),
        ({}, 9100),
    ],
)
def test_start_routes_echo_the_port_and_keep_nothing(base_url: str, body: dict, port: int) -> None:
    for path, member, status in [
        ("/api/v1/mcp/gateway", "gateway", {"upstream_count": 0}),
        ("/api/v1/mcp/server", "mcp_server", {}),
    ]:
        assert httpx.post(base_url + path, json=body).json() == {member: "started", "port": port}
        assert httpx.get(base_url + path).json() == {member: "not_started", "port": 0, **status}


def test_discovery_and_own_server_catalogue(base_url: str) -> None:
    assert httpx.get(base_url + "/api/v1/mcp/discover").json() == {"count": 0, "discovered": []}
    assert httpx.get(base_url + "/api/v1/mcp/server/tools").json() == {
        "tools": [
            {"description": "Start agent with Brask harness", "name": "brask.run_agent"},
            {"description": "Pause a running session", "name": "brask.pause_session"},
            {"description": "Resume a paused session", "name": "brask.resume_session"},
            {"description": "Get audit report", "name": "brask.explain_session"},
        ]
    }
    assert httpx.get(base_url + "/api/v1/mcp/server/resources").json() == {
        "resources": [
            {"description": "List active sessions", "uri": "brask://sessions"},
            {"description": "Health score", "uri": "brask://sessions/{id}/health"},
            {"description": "Audit trail", "uri": "brask://sessions/{id}/audit"},
            {"description": "Intervention history", "uri": "brask://sessions/{id}/interventions"},
            {"description": "Available detectors", "uri": "brask://detectors"},
            {"description": "Available strategies", "uri": "brask://strategies"},
        ]
    }
