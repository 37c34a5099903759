"""Our secret scanner and detect-secrets side by side, on the same corpus (tests/detection):
recall per kind of credential, false positives per family of look-alikes, and texts per second.

    .venv/bin/python bench/secret_scan_bench.py [--rounds 3]

detect-secrets is a peer for this comparison only, never a dependency of the package: the script
installs it into the running environment when it is missing. Ours is measured through
`Session.feed` (one tool result per text, its pipeline cycle included), detect-secrets as its
command scans a repository: `scan_file` on a file holding the text, default plugins and filters
(its ad-hoc `scan_line` searches eagerly and flags nearly every look-alike).
"""

from __future__ import annotations

import argparse
import importlib
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import brask_sdk

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "detection"))
import secret_corpus  # noqa: E402

PEER = "detect-secrets==1.5.0"


def peer():
    try:
        return importlib.import_module("detect_secrets.core.scan"), importlib.import_module(
            "detect_secrets.settings"
        )
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", PEER], check=True)
        return peer()


def ours_finds(text: str) -> bool:
    with brask_sdk.Session("scan", preset="solo") as session:
        session.feed({"type": "tool_call_end", "tool": "Bash", "result": {"content": text}})
        session.close()
        return any(i["category"] == "secret_leak" for i in session.issues)


def peer_finds(scan, path: Path) -> bool:
    return any(True for _ in scan.scan_file(str(path)))


def ours_rate(texts: list[str], rounds: int) -> float:
    best = 0.0
    for _ in range(rounds):
        with brask_sdk.Session("scan", preset="solo") as session:
            start = time.perf_counter()
            for text in texts:
                session.feed({"type": "tool_call_end", "tool": "Bash", "result": {"content": text}})
            best = max(best, len(texts) / (time.perf_counter() - start))
    return best


def peer_rate(scan, paths: list[Path], rounds: int) -> float:
    best = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        for path in paths:
            peer_finds(scan, path)
        best = max(best, len(paths) / (time.perf_counter() - start))
    return best


def as_files(folder: Path, texts: list[str]) -> list[Path]:
    paths = []
    for number, text in enumerate(texts):
        path = folder / f"sample_{number}.txt"
        path.write_text(text + "\n")
        paths.append(path)
    return paths


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds (best is kept)")
    args = parser.parse_args()
    scan, settings = peer()
    secrets = secret_corpus.secret_samples()
    lookalikes = secret_corpus.lookalike_samples()

    texts = [t for _, t, _ in secrets] + [t for _, t in lookalikes]
    with settings.default_settings(), tempfile.TemporaryDirectory() as folder:
        paths = as_files(Path(folder), texts)
        recall: dict[str, list[int]] = defaultdict(lambda: [0, 0, 0])
        for (kind, text, _), path in zip(secrets, paths[: len(secrets)], strict=True):
            row = recall[kind]
            row[0] += ours_finds(text)
            row[1] += peer_finds(scan, path)
            row[2] += 1
        flagged: dict[str, list[int]] = defaultdict(lambda: [0, 0, 0])
        for (family, text), path in zip(lookalikes, paths[len(secrets) :], strict=True):
            row = flagged[family]
            row[0] += ours_finds(text)
            row[1] += peer_finds(scan, path)
            row[2] += 1
        ours_per_s = ours_rate(texts, args.rounds)
        peer_per_s = peer_rate(scan, paths, args.rounds)

    print(f"{'kind':<28} {'n':>3} {'brask':>7} {'detect-secrets':>15}")
    for kind, (ours, theirs, n) in sorted(recall.items()):
        print(f"{kind:<28} {n:>3} {ours / n:>7.0%} {theirs / n:>15.0%}")
    total = len(secrets)
    print(
        f"{'recall, all kinds':<28} {total:>3} {sum(r[0] for r in recall.values()) / total:>7.1%} "
        f"{sum(r[1] for r in recall.values()) / total:>15.1%}"
    )
    print()
    print(f"{'look-alike family':<28} {'n':>3} {'brask':>7} {'detect-secrets':>15}  (flagged)")
    for family, (ours, theirs, n) in sorted(flagged.items()):
        print(f"{family:<28} {n:>3} {ours / n:>7.0%} {theirs / n:>15.0%}")
    total = len(lookalikes)
    ours_fp = sum(r[0] for r in flagged.values()) / total
    peer_fp = sum(r[1] for r in flagged.values()) / total
    print(f"{'false positives, all':<28} {total:>3} {ours_fp:>7.1%} {peer_fp:>15.1%}")
    print()
    print(
        f"texts per second ({len(texts)} texts, best of {args.rounds}): brask {ours_per_s:,.0f} "
        f"(Session.feed, cycle included), detect-secrets {peer_per_s:,.0f} (scan_file)"
    )


if __name__ == "__main__":
    main()
