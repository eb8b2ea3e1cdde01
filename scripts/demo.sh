#!/usr/bin/env bash
# Installs what is missing, builds, publishes the demo resources to a local mirror, serves it on a
# free loopback port and runs one real launch of the demo app against it.
#
#   scripts/demo.sh            first run: downloads the whole tree; later runs: nothing to download
#   scripts/demo.sh --delta    publishes the second resource version and downloads only its changes
#   scripts/demo.sh --reset    forgets the device state (download folder, preferences) and the
#                              mirror's published versions first
#   scripts/demo.sh --headless runs in the terminal even when a display is there
# --app-root, --writable and --events given here replace the demo's own (build/stage/app,
# build/demo/writable, build/demo/events.jsonl).
#   scripts/demo.sh --broken-release  publishes a release whose game client exits at start and
#                              launches three times: two failed starts, then the rollback
# The demo sets FailedStartsBeforeRollback=2 and its game client calls markReady().
# With a display (DISPLAY or WAYLAND_DISPLAY set) the launch is shown in a window. The mirror
# paces each connection to 160 KB/s, so the download of the ~8 MB tree takes some seconds.
# Further arguments go to the launcher (e.g. --network mobile --answer 1, --screenshot 8:shot.png).
# The manifests are signed with a demo key pair made once in build/demo/keys/, and the launcher
# gets its public key as ResourcePublicKey, so every download is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target launcher mirror demo_app demo_tree_files
bin="$build/stage/bin"
work="$build/demo"

version=1.0.0.1
args=()
headless=0
broken=0
# The demo's own --app-root, --writable and --events unless the caller gives them.
app_root="$build/stage/app"
writable="$work/writable"
events="$work/events.jsonl"
while [ $# -gt 0 ]; do
  case "$1" in
    --delta) version=1.0.0.2 ;;
    --reset) reset=1 ;;
    --headless) headless=1 ;;
    --broken-release) broken=1 ;;
    --app-root|--writable|--events)
      [ $# -ge 2 ] || { echo "demo.sh: $1 needs a value" >&2; exit 2; }
      case "$1" in --app-root) app_root=$2 ;; --writable) writable=$2 ;; --events) events=$2 ;; esac
      shift ;;
    --app-root=*) app_root=${1#*=} ;;
    --writable=*) writable=${1#*=} ;;
    --events=*) events=${1#*=} ;;
    *) args+=("$1") ;;
  esac
  shift
done
[ "${reset:-0}" = 1 ] && rm -rf "$writable" "$work/www" "$work/published"
if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  args=(--window "${args[@]}")
fi
[ -f "$work/published" ] && [ "$(cat "$work/published")" = 1.0.0.2 ] && version=1.0.0.2

mkdir -p "$work/www/serverlist"
rm -f "$work/port"
"$bin/mirror" serve --root "$work/www" --port 0 --port-file "$work/port" --reports "$work/reports.jsonl" \
  --rate-limit 163840 >"$work/serve.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port"

keys="$work/keys"
if [ ! -f "$keys/resource.key" ]; then
  mkdir -p "$keys"
  "$bin/mirror" keygen --out-private "$keys/resource.key" --out-public "$keys/resource.pub" >/dev/null
fi
public_key=$(cat "$keys/resource.pub")

tree="$work/tree-$version"
rm -rf "$tree" && mkdir -p "$tree"
cp -r "$build/demo-tree/." "$tree/"
rm -f "$tree/.made"
cp -r demo/resources/v1/. "$tree/"
[ "$version" = 1.0.0.2 ] && cp -r demo/resources/v2/. "$tree/"
# The port changes at every run, so the demo re-publishes its version in place (--force) and then
# makes it live.
"$bin/mirror" publish --source "$tree" --out "$work/www/res" --resversion "$version" --appversion 1.0.5 \
  --bundle com.tz.brenq.larkmoornew3 --mirror-url "$url/res" --serverlist-out "$work/www/serverlist/" \
  --sign-key "$keys/resource.key" --force >/dev/null ||
  { echo "demo: the mirror already holds a later release (after --broken-release?); scripts/demo.sh --reset starts over" >&2; exit 2; }
"$bin/mirror" promote --out "$work/www/res" --version "$version" --sign-key "$keys/resource.key" >/dev/null
echo "$version" >"$work/published"
echo "mirror: $url serving resource version $version (events: $events)"

run_launcher() {
  "$bin/launcher" --app-root "$app_root" --writable "$writable" --set "HOSTS=$url/serverlist,$url/serverlist" \
    --set "REPORTURL=$url/gamereport/client/" --set "ResourcePublicKey=$public_key" \
    --set "VerifyResourceMd5=true" --set "FailedStartsBeforeRollback=2" "$@"
}

if [ "$broken" = 1 ]; then
  # The good release first, installed and ready; then a release whose game client exits at start.
  run_launcher --events "$events" >/dev/null 2>&1 || true
  broken_tree="$work/tree-broken"
  rm -rf "$broken_tree" "$work/broken-client" && mkdir -p "$work/broken-client/script"
  cp -r "$tree/." "$broken_tree/"
  printf '%s\n' 'return { start = function()' \
    '  io.stdout:write("== the broken release: its game client fails at start ==\n")' \
    '  os.exit(1)' 'end }' >"$work/broken-client/script/GameClient.lua"
  broken_zip="$(cd "$broken_tree" && pwd)/game.zip"
  (cd "$work/broken-client" && cmake -E tar cf "$broken_zip" --format=zip script/GameClient.lua)
  "$bin/mirror" publish --source "$broken_tree" --out "$work/www/res" --resversion 1.0.0.9 --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url "$url/res" --serverlist-out "$work/www/serverlist/" \
    --sign-key "$keys/resource.key" --force >/dev/null
  "$bin/mirror" promote --out "$work/www/res" --version 1.0.0.9 --sign-key "$keys/resource.key" >/dev/null
  echo "mirror: $url now serving the broken resource version 1.0.0.9"
  for n in 1 2 3; do
    set +e
    run_launcher --events "$work/events-broken-$n.jsonl" "${args[@]}"
    code=$?
    set -e
    echo "launch $n: exit code $code"
    grep -h '"event":"\(trial_start\|rollback\|quarantined\)"' "$work/events-broken-$n.jsonl" || true
  done
  # The device keeps 1.0.0.9 quarantined, and the signing key's highest version is 1.0.0.9 now, so
  # later plain runs keep what the device holds; --reset starts over.
  echo "demo: the device is back on 1.0.0.1 with 1.0.0.9 quarantined; scripts/demo.sh --reset starts over"
  exit 0
fi

set +e
run_launcher --events "$events" "${args[@]}"
code=$?
set -e
echo "launcher exit code: $code"
exit $code
