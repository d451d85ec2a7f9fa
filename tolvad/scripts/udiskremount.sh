#!/bin/sh
# Host version: "mounts" the FAT image that the key file names by extracting
# its files with mtools into $TOLVAD_UDISK_DIR/mnt, and "unmounts" it by
# writing that tree back into the image. Needs no privileges.
# With TOLVAD_UDISK_MOUNT=kernel it mounts the disk (a block device, or an
# image through a loop device) on $TOLVAD_UDISK_DIR/mnt with the kernel's
# vfat and unmounts it, as the system's script does; that needs root.
. "$(dirname "$0")/common.sh"
note "udiskremount.sh $1"
MNT=$UDISK_DIR/mnt
IMG=$(disk_path)
if failing "$1"; then
  echo "$1 failed on purpose"
  exit 3
fi
[ -n "$IMG" ] && [ -e "$IMG" ] || { echo "no disk"; exit 2; }
if [ "${TOLVAD_UDISK_MOUNT:-}" = kernel ]; then
  case "$1" in
  mount)
    loop=
    [ -b "$IMG" ] || loop=-oloop
    mkdir -p "$MNT" || exit 1
    # shellcheck disable=SC2086
    mount -t vfat $loop "$IMG" "$MNT" >>"$LOG" 2>&1 || { echo "not a FAT disk"; exit 1; }
    printf 'mountpoint=%s\n' "$MNT" >"$UDISK_DIR/mount"
    : >"$UDISK_DIR/mounted"
    ;;
  umount)
    if [ -e "$UDISK_DIR/mounted" ]; then
      umount "$MNT" >>"$LOG" 2>&1 || exit 1
      rmdir "$MNT"
      rm -f "$UDISK_DIR/mounted" "$UDISK_DIR/mount"
    fi
    ;;
  *)
    echo "usage: udiskremount.sh mount|umount"
    exit 1
    ;;
  esac
  exit 0
fi
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0

case "$1" in
mount)
  rm -rf "$MNT"
  mkdir -p "$MNT" || exit 1
  if [ -n "$(mdir -i "$IMG" -b :: 2>/dev/null)" ]; then
    mcopy -s -n -p -m -i "$IMG" '::*' "$MNT/" >>"$LOG" 2>&1 || exit 1
  fi
  mdir -i "$IMG" :: >/dev/null 2>&1 || { echo "not a FAT image"; exit 1; }
  printf 'mountpoint=%s\n' "$MNT" >"$UDISK_DIR/mount"
  : >"$UDISK_DIR/mounted"
  ;;
umount)
  if [ -e "$UDISK_DIR/mounted" ]; then
    # Replace the image's files with the tree, then drop the tree.
    for f in $(mdir -i "$IMG" -b :: 2>/dev/null); do
      mdeltree -i "$IMG" "$f" >/dev/null 2>&1 || mdel -i "$IMG" "$f" >/dev/null 2>&1
    done
    if [ -n "$(ls -A "$MNT" 2>/dev/null)" ]; then
      (cd "$MNT" && mcopy -s -o -i "$IMG" ./* '::') >>"$LOG" 2>&1 || exit 1
    fi
    rm -rf "$MNT" "$UDISK_DIR/mounted" "$UDISK_DIR/mount"
  fi
  ;;
*)
  echo "usage: udiskremount.sh mount|umount"
  exit 1
  ;;
esac
exit 0
