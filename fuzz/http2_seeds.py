"""Writes the seed inputs of the http2_connection fuzz target (fuzz/corpus/http2_connection).

The frames are made by the h2 package, as an HTTP/2 client would send them; the few that no
well-behaved client sends (a CONTINUATION chain, floods) are framed by hand. Run it again after a
change to what a seed should hold:

    .venv/bin/python fuzz/http2_seeds.py
"""

from __future__ import annotations

import struct
from pathlib import Path

import h2.config
import h2.connection

CORPUS = Path(__file__).resolve().parent / "corpus" / "http2_connection"


def client() -> h2.connection.H2Connection:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    return conn


def head(method: str, path: str, *extra: tuple[str, str]) -> list[tuple[str, str]]:
    return [
        (":method", method),
        (":path", path),
        (":scheme", "http"),
        (":authority", "127.0.0.1"),
        *extra,
    ]


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return (
        struct.pack(">I", len(payload))[1:]
        + bytes([kind, flags])
        + struct.pack(">I", stream)
        + payload
    )


def get_health() -> bytes:
    conn = client()
    conn.send_headers(1, head("GET", "/api/v1/health/readiness"), end_stream=True)
    return conn.data_to_send()


def post_with_data() -> bytes:
    conn = client()
    body = b'{"agent":"mock","preset":"default"}'
    conn.send_headers(
        1,
        head(
            "POST",
            "/api/v1/sessions",
            ("content-type", "application/json"),
            ("content-length", str(len(body))),
        ),
    )
    conn.send_data(1, body[:10])
    conn.send_data(1, body[10:], end_stream=True)
    return conn.data_to_send()


def hook_call() -> bytes:
    conn = client()
    body = (
        b'{"session_id":"fz","hook_event_name":"PreToolUse","tool_name":"Bash",'
        b'"tool_input":{"command":"ls"}}'
    )
    conn.send_headers(
        1,
        head(
            "POST",
            "/api/v1/hooks/claude-code",
            ("content-type", "application/json"),
            ("content-length", str(len(body))),
        ),
    )
    conn.send_data(1, body, end_stream=True)
    conn.send_headers(3, head("GET", "/api/v1/sessions/fz/interventions"), end_stream=True)
    return conn.data_to_send()


def several_streams() -> bytes:
    conn = client()
    paths = ["/api/v1/sessions", "/ws", "/api/v1/sessions/nope/stream", "/style.css"]
    for n, path in enumerate(paths):
        conn.send_headers(1 + 2 * n, head("GET", path), end_stream=True)
    conn.send_headers(
        9,
        head(
            "OPTIONS",
            "/api/v1/sessions",
            ("origin", "http://localhost:5173"),
            ("access-control-request-method", "POST"),
        ),
        end_stream=True,
    )
    conn.send_headers(11, head("HEAD", "/api/v1/health/readiness"), end_stream=True)
    conn.send_headers(13, head("DELETE", "/api/v1/health/readiness"), end_stream=True)
    conn.reset_stream(3)
    conn.ping(b"12345678")
    return conn.data_to_send()


def oversized_body() -> bytes:
    conn = client()
    conn.send_headers(1, head("POST", "/api/v1/sessions", ("content-type", "application/json")))
    conn.send_data(1, b"[" * 5000, end_stream=True)
    return conn.data_to_send()


def continuation_chain() -> bytes:
    conn = client()
    opening = conn.data_to_send()
    encoded = conn.encoder.encode(head("GET", "/api/v1/health/readiness"))
    headers = frame(0x1, 0x1, 1, encoded)  # END_STREAM, no END_HEADERS
    continuations = b"".join(frame(0x9, 0x0, 1, b"\x40\x01a\x01b") for _ in range(12))
    return opening + headers + continuations


def ping_flood() -> bytes:
    conn = client()
    opening = conn.data_to_send()
    return opening + b"".join(frame(0x6, 0x0, 0, b"\0" * 8) for _ in range(40))


def upgrade_request() -> bytes:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    settings = conn.initiate_upgrade_connection().decode()
    request = (
        "GET /api/v1/health/readiness HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
        f"HTTP2-Settings: {settings}\r\n\r\n"
    ).encode()
    conn.send_headers(3, head("GET", "/api/v1/sessions"), end_stream=True)
    # data_to_send() starts with the preface and SETTINGS a client sends after the 101.
    return request + conn.data_to_send()


SEEDS = {
    "get_health": get_health,
    "post_with_data": post_with_data,
    "hook_call": hook_call,
    "several_streams": several_streams,
    "oversized_body": oversized_body,
    "continuation_chain": continuation_chain,
    "ping_flood": ping_flood,
    "upgrade_request": upgrade_request,
}


def main() -> None:
    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, make in SEEDS.items():
        (CORPUS / name).write_bytes(make())
        print(f"{name}: {(CORPUS / name).stat().st_size} bytes")


if __name__ == "__main__":
    main()
