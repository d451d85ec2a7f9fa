#!/bin/sh
# udiskremount.sh mount|umount: tolvad's removable disk. mount mounts the
# disk's file system (its first partition, or the whole disk) under /media,
# or keeps where the system mounted it, and names the mount point in
# /tmp/udisk/mount ("mountpoint=/media/sda1"); umount unmounts every file
# system of the disk, so that tolvad may use it raw. Status 0 when done.
. /usr/scripts/udisklib.sh

disk=$(udisk_disk)
[ -n "$disk" ] || { echo "no disk"; exit 2; }

case "$1" in
mount)
	fs=$(udisk_fs "$disk")
	mnt=
	while read -r dev where; do
		[ "$dev" != "$fs" ] || { mnt=$where; break; }
	done <<END
$(udisk_mounts "$disk")
END
	if [ -z "$mnt" ]; then
		mnt=/media/${fs##*/}
		mkdir -p "$mnt" && mount "$fs" "$mnt" || { echo "cannot mount $fs"; exit 1; }
	fi
	printf 'mountpoint=%s\n' "$mnt" >"$udisk/mount"
	;;
umount)
	failed=0
	while read -r dev where; do
		[ -n "$where" ] || continue
		umount "$where" || failed=1
	done <<END
$(udisk_mounts "$disk")
END
	[ "$failed" = 0 ] || { echo "cannot unmount $disk"; exit 1; }
	rm -f "$udisk/mount"
	;;
*)
	echo "usage: udiskremount.sh mount|umount"
	exit 1
	;;
esac
exit 0
