"""Who may use the dashboard: host names, origins and the token, against servers started as users
start them (the CLI, serve(), BRASK_TOKEN), through real clients (httpx, curl, websockets, the
hook command)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest
from server_process import ServerProcess, free_port, serving
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

TOKEN = "test-Token_" + "7" * 24
DOCUMENT = json.loads(
    (Path(__file__).resolve().parents[2] / "src/brask/server/assets/openapi.json").read_text()
)
# What a route needs, as docs/security.md says: nothing for the page and the way in, admin for
# the admin and auth routes, read for reads and write for the rest.
OPEN = {"/", "/style.css", "/app.js", "/js/{name}", "/api/v1/auth/token"}
RANK = {"read": 1, "write": 2, "admin": 3}


def environment(**variables: str) -> dict[str, str]:
    """This process's environment without BRASK_TOKEN, plus `variables`."""
    return {**{k: v for k, v in os.environ.items() if k != "BRASK_TOKEN"}, **variables}


def needed(method: str, path: str) -> str | None:
    if path in OPEN:
        return None
    if path.startswith(("/api/v1/admin/", "/api/v1/auth/")):
        return "admin"
    return "read" if method == "GET" else "write"


def bearer(credential: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {credential}"}


@pytest.fixture(scope="module")
def guarded() -> Iterator[str]:
    """A server started from the command line with --token; its base URL."""

    def command_line(port: int) -> str:
        return (
            "import sys; from brask_sdk.__main__ import main; "
            f"sys.exit(main(['serve', '--port', '{port}', '--token', '{TOKEN}']))"
        )

    with serving(command_line) as process:
        yield f"http://127.0.0.1:{process.port}"


@pytest.fixture(scope="module")
def keys(guarded: str) -> dict[str, str]:
    """An API key of each scope, issued with the server's token."""
    made = {}
    for scope in RANK:
        answer = httpx.post(
            guarded + "/api/v1/admin/keys",
            json={"name": f"access {scope}", "scopes": [scope]},
            headers=bearer(TOKEN),
        )
        assert answer.status_code == 200, answer.text
        made[scope] = answer.json()["key"]["key"]
    return made


def test_every_route_asks_for_the_token_or_a_key_with_its_scope(guarded: str, keys: dict) -> None:
    credentials = {"token": bearer(TOKEN), **{scope: bearer(key) for scope, key in keys.items()}}
    with httpx.Client(timeout=10) as client, httpx.Client(timeout=10) as page:
        signed_in = page.post(guarded + "/api/v1/auth/token", json={"token": TOKEN})
        assert signed_in.status_code == 200
        assert "HttpOnly; SameSite=Strict" in signed_in.headers["set-cookie"]
        for path, item in DOCUMENT["paths"].items():
            url = guarded + path.replace("{", "x-").replace("}", "")
            for method, operation in item.items():
                method = method.upper()
                body = {} if "requestBody" in operation else None
                need = needed(method, path)
                where = f"{method} {path}"
                bare = client.request(method, url, json=body)
                if need is None:
                    assert bare.status_code not in (401, 403), where
                    continue
                assert bare.status_code == 401, where
                assert bare.json()["error"].startswith("Authentication required"), where
                assert bare.headers["www-authenticate"] == 'Bearer realm="brask"'
                # The page's cookie stands for the token.
                assert page.request(method, url, json=body).status_code not in (401, 403), where
                for name, headers in credentials.items():
                    got = client.request(method, url, json=body, headers=headers)
                    if name == "token" or RANK[name] >= RANK[need]:
                        assert got.status_code not in (401, 403) and got.status_code < 500, (
                            where,
                            name,
                            got.text,
                        )
                    else:
                        assert got.status_code == 403, (where, name)
                        assert f'lacks the "{need}" scope' in got.json()["error"], (where, name)


def test_wrong_credentials_are_told_apart(guarded: str, keys: dict) -> None:
    url = guarded + "/api/v1/sessions"
    cases = [
        (bearer("not-the-token"), "Invalid token"),
        (bearer(TOKEN[:-1]), "Invalid token"),
        ({"Authorization": "Basic dXNlcjpwYXNz"}, "Malformed Authorization header"),
        ({"Cookie": "brask_token=guess"}, "Invalid token"),
    ]
    for headers, error in cases:
        answer = httpx.get(url, headers=headers)
        assert answer.status_code == 401, headers
        assert answer.json()["error"].startswith(error), headers
    # A revoked key stops working at once.
    doomed = httpx.post(
        guarded + "/api/v1/admin/keys", json={"scopes": ["read"]}, headers=bearer(keys["admin"])
    ).json()["key"]["key"]
    assert httpx.get(url, headers=bearer(doomed)).status_code == 200
    httpx.delete(f"{guarded}/api/v1/admin/keys/{doomed}", headers=bearer(keys["admin"]))
    assert httpx.get(url, headers=bearer(doomed)).status_code == 401


def test_streams_honour_the_token(guarded: str) -> None:
    created = httpx.post(
        guarded + "/api/v1/sessions",
        json={"turns": 1000, "event_interval_ms": 20},
        headers=bearer(TOKEN),
    ).json()
    stream_url = f"{guarded}/api/v1/sessions/{created['id']}/stream"
    assert httpx.get(stream_url).status_code == 401
    with httpx.stream("GET", stream_url, headers=bearer(TOKEN), timeout=10) as events:
        assert events.status_code == 200
        first = next(line for line in events.iter_lines() if line)
        assert first.startswith("data: {")

    ws_url = guarded.replace("http://", "ws://") + "/ws"
    with pytest.raises(InvalidStatus) as refused:
        connect(ws_url, open_timeout=10).close()
    assert refused.value.response.status_code == 401
    cookie = {"Cookie": f"brask_token={TOKEN}"}
    with connect(ws_url, additional_headers=cookie, open_timeout=10) as ws:
        ws.send(json.dumps({"action": "subscribe", "session_id": created["id"]}))
        assert json.loads(ws.recv(timeout=10))["event"] == "subscribed"
        assert "type" in json.loads(ws.recv(timeout=10))
    # A foreign page with the right cookie (it would not have it) is still refused.
    with pytest.raises(InvalidStatus) as refused:
        connect(ws_url, additional_headers=cookie, origin="http://evil.example").close()
    assert refused.value.response.status_code == 403
    httpx.delete(f"{guarded}/api/v1/sessions/{created['id']}", headers=bearer(TOKEN))


def test_curl_and_http2_send_the_token_like_any_client(guarded: str) -> None:
    def curl(*args: str) -> str:
        done = subprocess.run(
            [
                "curl",
                "-s",
                "-o",
                "/dev/null",
                "-w",
                "%{http_code}",
                *args,
                guarded + "/api/v1/status",
            ],
            capture_output=True,
            text=True,
            timeout=30,
        )
        return done.stdout

    assert curl() == "401"
    assert curl("-H", f"Authorization: Bearer {TOKEN}") == "200"
    assert curl("--http2-prior-knowledge", "-H", f"Authorization: Bearer {TOKEN}") == "200"
    assert curl("--http2-prior-knowledge", "-H", "Host: evil.example") == "421"


def test_a_rebound_name_is_refused_and_loopback_names_are_not(base_url: str) -> None:
    url = base_url + "/api/v1/sessions"
    for host in ("evil.example", "evil.example:3000", "localhost.evil.example", "x"):
        answer = httpx.get(url, headers={"Host": host})
        assert answer.status_code == 421, host
        assert answer.json()["error"].startswith("Host not allowed"), host
    port = base_url.rsplit(":", 1)[1]
    for host in (f"localhost:{port}", f"127.0.0.1:{port}", f"[::1]:{port}", "127.0.0.2"):
        assert httpx.get(url, headers={"Host": host}).status_code == 200, host
    # The page itself is not given to a rebound name either.
    assert httpx.get(base_url + "/", headers={"Host": "evil.example"}).status_code == 421


def test_foreign_origins_get_nothing_and_change_nothing(base_url: str) -> None:
    before = httpx.get(base_url + "/api/v1/sessions").json()["total"]
    evil = {"Origin": "http://evil.example"}
    read = httpx.get(base_url + "/api/v1/sessions", headers=evil)
    assert read.status_code == 200 and "access-control-allow-origin" not in read.headers
    for method in ("POST", "PUT", "DELETE"):
        refused = httpx.request(method, base_url + "/api/v1/sessions", json={}, headers=evil)
        assert refused.status_code == 403, method
        assert refused.json()["error"].startswith("Origin not allowed"), method
        assert "access-control-allow-origin" not in refused.headers
    assert httpx.get(base_url + "/api/v1/sessions").json()["total"] == before
    # A local development front-end keeps working.
    local = {"Origin": "http://localhost:5173"}
    created = httpx.post(base_url + "/api/v1/sessions", json={"turns": 0}, headers=local)
    assert created.status_code == 200
    assert created.headers["access-control-allow-origin"] == "http://localhost:5173"


def test_serve_refuses_options_it_cannot_use() -> None:
    cases = [
        ("host='0.0.0.0'", "Refusing to listen on 0.0.0.0 without a token"),
        ("host='localhost'", "not an IP address to listen on"),
        ("token='two words'", "the token must be a Bearer token"),
        ("token=''", "argument 'token': empty"),
        ("allow_origins=['evil.example']", 'not an origin: "evil.example"'),
        ("allow_hosts=['dash.example:80']", "not a host name"),
    ]
    for options, message in cases:
        code = (
            f"import brask_sdk\ntry:\n brask_sdk.serve(0, {options})\n"
            "except ValueError as e: print(e)"
        )
        done = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0 and message in done.stdout, (options, done.stdout, done.stderr)
        # Nothing started: not even the start lines.
        assert "Starting Brask server" not in done.stdout


def test_the_cli_refuses_to_listen_off_loopback_without_a_token() -> None:
    done = subprocess.run(
        [sys.executable, "-m", "brask_sdk", "serve", "--host", "0.0.0.0", "--port", "0"],
        capture_output=True,
        text=True,
        timeout=60,
        env=environment(),
    )
    assert done.returncode == 1
    assert done.stderr.startswith("error: Refusing to listen on 0.0.0.0 without a token")


def test_brask_token_guards_a_server_started_from_python(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("BRASK_TOKEN", TOKEN)
    with serving() as process:
        url = f"http://127.0.0.1:{process.port}/api/v1/health"
        assert httpx.get(url).status_code == 401
        assert httpx.get(url, headers=bearer(TOKEN)).status_code == 200
        # Said once at start-up, before the banner.
        assert any("the API asks for a token" in line for line in process.lines), process.lines


def test_a_server_on_the_ipv6_loopback_answers_the_hook_command() -> None:
    port = free_port()
    process = ServerProcess(port, f"import brask_sdk; brask_sdk.serve({port}, host='::1')")
    try:
        banner = process.wait_for(lambda line: line.startswith("  http://"))
        assert banner == f"  http://[::1]:{port}"
        done = subprocess.run(
            [sys.executable, "-m", "brask_sdk", "hook", "claude-code", "--fail-closed"]
            + ["--server", f"http://[::1]:{port}"],
            input=json.dumps({"session_id": "v6", "hook_event_name": "SessionStart"}),
            capture_output=True,
            text=True,
            timeout=30,
            env=environment(),
        )
        # The hook names the server "[::1]:port", which the server takes as its own.
        assert (done.returncode, done.stderr, done.stdout.strip()) == (0, "", "{}")
    finally:
        process.stop()


def test_the_hook_command_sends_the_token(guarded: str) -> None:
    hook_input = json.dumps({"session_id": "access-hook", "hook_event_name": "SessionStart"})

    def hook(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "brask_sdk", "hook", "claude-code", "--server", guarded, *args],
            input=hook_input,
            capture_output=True,
            text=True,
            timeout=30,
            env=environment(**(env or {})),
        )

    without = hook("--fail-closed")
    assert without.returncode == 2
    assert "answered 401: Authentication required" in without.stderr
    for done in (hook("--token", TOKEN), hook(env={"BRASK_TOKEN": TOKEN})):
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert json.loads(done.stdout) == {}
    bad = hook("--token", "two words", "--fail-closed")
    assert bad.returncode == 2 and "Bearer token" in bad.stderr
