"""The census's --diff, in SQLite and in PostgreSQL: two runs in either
order give the mirror of each other with the same exit status, a touched
file is listed with its metadata but makes no difference, and a name is
shown as the tool shows it (escaped in text, its bytes in JSON)."""

import hashlib
import json
import os
import shutil

import pytest

pytest.importorskip("distributed")
pytest.importorskip("psycopg2")

from conftest import iso_time  # noqa: E402
from test_census_database import census, diff  # noqa: E402

pytestmark = pytest.mark.timeout(300)

# 2027-01-03T12:00:00.123456789Z and five seconds later.
FIRST_TOUCH = 1798977600123456789
SECOND_TOUCH = 1798977605123456789


def sha256_of(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def finished(done):
    assert done.returncode & ~(1 | 2 | 8 | 16) == 0, done.stderr.decode()


def lines(done):
    return done.stdout.decode().splitlines()


def json_lines(done):
    return [json.loads(line) for line in lines(done)]


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_diff_either_way_with_touched_files_and_odd_names(kind, image_kinds, tmp_path, dask_processes,
                                                          request):
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    scheduler = dask_processes.address
    archive = tmp_path / "archive"
    archive.mkdir()
    root = str(archive)
    assert all(" " <= c <= "~" and c != "\\" for c in root)  # shown as it is
    named, touched, gone = archive / "named.bin", archive / "touched.bin", archive / "gone.bin"
    named.write_bytes(b"kevro-a.100-10.X/".ljust(64, b"\0"))
    shutil.copyfile(image_kinds["fixed-vanl.bin"], touched)
    shutil.copyfile(image_kinds["sectioned-firmware.bin"], gone)
    # A newline would forge a line of the text; ESC would reach the terminal.
    odd = os.path.join(os.fsencode(archive), b"odd\n\x1b[2J\xff.bin")
    odd_shown = f"{root}/odd\\x0A\\x1B[2J\\xFF.bin"
    first = touched.stat()
    finished(census(scheduler, archive, "--database", url, "--sha256"))

    # Run 2: a new version, a file gone, one added, one touched.
    old_digest = sha256_of(named)
    named.write_bytes(b"kevro-a.200-20.Y/".ljust(64, b"\0"))
    gone.unlink()
    shutil.copyfile(image_kinds["fixed-vanl.bin"], odd)
    os.utime(touched, ns=(FIRST_TOUCH, FIRST_TOUCH))
    second, odd_second = touched.stat(), os.stat(odd)
    finished(census(scheduler, archive, "--database", url, "--sha256"))

    # Run 3: only touched, both the file touched before and the one added.
    os.utime(touched, ns=(SECOND_TOUCH, SECOND_TOUCH))
    os.utime(odd, ns=(SECOND_TOUCH, SECOND_TOUCH))
    third, odd_third = touched.stat(), os.stat(odd)
    finished(census(scheduler, archive, "--database", url, "--sha256"))

    new_digest = sha256_of(named)
    fixed = "ok, 0x4C4E4156 (VANL) 2.1.30"
    metadata = lambda a, b: (f"metadata mtime {iso_time(a.st_mtime_ns)} -> {iso_time(b.st_mtime_ns)}, "
                             f"ctime {iso_time(a.st_ctime_ns)} -> {iso_time(b.st_ctime_ns)}")
    forward, backward = diff(url, 1, 2), diff(url, 2, 1)
    assert (forward.returncode, backward.returncode) == (1, 1)
    assert lines(forward) == [
        "run 1 -> run 2: 3 image(s) differ, 1 with metadata changed only",
        f"removed  {root}/gone.bin: ok, 0x00000001 0x02010000",
        f"changed  {root}/named.bin: version 10.0.10 -> 20.0.20; "
        f"content 64 bytes, sha256 {old_digest} -> 64 bytes, sha256 {new_digest}",
        f"new      {odd_shown}: {fixed}",
        f"changed  {root}/touched.bin: {metadata(first, second)}"]
    assert lines(backward) == [
        "run 2 -> run 1: 3 image(s) differ, 1 with metadata changed only",
        f"new      {root}/gone.bin: ok, 0x00000001 0x02010000",
        f"changed  {root}/named.bin: version 20.0.20 -> 10.0.10; "
        f"content 64 bytes, sha256 {new_digest} -> 64 bytes, sha256 {old_digest}",
        f"removed  {odd_shown}: {fixed}",
        f"changed  {root}/touched.bin: {metadata(second, first)}"]

    # Metadata alone makes no difference, either way.
    forward, backward = diff(url, 2, 3), diff(url, 3, 2)
    assert (forward.returncode, backward.returncode) == (0, 0)
    assert lines(forward) == [
        "run 2 -> run 3: 0 image(s) differ, 2 with metadata changed only",
        f"changed  {odd_shown}: {metadata(odd_second, odd_third)}",
        f"changed  {root}/touched.bin: {metadata(second, third)}"]
    assert lines(backward)[0] == "run 3 -> run 2: 0 image(s) differ, 2 with metadata changed only"

    # JSON: the path's bytes where its text cannot hold them, the code as
    # a number, and each side where the other order has it.
    forward, backward = json_lines(diff(url, 1, 2, "--json")), json_lines(diff(url, 2, 1, "--json"))
    by_path = {bytes.fromhex(d["pathBytes"]) if "pathBytes" in d else os.fsencode(d["path"]): d for d in forward}
    assert list(by_path) == [os.fsencode(gone), os.fsencode(named), odd, os.fsencode(touched)]
    added = by_path[odd]
    assert added["path"] == f"{root}/odd\n\x1b[2J\ufffd.bin"
    assert (added["change"], added["differs"]) == ("new", True)
    assert (added["after"]["productCode"], added["after"]["productCodeText"]) == (0x4C4E4156, "VANL")
    assert added["after"]["sha256"] == sha256_of(odd)
    assert by_path[os.fsencode(touched)]["aspects"] == ["metadata"]
    assert by_path[os.fsencode(touched)]["differs"] is False
    mirrored = {"new": "removed", "removed": "new", "changed": "changed"}
    assert [(d["change"], d.get("before"), d.get("after")) for d in backward] == \
        [(mirrored[d["change"]], d.get("after"), d.get("before")) for d in forward]
