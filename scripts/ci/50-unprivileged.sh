#!/bin/sh
# CI leg: the whole suite once more as a developer runs it, as a user without
# privilege: a user made for it with a login shell, a copy of the tree that
# user owns, the README's `make test` and `make demo` in a real login (the
# user's own PATH and HOME, none of root's variables). What needed root before (IPC and mount namespaces,
# the fake devices) runs in user namespaces there; the leg fails when a test
# skips for any reason but a kernel feature this machine lacks. Runs as root
# on a fresh Debian 12 machine.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/deps.sh
. scripts/lib/install.sh
install_missing passwd util-linux  # useradd, runuser

user=velmo-ci
if id "$user" >/dev/null 2>&1; then
  usermod --shell /bin/bash "$user"
else
  useradd --create-home --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
tree=$(mktemp -d "$home/tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
chown -R "$user:" "$tree"

# A command in a login of the user (which starts from a clean environment,
# so the jobs are passed on its command line).
jobs=${JOBS:-$(nproc)}
mode=$(stat -c %a /dev/fuse 2>/dev/null || echo none)
as_user() {
  if [ "$mode" != none ] && [ "$mode" != 666 ]; then
    # A machine without udev leaves /dev/fuse as the kernel made it (0600);
    # udev on a stock Debian system makes it 0666. The run sees it as a
    # developer's machine does, in a mount namespace of its own: the
    # machine's node stays as it is.
    major=$((0x$(stat -c %t /dev/fuse))) minor=$((0x$(stat -c %T /dev/fuse)))
    unshare --mount --propagation private sh -c '
      d=$(mktemp -d) && mount -t tmpfs -o mode=0755 tmpfs "$d" &&
      mknod -m 0666 "$d/fuse" c "$1" "$2" && mount --bind "$d/fuse" /dev/fuse &&
      exec runuser --login "$3" --command "$4"' sh "$major" "$minor" "$user" "$1"
  else
    runuser --login "$user" --command "$1"
  fi
}
[ "$mode" = none ] || [ "$mode" = 666 ] ||
  echo "/dev/fuse is mode $mode here: the unprivileged run sees it as 0666, as on a stock Debian system"

status=0
as_user "cd '$tree' && make test JOBS=$jobs" || status=1

# Every skip with its reason; only a kernel feature the machine lacks may be
# one (no openat2, no FUSE module), a test of the machine's own kernel
# devices that the emulated board runs (make device-test), or one that needs
# a second user, which only root has (the root legs run it).
log=$tree/build/Testing/Temporary/LastTest.log
reasons=$(awk '/: Skipped$/ { getline; print }' "$log" | sort | uniq -c)
if [ -n "$reasons" ]; then
  echo "skipped as $user, with their reasons:"
  echo "$reasons"
fi
if echo "$reasons" | grep -Eiv 'kernel has no|fuse module|make device-test runs (it|them) on the emulated board|needs root to give an object to another user' | grep -q .; then
  echo "tests skipped in the unprivileged run for a reason other than a missing kernel feature"
  status=1
fi
as_user "cd '$tree' && make demo JOBS=$jobs" || status=1
[ $status = 0 ] && echo "the whole suite and the demo passed as $user"
exit $status
