#!/usr/bin/env bash
# The installed package as an engine project meets it: installs the build tree into a fresh
# prefix, checks what the prefix holds (public headers only, each compiling on its own, nothing
# that needs pkg-config or stb), then builds the consumer project against that prefix alone and
# runs one real launch of the installed demo app against `mirror serve` on loopback.
#   run_consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER C_COMPILER [FLAGS]
set -euo pipefail
build=$1 source=$2 work=$3 generator=$4 cxx=$5 cc=$6 flags=${7:-}
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install: $(cat "$work/install.log")"

[ "$(ls "$prefix/include")" = launcher ] || fail "include/ holds more than launcher/: $(ls "$prefix/include")"
for header in launch/core/json_text.h launch/version_gate.h platform/desktop/no_follow.h platform/desktop/lua_patterns.h \
    platform/desktop/file_offset.h; do
  [ ! -e "$prefix/include/launcher/$header" ] || fail "internal header $header is installed"
done
for dir in platform/fake platform/media clientutil; do
  [ ! -e "$prefix/include/launcher/$dir" ] || fail "launcher/$dir is installed"
done
# Every installed header compiles on its own with nothing but the prefix on the include path.
compile_alone() { "$cxx" -std=c++20 -fsyntax-only -I"$2/include" -x c++ - <<<"#include \"${1#"$2/include/"}\"" || {
  echo "FAILED: $1 does not compile on its own" >&2; return 255; }; }
export -f compile_alone
export cxx
find "$prefix/include" -name '*.h' | sort | xargs -P 4 -I{} bash -c 'compile_alone "$@"' _ {} "$prefix"
config_dir=$(find "$prefix/lib" -type d -path '*/cmake/launcher' -print -quit)
[ -n "$config_dir" ] || fail "no CMake package below lib/"
if grep -rEl 'PkgConfig|stb' "$config_dir"; then fail "the package config needs pkg-config or stb"; fi

# As on a machine without pkg-config: configuring a consumer must not need it.
cmake -S "$source/tests/install/consumer" -B "$work/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"

# A mirror of the demo's small resource tree, published and served by the installed `mirror`.
www="$work/www"
mkdir -p "$www/serverlist" "$work/writable"
"$prefix/bin/mirror" serve --root "$www" --port 0 --port-file "$work/port" >"$work/serve.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"
"$prefix/bin/mirror" publish --source "$source/demo/resources/v1" --out "$www/res" --resversion 1.0.0.1 \
  --appversion 1.0.5 --bundle com.tz.brenq.larkmoornew3 --mirror-url "$url/res" \
  --serverlist-out "$www/serverlist/" >/dev/null
"$prefix/bin/mirror" promote --out "$www/res" --version 1.0.0.1 >/dev/null
"$work/build/consumer" "$prefix/share/launcher/app/" "$work/writable/" "$url/serverlist" | tee "$work/run.log"
grep -q "consumer ok" "$work/run.log" || fail "the launch did not hand over"
[ -n "$(find "$work/writable" -path '*cached_res/*' -name '*.lua' -print -quit)" ] || fail "nothing was downloaded"
