"""Scenario (i): three servers sharing one PostgreSQL database (Debian's server, started here),
clients feeding their sessions through any of them at random, while the servers are killed (-9)
and started again on their addresses in turns. Afterwards every server's view of every session
must hold each answered batch exactly once, in order, and a batch whose answer was lost (the
connection broke after it was sent, or the driving server stopped before answering: 502) at most
once."""

from __future__ import annotations

import random
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).parents[2] / "tests"))
from postgres_cluster import PostgresCluster, server_binaries  # noqa: E402
from server_process import free_port  # noqa: E402

SERVERS = 3
LEASE_SECONDS = "2"


class Fleet:
    """Servers on one database, each on a fixed port and advertising it."""

    def __init__(self, url: str, count: int) -> None:
        self.url = url
        self.ports = [free_port() for _ in range(count)]
        self.processes: dict[int, subprocess.Popen[bytes]] = {}
        for port in self.ports:
            self.start(port)

    @property
    def bases(self) -> list[str]:
        return [f"http://127.0.0.1:{port}" for port in self.ports]

    def start(self, port: int) -> None:
        argv = ["serve", "--port", str(port), "--store", self.url, "--advertise",
                f"http://127.0.0.1:{port}", "--lease-seconds", LEASE_SECONDS]  # fmt: skip
        self.processes[port] = subprocess.Popen(
            [sys.executable, "-c", f"from brask_sdk.__main__ import main; main({argv!r})"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                httpx.get(f"http://127.0.0.1:{port}/api/v1/health", timeout=1)
                return
            except httpx.TransportError:
                time.sleep(0.1)
        raise RuntimeError(f"the server on port {port} did not start")

    def kill(self, port: int) -> None:
        self.processes[port].kill()
        self.processes[port].wait(timeout=30)

    def stop(self) -> None:
        for process in self.processes.values():
            process.terminate()
            process.wait(timeout=30)


class Client(threading.Thread):
    """Feeds one session, one batch after another, each to a server picked at random."""

    def __init__(self, bases: list[str], seed: int, stop: threading.Event) -> None:
        super().__init__()
        self.bases, self.random, self.stop = bases, random.Random(seed), stop
        self.session = ""
        self.answered: list[int] = []
        self.unsure: list[int] = []

    def run(self) -> None:
        with httpx.Client(timeout=30) as client:
            while not self.session:
                try:
                    made = client.post(self.random.choice(self.bases) + "/api/v1/sessions",
                                       json={"source": "external"})  # fmt: skip
                    self.session = made.json()["id"]
                except httpx.TransportError:
                    time.sleep(0.2)
            batch = 0
            while not self.stop.is_set():
                url = f"{self.random.choice(self.bases)}/api/v1/sessions/{self.session}/events"
                try:
                    answer = client.post(url, json=[{"type": "thinking_delta", "text": f"{batch}"}])
                except httpx.ConnectError:
                    continue  # not sent: another server
                except httpx.TransportError:
                    self.unsure.append(batch)  # sent, not answered
                    batch += 1
                    continue
                if answer.status_code == 502:
                    self.unsure.append(batch)
                    batch += 1
                elif answer.status_code == 200 or "do not send it again" in answer.text:
                    self.answered.append(batch)
                    batch += 1
                else:
                    time.sleep(0.2)  # 503: nothing changed, sent again


def servers_killed_in_turn(scale: float) -> tuple[str, str, bool]:
    binaries = server_binaries()
    if binaries is None:
        return "no PostgreSQL server installed", "-", False
    database = PostgresCluster(binaries, fast=True).start()
    try:
        fleet = Fleet(database.url(database.new_database()), SERVERS)
        stop = threading.Event()
        clients = [Client(fleet.bases, seed, stop) for seed in range(max(2, round(6 * scale)))]
        rounds = max(2, round(6 * scale))
        picker = random.Random(0)
        try:
            for client in clients:
                client.start()
            for _ in range(rounds):
                time.sleep(3)
                victim = picker.choice(fleet.ports)
                fleet.kill(victim)
                time.sleep(picker.uniform(0.5, 3))
                fleet.start(victim)
            time.sleep(3)
            stop.set()
            for client in clients:
                client.join(timeout=60)
            time.sleep(2)  # the last commits reach every server
            return judge(fleet.bases, clients, rounds)
        finally:
            fleet.stop()
    finally:
        database.remove()


def judge(bases: list[str], clients: list[Client], rounds: int) -> tuple[str, str, bool]:
    wrong = []
    for client in clients:
        answered = [str(batch) for batch in client.answered]
        unsure = {str(batch) for batch in client.unsure}
        for base in bases:
            url = f"{base}/api/v1/sessions/{client.session}/events"
            events = httpx.get(url, timeout=60).json().get("events", [])
            kept = [e["text"] for e in events if e.get("type") == "thinking_delta"]
            if [text for text in kept if text not in unsure] != answered or len(set(kept)) != len(
                kept
            ):
                wrong.append(f"{client.session[:8]} on {base}")
    answered = sum(len(client.answered) for client in clients)
    unsure = sum(len(client.unsure) for client in clients)
    figures = (
        f"{len(clients)} clients, {rounds} kills: {answered:,} batches answered, {unsure} "
        f"unanswered; {len(wrong)} of {len(clients) * len(bases)} views wrong"
        + (f" ({', '.join(wrong[:3])})" if wrong else "")
    )
    return figures, "every answered batch once, in order, on every server", not wrong
