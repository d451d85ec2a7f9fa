#!/bin/sh
# The suite on the emulated 32-bit ARM board (make device-test): builds the
# whole host tree for armhf with glibc (Debian's cross compiler), makes the
# board (prepare.sh), boots it and runs ctest there on Debian's ARM kernel.
# ctest's own output comes back; the status is 0 only when every suite passed.
#
#   BOARD_DIR         where the board and the builds live (default build-board)
#   BOARD_SUITES      the suites to run, of: glibc (default: glibc)
#   BOARD_CTEST_ARGS  more ctest arguments on the board (e.g. -R 'Tolvad|Bridge')
#   BOARD_CPUS, BOARD_MEMORY, BOARD_TIMEOUT: see boot.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top"
dir=${BOARD_DIR:-$top/build-board}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case $dir in
"$top"/*) ;;
*) echo "BOARD_DIR must lie inside $top: the board sees this tree alone"; exit 2 ;;
esac
suites=${BOARD_SUITES:-glibc}
jobs=${JOBS:-$(nproc)}
started=$(date +%s)
since() { echo "$(($(date +%s) - $1)) s"; }
fail() {
  echo "device-test FAILED: $*"
  exit 1
}

. scripts/lib/install.sh
sh scripts/board/prepare.sh "$dir"
install_missing cmake make pkg-config g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user googletest \
  libjson-c-dev:armhf libfuse3-dev:armhf
prepared=$(date +%s)
echo "board: made in $(since "$started")"

root=$dir/root
emulator="sh;$here/arm-exec;$root"

# build_glibc: GoogleTest and the tree with Debian's arm-linux-gnueabihf
# compiler, against the armhf libraries that multiarch installed.
build_glibc() {
  b=$dir/glibc
  toolchain=$top/cmake/toolchain-armhf.cmake
  flags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
  if [ ! -e "$dir/gtest-glibc/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/gtest-glibc-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$dir/gtest-glibc" \
      > "$dir/gtest-glibc.log" 2>&1 || { cat "$dir/gtest-glibc.log"; fail "googletest configure (glibc)"; }
    cmake --build "$dir/gtest-glibc-build" -j "$jobs" >> "$dir/gtest-glibc.log" 2>&1 \
      || { cat "$dir/gtest-glibc.log"; fail "googletest build (glibc)"; }
    cmake --install "$dir/gtest-glibc-build" > /dev/null
  fi
  # pkg-config must describe the armhf libraries; "/" beside the cross
  # compiler's root lets CMake find them where multiarch puts them.
  PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig \
    cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH=/ \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" -DGTest_DIR="$dir/gtest-glibc/lib/cmake/GTest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$dir/glibc-configure.log" 2>&1 \
    || { cat "$dir/glibc-configure.log"; fail "configure (glibc)"; }
  cmake --build "$b" -j "$jobs" > "$dir/glibc-build.log" 2>&1 \
    || { grep -E -A5 "error|Error" "$dir/glibc-build.log" | head -80; fail "build (glibc)"; }
}

for s in $suites; do
  t=$(date +%s)
  case $s in
  glibc) build_glibc ;;
  *) fail "no suite $s (BOARD_SUITES: glibc)" ;;
  esac
  echo "board: $s suite built in $(since "$t")"
done
built=$(date +%s)

# What the board runs: each suite's ctest, one after the other.
run=$dir/run
mkdir -p "$run"
{
  echo "# made by device-test.sh"
  echo "export BOARD_CTEST_ARGS='${BOARD_CTEST_ARGS:-}'"
  printf 'exec sh %s' "$here/suite.sh"
  for s in $suites; do printf ' %s=%s' "$s" "$dir/$s"; done
  echo
} > "$run/suites.sh"
status=0
sh "$here/boot.sh" "$dir" "$run/suites.sh" || status=$?
echo "board: made in $((prepared - started)) s, built in $((built - prepared)) s, booted and tested in $(since "$built")"
[ "$status" = 0 ] || fail "status $status on the board"
echo "device-test passed in $(since "$started")"
