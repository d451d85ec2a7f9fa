#!/bin/sh
# udiskformat.sh TEXT: a fresh FAT file system on tolvad's removable disk
# (its first partition, or the whole disk); TEXT, from VelmoOs, picks FAT12,
# 16 or 32 when it holds 12, 16 or 32, and is otherwise only data. A disk
# that is mounted is left as it is.
. /usr/scripts/udisklib.sh

disk=$(udisk_disk)
[ -n "$disk" ] || { echo "no disk"; exit 2; }
if [ -n "$(udisk_mounts "$disk")" ]; then
	echo "$disk is mounted"
	exit 1
fi
case "$1" in
*12*) fat=12 ;;
*16*) fat=16 ;;
*32*) fat=32 ;;
*) fat= ;;
esac
mkfs.fat ${fat:+-F "$fat"} "$(udisk_fs "$disk")"
