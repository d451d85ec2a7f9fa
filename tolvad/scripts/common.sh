# Shared by the host versions of the system scripts (sourced, not run).
# TOLVAD_UDISK_DIR: where the key files live (default /tmp/udisk).
# TOLVAD_SCRIPT_LOG: where each script notes what it was asked (default
#   $TOLVAD_UDISK_DIR/scripts.log).
# TOLVAD_SCRIPT_FAIL: actions to fail on purpose, e.g. "mount umount rm".
# Debian puts mkfs.fat in /usr/sbin, which a normal user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
UDISK_DIR=${TOLVAD_UDISK_DIR:-/tmp/udisk}
mkdir -p "$UDISK_DIR"
LOG=${TOLVAD_SCRIPT_LOG:-$UDISK_DIR/scripts.log}

note() { printf '%s\n' "$*" >>"$LOG"; }

failing() {
  for a in $TOLVAD_SCRIPT_FAIL; do
    [ "$a" = "$1" ] && return 0
  done
  return 1
}

# The disk image (or device) the key file names, without its key.
disk_path() {
  sed -n 's/^[Dd][Ii][Ss][Kk].//p' "$UDISK_DIR/disk" 2>/dev/null | head -n 1
}
