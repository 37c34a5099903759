"""Tool calls held for a person, through a real server: the hook command waits while the call is
held and prints what the person decided; serve() refuses approval settings it cannot use."""

from __future__ import annotations

import json
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import httpx
import pytest
from server_process import serving

import brask_sdk

PUSH = "git push origin main"


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    script = (
        "import brask_sdk; brask_sdk.serve({}, approve=['Bash:git push*'], approval_timeout={})"
    )
    with serving(lambda port: script.format(port, 30)) as process:
        yield f"http://127.0.0.1:{process.port}"


def pre_bash(session: str, command: str) -> dict:
    return {
        "session_id": session,
        "hook_event_name": "PreToolUse",
        "cwd": ".",
        "tool_name": "Bash",
        "tool_input": {"command": command},
    }


def hook_command(base_url: str, hook_input: dict) -> subprocess.Popen[bytes]:
    """The hook command as the assistant runs it, its input written and closed."""
    process = subprocess.Popen(
        [sys.executable, "-m", "brask_sdk", "hook", "claude-code", "--server", base_url],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdin is not None
    process.stdin.write(json.dumps(hook_input).encode())
    process.stdin.close()
    return process


def waiting(base_url: str, session: str) -> list[dict]:
    """The session's held calls, once there is one."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        listed = httpx.get(f"{base_url}/api/v1/approvals", params={"session": session}).json()
        if listed["approvals"]:
            return listed["approvals"]
        time.sleep(0.05)
    raise AssertionError(f"no call of {session} held")


@pytest.mark.parametrize(
    ("decision", "answered", "reason"),
    [
        ("approve", "allow", "approved from the dashboard: release day"),
        ("deny", "deny", "denied from the dashboard: release day"),
    ],
)
def test_the_hook_command_waits_for_the_person_past_its_usual_budget(
    base_url: str, decision: str, answered: str, reason: str
):
    session = f"cli-{decision}"
    process = hook_command(base_url, pre_bash(session, PUSH))
    held = waiting(base_url, session)[0]
    assert held["subject"] == f"Bash:{PUSH}"
    # Longer than the command's 2 s budget for other calls: it must still be waiting.
    time.sleep(2.5)
    assert process.poll() is None
    said = httpx.post(
        f"{base_url}/api/v1/approvals/{held['id']}",
        json={"decision": decision, "reason": "release day"},
    )
    assert said.status_code == 200, said.text
    assert process.wait(timeout=10) == 0
    assert process.stdout is not None
    out = process.stdout.read()
    answer = json.loads(out)["hookSpecificOutput"]
    assert (answer["permissionDecision"], answer["permissionDecisionReason"]) == (answered, reason)
    decisions = httpx.get(f"{base_url}/api/v1/sessions/{session}/interventions").json()
    assert decisions["decisions"][-1]["decided_by"] == "dashboard"


def test_a_call_no_pattern_names_is_answered_at_once(base_url: str):
    process = hook_command(base_url, pre_bash("cli-free", "git status"))
    assert process.wait(timeout=10) == 0
    assert process.stdout is not None
    out = process.stdout.read()
    assert json.loads(out) == {}
    assert httpx.get(f"{base_url}/api/v1/approvals").json()["count"] == 0


def test_stopping_the_server_answers_a_held_call_ask():
    script = "import brask_sdk; brask_sdk.serve({}, approve=['Bash:git push*'])"
    with serving(lambda port: script.format(port)) as server:
        url = f"http://127.0.0.1:{server.port}"
        answers: list[dict] = []
        call = threading.Thread(
            target=lambda: answers.append(
                httpx.post(
                    f"{url}/api/v1/hooks/claude-code", json=pre_bash("s", PUSH), timeout=30
                ).json()
            )
        )
        call.start()
        waiting(url, "s")
        server.interrupt()
        call.join(timeout=10)
    answer = answers[0]["hookSpecificOutput"]
    assert answer["permissionDecision"] == "ask"
    assert "stopping" in answer["permissionDecisionReason"]


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"approve": [""]}, ValueError, "argument 'approve': approval pattern: empty"),
        ({"approve": ["Bash"] * 101}, ValueError, "approval patterns: more than 100"),
        ({"approve": "Bash:*"}, TypeError, "approve"),
        ({"approval_timeout": -1}, ValueError, "between 0 (hold nothing) and 3600 seconds"),
        ({"approval_timeout": 3601}, ValueError, "between 0 (hold nothing) and 3600 seconds"),
        ({"approval_timeout": float("nan")}, ValueError, "approval_timeout"),
        ({"approval_timeout": "50"}, TypeError, "expected int or float, got str"),
        ({"approval_timeout": True}, TypeError, "expected int or float, got bool"),
    ],
)
def test_serve_refuses_approval_settings_it_cannot_use(options: dict, error: type, message: str):
    with pytest.raises(error) as raised:
        brask_sdk.serve(0, **options)
    assert message in str(raised.value)
