#!/usr/bin/env bash
# Deltas on a game data tree nobody here made: Debian's minetest-data as v1, v2 made from it by the
# fixed edits below. The launcher installs v1, then updates to v2 with UseDeltas=1 against nginx on
# loopback; the bytes nginx sent for that update stand beside the whole changed files and beside
# `zstd --patch-from` and `bsdiff` run on the same pairs. Then one 120 MB file is rebuilt alone for
# its time and peak RSS. Run by hand: bench/deltas_bench.sh [build-dir]
# Bench-only setup (not in CI's list): apt-get install minetest-data
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
cmake --build "$build" --target launcher mirror demo_app bench_delta_rebuild >/dev/null
bin="$build/stage/bin"
data=/usr/share/games/minetest
[ -d "$data" ] || { echo "deltas_bench: install minetest-data first" >&2; exit 2; }
work="$build/deltas-bench"
rm -rf "$work" && mkdir -p "$work/www/res" "$work/www/serverlist" "$work/nginx/logs"

# v1 and v2. The edits are fixed so that every run measures the same pair: three Lua scripts get a
# line changed and a function added; two PNGs get a text chunk (valid CRC) before IEND.
cp -r "$data/." "$work/v1/"
find "$work/v1" -type l -delete  # the fonts link outside the tree
cp -r "$work/v1/." "$work/v2/"
mapfile -t lua < <(cd "$work/v2" && find . -name '*.lua' -size +4k | LC_ALL=C sort | head -3)
mapfile -t png < <(cd "$work/v2" && find . -name '*.png' -size +2k | LC_ALL=C sort | head -2)
for f in "${lua[@]}"; do
  sed -i '0,/local /s//local  /' "$work/v2/$f"
  printf '\nlocal function bench_added(x)\n\treturn x * 2 + 1\nend\nreturn bench_added\n' >>"$work/v2/$f"
done
for f in "${png[@]}"; do
  python3 - "$work/v2/$f" <<'EOF'
import struct, sys, zlib
p = sys.argv[1]
b = open(p, 'rb').read()
body = b'Comment\x00edited for the delta benchmark'
chunk = struct.pack('>I', len(body)) + b'tEXt' + body + struct.pack('>I', zlib.crc32(b'tEXt' + body))
i = b.rindex(b'IEND') - 4
open(p, 'wb').write(b[:i] + chunk + b[i:])
EOF
done

# nginx on loopback, logging the body bytes of every request.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; error_log $work/nginx/logs/error.log; pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/logs/access.log bytes;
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

"$bin/mirror" keygen --out-private "$work/resource.key" --out-public "$work/resource.pub" >/dev/null
publish() {  # version tree [extra...]
  "$bin/mirror" publish --source "$2" --out "$work/www/res" --resversion "$1" --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url "$url/res" --serverlist-out "$work/www/serverlist/" \
    --sign-key "$work/resource.key" "${@:3}" >/dev/null
  "$bin/mirror" promote --out "$work/www/res" --version "$1" --sign-key "$work/resource.key" >/dev/null
}
launch() {
  "$bin/launcher" --app-root "$build/stage/app" --writable "$work/writable" --events "$work/events-$1.jsonl" \
    --set "HOSTS=$url/serverlist,$url/serverlist" --set "REPORTURL=$url/gamereport/client/" \
    --set "ResourcePublicKey=$(cat "$work/resource.pub")" --set "VerifyResourceMd5=true" --set UseDeltas=1 >"$work/launch-$1.log" 2>&1 || true
}
publish 1.0.0.1 "$work/v1"
launch v1
publish 1.0.0.2 "$work/v2" --deltas-from 1
cat "$work/nginx/logs/access.log" >"$work/nginx/logs/access.log.v1"
: >"$work/nginx/logs/access.log"
launch v2
sleep 0.5  # nginx writes a line once it has finished the request

sum_log() { awk -v p="$1" 'index($1, p) { n += $3 } END { print n + 0 }' "$work/nginx/logs/access.log"; }
deltas=$(sum_log /res/1.0.0.2.deltas/)
files=$(sum_log /res/1.0.0.2/)
all=$(sum_log /)

# The same pairs through zstd --patch-from and bsdiff.
whole=0 zstd_b=0 bsdiff_b=0
printf '%-60s %9s %9s %9s\n' file whole zstd bsdiff
for f in "${lua[@]}" "${png[@]}"; do
  size=$(stat -c %s "$work/v2/$f")
  zstd -q -19 --patch-from="$work/v1/$f" "$work/v2/$f" -o "$work/z.patch" -f
  bsdiff "$work/v1/$f" "$work/v2/$f" "$work/b.patch"
  z=$(stat -c %s "$work/z.patch") b=$(stat -c %s "$work/b.patch")
  printf '%-60s %9d %9d %9d\n' "$f" "$size" "$z" "$b"
  whole=$((whole + size)) zstd_b=$((zstd_b + z)) bsdiff_b=$((bsdiff_b + b))
done
echo "update v1->v2 served by nginx: total $all bytes, deltas $deltas, whole files $files (rest: manifests, index)"
echo "changed files whole $whole, zstd --patch-from $zstd_b, bsdiff $bsdiff_b"
echo "launcher v2 run: $(grep -o '"downloadStart"[^}]*' "$work/events-v2.jsonl" | head -1 || true)"

# One 120 MB file rebuilt alone: a compressible-ish base, 1 MiB changed in ten places.
big="$work/big"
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
mkdir -p "$big/tree1" "$big/tree2" "$big/www"
mv "$big/v1" "$big/tree1/big.bin" && mv "$big/v2" "$big/tree2/big.bin"
"$bin/mirror" publish --source "$big/tree1" --out "$big/www" --resversion 1.0.0.1 --appversion 1.0.5 \
  --bundle com.tz.brenq.larkmoornew3 --mirror-url http://127.0.0.1:1/res >/dev/null
"$bin/mirror" publish --source "$big/tree2" --out "$big/www" --resversion 1.0.0.2 --appversion 1.0.5 \
  --bundle com.tz.brenq.larkmoornew3 --mirror-url http://127.0.0.1:1/res --deltas-from 1 >/dev/null
delta=$(find "$big/www/1.0.0.2.deltas" -type f ! -name 'md5*' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
read -r bytes seconds rss _ < <("$build/bench/bench_delta_rebuild" "$big/tree1/big.bin" "$delta")
dsize=$(stat -c %s "$delta")
echo "120 MB rebuild: $bytes bytes from a $dsize-byte delta in $seconds s, peak RSS $((rss / 1024)) MiB"
awk -v w="$bytes" -v d="$dsize" 'BEGIN { printf "20 Mbit/s: whole file %.1f s, delta %.1f s, saved %.1f s\n", w*8/20e6, d*8/20e6, (w-d)*8/20e6 }'
