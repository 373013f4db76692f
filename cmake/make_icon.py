#!/usr/bin/env python3
"""Renders the launcher's SVG mark at each icon size and packs the images into one .ico.

    make_icon.py --rsvg RSVG-CONVERT --out FILE.ico SOURCE.svg SIZE...

Every size below 256 is stored as a 32-bit bitmap with its AND mask, the form every part of
Windows reads; 256 is stored as PNG, which is what Explorer expects at that size. The output
depends only on the SVG and the renderer: no time stamps, no paths.
"""
import argparse
import struct
import subprocess
import sys
import zlib


def render(rsvg, svg, size):
    return subprocess.run([rsvg, "--format=png", "-w", str(size), "-h", str(size), svg],
                          check=True, stdout=subprocess.PIPE).stdout


def png_rgba(data):
    """Decodes the 8-bit RGBA (or RGB) non-interlaced PNG the renderer writes into rows of RGBA."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG form: depth {depth}, colour type {colour}, interlace {interlace}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                raise ValueError(f"unknown PNG filter {kind}")
        prev = line
        if channels == 3:
            line = bytearray(b for j in range(width) for b in (*line[3 * j:3 * j + 3], 255))
        rows.append(bytes(line))
    return width, height, rows


def dib(width, height, rows):
    """A BITMAPINFOHEADER image of twice the height (colour, then mask), rows bottom up."""
    colour = b"".join(
        bytes(b for j in range(width) for b in (row[4 * j + 2], row[4 * j + 1], row[4 * j], row[4 * j + 3]))
        for row in reversed(rows))
    mask_stride = ((width + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for j in range(width):
            if row[4 * j + 3] == 0:
                bits[j // 8] |= 0x80 >> (j % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + bytes(mask)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rsvg", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("svg")
    parser.add_argument("sizes", nargs="+", type=int)
    args = parser.parse_args()

    images = []
    for size in sorted(set(args.sizes)):
        if not 1 <= size <= 256:
            sys.exit(f"make_icon.py: size {size} is outside 1..256")
        png = render(args.rsvg, args.svg, size)
        width, height, rows = png_rgba(png)
        if (width, height) != (size, size):
            sys.exit(f"make_icon.py: the renderer made {width}x{height} for {size}")
        images.append((size, png if size == 256 else dib(width, height, rows)))

    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
