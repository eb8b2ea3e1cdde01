#!/usr/bin/env python3
"""The figures of one update in bench/deltas_bench.sh: what nginx sent for it with deltas and
without, entry by entry, beside `zstd --patch-from` and `bsdiff` run here on the same pairs.

    deltas_compare.py NAME V1 V2 RES DELTA_LOG WHOLE_LOG [--pairs N]

V1 and V2 are the source trees, RES the mirror folder that holds 1.0.0.2/ (the files as served)
and 1.0.0.2.deltas/; the logs are nginx lines "uri status body_bytes" of the update run with
UseDeltas=1 and of the same update with UseDeltas=0. Prints the table (the first N changed entries
by size, then the totals over all of them) and the per-entry rule: no entry costs more than its
whole file plus 1 %.
"""
import filecmp
import os
import subprocess
import sys
import tempfile
import urllib.parse

VERSION = '1.0.0.2'


def tree(root):
    out = {}
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out[os.path.relpath(p, root)] = p
    return out


def served(log, prefix):
    """(path -> bytes) for the files, (path -> bytes) for the deltas, bytes of the rest."""
    files, deltas, rest = {}, {}, 0
    folder, delta_folder = prefix + VERSION + '/', prefix + VERSION + '.deltas/'
    for line in open(log):
        uri, _, sent = line.split()
        uri, sent = urllib.parse.unquote(uri.split('?')[0]), int(sent)
        if uri.startswith(delta_folder) and '/' in uri[len(delta_folder):]:
            path = uri[len(delta_folder):].split('/', 1)[1]  # "<base md5>/<path>"
            deltas[path] = deltas.get(path, 0) + sent
        elif uri.startswith(folder) and not uri[len(folder):].startswith('md5'):
            path = uri[len(folder):]
            files[path] = files.get(path, 0) + sent
        else:
            rest += sent
    return files, deltas, rest


def patch_size(tool, old, new):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'patch')
        if tool == 'zstd':
            subprocess.run(['zstd', '-q', '-19', '--patch-from=' + old, new, '-o', out, '-f'], check=True,
                           stderr=subprocess.DEVNULL)
        else:
            subprocess.run(['bsdiff', old, new, out], check=True)
        return os.path.getsize(out)


def main():
    args = sys.argv[1:]
    rows_shown = 10
    if '--pairs' in args:
        i = args.index('--pairs')
        rows_shown = int(args[i + 1])
        del args[i:i + 2]
    name, v1, v2, res, delta_log, whole_log = args
    prefix = '/' + name + '/res/'
    old, new = tree(v1), tree(v2)
    changed = sorted(p for p in new if p in old and not filecmp.cmp(old[p], new[p], shallow=False))
    added = sorted(p for p in new if p not in old)
    d_files, d_deltas, d_rest = served(delta_log, prefix)
    w_files, w_deltas, w_rest = served(whole_log, prefix)

    rows, broken, totals = [], [], dict(whole=0, wire=0, zstd=0, bsdiff=0)
    for p in changed:
        whole = os.path.getsize(os.path.join(res, VERSION, p))
        wire = d_files.get(p, 0) + d_deltas.get(p, 0)
        z, b = patch_size('zstd', old[p], new[p]), patch_size('bsdiff', old[p], new[p])
        rows.append((whole, p, wire, 'delta' if p in d_deltas else 'whole', z, b, w_files.get(p, 0)))
        for k, v in (('whole', whole), ('wire', wire), ('zstd', z), ('bsdiff', b)):
            totals[k] += v
        if wire * 100 > whole * 101:
            broken.append((p, wire, whole))

    print(f'{name}: {len(changed)} changed entries, {len(added)} added, {len(new)} files in v2')
    print(f'| entry (v1 -> v2) | served whole | sent, deltas on | how | zstd -19 --patch-from | bsdiff |')
    print('| --- | ---: | ---: | --- | ---: | ---: |')
    for whole, p, wire, how, z, b, _ in sorted(rows, reverse=True)[:rows_shown]:
        print(f'| {p} | {whole} | {wire} | {how} | {z} | {b} |')
    if len(rows) > rows_shown:
        print(f'| ({len(rows) - rows_shown} more) | | | | | |')
    pct = lambda v: f'{100 * v / totals["whole"]:.1f} %' if totals['whole'] else '-'
    print(f'| total, {len(rows)} changed | {totals["whole"]} | {totals["wire"]} ({pct(totals["wire"])}) | '
          f'{sum(r[3] == "delta" for r in rows)} deltas | {totals["zstd"]} ({pct(totals["zstd"])}) | '
          f'{totals["bsdiff"]} ({pct(totals["bsdiff"])}) |')
    added_bytes = sum(d_files.get(p, 0) for p in added)
    print(f'deltas on:  files {sum(d_files.values())} + deltas {sum(d_deltas.values())} + manifests, index, '
          f'serverlist {d_rest} = {sum(d_files.values()) + sum(d_deltas.values()) + d_rest} bytes '
          f'(added entries {added_bytes})')
    print(f'deltas off: files {sum(w_files.values())} + deltas {sum(w_deltas.values())} + manifests, serverlist '
          f'{w_rest} = {sum(w_files.values()) + sum(w_deltas.values()) + w_rest} bytes')
    print(f'changed entries, whole as nginx sent them with deltas off: {sum(r[6] for r in rows)}')
    on = sum(d_files.values()) + sum(d_deltas.values()) + d_rest
    off = sum(w_files.values()) + sum(w_deltas.values()) + w_rest
    print(f'on a 20 Mbit/s line these bytes alone take {on * 8 / 20e6:.2f} s with deltas, {off * 8 / 20e6:.2f} s '
          f'without: {(off - on) * 8 / 20e6:.2f} s saved')
    if broken:
        for p, wire, whole in broken:
            print(f'RULE BROKEN: {p} cost {wire} bytes, whole {whole}')
    else:
        print('per-entry rule: no entry above its whole file plus 1 %')


if __name__ == '__main__':
    main()
