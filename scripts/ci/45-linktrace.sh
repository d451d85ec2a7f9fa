#!/bin/sh
# CI leg: the link trace read by Wireshark. Installs Debian's tshark and runs
# the trace tests again, so that the dissector's test runs rather than
# skips; the leg fails if it skips all the same.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib/install.sh
install_missing tshark
[ -d build ] || make build
cmake --build build -j "$(nproc)" --target linktrace_e2e_test
out=$(build/tests/linktrace_e2e_test --gtest_filter='LinkTrace.Tshark*:Dissector.*' 2>&1) || { echo "$out"; exit 1; }
echo "$out" | tail -3
if echo "$out" | grep -q "SKIPPED"; then
  echo "linktrace leg FAILED: the dissector's test skipped with tshark installed"
  exit 1
fi
echo "linktrace leg passed: tshark decodes a trace with the dissector"
