"""Shared by the module's tests: the tool they compare with, and trees of
images made by the tool's own builder."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from servers import die_with_parent

PROJECT = Path(__file__).resolve().parents[2]

def find_tool():
    named = os.environ.get("FWDESC_TOOL")
    if named:
        return Path(named)
    for candidate in sorted(PROJECT.glob("build*/tool/fwdesc")) + sorted(PROJECT.glob("build-test/*/tool/fwdesc")):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


@pytest.fixture(scope="session")
def tool():
    found = find_tool()
    if found is None:
        pytest.skip("the fwdesc tool is not built (set FWDESC_TOOL)")
    return found


def run_tool_json(tool, *args):
    """The tool's JSON lines, each as a dict."""
    done = subprocess.run([str(tool), "--json", *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    assert done.returncode != 64, "the tool refused its arguments"
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def iso_time(ns):
    """A time in nanoseconds since 1970 as a diff shows it: UTC, ISO 8601, to
    the nanosecond."""
    import datetime
    seconds, fraction = divmod(ns, 1_000_000_000)
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{fraction:09d}Z"


def build(tool, path, *args):
    subprocess.run([str(tool), "build", *args, "-o", str(path)], check=True,
                   stdout=subprocess.DEVNULL)
    return path


@pytest.fixture(scope="session")
def image_kinds(tool, tmp_path_factory):
    """One image of every kind and status, and files that cannot be judged,
    made by the tool's builder; name -> path."""
    d = tmp_path_factory.mktemp("kinds")
    images = {}

    def b(name, *args):
        images[name] = build(tool, d / name, *args)

    subprocess.run(["sh", str(PROJECT / "samples/make-samples.sh"), str(tool), str(d)], check=True,
                   stdout=subprocess.DEVNULL)
    for sample in sorted(d.iterdir()):
        images[sample.name] = sample
    b("named-upper.bin", "named", "KEVRO-zz-y.123-45.AB/")
    b("named-long.bin", "named", "kevro-" + "x" * 40 + ".999-99.Z/", "--size", "200")
    b("sectioned-corrupt-first.bin", "sectioned", "-s", "Boot:1:100", "--corrupt-section", "1")
    b("sectioned-one.bin", "sectioned", "-s", "SystemOS:0x7:0", "--allow-short")
    b("fixed-odd-texts.bin", "fixed", "--vendor", "back\\slash\x01\x7f", "--product", "\xe9t\xe9",
      "--version", "9.9.9", "--description", "d" * 128, "--body-size", "1")
    b("fixed-vipe-unbalanced.bin", "fixed", "--product-code", "VIPE", "--unbalanced", "--body-size", "64")
    b("fixed-all-faults.bin", "fixed", "--wrong-magic", "--wrong-product", "--unbalanced")
    (d / "empty.bin").write_bytes(b"")
    (d / "short.bin").write_bytes(b"\x00" * 63)
    (d / "just-64.bin").write_bytes(b"\x01" * 64)
    fixed = images["fixed-vanl.bin"].read_bytes()
    (d / "fixed-cut.bin").write_bytes(fixed[:300])
    sectioned = images["sectioned-firmware.bin"].read_bytes()
    (d / "sectioned-cut.bin").write_bytes(sectioned[: len(sectioned) - 7])
    (d / "sectioned-header-only.bin").write_bytes(sectioned[:16])
    (d / "a-directory").mkdir()
    os.mkfifo(d / "a-fifo")
    for name in ("empty.bin", "short.bin", "just-64.bin", "fixed-cut.bin", "sectioned-cut.bin",
                 "sectioned-header-only.bin", "a-directory", "a-fifo"):
        images[name] = d / name
    images["missing.bin"] = d / "missing.bin"
    return images


def make_tree(tool, root, files, templates):
    """About `files` files in nested directories: copies of the templates,
    named images made here, short files, and a symbolic link the walk skips."""
    root.mkdir(parents=True, exist_ok=True)
    sources = [p for p in templates if p.is_file() and p.stat().st_size > 0 and not p.is_fifo()]
    for i in range(files):
        directory = root / f"d{i % 7}" / f"e{i % 13}"
        directory.mkdir(parents=True, exist_ok=True)
        target = directory / f"f{i:05d}.bin"
        if i % 5 == 0:
            name = f"kevro-n{i % 17}.{100 + i % 900}-{10 + i % 90}.X/".encode()
            target.write_bytes(name + b"\x00" * (64 + i % 64 - len(name)))
        elif i % 97 == 0:
            target.write_bytes(b"\x00" * (i % 64))
        else:
            shutil.copyfile(sources[i % len(sources)], target)
    (root / "d0" / "link-to-d1").symlink_to(root / "d1")
    return root


# ---- Servers the census's tests start: each under a hard timeout, stopped
# at the end, and killed with this process should it die first.

def start_process(command, **kwargs):
    return subprocess.Popen(command, preexec_fn=die_with_parent, **kwargs)


def stop_process(process, seconds=20):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=seconds)


def wait_until(check, seconds, what):
    import time
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.05)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DaskProcesses:
    """A scheduler and workers started as the README starts them: this
    interpreter (the venv's) with distributed's own command modules."""

    def __init__(self, folder, workers, worker_python=None, nthreads=1):
        import sys
        self.port = free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        self.logs = open(folder / "dask.log", "w")
        self.processes = [start_process(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", str(self.port), "--no-dashboard"], stdout=self.logs, stderr=subprocess.STDOUT)]
        for _ in range(workers):
            self.processes.append(start_process(
                [*(worker_python or [sys.executable]), "-m", "distributed.cli.dask_worker", self.address,
                 "--nthreads", str(nthreads), "--no-dashboard"],
                stdout=self.logs, stderr=subprocess.STDOUT, cwd=folder))

    def wait_for_workers(self, count, seconds=60):
        import distributed
        with distributed.Client(self.address, timeout=seconds) as client:
            client.wait_for_workers(count, timeout=seconds)

    def stop(self):
        for process in reversed(self.processes):
            stop_process(process)
        self.logs.close()


@pytest.fixture(scope="session")
def dask_processes(tmp_path_factory):
    """A scheduler process and two worker processes of three threads each,
    as users start them (Dask gives its workers several threads)."""
    pytest.importorskip("distributed")
    cluster = DaskProcesses(tmp_path_factory.mktemp("dask"), workers=2, nthreads=3)
    try:
        cluster.wait_for_workers(2)
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture(scope="session")
def postgresql():
    """A PostgreSQL server of the tests' own (servers.py).
    Yields a URL maker: url(database)."""
    pytest.importorskip("psycopg2")
    from servers import PostgreSQLServer
    try:
        server = PostgreSQLServer()
    except FileNotFoundError as error:
        pytest.fail(str(error))
    try:
        yield server.url
    finally:
        server.stop()


@pytest.fixture
def postgresql_database(postgresql, request):
    """A new, empty database on the server, for one test."""
    from servers import create_database
    name = "census_" + request.node.name.lower().replace("[", "_").replace("]", "").replace("-", "_")[:40]
    return create_database(postgresql, name)
