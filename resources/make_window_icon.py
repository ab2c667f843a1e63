#!/usr/bin/env python3
"""Draws the programs' window icon: a rounded tile holding a small waterfall
spectrogram with one drifting narrow-band signal. Standard library only, so the
picture can be remade anywhere: python3 resources/make_window_icon.py"""
import math
import struct
import zlib
from pathlib import Path

WIDTH, HEIGHT = 409, 434
RADIUS = 72
MARGIN = 14


def colormap(v):
    """Dark blue through cyan and yellow to white, v in 0..1."""
    stops = [(0.0, (8, 14, 48)), (0.35, (20, 70, 150)), (0.6, (30, 180, 200)),
             (0.85, (250, 220, 90)), (1.0, (255, 255, 240))]
    v = min(max(v, 0.0), 1.0)
    for (a, ca), (b, cb) in zip(stops, stops[1:]):
        if v <= b:
            t = (v - a) / (b - a)
            return tuple(round(x + (y - x) * t) for x, y in zip(ca, cb))
    return stops[-1][1]


def rounded_alpha(x, y):
    """Coverage of the rounded tile at pixel centre (x, y), anti-aliased."""
    left, top, right, bottom = MARGIN, MARGIN, WIDTH - MARGIN, HEIGHT - MARGIN
    cx = min(max(x, left + RADIUS), right - RADIUS)
    cy = min(max(y, top + RADIUS), bottom - RADIUS)
    if left <= x <= right and top <= y <= bottom and (cx == x or cy == y):
        edge = min(x - left, right - x, y - top, bottom - y)
    else:
        edge = RADIUS - math.hypot(x - cx, y - cy)
    return min(max(edge + 0.5, 0.0), 1.0)


def noise():
    state = 2463534242
    while True:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        yield state / 0xFFFFFFFF


def main():
    rand = noise()
    rows = []
    cell = 9  # waterfall pixels are cells of this size
    levels = {}
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            a = rounded_alpha(x + 0.5, y + 0.5)
            key = (x // cell, y // cell)
            if key not in levels:
                gx, gy = key
                base = 0.12 + 0.18 * next(rand)
                # the signal drifts to the right as time runs down the picture
                centre = 9 + gy * 0.42 + 3.0 * math.sin(gy / 6.0)
                signal = math.exp(-((gx - centre) ** 2) / 1.2)
                levels[key] = base + 0.85 * signal
            r, g, b = colormap(levels[key])
            # thin dark grid between cells gives the waterfall its texture
            if x % cell == 0 or y % cell == 0:
                r, g, b = (int(r * 0.8), int(g * 0.8), int(b * 0.8))
            row += bytes((r, g, b, round(255 * a)))
        rows.append(bytes(row))

    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    out = Path(__file__).with_name("window_icon.png")
    out.write_bytes(png)
    print(f"{out}: {WIDTH}x{HEIGHT}, {len(png)} bytes")


if __name__ == "__main__":
    main()
