#!/bin/sh
# CI leg: the fuzzing guard. Builds the libFuzzer targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs each for a bounded
# time from its seed corpus, then tolvad's end-to-end fuzz test with a larger
# count in the same sanitizer build. Installs what it needs (as root) on a
# fresh Debian 12 machine.
#
#   FUZZ_SECONDS        time per target (default 25)
#   FUZZ_PARALLEL       targets run at once (default 2)
#   FUZZ_E2E_REQUESTS   requests per daemon in the end-to-end test (default 100000)
#   FUZZ_BUILD_DIR      build directory (default build-fuzz)
#
# A target that finds a fault leaves its input in $FUZZ_BUILD_DIR/fuzz-artifacts/;
# once the fault is fixed the input goes into the target's corpus folder.
set -eu
cd "$(dirname "$0")/../.."

FUZZ_SECONDS=${FUZZ_SECONDS:-25}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-2}
FUZZ_E2E_REQUESTS=${FUZZ_E2E_REQUESTS:-100000}
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
start=$(date +%s)

# target, then its corpus folder
TARGETS="fuzz_ubus_frame platform/ubus/fuzz/corpus/fuzz_ubus_frame
fuzz_blobmsg platform/ubus/fuzz/corpus/fuzz_blobmsg
fuzz_blobmsg_json platform/ubus/fuzz/corpus/fuzz_blobmsg_json
fuzz_ubusd_hangup platform/ubus/fuzz/corpus/fuzz_ubusd_hangup
fuzz_serial_frame inputbridge/fuzz/corpus
fuzz_tolvad_path tolvad/fuzz/corpus
fuzz_script platform/velmosim/fuzz/corpus
fuzz_trace linktrace/fuzz/corpus
fuzz_stream_param streamcap/fuzz/corpus"

sh scripts/deps.sh
. scripts/lib/install.sh
install_missing clang-14 libclang-rt-14-dev llvm-14
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
export UBSAN_OPTIONS=print_stacktrace=1

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON >/dev/null
names=$(echo "$TARGETS" | while read -r t c; do printf '%s ' "$t"; done)
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $names tolvad_fuzz_e2e_test tolvad
echo "fuzz guard: built in $(( $(date +%s) - start )) s"

artifacts="$BUILD/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

# Runs one target; its new inputs go to scratch, the tree's corpus is only read.
run_target() {
  mkdir -p "$scratch/$1"
  timeout $((FUZZ_SECONDS + 120)) "$BUILD/fuzz/$1" -max_total_time="$FUZZ_SECONDS" -timeout=20 \
    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/$1-" \
    "$scratch/$1" "$2" >"$scratch/$1.log" 2>&1
}

failed=""
pids=""
running=0
echo "$TARGETS" > "$scratch/targets"
while read -r t c; do
  run_target "$t" "$c" &
  pids="$pids $!:$t"
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_PARALLEL" ]; then
    for pt in $pids; do
      if ! wait "${pt%%:*}"; then failed="$failed ${pt#*:}"; fi
    done
    pids=""
    running=0
  fi
done < "$scratch/targets"
for pt in $pids; do
  if ! wait "${pt%%:*}"; then failed="$failed ${pt#*:}"; fi
done

while read -r t c; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t.log" | grep -o '[0-9]*$' || true)
  echo "fuzz guard: $t: ${runs:-?} inputs in ${FUZZ_SECONDS} s"
done < "$scratch/targets"
for t in $failed; do
  echo "=== fuzz guard: $t found a fault; its input is in $artifacts:"
  grep -v '^INFO:\|^#[0-9]' "$scratch/$t.log" | tail -60
done

e2e=0
(cd "$BUILD" && TOLVAD_FUZZ_REQUESTS=$FUZZ_E2E_REQUESTS ctest -R 'TolvadFuzzTest' --output-on-failure --timeout 1800) || e2e=1

echo "fuzz guard: done in $(( $(date +%s) - start )) s"
[ -z "$failed" ] && [ "$e2e" = 0 ]
