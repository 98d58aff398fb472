"""The describing engine from Python: fwdesc.walk() walks as `fwdesc -r`
does, held directories walked apart included, and Ctrl-C stops describe_many at once, leaving no thread or
descriptor behind."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest

import fwdesc

from conftest import build


def tool_paths(tool, *args):
    """The paths of the tool's JSON lines, as bytes."""
    done = subprocess.run([str(tool), "--json", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=False, timeout=60)
    paths = []
    for text in done.stdout.decode("utf-8").splitlines():
        line = json.loads(text)
        paths.append(bytes.fromhex(line["pathBytes"]) if "pathBytes" in line else os.fsencode(line["path"]))
    return paths


@pytest.fixture
def tree(tool, tmp_path):
    """Directories in an order that is not their making's, a name that is
    not valid UTF-8, a link to a file, a link loop, a missing path."""
    root = tmp_path / "tree"
    for sub in ["b", "a/z", "a/y", "c"]:
        (root / sub).mkdir(parents=True)
    for name in ["b/2.bin", "b/10.bin", "a/z/x.bin", "a/y/w.bin", "a/top.bin"]:
        build(tool, root / name, "named", "kevro-a.345-67.X/")
    odd = os.fsencode(str(root / "c")) + b"/caf\xe9.bin"
    with open(odd, "wb") as out:
        out.write(b"too short")
    (root / "c" / "link.bin").symlink_to(root / "a" / "top.bin")
    (root / "a" / "z" / "up").symlink_to("..")
    return root


@pytest.mark.parametrize("follow", [False, True])
def test_walk_gives_the_tools_paths_in_its_order(tool, tree, follow):
    given = [str(tree), str(tree / "missing.bin"), str(tree / "b" / "2.bin")]
    args = ["-r", "-L"] if follow else ["-r"]
    walked = list(fwdesc.walk(given, follow_symlinks=follow))
    assert [path for path, _ in walked] == tool_paths(tool, *args, *given)
    errors = {path: error for path, error in walked if error is not None}
    loop = os.fsencode(str(tree / "a" / "z" / "up"))
    assert errors == ({loop: "directory loop"} if follow else {})
    assert all(isinstance(path, bytes) for path, _ in walked)


def test_walk_is_lazy_and_takes_any_path_form(tree):
    walk = fwdesc.walk(iter([os.fsencode(str(tree / "a")), tree / "b"]))
    assert iter(walk) is walk
    first, error = next(walk)
    assert first.endswith(b"/a/top.bin") and error is None
    assert len(list(walk)) == 4
    with pytest.raises(StopIteration):
        next(walk)
    with pytest.raises(TypeError):
        fwdesc.walk(str(tree))


def walk_held_apart(paths, follow, above=None):
    """The files and errors of a walk that holds every directory below the
    one it enters first, each held one walked on its own where it was met."""
    found = []
    walk = fwdesc.walk(paths, follow, directories=True, above=above)
    for path, item, error in walk:
        if item == "held":
            found.extend(walk_held_apart([path], follow, walk.above()))
        elif item == "file" or error is not None:
            found.append((path, error))
        elif item == "directory":
            walk.hold()
    return found


@pytest.mark.parametrize("follow", [False, True])
def test_a_walk_held_and_resumed_is_the_whole_walk(tree, follow):
    # With links followed, a/z/up leads back to a: the loop is seen through
    # the held directories' identities.
    given = [str(tree), str(tree / "b" / "2.bin")]
    assert walk_held_apart(given, follow) == list(fwdesc.walk(given, follow))


def test_a_held_directory_swapped_for_a_link_is_not_entered(tree):
    walk = fwdesc.walk([str(tree)], directories=True)
    items, root_above = [], None
    for path, item, error in walk:
        items.append((path, item, error))
        if item == "directory":
            walk.hold()
        elif item == "held" and path.endswith(b"/b"):
            root_above = walk.above()
    top = os.fsencode(str(tree))
    assert items[0] == (top, "directory", None)
    assert [(p, i) for p, i, _ in items[1:]] == [(top + b"/a", "held"), (top + b"/b", "held"),
                                                (top + b"/c", "held")]
    os.rename(tree / "b", tree / "b-moved")
    (tree / "b").symlink_to(tree / "b-moved")
    assert list(fwdesc.walk([top + b"/b"], directories=True, above=root_above)) == [
        (top + b"/b", "directory", "changed during the walk")]
    entered = list(fwdesc.walk([top + b"/b"], True, directories=True, above=root_above))
    assert [item for _, item, _ in entered] == ["directory", "file", "file"]


def counts():
    """This process's threads and open descriptors."""
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_ctrl_c_stops_describe_many_and_leaves_nothing_behind(tool, tmp_path):
    # Files whose word sum takes a while: the whole list would take many
    # minutes, so a run that goes on to its end after the signal hits the
    # bound below, however loaded the machine.
    body = tmp_path / "body"
    body.write_bytes(b"\x00" * (8 << 20))
    image = build(tool, tmp_path / "slow.bin", "fixed", "--body", str(body))
    paths = [image] * 50000
    before = counts()
    for _ in range(5):
        sent = []
        timer = threading.Timer(0.2, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                fwdesc.describe_many(paths, jobs=3)
        finally:
            timer.join()
        assert time.monotonic() - sent[0] < 30
        assert counts() == before
    # And the module still works.
    assert fwdesc.describe_many([image], jobs=2)[0].ok


# Run under RLIMIT_NOFILE set before exec: the walk, describe_many, and
# four census scans at once on threads of one process, as a census worker
# runs them; what each found, as JSON.
_UNDER_A_LIMIT = r"""
import json, sys, threading
import fwdesc
from fwdesc import _fwdesc

tree = sys.argv[1].encode()
walked = list(fwdesc.walk([tree]))
described = fwdesc.describe_many([path for path, _ in walked], jobs=16)
scans = []

def census():
    scan = _fwdesc._CensusScan(follow_symlinks=False, full=True, sha256=False, lines="jsonl", files=10**6,
                               seconds=600.0, jobs=8, known=None, render_known=None, columns={}, copy_run=None)
    scan.walk(tree, None)
    found = scan.finish()
    lines = "".join(text for unit in found["items"] for text in unit if isinstance(text, str))
    scans.append({"files": found["files"], "unreadable": found["unreadable"],
                  "refused": lines.count("Too many open files"), "lines": lines.count("\n")})

threads = [threading.Thread(target=census) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({
    "budget": _fwdesc._descriptor_budget(),
    "walked": len(walked),
    "walk_errors": [error for _, error in walked if error is not None],
    "described_ok": sum(1 for d in described if d.ok),
    "failed": [d.error for d in described if d.failed],
    "scans": scans,
}))
"""


def test_a_low_descriptor_limit_loses_no_file(tool, tmp_path):
    import resource
    import sys

    # A directory a file, as an archive kept one folder per release: the
    # census holds each file's directory until it is described.
    image = build(tool, tmp_path / "image.bin", "named", "kevro-a.345-67.X/")
    tree = tmp_path / "releases"
    data = image.read_bytes()
    for i in range(600):
        (tree / f"r{i:04d}").mkdir(parents=True)
        (tree / f"r{i:04d}" / "image.bin").write_bytes(data)

    def limited():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))

    done = subprocess.run([sys.executable, "-c", _UNDER_A_LIMIT, str(tree)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=limited, check=False, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    found = json.loads(done.stdout)
    assert 4 <= found["budget"] < 64
    assert found["walked"] == 600 and found["walk_errors"] == []
    assert found["described_ok"] == 600 and found["failed"] == []
    assert found["scans"] == [{"files": 600, "unreadable": 0, "refused": 0, "lines": 600}] * 4
