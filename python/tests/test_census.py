"""The census on a LocalCluster of two worker processes against
`fwdesc -r --json` over the same tree, row for row."""

import io
import json
import os
import signal

import pytest

distributed = pytest.importorskip("distributed")

from fwdesc import census  # noqa: E402
from conftest import make_tree, run_tool_json  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as local:
        yield local


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def tree(tool, image_kinds, tmp_path_factory):
    return make_tree(tool, tmp_path_factory.mktemp("census") / "archive", 3000,
                     list(image_kinds.values()))


def census_json(result):
    out = io.StringIO()
    census.write_jsonl(result, out)
    return [json.loads(line) for line in out.getvalue().splitlines()]


def assert_equal_rows(result, expected):
    assert census_json(result) == expected


def test_the_census_equals_the_tool_row_for_row(tool, tree, client):
    expected = run_tool_json(tool, "-r", tree)
    assert len(expected) > 2900
    result = census.run_census([tree], client)
    assert_equal_rows(result, expected)
    counts = result.summary()
    assert sum(counts.kind.values()) == counts.files == len(expected)
    assert counts.kind["named"] == sum(row["kind"] == "named" for row in expected)
    assert len(result.unreadable()) == sum("error" in row for row in expected)
    frame = result.to_dataframe()
    assert list(frame["path"]) == [row["path"] for row in expected]
    assert list(frame["imageChecksum"]) == [row["imageChecksum"] for row in expected]
    assert frame["kind"].value_counts().to_dict() == counts.kind


def test_a_worker_killed_midway_costs_nothing(tool, tree, client):
    expected = run_tool_json(tool, "-r", tree)
    pids = client.run(os.getpid)
    killed = []

    def kill_one_worker(done):
        if not killed:
            victim = sorted(pids.values())[0]
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    result = census.run_census([tree], client, partitions=40, on_partition=kill_one_worker)
    assert killed
    assert_equal_rows(result, expected)
    client.wait_for_workers(2, timeout=60)
    assert killed[0] not in client.run(os.getpid).values()


def test_the_walk_follows_the_tool(tool, image_kinds, tmp_path, client):
    root = tmp_path / "walk"
    (root / "x" / "y").mkdir(parents=True)
    (root / "x" / "y" / "image.bin").write_bytes(image_kinds["fixed-vipe.bin"].read_bytes())
    (root / "x" / "y" / "back").symlink_to(root / "x")
    (root / "x" / "file-link").symlink_to(image_kinds["named-crypto.bin"])
    (root / "top.bin").write_bytes(image_kinds["named-standard.bin"].read_bytes())
    arguments = [root, image_kinds["missing.bin"], image_kinds["a-directory"]]
    for extra in ([], ["-L"]):
        expected = run_tool_json(tool, "-r", *extra, *arguments)
        result = census.run_census(arguments, client, follow_symlinks=bool(extra))
        assert_equal_rows(result, expected)
    assert any(row.get("error") == "directory loop" for row in expected)
    (root / "empty").mkdir()
    assert len(census.run_census([root / "empty"], client)) == 0


def test_the_command_writes_rows_and_a_summary(tool, image_kinds, tmp_path, cluster, capsys):
    paths = [image_kinds[name] for name in sorted(image_kinds)]
    expected = run_tool_json(tool, "-r", *paths)  # the census walks what directories hold
    jsonl, csv_file = tmp_path / "rows.jsonl", tmp_path / "rows.csv"
    status = census.main([*map(str, paths), "--scheduler", cluster.scheduler_address,
                          "--out", str(jsonl), "--partitions", "3"])
    summary = capsys.readouterr().out
    rows = [json.loads(line) for line in jsonl.read_text().splitlines()]
    assert rows == expected
    assert status == 16 | 1 | 2 | 8
    assert f"{len(rows)} files" in summary and "by verdict:" in summary
    assert "missing.bin: missing" in summary
    census.main([*map(str, paths), "--scheduler", cluster.scheduler_address, "--out", str(csv_file)])
    lines = csv_file.read_text().splitlines()
    assert lines[0].split(",")[:4] == ["path", "pathBytes", "status", "verdict"] and len(lines) == len(rows) + 1
    for wrong in (["--out", str(tmp_path / "rows.txt")], ["--partitions", "0"],
                  ["--workers", "2", "--scheduler", cluster.scheduler_address]):
        with pytest.raises(SystemExit):
            census.main([str(paths[0]), *wrong])
