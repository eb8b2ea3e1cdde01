#!/usr/bin/env bash
# The Debian packages as a studio ships them, for the architecture the build tree targets: makes
# them from the build tree with cpack, has lintian find no error or warning in any of them (and,
# pedantic, no missing hardening), and checks what lintian cannot know: each package is labelled
# with the architecture of the binaries in it, the static libraries are in the multiarch folder
# without debug information, the tools are stripped with their debug information in
# launcher-tools-dbgsym, they depend on the labels' font, and an unpacked `launcher` finds the demo
# app of launcher-demo beside it without any build-tree path (a foreign one runs through qemu-user).
#   check_packages.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
# The architecture is read off the built `launcher` (its ELF header), not off what cpack was told.
machine=$(readelf -h "$build/stage/bin/launcher" 2>/dev/null | sed -n 's/^ *Machine: *//p')
case $machine in
  *X86-64*) arch=amd64 ;;
  *AArch64*) arch=arm64 ;;
  ARM) arch=armhf ;;
  *80386*) arch=i386 ;;
  *) fail "no architecture known for the machine '$machine' of $build/stage/bin/launcher" ;;
esac
multiarch=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
deb() { echo "$work/$1_${version}_$2.deb"; }
for p in "launcher-tools $arch" "launcher-tools-dbgsym $arch" "liblauncher-dev $arch" "launcher-demo all"; do
  # shellcheck disable=SC2086
  [ -f "$(deb $p)" ] || fail "no package $p: $(ls "$work")"
  # shellcheck disable=SC2086
  [ "$(dpkg-deb -f "$(deb $p)" Architecture)" = "${p#* }" ] || fail "$p is labelled $(dpkg-deb -f "$(deb $p)" Architecture)"
done

for f in "$work"/*.deb; do
  lintian --fail-on error,warning "$f" >"$work/lintian.log" 2>&1 || fail "lintian $(basename "$f"): $(cat "$work/lintian.log")"
  # Missing hardening is only an informational tag: asked for, it must not be there either.
  lintian --pedantic --display-info "$f" >"$work/lintian-pedantic.log" 2>&1 || true
  ! grep -E ' hardening-' "$work/lintian-pedantic.log" || fail "$(basename "$f") lacks hardening"
done

dpkg-deb -f "$(deb launcher-tools "$arch")" Depends | grep -qw fonts-wqy-microhei || fail "launcher-tools does not depend on fonts-wqy-microhei"
root="$work/root"
for p in "launcher-tools $arch" "launcher-tools-dbgsym $arch" "liblauncher-dev $arch" "launcher-demo all"; do
  # shellcheck disable=SC2086
  dpkg-deb -x "$(deb $p)" "$root"
done
# The -dev package: static libraries of the target in /usr/lib/<multiarch>, none elsewhere, and
# none of them with debug information; the CMake package beside them.
libraries=$(dpkg-deb -c "$(deb liblauncher-dev "$arch")" | grep -o '\./usr/lib/.*\.a$' || true)
[ -n "$libraries" ] || fail "liblauncher-dev holds no static library"
for library in $libraries; do
  [ "$(dirname "$library")" = "./usr/lib/$multiarch" ] || fail "$library is not in /usr/lib/$multiarch"
  # Read whole first: grep -q stopping early would fail readelf's pipe under pipefail.
  sections=$(readelf -S "$root/$library") headers=$(readelf -h "$root/$library")
  ! grep -q '\.debug_' <<<"$sections" || fail "$library has debug information"
  ! grep 'Machine:' <<<"$headers" | grep -vq "Machine: *$machine$" || fail "$library is not built for $machine"
done
[ -f "$root/usr/lib/$multiarch/cmake/launcher/launcherConfig.cmake" ] || fail "no CMake package in /usr/lib/$multiarch/cmake/launcher"
for tool in launcher mirror; do
  binary="$root/usr/bin/$tool"
  ! readelf -S "$binary" | grep -q '\.debug_info' || fail "$tool is not stripped"
  id=$(readelf -n "$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug="$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information for $tool at ${debug#"$root"}"
  [ -s "$root/usr/share/man/man1/$tool.1.gz" ] || fail "no manual page for $tool"
done
! grep -qF "$(realpath "$build")" "$root/usr/bin/launcher" || fail "launcher has the build tree's path in it"
# Without --app-root the unpacked launcher runs the unpacked demo app (usr/share/launcher/app).
"$root/usr/bin/launcher" --exit-after-start --writable "$work/writable" --set HOSTS=http://127.0.0.1:9/serverlist \
  --events "$work/events.jsonl" >"$work/run.log" 2>&1 || fail "the unpacked launcher: $(cat "$work/run.log")"
grep -q '"scene_missing"' "$work/events.jsonl" && fail "the unpacked demo app misses pictures"
echo "packages: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
