"""The package's version is the library's, set once in include/fwdesc.h."""

import importlib.metadata
import re
import subprocess

import pytest

import fwdesc
from conftest import PROJECT


def header_version():
    text = (PROJECT / "include" / "fwdesc.h").read_text(encoding="ascii")
    return re.search(r'^#define FWDESC_VERSION_STRING "(.*)"$', text, re.M).group(1)


def test_the_version_is_the_headers_and_the_tools(tool):
    assert fwdesc.__version__ == header_version()
    shown = subprocess.run([str(tool), "--version"], stdout=subprocess.PIPE, check=True)
    assert shown.stdout.decode("ascii").split() == ["fwdesc", fwdesc.__version__]


def test_an_installed_distribution_carries_the_same_version():
    # Installed by pip (from the source tree or the wheel) the package has
    # its metadata; from cmake --install or a build tree it has none.
    try:
        installed = importlib.metadata.version("fwdesc")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("no distribution metadata: not installed by pip")
    assert installed == fwdesc.__version__
