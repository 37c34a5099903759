"""The hook command: hand one coding-assistant hook call to the dashboard server.

``python -m brask_sdk hook claude-code`` reads the hook input (one JSON object) from stdin, posts
it to the running dashboard server and prints the server's answer on stdout for the assistant to
act on. It never breaks the assistant by accident: when the server cannot be reached or does not
answer within the budget, it prints one warning line on stderr and exits 0, so the assistant goes
on unsupervised (fail open); a call about to run may wait longer, while a person decides on the
dashboard (``APPROVAL_BUDGET_SECONDS``). With ``fail_closed`` it exits 2 with the reason on stderr
instead, which makes the assistant refuse the call. A server that asks for a token is sent the
one given (``--token``) or ``BRASK_TOKEN``.

Only the standard library is used, and little of it, so the command starts quickly.
"""

from __future__ import annotations

import json
import socket
import time
from typing import Any, BinaryIO, TextIO

from brask_sdk import access_token

ASSISTANTS = ("claude-code",)
DEFAULT_SERVER = "http://127.0.0.1:3000"
BUDGET_SECONDS = 2.0
# A call about to run (PreToolUse) may be held on the dashboard for a person to approve (up to the
# server's --approval-timeout, 50 s by default): its answer is waited for this long, just under
# the assistant's own 60-second limit on a hook. Reaching the server keeps the short budget.
APPROVAL_BUDGET_SECONDS = 58.0
_HELD_EVENT = b'"PreToolUse"'
# The dashboard takes request bodies up to 1 MiB; inputs above this are shrunk to fit.
SERVER_BODY_LIMIT = 1024 * 1024
MAX_BODY_BYTES = 900 * 1024
# An answer is a small JSON object: a server that sends more (or a head without end) is not one.
MAX_ANSWER_BYTES = 1024 * 1024
EXIT_FAIL_CLOSED = 2
# What a risky call gets once the session read injected instructions (the route's "tainted").
TAINTED_CALLS = ("ask", "deny")
_CUT_MARK = "... [{} bytes cut]"
_ITEMS_CUT_MARK = "... [{} items cut]"


class HookFailure(Exception):
    """The server could not give an answer; the message says why, in one line."""


def hook_route(server: str, assistant: str) -> tuple[str, int, str]:
    """(host, port, path) of the hook route on ``server``, an http://host[:port][/base] URL;
    ValueError for anything else."""
    rest = server[len("http://") :] if server.startswith("http://") else ""
    authority, _, base = rest.partition("/")
    if authority.endswith("]") or ":" not in authority:
        host, port_text = authority, "80"
    else:
        host, _, port_text = authority.rpartition(":")
    host = host.removeprefix("[").removesuffix("]")
    if not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise ValueError(f"not an http:// URL: {server!r}")
    path = "/" + base.strip("/") + ("/" if base.strip("/") else "") + f"api/v1/hooks/{assistant}"
    return host, int(port_text), path


def _shrink(value: Any, longest: int, widest: int | None = None, top: bool = True) -> Any:
    """``value`` with texts longer than ``longest`` bytes cut and, below the top level, arrays and
    objects of more than ``widest`` items cut to their first ones (the top level keeps every
    member: the server reads the hook's own members there)."""
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogatepass")
        if len(data) <= longest:
            return value
        head = data[:longest].decode("utf-8", "ignore")
        return head + _CUT_MARK.format(len(data) - len(head.encode("utf-8", "surrogatepass")))
    keep = None if top or widest is None else widest
    if isinstance(value, dict):
        items = list(value.items())
        shrunk = {key: _shrink(item, longest, widest, False) for key, item in items[:keep]}
        if keep is not None and len(items) > keep:
            shrunk["..."] = _ITEMS_CUT_MARK.format(len(items) - keep)
        return shrunk
    if isinstance(value, list):
        shrunk_list = [_shrink(item, longest, widest, False) for item in value[:keep]]
        if keep is not None and len(value) > keep:
            shrunk_list.append(_ITEMS_CUT_MARK.format(len(value) - keep))
        return shrunk_list
    return value


def fit_body(raw: bytes, limit: int = MAX_BODY_BYTES) -> bytes:
    """The body to post: the input as it came, or, when it is JSON larger than ``limit``, the same
    document with its long texts cut (a 10 MB file written by a tool still shows as a call), and
    if that is not enough, its long arrays and objects too (a tool input of 400,000 short
    strings). An input that cannot be cut (not JSON, nested too deep) is given back as it came."""
    if len(raw) <= limit:
        return raw
    try:
        document = json.loads(raw)
    except (ValueError, RecursionError):
        return raw
    # Texts first; then, with texts at their shortest, the widths of arrays and objects.
    tries = [(64 * 1024 >> 2 * k, None) for k in range(6)] + [(64, 4096 >> 2 * k) for k in range(7)]
    for longest, widest in tries:
        try:
            # ASCII escapes: a lone surrogate escaped in the input has no UTF-8 form.
            body = json.dumps(_shrink(document, longest, widest)).encode()
        except RecursionError:
            return raw
        if len(body) <= limit:
            return body
    return raw


class AnswerTooLarge(Exception):
    """The server sent more than an answer can be (MAX_ANSWER_BYTES)."""


# One request on its own connection. The dashboard is on this machine; the standard library's
# http.client would cost more to import than the whole exchange takes.
def _post(
    host: str,
    port: int,
    path: str,
    body: bytes,
    deadline: float,
    token: str | None = None,
    answer_deadline: float | None = None,
) -> tuple[int, bytes]:
    """``deadline`` bounds the whole exchange, or, with ``answer_deadline``, reaching the server
    and sending (the answer may then take until ``answer_deadline``)."""

    def remaining(until: float = deadline) -> float:
        left = until - time.monotonic()
        if left <= 0:
            raise TimeoutError
        return left

    authorization = "".join(
        f"{name}: {value}\r\n" for name, value in access_token.headers(token).items()
    )
    head = (
        f"POST {path} HTTP/1.1\r\nHost: {_authority(host, port)}\r\n"
        f"Content-Type: application/json\r\n{authorization}"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    with socket.create_connection((host, port), timeout=remaining()) as connection:
        connection.settimeout(remaining())
        sent_error: OSError | None = None
        try:
            connection.sendall(head + body)
        except (BrokenPipeError, ConnectionResetError) as error:
            # The server answered before it took the whole body (a refusal): read its answer.
            sent_error = error
        received = bytearray()
        answer_by = deadline if answer_deadline is None else max(deadline, answer_deadline)
        while True:
            connection.settimeout(remaining(answer_by))
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                if received or sent_error is None:
                    raise
                raise sent_error from None
            if not chunk:
                break
            received += chunk
            if len(received) > MAX_ANSWER_BYTES:
                raise AnswerTooLarge
    if not received and sent_error is not None:
        raise sent_error
    return _parse_response(bytes(received))


def _authority(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _parse_response(data: bytes) -> tuple[int, bytes]:
    head, separator, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status_line = lines[0].split(" ", 2)
    if not separator or len(status_line) < 2 or not status_line[1].isdigit():
        raise ConnectionError("the answer is not HTTP")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = _unchunk(body)
    elif "content-length" in headers:
        body = body[: int(headers["content-length"])]
    return int(status_line[1]), body


def _unchunk(data: bytes) -> bytes:
    out = bytearray()
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            return bytes(out)
        out += data[:size]
        data = data[size + 2 :]


def ask_server(
    server: str,
    assistant: str,
    body: bytes,
    budget: float = BUDGET_SECONDS,
    token: str | None = None,
    tainted: str = "ask",
    approval_budget: float = APPROVAL_BUDGET_SECONDS,
) -> str:
    """The server's answer to one hook input, as compact JSON text; HookFailure otherwise.
    ``token``: for a server that asks for one (default: BRASK_TOKEN). ``tainted`` is what a risky
    call gets once the session read injected instructions: "ask" (the human decides) or "deny".
    The answer to a call about to run, which the server may hold for a person, is waited for up
    to ``approval_budget`` seconds."""
    try:
        host, port, path = hook_route(server, assistant)
        token = access_token.resolve(token)
    except ValueError as error:
        raise HookFailure(str(error)) from None
    if len(body) > SERVER_BODY_LIMIT:
        raise HookFailure(
            f"the hook input is {len(body)} bytes, more than the server takes "
            f"({SERVER_BODY_LIMIT}), and cannot be cut to fit"
        )
    if tainted != "ask":
        path += f"?tainted={tainted}"
    # The budget holds for the whole exchange, however slowly the server trickles its answer.
    started = time.monotonic()
    held = _HELD_EVENT in body
    waited = max(budget, approval_budget) if held else budget
    try:
        status, data = _post(
            host, port, path, body, started + budget, token, started + waited if held else None
        )
    except TimeoutError:
        raise HookFailure(f"no answer from {server} within {waited:g} s") from None
    except AnswerTooLarge:
        raise HookFailure(f"{server} sent more than {MAX_ANSWER_BYTES} bytes: no answer") from None
    except (OSError, ValueError) as error:
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        raise HookFailure(f"cannot reach {server}: {reason}") from None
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
    token: str | None = None,
    tainted: str = "ask",
    approval_budget: float = APPROVAL_BUDGET_SECONDS,
) -> int:
    """Reads the hook input, prints the answer; returns the exit status for the assistant."""
    try:
        body = fit_body(stdin.read())
        answer = ask_server(server, assistant, body, budget, token, tainted, approval_budget)
    except Exception as error:  # noqa: BLE001 - whatever went wrong, the assistant gets an exit code
        failure = error if isinstance(error, HookFailure) else f"failed: {error!r}"
        if fail_closed:
            print(f"brask hook: {failure}; refusing (--fail-closed)", file=stderr)
            return EXIT_FAIL_CLOSED
        print(f"brask hook: {failure}; going on unsupervised", file=stderr)
        return 0
    print(answer, file=stdout)
    return 0
