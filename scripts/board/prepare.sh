#!/bin/sh
# Makes the emulated 32-bit ARM board in DIR (default build-board), all of it
# from Debian's armhf packages:
#   DIR/kernel/       Debian's own armmp-lpae kernel, unpacked from its package
#   DIR/initramfs.gz  busybox-static, the kernel modules the board needs, our init
#   DIR/root/         the userland the suite runs on: glibc, ctest and the
#                     system tools the tests call, shared with the board over 9p
# Each part is made again only when what it is made of changed. As root it
# installs the host's packages it needs (and adds the armhf architecture);
# otherwise it prints the one command that would, and fails.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
dir=${1:-$top/build-board}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

. "$top/scripts/lib/install.sh"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [ "$(id -u)" != 0 ]; then
    echo "the board's packages are armhf ones; add the architecture with:"
    echo "  sudo dpkg --add-architecture armhf && sudo apt-get update"
    exit 1
  fi
  dpkg --add-architecture armhf
  apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
install_missing qemu-system-arm cpio

# The kernel modules the board loads, in this order (each needs those before it).
MODULES="virtio_mmio 9pnet 9pnet_virtio netfs fscache 9p evdev uinput fat vfat nls_cp437 nls_ascii nls_utf8 loop fuse"
# The board's userland: ctest, glibc and the libraries the suite links, and the
# tools the tests and the host scripts run (sh, ps, awk, sed, mount, losetup,
# unshare, setpriv, mkfs.fat, mtools, fusermount3, busybox ash).
USERLAND="cmake libc6 libstdc++6 libgcc-s1 libjson-c5 libfuse3-3 fuse3 bash dash coreutils util-linux mount \
procps gawk grep sed findutils diffutils bsdutils dosfstools mtools busybox"

debs=$dir/debs
mkdir -p "$debs/partial"

# Downloads armhf packages by name, as they are, into $debs.
# As root apt fetches as its own user, who may not write here: it says so and
# fetches as root, as it would with this option.
sandbox=
[ "$(id -u)" != 0 ] || sandbox="-o APT::Sandbox::User=root"
download() {
  # shellcheck disable=SC2086
  (cd "$debs" && apt-get -q $sandbox download "$@" > /dev/null)
}

# unpack DEB DIR: the package's files into DIR, through the directories that
# the merged /usr made links.
unpack() {
  dpkg-deb --fsys-tarfile "$1" | tar -x --keep-directory-symlink -C "$2"
}

# --- kernel
kpkg=$(apt-cache depends linux-image-armmp-lpae:armhf 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\):armhf$/\1/p' | head -n 1)
[ -n "$kpkg" ] || { echo "no linux-image-armmp-lpae:armhf in apt's lists (apt-get update?)"; exit 1; }
if [ ! -e "$dir/kernel/.$kpkg" ]; then
  echo "board: kernel $kpkg"
  download "$kpkg:armhf"
  rm -rf "$dir/kernel"
  mkdir -p "$dir/kernel"
  dpkg-deb -x "$debs/${kpkg}"_*_armhf.deb "$dir/kernel"
  : > "$dir/kernel/.$kpkg"
  rm -f "$dir/initramfs.gz"
fi
kver=${kpkg#linux-image-}

# --- initramfs: busybox, the modules, our init
bbver=$(apt-cache policy busybox-static:armhf | sed -n 's/^ *Candidate: //p')
stamp="$kpkg busybox-static=$bbver $MODULES $(cksum < "$here/init")"
if [ ! -e "$dir/initramfs.gz" ] || [ "$(cat "$dir/initramfs.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "board: initramfs (busybox-static $bbver, modules: $MODULES)"
  download busybox-static:armhf
  ir=$dir/initramfs
  rm -rf "$ir"
  mkdir -p "$ir/bb" "$ir/modules" "$ir/bin" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/newroot"
  dpkg-deb -x "$(ls "$debs"/busybox-static_*_armhf.deb | tail -n 1)" "$ir/bb"
  cp "$ir/bb/bin/busybox" "$ir/bin/busybox"
  rm -rf "$ir/bb"
  : > "$ir/modules/order"
  for m in $MODULES; do
    ko=$(find "$dir/kernel/lib/modules/$kver" -name "$m.ko*" | head -n 1)
    [ -n "$ko" ] || { echo "the kernel has no module $m"; exit 1; }
    case $ko in
    *.xz) xz -dc "$ko" > "$ir/modules/$m.ko" ;;
    *) cp "$ko" "$ir/modules/$m.ko" ;;
    esac
    echo "$m" >> "$ir/modules/order"
  done
  cp "$here/init" "$ir/init"
  chmod 755 "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) > "$dir/initramfs.gz.new"
  mv "$dir/initramfs.gz.new" "$dir/initramfs.gz"
  echo "$stamp" > "$dir/initramfs.stamp"
  rm -rf "$ir"
fi

# --- the userland, with what it depends on, resolved by apt against an empty
# system so that nothing of the host's own state enters it
root=$dir/root
want="$USERLAND $(cksum < "$here/prepare.sh")"
if [ ! -e "$root/.userland" ] || [ "$(cat "$root/.userland")" != "$want" ]; then
  echo "board: userland ($USERLAND and what they depend on)"
  state=$dir/apt-state
  rm -rf "$state"
  mkdir -p "$state"
  : > "$state/status"
  aptget() {
    apt-get -q -o APT::Architecture=armhf -o 'APT::Architectures::=armhf' -o Dir::State::status="$state/status" \
      -o Dir::Cache::archives="$debs" -o Debug::NoLocking=1 $sandbox "$@"
  }
  # shellcheck disable=SC2086
  aptget -s install --no-install-recommends $USERLAND > "$state/plan" 2>&1 || { cat "$state/plan"; exit 1; }
  # shellcheck disable=SC2086
  aptget install --download-only --no-install-recommends -y $USERLAND > "$state/apt.log" 2>&1 \
    || { cat "$state/apt.log"; exit 1; }
  chosen=$(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' "$state/plan")
  rm -rf "$root"
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib"
  ln -s usr/bin "$root/bin"
  ln -s usr/sbin "$root/sbin"
  ln -s usr/lib "$root/lib"
  echo "$chosen" | while read -r name version; do
    [ -n "$name" ] || continue
    file=$(ls "$debs/${name}_$(echo "$version" | sed 's/:/%3a/')"_*.deb 2>/dev/null | head -n 1)
    [ -n "$file" ] || { echo "apt chose $name $version, but it was not downloaded"; exit 1; }
    unpack "$file" "$root"
  done
  # What the packages' scripts would have made.
  [ -e "$root/usr/bin/sh" ] || ln -s dash "$root/usr/bin/sh"
  [ -e "$root/usr/bin/awk" ] || ln -s gawk "$root/usr/bin/awk"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' > "$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
  echo board > "$root/etc/hostname"
  # Mount points: the kernel's file systems, scratch space, and this tree at
  # its own path, so that the build's absolute paths hold in the board too.
  mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/run" "$root/root" "$root/var/tmp" "$root$top"
  echo "$want" > "$root/.userland"
fi
[ -d "$root$top" ] || mkdir -p "$root$top"
echo "board: ready in $dir (kernel $kver)"
