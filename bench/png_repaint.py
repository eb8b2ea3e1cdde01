#!/usr/bin/env python3
"""Repaints a small area of a PNG and encodes it again, as an image editor saves a retouched
texture: decode, change the pixels of one rectangle (1/8 of each side, at a seeded place, to
one seeded colour), then write a new file with a libpng-like encoder (per-row filter by the
minimum-sum-of-absolute-differences rule, or none for palette and sub-byte images; zlib level 6,
Z_FILTERED when rows are filtered; IDAT chunks of 8192 bytes). Chunks other than IDAT are kept in
place. Non-interlaced images only (every PNG in the benchmark's tree is).

    png_repaint.py FILE SEED      rewrites FILE, prints "changed_pixels total_pixels"
"""
import random
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunks(data):
    at = 8
    while at < len(data):
        (n,) = struct.unpack('>I', data[at:at + 4])
        kind = data[at + 4:at + 8]
        yield kind, data[at + 8:at + 8 + n]
        at += 12 + n


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, height, stride, bpp):
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + (0, a, b, (a + b) >> 1, paeth(a, b, c))[kind]) & 0xFF
        rows.append(line)
        prev = line
    return rows


def filtered(line, prev, bpp, kind):
    out = bytearray(len(line))
    for i in range(len(line)):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        out[i] = (line[i] - (0, a, b, (a + b) >> 1, paeth(a, b, c))[kind]) & 0xFF
    return out


def encode_rows(rows, bpp, adaptive):
    out, prev = bytearray(), bytearray(len(rows[0]))
    for line in rows:
        if adaptive:
            # libpng's heuristic: the filter whose bytes, read as signed, sum smallest.
            candidates = [filtered(line, prev, bpp, k) for k in range(5)]
            kind = min(range(5), key=lambda k: sum(v if v < 128 else 256 - v for v in candidates[k]))
            best = candidates[kind]
        else:
            kind, best = 0, line
        out.append(kind)
        out += best
        prev = line
    return bytes(out)


def get_sample(line, x, depth):
    if depth == 8:
        return line[x]
    per = 8 // depth
    shift = 8 - depth * (x % per + 1)
    return (line[x // per] >> shift) & ((1 << depth) - 1)


def set_sample(line, x, depth, value):
    if depth == 8:
        line[x] = value
        return
    per = 8 // depth
    shift = 8 - depth * (x % per + 1)
    mask = ((1 << depth) - 1) << shift
    line[x // per] = (line[x // per] & ~mask) | (value << shift)


def main():
    path, seed = sys.argv[1], int(sys.argv[2])
    data = open(path, 'rb').read()
    parts = list(chunks(data))
    head = dict(parts)[b'IHDR']
    width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', head)
    if interlace or depth == 16:
        sys.exit('png_repaint: interlaced and 16-bit images are not handled: ' + path)
    channels = CHANNELS[colour]
    stride = (width * channels * depth + 7) // 8
    bpp = max(1, channels * depth // 8)
    rows = unfilter(zlib.decompress(b''.join(b for k, b in parts if k == b'IDAT')), height, stride, bpp)
    palette = len(dict(parts).get(b'PLTE', b'')) // 3

    rng = random.Random(seed)
    w, h = max(1, width // 8), max(1, height // 8)
    x0, y0 = rng.randrange(width - w + 1), rng.randrange(height - h + 1)
    # Colour samples change, alpha stays; palette images take another palette entry.
    colour_samples = {0: 1, 2: 3, 3: 1, 4: 1, 6: 3}[colour]
    top = palette - 1 if colour == 3 else (1 << depth) - 1
    paint = [rng.randint(0, top) for _ in range(colour_samples)]
    changed = 0
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            before = [get_sample(rows[y], x * channels + c, depth) for c in range(channels)]
            for c in range(colour_samples):
                set_sample(rows[y], x * channels + c, depth, paint[c])
            after = [get_sample(rows[y], x * channels + c, depth) for c in range(channels)]
            changed += before != after

    adaptive = colour != 3 and depth == 8
    compressor = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_FILTERED if adaptive else zlib.Z_DEFAULT_STRATEGY)
    stream = compressor.compress(encode_rows(rows, bpp, adaptive)) + compressor.flush()
    out = bytearray(data[:8])
    wrote_idat = False
    for kind, body in parts:
        if kind != b'IDAT':
            out += chunk(kind, body)
        elif not wrote_idat:
            for at in range(0, len(stream), 8192):
                out += chunk(b'IDAT', stream[at:at + 8192])
            wrote_idat = True
    # The file must read back as the edited pixels.
    check = list(chunks(bytes(out)))
    again = unfilter(zlib.decompress(b''.join(b for k, b in check if k == b'IDAT')), height, stride, bpp)
    if again != rows:
        sys.exit('png_repaint: the written file does not read back: ' + path)
    open(path, 'wb').write(out)
    print(changed, width * height)


if __name__ == '__main__':
    main()
