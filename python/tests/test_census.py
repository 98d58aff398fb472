"""The census against `fwdesc -r --json` over the same trees, row for row,
on a scheduler process and two worker processes; and the command's
failures, each before any work and in one line."""

import io
import json
import os
import signal
import subprocess
import sys
import time
import weakref

import pytest

if os.environ.get("FWDESC_SKIP_CENSUS"):
    pytest.skip("the census runs in the Python stage's first run only", allow_module_level=True)
distributed = pytest.importorskip("distributed")

from fwdesc import census  # noqa: E402
from conftest import DaskProcesses, free_port, make_tree, run_tool_json  # noqa: E402

pytestmark = pytest.mark.timeout(300)


@pytest.fixture
def client(dask_processes):
    with distributed.Client(dask_processes.address, timeout=30) as c:
        yield c


@pytest.fixture(scope="module")
def tree(tool, image_kinds, tmp_path_factory):
    return make_tree(tool, tmp_path_factory.mktemp("census") / "archive", 3000,
                     list(image_kinds.values()))


def census_rows(arguments, client, out_kind="jsonl", **options):
    out = io.StringIO()
    result = census.run_census(arguments, client, out=out, out_kind=out_kind, **options)
    if out_kind == "csv":
        return result, out.getvalue().splitlines()
    return result, [json.loads(line) for line in out.getvalue().splitlines()]


def assert_equal_rows(rows, expected):
    assert len(rows) == len(expected)
    assert rows == expected


def test_the_census_equals_the_tool_row_for_row(tool, tree, client):
    expected = run_tool_json(tool, "-r", tree)
    assert len(expected) > 2900
    # Small tasks: many holes, filled out of order, written in order.
    result, rows = census_rows([tree], client, target_files=50)
    assert result.tasks > 20
    assert_equal_rows(rows, expected)
    counts = result.summary()
    assert sum(counts.kind.values()) == counts.files == len(expected) == len(result)
    assert counts.kind["named"] == sum(row["kind"] == "named" for row in expected)
    assert result.unreadable == sum("error" in row for row in expected)
    _, lines = census_rows([tree], client, out_kind="csv")
    assert lines[0].split(",")[:4] == ["path", "pathBytes", "status", "verdict"]
    assert len(lines) == len(expected) + 1 and lines[1].startswith(expected[0]["path"] + ",")


def test_the_walk_follows_the_tool(tool, image_kinds, tmp_path, client, monkeypatch):
    root = tmp_path / "walk"
    (root / "x" / "y").mkdir(parents=True)
    (root / "x" / "y" / "image.bin").write_bytes(image_kinds["fixed-vipe.bin"].read_bytes())
    (root / "x" / "y" / "back").symlink_to(root / "x")
    (root / "x" / "file-link").symlink_to(image_kinds["named-crypto.bin"])
    (root / "x" / "locked").mkdir()
    (root / "top.bin").write_bytes(image_kinds["named-standard.bin"].read_bytes())
    (root / b"bad-\xff-name.bin".decode("utf-8", "surrogateescape")).write_bytes(b"kevro" + bytes(59))
    (root / "empty").mkdir()
    os.chmod(root / "x" / "locked", 0)
    arguments = [root, image_kinds["missing.bin"], image_kinds["a-directory"], image_kinds["a-fifo"]]
    try:
        for extra in ([], ["-L"]):
            expected = run_tool_json(tool, "-r", *extra, *arguments)
            _, rows = census_rows(arguments, client, follow_symlinks=bool(extra))
            assert_equal_rows(rows, expected)
        assert any(row.get("error") == "directory loop" for row in expected)
        # Paths are made absolute before they leave the client.
        monkeypatch.chdir(tmp_path)
        _, rows = census_rows(["walk/x"], client)
        assert_equal_rows(rows, run_tool_json(tool, "-r", root / "x"))
    finally:
        os.chmod(root / "x" / "locked", 0o755)
    assert len(census.run_census([root / "empty"], client)) == 0


def test_a_task_lets_go_of_its_walk_when_it_ends(tree, tmp_path):
    """The scan holds the walk's callbacks: the walk must still be freed
    (with the files it described) once the task ends, by its count of
    references alone, or each worker grows by a task's files each task."""
    from fwdesc import census_database as db, census_walk
    location = db.parse_location(str(tmp_path / "census.sqlite"))
    database = db.connect(location, create=True)
    run = db.begin_run(database, [str(tree)], {}, "test", census._now())
    for _ in range(2):  # new files, then the same files known
        walk = census_walk._Walk(census_walk.TaskOptions(run=run.id, database=location, lines="jsonl"))
        walk.walk([census_walk.Unit(os.fsencode(tree), argument=True)])
        result = walk.finish()
        walk.close()
        db.write_batch(database, result.batch)
        left = weakref.ref(walk)
        del walk
        assert left() is None
    database.close()


def test_a_tree_2000_levels_deep(tool, tmp_path_factory, client):
    top = tmp_path_factory.mktemp("deep")
    deepest = str(top)
    for _ in range(2000):  # os.makedirs would recurse as deep
        deepest += "/d"
        os.mkdir(deepest)
    deepest = type(top)(deepest)
    (deepest / "f").write_bytes(b"kevro-deep.100-10.X/" + bytes(44))
    (top / "d" / "g").write_bytes(b"kevro-top.100-10.X/" + bytes(45))
    try:
        expected = run_tool_json(tool, "-r", top)
        assert len(expected) == 2
        _, rows = census_rows([top], client)
        assert_equal_rows(rows, expected)
    finally:
        # Taken down from the bottom: a recursive removal would go as deep.
        os.unlink(deepest / "f")
        os.unlink(top / "d" / "g")
        path = str(deepest)
        while path != str(top):
            os.rmdir(path)
            path = os.path.dirname(path)


def test_a_worker_killed_midway_costs_nothing(tool, tree, client, dask_processes, postgresql_database):
    """With PostgreSQL, where the workers write: a task cut off is written
    again, whole, by another worker; no row lost or doubled."""
    from fwdesc import census_database as db
    expected = run_tool_json(tool, "-r", tree)
    pids = client.run(os.getpid)
    killed = []

    def kill_one_worker(progress):
        if not killed and progress.tasks >= 3:
            victim = sorted(pids.values())[0]
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    database = db.connect(db.parse_location(postgresql_database), create=True)
    run = db.begin_run(database, [str(tree)], {}, "test", "now")
    result, rows = census_rows([tree], client, database=database, run=run, target_files=50,
                               on_result=kill_one_worker)
    assert killed
    assert_equal_rows(rows, expected)
    kept = [bytes(row[0]).decode() for row in database.query("SELECT path FROM image ORDER BY path")]
    assert kept == sorted(row["path"] for row in expected if os.path.isfile(row["path"]))
    database.close()
    client.wait_for_workers(2, timeout=60)  # the nanny starts a new one
    assert killed[0] not in client.run(os.getpid).values()


# ---- The command ------------------------------------------------------------

def command(*args, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-m", "fwdesc.census", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kwargs)


def assert_one_line(stderr: bytes, fragment: str):
    text = stderr.decode()
    assert "Traceback" not in text and fragment in text, text
    assert len(text.strip().splitlines()) == 1, text


def test_the_command_fails_before_any_work(tmp_path, tool, image_kinds, dask_processes):
    image = image_kinds["fixed-vanl.bin"]
    (tmp_path / "a-file").write_text("")
    closed = f"tcp://127.0.0.1:{free_port()}"
    cases = [
        # (arguments, exit status, what the one line says)
        (["--bogus", image], 64, "unrecognized arguments"),
        ([image, "--out", tmp_path / "rows.txt"], 64, ".csv or a .jsonl"),
        ([image, "--full"], 64, "--full needs --database"),
        (["--diff", "1", "--database", tmp_path / "x.sqlite"], 64, "two run numbers"),
        ([image, "--database", "mysql://host/db"], 64, "not a database"),
        ([image, "--out", tmp_path / "a-file" / "sub" / "rows.jsonl"], 73, "cannot write"),
        ([image, "--database", tmp_path / "no-folder" / "census.sqlite"], 69, "no folder"),
        ([image, "--database", f"postgresql://census@127.0.0.1:{free_port()}/census"], 69, "cannot reach"),
        ([image, "--scheduler", closed, "--timeout", "2"], 69, "cannot reach the scheduler"),
        (["--diff", "--database", tmp_path / "none.sqlite"], 66, "no database"),
    ]
    for arguments, status, fragment in cases:
        started = time.monotonic()
        done = command(*arguments, cwd=tmp_path)
        assert done.returncode == status, (arguments, done.stderr)
        assert_one_line(done.stderr, fragment) if status != 64 else \
            (b"Traceback" not in done.stderr and fragment.encode() in done.stderr)
        assert time.monotonic() - started < 20, arguments
    assert not (tmp_path / "rows.txt").exists()


def test_workers_without_the_module_are_told_how_to_start(tmp_path, image_kinds):
    # Debian's interpreter, isolated from this venv and PYTHONPATH.
    plain = ["/usr/bin/python3", "-I"]
    if subprocess.run([*plain, "-c", "import fwdesc"], stderr=subprocess.DEVNULL, timeout=30).returncode == 0:
        pytest.skip("fwdesc is installed for Debian's interpreter itself")
    cluster = DaskProcesses(tmp_path, workers=1, worker_python=plain)
    try:
        cluster.wait_for_workers(1)
        done = command(image_kinds["fixed-vanl.bin"], "--scheduler", cluster.address, cwd=tmp_path)
    finally:
        cluster.stop()
    assert done.returncode == 69
    assert_one_line(done.stderr, "cannot import fwdesc")
    assert b"-m distributed.cli.dask_worker" in done.stderr


def test_a_closed_pipe_is_quiet(tmp_path, image_kinds, dask_processes):
    process = subprocess.Popen([sys.executable, "-m", "fwdesc.census", str(image_kinds["fixed-vanl.bin"]),
                                "--scheduler", dask_processes.address],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    process.stdout.close()  # as `| head -0` would
    try:
        stderr = process.communicate(timeout=120)[1]
    finally:
        process.kill()
    assert process.returncode == -signal.SIGPIPE
    assert stderr == b""


def test_the_summary_shows_names_as_the_tool_writes_them(tmp_path, dask_processes):
    """A name that holds a newline or an escape sequence neither starts a
    line of its own nor reaches the terminal, from a file read or from a
    row kept alike."""
    root = tmp_path / "names"
    root.mkdir()
    with open(os.path.join(os.fsencode(root), b"short\n\x1b[31m\xff.bin"), "wb") as f:
        f.write(b"\x01\x02\x03")
    database = tmp_path / "census.sqlite"
    for _ in range(2):  # described, then from the row kept
        done = command(root, "--database", database, "--scheduler", dask_processes.address)
        assert done.returncode == 16, done.stderr
        assert b"\x1b" not in done.stdout and b"\xff" not in done.stdout
        assert f"  {root}/short\\x0A\\x1B[31m\\xFF.bin: too short\n".encode() in done.stdout
