#!/bin/sh
# musl-libs.sh DIR SYSROOT TOOLCHAIN: json-c and libfuse3, the two libraries
# of Debian's that the host stand-ins link, built statically against musl
# with the Zig toolchain file TOOLCHAIN and installed into SYSROOT/usr. Their
# sources are Debian's source packages (apt-get source, from the deb-src
# twins of this machine's apt sources, kept in DIR apart from the system's).
# Needs ZIG in the environment. Each library is built again only when its
# source version changed.
set -eu
mkdir -p "$1" "$2"
dir=$(cd "$1" && pwd) sysroot=$(cd "$2" && pwd) toolchain=$3
: "${ZIG:?ZIG must name the zig program}"
jobs=${JOBS:-$(nproc)}
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/lib/install.sh"
install_missing meson ninja-build pkg-config xz-utils

apt=$dir/apt
mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache"
# deb-src entries for what the system's entries name: the same archive,
# suites and components.
rm -f "$apt/parts/"*
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" > "$apt/parts/$(basename "$f").list"
done
sandbox=
[ "$(id -u)" != 0 ] || sandbox="-o APT::Sandbox::User=root"
: > "$apt/none.list"
# aptsrc apt-get|apt-cache ARG...: the command with the deb-src entries alone.
aptsrc() {
  tool=$1
  shift
  # shellcheck disable=SC2086
  $tool -q -o Dir::Etc::SourceList="$apt/none.list" -o Dir::Etc::SourceParts="$apt/parts" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1 $sandbox "$@"
}
if [ -z "$(find "$apt/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
  aptsrc apt-get update > "$apt/update.log" 2>&1 || { cat "$apt/update.log"; exit 1; }
fi

# fetch PACKAGE: unpacks the upstream source of PACKAGE into DIR/src/PACKAGE
# (once per version) and prints that folder.
fetch() {
  version=$(aptsrc apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  [ -n "$version" ] || { echo "no source package $1" >&2; exit 1; }
  out=$dir/src/$1-$version
  if [ ! -e "$out/.unpacked" ]; then
    rm -rf "$out" "$dir/dl"
    mkdir -p "$out" "$dir/dl"
    (cd "$dir/dl" && aptsrc apt-get source --download-only "$1=$version" > /dev/null 2>&1) \
      || { echo "apt-get source $1=$version failed" >&2; exit 1; }
    tar -xf "$(ls "$dir/dl/"*.orig.tar.* | grep -v '\.asc$' | head -n 1)" -C "$out" --strip-components=1
    rm -rf "$dir/dl"
    : > "$out/.unpacked"
  fi
  echo "$out"
}

mkdir -p "$sysroot/usr"
json=$(fetch json-c)
if [ ! -e "$sysroot/.$(basename "$json")" ]; then
  echo "musl: $(basename "$json")"
  cmake -S "$json" -B "$dir/build-json-c" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON \
    -DBUILD_APPS=OFF -DCMAKE_INSTALL_PREFIX="$sysroot/usr" -DCMAKE_INSTALL_LIBDIR=lib \
    > "$dir/json-c.log" 2>&1 || { cat "$dir/json-c.log"; exit 1; }
  cmake --build "$dir/build-json-c" -j "$jobs" >> "$dir/json-c.log" 2>&1 || { cat "$dir/json-c.log"; exit 1; }
  cmake --install "$dir/build-json-c" >> "$dir/json-c.log" 2>&1
  : > "$sysroot/.$(basename "$json")"
fi

fuse=$(fetch fuse3)
if [ ! -e "$sysroot/.$(basename "$fuse")" ]; then
  echo "musl: $(basename "$fuse")"
  # Meson knows no "zig ld": the compiler's wrapper answers its linker probe
  # as the GNU linker, whose options Zig's linker (lld) takes.
  for lang in cc c++; do
    printf '#!/bin/sh\ncase " $* " in *" -Wl,--version "*) echo "GNU ld (Zig %s) 2.40"; exit 0 ;; esac\nexec "%s" %s -target arm-linux-musleabihf "$@"\n' \
      "$("$ZIG" version)" "$ZIG" "$lang" > "$dir/zig-$lang"
    chmod 755 "$dir/zig-$lang"
  done
  cross=$dir/zig-musl-armhf.meson
  cat > "$cross" <<EOF
[binaries]
c = '$dir/zig-cc'
cpp = '$dir/zig-c++'
ar = ['$ZIG', 'ar']
ranlib = ['$ZIG', 'ranlib']
strip = 'true'
pkgconfig = 'false'

[host_machine]
system = 'linux'
cpu_family = 'arm'
cpu = 'armv7'
endian = 'little'
EOF
  rm -rf "$dir/build-fuse3"
  meson setup "$dir/build-fuse3" "$fuse" --cross-file "$cross" --prefix "$sysroot/usr" --libdir lib \
    --default-library static --buildtype release -Dutils=false -Dexamples=false -Dtests=false \
    -Duseroot=false -Dinitscriptdir= -Dudevrulesdir="$dir/udev" > "$dir/fuse3.log" 2>&1 \
    || { cat "$dir/fuse3.log"; exit 1; }
  ninja -C "$dir/build-fuse3" -j "$jobs" >> "$dir/fuse3.log" 2>&1 || { cat "$dir/fuse3.log"; exit 1; }
  ninja -C "$dir/build-fuse3" install >> "$dir/fuse3.log" 2>&1 || { cat "$dir/fuse3.log"; exit 1; }
  : > "$sysroot/.$(basename "$fuse")"
fi
