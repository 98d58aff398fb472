"""The package as a user installs and imports it: its version is the
library's, its namespace holds only what it offers, and the pip route
says what to run when Debian's build tools are out of its sight."""

import re
import shutil
import subprocess

import pytest

import fwdesc
from conftest import PROJECT


def header_version():
    text = (PROJECT / "include" / "fwdesc.h").read_text(encoding="ascii")
    return re.search(r'#define FWDESC_VERSION_STRING "([^"]+)"', text).group(1)


def test_version_is_the_headers():
    assert fwdesc.__version__ == header_version()


def test_namespace_holds_no_stray_modules():
    assert "enum" not in dir(fwdesc)


@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake")
def test_pip_in_a_venv_without_debians_packages_says_what_to_run(tmp_path):
    # A venv made without --system-site-packages has pip and setuptools of
    # its own, but neither wheel nor pybind11.
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True, timeout=120)
    done = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(PROJECT / "python")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, check=False)
    out = done.stdout.decode("utf-8", "replace")
    assert done.returncode != 0
    assert "invalid command 'bdist_wheel'" not in out
    assert "python3 -m venv --system-site-packages venv" in out, out
