"""A throwaway PostgreSQL cluster from Debian's server binaries: initdb in a temporary directory,
started on a free port on 127.0.0.1 with trust authentication, stopped and removed afterwards.
Run as an unprivileged user: the current one, or `postgres` when the tests run as root."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from server_process import free_port

SUPERUSER = "postgres"


def server_binaries() -> Path | None:
    """The newest installed server's bin directory, or None when no server is installed."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parent.parent.name)
    )
    return Path(found[-1]).parent if found else None


class PostgresCluster:
    def __init__(self, binaries: Path, *, fast: bool = False) -> None:
        self.binaries = binaries
        self.port = free_port()
        self.root = Path(tempfile.mkdtemp(prefix="brask-pg-"))
        self.data = self.root / "data"
        # postgres refuses to run as root: hand the directory to an ordinary user.
        self.run_as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.run_as:
            shutil.chown(self.root, "postgres", "postgres")
        options = [
            "-c listen_addresses=127.0.0.1",
            f"-p {self.port}",
            "-c unix_socket_directories=''",
        ]
        if fast:
            # Tests only: the disk is shared; a crash of the machine is not what they test.
            options.append("-c fsync=off")
        self.options = " ".join(options)
        self._databases = 0

    def _server(self, tool: str, *args: str) -> None:
        subprocess.run(
            [*self.run_as, str(self.binaries / tool), *args],
            check=True,
            capture_output=True,
            text=True,
            timeout=120,
        )

    def start(self) -> PostgresCluster:
        if not self.data.exists():
            self._server(
                "initdb", "-D", str(self.data), "-U", SUPERUSER, "--auth=trust",
                "--encoding=UTF8", "--locale=C", "--no-sync",
            )  # fmt: skip
        self._server(
            "pg_ctl", "start", "-w", "-D", str(self.data), "-o", self.options,
            "-l", str(self.root / "server.log"),
        )  # fmt: skip
        return self

    def stop(self) -> None:
        self._server("pg_ctl", "stop", "-w", "-m", "fast", "-D", str(self.data))

    def remove(self) -> None:
        try:
            self.stop()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def url(self, database: str = "postgres", password: str | None = None) -> str:
        user = f"{SUPERUSER}:{password}" if password else SUPERUSER
        return f"postgresql://{user}@127.0.0.1:{self.port}/{database}"

    def sql(self, statement: str, database: str = "postgres") -> str:
        done = subprocess.run(
            [str(self.binaries / "psql"), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
             "-d", self.url(database), "-c", statement],
            check=True, capture_output=True, text=True, timeout=60,
        )  # fmt: skip
        return done.stdout.strip()

    def new_database(self) -> str:
        """A fresh, empty database's name."""
        self._databases += 1
        name = f"store_{self._databases}"
        self.sql(f"CREATE DATABASE {name}")
        return name

    def files(self) -> list[Path]:
        return [path for path in self.data.rglob("*") if path.is_file()]
