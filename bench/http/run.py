"""The HTTP layer measured against nginx and uvicorn on this machine, in one run.

    python bench/http/run.py                  every route and server, 10 s per load
    python bench/http/run.py --seconds 3      shorter loads, for a quick look

Starts the dashboard server (`brask_sdk.serve`) with 100 stored sessions; nginx serving the same
JSON bytes as static files (`worker_processes auto`, `access_log off`, keep-alive on, HTTP/2 on a
second port); and a minimal uvicorn + Starlette app answering the same bytes
(bench/http/peer_app.py).
Each is loaded with wrk (HTTP/1.1, 2 threads, 50 connections) and, where it speaks HTTP/2, with
h2load (prior knowledge, 50 clients x 10 streams) on three routes: GET /api/v1/health/readiness,
GET /api/v1/sessions and POST /api/v1/sessions (ours creates and runs a mock session; nginx answers
fixed bytes; uvicorn stores the body). Prints one table: requests/s, p99 latency, failed or non-2xx
answers, and our rate divided by each peer's; then the server's RSS before and after the loads.
The exit status is 1 when an answer failed or was not 2xx.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE.parent / "load"))

from common import HOST, Server, free_port, percentile, raise_open_file_limit, resources  # noqa: E402

STORED_SESSIONS = 100
# The server hands freed memory back once its last connection has closed, a moment after the
# load tool exits; RSS is read after that.
SETTLE_S = 1.5
POST_BODY = json.dumps({"turns": 1})
ROUTES = [
    ("GET", "/api/v1/health/readiness"),
    ("GET", "/api/v1/sessions"),
    ("POST", "/api/v1/sessions"),
]
NGINX_CONF = """
worker_processes auto;
daemon off;
pid {tmp}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  default_type application/json;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen {host}:{http1};
    listen {host}:{http2} http2;
    root {docs};
    location = /api/v1/health/readiness {{ try_files /readiness.json =404; }}
    location = /api/v1/sessions {{
      if ($request_method = POST) {{ return 200 '{created}'; }}
      try_files /sessions.json =404;
    }}
  }}
}}
"""


@dataclass
class Load:
    server: str
    protocol: str
    method: str
    path: str
    rate: float
    p99_ms: float
    bad: int  # failed, errored, timed-out or non-2xx answers


def fetch(port: int, path: str, body: str | None = None) -> bytes:
    data = body.encode() if body is not None else None
    request = urllib.request.Request(f"http://{HOST}:{port}{path}", data=data)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read()


def seed(port: int) -> None:
    """Stores STORED_SESSIONS finished sessions, so that the list has that many."""
    for _ in range(STORED_SESSIONS):
        fetch(port, "/api/v1/sessions", POST_BODY)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        listed = json.loads(fetch(port, "/api/v1/sessions"))
        if all(s["status"] in ("completed", "failed") for s in listed["sessions"]):
            return
        time.sleep(0.2)
    raise RuntimeError("the seeded sessions did not finish")


def seconds_of(figure: str) -> float:
    """A wrk duration ("812.00us", "1.20ms"); NaN for what wrk writes when nothing completed."""
    found = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", figure)
    if not found:
        return float("nan")
    value, unit = found.groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}[unit]


def run_wrk(port: int, method: str, path: str, seconds: int, tmp: Path) -> tuple[float, float, int]:
    command = ["wrk", "-t2", "-c50", f"-d{seconds}s", "--latency"]
    if method == "POST":
        script = tmp / "post.lua"
        script.write_text(
            f"wrk.method = 'POST'\nwrk.body = '{POST_BODY}'\n"
            "wrk.headers['Content-Type'] = 'application/json'\n"
        )
        command += ["-s", str(script)]
    out = subprocess.run(
        [*command, f"http://{HOST}:{port}{path}"], capture_output=True, text=True, check=True
    ).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    latency = re.search(r"^\s+99%\s+(\S+)", out, re.MULTILINE)
    p99 = seconds_of(latency.group(1)) * 1000 if latency else float("nan")
    if latency is None or p99 != p99:
        print(out, flush=True)
    bad = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors:
        bad += sum(int(n) for n in errors.groups())
    return rate, p99, bad


def run_h2load(
    port: int, method: str, path: str, seconds: int, tmp: Path
) -> tuple[float, float, int]:
    log = tmp / "h2load.log"
    command = ["h2load", "-t2", "-c50", "-m10", "-D", str(seconds), f"--log-file={log}"]
    if method == "POST":
        body = tmp / "post.json"
        body.write_text(POST_BODY)
        command += ["-d", str(body), "-H", "content-type: application/json"]
    out = subprocess.run(
        [*command, f"http://{HOST}:{port}{path}"], capture_output=True, text=True, check=True
    ).stdout
    rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    failures = re.search(r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: \d+ 2xx, \d+ 3xx, (\d+) 4xx, (\d+) 5xx", out)
    bad = sum(int(n) for n in failures.groups() + codes.groups()) if failures and codes else -1
    durations = [
        int(line.split("\t")[2]) / 1000 for line in log.read_text().splitlines() if line.strip()
    ]
    return rate, percentile(durations, 0.99), bad


class Nginx:
    def __init__(self, tmp: Path, docs: Path, created: str) -> None:
        self.http1, self.http2 = free_port(), free_port()
        conf = tmp / "nginx.conf"
        conf.write_text(
            NGINX_CONF.format(
                tmp=tmp, docs=docs, host=HOST, http1=self.http1, http2=self.http2, created=created
            )
        )
        self.process = subprocess.Popen(
            ["nginx", "-p", str(tmp), "-c", str(conf), "-e", str(tmp / "error.log")],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_answering(self.http1, self.process)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=15)


class Uvicorn:
    def __init__(self, docs: Path) -> None:
        self.port = free_port()
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "uvicorn",
                "peer_app:app",
                "--host",
                HOST,
                "--port",
                str(self.port),
                "--log-level",
                "warning",
                "--no-access-log",
            ],
            cwd=HERE,
            env={**os.environ, "BRASK_BENCH_DOCS": str(docs)},
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_answering(self.port, self.process)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=15)


def wait_answering(port: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"peer exited with {process.returncode}")
        try:
            fetch(port, "/api/v1/health/readiness")
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing answers on port {port}")


def print_table(loads: list[Load]) -> None:
    ours = {(x.protocol, x.method, x.path): x.rate for x in loads if x.server == "brask"}
    print()
    print(
        f"{'route':<31} {'server':<8} {'protocol':<9} {'req/s':>9} {'p99 ms':>8} "
        f"{'bad':>5}  brask/peer"
    )
    for x in loads:
        route = f"{x.method} {x.path}"
        ratio = (
            "" if x.server == "brask" else f"{ours[(x.protocol, x.method, x.path)] / x.rate:.2f}"
        )
        print(
            f"{route:<31} {x.server:<8} {x.protocol:<9} {x.rate:>9.0f} {x.p99_ms:>8.2f} "
            f"{x.bad:>5}  {ratio}"
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10, help="length of each load")
    args = parser.parse_args()
    for tool in ("wrk", "h2load", "nginx"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is missing: run bench/http/setup.sh (make bench-http does)")
    raise_open_file_limit()

    loads: list[Load] = []
    with tempfile.TemporaryDirectory() as name, Server() as ours:
        tmp = Path(name)
        tmp.chmod(0o755)  # nginx's workers run as another user
        docs = tmp / "docs"
        docs.mkdir()
        seed(ours.port)
        (docs / "readiness.json").write_bytes(fetch(ours.port, "/api/v1/health/readiness"))
        (docs / "sessions.json").write_bytes(fetch(ours.port, "/api/v1/sessions"))
        created = fetch(ours.port, "/api/v1/sessions", POST_BODY).decode()
        before = resources(ours.pid).rss_kb
        nginx, uvicorn = Nginx(tmp, docs, created), Uvicorn(docs)
        servers = [
            ("brask", "HTTP/1.1", ours.port, run_wrk),
            ("brask", "HTTP/2", ours.port, run_h2load),
            ("nginx", "HTTP/1.1", nginx.http1, run_wrk),
            ("nginx", "HTTP/2", nginx.http2, run_h2load),
            ("uvicorn", "HTTP/1.1", uvicorn.port, run_wrk),
        ]
        after_gets = before
        try:
            for method, path in ROUTES:
                if method == "POST":
                    time.sleep(SETTLE_S)
                    after_gets = resources(ours.pid).rss_kb
                for server, protocol, port, tool in servers:
                    print(f"{server:<8} {protocol:<9} {method} {path} ...", flush=True)
                    rate, p99, bad = tool(port, method, path, args.seconds, tmp)
                    loads.append(Load(server, protocol, method, path, rate, p99, bad))
                    print(f"  {rate:.0f} req/s, p99 {p99:.2f} ms, {bad} bad", flush=True)
        finally:
            nginx.stop()
            uvicorn.stop()
        time.sleep(SETTLE_S)
        after = resources(ours.pid).rss_kb
        store = json.loads(fetch(ours.port, "/api/v1/status"))["sessions"]

    print_table(loads)
    print(
        f"\nbrask RSS: {before / 1024:.1f} MB before, {after_gets / 1024:.1f} MB after the GET "
        f"loads ({(after_gets - before) / 1024:+.1f} MB), {after / 1024:.1f} MB after the POST "
        f"loads; the store keeps {store['kept']} sessions (at most {store['limit']}) and let go "
        f"of {store['evicted']} finished ones to make room"
    )
    return 1 if any(x.bad != 0 for x in loads) else 0


if __name__ == "__main__":
    sys.exit(main())
