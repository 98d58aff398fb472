"""Builds the binding with the project's CMake: the library and the module
only (no tests, tool or benchmarks), with the interpreter that runs this.
The package's version is the library's."""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PROJECT = Path(__file__).resolve().parent.parent


def library_version() -> str:
    """FWDESC_VERSION_STRING of the library's header, the one place the
    version is set."""
    header = (PROJECT / "include" / "fwdesc.h").read_text(encoding="ascii")
    found = re.search(r'^#define FWDESC_VERSION_STRING "([0-9]+\.[0-9]+\.[0-9]+)"$', header, re.M)
    if not found:
        raise RuntimeError("include/fwdesc.h defines no FWDESC_VERSION_STRING")
    return found.group(1)


def venv_without_system_packages() -> bool:
    """A virtual environment made without --system-site-packages: Debian's
    pybind11 and wheel, installed for /usr/bin/python3, are out of its sight."""
    if sys.prefix == sys.base_prefix:
        return False
    config = Path(sys.prefix) / "pyvenv.cfg"
    try:
        lines = config.read_text(encoding="utf-8").splitlines()
    except OSError:
        return False
    for line in lines:
        key, _, value = line.partition("=")
        if key.strip() == "include-system-site-packages":
            return value.strip().lower() != "true"
    return False


def require_build_tools() -> None:
    """Without the wheel package, pip's build ends in `invalid command
    'bdist_wheel'`, and without pybind11 in CMake's configure step; say
    what to run instead, before either."""
    missing = []
    try:
        import wheel  # noqa: F401
    except ImportError:
        missing.append("python3-wheel")
    # CMake finds pybind11 through Debian's pybind11-dev, wherever it runs.
    if not Path("/usr/lib/cmake/pybind11/pybind11Config.cmake").exists():
        try:
            import pybind11  # noqa: F401
        except ImportError:
            missing.append("pybind11-dev")
    if not missing:
        return
    if venv_without_system_packages():
        advice = (
            "This virtual environment was made without --system-site-packages, so it does not\n"
            "see Debian's pybind11 and wheel. Make one that does and install from it:\n"
            "  /usr/bin/python3 -m venv --system-site-packages venv\n"
            "  venv/bin/pip install --no-build-isolation ./python"
        )
    else:
        advice = (
            "Debian's packages for building the module are missing. Install them:\n"
            "  sudo apt-get install -y --no-install-recommends " + " ".join(missing) + "\n"
            "then run the pip install again (with --no-build-isolation)."
        )
    sys.exit("fwdesc: cannot build the Python module: " + ", ".join(missing) + " not found.\n" + advice)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(PROJECT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DFWDESC_BUILD_PYTHON=ON",
            "-DFWDESC_BUILD_TESTS=OFF",
            "-DFWDESC_BUILD_TOOL=OFF",
            "-DFWDESC_BUILD_EXAMPLES=OFF",
            "-DFWDESC_BUILD_BENCH=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DFWDESC_PYTHON_OUTPUT_DIR={target.parent}",
        ]
        if os.environ.get("FWDESC_WERROR"):
            configure.append("-DFWDESC_WERROR=ON")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_fwdesc", "-j", jobs],
                       check=True)
        if not target.exists():
            raise RuntimeError(f"CMake did not build {target}")


require_build_tools()
setup(version=library_version(), ext_modules=[CMakeExtension("fwdesc._fwdesc")],
      cmdclass={"build_ext": CMakeBuild})
