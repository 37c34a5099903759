"""Runs every fuzz target for a set time and prints one table of what each run did.

Each target starts from its seed corpus (fuzz/corpus/<name>, never written to) and keeps what it
finds in a working corpus under the build folder. A crash, a sanitizer report, a time-out or an
out-of-memory ends that target's run with its input saved as an artifact; the exit status is 1
when any target found one.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

FUZZ_DIR = Path(__file__).resolve().parent
# Per input: a request, a JSON body or a path is handled in milliseconds; seconds mean a hang or
# work that grows too fast with the input.
INPUT_TIMEOUT_S = 10
MAX_INPUT_BYTES = 8192
RSS_LIMIT_MB = 2048

STATUS_LINE = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/")
FINDINGS = (
    ("timeout", re.compile(r"ERROR: libFuzzer: timeout")),
    ("out-of-memory", re.compile(r"ERROR: libFuzzer: out-of-memory")),
    ("leak", re.compile(r"ERROR: LeakSanitizer")),
    ("sanitizer", re.compile(r"ERROR: AddressSanitizer|runtime error:")),
    ("crash", re.compile(r"ERROR: libFuzzer: deadly signal|property failed")),
)


@dataclass
class Outcome:
    name: str
    seconds: float = 0.0
    executions: int = 0
    edges: int = 0
    features: int = 0
    corpus: int = 0
    finding: str = ""
    artifact: str = ""

    @property
    def execs_per_second(self) -> int:
        return int(self.executions / self.seconds) if self.seconds > 0 else 0


def targets(build: Path, wanted: list[str]) -> list[str]:
    names = sorted(p.stem for p in FUZZ_DIR.glob("*.cpp"))
    if wanted:
        unknown = sorted(set(wanted) - set(names))
        if unknown:
            sys.exit(f"unknown fuzz target(s): {', '.join(unknown)}; known: {', '.join(names)}")
        names = [n for n in names if n in wanted]
    missing = [n for n in names if not (build / n).is_file()]
    if missing:
        sys.exit(f"fuzz target(s) not built in {build}: {', '.join(missing)} (run make fuzz-build)")
    return names


def run_one(name: str, build: Path, work: Path, seconds: int) -> Outcome:
    corpus = work / "corpus" / name
    artifacts = work / "artifacts" / name
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    command = [
        str(build / name),
        f"-max_total_time={seconds}",
        f"-timeout={INPUT_TIMEOUT_S}",
        f"-max_len={MAX_INPUT_BYTES}",
        f"-rss_limit_mb={RSS_LIMIT_MB}",
        f"-artifact_prefix={artifacts}/",
        "-print_final_stats=1",
    ]
    dictionary = FUZZ_DIR / "dict" / f"{name}.dict"
    if dictionary.is_file():
        command.append(f"-dict={dictionary}")
    command += [str(corpus), str(FUZZ_DIR / "corpus" / name)]

    log_path = work / f"{name}.log"
    # Inputs saved by earlier runs stay for the developer; only this run's own count.
    earlier = set(artifacts.iterdir())
    started = time.monotonic()
    with log_path.open("w") as log:
        # The run's own limit ends it; this one only guards against a target that ignores it.
        subprocess.run(
            command, stdout=log, stderr=subprocess.STDOUT, timeout=seconds + 120, check=False
        )
    outcome = Outcome(name, seconds=time.monotonic() - started)
    text = log_path.read_text(errors="replace")
    for line in text.splitlines():
        if status := STATUS_LINE.match(line):
            outcome.executions = int(status[1])
            outcome.edges = int(status[2])
            outcome.features = int(status[3])
            outcome.corpus = int(status[4])
        elif line.startswith("stat::number_of_executed_units:"):
            outcome.executions = int(line.split(":")[-1])
    for kind, pattern in FINDINGS:
        if pattern.search(text):
            outcome.finding = kind
            break
    saved = sorted(set(artifacts.iterdir()) - earlier, key=lambda p: p.stat().st_mtime)
    if saved:
        outcome.artifact = str(saved[-1])
        outcome.finding = outcome.finding or "crash"
    if outcome.finding:
        tail = "\n".join(text.splitlines()[-60:])
        print(f"--- {name}: {outcome.finding}, log {log_path}\n{tail}\n---", file=sys.stderr)
    return outcome


def print_table(outcomes: list[Outcome]) -> None:
    header = ("target", "seconds", "exec/s", "edges", "features", "corpus", "crashes", "finding")
    rows = [
        (
            o.name,
            f"{o.seconds:.0f}",
            str(o.execs_per_second),
            str(o.edges),
            str(o.features),
            str(o.corpus),
            "1" if o.finding else "0",
            f"{o.finding} {o.artifact}".strip() or "-",
        )
        for o in outcomes
    ]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build/fuzz"), help="fuzz build folder")
    parser.add_argument("--seconds", type=int, default=60, help="run time of each target")
    parser.add_argument(
        "--fresh",
        action="store_true",
        help="start from the seeds alone, in a scratch folder (the CI check)",
    )
    parser.add_argument(
        "--jobs",
        type=int,
        default=1,
        help="targets run side by side (one core each; %(default)s by default, so a long run's "
        "figures are not shared with another target)",
    )
    parser.add_argument("targets", nargs="*", help="targets to run (default: all)")
    args = parser.parse_args()
    if args.seconds < 1:
        parser.error("--seconds must be at least 1")
    if not 1 <= args.jobs <= (os.cpu_count() or 1):
        parser.error(f"--jobs must be between 1 and the number of cores ({os.cpu_count()})")

    names = targets(args.build, args.targets)
    scratch = Path(tempfile.mkdtemp(prefix="brask-fuzz-")) if args.fresh else None
    work = scratch or args.build / "work"
    outcomes: list[Outcome] = []
    jobs = min(args.jobs, len(names))
    print(f"fuzzing {', '.join(names)} for {args.seconds} s each, {jobs} at a time ...", flush=True)
    try:
        # Each target is one process on one core; the table keeps the targets' order.
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            runs = [pool.submit(run_one, n, args.build, work, args.seconds) for n in names]
            outcomes = [run.result() for run in runs]
        print_table(outcomes)
    finally:
        if scratch and not any(o.finding for o in outcomes):
            shutil.rmtree(scratch, ignore_errors=True)
    return 1 if any(o.finding for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
