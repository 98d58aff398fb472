"""The census into PostgreSQL as users run it: on workers of several
threads (the README's recipe, and a LocalCluster of Dask's own defaults),
and on servers whose settings are not the tests' own."""

import json
import os
import subprocess
import sys

import pytest

if os.environ.get("FWDESC_SKIP_CENSUS"):
    pytest.skip("the census runs in the Python stage's first run only", allow_module_level=True)
pytest.importorskip("distributed")
psycopg2 = pytest.importorskip("psycopg2")

from conftest import DaskProcesses, make_tree, run_tool_json  # noqa: E402
from test_census_database import diff, query, run_counts  # noqa: E402

pytestmark = pytest.mark.timeout(600)


def census_command(*args, timeout=300):
    done = subprocess.run([sys.executable, "-m", "fwdesc.census", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    assert b"Traceback" not in done.stderr, done.stderr.decode()
    assert done.returncode & ~(1 | 2 | 8 | 16) == 0, done.stderr.decode()
    return done


def lines_of(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").split("\n") if line]


@pytest.fixture(scope="module")
def archive(tool, image_kinds, tmp_path_factory):
    root = make_tree(tool, tmp_path_factory.mktemp("workers") / "archive", 3000, list(image_kinds.values()))
    named = image_kinds["named-standard.bin"].read_bytes()
    for name in (b"not-utf8-\xff.bin", b"tab\there.bin", b"back\\slash\\..bin", b"carriage\rreturn.bin"):
        with open(os.path.join(os.fsencode(root / "d3"), name), "wb") as f:
            f.write(named)
    return root


def kept_paths(url):
    return sorted(bytes(p) for p, in query(url, "SELECT path FROM image WHERE removed_run IS NULL"))


def tool_files(tool, root):
    """The regular files the tool finds under root, as bytes."""
    paths = [bytes.fromhex(r["pathBytes"]) if "pathBytes" in r else r["path"].encode()
             for r in run_tool_json(tool, "-r", root)]
    return sorted(p for p in paths if os.path.isfile(p))


def test_workers_of_three_threads_as_the_readme_starts_them(tool, archive, tmp_path, postgresql_database):
    """Tasks side by side on one worker each have their own connection
    and transaction: every row, once, and a rerun that knows them all."""
    cluster = DaskProcesses(tmp_path, workers=2, nthreads=3)
    try:
        cluster.wait_for_workers(2)
        out = tmp_path / "rows.jsonl"
        for number in (1, 2):
            done = census_command(archive, "--database", postgresql_database, "--scheduler", cluster.address,
                                  "--task-files", "40", "--out", out)
            expected_described = len(tool_files(tool, archive)) if number == 1 else 0
            assert run_counts(done.stdout)[:2] == (number, expected_described), done.stdout.decode()
            assert lines_of(out) == run_tool_json(tool, "-r", archive)
    finally:
        cluster.stop()
    assert kept_paths(postgresql_database) == tool_files(tool, archive)
    assert query(postgresql_database, "SELECT state FROM run ORDER BY id") == [("finished",), ("finished",)]


def test_a_local_cluster_of_dasks_own_defaults(tool, archive, tmp_path, postgresql_database):
    out = tmp_path / "rows.jsonl"
    done = census_command(archive, "--database", postgresql_database, "--task-files", "40", "--out", out)
    assert run_counts(done.stdout) == (1, len(tool_files(tool, archive)), len(tool_files(tool, archive)), 0, 0)
    assert lines_of(out) == run_tool_json(tool, "-r", archive)
    assert kept_paths(postgresql_database) == tool_files(tool, archive)


# Databases whose server-side settings are not the census's: each must
# change nothing of what the census keeps and knows.
SERVER_SETTINGS = {
    "standard_conforming_strings=off": ["ALTER DATABASE {name} SET standard_conforming_strings = off"],
    "client_encoding=LATIN1": ["ALTER DATABASE {name} SET client_encoding = 'LATIN1'"],
    "bytea_output=escape": ["ALTER DATABASE {name} SET bytea_output = 'escape'"],
    "serializable": ["ALTER DATABASE {name} SET default_transaction_isolation = 'serializable'"],
    "SQL_ASCII": [],
}


def database_with(postgresql, name, statements, encoding="UTF8"):
    connection = psycopg2.connect(postgresql())
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(f"DROP DATABASE IF EXISTS {name}")
        cursor.execute(f"CREATE DATABASE {name} ENCODING '{encoding}' TEMPLATE template0 "
                       "LC_COLLATE 'C' LC_CTYPE 'C'")
        for statement in statements:
            cursor.execute(statement.format(name=name))
    connection.close()
    return postgresql(name)


@pytest.fixture(scope="module")
def small_archive(tool, image_kinds, tmp_path_factory):
    root = make_tree(tool, tmp_path_factory.mktemp("settings") / "archive", 200, list(image_kinds.values()))
    named = image_kinds["named-standard.bin"].read_bytes()
    for name in (b"not-utf8-\xff.bin", b"tab\there.bin", b"back\\slash\\..bin"):
        with open(os.path.join(os.fsencode(root / "d2"), name), "wb") as f:
            f.write(named)
    return root


@pytest.mark.parametrize("setting", sorted(SERVER_SETTINGS))
def test_a_rerun_knows_what_was_kept_whatever_the_servers_settings(setting, tool, small_archive, tmp_path,
                                                                    postgresql, dask_processes):
    name = "settings_" + "".join(c if c.isalnum() else "_" for c in setting.lower())
    url = database_with(postgresql, name, SERVER_SETTINGS[setting],
                        encoding="SQL_ASCII" if setting == "SQL_ASCII" else "UTF8")
    root = tmp_path / "archive"
    subprocess.run(["cp", "-a", str(small_archive), str(root)], check=True)
    scheduler = dask_processes.address
    files = len(tool_files(tool, root))
    assert run_counts(census_command(root, "--database", url, "--scheduler", scheduler).stdout) == \
        (1, files, files, 0, 0)

    changed = os.path.join(os.fsencode(root / "d2"), b"tab\there.bin")
    with open(changed, "r+b") as f:
        f.write(b"kevro-other.200-20.Y/")
    removed = os.path.join(os.fsencode(root / "d2"), b"not-utf8-\xff.bin")
    os.unlink(removed)
    added = os.path.join(os.fsencode(root / "d2"), b"added-\xfe.bin")
    with open(added, "wb") as f:
        f.write(b"kevro-added.100-10.X/".ljust(64, b"\0"))
    out = tmp_path / "rows.jsonl"
    done = census_command(root, "--database", url, "--scheduler", scheduler, "--out", out)
    assert run_counts(done.stdout) == (2, 2, 1, 1, 1)
    assert lines_of(out) == run_tool_json(tool, "-r", root)
    assert [bytes(p) for p, in query(url, "SELECT path FROM image_history")] == [changed]
    shown = diff(url, "--json")
    assert shown.returncode == 1
    changes = sorted(json.loads(line)["change"] for line in shown.stdout.decode().splitlines())
    assert changes == ["changed", "new", "removed"]

    # Nothing changed: nothing described, nothing kept again.
    assert run_counts(census_command(root, "--database", url, "--scheduler", scheduler).stdout) == (3, 0, 0, 0, 0)
    assert query(url, "SELECT count(*) FROM image_history") == [(1,)]
    assert kept_paths(url) == tool_files(tool, root)


def test_a_database_that_cannot_keep_every_name_is_refused(postgresql, image_kinds, dask_processes):
    url = database_with(postgresql, "settings_latin1", [], encoding="LATIN1")
    done = subprocess.run([sys.executable, "-m", "fwdesc.census", str(image_kinds["fixed-vanl.bin"]),
                           "--database", url, "--scheduler", dask_processes.address],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 69
    message = done.stderr.decode()
    assert "Traceback" not in message and len(message.strip().splitlines()) == 1, message
    assert "encoding is LATIN1" in message and "ENCODING 'UTF8'" in message
    assert query(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'image'") == [(0,)]
