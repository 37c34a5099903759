"""The hook command: hand one coding-assistant hook call to the dashboard server.

``python -m brask_sdk hook claude-code`` reads the hook input (one JSON object) from stdin, posts
it to the running dashboard server and prints the server's answer on stdout for the assistant to
act on. It never breaks the assistant by accident: when the server cannot be reached or does not
answer within the budget, it prints one warning line on stderr and exits 0, so the assistant goes
on unsupervised (fail open). With ``fail_closed`` it exits 2 with the reason on stderr instead,
which makes the assistant refuse the call.

Only the standard library is used, so the command starts quickly.
"""

from __future__ import annotations

import http.client
import json
import threading
import urllib.parse
from typing import Any, BinaryIO, TextIO

ASSISTANTS = ("claude-code",)
DEFAULT_SERVER = "http://127.0.0.1:3000"
BUDGET_SECONDS = 2.0
# The dashboard takes request bodies up to 1 MiB; inputs above this are shrunk to fit.
MAX_BODY_BYTES = 900 * 1024
EXIT_FAIL_CLOSED = 2
_CUT_MARK = "... [{} bytes cut]"


class HookFailure(Exception):
    """The server could not give an answer; the message says why, in one line."""


def hook_route(server: str, assistant: str) -> tuple[str, int, str, bool]:
    """(host, port, path, https) of the hook route on ``server``; ValueError for a bad URL."""
    parts = urllib.parse.urlsplit(server)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"not an http:// or https:// URL: {server!r}")
    https = parts.scheme == "https"
    port = parts.port or (443 if https else 80)
    path = parts.path.rstrip("/") + f"/api/v1/hooks/{assistant}"
    return parts.hostname, port, path, https


def _shrink(value: Any, longest: int) -> Any:
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogatepass")
        if len(data) <= longest:
            return value
        head = data[:longest].decode("utf-8", "ignore")
        return head + _CUT_MARK.format(len(data) - len(head.encode("utf-8", "surrogatepass")))
    if isinstance(value, dict):
        return {key: _shrink(item, longest) for key, item in value.items()}
    if isinstance(value, list):
        return [_shrink(item, longest) for item in value]
    return value


def fit_body(raw: bytes, limit: int = MAX_BODY_BYTES) -> bytes:
    """The body to post: the input as it came, or, when it is JSON larger than ``limit``, the same
    document with its long texts cut (a 10 MB file written by a tool still shows as a call)."""
    if len(raw) <= limit:
        return raw
    try:
        document = json.loads(raw)
    except ValueError:
        return raw  # the server says what is wrong with it
    longest = 64 * 1024
    while longest >= 64:
        body = json.dumps(_shrink(document, longest), ensure_ascii=False).encode()
        if len(body) <= limit:
            return body
        longest //= 4
    return raw


def _post(
    host: str, port: int, path: str, https: bool, body: bytes, timeout: float
) -> tuple[int, bytes]:
    connection_type = http.client.HTTPSConnection if https else http.client.HTTPConnection
    connection = connection_type(host, port, timeout=timeout)
    try:
        connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def ask_server(server: str, assistant: str, body: bytes, budget: float = BUDGET_SECONDS) -> str:
    """The server's answer to one hook input, as compact JSON text; HookFailure otherwise."""
    try:
        host, port, path, https = hook_route(server, assistant)
    except ValueError as error:
        raise HookFailure(str(error)) from None

    outcome: dict[str, Any] = {}

    def call() -> None:
        try:
            outcome["answer"] = _post(host, port, path, https, body, budget)
        except TimeoutError:
            outcome["timed_out"] = True
        except (OSError, http.client.HTTPException) as error:
            outcome["error"] = error

    # The budget holds for the whole exchange, however slowly the server trickles its answer.
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(budget)
    if worker.is_alive() or "timed_out" in outcome:
        raise HookFailure(f"no answer from {server} within {budget:g} s")
    if "error" in outcome:
        failed = outcome["error"]
        reason = getattr(failed, "strerror", None) or str(failed) or type(failed).__name__
        raise HookFailure(f"cannot reach {server}: {reason}")
    status, data = outcome["answer"]
    try:
        answer = json.loads(data)
    except ValueError:
        answer = None
    if status != 200:
        said = answer.get("error") if isinstance(answer, dict) else None
        raise HookFailure(f"{server} answered {status}" + (f": {said}" if said else ""))
    if not isinstance(answer, dict):
        raise HookFailure(f"{server} answered with something other than a JSON object")
    return json.dumps(answer, separators=(",", ":"), ensure_ascii=False)


def run_hook(
    assistant: str,
    server: str,
    fail_closed: bool,
    stdin: BinaryIO,
    stdout: TextIO,
    stderr: TextIO,
    budget: float = BUDGET_SECONDS,
) -> int:
    """Reads the hook input, prints the answer; returns the exit status for the assistant."""
    try:
        answer = ask_server(server, assistant, fit_body(stdin.read()), budget)
    except HookFailure as failure:
        if fail_closed:
            print(f"brask hook: {failure}; refusing (--fail-closed)", file=stderr)
            return EXIT_FAIL_CLOSED
        print(f"brask hook: {failure}; going on unsupervised", file=stderr)
        return 0
    print(answer, file=stdout)
    return 0
