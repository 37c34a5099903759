"""Alert webhooks and session budgets against a running server and a local receiver."""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest
from server_process import free_port, serving

LEAK = "OPENAI_API_KEY=sk-proj-Q7x2mWb9TzLk4RvN8pHc3YdJfE6gAa1s\n"
HOOK = "/api/v1/hooks/claude-code"


class Receiver(ThreadingHTTPServer):
    """A webhook receiver on a free loopback port: answers with the next scripted status (the
    last one repeats) and keeps every body it got."""

    daemon_threads = True

    def __init__(self, statuses: list[int] | None = None) -> None:
        super().__init__(("127.0.0.1", 0), ReceiverHandler)
        self.statuses = list(statuses or [200])
        self.bodies: list[dict] = []
        self.got = threading.Condition()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/hook"

    def wait_for(self, count: int, timeout: float) -> list[dict]:
        with self.got:
            self.got.wait_for(lambda: len(self.bodies) >= count, timeout)
            return list(self.bodies)


class ReceiverHandler(BaseHTTPRequestHandler):
    server: Receiver

    def do_POST(self) -> None:  # noqa: N802 (the name http.server calls)
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self.server.got:
            self.server.bodies.append(body)
            statuses = self.server.statuses
            status = statuses.pop(0) if len(statuses) > 1 else statuses[0]
            self.server.got.notify_all()
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args) -> None:
        pass


@pytest.fixture
def receiver() -> Iterator[Receiver]:
    made = Receiver()
    threading.Thread(target=made.serve_forever, daemon=True).start()
    yield made
    made.shutdown()
    made.server_close()


def served(**options) -> object:
    args = "".join(f", {name}={value!r}" for name, value in options.items())
    return serving(lambda port: f"import brask_sdk; brask_sdk.serve({port}{args})")


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with served(session_budget_usd=1.0, daily_budget_usd=50.0) as process:
        yield f"http://127.0.0.1:{process.port}"


def add_rule(base_url: str, **rule) -> dict:
    response = httpx.post(base_url + "/api/v1/alerts/rules", json=rule)
    assert response.status_code == 200, response.text
    return response.json()["rule"]


def external_session(base_url: str, **body) -> str:
    response = httpx.post(
        base_url + "/api/v1/sessions", json={"source": "external", "task": "ship it", **body}
    )
    assert response.status_code == 200, response.text
    return response.json()["id"]


def feed(base_url: str, session_id: str, events: list[dict]) -> dict:
    response = httpx.post(f"{base_url}/api/v1/sessions/{session_id}/events", json=events)
    assert response.status_code == 200, response.text
    return response.json()


def leaked_key() -> list[dict]:
    return [
        {"type": "tool_call_start", "tool": "Bash", "args": {"command": "cat .env"}},
        {"type": "tool_call_end", "tool": "Bash", "result": {"content": LEAK}},
    ]


def model_call(input_tokens: int, model: str = "gpt-4o") -> dict:
    return {
        "type": "token_usage",
        "input": input_tokens,
        "output": 0,
        "cache_read": 0,
        "cache_write": 0,
        "model": model,
    }


def deliveries(base_url: str, session_id: str) -> list[dict]:
    answer = httpx.get(base_url + "/api/v1/alerts/deliveries?limit=1000").json()
    return [d for d in answer["deliveries"] if d["session_id"] == session_id]


def remove_rules(base_url: str) -> None:
    for rule in httpx.get(base_url + "/api/v1/alerts/rules").json()["rules"]:
        httpx.delete(f"{base_url}/api/v1/alerts/rules/{rule['id']}")


def test_a_leaked_key_reaches_the_receiver_with_the_documented_body(
    base_url: str, receiver: Receiver
) -> None:
    rule = add_rule(base_url, url=receiver.url, on=["issue"], categories=["secret_leak"])
    try:
        session_id = external_session(base_url, agent_id="coder")
        feed(base_url, session_id, leaked_key())
        bodies = receiver.wait_for(1, timeout=2.0)
        assert len(bodies) == 1, "no alert within 2 seconds"
        body = bodies[0]
        assert body["session_id"] == session_id
        assert body["kind"] == "issue"
        assert body["task"] == "ship it"
        assert body["agent_id"] == "coder"
        assert body["at"].endswith("Z")
        assert body["link"] == f"{base_url}/#live?id={session_id}"
        assert body["issue"]["category"] == "secret_leak"
        assert body["issue"]["severity"] == "Critical"
        assert "sk-proj-Q7x2mWb9TzLk4RvN8pHc3YdJfE6gAa1s" not in json.dumps(body)
        # Repeats of the same cause in the same session within the window are not sent again.
        feed(base_url, session_id, leaked_key())
        time.sleep(0.5)
        assert len(receiver.bodies) == 1
        [delivery] = deliveries(base_url, session_id)
        assert delivery["status"] == "delivered"
        assert (delivery["attempts"], delivery["http_status"]) == (1, 200)
        assert delivery["rule_id"] == rule["id"]
    finally:
        remove_rules(base_url)


def test_slack_format_is_one_readable_text(base_url: str, receiver: Receiver) -> None:
    add_rule(base_url, url=receiver.url, format="slack", on=["issue"], min_severity="Critical")
    try:
        session_id = external_session(base_url, task="deploy <prod> & tell")
        feed(base_url, session_id, leaked_key())
        [body] = receiver.wait_for(1, timeout=5.0)
        assert list(body) == ["text"]
        text = body["text"]
        assert text.startswith(f"[brask] issue in session {session_id}")
        assert "Task: deploy &lt;prod&gt; &amp; tell" in text
        assert f"{base_url}/#live?id={session_id}" in text
    finally:
        remove_rules(base_url)


@pytest.mark.parametrize(
    ("body", "member"),
    [
        ({}, "url"),
        ({"format": "json"}, "url"),
        ({"url": "ftp://example.test/in"}, "url"),
        ({"url": "javascript:alert(1)"}, "url"),
        ({"url": "http://example.test/", "min_severity": "Fatal"}, "min_severity"),
        ({"url": "http://example.test/", "on": ["issue", "weather"]}, "on"),
        ({"url": "http://example.test/", "format": "teams"}, "format"),
        ({"url": "http://example.test/", "categories": ["nope"]}, "categories"),
    ],
)
def test_bad_rule_bodies_get_400_naming_the_member(base_url: str, body: dict, member: str) -> None:
    response = httpx.post(base_url + "/api/v1/alerts/rules", json=body)
    assert response.status_code == 400
    assert response.json()["member"] == member
    assert response.json()["error"].startswith(member + ": ")
    assert httpx.get(base_url + "/api/v1/alerts/rules").json()["count"] == 0


def test_rules_are_listed_and_removed(base_url: str) -> None:
    rule = add_rule(base_url, url="http://127.0.0.1:9/in")
    assert rule["on"] == ["issue", "stop", "deny", "budget", "failed"]
    assert rule["min_severity"] == "Warning"
    listed = httpx.get(base_url + "/api/v1/alerts/rules").json()
    assert listed == {"rules": [rule], "count": 1}
    assert httpx.delete(f"{base_url}/api/v1/alerts/rules/{rule['id']}").json() == {
        "removed": rule["id"]
    }
    again = httpx.delete(f"{base_url}/api/v1/alerts/rules/{rule['id']}")
    assert again.status_code == 404
    assert httpx.get(base_url + "/api/v1/alerts/rules").json()["count"] == 0


def test_a_dead_receiver_fails_after_its_retries_and_the_server_goes_on(base_url: str) -> None:
    dead = f"http://127.0.0.1:{free_port()}/hook"
    add_rule(base_url, url=dead, on=["issue"])
    try:
        session_id = external_session(base_url)
        feed(base_url, session_id, leaked_key())
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            # Other routes answer while the delivery waits between its attempts.
            assert httpx.get(base_url + "/api/v1/health", timeout=2).status_code == 200
            found = deliveries(base_url, session_id)
            if found and found[0]["status"] == "failed":
                break
            time.sleep(0.2)
        [delivery] = deliveries(base_url, session_id)
        assert delivery["status"] == "failed"
        assert delivery["attempts"] == 4
        assert delivery["last_error"].startswith("connect: ")
        assert delivery["http_status"] is None
    finally:
        remove_rules(base_url)


def test_a_hook_session_over_its_budget_is_stopped_until_resumed(
    base_url: str, receiver: Receiver
) -> None:
    add_rule(base_url, url=receiver.url, on=["budget"])
    try:
        session_id = "budget-hook-session"
        call = {
            "session_id": session_id,
            "hook_event_name": "PreToolUse",
            "tool_name": "Bash",
            "tool_input": {"command": "ls"},
        }
        assert httpx.post(base_url + HOOK, json=call).json() == {}
        # The agent's model calls reach the same session through the events route: $1.25 at
        # gpt-4o's $2.50 per million input tokens, over the server's $1.00 per session.
        under = feed(base_url, session_id, [model_call(100_000)])
        assert under["interventions"] == []
        over = feed(base_url, session_id, [model_call(400_000)])
        stop = {
            "type": "circuit_break",
            "reason": "budget of $1.00 reached: $1.25 spent in 2 model calls",
        }
        assert [{k: i[k] for k in ("type", "reason")} for i in over["interventions"]] == [stop]
        denied = httpx.post(base_url + HOOK, json=call).json()["hookSpecificOutput"]
        assert denied["permissionDecision"] == "deny"
        assert denied["permissionDecisionReason"] == stop["reason"]
        [alert] = receiver.wait_for(1, timeout=5.0)
        assert alert["kind"] == "budget"
        assert alert["intervention"] == stop

        detail = httpx.get(f"{base_url}/api/v1/sessions/{session_id}").json()
        budget = detail["budget"]
        assert (budget["limit_usd"], budget["spent_usd"], budget["model_calls"]) == (1.0, 1.25, 2)
        assert budget["stopped"] is True

        httpx.post(f"{base_url}/api/v1/sessions/{session_id}/resume").raise_for_status()
        assert httpx.post(base_url + HOOK, json=call).json() == {}
        again = feed(base_url, session_id, [model_call(1_000)])
        assert [i["type"] for i in again["interventions"]] == ["circuit_break"]
        assert (
            httpx.post(base_url + HOOK, json=call).json()["hookSpecificOutput"][
                "permissionDecision"
            ]
            == "deny"
        )
    finally:
        remove_rules(base_url)


def test_a_session_budget_of_its_own_and_unpriced_models(base_url: str) -> None:
    session_id = external_session(base_url, budget_usd=5.0, budget_tokens=10_000)
    answer = feed(base_url, session_id, [model_call(6_000, "my-local-llm")])
    assert answer["interventions"] == []
    answer = feed(base_url, session_id, [model_call(6_000, "my-local-llm")])
    assert [i["reason"] for i in answer["interventions"]] == [
        "token budget of 10000 reached: 12000 tokens used in 2 model calls"
    ]
    budget = httpx.get(f"{base_url}/api/v1/sessions/{session_id}").json()["budget"]
    assert budget["unpriced_models"] == ["my-local-llm"]
    assert budget["spent_usd"] == 0
    kept = httpx.get(f"{base_url}/api/v1/sessions/{session_id}/interventions").json()
    assert [(i["source"], i["cycle"]) for i in kept["interventions"]] == [("budget", None)]


@pytest.mark.parametrize(
    ("body", "member"),
    [
        ({"source": "external", "budget_usd": -1}, "budget_usd"),
        ({"source": "external", "budget_usd": "5"}, "budget_usd"),
        ({"source": "external", "budget_tokens": 1.5}, "budget_tokens"),
        ({"source": "external", "budget_tokens": 0}, "budget_tokens"),
        ({"source": "mock", "budget_usd": 5}, "budget_usd"),
    ],
)
def test_bad_budgets_get_400_naming_the_member(base_url: str, body: dict, member: str) -> None:
    response = httpx.post(base_url + "/api/v1/sessions", json=body)
    assert response.status_code == 400
    assert response.json()["member"] == member


def test_the_daily_budget_counts_every_session() -> None:
    with served(daily_budget_usd=2.0) as process:
        url = f"http://127.0.0.1:{process.port}"
        first = external_session(url)
        second = external_session(url)
        assert feed(url, first, [model_call(500_000)])["interventions"] == []  # $1.25
        crossed = feed(url, second, [model_call(500_000)])  # $2.50 today
        assert [i["reason"] for i in crossed["interventions"]] == [
            "daily budget of $2.00 reached: $2.50 spent today across all sessions"
        ]
        # The first session is over the day's limit too at its next model call.
        later = feed(url, first, [model_call(10)])
        assert [i["type"] for i in later["interventions"]] == ["circuit_break"]


def test_https_receivers_are_verified(tmp_path, monkeypatch) -> None:
    """An https receiver with a certificate the server trusts gets the alert; the same receiver
    is refused while its certificate is not trusted."""
    import ssl
    import subprocess

    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True,
    )  # fmt: skip
    receiver = Receiver()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    receiver.socket = tls.wrap_socket(receiver.socket, server_side=True)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    url = receiver.url.replace("http://", "https://")
    try:
        for trusted in (False, True):
            if trusted:
                monkeypatch.setenv("SSL_CERT_FILE", str(cert))
            with served() as process:
                base = f"http://127.0.0.1:{process.port}"
                add_rule(base, url=url, on=["issue"])
                session_id = external_session(base)
                feed(base, session_id, leaked_key())
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline:
                    found = deliveries(base, session_id)
                    if found and found[0]["status"] in ("delivered", "failed"):
                        break
                    time.sleep(0.1)
                [delivery] = deliveries(base, session_id)
            if trusted:
                assert delivery["status"] == "delivered", delivery
                assert receiver.bodies[-1]["session_id"] == session_id
            else:
                assert delivery["status"] == "failed"
                assert delivery["last_error"].startswith("tls: "), delivery
                assert receiver.bodies == []
    finally:
        receiver.shutdown()
        receiver.server_close()
