#!/bin/sh
# scripts/quickstart shows why when the build fails: here the compiler is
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
