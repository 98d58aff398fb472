"""The describing engine from Python: fwdesc.walk() walks as `fwdesc -r`
does, and Ctrl-C stops describe_many at once, leaving no thread or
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
