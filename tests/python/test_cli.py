"""The command-line interface, run as a user would: python -m brask_sdk."""

import json
import subprocess
import sys
import time

import httpx
import pytest
from project_version import VERSION
from server_process import free_port


def cli(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "brask_sdk", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_run_prints_the_result():
    done = cli("run", "fix it", "--preset", "langgraph", "--turns", "4")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("HarnessRunResult(agent_id='py-agent', success=true, obs=9,")


def test_run_json_and_dry_run():
    done = cli("run", "fix it", "--dry-run", "--json")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["observation_count"] == 9
    assert result["intervention_count"] == 0


@pytest.mark.parametrize(
    ("command", "first", "count"),
    [("presets", "solo", 31), ("detectors", "loop", 16), ("observers", "token", 12),
     ("strategies", "nudge", 14)],
)  # fmt: skip
def test_lists(command, first, count):
    done = cli(command)
    assert done.returncode == 0
    lines = done.stdout.split()
    assert lines[0] == first and len(lines) == count


def test_version():
    assert cli("version").stdout.strip() == VERSION


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("run", "t", "--turns", "-1"), "must be between 0 and 4294967295"),
        (("run", "t", "--turns", "many"), "not a whole number"),
        (("run",), "TASK"),
        (("frobnicate",), "invalid choice"),
        (("serve", "--port", "70000"), "must be between 0 and 65535"),
        (("serve", "--session-max-mb", "0"), "must be between 1 and 1048576"),
        (("serve", "--session-max-mb", "1.5"), "not a whole number of MiB"),
        (("serve", "--session-idle-minutes", "-2"), "must be between 0 (never) and 525600"),
        (("serve", "--session-idle-minutes", "nan"), "must be between 0 (never) and 525600"),
        (("serve", "--session-idle-minutes", "soon"), "not a number of minutes"),
        (("serve", "--approval-timeout", "-1"), "must be between 0 (hold nothing) and 3600"),
        (("serve", "--approval-timeout", "soon"), "not a number of seconds"),
        (("serve", "--approve", ""), "argument --approve: empty"),
        (("serve", "--approve", "Bash:ls\n"), "has a control character"),
        (("serve", *["--approve", "Bash"] * 101), "at most 100 patterns"),
    ],
)
def test_bad_input_is_a_clear_error(args, message):
    done = cli(*args)
    assert done.returncode == 2
    assert message in done.stderr


def test_help_texts():
    done = cli("run", "--help")
    assert done.returncode == 0
    assert "--preset" in done.stdout and "--dry-run" in done.stdout


def test_serve_takes_the_session_settings(start_server):
    """The byte budget and the idle end reach the server: a session fed 3 MB keeps 1 MiB, and one
    left alone ends as cancelled."""
    port = free_port()
    argv = ["serve", "--port", str(port), "--session-max-mb", "1", "--session-idle-minutes", "0.02"]
    server = start_server(port, f"from brask_sdk.__main__ import main; main({argv!r})")
    base = f"http://127.0.0.1:{server.wait_started()}/api/v1/sessions"
    fed = httpx.post(base, json={"source": "external"}).json()["id"]
    left = httpx.post(base, json={"source": "external"}).json()["id"]
    for k in range(3):
        events = [{"type": "thinking_delta", "text": chr(97 + k) * 100_000}] * 9
        assert httpx.post(f"{base}/{fed}/events", json=events).status_code == 200
    detail = httpx.get(f"{base}/{fed}").json()
    assert detail["event_bytes"] <= 2**20 < 3 * 900_000
    assert detail["dropped_event_count"] > 0
    deadline = time.monotonic() + 20
    while httpx.get(f"{base}/{left}").json()["status"] != "cancelled":
        assert time.monotonic() < deadline, "the idle session did not end"
        time.sleep(0.1)
