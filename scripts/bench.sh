#!/bin/sh
# Runs every benchmark in build/bench. Each prints its figures beside a
# baseline measured in the same run, as a ratio.
BUILD_DIR=${1:-build}
status=0
found=0
for b in "$BUILD_DIR"/bench/*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  VELMO_BIN_DIR="$(cd "$BUILD_DIR/bin" && pwd)" "$b" || status=1
done
[ $found = 1 ] || echo "no benchmarks built"
exit $status
