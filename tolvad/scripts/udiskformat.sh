#!/bin/sh
# Host version: makes a fresh FAT file system on the image that the key file
# names. The argument picks FAT12/16/32 when it names one; it is only noted
# otherwise.
. "$(dirname "$0")/common.sh"
note "udiskformat.sh $1"
IMG=$(disk_path)
[ -n "$IMG" ] && [ -e "$IMG" ] || { echo "no disk"; exit 2; }
case "$1" in
*12*) FAT=-F12 ;;
*16*) FAT=-F16 ;;
*32*) FAT=-F32 ;;
*) FAT= ;;
esac
# shellcheck disable=SC2086
mkfs.fat -I $FAT "$IMG" >>"$LOG" 2>&1
