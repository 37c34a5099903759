"""What the durable store costs on the events route: the realistic coding-agent trace of
session_feed_bench.py fed through `POST /api/v1/sessions/{id}/events` by 8 clients (one session
each, batches of 50 events, each batch answered before the next is sent) to a dashboard server
started here, once memory-only, once with a SQLite `--store`, once with a PostgreSQL one (a
cluster of Debian's server started here for the run, default settings: fsync and
synchronous_commit on), and once to two servers sharing one PostgreSQL database (`--advertise`;
each client sticks to one of them, as behind a sticky load balancer), in one run.

    .venv/bin/python bench/store_feed_bench.py [--clients 8] [--batches 40] [--batch 50]
                                               [--rounds 3]

Prints events per second for each (the median of the rounds, which alternate between the
servers), their ratio to memory-only, and the SQLite store's size per 1,000 events (its files once
the server has stopped). Without a PostgreSQL server installed its row is left out. An answer with
a store comes only once its rows are committed, so the figure includes the commits. The clients
run in processes of their own on the same machine as the server.
"""

from __future__ import annotations

import argparse
import itertools
import multiprocessing
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

import httpx
from remote_feed_bench import free_port, start_server
from session_feed_bench import coding_agent

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from postgres_cluster import PostgresCluster, server_binaries  # noqa: E402


def feed(base: str, seed: int, batches: int, batch: int, ready, go) -> None:
    """One client: its own session, then `batches` batches of the trace, one after another."""
    trace = coding_agent(seed)
    payloads = [list(itertools.islice(trace, batch)) for _ in range(batches)]
    with httpx.Client(timeout=60) as client:
        created = client.post(base + "/api/v1/sessions", json={"source": "external"})
        session = created.json()["id"]
        ready.wait()
        go.wait()
        for events in payloads:
            answer = client.post(f"{base}/api/v1/sessions/{session}/events", json=events)
            answer.raise_for_status()


def run(bases: list[str], clients: int, batches: int, batch: int) -> float:
    """Events per second over all clients (spread over the servers at `bases`), from the first
    batch sent to the last answered."""
    ready = multiprocessing.Barrier(clients + 1)
    go = multiprocessing.Event()
    workers = [
        multiprocessing.Process(
            target=feed, args=(bases[seed % len(bases)], seed, batches, batch, ready, go)
        )
        for seed in range(clients)
    ]
    for worker in workers:
        worker.start()
    ready.wait()
    began = time.perf_counter()
    go.set()
    for worker in workers:
        worker.join()
        if worker.exitcode != 0:
            raise RuntimeError("a client failed")
    return clients * batches * batch / (time.perf_counter() - began)


def sharing(url: str):
    """A server sharing the database at `url` with others."""
    port = free_port()
    return start_server("--store", url, "--advertise", f"http://127.0.0.1:{port}", port=port)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--batches", type=int, default=40)
    parser.add_argument("--batch", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    events = args.clients * args.batches * args.batch

    binaries = server_binaries()
    cluster = PostgresCluster(binaries).start() if binaries else None
    rates: dict[str, list[float]] = {}
    try:
        with tempfile.TemporaryDirectory() as directory:
            store = Path(directory) / "store.db"
            servers = {
                "memory": [start_server()],
                "sqlite store": [start_server("--store", str(store))],
            }
            if cluster:
                url = cluster.url(cluster.new_database())
                servers["postgresql"] = [start_server("--store", url)]
                shared = cluster.url(cluster.new_database())
                servers["2 x postgresql"] = [sharing(shared), sharing(shared)]
            try:
                # Rounds alternate between the servers, so that a busy spell of the machine falls
                # on all alike.
                for _ in range(args.rounds):
                    for label, started in servers.items():
                        bases = [base for _, base in started]
                        rate = run(bases, args.clients, args.batches, args.batch)
                        rates.setdefault(label, []).append(rate)
            finally:
                for process, _ in itertools.chain.from_iterable(servers.values()):
                    # Stopped as a user stops it: what is queued is committed, the log folded in.
                    process.send_signal(signal.SIGINT)
                    process.wait(timeout=30)
            size = sum(p.stat().st_size for p in Path(directory).iterdir() if p.is_file())
    finally:
        if cluster:
            cluster.remove()

    print(f"{events:,} events a round: {args.clients} clients, batches of {args.batch}")
    print(f"{'servers':<16} {'events/s':>10} {'of memory':>10} {'of sqlite':>10}  rounds")
    medians = {label: statistics.median(figures) for label, figures in rates.items()}
    for label, figures in rates.items():
        each = ", ".join(f"{rate:,.0f}" for rate in figures)
        share = medians[label] / medians["memory"]
        of_sqlite = medians[label] / medians["sqlite store"]
        print(f"{label:<16} {medians[label]:>10,.0f} {share:>10.0%} {of_sqlite:>10.0%}  {each}")
    print("events/s: the median of the rounds")
    kept = events * args.rounds
    print(f"sqlite store size: {size / kept * 1000 / 1024:,.0f} KiB per 1,000 events")


if __name__ == "__main__":
    main()
