"""The examples run as they are (no network, no key) against a live dashboard, and what they
did is shown there."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import httpx
import pytest

import brask_sdk

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# (example, the issues it raises, how it was stopped, what must show in its output)
CASES = [
    ("langgraph_remote.py", {"loop"}, {"pause", "circuit_break"}, "'run_tests"),
    ("openai_agents_remote.py", {"secret_leak"}, None, "tools that ran: search_flights\n"),
]


@pytest.mark.parametrize(("example", "issues", "stops", "shown"), CASES)
def test_each_example_is_supervised_by_the_running_dashboard(
    base_url: str, example: str, issues: set[str], stops: set[str] | None, shown: str
):
    env = {k: v for k, v in os.environ.items() if k != "BRASK_TOKEN"}
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / example), "--server", base_url],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert shown in done.stdout, done.stdout
    assert "runs unsupervised" not in done.stderr, done.stderr
    session_id = re.search(r"#live\?id=([0-9a-f-]+)", done.stdout).group(1)

    kept = httpx.get(f"{base_url}/api/v1/sessions/{session_id}").json()
    assert kept["status"] == "completed"
    found = httpx.get(f"{base_url}/api/v1/sessions/{session_id}/issues").json()
    categories = {i["category"] for i in found["issues"]}
    assert issues <= categories, found
    stopped = re.search(r"stopped with: (\w+)", done.stdout).group(1)
    assert stopped in (stops or brask_sdk.STOPPING), done.stdout
