# Shared by the disk scripts (sourced): tolvad's key files and the disk's
# file system.
udisk=${TOLVAD_UDISK_DIR:-/tmp/udisk}

# udisk_disk: the device the key file names ("disk=/dev/sda"), or nothing.
udisk_disk() {
	local line
	[ -f "$udisk/disk" ] || return 0
	while IFS= read -r line; do
		case $line in
		disk=/dev/*)
			printf '%s\n' "${line#disk=}"
			return 0
			;;
		esac
	done <"$udisk/disk"
}

# udisk_fs DISK: the device that holds the file system: the disk's first
# partition, or the disk itself when it has none.
udisk_fs() {
	local name=${1##*/} part
	for part in /sys/class/block/"$name"/"$name"*; do
		[ -e "$part/partition" ] || continue
		printf '/dev/%s\n' "${part##*/}"
		return 0
	done
	printf '%s\n' "$1"
}

# udisk_mounts DISK: "DEVICE MOUNTPOINT" for every mount of the disk or of
# one of its partitions.
udisk_mounts() {
	local dev mnt rest
	while read -r dev mnt rest; do
		case $dev in
		"$1" | "$1"[0-9]*) printf '%s %s\n' "$dev" "$mnt" ;;
		esac
	done </proc/mounts
}
