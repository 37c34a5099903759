"""The OpenAPI document: served as kept in the repository, and schemathesis against a live server
from it (no 5xx, no answer outside its documented status codes, content types and schemas)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import httpx
import pytest

DOCUMENT = Path(__file__).resolve().parents[2] / "src/brask/server/assets/openapi.json"
CONFIG = Path(__file__).resolve().parent / "schemathesis.toml"
# Test cases per operation: a short run here, a long one from `make fuzz`.
EXAMPLES = int(os.environ.get("BRASK_SCHEMATHESIS_EXAMPLES", "5"))
# Checks that do not fit this API by design: routes answer 200 with an "error" member for what
# does not exist (so a deleted resource is not a 404), members of the wrong type take their
# defaults (so ill-typed bodies are accepted), and there is no authentication.
EXCLUDED_CHECKS = "negative_data_rejection,use_after_free,ensure_resource_availability,ignored_auth"


def test_served_document_is_the_repository_file(base_url: str) -> None:
    answer = httpx.get(f"{base_url}/api/v1/openapi.json")
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    assert answer.json() == json.loads(DOCUMENT.read_text())


@pytest.mark.slow
def test_schemathesis_finds_no_fault(server, base_url: str, tmp_path: Path) -> None:
    command = [
        str(Path(sys.executable).parent / "schemathesis"),
        f"--config-file={CONFIG}",
        "run",
        f"{base_url}/api/v1/openapi.json",
        f"--url={base_url}",
        "--checks=all",
        f"--exclude-checks={EXCLUDED_CHECKS}",
        # Coverage: the boundaries of every parameter and body; fuzzing: random valid requests.
        "--phases=coverage,fuzzing",
        f"--max-examples={EXAMPLES}",
        "--workers=2",
        # The WebSocket route is checked by its own suite: an upgrade is not a request/answer.
        "--exclude-path=/ws",
        "--request-timeout=30",
        "--no-color",
        "--generation-database=none",
        "--report=junit",
        f"--report-dir={tmp_path}",
    ]
    run = subprocess.run(command, capture_output=True, text=True, timeout=1800, check=False)
    assert run.returncode == 0, run.stdout[-8000:] + run.stderr[-2000:]
    # The server is still up and answering after everything it was sent.
    assert server.process.poll() is None
    assert httpx.get(f"{base_url}/api/v1/health").status_code == 200
