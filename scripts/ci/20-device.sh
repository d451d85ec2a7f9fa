#!/bin/sh
# CI leg: the device build. Cross-compiles PLATFORM=device for 32-bit ARM
# against the link-only platform libraries of devicestubs/ and our
# libubox/libubus subset built for the target, then checks that
#  - a wrong PLATFORM and a missing platform library stop the configure;
#  - all seven programs link, for ARM, with none of the host stand-ins in them
#    and no platform call beyond the device libraries' interfaces;
#  - they start on the target's loader (qemu-arm);
#  - cmake --install stages the expected tree.
set -eu
cd "$(dirname "$0")/../.."
top=$(pwd)
started=$(date +%s)
jobs=$(nproc)

# What the leg needs, installed on a fresh Debian 12 machine.
. scripts/lib/install.sh
install_missing cmake make g++ g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user

work=$(mktemp -d "${TMPDIR:-/tmp}/ci-device.XXXXXX")
trap 'rm -rf "$work"' EXIT
toolchain=$top/cmake/toolchain-armhf.cmake
sysroot=$work/sysroot
fail() {
  echo "device leg FAILED: $*"
  exit 1
}

echo "--- platform libraries for the target (devicestubs/)"
cmake -S devicestubs -B "$work/stubs" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/stubs.log" 2>&1 || { cat "$work/stubs.log"; fail "devicestubs configure"; }
cmake --build "$work/stubs" -j "$jobs" > "$work/stubs-build.log" 2>&1 || { cat "$work/stubs-build.log"; fail "devicestubs build"; }
cmake --install "$work/stubs" --prefix "$sysroot/usr" > /dev/null
echo "bus: our libubox/libubus subset, built for the target"

# The stubs offer exactly the interfaces' calls, so a program that links uses
# nothing more.
exports() { arm-linux-gnueabihf-nm -D --defined-only "$1" | awk '$2 == "T" && $3 !~ /^_(init|fini)$/ { print $3 }' | sort | tr '\n' ' '; }
want="ipcAlloc ipcEvtSend ipcFree ipcInfoDisplay ipcInquiryReq ipcMsgSend ipcNotify ipcResRecv ipcResSend ipcVelmomemMap tmrTimeClockGet "
[ "$(exports "$sysroot/usr/lib/libipc_core.so")" = "$want" ] || fail "libipc_core stub exports: $(exports "$sysroot/usr/lib/libipc_core.so")"
want="ryxCreateApp ryxDestroy ryxInit ryxRegisterSink ryxStatusDown ryxStatusUp ryxUninit "
[ "$(exports "$sysroot/usr/lib/libryxapi.so")" = "$want" ] || fail "libryxapi stub exports: $(exports "$sysroot/usr/lib/libryxapi.so")"

echo "--- configure errors"
# expect_configure_error NAME TEXT ARGS...: the configure must fail and say TEXT.
expect_configure_error() {
  name=$1 text=$2
  shift 2
  if cmake -S . -B "$work/$name" "$@" > "$work/$name.log" 2>&1; then
    fail "$name: configure succeeded"
  fi
  # CMake wraps its messages: look for TEXT with the lines joined.
  tr -s '\n ' '  ' < "$work/$name.log" | grep -q -- "$text" || { cat "$work/$name.log"; fail "$name: no \"$text\""; }
  echo "ok: $name"
  rm -rf "${work:?}/$name"
}
expect_configure_error bad-platform "it must be one of: host, device" -DPLATFORM=Device
mkdir -p "$work/empty"
expect_configure_error no-ipc-core "libipc_core not found.*IPC_CORE_LIBRARY" -DPLATFORM=device \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$work/empty"
expect_configure_error bad-window "VELMO_WINDOW_SIZE" -DPLATFORM=device \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$sysroot" -DVELMO_WINDOW_SIZE=16M

echo "--- device build"
dev=$work/dev
cmake -S . -B "$dev" -DPLATFORM=device -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/dev.log" 2>&1 \
  || { cat "$work/dev.log"; fail "device configure"; }
cmake --build "$dev" -j "$jobs" > "$work/dev-build.log" 2>&1 || { cat "$work/dev-build.log"; fail "device build"; }

programs="tolvad streamcap streamread inputbridge framesendtest bufsendtest linkstat"
built=$(cd "$dev/bin" && ls | sort | tr '\n' ' ')
[ "$built" = "bufsendtest framesendtest inputbridge linkstat streamcap streamread tolvad " ] \
  || fail "build/bin holds: $built"
[ ! -e "$dev/bench" ] && [ ! -e "$dev/tests" ] || fail "benchmarks or tests were built"

allowed_libs=" libipc_core.so libryxapi.so libubus.so libubox.so libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6 ld-linux-armhf.so.3 "
platform_calls=" ipcInquiryReq ipcAlloc ipcFree ipcMsgSend ipcEvtSend ipcNotify ipcResRecv ipcResSend ipcVelmomemMap \
tmrTimeClockGet ipcInfoDisplay ryxInit ryxUninit ryxRegisterSink ryxCreateApp ryxStatusUp ryxStatusDown ryxDestroy "
# Names of the host stand-ins (link, VelmoOs peer, media, fake devices, test kit).
standin='velmolink::|velmo::|ipcVelmomemSize|ryx::|FakeEvdev|FakeSerial|fakedev|testkit::|testing::|VELMO_LINK_SOCKET|RYX_HOST_'
for p in $programs; do
  f=$dev/bin/$p
  arm-linux-gnueabihf-readelf -h "$f" | grep -q "Machine: *ARM" || fail "$p is not an ARM program"
  for lib in $(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $allowed_libs in *" $lib "*) ;; *) fail "$p needs $lib" ;; esac
  done
  if arm-linux-gnueabihf-nm -C "$f" | grep -E "$standin"; then fail "$p holds host stand-in code"; fi
  if strings "$f" | grep -E "$standin"; then fail "$p names a host stand-in"; fi
  for sym in $(arm-linux-gnueabihf-nm -D --undefined-only "$f" | awk '{ print $2 }' | sed 's/@.*//' | grep -E '^(ipc|tmr|ryx)' || true); do
    case $platform_calls in *" $sym "*) ;; *) fail "$p calls $sym, which the platform does not offer" ;; esac
  done
  echo "ok: $p ($(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '))"
done

# The link recorder, to be preloaded in front of the platform's libipc_core:
# built for the target, and interposing exactly the calls it records.
rec=$dev/lib/libipc_record.so
arm-linux-gnueabihf-readelf -h "$rec" | grep -q "Machine: *ARM" || fail "libipc_record.so is not an ARM library"
want="ipcAlloc ipcEvtSend ipcFree ipcInfoDisplay ipcInquiryReq ipcMsgSend ipcNotify ipcResRecv ipcResSend ipcVelmomemMap "
[ "$(exports "$rec")" = "$want" ] || fail "libipc_record.so exports: $(exports "$rec")"
echo "ok: libipc_record.so ($(arm-linux-gnueabihf-readelf -d "$rec" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '))"

echo "--- the programs start on the target's loader"
# -E keeps the cross loader with its own C library (see device notes).
run_arm() { qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$sysroot/usr/lib:/usr/arm-linux-gnueabihf/lib" "$@"; }
out=$(run_arm "$dev/bin/streamcap" 2>&1) || fail "streamcap without arguments: status $?: $out"
echo "$out" | grep -q "^Usage: .*streamcap <type> \[option\]" || fail "streamcap printed: $out"
# The stub library has no link to show: linkstat runs and says so with status 1.
st=0
run_arm "$dev/bin/linkstat" > "$work/linkstat.out" 2>&1 || st=$?
[ "$st" = 1 ] || fail "linkstat without a link: status $st: $(cat "$work/linkstat.out")"
echo "ok: streamcap shows its usage, linkstat runs (status 1 without a link)"
st=0
run_arm -E LD_PRELOAD="$rec" -E VELMO_TRACE_DIR="$work/trace" "$dev/bin/linkstat" > "$work/linkstat-rec.out" 2>&1 || st=$?
[ "$st" = 1 ] || fail "linkstat under the recorder: status $st: $(cat "$work/linkstat-rec.out")"
ls "$work"/trace/linkstat-*-0.pcapng > /dev/null 2>&1 || fail "the recorder wrote no trace on the target"
echo "ok: linkstat runs under the recorder, which writes its trace"

echo "--- cmake --install into a staging folder"
DESTDIR=$work/stage cmake --install "$dev" --prefix /usr > /dev/null
tree=$(cd "$work/stage" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./usr ./usr/bin ./usr/bin/bufsendtest ./usr/bin/framesendtest ./usr/bin/linkstat ./usr/bin/streamread \
./usr/lib ./usr/lib/libipc_record.so ./usr/sbin ./usr/sbin/inputbridge ./usr/sbin/streamcap ./usr/sbin/tolvad "
[ "$tree" = "$expected" ] || fail "staged tree: $tree"
echo "ok: $tree"

echo "device leg passed in $(($(date +%s) - started)) s"
