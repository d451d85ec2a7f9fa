#!/bin/sh
# CI leg: the work budgets. System calls and instructions per operation of
# every benchmarked program, counted with strace and callgrind on a short
# fixed run, must stay within testkit/bench_budgets.txt (see
# scripts/bench-budget.sh). Unlike times these counts do not move with the
# machine's load. Installs what it needs (as root) on a fresh Debian 12
# machine.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib/install.sh
install_missing strace valgrind
make build
sh scripts/bench-budget.sh build
