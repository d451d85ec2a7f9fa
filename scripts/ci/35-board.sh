#!/bin/sh
# CI leg: the emulated 32-bit ARM board (make device-test). Debian's own ARM
# kernel under qemu-system-arm runs the whole suite built for armhf, once with
# glibc and once with musl (Zig, static), with openat2, vfat mounts on loop
# devices and uinput from the kernel; the seven device programs are built
# statically with musl. Installs what it needs on a fresh Debian 12 machine.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/board/device-test.sh
