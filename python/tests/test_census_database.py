"""The census's results kept in SQLite and in PostgreSQL: the same rows in
both, reruns that describe only what changed, the diff of two runs, the
README's queries, and a client killed or interrupted, then resumed."""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

if os.environ.get("FWDESC_SKIP_CENSUS"):
    pytest.skip("the census runs in the Python stage's first run only", allow_module_level=True)
pytest.importorskip("distributed")
psycopg2 = pytest.importorskip("psycopg2")

from conftest import PROJECT, iso_time, make_tree, run_tool_json, wait_until  # noqa: E402

pytestmark = pytest.mark.timeout(300)


def census(scheduler, *args, timeout=180):
    done = subprocess.run([sys.executable, "-m", "fwdesc.census", *map(str, args), "--scheduler", scheduler],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    assert b"Traceback" not in done.stderr, done.stderr.decode()
    return done


def diff(database, *args):
    done = subprocess.run([sys.executable, "-m", "fwdesc.census", "--diff", *map(str, args), "--database",
                           database], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert b"Traceback" not in done.stderr, done.stderr.decode()
    return done


def run_counts(stdout: bytes):
    found = re.search(rb"run (\d+): (\d+) described, (\d+) new, (\d+) changed, (\d+) removed", stdout)
    assert found, stdout.decode()
    return tuple(int(n) for n in found.groups())


def url_kind(url):
    return "postgresql" if url.startswith("postgresql:") else "sqlite"


def connect(url):
    if url.startswith("postgresql:"):
        return psycopg2.connect(url)
    return sqlite3.connect(url)


def read_tables(url):
    """Every table, each ordered by path (then run), times aside."""
    connection = connect(url)
    cursor = connection.cursor()
    tables = {}
    for table, order, leave_out in (("image", "path", ()), ("image_history", "path, until_run", ()),
                                    ("directory", "path", ()),
                                    ("run", "id", ("started", "ended", "tool_version"))):
        cursor.execute(f"SELECT * FROM {table} ORDER BY {order}")
        names = [c[0] for c in cursor.description]
        tables[table] = [tuple(bytes(v) if isinstance(v, memoryview) else v
                               for name, v in zip(names, row) if name not in leave_out)
                         for row in cursor.fetchall()]
    connection.close()
    return tables


def readme_queries():
    """The SQL blocks of the README's census section."""
    text = (PROJECT / "README.md").read_text()
    section = text[text.index("## Census of an archive"):]
    section = section[:section.index("\n## ", 5)]
    return re.findall(r"```sql\n(.*?)```", section, re.S)


def query(url, sql):
    connection = connect(url)
    cursor = connection.cursor()
    cursor.execute(sql)
    rows = [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row) for row in cursor.fetchall()]
    connection.close()
    return rows


@pytest.fixture
def archive(tool, image_kinds, tmp_path):
    root = make_tree(tool, tmp_path / "archive", 400, list(image_kinds.values()))
    # A name that is not UTF-8: its line made again from the database must
    # carry the bytes too.
    with open(os.path.join(os.fsencode(root / "d1"), b"not-utf8-\xff.bin"), "wb") as f:
        f.write(image_kinds["fixed-vanl.bin"].read_bytes())
    return root


def path_bytes(row):
    return bytes.fromhex(row["pathBytes"]) if "pathBytes" in row else row["path"].encode()


def by_kind(rows, kind, verdict):
    return next(Path(r["path"]) for r in rows if r["kind"] == kind and r["verdict"] == verdict)


def test_reruns_keep_the_same_rows_in_sqlite_and_postgresql(tool, archive, tmp_path, dask_processes,
                                                            postgresql_database):
    scheduler = dask_processes.address
    databases = {"sqlite": str(tmp_path / "census.sqlite"),
                 "postgresql": postgresql_database}
    files = [r for r in run_tool_json(tool, "-r", archive) if os.path.isfile(path_bytes(r))]
    for url in databases.values():
        done = census(scheduler, archive, "--database", url)
        assert done.returncode & ~(1 | 2 | 8 | 16) == 0, done.stderr
        assert run_counts(done.stdout) == (1, len(files), len(files), 0, 0)

    # Changes of every kind a rerun must see.
    rows = run_tool_json(tool, "-r", archive)
    same_size = by_kind(rows, "named", ["ok"])  # rewritten, same size, new mtime
    new_size = by_kind(rows, "fixed-header", ["ok"])  # grown, mtime put back
    removed = by_kind(rows, "sectioned", ["ok"])
    removed_directory = archive / "d6" / "e12"
    before = new_size.stat()
    with open(new_size, "ab") as grown:
        grown.write(b"\x12\x34")
    os.utime(new_size, ns=(before.st_atime_ns, before.st_mtime_ns))
    old = same_size.stat()
    same_size.write_bytes(b"kevro-changed.200-20.Y/".ljust(old.st_size, b"\0"))
    os.utime(same_size, ns=(old.st_atime_ns, old.st_mtime_ns + 5_000_000_000))
    removed.unlink()
    gone = sorted(p for p in removed_directory.iterdir() if p.is_file())
    shutil.rmtree(removed_directory)
    (archive / "d0" / "added.bin").write_bytes(same_size.read_bytes())
    (archive / "new-directory").mkdir()
    (archive / "new-directory" / "one.bin").write_bytes(b"kevro-one.100-10.X/".ljust(64, b"\0"))
    added = [archive / "d0" / "added.bin", archive / "new-directory" / "one.bin"]

    expected = run_tool_json(tool, "-r", archive)
    queries = readme_queries()
    assert len(queries) == 3
    answers = {}
    for url in databases.values():
        out = tmp_path / "rows.jsonl"
        done = census(scheduler, archive, "--database", url, "--out", out)
        assert run_counts(done.stdout) == (2, 4, 2, 2, 1 + len(gone))
        # Rows not described again come from what was kept, as they were.
        lines = [json.loads(line) for line in out.read_text().splitlines()]
        assert len(lines) == len(expected)
        assert lines == expected

        shown = diff(url, "--json")
        assert shown.returncode == 1
        changes = {c["path"]: c for c in map(json.loads, shown.stdout.decode().splitlines())}
        assert {p: c["change"] for p, c in changes.items()} == {
            **{str(p): "new" for p in added}, **{str(p): "removed" for p in [removed, *gone]},
            str(same_size): "changed", str(new_size): "changed"}
        # Without digests a new size or mtime is new content.
        assert changes[str(same_size)]["aspects"] == ["version", "content (no digest)"]
        assert changes[str(same_size)]["after"]["versionShort"] == "20.0.20"
        assert changes[str(new_size)]["aspects"] == ["verdict", "content (no digest)"]
        assert changes[str(new_size)]["after"]["verdict"] == ["corrupt"]
        text = diff(url, 1, 2).stdout.decode().splitlines()
        assert text[0] == f"run 1 -> run 2: {len(changes)} image(s) differ"
        assert f"changed  {same_size}: version 10.0.10 -> 20.0.20; content (no digest) {old.st_size} bytes, " \
               f"mtime {iso_time(old.st_mtime_ns)} -> {old.st_size} bytes, " \
               f"mtime {iso_time(old.st_mtime_ns + 5_000_000_000)}" in text
        assert f"changed  {new_size}: verdict ok -> corrupt; content (no digest) {before.st_size} bytes, " \
               f"mtime {iso_time(before.st_mtime_ns)} -> {before.st_size + 2} bytes, " \
               f"mtime {iso_time(before.st_mtime_ns)}" in text

        # The README's queries work as written, alike on both.
        answers[url_kind(url)] = [query(url, sql) for sql in queries]
        assert all(answers[url_kind(url)]), queries
        assert len(answers[url_kind(url)][-1]) == len(changes)  # what the last run changed

        # Nothing changed: nothing described, and the runs agree.
        done = census(scheduler, archive, "--database", url)
        assert run_counts(done.stdout) == (3, 0, 0, 0, 0)
        assert diff(url).returncode == 0
        assert diff(url, 2, 3).stdout.decode() == "run 2 -> run 3: 0 image(s) differ\n"
        kept_report = done.stdout
        # --full describes everything again, and finds the same: the summary
        # told from the rows kept is that of the files read. (Which of the
        # files that could not be described are shown depends on the order
        # the tasks end in.)
        done = census(scheduler, archive, "--database", url, "--full")
        assert run_counts(done.stdout) == (4, len(expected), 0, 0, 0)

        def summary_of(report: bytes) -> bytes:
            return re.search(rb"(?s)^.*?could not be described: \d+\n", report).group(0)
        assert b"could not be described: 0" not in done.stdout
        assert summary_of(kept_report) == summary_of(done.stdout)
        assert diff(url).returncode == 0
        assert diff(url, 1, 4).returncode == 1
        assert diff(url, 1, 9).returncode == 66

    sqlite_tables, postgresql_tables = (read_tables(url) for url in databases.values())
    assert sqlite_tables == postgresql_tables
    assert [row[1] for row in sqlite_tables["run"]] == ["finished"] * 4
    assert len(sqlite_tables["image_history"]) == 2
    assert answers["sqlite"] == answers["postgresql"]


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["killed", "interrupted"])
def test_a_stopped_client_resumes_its_run(kind, stop, tool, tmp_path, dask_processes, request):
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    archive = tmp_path / "big"
    for d in range(40):
        (archive / f"d{d:02d}").mkdir(parents=True)
        for f in range(500):
            name = f"kevro-n{f % 17}.{100 + f}-{10 + d}.X/".encode()
            (archive / f"d{d:02d}" / f"f{f:03d}.bin").write_bytes(name.ljust(64, b"\0"))
    # Small tasks, many of them: the census is still at work when stopped.
    command = [sys.executable, "-m", "fwdesc.census", str(archive), "--database", url,
               "--scheduler", dask_processes.address, "--task-files", "50"]
    client = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def rows_written():
            try:
                return query(url, "SELECT count(*) FROM image")[0][0] > 0
            except (sqlite3.Error, psycopg2.Error):
                return False
        wait_until(rows_written, 120, "the first rows")
        client.send_signal(stop)
        stderr = client.communicate(timeout=60)[1]
    finally:
        client.kill()
    if stop == signal.SIGINT:
        assert client.returncode == 130
        assert stderr.decode().strip() == "fwdesc.census: interrupted"
    else:
        assert client.returncode == -signal.SIGKILL
    state = "interrupted" if stop == signal.SIGINT else "running"
    assert query(url, "SELECT id, state FROM run") == [(1, state)]
    written = query(url, "SELECT count(*) FROM image")[0][0]
    assert written < 20000, "the census ended before it was stopped"

    done = census(dask_processes.address, archive, "--database", url)
    number, described, new, changed, removed = run_counts(done.stdout)
    # The run counts every file described in it, once, the first part's too;
    # what the first part wrote is not described again.
    assert (number, described, new, changed, removed) == (1, 20000, 20000, 0, 0)
    now = int(re.search(rb"\(resumed: (\d+) described now\)", done.stdout).group(1))
    assert 0 <= now <= 20000 - written
    assert query(url, "SELECT id, state, files FROM run") == [(1, "finished", 20000)]
    kept = query(url, "SELECT path FROM image ORDER BY path")
    assert [bytes(p).decode() for p, in kept] == [r["path"] for r in run_tool_json(tool, "-r", archive)]


def sha256sums(paths):
    """path bytes -> digest, from coreutils' sha256sum (NUL-ended lines: no
    escaping of the names)."""
    done = subprocess.run(["sha256sum", "-b", "-z", "--", *paths], stdout=subprocess.PIPE, check=True)
    sums = {}
    for entry in done.stdout.split(b"\0")[:-1]:
        digest, name = entry.split(b" *", 1)
        sums[name] = digest.decode()
    return sums


def tool_lines_text(tool, *args):
    done = subprocess.run([str(tool), "-r", "--json", *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    return done.stdout.decode("utf-8").split("\n")[:-1]


def test_sha256_fills_the_rows_in_sqlite_and_postgresql(tool, archive, tmp_path, dask_processes,
                                                       postgresql_database):
    """A run without --sha256 keeps no digest; a rerun with it reads every
    kept file again and fills its row without a change; later runs keep
    the digest; a content change of the same size and mtime shows in the
    diff by it."""
    scheduler = dask_processes.address
    databases = {"sqlite": str(tmp_path / "census.sqlite"), "postgresql": postgresql_database}
    rows = [r for r in run_tool_json(tool, "-r", archive) if os.path.isfile(path_bytes(r))]
    files = [path_bytes(r) for r in rows]
    count = len(files)
    digests = lambda url: dict((bytes(p), s) for p, s in query(url, "SELECT path, sha256 FROM image"))
    for url in databases.values():
        out = tmp_path / "rows.jsonl"
        assert run_counts(census(scheduler, archive, "--database", url).stdout) == (1, count, count, 0, 0)
        assert set(digests(url).values()) == {None}

        done = census(scheduler, archive, "--database", url, "--sha256", "--out", out)
        assert run_counts(done.stdout) == (2, count, 0, 0, 0)
        assert digests(url) == sha256sums(files)
        assert out.read_text(encoding="utf-8").split("\n")[:-1] == tool_lines_text(tool, archive, "--sha256")
        assert [json.loads(o)["sha256"] for o, in query(url, "SELECT options FROM run ORDER BY id")] == \
            [False, True]
        assert query(url, "SELECT count(*) FROM image_history") == [(0,)]
        assert diff(url, 1, 2).returncode == 0  # a digest where there was none is no change

        # Kept digests: nothing read again; the lines come from the rows.
        done = census(scheduler, archive, "--database", url, "--sha256", "--out", out)
        assert run_counts(done.stdout) == (3, 0, 0, 0, 0)
        assert out.read_text(encoding="utf-8").split("\n")[:-1] == tool_lines_text(tool, archive, "--sha256")
        assert run_counts(census(scheduler, archive, "--database", url).stdout) == (4, 0, 0, 0, 0)
        assert digests(url) == sha256sums(files)

    # The same size and mtime, other bytes past what a named image is
    # judged by: only the digest tells.
    touched = next(Path(r["path"]) for r in rows if r["kind"] == "named" and r["size"] > 70)
    before = touched.stat()
    content = bytearray(touched.read_bytes())
    content[-1] ^= 0x5A
    touched.write_bytes(bytes(content))
    os.utime(touched, ns=(before.st_atime_ns, before.st_mtime_ns))
    for url in databases.values():
        done = census(scheduler, archive, "--database", url, "--sha256")
        assert run_counts(done.stdout) == (5, 1, 0, 1, 0)
        assert digests(url) == sha256sums(files)
        shown = diff(url, 4, 5, "--json")
        assert shown.returncode == 1
        (change,) = map(json.loads, shown.stdout.decode().splitlines())
        assert (change["path"], change["change"], change["aspects"]) == (str(touched), "changed", ["content"])
        assert change["after"]["sha256"] == sha256sums([touched])[os.fsencode(touched)]
        assert change["before"]["sha256"] != change["after"]["sha256"]
    assert read_tables(databases["sqlite"]) == read_tables(databases["postgresql"])
