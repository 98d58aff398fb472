"""fwdesc.describe, describe_many and sections against the tool's JSON."""

import concurrent.futures
import json
import os
import pathlib
import pickle
import struct
import subprocess

import pytest

import fwdesc
from conftest import make_tree, run_tool_json


def test_every_kind_and_status_matches_the_tool(tool, image_kinds):
    paths = [image_kinds[name] for name in sorted(image_kinds)]
    expected = run_tool_json(tool, *paths)
    assert len(expected) == len(paths)
    for path, theirs in zip(paths, expected):
        assert fwdesc.describe(str(path)).to_dict() == theirs
    # The set covers every kind and every verdict the library gives.
    seen = {(row["kind"], tuple(row["verdict"])) for row in expected}
    assert {kind for kind, _ in seen} == {"named", "sectioned", "fixed-header", "none"}
    assert {v for _, verdict in seen for v in verdict} == {
        "ok", "bad format", "wrong product", "corrupt", "cannot be read"}


def test_a_generated_tree_matches_the_tool(tool, image_kinds, tmp_path):
    tree = make_tree(tool, tmp_path / "tree", 400, list(image_kinds.values()))
    expected = run_tool_json(tool, "-r", tree)
    ours = fwdesc.describe_many([row["path"] for row in expected])
    assert len(ours) == len(expected)
    for d, theirs in zip(ours, expected):
        assert d.to_dict() == theirs


def sha256sum(path):
    """The digest from coreutils' sha256sum, not from the code under test."""
    done = subprocess.run(["sha256sum", "-b", "--", os.fsencode(path)], stdout=subprocess.PIPE, check=True)
    return done.stdout[:64].decode()


def test_sha256_is_sha256sums_and_the_line_the_tools(tool, image_kinds):
    paths = [image_kinds[name] for name in sorted(image_kinds)]
    done = subprocess.run([str(tool), "--json", "--sha256", *map(str, paths)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    lines = done.stdout.decode("utf-8").splitlines()
    assert len(lines) == len(paths)
    one_by_one = [fwdesc.describe(path, sha256=True) for path in paths]
    assert fwdesc.describe_many(paths, jobs=4, sha256=True) == one_by_one
    hashed = 0
    for path, d, line in zip(paths, one_by_one, lines):
        # The same bytes as the tool's line, not only the same object.
        assert d.json_line() == line, path
        assert d.to_dict() == json.loads(line)
        assert d.sha256_error is None
        if path.is_file() and not path.is_fifo():
            assert d.sha256 == d.to_dict()["sha256"] == sha256sum(path), path
            hashed += 1
        else:  # not opened: neither key, as the tool's
            assert d.sha256 is None and "sha256" not in d.to_dict(), path
    assert hashed > 20
    assert one_by_one[sorted(image_kinds).index("empty.bin")].sha256 == \
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    # Not asked: no digest, and a line without the keys.
    plain = fwdesc.describe(image_kinds["fixed-vanl.bin"])
    assert plain.sha256 is None and plain.sha256_error is None
    assert "sha256" not in plain.to_dict() and '"sha256"' not in plain.json_line()
    assert fwdesc.describe_many([image_kinds["fixed-vanl.bin"]])[0].sha256 is None
    with pytest.raises(TypeError):
        fwdesc.describe(image_kinds["fixed-vanl.bin"], True)  # a keyword only


def test_fields_read_the_record(image_kinds):
    d = fwdesc.describe(image_kinds["fixed-odd-texts.bin"])
    assert len(d.record) == 516
    tag, image_type, product_code = struct.unpack_from("<iII", d.record, 0)
    assert (tag, image_type, product_code) == (4, d.image_type, d.product_code)
    assert d.vendor == "back\\\\slash\\x01\\x7F"
    assert d.product == "\\xC3\\xA9t\\xC3\\xA9"  # the UTF-8 bytes of "été"
    assert d.description == "d" * 128  # fills its field: no NUL
    assert d.product_code_text == "VANL"

    failed = fwdesc.describe(image_kinds["short.bin"])
    assert failed.failed and not failed.ok and failed.record == bytes(516)
    assert (failed.kind, failed.error, failed.flags) == ("none", "too short", fwdesc.Status(0))


def test_flags_and_verdict_follow_the_status(image_kinds):
    cases = {
        "fixed-vanl.bin": (0, fwdesc.Status(0), ("ok",)),
        "fixed-wrong-magic.bin": (1, fwdesc.Status.BAD_FORMAT, ("bad format",)),
        "sectioned-wrong-product.bin": (10, fwdesc.Status.BAD_PRODUCT | fwdesc.Status.CORRUPT,
                                        ("wrong product", "corrupt")),
        "named-no-version.bin": (-1, fwdesc.Status(0), ("cannot be read",)),
    }
    for name, (status, flags, verdict) in cases.items():
        d = fwdesc.describe(image_kinds[name])
        assert (d.status, d.flags, d.verdict, d.ok) == (status, flags, verdict, status == 0), name
        assert isinstance(d.flags, fwdesc.Status)


def test_paths_as_str_bytes_and_pathlike_agree(image_kinds):
    path = image_kinds["named-crypto.bin"]
    forms = [str(path), os.fsencode(path), pathlib.Path(path), pathlib.PurePosixPath(path)]
    results = [fwdesc.describe(form) for form in forms]
    assert all(r == results[0] for r in results)
    assert results[0].path == str(path) and results[0].ok


def test_a_path_that_is_not_valid_text_round_trips(tmp_path, image_kinds):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.bin"
    with open(raw, "wb") as out:
        out.write(image_kinds["named-standard.bin"].read_bytes())
    d = fwdesc.describe(raw)
    assert d.ok and os.fsencode(d.path) == raw


@pytest.mark.parametrize("name,error", [
    ("missing.bin", "missing"),
    ("a-directory", "not a regular file: directory"),
    ("a-fifo", "not a regular file"),
    ("empty.bin", "too short"),
    ("fixed-cut.bin", "too short for a fixed header"),
])
def test_files_that_cannot_be_described_are_results(image_kinds, name, error):
    d = fwdesc.describe(image_kinds[name])
    assert (d.failed, d.status, d.error) == (True, -1, error)


def test_misuse_raises():
    with pytest.raises(TypeError):
        fwdesc.describe(3)
    with pytest.raises(TypeError):
        fwdesc.describe(None)
    with pytest.raises(ValueError):
        fwdesc.describe("a\0b")
    with pytest.raises(TypeError):
        fwdesc.describe_many(["x", 3])
    with pytest.raises(TypeError):
        fwdesc.describe_many(5)
    with pytest.raises(TypeError):
        fwdesc.describe_many("one-path.bin")
    for jobs, error in ((0, ValueError), (1025, ValueError), (1.5, TypeError), ("2", TypeError)):
        with pytest.raises(error):
            fwdesc.describe_many(["x"], jobs=jobs)
    with pytest.raises(TypeError):
        fwdesc.sections(1.5)


def test_a_description_is_immutable_and_pickles(image_kinds):
    d = fwdesc.describe(image_kinds["sectioned-boot.bin"])
    with pytest.raises(AttributeError):
        d.status = 0
    with pytest.raises(AttributeError):
        d.extra = 1
    copy = pickle.loads(pickle.dumps(d))
    assert copy == d and hash(copy) == hash(d)
    assert copy.to_dict() == d.to_dict()
    assert d != fwdesc.describe(image_kinds["sectioned-firmware.bin"])
    # The digest travels with it, and tells two descriptions apart.
    hashed = fwdesc.describe(image_kinds["sectioned-boot.bin"], sha256=True)
    copy = pickle.loads(pickle.dumps(hashed))
    assert copy == hashed and copy.sha256 == hashed.sha256 and copy.json_line() == hashed.json_line()
    assert hashed != d


def test_describe_many_keeps_order_under_threads(tool, image_kinds, tmp_path):
    tree = make_tree(tool, tmp_path / "tree", 600, list(image_kinds.values()))
    paths = sorted(str(p) for p in tree.rglob("*")) + [str(p) for p in image_kinds.values()]
    one_by_one = [fwdesc.describe(p) for p in paths]
    assert fwdesc.describe_many(paths, jobs=1) == one_by_one
    assert fwdesc.describe_many(paths, jobs=13) == one_by_one
    assert fwdesc.describe_many(iter(paths)) == one_by_one
    assert fwdesc.describe_many([]) == []
    # Several interpreter threads at once, each with the module's threads.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda jobs: fwdesc.describe_many(paths, jobs=jobs), [1, 2, 4, 8]))
    assert all(run == one_by_one for run in runs)


def test_sections_match_the_tool(tool, image_kinds):
    names = sorted(image_kinds)
    expected = run_tool_json(tool, "--sections", *(image_kinds[n] for n in names))
    renamed = {"typeName": "type_name", "storedChecksum": "stored_checksum",
               "computedChecksum": "computed_checksum"}
    for name, theirs in zip(names, expected):
        checks = fwdesc.sections(image_kinds[name])
        if "sections" in theirs:
            assert [{renamed.get(k, k): v for k, v in s.items()} for s in theirs["sections"]] == \
                checks["sections"], name
            assert theirs["stop"] == checks["stop"], name
        else:
            assert "sections" not in checks and "stop" not in checks, name
        assert theirs.get("wordSum") == checks.get("word_sum"), name
    walked = fwdesc.sections(image_kinds["sectioned-corrupt.bin"])
    assert walked["stop"]["reason"] == "checksum mismatch"
    assert [s["verdict"] for s in walked["sections"]] == ["ok", "checksum mismatch"]
    assert fwdesc.sections(image_kinds["fixed-unbalanced.bin"])["word_sum"] != 0
    assert fwdesc.sections(image_kinds["missing.bin"]) == {}


def test_a_fixed_header_image_over_the_size_limit_gives_the_reason(tool, image_kinds, tmp_path):
    # The VANL sample grown, sparse, one byte past 0x7FFFFFFF: corrupt, the
    # sum not taken, the reason where the sum would be.
    huge = tmp_path / "over-limit.bin"
    huge.write_bytes(pathlib.Path(image_kinds["fixed-vanl.bin"]).read_bytes())
    os.truncate(huge, 0x80000000)
    assert fwdesc.describe(huge).status == 8
    assert fwdesc.sections(huge) == {"word_sum_refused": "file over the size limit"}
    (line,) = run_tool_json(tool, "--sections", huge)
    assert line["wordSumRefused"] == "file over the size limit" and "wordSum" not in line
    # Nor is it hashed: no call reads more of a file than the limit.
    d = fwdesc.describe(huge, sha256=True)
    assert (d.sha256, d.sha256_error) == (None, "over 2147483647 bytes, not hashed")
    assert d.to_dict() == run_tool_json(tool, "--sha256", huge)[0]
