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


setup(version=library_version(), ext_modules=[CMakeExtension("fwdesc._fwdesc")],
      cmdclass={"build_ext": CMakeBuild})
