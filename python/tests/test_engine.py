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
