"""The server's load and fault suite: loopback only, bounded in time, one table at the end.

    python bench/load/run.py                 every scenario, (a) to (i)
    python bench/load/run.py --only a,e      some of them
    python bench/load/run.py --scale 0.1     fewer clients and sessions, for a quick look

(a) 2,000 clients sending one header byte per second while a normal client times GETs;
(b) 1,000 WebSocket subscribers on one paced session;
(c) 500 sessions created concurrently with list, get and delete going on;
(d) 1,000 clients that vanish in the middle of an event stream, then the resource figures;
(e) 50 requests for sessions of the largest size at once, while a normal client times GETs;
(f) requests whose framing hides another request after them (transfer codings, Host headers);
(g) 10,000 external sessions that are never fed, then a coding-assistant hook session;
(h) one external session fed 100 MB of events, then all of them read back;
(i) three servers sharing one PostgreSQL database, killed (-9) and started again in turns while
    clients feed through any of them (shared_store.py).

Each scenario starts its own server (`brask_sdk.serve`) in a child process. The exit status is 1
when a scenario misses its target.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import time
from pathlib import Path

# The suite's own modules, and the description of the mock agent's run that the tests use too.
sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[2] / "tests" / "python"))

from common import raise_open_file_limit  # noqa: E402
from scenarios import SCENARIOS, Row  # noqa: E402


def print_table(rows: list[Row]) -> None:
    header = ("scenario", "result", "target", "figures")
    widths = [max(len(header[0]), *(len(r.name) for r in rows)), 6, 0, 0]
    widths[2] = max(len(header[2]), *(len(r.target) for r in rows))
    print()
    print(f"{header[0]:<{widths[0]}}  {header[1]:<6}  {header[2]:<{widths[2]}}  {header[3]}")
    for row in rows:
        result = "ok" if row.ok else "FAIL"
        print(f"{row.name:<{widths[0]}}  {result:<6}  {row.target:<{widths[2]}}  {row.figures}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="abcdefghi", help="scenario letters, e.g. a,e")
    parser.add_argument("--scale", type=float, default=1.0, help="share of clients and sessions")
    args = parser.parse_args()
    chosen = [letter for letter in args.only.replace(",", "") if letter in SCENARIOS]
    if not chosen:
        parser.error(f"no known scenario in {args.only!r}; choose from {''.join(SCENARIOS)}")
    if args.scale <= 0:
        parser.error("--scale must be above 0")

    raise_open_file_limit()
    rows = []
    for letter in chosen:
        started = time.monotonic()
        print(f"running ({letter}) ...", flush=True)
        try:
            row = asyncio.run(SCENARIOS[letter](args.scale))
        except Exception as error:  # noqa: BLE001 - a broken scenario is a failed row, not a crash
            row = Row(f"({letter})", f"stopped: {type(error).__name__}: {error}", "-", False)
        print(f"  {row.figures}  [{time.monotonic() - started:.0f} s]", flush=True)
        rows.append(row)
    print_table(rows)
    return 0 if all(row.ok for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
