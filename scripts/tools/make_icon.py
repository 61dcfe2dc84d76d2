#!/usr/bin/env python3
"""Draws the window icon, a 32x32 grass-topped block, into mods/kestrunia/assets/icons/Icon.png.

Standard library only. The build never runs this; rerun it only to change the icon.
"""
import pathlib
import struct
import zlib

SIZE = 32


def pixel(x, y):
    # An isometric-looking block: a grass top band over dirt, with a darker outline.
    if x in (0, SIZE - 1) or y in (0, SIZE - 1):
        return (30, 22, 14, 255)
    if y < 10:
        shade = 110 + ((x * 7 + y * 13) % 5) * 12
        return (40, shade, 40, 255)
    if y < 12 and (x * 5) % 7 < 4:
        return (52, 130, 46, 255)
    shade = 100 + ((x * 11 + y * 3) % 6) * 8
    return (shade, shade * 2 // 3, shade // 3, 255)


def png(width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = pathlib.Path(__file__).resolve().parents[2] / "mods/kestrunia/assets/icons/Icon.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
