#!/bin/sh
# Host-only helper for demos: announces a disk the way the system's hotplug
# scripts do (the key file), or takes it away without an argument. Send
# SIGUSR1 to tolvad afterwards to make it look.
#   udiskplug.sh /tmp/tvdisk     # plug (device path: 19 characters at most)
#   udiskplug.sh                 # unplug
. "$(dirname "$0")/common.sh"
if [ -z "$1" ]; then
  rm -f "$UDISK_DIR/disk"
  note "udiskplug.sh (unplug)"
  exit 0
fi
if [ ${#1} -gt 19 ]; then
  echo "device path longer than 19 characters; link it from a shorter one" >&2
  exit 1
fi
printf 'disk=%s\n' "$1" >"$UDISK_DIR/disk"
note "udiskplug.sh $1"
