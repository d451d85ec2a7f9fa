#!/bin/sh
# The suite on the emulated 32-bit ARM board (make device-test): builds the
# whole host tree for armhf twice, with glibc (Debian's cross compiler) and
# with musl (Zig, static), builds the seven device programs statically with
# musl, makes the board (prepare.sh), boots it and runs both suites' ctest
# there on Debian's ARM kernel. ctest's own output comes back; the status is
# 0 only when everything built and every suite passed.
#
#   BOARD_DIR         where the board and the builds live (default build-board)
#   BOARD_SUITES      the suites to build and run (default: glibc musl)
#   BOARD_CTEST_ARGS  more ctest arguments on the board (e.g. -R 'Tolvad|Bridge')
#   BOARD_CPUS        emulated CPUs, and ctest's jobs there (default: the host's, 4 at most)
#   BOARD_MEMORY, BOARD_TIMEOUT: see boot.sh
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
suites=${BOARD_SUITES:-glibc musl}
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
zig=$(sh scripts/board/zig.sh "$dir/zig")
# Zig keeps the musl and libc++ it builds in the board's folder.
export ZIG="$zig" ZIG_GLOBAL_CACHE_DIR="$dir/zig-cache" ZIG_LOCAL_CACHE_DIR="$dir/zig-cache"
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
  # "/" beside the cross compiler's root lets CMake find the armhf libraries
  # where multiarch puts them.
  cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH=/ \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" -DGTest_DIR="$dir/gtest-glibc/lib/cmake/GTest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$dir/glibc-configure.log" 2>&1 \
    || { cat "$dir/glibc-configure.log"; fail "configure (glibc)"; }
  cmake --build "$b" -j "$jobs" > "$dir/glibc-build.log" 2>&1 \
    || { grep -E -A5 "error|Error" "$dir/glibc-build.log" | head -80; fail "build (glibc)"; }
}

musl_toolchain=$top/cmake/toolchain-musl-armhf.cmake
musl_root=$dir/musl-sysroot

# build_musl_device: the seven programs for OpenWrt's C library, static,
# against static musl builds of devicestubs/ (the link-only platform
# libraries and our libubox/libubus).
build_musl_device() {
  b=$dir/musl-device
  cmake -S devicestubs -B "$b/stubs" -DCMAKE_TOOLCHAIN_FILE="$musl_toolchain" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$b.log" 2>&1 \
    && cmake --build "$b/stubs" -j "$jobs" >> "$b.log" 2>&1 \
    && cmake --install "$b/stubs" --prefix "$b/sysroot/usr" >> "$b.log" 2>&1 \
    || { cat "$b.log"; fail "devicestubs (musl)"; }
  cmake -S . -B "$b/dev" -DPLATFORM=device -DCMAKE_TOOLCHAIN_FILE="$musl_toolchain" \
    -DCMAKE_FIND_ROOT_PATH="$b/sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    >> "$b.log" 2>&1 && cmake --build "$b/dev" -j "$jobs" >> "$b.log" 2>&1 \
    || { grep -E -A5 "error|Error" "$b.log" | head -80; fail "device build (musl)"; }
  for p in tolvad streamcap streamread inputbridge framesendtest bufsendtest linkstat; do
    f=$b/dev/bin/$p
    [ -x "$f" ] || fail "musl: no $p"
    head=$(readelf -hl "$f")
    echo "$head" | grep -q "Machine: *ARM" || fail "musl: $p is not an ARM program"
    if echo "$head" | grep -q "INTERP"; then fail "musl: $p is not static"; fi
  done
  echo "board: musl device programs, static for arm-linux-musleabihf: $(cd "$b/dev/bin" && ls | tr '\n' ' ')"
}

# build_musl: the whole tree with Zig against musl, statically, with json-c,
# libfuse3 and GoogleTest built the same way.
build_musl() {
  b=$dir/musl
  JOBS=$jobs sh scripts/board/musl-libs.sh "$dir/musl-libs" "$musl_root" "$musl_toolchain"
  if [ ! -e "$musl_root/usr/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/gtest-musl-build" -DCMAKE_TOOLCHAIN_FILE="$musl_toolchain" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$musl_root/usr" -DCMAKE_INSTALL_LIBDIR=lib \
      > "$dir/gtest-musl.log" 2>&1 && cmake --build "$dir/gtest-musl-build" -j "$jobs" >> "$dir/gtest-musl.log" 2>&1 \
      && cmake --install "$dir/gtest-musl-build" >> "$dir/gtest-musl.log" 2>&1 \
      || { cat "$dir/gtest-musl.log"; fail "googletest (musl)"; }
  fi
  cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$musl_toolchain" -DCMAKE_FIND_ROOT_PATH="$musl_root" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" -DGTest_DIR="$musl_root/usr/lib/cmake/GTest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$dir/musl-configure.log" 2>&1 \
    || { cat "$dir/musl-configure.log"; fail "configure (musl)"; }
  cmake --build "$b" -j "$jobs" > "$dir/musl-build.log" 2>&1 \
    || { grep -E -A5 "error|Error" "$dir/musl-build.log" | head -80; fail "build (musl)"; }
}

t=$(date +%s)
build_musl_device
echo "board: musl device programs built in $(since "$t")"
for s in $suites; do
  t=$(date +%s)
  case $s in
  glibc) build_glibc ;;
  musl) build_musl ;;
  *) fail "no suite $s (BOARD_SUITES: glibc musl)" ;;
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
# One emulated CPU for each host CPU this runs on, up to 4: more would share
# host CPUs and slow every test past its deadlines.
if [ -z "${BOARD_CPUS:-}" ]; then
  BOARD_CPUS=$(nproc)
  [ "$BOARD_CPUS" -le 4 ] || BOARD_CPUS=4
fi
export BOARD_CPUS
status=0
sh "$here/boot.sh" "$dir" "$run/suites.sh" || status=$?
echo "board: made in $((prepared - started)) s, built in $((built - prepared)) s, booted and tested in $(since "$built")"
[ "$status" = 0 ] || fail "status $status on the board"
echo "device-test passed in $(since "$started")"
