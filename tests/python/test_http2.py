"""HTTP/2 on the HTTP/1.1 port: prior knowledge (httpx) and `Upgrade: h2c` (curl) answer every
request as HTTP/1.1 does; event streams run on HTTP/2 streams; the per-connection limits refuse
what they must while other clients go on being served."""

from __future__ import annotations

import socket
import struct
import subprocess

import httpx
import pytest
from test_stream import WAIT, assert_in_order_to_the_end, create, sse_collect

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, GOAWAY, CONTINUATION = 0x1, 0x3, 0x4, 0x7, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4
REFUSED_STREAM, ENHANCE_YOUR_CALM = 0x7, 0xB
READINESS = b"/api/v1/health/readiness"
# Header blocks in HPACK: GET of the readiness route, POST of "/", authority "x".
GET_READINESS = bytes([0x82, 0x86, 0x44, len(READINESS)]) + READINESS + b"\x41\x01x"
POST_ROOT = bytes([0x83, 0x86, 0x84, 0x41, 0x01]) + b"x"

# (method, path, body, content type): requests whose answers do not change between two asks.
SAME_ANSWERS = [
    ("GET", "/api/v1/health/readiness", None, None),
    ("GET", "/api/v1/sessions/nope", None, None),
    ("GET", "/api/v1/harness", None, None),
    ("PUT", "/api/v1/sessions", None, None),
    ("GET", "/api/v1/skills/compose", None, None),
    ("POST", "/api/v1/sessions", "{not json", "application/json"),
    ("POST", "/api/v1/sessions", "{}", "text/plain"),
    ("GET", "/no/such/page", None, None),
    ("OPTIONS", "/api/v1/sessions", None, None),
]


def h2_client() -> httpx.Client:
    return httpx.Client(http1=False, http2=True, timeout=WAIT)


def request_headers(method: str, content_type: str | None) -> dict[str, str]:
    headers = {"content-type": content_type} if content_type else {}
    if method == "OPTIONS":
        headers.update({"origin": "http://localhost:5173", "access-control-request-method": "PUT"})
    return headers


def answer_by_curl(url: str, method: str, body: str | None, headers: dict[str, str]):
    """(HTTP version, status, content type, body) of one request made by `curl --http2`."""
    trailer = "\n%{http_version} %{http_code} %{content_type}"
    command = ["curl", "-s", "--http2", "-X", method, "-o", "-", "-w", trailer]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    if body is not None:
        command += ["--data-binary", body]
    out = subprocess.run(command + [url], capture_output=True, text=True, timeout=WAIT).stdout
    text, _, trailer = out.rpartition("\n")
    version, status, content_type = (trailer.split(" ", 2) + [""])[:3]
    return version, int(status), content_type, text


def test_every_protocol_gives_the_same_answers(base_url: str) -> None:
    with httpx.Client(timeout=WAIT) as h1, h2_client() as h2:
        for method, path, body, content_type in SAME_ANSWERS:
            headers = request_headers(method, content_type)
            one = h1.request(method, base_url + path, content=body, headers=headers)
            two = h2.request(method, base_url + path, content=body, headers=headers)
            assert one.http_version == "HTTP/1.1" and two.http_version == "HTTP/2"
            assert (two.status_code, two.content) == (one.status_code, one.content), path
            for name in (
                "content-type",
                "allow",
                "access-control-allow-origin",
                "access-control-allow-methods",
            ):
                assert two.headers.get(name) == one.headers.get(name), (path, name)
            # `Upgrade: h2c`, made by curl (installed by scripts/setup.sh).
            upgraded = answer_by_curl(base_url + path, method, body, headers)
            assert upgraded[0] == "2", (path, upgraded)
            # curl writes no content type for an answer without one.
            expected_type = one.headers.get("content-type", "")
            assert upgraded[1:] == (one.status_code, expected_type, one.text), path


def test_many_requests_share_one_connection(base_url: str) -> None:
    with h2_client() as h2:
        created = [h2.post(base_url + "/api/v1/sessions", json={"turns": 1}) for _ in range(3)]
        assert all(r.status_code == 200 for r in created)
        listed = h2.get(base_url + "/api/v1/sessions").json()
        ids = {r.json()["id"] for r in created}
        assert ids <= {s["id"] for s in listed["sessions"]}


def test_event_stream_over_http2_delivers_a_paced_run_in_order(base_url: str) -> None:
    turns = 10
    session_id = create(base_url, turns=turns, event_interval_ms=20)
    with h2_client() as h2:
        received = sse_collect(f"{base_url}/api/v1/sessions/{session_id}/stream", h2)
        # The connection is still good for the next request.
        assert h2.get(base_url + "/api/v1/health/readiness").status_code == 200
    assert_in_order_to_the_end(received, turns)


def test_websocket_route_answers_that_it_needs_http1(base_url: str) -> None:
    with h2_client() as h2:
        answer = h2.get(base_url + "/ws")
    assert answer.status_code == 400
    assert "HTTP/1.1" in answer.text


def test_oversized_body_is_refused_on_its_stream_only(base_url: str) -> None:
    with h2_client() as h2:
        big = h2.post(
            base_url + "/api/v1/sessions",
            content=b" " * (2 * 1024 * 1024),
            headers={"content-type": "application/json"},
        )
        assert (big.status_code, big.text) == (413, "Length limit exceeded")
        assert h2.get(base_url + "/api/v1/health/readiness").status_code == 200


def frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return (
        struct.pack(">I", len(payload))[1:]
        + bytes([kind, flags])
        + struct.pack(">I", stream)
        + payload
    )


def frames_until_closed(sock: socket.socket, stop=lambda frames: False) -> list[tuple]:
    """Frames (type, flags, stream, payload) the server sends until it closes or `stop` holds."""
    sock.settimeout(WAIT)
    data, frames = b"", []
    while not stop(frames):
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
            size = int.from_bytes(data[:3], "big")
            stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            frames.append((data[3], data[4], stream, data[9 : 9 + size]))
            data = data[9 + size :]
    return frames


def still_serving(base_url: str) -> None:
    with h2_client() as h2:
        assert h2.get(base_url + "/api/v1/health/readiness").status_code == 200


def test_streams_past_the_cap_are_refused(server, base_url: str) -> None:
    # 101 requests whose bodies never end: the 101st is one too many.
    opened = b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, POST_ROOT) for i in range(101))
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + opened)
        frames = frames_until_closed(sock, lambda got: any(f[0] == RST_STREAM for f in got))
        resets = [(f[2], int.from_bytes(f[3], "big")) for f in frames if f[0] == RST_STREAM]
        assert resets == [(201, REFUSED_STREAM)]
        still_serving(base_url)


@pytest.mark.parametrize("flood", ["continuation", "ping", "reset"])
def test_floods_close_the_connection_with_enhance_your_calm(
    server, base_url: str, flood: str
) -> None:
    if flood == "continuation":
        body = frame(HEADERS, END_STREAM, 1, GET_READINESS) + b"".join(
            frame(CONTINUATION, 0, 1, b"\x40\x01a\x01b") for _ in range(200)
        )
    elif flood == "ping":
        body = b"".join(frame(0x6, 0, 0, b"12345678") for _ in range(2000))
    else:
        body = b"".join(
            frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, GET_READINESS)
            + frame(RST_STREAM, 0, 2 * i + 1, struct.pack(">I", 8))
            for i in range(1200)
        )
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + body)
        frames = frames_until_closed(sock)
    goaways = [int.from_bytes(f[3][4:8], "big") for f in frames if f[0] == GOAWAY]
    assert goaways == [ENHANCE_YOUR_CALM]
    still_serving(base_url)
