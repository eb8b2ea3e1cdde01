#!/usr/bin/env bash
# Deltas on data trees nobody here made, counted by the server. Each scenario publishes v1, lets
# two fresh devices install it (one with UseDeltas=1, one with UseDeltas=0), publishes v2 with
# `--deltas-from 1` and updates both devices against nginx on loopback; nginx's log of each update
# stands beside the whole changed files and beside `zstd --patch-from` and `bsdiff` run on the same
# pairs, and both devices must then hold v2 byte for byte. Scenarios:
#   chunk   Debian's minetest-data, v2 by fixed edits: 3 Lua scripts, 2 PNGs with a text chunk added
#   mixed   the same Lua edits, the same 2 PNGs repainted in a small area and encoded again
#   debian  two releases of one Debian data package, unpacked as trees (DEBIAN_PAIR below)
#   lists   the signed SHA-256 list plain and compressed on one Debian data tree (LIST_PACKAGE
#           below), counted in a fresh install by the real launcher from both kinds of mirror
# Then one 120 MB file is rebuilt through the launcher's own rebuild path for its time and peak RSS.
# Run by hand: bench/deltas_bench.sh [build-dir] [scenario...]   (default: all, then the 120 MB file)
# Bench-only setup (not in CI's list): apt-get install minetest-data; the Debian pair is fetched
# with `apt-get download` from the configured archive (after apt-get update).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build}")
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(chunk mixed debian big)
# A package in both the release and its updates: every page of its tree names the minor version.
DEBIAN_PAIR=${DEBIAN_PAIR:-"postgresql-doc-15 15.18-0+deb12u1 15.20-0+deb12u1"}
# A tree of many small files, where the list weighs most (15k files of text and pictures).
LIST_PACKAGE=${LIST_PACKAGE:-"linux-doc-6.1 6.1.197-1"}
cmake --build "$build" --target launcher mirror demo_app bench_delta_store >/dev/null
bin="$build/stage/bin"
work="$build/deltas-bench"
debs="$build/deltas-bench-debs"  # kept between runs: the same pair is fetched once
# The devices' writable folders; DEVICES=/dev/shm/x puts them on tmpfs, apart from the disk's syncs.
dev="${DEVICES:-$work/dev}"
rm -rf "$work" "$dev" && mkdir -p "$work/www" "$work/nginx/logs" "$dev" "$debs"
echo "deltas_bench $(date -u '+%F %T') UTC, $(git rev-parse --short HEAD), load: $(cut -d' ' -f1-3 /proc/loadavg), devices on $(stat -f -c %T "$dev")"

# ---- the trees ----
minetest=/usr/share/games/minetest
minetest_v1() {
  [ -d "$minetest" ] || { echo "deltas_bench: install minetest-data first" >&2; exit 2; }
  [ -d "$work/trees/minetest-v1" ] && return
  cp -r "$minetest/." "$work/trees/minetest-v1/"
  find "$work/trees/minetest-v1" -type l -delete  # the fonts link outside the tree
}
# The fixed edits: the first three Lua scripts over 4 KiB (by path) get a line changed and a
# function added; the first two PNGs over 2 KiB get either a text chunk before IEND or a repaint.
edit_lua() {
  mapfile -t lua < <(cd "$1" && find . -name '*.lua' -size +4k | LC_ALL=C sort | head -3)
  for f in "${lua[@]}"; do
    sed -i '0,/local /s//local  /' "$1/$f"
    printf '\nlocal function bench_added(x)\n\treturn x * 2 + 1\nend\nreturn bench_added\n' >>"$1/$f"
  done
}
pngs_of() { (cd "$1" && find . -name '*.png' -size +2k | LC_ALL=C sort | head -2); }
make_chunk() {
  minetest_v1
  cp -r "$work/trees/minetest-v1/." "$1/"
  edit_lua "$1"
  for f in $(pngs_of "$1"); do
    python3 - "$1/$f" <<'EOF'
import struct, sys, zlib
p = sys.argv[1]
b = open(p, 'rb').read()
body = b'Comment\x00edited for the delta benchmark'
chunk = struct.pack('>I', len(body)) + b'tEXt' + body + struct.pack('>I', zlib.crc32(b'tEXt' + body))
i = b.rindex(b'IEND') - 4
open(p, 'wb').write(b[:i] + chunk + b[i:])
EOF
  done
  tree_v1=$work/trees/minetest-v1
}
make_mixed() {
  minetest_v1
  cp -r "$work/trees/minetest-v1/." "$1/"
  edit_lua "$1"
  seed=1
  for f in $(pngs_of "$1"); do
    echo "  repainted $f: $(python3 "$root/bench/png_repaint.py" "$1/$f" $seed) (changed / all pixels)"
    seed=$((seed + 1))
  done
  tree_v1=$work/trees/minetest-v1
}
# One release of a Debian package unpacked into a folder, links removed: pkg version folder.
debian_tree() {
  ls "$debs/${1}_${2/*:/}_"*.deb >/dev/null 2>&1 || (cd "$debs" && apt-get download -q "$1=$2" >/dev/null)
  mkdir -p "$3"
  dpkg-deb -x "$(ls "$debs/${1}_${2/*:/}_"*.deb)" "$3"
  find "$3" -type l -delete
}
make_debian() {
  read -r pkg ver1 ver2 <<<"$DEBIAN_PAIR"
  debian_tree "$pkg" "$ver1" "$work/trees/debian-v1"
  debian_tree "$pkg" "$ver2" "$1"
  echo "  $pkg $ver1 -> $ver2: $(find "$1" -type f | wc -l) files, $(du -sb "$1" | cut -f1) bytes"
  tree_v1=$work/trees/debian-v1
}

# ---- nginx on loopback, logging the body bytes of every request ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
log="$work/nginx/logs/access.log"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; error_log $work/nginx/logs/error.log; pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $log bytes;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  types { } default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; location /gamereport/ { return 200; } }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "$url/" && break; sleep 0.05; done
# The devices reach nginx through a line of LINE_MBIT (default 20) for the updates; the installs
# of v1 go at full speed. LINE_MBIT=0: every run unthrottled on loopback.
line="$work/line-bits"
echo 0 >"$line"
python3 "$root/bench/rate_proxy.py" "$port" "$line" >"$work/proxy.port" &
proxy=$!
trap 'kill $server $proxy 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/proxy.port")"
curl -sf -o /dev/null "$url/gamereport/" || { echo "deltas_bench: the line proxy does not answer" >&2; exit 1; }

"$bin/mirror" keygen --out-private "$work/resource.key" --out-public "$work/resource.pub" >/dev/null
publish() {  # name version tree [extra...]
  local res="$work/www/$1/res"
  mkdir -p "$res" "$work/www/$1/serverlist"
  "$bin/mirror" publish --source "$3" --out "$res" --resversion "$2" --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url "$url/$1/res" --serverlist-out "$work/www/$1/serverlist/" \
    --sign-key "$work/resource.key" "${@:4}" >"$work/publish-$1-$2.log"
  "$bin/mirror" promote --out "$res" --version "$2" --sign-key "$work/resource.key" >/dev/null
}
launch() {  # name device deltas(0/1) run
  /usr/bin/time -f '%e %U %S %M' -o "$work/time-$2-$4" \
    "$bin/launcher" --app-root "$build/stage/app" --writable "$dev/$2" --events "$work/events-$2-$4.jsonl" \
    --set "HOSTS=$url/$1/serverlist,$url/$1/serverlist" --set "REPORTURL=$url/gamereport/client/" \
    --set "ResourcePublicKey=$(cat "$work/resource.pub")" --set "VerifyResourceMd5=true" --set "UseDeltas=$3" \
    >"$work/launch-$2-$4.log" 2>&1 || true
}
# nginx logs a request once it has finished it, which may be after the client read it: waits
# until the log has stopped growing.
settle() {
  local before=-1 now
  for _ in $(seq 40); do
    now=$(wc -l <"$log")
    [ "$now" = "$before" ] && break
    before=$now
    sleep 0.25
  done
}
# Whether the device's download folder holds exactly the tree (the md5.txt index and the packaged
# config aside).
same_tree() {
  python3 - "$1" "$2" <<'EOF'
import filecmp, os, sys
dev, want = sys.argv[1], sys.argv[2]
def files(root, skip):
    out = set()
    for b, _, ns in os.walk(root):
        for n in ns:
            r = os.path.relpath(os.path.join(b, n), root)
            if r not in skip: out.add(r)
    return out
have, need = files(dev, {'md5.txt', 'config/config.txt'}), files(want, set())
bad = [p for p in sorted(have & need) if not filecmp.cmp(os.path.join(dev, p), os.path.join(want, p), shallow=False)]
print(f'{len(have & need) - len(bad)} of {len(need)} files of v2 byte for byte, {len(need - have)} missing, '
      f'{len(have - need)} unexpected, {len(bad)} differ' + (': ' + ', '.join(bad[:5]) if bad else ''))
sys.exit(0 if not bad and have == need else 1)
EOF
}

# Seconds from the trace's downloadStart to the update's success.
phase() {
  python3 -c '
import json, sys
t = {}
for line in open(sys.argv[1]):
    e = json.loads(line)
    k = e.get("name") if e.get("event") == "update" else None
    if k in ("downloadStart", "success"): t.setdefault(k, e["t"])
print("%.2f" % (t["success"] - t["downloadStart"]) if len(t) == 2 else "?")' "$1"
}

scenario() {  # name
  local name=$1 v2="$work/trees/$1-v2"
  echo "== $name"
  mkdir -p "$v2"
  "make_$name" "$v2"
  publish "$name" 1.0.0.1 "$tree_v1"
  launch "$name" "$name-on" 1 v1
  launch "$name" "$name-off" 0 v1
  publish "$name" 1.0.0.2 "$v2" --deltas-from 1
  grep -i 'delta' "$work/publish-$name-1.0.0.2.log" | sed 's/^/  publish: /'
  echo $((${LINE_MBIT:-20} * 1000000)) >"$line"
  for side in on off; do
    : >"$log"
    launch "$name" "$name-$side" $([ $side = on ] && echo 1 || echo 0) v2
    settle
    grep -v gamereport "$log" >"$work/access-$name-$side.log"
    read -r wall user sys rss <"$work/time-$name-$side-v2"
    local check
    check=$(same_tree "$dev/$name-$side/1.0.5cached_res" "$v2") || check="NOT v2: $check"
    echo "  update ($([ "${LINE_MBIT:-20}" = 0 ] && echo unthrottled || echo "${LINE_MBIT:-20} Mbit/s")), UseDeltas $side: download phase $(phase "$work/events-$name-$side-v2.jsonl") s; launcher $wall s wall," \
      "$user s user, $sys s sys, peak RSS $((rss / 1024)) MiB; $check"
    echo "    $(grep -o '"downloadStart"[^}]*' "$work/events-$name-$side-v2.jsonl" | head -1 || true)"
    grep -o '"delta_fallback"[^}]*' "$work/events-$name-$side-v2.jsonl" | head -3 | sed 's/^/    /' || true
  done
  echo 0 >"$line"
  python3 "$root/bench/deltas_compare.py" "$name" "$tree_v1" "$v2" "$work/www/$name/res" \
    "$work/access-$name-on.log" "$work/access-$name-off.log" --pairs "${PAIRS:-8}"
}

# One 120 MB file rebuilt alone through the launcher's path: a compressible-ish base, ten 100 KiB
# stretches changed; beside it zstd's own CLI rebuilding the same pair from its own patch.
big() {
  echo "== big"
  local big="$work/big"
  mkdir -p "$big"
  python3 - "$big" <<'EOF'
import os, random, sys
d = sys.argv[1]
r = random.Random(7)
words = [bytes(r.randrange(97, 123) for _ in range(r.randrange(3, 12))) for _ in range(5000)]
with open(d + '/v1', 'wb') as f:
    left = 120_000_000
    while left > 0:
        chunk = b' '.join(r.choice(words) for _ in range(20000))[:left]
        if r.random() < 0.3:
            chunk = os.urandom(len(chunk))
        f.write(chunk); left -= len(chunk)
b = bytearray(open(d + '/v1', 'rb').read())
for i in range(10):
    at = r.randrange(len(b) - 110_000)
    b[at:at + 104_858] = os.urandom(104_858)
open(d + '/v2', 'wb').write(b)
EOF
  mkdir -p "$big/tree1" "$big/tree2" "$big/www" "$big/dev"
  mv "$big/v1" "$big/tree1/big.bin" && mv "$big/v2" "$big/tree2/big.bin"
  "$bin/mirror" publish --source "$big/tree1" --out "$big/www" --resversion 1.0.0.1 --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url http://127.0.0.1:1/res >/dev/null
  "$bin/mirror" publish --source "$big/tree2" --out "$big/www" --resversion 1.0.0.2 --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url http://127.0.0.1:1/res --deltas-from 1 >/dev/null
  local delta dsize md5 size
  delta=$(find "$big/www/1.0.0.2.deltas" -type f ! -name 'md5*' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
  dsize=$(stat -c %s "$delta")
  md5=$(md5sum "$big/tree2/big.bin" | cut -d' ' -f1)
  size=$(stat -c %s "$big/tree2/big.bin")
  for run in 1 2 3; do
    cp "$big/tree1/big.bin" "$big/dev/big.bin"
    read -r outcome bytes seconds rss < <("$build/bench/bench_delta_store" "$big/dev" big.bin "$delta" "$md5" "$size" || true)
    cmp -s "$big/dev/big.bin" "$big/tree2/big.bin" && same="v2 byte for byte" || same="NOT v2"
    echo "  launcher rebuild $run: $outcome, $bytes bytes from a $dsize-byte delta in $seconds s, peak RSS $((rss / 1024)) MiB ($rss KiB), $same"
  done
  zstd -q -3 --long=27 --patch-from="$big/tree1/big.bin" "$big/tree2/big.bin" -o "$big/z.patch" -f
  for run in 1 2 3; do
    /usr/bin/time -f '%e %M' -o "$big/z.time" zstd -q -d --long=27 --patch-from="$big/tree1/big.bin" "$big/z.patch" -o "$big/z.out" -f
    read -r zs zrss <"$big/z.time"
    echo "  zstd CLI rebuild $run (its own $(stat -c %s "$big/z.patch")-byte patch): $zs s, peak RSS $((zrss / 1024)) MiB"
  done
  awk -v w="$size" -v d="$dsize" 'BEGIN { printf "  20 Mbit/s: whole file %.1f s, delta %.1f s, saved %.1f s\n", w*8/20e6, d*8/20e6, (w-d)*8/20e6 }'
}

# The signed SHA-256 list of one tree, plain and compressed: the files' sizes, then a fresh install
# by the real launcher (full speed) from the mirror as published, whose document announces the
# compressed list, and from a mirror of before: the same folder with the compressed lists removed
# and the version promoted again, so its document announces nothing. nginx's log gives the bytes
# of the list requests; the 20 Mbit/s times are those bytes over the line.
lists() {
  echo "== lists"
  local pkg ver tree="$work/trees/lists" res="$work/www/lists/res"
  read -r pkg ver <<<"$LIST_PACKAGE"
  debian_tree "$pkg" "$ver" "$tree"
  echo "  $pkg $ver: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes"
  publish lists 1.0.0.1 "$tree"
  local v="$res/1.0.0.1" entries plain packed
  entries=$(($(wc -l <"$v/md5zh_TW.zip.sha256") - 1))
  plain=$(stat -c %s "$v/md5zh_TW.zip.sha256")
  packed=$(stat -c %s "$v/md5zh_TW.zip.sha256.zip")
  awk -v n="$entries" -v p="$plain" -v z="$packed" 'BEGIN { printf "  list of %d entries: plain %d bytes (%.1f per entry), compressed %d bytes (%.1f per entry), %.1f %% of plain\n", n, p, p/n, z, z/n, 100*z/p }'
  grep -o 'sha256zip="[^"]*"' "$work/www/lists/serverlist/"*.xml | head -1 | sed 's/^/  document announces: /'
  local side check
  for side in announced plain; do
    if [ "$side" = plain ]; then
      rm -f "$v"/md5zh_TW.zip.sha256.zip*
      "$bin/mirror" promote --out "$res" --version 1.0.0.1 --sign-key "$work/resource.key" >/dev/null
      grep -q 'sha256zip=' "$work/www/lists/serverlist/"*.xml && { echo "lists: the document still announces" >&2; exit 1; }
    fi
    : >"$log"
    launch lists "lists-$side" 0 v1
    settle
    grep -v gamereport "$log" >"$work/access-lists-$side.log"
    check=$(same_tree "$dev/lists-$side/1.0.5cached_res" "$tree") || check="NOT the tree: $check"
    read -r wall user sys rss <"$work/time-lists-$side-v1"
    awk -v side="$side" '$1 ~ /sha256/ { n = split($1, p, "/"); names = names " " p[n] " (" $3 ")"; list += $3 } { all += $3 }
      END { printf "  %s mirror: list requests%s: %d bytes of the install'"'"'s %d (%.2f %%), %.2f s on a 20 Mbit/s line\n", side, names, list, all, 100*list/all, list*8/20e6 }' \
      "$work/access-lists-$side.log"
    echo "    launcher $wall s wall, $user s user, $sys s sys, peak RSS $((rss / 1024)) MiB; $check"
  done
}

mkdir -p "$work/trees"
for s in "${scenarios[@]}"; do
  case "$s" in
    big) big ;;
    lists) lists ;;
    *) scenario "$s" ;;
  esac
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
