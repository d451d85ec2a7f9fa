#!/bin/sh
# The work budgets: every benchmark in build/bench in its count mode, once
# counting system calls (strace) and once instructions (callgrind), each
# figure's count per operation held against testkit/bench_budgets.txt.
# Prints every count with its budget; status 1 when one is over its budget,
# has none, or could not be counted.
#
#   sh scripts/bench-budget.sh [BUILD_DIR]            check
#   sh scripts/bench-budget.sh [BUILD_DIR] --update   write the budgets anew
#
# --update counts three times without budgets and writes each figure's
# highest count plus its margin into the budgets file: 2 % of it for
# system calls, at least a quarter of a call; 5 % for instructions; and at
# least twice the spread of the three counts, for a count that follows the
# timing of its peers (the bus daemon's tries of a next receive); for a change that deliberately does more or
# less work: commit the file with the change and say why.
#
# Counting attaches with ptrace: run as root, or as a user the kernel lets
# trace its own processes. bench_inputbridge counts only as root.
BUILD_DIR=${1:-build}
UPDATE=${2:-}
cd "$(dirname "$0")/.." || exit 2
BUDGETS=$PWD/testkit/bench_budgets.txt
VELMO_BIN_DIR="$(cd "$BUILD_DIR/bin" && pwd)" || exit 2
export VELMO_BIN_DIR
# One CPU: the counts do not depend on it, and the runs stay out of each
# other's way. A fixed environment: its size moves the programs' stacks,
# and with them the instructions of copies that depend on alignment.
cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//' | tr ',' '\n' | sed 's/-.*//' | head -1)
results=$(mktemp)
trap 'rm -f "$results"' EXIT
status=0
passes=1
[ -z "$UPDATE" ] || passes="1 2 3"
for pass in $passes; do
  for counter in syscalls instructions; do
    for b in "$BUILD_DIR"/bench/*; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b"): $counter${UPDATE:+, pass $pass}"
      check=$BUDGETS
      [ -z "$UPDATE" ] || check=
      env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp LANG=C \
        VELMO_BIN_DIR="$VELMO_BIN_DIR" BENCH_COUNT=$counter BENCH_CPUS="${cpu:-0}" BENCH_BUDGETS="$check" \
        BENCH_RESULTS="$results" "$b" || status=1
    done
  done
done
if [ -n "$UPDATE" ]; then
  if [ $status != 0 ]; then
    echo "not every count was made; the budgets stay as they are"
    exit 1
  fi
  {
    echo "# Work budgets per operation: bench | figure | counter | budget."
    echo "# Written by scripts/bench-budget.sh --update (the count plus its margin);"
    echo "# checked by the same script without --update, in CI."
    # Each count's highest and lowest of the passes, in the order counted.
    awk -F '\t' '$1 == "count" {
      k = $2 " | " $3 " | " $4
      if (!(k in top)) { order[++n] = k; kind[k] = $4; top[k] = low[k] = $5 + 0 }
      if ($5 + 0 > top[k]) top[k] = $5 + 0
      if ($5 + 0 < low[k]) low[k] = $5 + 0
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]; v = top[k]; spread = 2 * (v - low[k])
        if (kind[k] == "syscalls") {
          m = v * 0.02; if (m < 0.25) m = 0.25; if (m < spread) m = spread
          printf "%s | %.2f\n", k, v + m
        } else {
          m = v * 0.05; if (m < spread) m = spread
          printf "%s | %.0f\n", k, v + m
        }
      }
    }' "$results"
  } > "$BUDGETS"
  echo "wrote $BUDGETS"
fi
exit $status
