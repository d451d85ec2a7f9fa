#!/bin/sh
# CI leg: the whole suite once more as a developer runs it, as a user without
# privilege: a user made for it, a copy of the tree that user owns, `make
# test`. What needed root before (IPC and mount namespaces, the fake devices)
# runs in user namespaces there; the leg fails when any test skips for want
# of privilege. Runs as root on a fresh Debian 12 machine.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/deps.sh
. scripts/lib/install.sh
install_missing passwd  # useradd

user=velmo-ci
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
home=$(getent passwd "$user" | cut -d: -f6)
tree=$(mktemp -d "$home/tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
chown -R "$user:" "$tree"

suite='cd "$1" && make test'
mode=$(stat -c %a /dev/fuse 2>/dev/null || echo none)
if [ "$mode" != none ] && [ "$mode" != 666 ]; then
  # A machine without udev leaves /dev/fuse as the kernel made it (0600);
  # udev on a stock Debian system makes it 0666. The run sees it as a
  # developer's machine does, in a mount namespace of its own: the
  # machine's node stays as it is.
  echo "/dev/fuse is mode $mode here: the unprivileged run sees it as 0666, as on a stock Debian system"
  major=$((0x$(stat -c %t /dev/fuse))) minor=$((0x$(stat -c %T /dev/fuse)))
  unshare --mount --propagation private sh -c '
    d=$(mktemp -d) && mount -t tmpfs -o mode=0755 tmpfs "$d" &&
    mknod -m 0666 "$d/fuse" c "$1" "$2" && mount --bind "$d/fuse" /dev/fuse &&
    exec runuser -u "$3" -- sh -c "$4" sh "$5"' sh "$major" "$minor" "$user" "$suite" "$tree"
else
  runuser -u "$user" -- sh -c "$suite" sh "$tree"
fi

# Every skip with its reason; none may be for want of privilege.
log=$tree/build/Testing/Temporary/LastTest.log
reasons=$(awk '/: Skipped$/ { getline; print }' "$log" | sort | uniq -c)
if [ -n "$reasons" ]; then
  echo "skipped as $user, with their reasons:"
  echo "$reasons"
fi
if echo "$reasons" | grep -Eiq 'root|privilege|not permitted|namespace|/dev/fuse is mode'; then
  echo "tests skipped for want of privilege in the unprivileged run"
  exit 1
fi
echo "the whole suite passed as $user"
