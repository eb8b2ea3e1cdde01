#!/bin/sh
# `mirror stats` over N report lines of D devices (default 10 million lines, a million devices),
# time and peak memory on one core, beside a plain count of the same lines: the distinct devices
# by grep | sort -u, and jq reading every line.
#   bench/stats_bench.sh [BUILD_DIR] [LINES] [DEVICES]
set -eu
build=${1:-build}
lines=${2:-10000000}
devices=${3:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$lines" "$devices" > "$work/reports.jsonl" <<'PY'
import random, sys
lines, devices = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(10)
out = sys.stdout
t0 = 1767225600
base = '{"receivedAt":%d,"idfa":"%032x","deviceType":"android","deviceVersion":"13","deviceModel":"Pixel 7","appVersion":"1.0.5","bid":"com.example.game","openudid":"%032x","fvalue":"00000000000","resVersion":"1.0.5_1.0.0.1","event":"%s"%s,"mac":"%032x"}\n'
buf = []
for n in range(lines):
    d = rnd.randrange(devices)
    t = t0 + n * 86400 // lines
    r = rnd.random()
    if r < 0.5:
        inside = d % 10 == 0
        extra = ',"rollout":"%s","rolloutVersion":"1.0.0.2","rolloutBucket":0.5,"rolloutShare":0.1,"trial":0,"trialStarts":0,"handover":"1.0.5_%s","updateBytes":%d' % (
            "in" if inside else "out", "1.0.0.2" if inside else "1.0.0.1", 123456 if inside else 0)
        ev = "decision"
    elif r < 0.52 and d % 10 == 0:
        extra = ',"rollbackfrom":"1.0.5_1.0.0.2","rollbackto":"1.0.5_1.0.0.1","failedstarts":2,"reason":"failed_starts"'
        ev = "rollback"
    elif r < 0.53:
        extra = ',"reason":"network"'
        ev = "downloadfailed"
    else:
        extra, ev = "", "launch"
    buf.append(base % (t, d, d, ev, extra, d))
    if len(buf) >= 100000:
        out.write("".join(buf)); buf = []
out.write("".join(buf))
PY
echo "$(wc -l < "$work/reports.jsonl") lines, $(du -m "$work/reports.jsonl" | cut -f1) MB"
measure() {
  label=$1; shift
  /usr/bin/time -f "$label: %e s wall, %U s user, %M KiB peak" taskset -c 0 sh -c "$*" > /dev/null
}
measure "mirror stats" "$build/stage/bin/mirror stats --reports $work/reports.jsonl"
measure "mirror stats --json --picture" "$build/stage/bin/mirror stats --reports $work/reports.jsonl --json --picture $work/f.svg"
measure "grep | sort -u | wc -l" "grep -o '\"openudid\":\"[0-9a-f]*\"' $work/reports.jsonl | LC_ALL=C sort -u | wc -l"
measure "jq -c .event | sort | uniq -c" "jq -c .event $work/reports.jsonl | LC_ALL=C sort | uniq -c"
