"""Servers the census's tests and benchmark start, each killed with the
process that started it should that die before stopping it.

PostgreSQLServer: its data in a temporary folder, on a private socket (no
TCP), run by the unprivileged user postgres when this runs as root (initdb
refuses root), stopped by stop().

    server = PostgreSQLServer()
    url = create_database(server.url, "census")
    ...
    server.stop()
"""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
from pathlib import Path


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def server_binaries() -> Path:
    """The newest PostgreSQL server Debian installed."""
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"),
                   key=lambda p: int(p.parts[-3]) if p.parts[-3].isdigit() else 0)
    if not found:
        raise FileNotFoundError("PostgreSQL's server is not installed (Debian: postgresql)")
    return found[-1].parent


class PostgreSQLServer:
    """With `password`, every connection needs it (scram-sha-256), and
    url() holds it."""

    def __init__(self, seconds: float = 60, password: str = ""):
        import psycopg2
        binaries = server_binaries()
        # Not under a folder only its owner may enter (pytest's).
        self.folder = Path(tempfile.mkdtemp(prefix="fwdesc-postgresql-"))
        # How the server's programs run: as postgres when this runs as root
        # (initdb refuses root), and without the sanitizers' runtimes that
        # may be preloaded into the tests' interpreter: the server is none
        # of the project's.
        spawn = {"env": {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}}
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            spawn.update(user=account.pw_uid, group=account.pw_gid)
            os.chown(self.folder, account.pw_uid, account.pw_gid)
        data, sockets = self.folder / "data", self.folder / "sockets"
        self.password = password
        authentication = ["--auth=trust"]
        if password:
            secret = self.folder / "password"
            secret.write_text(password + "\n")
            if "user" in spawn:
                os.chown(secret, spawn["user"], spawn["group"])
            authentication = ["--auth=scram-sha-256", f"--pwfile={secret}"]
        subprocess.run([str(binaries / "initdb"), "-D", str(data), "-U", "census", *authentication,
                        "-E", "UTF8", "--locale=C"], check=True, stdout=subprocess.DEVNULL,
                       timeout=120, **spawn)
        subprocess.run(["mkdir", str(sockets)], check=True, timeout=10, **spawn)
        self.log = open(self.folder / "server.log", "w")
        self.process = subprocess.Popen(
            [str(binaries / "postgres"), "-D", str(data), "-k", str(sockets), "-c", "listen_addresses=",
             "-c", "fsync=off", "-c", "max_connections=200"],
            stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent, **spawn)
        self.host = urllib.parse.quote(str(sockets), safe="")
        deadline = time.monotonic() + seconds
        while True:
            try:
                psycopg2.connect(self.url()).close()
                break
            except psycopg2.OperationalError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the PostgreSQL server did not start: " +
                                       (self.folder / "server.log").read_text()[-2000:])
                time.sleep(0.05)

    def url(self, database: str = "postgres") -> str:
        secret = ":" + urllib.parse.quote(self.password, safe="") if self.password else ""
        return f"postgresql://census{secret}@/{database}?host={self.host}"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # a fast shutdown
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def create_database(url, name: str) -> str:
    """A new, empty database `name` on the server of url(); its URL."""
    import psycopg2
    connection = psycopg2.connect(url())
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(f"DROP DATABASE IF EXISTS {name}")
        cursor.execute(f"CREATE DATABASE {name}")
    connection.close()
    return url(name)
