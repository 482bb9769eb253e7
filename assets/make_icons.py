#!/usr/bin/env python3
"""Draws the station's tray icons and writes them as .ico files next to this script.

    python3 assets/make_icons.py

Each icon is a disc in the status colour with a darker rim and a white square
outline (a box seen from above, which is what the station measures). The
neutral icon is blue; the three status icons are red, green and yellow, so
the tray tells the station's level at a glance. The shapes are drawn with 4 x 4
supersampling and stored as 32-bit images with alpha at several sizes; the
tray picks the size it needs. Only the standard library is used, so the
icons can be redrawn on any machine.
"""

import os
import struct

SIZES = (16, 24, 32, 48, 64)
SUPERSAMPLE = 4

# name -> (fill, rim) as RGB
ICONS = {
    "app_icon.ico": ((0x21, 0x96, 0xF3), (0x0D, 0x47, 0xA1)),
    "app_icon_red.ico": ((0xF4, 0x43, 0x36), (0xB7, 0x1C, 0x1C)),
    "app_icon_green.ico": ((0x4C, 0xAF, 0x50), (0x1B, 0x5E, 0x20)),
    "app_icon_yellow.ico": ((0xFF, 0xC1, 0x07), (0xFF, 0x6F, 0x00)),
}
WHITE = (0xFF, 0xFF, 0xFF)


def shade(x, y, size, fill, rim):
    """Colour and coverage (0 or 1) of one sample point in a size x size icon."""
    c = size / 2.0
    dx, dy = x - c, y - c
    r = (dx * dx + dy * dy) ** 0.5
    outer = size * 0.47
    if r > outer:
        return None
    # The box outline: a square ring in the middle of the disc.
    half = size * 0.22
    line = max(size * 0.085, 1.2)
    ax, ay = abs(dx), abs(dy)
    if max(ax, ay) <= half and max(ax, ay) >= half - line:
        return WHITE
    if r > outer - max(size * 0.07, 1.0):
        return rim
    return fill


def render(size, fill, rim):
    """Rows of RGBA tuples, top row first."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(n):
                for sx in range(n):
                    c = shade(px + (sx + 0.5) / n, py + (sy + 0.5) / n, size, fill, rim)
                    if c is None:
                        continue
                    covered += 1
                    for i in range(3):
                        acc[i] += c[i]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                rgb = tuple(round(a / covered) for a in acc)
                row.append(rgb + (round(255 * covered / (n * n)),))
        rows.append(row)
    return rows


def dib(rows):
    """One icon image as a bottom-up 32-bit DIB with its AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """The .ico container: directory, entries, then the images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (fill, rim) in ICONS.items():
        images = [(s, dib(render(s, fill, rim))) for s in SIZES]
        with open(os.path.join(here, name), "wb") as f:
            f.write(ico(images))
        print("wrote", name)


if __name__ == "__main__":
    main()
