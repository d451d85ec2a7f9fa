#!/bin/sh
# CI leg: the whole host tree built for 32-bit x86 (-m32) and its whole suite
# run there, root tests included: sizes, offsets, times and large files must
# be right on a 32-bit target.
set -eu
cd "$(dirname "$0")/../.."
top=$(pwd)
started=$(date +%s)
jobs=$(nproc)

# The host build's packages, then the 32-bit compiler and the i386 libraries.
# g++-12-multilib, not gcc-multilib: that one conflicts with the ARM cross
# compiler.
sh scripts/deps.sh
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
. scripts/lib/install.sh
install_missing g++-12-multilib libjson-c-dev:i386 libfuse3-dev:i386 googletest

work=$(mktemp -d "${TMPDIR:-/tmp}/ci-i386.XXXXXX")
trap 'rm -rf "$work"' EXIT
toolchain=$top/cmake/toolchain-i386.cmake
fail() {
  echo "i386 leg FAILED: $*"
  exit 1
}

echo "--- GoogleTest for -m32, from /usr/src/googletest"
# Built with the switches the tree uses, so its records match the tests'.
cmake -S /usr/src/googletest -B "$work/gtest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-m32" -DCMAKE_CXX_FLAGS="-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" \
  -DCMAKE_INSTALL_PREFIX="$work/gtest-install" > "$work/gtest.log" 2>&1 || { cat "$work/gtest.log"; fail "googletest configure"; }
cmake --build "$work/gtest" -j "$jobs" > "$work/gtest-build.log" 2>&1 || { cat "$work/gtest-build.log"; fail "googletest build"; }
cmake --install "$work/gtest" > /dev/null

echo "--- the tree for -m32"
b=$work/build
cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$work/gtest-install/lib/cmake/GTest" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$b" -j "$jobs" > "$work/build.log" 2>&1 || { grep -E "error|Error" "$work/build.log" | head -50; fail "build"; }
for p in $(find "$b/bin" -type f); do
  readelf -h "$p" | grep -q "Class: *ELF32" || fail "$p is not a 32-bit program"
done
built=$(($(date +%s) - started))

echo "--- the whole suite on i386"
(cd "$b" && ctest --output-on-failure -j "$jobs" --timeout 300) || fail "tests"

echo "i386 leg passed in $(($(date +%s) - started)) s (built in $built s)"
