#!/bin/sh
# scripts/quickstart builds what a newcomer needs and no more (the library,
# the tool and the samples: no tests, fuzz targets, benchmarks or
# examples), and shows why when the build fails: here the compiler is
# missing, and the end of the build log must say so.
#   quickstart_test.sh SOURCE_DIR SCRATCH_DIR
set -u
rm -rf "$2"
out=$(CXX=/nonexistent/c++ "$1/scripts/quickstart" "$2" 2>&1)
status=$?
echo "$out"
[ "$status" -ne 0 ] || { echo "FAIL: quickstart succeeded without a compiler"; exit 1; }
echo "$out" | grep -q "the build failed" || { echo "FAIL: no word of the failure"; exit 1; }
echo "$out" | grep -q "/nonexistent/c++" || { echo "FAIL: the log's end is not shown"; exit 1; }
echo "quickstart: a failed build shows its log"

# What the quick start's build would compile: its steps, listed by a dry run
# of Ninja (which the scripts use when it is there).
command -v ninja >/dev/null || { echo "quickstart: no ninja, the build's steps are not looked at"; exit 0; }
rm -rf "$2"
(cd "$1" && CMAKE_GENERATOR=Ninja cmake --preset quickstart -B "$2" >/dev/null) ||
  { echo "FAIL: the quickstart preset does not configure"; exit 1; }
steps=$(cmake --build "$2" -- -n)
for unwanted in tests/ fuzz/ bench/ examples/; do
  if echo "$steps" | grep -q "$unwanted"; then
    echo "FAIL: the quick start builds $unwanted:"
    echo "$steps" | grep "$unwanted" | head -n 5
    exit 1
  fi
done
for wanted in "Linking CXX executable tool/fwdesc" "sample images"; do
  echo "$steps" | grep -q "$wanted" || { echo "FAIL: the quick start does not build $wanted"; exit 1; }
done
echo "quickstart: builds the library, the tool and the samples only"
