"""The census's failures during and around a run, each in one line with its
own exit status and nothing lost: a disk that fills, two censuses on one
database, a database of another layout, and a password that must never
leave the client."""

import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

if os.environ.get("FWDESC_SKIP_CENSUS"):
    pytest.skip("the census runs in the Python stage's first run only", allow_module_level=True)
pytest.importorskip("distributed")
psycopg2 = pytest.importorskip("psycopg2")

from conftest import DaskProcesses, make_tree, run_tool_json  # noqa: E402
from test_census_database import query, run_counts  # noqa: E402

pytestmark = pytest.mark.timeout(600)


def command(*args, timeout=300, env=None):
    return subprocess.run([sys.executable, "-m", "fwdesc.census", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env)


def one_line(done, status, *fragments):
    """The command failed with `status` and said why in one line."""
    text = done.stderr.decode()
    assert done.returncode == status, (done.returncode, text)
    assert "Traceback" not in text and len(text.strip().splitlines()) == 1, text
    for fragment in fragments:
        assert fragment in text, text
    return text


def succeeded(done):
    assert done.returncode & ~(1 | 2 | 8 | 16) == 0 and b"Traceback" not in done.stderr, done.stderr.decode()
    return done


def tool_files(tool, root):
    paths = [bytes.fromhex(r["pathBytes"]) if "pathBytes" in r else r["path"].encode()
             for r in run_tool_json(tool, "-r", root)]
    return sorted(p for p in paths if os.path.isfile(p))


def named_tree(root, directories, files):
    """directories x files named images of 64 bytes."""
    for d in range(directories):
        (root / f"d{d:02d}").mkdir(parents=True)
        for f in range(files):
            name = f"kevro-n{f % 17}.{100 + f}-{10 + d}.X/".encode()
            (root / f"d{d:02d}" / f"f{f:03d}.bin").write_bytes(name.ljust(64, b"\0"))
    return root


# ---- A disk that fills -------------------------------------------------------

@contextlib.contextmanager
def small_tmpfs(folder: Path, size: str):
    if os.geteuid() != 0:
        pytest.skip("a small tmpfs is mounted for this test, which needs root: run the suite as root")
    folder.mkdir(exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                             stderr=subprocess.PIPE, check=False)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small tmpfs was refused ({mounted.stderr.decode().strip()}): run the suite "
                    "where root may mount (CAP_SYS_ADMIN)")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def grow(folder: Path, size: str):
    subprocess.run(["mount", "-o", f"remount,size={size}", str(folder)], check=True)


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    return named_tree(tmp_path_factory.mktemp("full") / "archive", 12, 500)


def test_a_database_on_a_full_disk_stops_the_run_to_be_resumed(tool, many_files, tmp_path, dask_processes):
    with small_tmpfs(tmp_path / "disk", "512k") as disk:
        url = disk / "census.sqlite"
        done = command(many_files, "--database", url, "--scheduler", dask_processes.address, "--task-files", "500")
        one_line(done, 74, f"cannot write {url}: ", "full")
        assert query(str(url), "SELECT id, state FROM run") in ([(1, "interrupted")], [(1, "running")])
        grow(disk, "64m")
        done = succeeded(command(many_files, "--database", url, "--scheduler", dask_processes.address))
        assert run_counts(done.stdout) == (1, 6000, 6000, 0, 0)
        assert b"(resumed: " in done.stdout
        kept = sorted(bytes(p) for p, in query(str(url), "SELECT path FROM image"))
        assert kept == tool_files(tool, many_files)
        assert query(str(url), "SELECT id, state, files FROM run") == [(1, "finished", 6000)]


def test_out_on_a_full_disk_stops_the_run_to_be_resumed(tool, many_files, tmp_path, dask_processes):
    url = tmp_path / "census.sqlite"
    with small_tmpfs(tmp_path / "disk", "256k") as disk:
        out = disk / "rows.jsonl"
        done = command(many_files, "--database", url, "--out", out, "--scheduler", dask_processes.address)
        one_line(done, 74, f"cannot write {out}: No space left on device")
        assert query(str(url), "SELECT id, state FROM run") == [(1, "interrupted")]
        grow(disk, "64m")
        done = succeeded(command(many_files, "--database", url, "--out", out, "--scheduler",
                                 dask_processes.address))
        assert [json.loads(line) for line in out.read_text().splitlines()] == run_tool_json(tool, "-r", many_files)
        assert query(str(url), "SELECT id, state, described FROM run") == [(1, "finished", 6000)]


def test_a_full_disk_on_the_servers_side_stops_the_run_to_be_resumed(tool, many_files, tmp_path, dask_processes,
                                                                    postgresql, postgresql_database):
    """The images' table on a tablespace of its own, on a small tmpfs: the
    workers' writes fail there, on the server."""
    import pwd
    from fwdesc import census_database as db
    db.connect(db.parse_location(postgresql_database), create=True).close()
    # Not under pytest's folder, which only its owner may enter.
    with small_tmpfs(Path(tempfile.mkdtemp(prefix="fwdesc-full-")), "512k") as disk:
        account = pwd.getpwnam("postgres")
        os.chown(disk, account.pw_uid, account.pw_gid)
        server = psycopg2.connect(postgresql())
        server.autocommit = True
        server.cursor().execute(f"CREATE TABLESPACE census_full LOCATION '{disk}'")
        try:
            connection = psycopg2.connect(postgresql_database)
            connection.cursor().execute("ALTER TABLE image SET TABLESPACE census_full")
            connection.commit()
            connection.close()
            done = command(many_files, "--database", postgresql_database, "--scheduler", dask_processes.address)
            one_line(done, 74, f"cannot write {postgresql_database}: ", "No space left on device")
            grow(disk, "64m")
            done = succeeded(command(many_files, "--database", postgresql_database, "--scheduler",
                                     dask_processes.address))
            assert run_counts(done.stdout) == (1, 6000, 6000, 0, 0)
            assert query(postgresql_database, "SELECT id, state, files FROM run") == [(1, "finished", 6000)]
        finally:
            name = postgresql_database.split("?")[0].rsplit("/", 1)[1]
            server.cursor().execute(f"DROP DATABASE {name}")
            server.cursor().execute("DROP TABLESPACE census_full")
            server.close()
    os.rmdir(disk)


# ---- Two censuses on one database ---------------------------------------------

@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_two_censuses_at_once_take_runs_of_their_own(kind, tool, image_kinds, tmp_path, dask_processes, request):
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    root = make_tree(tool, tmp_path / "archive", 300, list(image_kinds.values()))
    for _ in range(2):  # on a new database, then on one that has runs
        censuses = [subprocess.Popen([sys.executable, "-m", "fwdesc.census", str(root), "--database", url,
                                      "--scheduler", dask_processes.address],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        for census in censuses:
            stdout, stderr = census.communicate(timeout=300)
            assert census.returncode & ~(1 | 2 | 8 | 16) == 0 and b"Traceback" not in stderr, stderr.decode()
    assert query(url, "SELECT id, state FROM run ORDER BY id") == [(n, "finished") for n in (1, 2, 3, 4)]
    assert sorted(bytes(p) for p, in query(url, "SELECT path FROM image")) == tool_files(tool, root)


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_run_another_client_runs_is_not_resumed(kind, image_kinds, tmp_path, dask_processes, request):
    from fwdesc import census_database as db
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    image = os.path.abspath(image_kinds["fixed-vanl.bin"])
    running = db.connect(db.parse_location(url), create=True)
    try:
        run = db.begin_run(running, [image], {"follow_symlinks": False, "full": False, "sha256": False},
                           "test", "now")
        done = succeeded(command(image, "--database", url, "--scheduler", dask_processes.address))
        assert run_counts(done.stdout)[0] == 2
        assert query(url, "SELECT id, state FROM run ORDER BY id") == [(run.id, "running"), (2, "finished")]
    finally:
        running.close()


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_no_wait_gives_way_to_a_census_setting_up(kind, image_kinds, tmp_path, dask_processes, request):
    from fwdesc import census_database as db
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    image = image_kinds["fixed-vanl.bin"]
    succeeded(command(image, "--database", url, "--scheduler", dask_processes.address))
    # Another census's set-up, as held by this test.
    if kind == "sqlite":
        holder = sqlite3.connect(url, isolation_level=None, check_same_thread=False)
        holder.execute("BEGIN IMMEDIATE")
        release = lambda: holder.execute("ROLLBACK")
    else:
        holder = psycopg2.connect(url)
        holder.cursor().execute("SELECT pg_advisory_lock(%s)", (db.SETUP_LOCK,))
        release = lambda: holder.cursor().execute("SELECT pg_advisory_unlock(%s)", (db.SETUP_LOCK,))
    try:
        started = time.monotonic()
        done = command(image, "--database", url, "--scheduler", dask_processes.address, "--no-wait")
        one_line(done, 75, "being set up by another census")
        assert time.monotonic() - started < 30
        # Without --no-wait, the census waits for it.
        threading.Timer(2.0, release).start()
        done = succeeded(command(image, "--database", url, "--scheduler", dask_processes.address))
        assert run_counts(done.stdout)[0] == 2
    finally:
        holder.close()


# ---- A database of another layout ----------------------------------------------

# The census's first layout of schema version 1: an image keyed by its
# path alone, with columns since gone (kind_code, record) and without
# described_size.
FIRST_LAYOUT = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta VALUES ('schema_version', '1');
CREATE TABLE run (id INT64 PRIMARY KEY, started TEXT NOT NULL, ended TEXT, state TEXT NOT NULL,
  roots TEXT NOT NULL, options TEXT NOT NULL, tool_version TEXT NOT NULL, files INT64,
  described INT64 NOT NULL DEFAULT 0, new INT64, changed INT64, removed INT64, unreadable INT64);
CREATE TABLE image (path BYTES PRIMARY KEY, path_text TEXT, parent BYTES, size INT64, mtime_ns INT64,
  ctime_ns INT64, device INT64, inode INT64, status INT64, verdict TEXT, kind TEXT, kind_code INT64,
  image_type INT64, product_code INT64, product_code_text TEXT, image_checksum INT64, version_short TEXT,
  version_long TEXT, vendor TEXT, product TEXT, description TEXT, error TEXT, record BYTES, sha256 TEXT,
  first_seen_run INT64 NOT NULL, last_changed_run INT64 NOT NULL, last_seen_run INT64 NOT NULL,
  removed_run INT64);
CREATE TABLE image_history (path BYTES NOT NULL, until_run INT64 NOT NULL, PRIMARY KEY (path, until_run));
CREATE TABLE directory (path BYTES PRIMARY KEY, parent BYTES, first_seen_run INT64 NOT NULL,
  last_seen_run INT64 NOT NULL, removed_run INT64);
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_database_of_another_layout_is_refused(kind, image_kinds, tmp_path, dask_processes, request):
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    script = FIRST_LAYOUT.replace("BYTES", "BLOB" if kind == "sqlite" else "BYTEA").replace(
        "INT64", "INTEGER" if kind == "sqlite" else "BIGINT")
    connection = sqlite3.connect(url) if kind == "sqlite" else psycopg2.connect(url)
    for statement in filter(str.strip, script.split(";")):
        connection.cursor().execute(statement)
    connection.commit()
    image = image_kinds["fixed-vanl.bin"]
    for arguments in ([image, "--scheduler", dask_processes.address], ["--diff"]):
        done = command(*arguments, "--database", url)
        one_line(done, 65, "another layout", "table image", "give --database a new database")
    connection.cursor().execute("UPDATE meta SET value = '2'")
    connection.commit()
    connection.close()
    one_line(command(image, "--database", url, "--scheduler", dask_processes.address), 65, "census schema 2")


@pytest.mark.parametrize("value", ["nan", "inf", "-1", "0"])
def test_the_timeout_is_a_finite_number_of_seconds(value, image_kinds):
    done = command(image_kinds["fixed-vanl.bin"], "--timeout", value, timeout=60)
    assert done.returncode == 64 and b"Traceback" not in done.stderr
    assert b"--timeout must be a finite number" in done.stderr


# ---- A password stays with the client ------------------------------------------

PASSWORD = "p@ss w/rd:\u00fc&x="


@pytest.fixture(scope="module")
def password_server():
    from servers import PostgreSQLServer
    server = PostgreSQLServer(password=PASSWORD)
    try:
        yield server
    finally:
        server.stop()


def password_forms():
    return {PASSWORD, urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote_plus(PASSWORD),
            urllib.parse.quote(PASSWORD)}


def assert_no_password(*texts):
    for text in texts:
        for form in password_forms():
            assert form not in text, f"the password ({form!r}) in: {text[-2000:]}"


def test_no_message_log_or_task_holds_the_password(tool, image_kinds, tmp_path, password_server):
    from servers import create_database
    url = create_database(password_server.url, "secret")
    without = url.replace(":" + urllib.parse.quote(PASSWORD, safe=""), "")
    assert without != url and "census@" in without
    in_query = f"{without}&password={urllib.parse.quote(PASSWORD, safe='')}"
    root = make_tree(tool, tmp_path / "archive", 100, list(image_kinds.values()))
    plain_env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    outputs = []

    # Workers started here get the password from their environment.
    done = command(root, "--database", url, "--workers", "2", "--task-files", "20", env=plain_env)
    outputs += [done.stdout.decode(), done.stderr.decode()]
    succeeded(done)

    # A database that is not there is named as given, password removed.
    missing = url.replace("/secret?", "/nodb?")
    done = command("--diff", "--database", missing)
    outputs.append(one_line(done, 66, "cannot reach " + without.replace("/secret?", "/nodb?") + ":"))

    # Workers of their own without it: told where to put it, before any work.
    cluster = DaskProcesses(tmp_path, workers=1)
    try:
        cluster.wait_for_workers(1)
        done = command(root, "--database", in_query, "--scheduler", cluster.address)
        outputs.append(one_line(done, 69, "cannot open", without.split("?")[0], "PGPASSWORD"))
    finally:
        cluster.stop()
        outputs.append((tmp_path / "dask.log").read_text())

    # Workers given it as the README shows, and a task that fails on them:
    # its arguments are logged, and hold no password.
    connection = psycopg2.connect(url)
    connection.cursor().execute(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused for the test'; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON image FOR EACH ROW EXECUTE FUNCTION refuse()")
    connection.commit()
    connection.close()
    (tmp_path / "workers").mkdir()
    os.environ["PGPASSWORD"] = PASSWORD
    try:
        cluster = DaskProcesses(tmp_path / "workers", workers=1)
    finally:
        del os.environ["PGPASSWORD"]
    try:
        cluster.wait_for_workers(1)
        # A new file beside the directories: written by the first task,
        # whose arguments are short enough to be logged whole.
        (root / "new.bin").write_bytes(image_kinds["fixed-vanl.bin"].read_bytes())
        done = command(root, "--database", url, "--scheduler", cluster.address, "--full")
        outputs.append(one_line(done, 69, "refused for the test", without.split("?")[0]))
    finally:
        cluster.stop()
    log = (tmp_path / "workers" / "dask.log").read_text()
    assert "Compute Failed" in log and "TaskOptions" in log
    outputs.append(log)
    outputs.append((password_server.folder / "server.log").read_text())
    assert_no_password(*outputs)


def test_a_password_the_driver_repeats_is_not_shown():
    # libpq names the token it cannot decode: here, the password.
    done = command("--diff", "--database", "postgresql://census:se%zzcret@/nodb?host=/nonexistent", timeout=60)
    text = one_line(done, 69, "cannot reach postgresql://census@/nodb?host=/nonexistent: ", '"***"')
    assert "zzcret" not in text
