"""Auth, admin, export, marketplace and cloud routes against a running server."""

from __future__ import annotations

import re

import httpx
import pytest
from server_process import TIME, free_port

KEY = re.compile(r"^bk_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")

AUTH_CONFIG = {
    "jit_provisioning": {"allowed_domains": None, "default_role": "viewer", "enabled": False},
    "mfa_required": False,
    "providers": ["okta", "azure_ad", "google_workspace", "custom_oidc"],
    "session_duration_hours": 24,
    "sso": None,
}
ALERTING = {
    "opsgenie": {"enabled": False, "routing_key": ""},
    "pagerduty": {"enabled": False, "routing_key": ""},
}
QUOTAS_TEXT = (
    '{"quotas":['
    '{"current":0,"is_hard_limit":false,"limit":100,"type":"sessions_per_day"},'
    '{"current":0,"is_hard_limit":true,"limit":10000000,"type":"tokens_per_month"},'
    '{"current":0.0,"is_hard_limit":true,"limit":500.0,"type":"cost_per_month"}]}'
)
BATCHED = (100, 30)
IMMEDIATE = (1, 5)
EXPORT_TARGETS = [
    ("langfuse", BATCHED),
    ("wandb", BATCHED),
    ("opentelemetry", BATCHED),
    ("pagerduty", IMMEDIATE),
    ("opsgenie", IMMEDIATE),
    ("splunk", BATCHED),
    ("elasticsearch", BATCHED),
    ("datadog", BATCHED),
    ("slack", IMMEDIATE),
    ("discord", IMMEDIATE),
]
PROVIDERS = [
    ("aws", ["us-east-1", "us-west-2", "eu-west-1", "ap-southeast-1"]),
    ("azure", ["eastus", "westeurope", "southeastasia"]),
    ("gcp", ["us-central1", "europe-west1", "asia-east1"]),
]
NOT_CONNECTED = "Marketplace registry not connected"


def answer(base_url: str, method: str, path: str, body: object = None) -> object:
    response = httpx.request(method, base_url + path, json=body)
    assert response.status_code == 200, response.text
    return response.json()


@pytest.mark.parametrize(
    "method, path, body, expected",
    [
        ("GET", "/api/v1/auth/config", None, AUTH_CONFIG),
        (
            "GET",
            "/api/v1/auth/status",
            None,
            {
                "authenticated": False,
                "message": "SSO not configured. Running in local mode.",
                "user": None,
            },
        ),
        ("GET", "/api/v1/auth/users", None, {"total": 0, "users": []}),
        (
            "POST",
            "/api/v1/auth/users",
            {"email": "ops@example.org"},
            {"invited": "ops@example.org"},
        ),
        ("POST", "/api/v1/auth/users", {"email": 42}, {"invited": ""}),
        ("POST", "/api/v1/auth/users", [], {"invited": ""}),
        ("DELETE", "/api/v1/auth/users/ops%40example.org", None, {"removed": "ops@example.org"}),
        ("POST", "/api/v1/auth/test", None, {"connected": False, "message": "SSO not configured"}),
        ("GET", "/api/v1/export/alerting", None, ALERTING),
        (
            "POST",
            "/api/v1/export/test/not-a-target",
            None,
            {"connected": False, "message": "API key not configured", "target": "not-a-target"},
        ),
        (
            "POST",
            "/api/v1/export/trigger",
            {"session_id": "s-1"},
            {"exported": "s-1", "status": "queued"},
        ),
        ("POST", "/api/v1/export/trigger", {}, {"exported": "", "status": "queued"}),
        ("POST", "/api/v1/export/trigger", {"session_id": 7}, {"exported": "", "status": "queued"}),
        (
            "GET",
            "/api/v1/marketplace/search",
            None,
            {"message": NOT_CONNECTED, "plugins": [], "query": "", "total": 0},
        ),
        (
            "GET",
            "/api/v1/marketplace/search?q=loop+guard&plugin_type=detector",
            None,
            {"message": NOT_CONNECTED, "plugins": [], "query": "loop guard", "total": 0},
        ),
        (
            "GET",
            "/api/v1/marketplace/plugins/a%20b",
            None,
            {
                "description": "Plugin detail",
                "error": "not_found",
                "name": "a b",
                "version": "0.1.0",
            },
        ),
        ("DELETE", "/api/v1/marketplace/plugins/x", None, {"status": "ok", "uninstalled": "x"}),
        ("GET", "/api/v1/marketplace/installed", None, {"installed": [], "total": 0}),
        ("POST", "/api/v1/marketplace/install", {"name": "x"}, {"installed": "x", "status": "ok"}),
        ("POST", "/api/v1/marketplace/install", {}, {"installed": "", "status": "ok"}),
        ("POST", "/api/v1/marketplace/install", {"name": 1}, {"installed": "", "status": "ok"}),
        (
            "POST",
            "/api/v1/marketplace/publish",
            {"name": "x"},
            {"published": "x", "status": "queued"},
        ),
        (
            "POST",
            "/api/v1/marketplace/publish",
            {"name": ["x"]},
            {"published": "", "status": "queued"},
        ),
        (
            "POST",
            "/api/v1/cloud/providers/aws/configure",
            {"region": "eu-west-1"},
            {"configured": "aws", "region": "eu-west-1", "status": "ok"},
        ),
        (
            "POST",
            "/api/v1/cloud/providers/moon/configure",
            {},
            {"configured": "moon", "region": None, "status": "ok"},
        ),
        (
            "POST",
            "/api/v1/cloud/providers/aws/configure",
            {"region": 3},
            {"configured": "aws", "region": None, "status": "ok"},
        ),
        (
            "GET",
            "/api/v1/cloud/providers/moon/status",
            None,
            {"connected": False, "provider": "moon", "status": "not_configured"},
        ),
        (
            "POST",
            "/api/v1/cloud/deploy",
            {},
            {"deployed": True, "message": "Deployment initiated", "provider": "aws"},
        ),
        (
            "POST",
            "/api/v1/cloud/deploy",
            {"provider": "gcp"},
            {"deployed": True, "message": "Deployment initiated", "provider": "gcp"},
        ),
        (
            "POST",
            "/api/v1/cloud/deploy",
            {"provider": 9},
            {"deployed": True, "message": "Deployment initiated", "provider": "aws"},
        ),
    ],
)
def test_constant_answers_and_acknowledgements(
    base_url: str, method: str, path: str, body: object, expected: object
) -> None:
    assert answer(base_url, method, path, body) == expected


def test_quotas_write_the_cost_figures_as_floating_point(base_url: str) -> None:
    assert httpx.get(base_url + "/api/v1/admin/quotas").text == QUOTAS_TEXT


def test_catalogues(base_url: str) -> None:
    configs = answer(base_url, "GET", "/api/v1/export/configs")["configs"]
    assert configs == [
        {
            "batch_size": batch,
            "enabled": False,
            "endpoint": "",
            "flush_interval_secs": interval,
            "target": name,
        }
        for name, (batch, interval) in EXPORT_TARGETS
    ]
    providers = answer(base_url, "GET", "/api/v1/cloud/providers")["providers"]
    assert providers == [
        {"name": name, "regions": regions, "status": "not_configured"}
        for name, regions in PROVIDERS
    ]


@pytest.mark.parametrize(
    "update, member, read",
    [
        ("/api/v1/auth/config", "config", "/api/v1/auth/config"),
        ("/api/v1/export/alerting", "alert_config", "/api/v1/export/alerting"),
        ("/api/v1/admin/quotas", "quotas", "/api/v1/admin/quotas"),
    ],
)
def test_settings_updates_are_echoed_and_not_kept(
    base_url: str, update: str, member: str, read: str
) -> None:
    before = httpx.get(base_url + read).text
    sent = {"mfa_required": True, "nested": [1, {"b": None}], "limit": 1.5}
    assert answer(base_url, "PUT", update, sent) == {"updated": True, member: sent}
    assert httpx.get(base_url + read).text == before


@pytest.mark.parametrize(
    "query, body, target",
    [
        ("?target=slack", {"target": "wandb", "enabled": True}, "slack"),
        ("", {"target": "wandb", "enabled": True}, "wandb"),
        ("", {"target": 5}, ""),
        ("", [], ""),
        ("?target=", {"target": "wandb"}, ""),
        ("?target=a%20b&other=1", {}, "a b"),
    ],
)
def test_export_config_update_takes_the_target_from_query_then_body(
    base_url: str, query: str, body: object, target: str
) -> None:
    assert answer(base_url, "PUT", "/api/v1/export/configs" + query, body) == {
        "config": body,
        "updated": target,
    }


@pytest.mark.parametrize(
    "method, path, content, headers, status",
    [
        ("POST", "/api/v1/admin/keys", b"{}", {"content-type": "text/plain"}, 415),
        ("POST", "/api/v1/admin/keys", b"{", {"content-type": "application/json"}, 400),
        ("PUT", "/api/v1/auth/config", b"", {}, 415),
        ("POST", "/api/v1/cloud/deploy", b"[1,", {"content-type": "application/json"}, 400),
        (
            "PUT",
            "/api/v1/export/configs?target=a&target=b",
            b"{}",
            {"content-type": "application/json"},
            400,
        ),
        ("GET", "/api/v1/marketplace/search?q=%zz", b"", {}, 400),
        ("GET", "/api/v1/marketplace/search?q=a&q=b", b"", {}, 400),
        ("GET", "/api/v1/auth/test", b"", {}, 405),
        ("POST", "/api/v1/admin/quotas", b"{}", {"content-type": "application/json"}, 405),
        ("DELETE", "/api/v1/admin/keys", b"", {}, 405),
        ("GET", "/api/v1/export/trigger", b"", {}, 405),
        # Routes that do not read their body take any.
        ("POST", "/api/v1/auth/test", b"not json", {"content-type": "text/plain"}, 200),
        ("POST", "/api/v1/export/test/slack", b"not json", {}, 200),
    ],
)
def test_client_errors(
    base_url: str, method: str, path: str, content: bytes, headers: dict, status: int
) -> None:
    response = httpx.request(method, base_url + path, content=content, headers=headers)
    assert response.status_code == status


def test_api_key_lifecycle_on_a_fresh_server(start_server) -> None:
    server = start_server(free_port())
    server.wait_started()
    base_url = f"http://127.0.0.1:{server.port}"
    keys_url = base_url + "/api/v1/admin/keys"
    assert httpx.get(keys_url).text == '{"keys":[],"total":0}'

    first = answer(base_url, "POST", "/api/v1/admin/keys", {})
    assert first["created"] is True
    record = first["key"]
    assert list(record) == ["created_at", "key", "name", "scopes"]
    assert record["name"] == "default" and record["scopes"] == []
    assert len(record["key"]) == 35 and KEY.match(record["key"]), record["key"]
    assert TIME.match(record["created_at"]), record["created_at"]

    cases = [
        ({"name": "ci", "scopes": ["read", 3, None, "write", ["x"]]}, "ci", ["read", "write"]),
        ({"name": 12, "scopes": "read"}, "default", []),
    ]
    records = [record]
    for body, name, scopes in cases:
        made = answer(base_url, "POST", "/api/v1/admin/keys", body)["key"]
        assert (made["name"], made["scopes"]) == (name, scopes)
        records.append(made)
    assert len({made["key"] for made in records}) == 3

    listing = httpx.get(keys_url).json()
    assert listing == {"keys": records, "total": 3}  # full key texts, oldest first

    # Revoking an unknown key answers the same and changes nothing; a known one is gone.
    for key, remaining in (("bk_unknown", records), (records[1]["key"], [records[0], records[2]])):
        assert answer(base_url, "DELETE", f"/api/v1/admin/keys/{key}") == {"revoked": key}
        assert httpx.get(keys_url).json() == {"keys": remaining, "total": len(remaining)}

    # Key texts are secrets: the log names the keys it issued and revoked, never their text.
    server.stop()
    output = "\n".join(server.read_rest())
    assert 'API key "ci" created' in output and 'API key "ci" revoked' in output
    assert not any(made["key"] in output for made in records)
