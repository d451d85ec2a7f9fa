#!/bin/sh
# Runs on the board: suite.sh NAME=BUILD_DIR... runs ctest in each build tree,
# lists every skipped test with its reason, and fails when a suite fails or
# when what the board is there for did not run: a test named for the kernel's
# openat2, vfat mounts or uinput that skipped, or none of them at all.
#
#   BOARD_CPUS        ctest's parallel jobs (default: the board's CPUs)
#   BOARD_CTEST_ARGS  more ctest arguments
set -u
kernel_features='openat2 vfat uinput'
# Left out here: the two tests that are shell scripts over the source tree,
# the init scripts' (BusyBox ash with recorders) and the include layers'.
# Nothing of the kernel or the C library is in them, and their thousands of
# process starts take minutes under the emulator (seconds on the host).
leave_out='^(openwrt_init_scripts|Layers\.IncludesPointDownward)$'
echo "board: $(uname -srm), $(nproc) CPUs, $(awk '/MemTotal/ { print int($2 / 1024) }' /proc/meminfo) MiB," \
  "up $(cut -d' ' -f1 /proc/uptime) s"
# The host scripts and tests use the kernel's FAT mounts on loop devices and
# uinput devices here.
export VELMO_TEST_KERNEL_DEVICES=1
failed=
for s in "$@"; do
  name=${s%%=*} b=${s#*=}
  echo "=== board: the $name suite (ctest in $b)"
  echo "board: left out: openwrt_init_scripts, Layers.IncludesPointDownward (shell over the sources: the host runs them)"
  t=$(date +%s)
  # ctest's output as it comes, and a copy to look through afterwards.
  # shellcheck disable=SC2086
  { (cd "$b" && ctest --output-on-failure -j "${BOARD_CPUS:-$(nproc)}" --timeout 300 -E "$leave_out" \
    ${BOARD_CTEST_ARGS:-}) 2>&1
    echo "$?" > "/tmp/$name.status"; } | tee "/tmp/$name.ctest"
  status=$(cat "/tmp/$name.status")
  echo "board: the $name suite ran in $(($(date +%s) - t)) s, ctest status $status"
  [ "$status" = 0 ] || failed="$failed $name"

  # Skips with their reasons: the line after gtest's "Skipped" is the reason.
  awk '/: Skipped$/ { getline why; skip = why } /^\[  SKIPPED \] / && $4 ~ /\./ { print "  skipped " $4 ": " skip }' \
    "$b/Testing/Temporary/LastTest.log" | sort -u > "/tmp/$name.skips"
  if [ -s "/tmp/$name.skips" ]; then
    echo "board: $name: skipped, with their reasons:"
    cat "/tmp/$name.skips"
  fi
  for f in $kernel_features; do
    ran=$(grep -i "Test *#[0-9]*: [^ ]*$f" "/tmp/$name.ctest" | grep -c ' Passed ')
    skipped=$(grep -ci "skipped [^ ]*$f[^ ]*:" "/tmp/$name.skips")
    echo "board: $name: $f: $ran tests passed, $skipped skipped"
    if [ "$ran" = 0 ] || [ "$skipped" != 0 ]; then
      echo "board: $name: the tests of the kernel's $f must run here"
      failed="$failed $name($f)"
    fi
  done
done
[ -z "$failed" ] || { echo "board: failed:$failed"; exit 1; }
echo "board: every suite passed"
