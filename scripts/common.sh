# Shared by the scripts: find the project, install missing Debian packages.
# Sourced, not run.

top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# ensure_packages PKG...: installs the missing ones when run as root (once
# per call: one apt-get update, one apt-get install); otherwise prints the
# apt-get line to run and fails. A name ending in :i386 turns on the i386
# architecture first.
ensure_packages() {
  missing=""
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
      *"install ok installed"*) ;;
      *) missing="$missing $pkg" ;;
    esac
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    case "$missing" in *:i386*) echo "Run: sudo dpkg --add-architecture i386" >&2 ;; esac
    echo "Run: sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  echo "Installing:$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing >/dev/null
}

# What building the library and the tool needs (scripts/quickstart):
# libssl-dev for the SHA-256 (the tool's and the Python module's).
tool_packages="cmake g++ ninja-build make pkgconf libcli11-dev nlohmann-json3-dev libjs-chart.js libssl-dev"

# What building the library, the tool and the tests needs.
# fuse3 and libfuse3-dev: the interrupted-read test's file system.
base_packages="$tool_packages libgtest-dev googletest zlib1g-dev fuse3 libfuse3-dev"

# What building and testing the Debian packages needs beyond the base:
# the Python module's build, the packaging tools, and fresh Debian systems
# to install the packages into.
deb_packages="pybind11-dev python3-dev dpkg-dev lintian debootstrap git"

# What the report's browser tests need (Debian's python3 runs them;
# jsonschema holds their recorded lines to the published schema).
report_test_packages="chromium chromium-driver python3-selenium python3-pytest python3-jsonschema"

# What the Python module, the census and their tests need (the census's
# tests start a PostgreSQL server of their own); libssl-dev for the SHA-256.
python_packages="libssl-dev pybind11-dev python3-pybind11 python3-dev python3-venv python3-setuptools python3-wheel python3-pip python3-pytest python3-pytest-timeout python3-dask python3-distributed python3-pandas python3-jsonschema python3-psycopg2 postgresql python3-build"

# What the Windows stage needs (scripts/test-windows): both MinGW-w64
# cross compilers, wine for 32-bit and 64-bit programs, clang and lld for
# the MSVC-ABI hosts, gdb for the debug links, openssl and osslsigncode for
# signing, unzip for the distribution.
windows_packages="$base_packages googletest g++-mingw-w64-i686-posix binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 llvm-14 lld-14 clang gdb wine wine32:i386 wine64 openssl osslsigncode unzip"

# What the arm64 stage needs (scripts/test-arm64): the aarch64 cross
# compiler, whose own libraries the tests run on, qemu-user to run them,
# and GoogleTest's sources to build it for arm64.
arm64_packages="cmake ninja-build make googletest g++-aarch64-linux-gnu qemu-user-static"

# Everything scripts/test's stages need: what CI (.ci/run) installs on a
# fresh machine, and scripts/test installs when it is missing. Beyond the
# lists above: valgrind, the fuzzing and sanitizer toolchain (clang, its
# runtime, LLVM's tools and linker), gdb, libdeflate and openssl for the
# benchmarks, and mandoc for the manual page.
all_test_packages="$base_packages valgrind clang libclang-rt-14-dev llvm-14 lld-14 gdb \
  libdeflate-dev openssl $windows_packages $arm64_packages $deb_packages $python_packages mandoc \
  $report_test_packages"

generator() {
  if command -v ninja >/dev/null 2>&1; then echo "-GNinja"; else echo "-GUnix Makefiles"; fi
}

# The CMake presets (CMakePresets.json) name no generator: Ninja when there.
if [ -z "${CMAKE_GENERATOR:-}" ]; then
  if command -v ninja >/dev/null 2>&1; then CMAKE_GENERATOR=Ninja; else CMAKE_GENERATOR="Unix Makefiles"; fi
  export CMAKE_GENERATOR
fi
