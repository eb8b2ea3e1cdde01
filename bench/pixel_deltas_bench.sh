#!/usr/bin/env bash
# Pixel deltas on real pictures: PNGs of Debian's minetest-data as v1, each edited by
# bench_pixel_edit (decoded, about 2 % of the pixels recoloured, encoded again by libpng with its
# defaults) as v2. Both trees go through `mirror publish --deltas-from 1`; the delta it offers
# (its kind and bytes, from the delta index) stands beside the whole file, `zstd -19 --patch-from`
# (the size of a byte delta) and `bsdiff`, and every pixel delta is rebuilt from v1 by the
# launcher's decoder and compared with v2's md5. Then a 2048 x 2048 picture is edited the same way
# and rebuilt alone for its time and peak RSS. Run by hand: bench/pixel_deltas_bench.sh [build-dir]
# Bench-only setup (not in CI's list): apt-get install minetest-data
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
cmake --build "$build" --target mirror bench_delta_rebuild bench_pixel_edit >/dev/null
bin="$build/stage/bin"
data=/usr/share/games/minetest
[ -d "$data" ] || { echo "pixel_deltas_bench: install minetest-data first" >&2; exit 2; }
work="$build/pixel-deltas-bench"
rm -rf "$work" && mkdir -p "$work/v1" "$work/v2" "$work/www"

# The two PNGs deltas_bench.sh edits (the first two over 2 KiB) and the eight largest.
mapfile -t png < <( (cd "$data" && find . -name '*.png' -size +2k | LC_ALL=C sort | head -2;
                     cd "$data" && find . -name '*.png' -printf '%s %p\n' | sort -rn | head -8 | cut -d' ' -f2) |
                   awk '!seen[$0]++')
for f in "${png[@]}"; do
  mkdir -p "$(dirname "$work/v1/$f")" "$(dirname "$work/v2/$f")"
  cp "$data/$f" "$work/v1/$f"
  "$build/bench/bench_pixel_edit" "$work/v1/$f" "$work/v2/$f" 2 1
done

publish() {  # version tree
  "$bin/mirror" publish --source "$2" --out "$work/www" --resversion "$1" --appversion 1.0.5 \
    --bundle com.tz.brenq.larkmoornew3 --mirror-url http://127.0.0.1:1/res --deltas-from 1 >/dev/null
}
publish 1.0.0.1 "$work/v1"
publish 1.0.0.2 "$work/v2"
index="$work/www/1.0.0.2.deltas/md5zh_TW.zip.index"

whole=0 offered=0 zstd_b=0 bsdiff_b=0
printf '%-64s %9s %9s %7s %9s %9s\n' file whole delta kind zstd bsdiff
for f in "${png[@]}"; do
  p=${f#./}
  size=$(stat -c %s "$work/v2/$f")
  zstd -q -19 --patch-from="$work/v1/$f" "$work/v2/$f" -o "$work/z.patch" -f
  bsdiff "$work/v1/$f" "$work/v2/$f" "$work/b.patch"
  z=$(stat -c %s "$work/z.patch") b=$(stat -c %s "$work/b.patch")
  line=$(grep -F "$p@" "$index" || true)
  if [ -z "$line" ]; then
    d=$size kind=whole
  else
    d=$(cut -d@ -f4 <<<"$line")
    kind=$( [[ $line == *@pixels ]] && echo pixels || echo bytes)
    if [ "$kind" = pixels ]; then
      base=$(cut -d@ -f2 <<<"$line")
      read -r _ _ _ md5 < <("$build/bench/bench_delta_rebuild" --pixels "$work/v1/$f" "$work/www/1.0.0.2.deltas/$base/$p")
      [ "$md5" = "$(md5sum <"$work/v2/$f" | cut -d' ' -f1)" ] || { echo "rebuild of $p is not v2" >&2; exit 1; }
    fi
  fi
  printf '%-64s %9d %9d %7s %9d %9d\n' "$p" "$size" "$d" "$kind" "$z" "$b"
  whole=$((whole + size)) offered=$((offered + d)) zstd_b=$((zstd_b + z)) bsdiff_b=$((bsdiff_b + b))
done
printf '%-64s %9d %9d %7s %9d %9d\n' total "$whole" "$offered" "" "$zstd_b" "$bsdiff_b"

# One large picture rebuilt alone.
big="$work/big"
mkdir -p "$big/t1" "$big/t2" "$big/www"
"$build/bench/bench_pixel_edit" --make 2048 2048 "$big/t1/big.png"
"$build/bench/bench_pixel_edit" "$big/t1/big.png" "$big/t2/big.png" 2 1
for v in 1 2; do
  /usr/bin/time -f "%e" -o "$big/publish$v.time" "$bin/mirror" publish --source "$big/t$v" --out "$big/www" \
    --resversion "1.0.0.$v" --appversion 1.0.5 --bundle com.tz.brenq.larkmoornew3 \
    --mirror-url http://127.0.0.1:1/res --deltas-from 1 >/dev/null
done
line=$(grep -F "big.png@" "$big/www/1.0.0.2.deltas/md5zh_TW.zip.index")
base=$(cut -d@ -f2 <<<"$line")
read -r bytes seconds rss md5 < <("$build/bench/bench_delta_rebuild" --pixels "$big/t1/big.png" "$big/www/1.0.0.2.deltas/$base/big.png")
[ "$md5" = "$(md5sum <"$big/t2/big.png" | cut -d' ' -f1)" ] || { echo "rebuild of big.png is not v2" >&2; exit 1; }
dsize=$(cut -d@ -f4 <<<"$line")
zstd -q -19 --long=27 --patch-from="$big/t1/big.png" "$big/t2/big.png" -o "$big/z.patch" -f
echo "2048 x 2048: whole $(stat -c %s "$big/t2/big.png"), pixel delta $dsize ($( [[ $line == *@pixels ]] && echo pixels || echo bytes)), zstd --patch-from $(stat -c %s "$big/z.patch")"
echo "2048 x 2048 rebuild: $bytes bytes in $seconds s, peak RSS $((rss / 1024)) MiB; publish of v2 $(cat "$big/publish2.time") s"
