#!/bin/sh
# boot.sh DIR SCRIPT: boots the board that prepare.sh made in DIR, runs
# SCRIPT (a file in this source tree) there as root with /bin/sh, and exits
# with its status. The board's console (the kernel's and the script's output)
# comes to the standard output.
#
#   BOARD_CPUS     emulated CPUs (default 4)
#   BOARD_MEMORY   MiB of memory (default 2048)
#   BOARD_TIMEOUT  seconds before the board is stopped (default 3000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
dir=$(cd "$1" && pwd)
script=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
case $script in
"$top"/*) ;;
*) echo "boot.sh: $script is not in $top, which is all the board sees of this machine"; exit 2 ;;
esac
case "$top$script" in
*[!A-Za-z0-9/._+-]*) echo "boot.sh: the board's command line takes plain paths only: $top"; exit 2 ;;
esac
kernel=$(ls "$dir"/kernel/boot/vmlinuz-* | head -n 1)

rm -f "$script.status"
started=$(date +%s)
set +e
timeout -k 10 "${BOARD_TIMEOUT:-3000}" qemu-system-arm -M virt -cpu cortex-a15 -smp "${BOARD_CPUS:-4}" \
  -m "${BOARD_MEMORY:-2048}" -nographic -no-reboot -net none \
  -kernel "$kernel" -initrd "$dir/initramfs.gz" \
  -append "console=ttyAMA0 panic=1 quiet loglevel=1 velmo_tree=$top velmo_run=$script" \
  -fsdev "local,id=root,path=$dir/root,security_model=none,readonly=on" \
  -device virtio-9p-device,fsdev=root,mount_tag=root \
  -fsdev "local,id=tree,path=$top,security_model=none" \
  -device virtio-9p-device,fsdev=tree,mount_tag=tree < /dev/null
qemu=$?
set -e
if [ ! -s "$script.status" ]; then
  echo "board: no status from $script (qemu status $qemu after $(($(date +%s) - started)) s)"
  exit 1
fi
status=$(cat "$script.status")
rm -f "$script.status"
exit "$status"
