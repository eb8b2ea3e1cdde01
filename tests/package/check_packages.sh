#!/usr/bin/env bash
# The Debian packages as a studio ships them: makes them from the build tree with cpack, has
# lintian find no error or warning in any of them, and checks what lintian cannot know: the
# tools are stripped with their debug information in launcher-tools-dbgsym, they depend on the
# labels' font, and an unpacked `launcher` finds the demo app of launcher-demo beside it without
# any build-tree path.
#   check_packages.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb() { echo "$work/$1_${version}_$2.deb"; }
for p in "launcher-tools amd64" "launcher-tools-dbgsym amd64" "liblauncher-dev amd64" "launcher-demo all"; do
  # shellcheck disable=SC2086
  [ -f "$(deb $p)" ] || fail "no package $p: $(ls "$work")"
done

for f in "$work"/*.deb; do
  lintian --fail-on error,warning "$f" >"$work/lintian.log" 2>&1 || fail "lintian $(basename "$f"): $(cat "$work/lintian.log")"
done

dpkg-deb -f "$(deb launcher-tools amd64)" Depends | grep -qw fonts-wqy-microhei || fail "launcher-tools does not depend on fonts-wqy-microhei"
root="$work/root"
for p in "launcher-tools amd64" "launcher-tools-dbgsym amd64" "launcher-demo all"; do
  # shellcheck disable=SC2086
  dpkg-deb -x "$(deb $p)" "$root"
done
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
