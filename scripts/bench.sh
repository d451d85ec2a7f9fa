#!/bin/sh
# Runs every benchmark in build/bench. Each sets every figure beside the floor
# of its protocol (and a plain baseline) measured in the same run, interleaved,
# all processes pinned to the same CPUs, and prints the goal and its verdict.
# Then draws the chart of all figures (scripts/bench-chart.sh) into
# BUILD_DIR/bench-results/chart.png, with gnuplot (installed as root, else the
# command is printed and the chart skipped). The status is 0 whatever the
# verdicts; only a benchmark that could not measure makes it 1.
#
# BENCH_CPUS chooses the CPUs (e.g. "0" or "0,1"); by default every benchmark
# runs twice, on one CPU and on two, where the machine has two.
BUILD_DIR=${1:-build}
VELMO_BIN_DIR="$(cd "$BUILD_DIR/bin" && pwd)"
export VELMO_BIN_DIR
if [ -n "$BENCH_CPUS" ]; then
  arrangements=$BENCH_CPUS
else
  first=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//' | tr ',' '\n' | sed 's/-.*//' | head -1)
  first=${first:-0}
  second=$(nproc)
  if [ "$second" -gt 1 ]; then
    arrangements="$first $first,$((first + 1))"
  else
    arrangements="$first"
  fi
fi
out="$BUILD_DIR/bench-results"
mkdir -p "$out"
BENCH_RESULTS="$(cd "$out" && pwd)/results.tsv"
export BENCH_RESULTS
: > "$BENCH_RESULTS"
echo "legend: floor = a program of ours doing only the protocol's work; plain = the bare system calls;" \
  "ratio = ours/floor, median [min..max] of the rounds"
status=0
found=0
for cpus in $arrangements; do
  for b in "$BUILD_DIR"/bench/*; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b") on cpus $cpus"
    BENCH_CPUS=$cpus "$b" || status=1
  done
done
[ $found = 1 ] || echo "no benchmarks built"
. "$(dirname "$0")/lib/install.sh"
if [ $found = 1 ]; then
  if install_missing gnuplot-nox; then
    sh "$(dirname "$0")/bench-chart.sh" "$BENCH_RESULTS" "$out/chart.png" || echo "no chart"
  else
    echo "no chart: gnuplot is missing"
  fi
fi
exit $status
