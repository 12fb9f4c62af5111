#!/usr/bin/env python3
"""Draws quillane's icon, an identity card with its chip, and writes it as a Windows .ico.

Usage: make-icon.py <output.ico>. The shapes below are the icon's source: each size is drawn
from them (several samples per pixel for smooth edges) and stored as a PNG entry, which Windows
Vista and later read at every size. Standard library only, so the build needs no image tools.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
SAMPLES = 4  # per pixel side at small sizes; the 256 px entry needs fewer

# Shapes on a 1x1 canvas, painted in order: (kind, box x0 y0 x1 y1, corner radius, RGBA).
CARD = ("rect", (0.04, 0.17, 0.96, 0.83), 0.09, (0x1f, 0x4e, 0x8c, 255))
SHAPES = (
    CARD,
    ("rect", (0.04, 0.17, 0.96, 0.33), 0.09, (0x2f, 0x6d, 0xb5, 255)),  # header band: rounded top
    ("rect", (0.04, 0.25, 0.96, 0.33), 0.0, (0x2f, 0x6d, 0xb5, 255)),   # and square bottom
    ("rect", (0.12, 0.42, 0.38, 0.68), 0.04, (0xe8, 0xb9, 0x3c, 255)),  # chip
    ("rect", (0.12, 0.54, 0.38, 0.56), 0.0, (0xb0, 0x85, 0x20, 255)),   # chip contact line
    ("rect", (0.24, 0.42, 0.26, 0.68), 0.0, (0xb0, 0x85, 0x20, 255)),   # chip contact line
    ("rect", (0.48, 0.44, 0.86, 0.50), 0.03, (0xf2, 0xf5, 0xfa, 255)),  # text lines
    ("rect", (0.48, 0.56, 0.80, 0.62), 0.03, (0xf2, 0xf5, 0xfa, 255)),
    ("rect", (0.48, 0.68, 0.70, 0.74), 0.03, (0xc9, 0xd6, 0xe8, 255)),
)


def inside(shape, x, y):
    _, (x0, y0, x1, y1), r, _ = shape
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    # Distance past the nearest rounded corner's centre, if in a corner.
    dx = max(x0 + r - x, 0.0, x - (x1 - r))
    dy = max(y0 + r - y, 0.0, y - (y1 - r))
    return dx * dx + dy * dy <= r * r


def render(size):
    samples = SAMPLES if size <= 48 else 2
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    colour = None
                    for shape in SHAPES:
                        if inside(shape, x, y):
                            colour = shape[3]
                    if colour:
                        for i in range(4):
                            acc[i] += colour[i] * (colour[3] / 255 if i < 3 else 1)
            alpha = acc[3] / samples**2
            if alpha:
                rgb = [round(acc[i] / samples**2 * 255 / alpha) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = size % 256  # 0 means 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(size, render(size)) for size in SIZES]))
