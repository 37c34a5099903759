"""Fixtures shared by the test suites that start the dashboard server."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from server_process import ServerProcess, serving


@pytest.fixture
def start_server() -> Iterator:
    """Starts servers on demand (`start_server(port, script=None)`); all are ended afterwards."""
    started: list[ServerProcess] = []

    def start(port: int, script: str | None = None) -> ServerProcess:
        server = ServerProcess(port, script)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="module")
def server() -> Iterator[ServerProcess]:
    """One running server shared by the tests of a module."""
    with serving() as process:
        yield process


@pytest.fixture(scope="module")
def base_url(server: ServerProcess) -> str:
    return f"http://127.0.0.1:{server.port}"


@pytest.fixture(scope="session")
def postgres() -> Iterator:
    """A PostgreSQL cluster of Debian's server for the whole run (scripts/setup.sh installs it)."""
    from postgres_cluster import PostgresCluster, server_binaries

    binaries = server_binaries()
    if binaries is None:
        pytest.skip("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb)")
    cluster = PostgresCluster(binaries, fast=True).start()
    yield cluster
    cluster.remove()
