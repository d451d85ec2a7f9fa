#!/bin/bash
# The whole system on the host stand-ins, driven by the simulated VelmoOs.
# Every step says what VelmoOs and the Linux side see; the demo ends with
# status 0 only when every step worked. Everything it starts is stopped and
# every file it makes is removed, also when a step fails or it is interrupted.
set -u

BUILD_DIR=${1:-build}
# Debian puts mkfs.fat (and other system tools) in /usr/sbin, which a normal
# user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
BIN=$(cd "$BUILD_DIR/bin" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
# tolvad's root (WORK/root) may hold 32 characters: a $TMPDIR longer than /tmp
# is passed over.
base=${TMPDIR:-/tmp}
[ ${#base} -le 4 ] || base=/tmp
WORK=$(mktemp -d "$base/velmo-demo.XXXXXX")
PIDS=()
FAILED=()
EXTRA=()  # files outside WORK to remove at the end

# Every process the demo starts carries this in its environment, so that the
# clean-up finds them all, also those that left their process group.
export VELMO_DEMO_RUN=$WORK

demo_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    # Other users' processes (and those that end meanwhile) cannot be read:
    # the redirection fails too, and must be silent with the rest.
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "VELMO_DEMO_RUN=$WORK" && echo "${p#/proc/}"
  done
}

cleanup() {
  local pid
  for pid in "${PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    kill -TERM "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
  done
  sleep 0.3
  for pid in $(demo_processes); do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  # Fake devices a killed fakedev left mounted.
  awk -v w="$WORK" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || fusermount3 -u -z "$m" 2>/dev/null
  done
  for f in "${EXTRA[@]:-}"; do [ -n "$f" ] && rm -f "$f"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
exec 3>&1  # the demo's own output, also while a step's output goes to a log
trap 'echo >&3; echo "demo interrupted: stopping everything it started" >&3; exit 130' INT TERM

# Starts a command in its own process group, output to a log; remembers it.
start() {
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
}

# Runs a command to its end in a process group of its own; the demo's traps
# still run while it waits.
run() {
  setsid "$@" &
  local pid=$!
  PIDS+=($pid)
  wait "$pid"
}

stop() {
  local pid=$1 sig=${2:-TERM}
  kill "-$sig" "$pid" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "-$pid" 2>/dev/null
}

# Waits until a file holds a text (at most the given seconds).
wait_for() {
  local file=$1 text=$2 secs=${3:-10}
  for _ in $(seq $((secs * 20))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "  (gave up waiting for \"$text\" in $(basename "$file"))"
  return 1
}

# Why private namespaces cannot be had here (empty when they can). devns makes
# them as the fake devices and the capture need them: directly as root, in a
# user namespace of the demo's own otherwise.
ns_refusal() {
  mkdir -p "$WORK/ns-probe" && "$BIN/devns" "$WORK/ns-probe" true 2>&1 >/dev/null | sed 's/^devns: //'
}

show() {  # prints a log, indented, with a label
  echo "  --- $1"
  sed 's/^/  | /' "$2"
}

step() {
  echo
  echo "=== $1"
}

result() {  # name status
  if [ "$2" = 0 ]; then
    echo "  => $1: ok"
  else
    echo "  => $1: FAILED"
    FAILED+=("$1")
  fi
}

# ---------------------------------------------------------------------------
# tolvad refuses to start while another tolvad of its user runs; the host's
# ps for simulated devices (link-ps, first on PATH) lists only the processes
# on the same link, so the demo's neither meets nor blocks another.
TOLVAD=$BIN/tolvad

# A file-service session: velmosim runs SCRIPT (logs NAME-velmo.log), tolvad
# serves with ARGS (NAME-tolvad.log). Leaves SIM_PID and TOLVAD_PID; TOLVAD_ENV
# is the environment both see (key files in UDISK).
tolvad_session() {
  local name=$1 script=$2 udisk=$3
  shift 3
  TOLVAD_ENV=(env VELMO_LINK_SOCKET="$WORK/$name.sock" TOLVAD_SCRIPT_DIR="$SRC/tolvad/scripts" TOLVAD_UDISK_DIR="$udisk"
    PATH="$BIN/link-ps:$PATH")
  mkdir -p "$udisk"
  start "$WORK/$name-velmo.log" "${TOLVAD_ENV[@]}" "$BIN/velmosim" "$script"
  SIM_PID=$LAST_PID
  wait_for "$WORK/$name-velmo.log" "velmosim: ready" || return 1
  start "$WORK/$name-tolvad.log" "${TOLVAD_ENV[@]}" "$TOLVAD" "$@"
  TOLVAD_PID=$LAST_PID
}

# Waits for the session's script, stops tolvad and shows both sides.
end_tolvad_session() {
  local name=$1 label=$2 status=0
  wait "$SIM_PID" || status=1
  stop "$TOLVAD_PID" INT
  show "VelmoOs (velmosim)" "$WORK/$name-velmo.log"
  show "Linux ($label)" "$WORK/$name-tolvad.log"
  return $status
}

demo_files() {
  step "tolvad: VelmoOs uses a Linux directory as its file system"
  local root=$WORK/root
  mkdir -p "$root/music/rock" && chmod 700 "$root"
  printf 'first line\nsecond line\n' >"$root/music/rock/song.txt"
  head -c 300000 /dev/urandom >"$WORK/photo.bin"
  cat >"$WORK/files.vs" <<EOF
wait tolva
print "VelmoOs writes a file, lists a directory, reads the file back:"
put "$WORK/photo.bin" "\\\\photo.bin"
mkdir "\\\\pictures"
ls "\\\\"
get "\\\\photo.bin" "$WORK/photo.back"
stat "\\\\photo.bin"
stat "\\\\music\\\\rock\\\\song.txt"
cd "\\\\music\\\\rock"
pwd
cd "\\\\"
mv "\\\\photo.bin" "\\\\pictures\\\\photo.bin"
ls "\\\\pictures"
rm "\\\\pictures\\\\photo.bin"
rmdir "\\\\pictures"
ls "\\\\"
print "and one request by hand: opcode 2 (setattr) has no handler"
req 2
expectreply 2 -1 133
EOF
  tolvad_session files "$WORK/files.vs" "$WORK/udisk" -r "$root" || return 1
  local status=0
  end_tolvad_session files tolvad || status=1
  if cmp -s "$WORK/photo.bin" "$WORK/photo.back"; then
    echo "  the file read back is the file written (300000 bytes)"
  else
    echo "  the file read back differs from the file written"
    status=1
  fi
  return $status
}

# ---------------------------------------------------------------------------
demo_disk() {
  step "tolvad -u: a removable disk's life cycle, on a FAT disk image"
  local u=$WORK/udisk-u
  mkdir -p "$u"
  truncate -s 8M "$u/disk.img" && mkfs.fat "$u/disk.img" >/dev/null || return 1
  # The key file names the disk's device node, which holds 19 characters.
  local dev=/tmp/vdisk$$
  ln -sf "$u/disk.img" "$dev" && EXTRA+=("$dev")
  echo "Hello from VelmoOs" >"$WORK/hello.txt"
  cat >"$WORK/disk.vs" <<EOF
wait tolva
print "VelmoOs: no disk yet: 0 sectors"
req 21 2
expectreply 21 0 0 0
print "VelmoOs: waiting for the disk"
waitfile "$WORK/plugged" 10000
print "VelmoOs: the disk is there (16384 sectors); raw reads are busy (16) while Linux has it"
req 21 2
expectreply 21 0 16384 0
req 24 512 0 0
expect w1 == -1
expect w2 == 16
print "VelmoOs: mount: status 0, word 2 1000, word 3 diskMounted"
req 22
expectreply 22 0 1000 1
put "$WORK/hello.txt" "\\\\hello.txt"
ls "\\\\"
diskinfo
print "VelmoOs: umount, then the first sector raw: the boot sector ends in 55 aa"
req 23
expectreply 23 0
req 24 512 0 0
expect w1 == 0
expect w2 == 512
dump w3+510 2
expectmem w3+510 "\\x55\\xaa"
print "VelmoOs: the disk may go"
waitfile "$WORK/unplugged" 10000
req 21 2
expectreply 21 0 0 0
req 24 512 0 0
expect w2 == 16
print "VelmoOs: the disk is gone"
EOF
  tolvad_session disk "$WORK/disk.vs" "$u" -u || return 1
  local status=0
  if wait_for "$WORK/disk-velmo.log" "VelmoOs: waiting for the disk"; then
    echo "  Linux: the disk is plugged in (key file written), SIGUSR1 to tolvad"
    "${TOLVAD_ENV[@]}" "$SRC/tolvad/scripts/udiskplug.sh" "$dev" && kill -USR1 "$TOLVAD_PID"
    sleep 0.5 && touch "$WORK/plugged"
  fi
  if wait_for "$WORK/disk-velmo.log" "VelmoOs: the disk may go" 20; then
    echo "  Linux: the disk is pulled out (key file emptied), SIGUSR1 to tolvad"
    "${TOLVAD_ENV[@]}" "$SRC/tolvad/scripts/udiskplug.sh" && kill -USR1 "$TOLVAD_PID"
    sleep 0.5 && touch "$WORK/unplugged"
  fi
  end_tolvad_session disk "tolvad -u" || status=1
  echo "  the image now holds: $(mdir -b -i "$u/disk.img" :: 2>/dev/null | tr '\n' ' ')"
  return $status
}

# ---------------------------------------------------------------------------
demo_link_tools() {
  step "framesendtest, bufsendtest and linkstat against the simulated VelmoOs"
  local sock=$WORK/tools.sock
  start "$WORK/tools-velmo.log" env VELMO_LINK_SOCKET="$sock" "$BIN/velmosim"
  wait_for "$WORK/tools-velmo.log" "velmosim: ready" || return 1
  local status=0
  for cmd in "framesendtest 3 0 255" "framesendtest 3 1" "framesendtest 3 2" "bufsendtest 3" "linkstat"; do
    echo "  \$ $cmd"
    # shellcheck disable=SC2086
    VELMO_LINK_SOCKET=$sock "$BIN"/$cmd >"$WORK/tool.log" 2>&1 || status=1
    sed 's/^/  | /' "$WORK/tool.log"
  done
  show "VelmoOs (velmosim) received" "$WORK/tools-velmo.log"
  return $status
}

# ---------------------------------------------------------------------------
demo_input() {
  step "inputbridge: a fake serial adapter and a fake mouse, relayed to VelmoOs"
  local why
  why=$(ns_refusal)
  if [ -n "$why" ]; then
    echo "  skipped: the fake devices are put at /dev/input and /dev/ttyUSB0 in a private"
    echo "  mount namespace, and $why"
    return 0
  fi
  local sock=$WORK/input.sock
  start "$WORK/input-velmo.log" env VELMO_LINK_SOCKET="$sock" "$BIN/velmosim"
  wait_for "$WORK/input-velmo.log" "velmosim: ready" || return 1
  local mouse=1
  if ! echo "mouse event0" | "$BIN/fakedev" "$WORK/fuse-probe" >/dev/null 2>"$WORK/fuse-probe.log"; then
    mouse=0
    why=$(sed -n 's/^fakedev: no fake input devices: //p' "$WORK/fuse-probe.log" | head -1)
    echo "  (no fake mouse: ${why:-FUSE does not work here}; the serial adapter still runs)"
  fi
  {
    [ $mouse = 1 ] && echo "mouse event0"
    echo "pty ttyUSB0"
    echo "run $BIN/inputbridge"
    # The waits end as soon as what they wait for has happened; their bounds
    # are for a machine so busy that the bridge takes seconds to start.
    if [ $mouse = 1 ]; then
      echo "waitopen event0 20000"
      echo "event event0 2 0 40"
      echo "sleep 20"
      echo "sleep 20"
      echo "event event0 2 1 25"
      echo "sleep 20"
      echo "event event0 1 0x110 1"
      echo "sleep 20"
      echo "event event0 1 0x110 0"
    fi
    # What the bridge writes when it takes the port: sent before that, the
    # frame would be flushed with the port's old input.
    echo "recv ttyUSB0 6 20000"
    echo "send ttyUSB0 A0 01 02 03 04 AF"
    echo "recv ttyUSB0 6 20000"
    if [ $mouse = 1 ]; then
      echo "waitread event0 20000"  # unplugging drops what the bridge has not read
      echo "unplug event0"
      echo "sleep 3500"
    fi
    echo "unpty ttyUSB0"
    echo "sleep 1500"
  } >"$WORK/input.fakedev"
  local status=0
  echo "  the serial adapter gets the frame A0 01 02 03 04 AF; velmosim echoes it as its answer"
  VELMO_LINK_SOCKET=$sock INPUTBRIDGE_RUN_DIR=$WORK run "$BIN/fakedev" "$WORK/dev" "$WORK/input.fakedev" \
    >"$WORK/fakedev.log" 2>&1 || status=1
  show "the fake devices (fakedev)" "$WORK/fakedev.log"
  show "VelmoOs (velmosim) received" "$WORK/input-velmo.log"
  grep -q "uart status=0 in=a0 01 02 03 04 af" "$WORK/input-velmo.log" || status=1
  grep -qi "recv ttyUSB0: A0 01 02 03 04 AF" "$WORK/fakedev.log" || status=1
  if [ $mouse = 1 ]; then
    grep -q "pointer status=0 left=1 right=0 x=40 y=25" "$WORK/input-velmo.log" || status=1
    grep -q "pointer status=2 left=0 right=0 x=0 y=0" "$WORK/input-velmo.log" || status=1
  fi
  return $status
}

# ---------------------------------------------------------------------------
# The capture's results as a media tool reads them, and the two files the
# demo keeps: OUT/video.h264 (what streamread followed) and OUT/frame.png (a
# key frame of the ring, decoded).
OUT=$(cd "$BUILD_DIR" && pwd)/demo

media_tools() {  # the real encoders were built, and GStreamer's tools are here
  grep -q '^RYX_WITH_GSTREAMER:INTERNAL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null &&
    command -v gst-launch-1.0 >/dev/null && command -v gst-discoverer-1.0 >/dev/null
}

# Bit rate of a ring's frame files: their bytes over the time they span.
ring_kbits() {  # dir frames-per-second
  find "$1" -name 'frame*' -printf '%s\n' | awk -v fps="$2" '{ b += $1; n++ } END { if (n) printf "%.0f", b * 8 * fps / n / 1000 }'
}

# The ring file of the newest key frame (SPS first), for a picture.
key_frame() {
  local f
  for f in $(ls -t "$1"/frame*); do
    od -An -tx1 -N64 "$f" | tr -d '\n' | grep -q '00 00 01 67' && { echo "$f"; return 0; }
  done
  return 1
}

capture_results() {
  local status=0 bytes
  mkdir -p "$OUT" && rm -f "$OUT/video.h264" "$OUT/frame.png"
  cp "$WORK/video.h264" "$OUT/video.h264" 2>/dev/null || status=1
  bytes=$(stat -c %s "$OUT/video.h264" 2>/dev/null || echo 0)
  [ "$bytes" -gt 0 ] || status=1
  echo "  the reader wrote $bytes bytes of H.264, starting with: $(head -c 8 "$OUT/video.h264" | od -An -tx1)"
  if ! media_tools; then
    echo "  (synthetic frames: this build has no real encoders, or GStreamer's tools are missing; no picture)"
    echo "  kept: $OUT/video.h264"
    return $status
  fi
  echo "  \$ gst-discoverer-1.0 video.h264   (what streamread followed)"
  gst-discoverer-1.0 "$OUT/video.h264" >"$WORK/video.disc" 2>&1 || status=1
  grep -E '^ +(video #0:|Width:|Height:|Frame rate:)' "$WORK/video.disc" | sed 's/^ */  | /'
  grep -q 'H.264' "$WORK/video.disc" || status=1
  echo "  measured bit rate of the video ring (60 newest frames): $(ring_kbits "$WORK/video" 30) kbit/s (set: 4000 kbit/s)"
  find "$WORK/audio" -name 'frame*' -printf '%T@ %p\n' | sort -n | cut -d' ' -f2 | xargs cat >"$WORK/audio.aac"
  echo "  \$ gst-discoverer-1.0 audio.aac   (the audio ring's frames in order)"
  gst-discoverer-1.0 "$WORK/audio.aac" >"$WORK/audio.disc" 2>&1 || status=1
  grep -E '^ +(audio #0:|Channels:|Sample rate:)' "$WORK/audio.disc" | sed 's/^ */  | /'
  # The plain listing names no AAC profile; the stream's caps carry it.
  gst-discoverer-1.0 -v "$WORK/audio.aac" 2>/dev/null |
    sed -n 's/.*[ ,]profile=(string)\([A-Za-z0-9-]*\).*/  | Profile: \1/p' | head -n 1
  grep -q 'MPEG-4 AAC' "$WORK/audio.disc" || status=1
  echo "  measured bit rate of the audio ring: $(ring_kbits "$WORK/audio" 46.875) kbit/s (set: 128 kbit/s)"
  local key
  if key=$(key_frame "$WORK/video") &&
    gst-launch-1.0 -q filesrc location="$key" ! h264parse ! avdec_h264 ! videoconvert ! pngenc snapshot=true ! \
      filesink location="$OUT/frame.png" >"$WORK/png.log" 2>&1; then
    # PNG: width and height are the big-endian words at bytes 16 and 20.
    echo "  $(basename "$key") of the ring, decoded: a $(od -An -tu1 -j16 -N8 "$OUT/frame.png" |
      awk '{ printf "%dx%d", (($1*256+$2)*256+$3)*256+$4, (($5*256+$6)*256+$7)*256+$8 }') picture"
  else
    echo "  no picture decoded from the ring"
    status=1
  fi
  echo "  kept: $OUT/video.h264 and $OUT/frame.png"
  return $status
}

# ---------------------------------------------------------------------------
demo_capture() {
  step "streamcap: capture into the frame ring, settings over the system bus"
  local bus=$WORK/ubus.sock
  export VELMO_UBUS_SOCKET=$bus
  start "$WORK/ubusd.log" "$BIN/ubusd" -s "$bus"
  for _ in $(seq 100); do [ -S "$bus" ] && break; sleep 0.05; done
  # The frame index lives in System V shared memory under fixed keys; a
  # private IPC namespace (in a user namespace of its own when not root) keeps
  # the demo's away from any other capture and from the machine's.
  local ns=(unshare --ipc) join=(--ipc)
  [ "$(id -u)" = 0 ] || { ns=(unshare --user --map-root-user --ipc); join=(--user --preserve-credentials --ipc); }
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "  skipped: the capture's System V keys need a private IPC namespace, and $(ns_refusal)"
    return 0
  fi
  # Real H.264 and AAC from a moving test pattern and a tone, where the
  # stand-in's encoders were built (RYX_HOST_SOURCE, see the README).
  local -x RYX_HOST_SOURCE=synthetic
  media_tools && RYX_HOST_SOURCE=pattern
  # The frame directories are checked from the capture root down; WORK is
  # the demo's own (in a user namespace, what lies above it is nobody's).
  local -x STREAMCAP_CAPTURE_ROOT=$WORK
  start "$WORK/streamcap.log" "${ns[@]}" "$BIN/streamcap" all -P "$WORK/video" -p "$WORK/audio" -W 640 -H 360 -B 2000000
  local cap=$LAST_PID
  wait_for "$WORK/streamcap.log" "video capture started" || { show "streamcap" "$WORK/streamcap.log"; return 1; }
  local status=0
  echo "  the reader follows the video ring for 4 seconds; after 1.5 s the bit rate changes:"
  # The reader must see the capture's namespaces.
  local target
  target=$(pgrep -P "$cap" -f "$BIN/streamcap" | head -1)
  nsenter -t "${target:-$cap}" "${join[@]}" "$BIN/streamread" video -d "$WORK/video" -t 4 -o "$WORK/video.h264" 2>"$WORK/reader.log" &
  local reader=$!
  sleep 1.5
  echo "  \$ ubus call stream.video param '{\"bitrate\": 4000000}'"
  "$BIN/ubus" -s "$bus" call stream.video param '{"bitrate": 4000000}' || status=1
  wait_for "$WORK/streamcap.log" "bitrate = 4000000" || status=1
  wait "$reader" || status=1
  echo "  \$ ubus call stream.video param"
  "$BIN/ubus" -s "$bus" call stream.video param >"$WORK/param.json" || status=1
  sed 's/^/  | /' "$WORK/param.json"
  grep -q '"bitrate": 4000000' "$WORK/param.json" || status=1
  echo "  \$ ubus -v list"
  "$BIN/ubus" -s "$bus" -v list | sed 's/^/  | /'
  stop "$cap" INT
  show "Linux (streamcap)" "$WORK/streamcap.log"
  show "the reader (streamread)" "$WORK/reader.log"
  capture_results || status=1
  grep -q "stream caputure terminated." "$WORK/streamcap.log" || status=1
  return $status
}

# ---------------------------------------------------------------------------
# The link's black box: a file-service session recorded through the
# preloaded recorder, read with velmotrace and replayed against a fresh tolvad.
demo_link_trace() {
  step "the link's black box: tolvad's session recorded, read back and replayed"
  local env=(env VELMO_LINK_SOCKET="$WORK/trace.sock" TOLVAD_SCRIPT_DIR="$SRC/tolvad/scripts" TOLVAD_UDISK_DIR="$WORK/udisk-t"
    PATH="$BIN/link-ps:$PATH")
  mkdir -p "$WORK/udisk-t" "$WORK/troot" "$WORK/rroot" && chmod 700 "$WORK/troot" "$WORK/rroot"
  head -c 100000 /dev/urandom >"$WORK/trace-in.bin"
  cat >"$WORK/trace.vs" <<EOF
wait tolva
put "$WORK/trace-in.bin" "\\\\report.bin"
mkdir "\\\\logs"
ls "\\\\"
get "\\\\report.bin" "$WORK/trace-out.bin"
stat "\\\\report.bin"
rm "\\\\report.bin"
req open "\\\\report.bin" 0
expectreply open -1 ENOENT
EOF
  start "$WORK/trace-velmo.log" "${env[@]}" "$BIN/velmosim" "$WORK/trace.vs"
  local sim=$LAST_PID status=0
  wait_for "$WORK/trace-velmo.log" "velmosim: ready" || return 1
  echo "  tolvad runs with LD_PRELOAD=libipc_record.so, VELMO_TRACE_DIR=\$WORK/trace"
  start "$WORK/trace-tolvad.log" "${env[@]}" LD_PRELOAD="$BIN/../lib/libipc_record.so" VELMO_TRACE_DIR="$WORK/trace" \
    "$TOLVAD" -r "$WORK/troot"
  local tv=$LAST_PID
  wait "$sim" || status=1
  stop "$tv" INT
  local trace
  trace=$(ls "$WORK"/trace/*.pcapng 2>/dev/null | head -1)
  [ -n "$trace" ] || { echo "  no trace was written"; show "Linux (tolvad)" "$WORK/trace-tolvad.log"; return 1; }
  echo "  \$ velmotrace $(basename "$trace") | head -16"
  "$BIN/velmotrace" "$trace" >"$WORK/trace.txt" || status=1
  head -16 "$WORK/trace.txt" | sed 's/^/  | /'
  echo "  | ... ($(wc -l <"$WORK/trace.txt") lines)"
  echo "  \$ velmotrace --stats $(basename "$trace")"
  "$BIN/velmotrace" --stats "$trace" | sed 's/^/  | /'
  echo "  \$ velmosim --replay $(basename "$trace") --speed 0   (and a fresh tolvad on an empty root)"
  start "$WORK/replay-velmo.log" "${env[@]}" "$BIN/velmosim" --replay "$trace" --speed 0
  sim=$LAST_PID
  wait_for "$WORK/replay-velmo.log" "velmosim: ready" || return 1
  start "$WORK/replay-tolvad.log" "${env[@]}" "$TOLVAD" -r "$WORK/rroot"
  tv=$LAST_PID
  wait "$sim" || status=1
  stop "$tv" INT
  grep -v "velmosim: ready" "$WORK/replay-velmo.log" | sed 's/^/  | /'
  grep -q ": clean" "$WORK/replay-velmo.log" || status=1
  return $status
}

# ---------------------------------------------------------------------------
STEPS=(demo_files demo_link_trace demo_disk demo_capture demo_input demo_link_tools)
# VELMO_DEMO_STEPS="demo_input ..." runs only those steps (the demo's own test).
[ -n "${VELMO_DEMO_STEPS+set}" ] && read -ra STEPS <<<"$VELMO_DEMO_STEPS"
for s in "${STEPS[@]}"; do
  if "$s"; then result "$s" 0; else result "$s" 1; fi
done

echo
if [ ${#FAILED[@]} -eq 0 ]; then
  echo "demo: every step worked"
  exit 0
fi
echo "demo: failed steps: ${FAILED[*]}"
exit 1
