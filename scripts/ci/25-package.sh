#!/bin/sh
# CI leg: the OpenWrt package, built as the SDK builds it. The package's own
# Makefile runs on the SDK's make rules as openwrt/sdk/ plays them (its
# source list, CMake options, Ninja, -Os, fortify, stack protector,
# relro/now), cross-compiled for 32-bit ARM against the link-only platform
# libraries of devicestubs/, from the files Build/Prepare takes out of this
# checkout (USE_SOURCE_DIR), so that a folder or an option the package
# misses fails here. Then checks
#  - the build saw only the package's sources, and no compiler warning;
#  - every compile and link had the SDK's flags, and the programs show them
#    (BIND_NOW, GNU_RELRO, fortified calls);
#  - each split package holds its files, lists its conffiles, and depends on
#    exactly the libraries its programs link;
#  - the release source (git, PKG_SOURCE_VERSION) packs to PKG_MIRROR_HASH
#    and prepares the same folders, where this clone holds that commit.
set -eu
cd "$(dirname "$0")/../.."
top=$(pwd)
started=$(date +%s)
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

. scripts/lib/install.sh
install_missing cmake make ninja-build g++ g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf git xz-utils

work=$(mktemp -d "${TMPDIR:-/tmp}/ci-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package leg FAILED: $*"
  exit 1
}
# words WORD...: the words sorted, each followed by a blank.
words() { printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' '; }
pkgdir=$top/openwrt/velmo-companions
# sdk ARG...: make in the package folder, as the SDK's package/NAME/... does.
sdk() {
  make -C "$pkgdir" --no-print-directory TOPDIR="$top/openwrt/sdk" SDK_WORK="$work/sdk" SDK_JOBS="$jobs" "$@"
}
value() { sdk -s -f Makefile -f - sdk-value <<END
sdk-value:
	@echo \$($1)
END
}

echo "--- platform libraries into the SDK's staging tree (devicestubs/)"
cmake -S devicestubs -B "$work/stubs" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release > "$work/stubs.log" 2>&1 || { cat "$work/stubs.log"; fail "devicestubs configure"; }
cmake --build "$work/stubs" -j "$jobs" > "$work/stubs-build.log" 2>&1 || { cat "$work/stubs-build.log"; fail "devicestubs build"; }
cmake --install "$work/stubs" --prefix "$work/sdk/staging_dir/usr" > /dev/null

echo "--- package/velmo-companions/compile USE_SOURCE_DIR=<this checkout>"
sdk USE_SOURCE_DIR="$top" compile > "$work/compile.log" 2>&1 || { tail -n 60 "$work/compile.log"; fail "compile"; }
build=$(value PKG_BUILD_DIR)
sources=$(value VELMO_SOURCES)
taken=$(cd "$build" && ls -A | grep -v -x -e build.ninja -e CMakeCache.txt -e CMakeFiles -e cmake_install.cmake \
  -e compile_commands.json -e .ninja_deps -e .ninja_log -e ipkg-install -e bin -e lib -e install_manifest.txt \
  -e common -e ipc -e tolvad -e streamcap -e inputbridge -e tools -e cmake -e CMakeLists.txt -e LICENSE || true)
[ -z "$taken" ] || fail "the build folder holds more than the package's sources: $taken"
for s in $sources; do [ -e "$build/$s" ] || fail "$s was not taken"; done
if grep -n 'warning:' "$work/compile.log"; then fail "the build warns"; fi
echo "ok: built from $sources, no warnings"

echo "--- the SDK's flags"
commands=$(sed -n 's/^ *"command": "\(.*\)",$/\1/p' "$build/compile_commands.json")
[ -n "$commands" ] || fail "no compile commands"
echo "$commands" | while read -r c; do
  for f in -Os -D_FORTIFY_SOURCE=1 -fstack-protector -Werror=format-security -DNDEBUG; do
    case " $c " in *" $f "*) ;; *) fail "compiled without $f: $c" ;; esac
  done
done
grep -q -- '-Wl,-z,now -Wl,-z,relro' "$build/build.ninja" || fail "links without relro/now"
grep -q '^# CMAKE generated file: DO NOT EDIT!$' "$build/build.ninja" && grep -q 'ninja' "$build/CMakeCache.txt" \
  || fail "not configured with Ninja"
for p in usr/sbin/tolvad usr/sbin/streamcap usr/sbin/inputbridge usr/bin/streamread usr/bin/framesendtest \
  usr/bin/bufsendtest usr/bin/linkstat; do
  f=$build/ipkg-install/$p
  arm-linux-gnueabihf-readelf -h "$f" | grep -q "Machine: *ARM" || fail "$p is not an ARM program"
  arm-linux-gnueabihf-readelf -d "$f" | grep -q 'FLAGS.*NOW' || fail "$p binds lazily"
  arm-linux-gnueabihf-readelf -l "$f" | grep -q GNU_RELRO || fail "$p has no RELRO segment"
done
arm-linux-gnueabihf-nm -D "$build/ipkg-install/usr/sbin/tolvad" | grep -q '__.*_chk' || fail "tolvad calls no fortified function"
echo "ok: -Os, fortify, stack protector, format security on every compile; Ninja; relro/now on every program"

echo "--- the split packages"
bin=$work/sdk/bin
# package | its files (conffiles marked *) | the libraries its programs need
while IFS='|' read -r pkg files libs; do
  tree=$(cd "$bin/$pkg" && find . -path ./CONTROL -prune -o -type f -print | sed 's|^\.||' | sort | tr '\n' ' ')
  want=$(words $(echo "$files" | tr -d '*'))
  [ "$tree" = "$want" ] || fail "$pkg holds: $tree; it should hold: $want"
  conf=$(printf '%s\n' $files | sed -n 's/^\*//p' | tr '\n' ' ')
  got=$(cat "$bin/$pkg/CONTROL/conffiles" 2>/dev/null | tr '\n' ' ' || true)
  [ "$got" = "$conf" ] || fail "$pkg conffiles: \"$got\", should be \"$conf\""
  for c in $conf; do [ "$(stat -c %a "$bin/$pkg$c")" = 600 ] || fail "$pkg: $c is not 0600"; done
  # What the programs need, as OpenWrt names the packages that give it:
  # libc and libgcc come with every package.
  needed=$(for f in $(find "$bin/$pkg" -path "$bin/$pkg/CONTROL" -prune -o -type f -print); do
    arm-linux-gnueabihf-readelf -h "$f" > /dev/null 2>&1 || continue
    arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    arm-linux-gnueabihf-nm -D --undefined-only "$f" | grep -q ' pthread_create' && echo libpthread
  done | sed -e 's/^libipc_core\.so$/libipc-core/' -e 's/^libryxapi\.so$/libryxapi/' -e 's/^libubus\.so$/libubus/' \
    -e 's/^libubox\.so$/libubox/' -e 's/^libstdc++\.so\.6$/libstdcpp/' \
    -e '/^libc\.so\.6$/d' -e '/^libm\.so\.6$/d' -e '/^libgcc_s\.so\.1$/d' -e '/^ld-linux-armhf\.so\.3$/d' | sort -u | tr '\n' ' ')
  [ "$needed" = "$(words $libs)" ] || fail "$pkg's programs need: $needed; the table says: $libs"
  depends=$(sed -n 's/^Depends: //p' "$bin/$pkg/CONTROL/control" | tr -d ',' | tr ' ' '\n' | grep '^lib' | sort | tr '\n' ' ' || true)
  [ "$depends" = "$needed" ] || fail "$pkg depends on the libraries \"$depends\", its programs need \"$needed\""
  echo "ok: $pkg: $tree(needs: ${needed:-no library})"
done <<'END'
tolvad|/usr/sbin/tolvad /etc/init.d/tolvad */etc/config/tolvad|libipc-core libstdcpp
tolvad-udisk|/etc/hotplug.d/block/60-tolvad-udisk /usr/scripts/udisklib.sh /usr/scripts/tolvadstate2host.sh /usr/scripts/udiskremount.sh /usr/scripts/udiskrm.sh /usr/scripts/udiskformat.sh|
streamcap|/usr/sbin/streamcap /usr/bin/streamread /etc/init.d/streamcap */etc/config/streamcap /usr/share/acl.d/streamcap.json|libubox libubus libryxapi libstdcpp libpthread
inputbridge|/usr/sbin/inputbridge /etc/init.d/inputbridge */etc/config/inputbridge|libipc-core libstdcpp libpthread
velmo-link-tools|/usr/bin/framesendtest /usr/bin/bufsendtest /usr/bin/linkstat|libipc-core libstdcpp
END
[ -x "$bin/streamcap/CONTROL/postinst" ] || [ -s "$bin/streamcap/CONTROL/postinst" ] || fail "streamcap has no postinst"

echo "--- the release source"
version=$(value PKG_SOURCE_VERSION)
if git cat-file -e "$version^{commit}" 2>/dev/null; then
  sdk PKG_SOURCE_URL="$top" prepare > "$work/release.log" 2>&1 || { tail -n 20 "$work/release.log"; fail "release prepare"; }
  got=$(cd "$build" && ls -A | sort | tr '\n' ' ')
  want=$(words $sources)
  [ "$got" = "$want" ] || fail "the release prepared: $got; the package takes: $want"
  echo "ok: $version packs to PKG_MIRROR_HASH and prepares $got"
else
  echo "skipped: this clone lacks the release commit $version"
fi

echo "package leg passed in $(($(date +%s) - started)) s"
