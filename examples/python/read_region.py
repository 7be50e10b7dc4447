#!/usr/bin/python3
"""Reads a region of a JPEG 2000 file at a reduced size and writes it as a PGM or PPM file
(two bytes a sample above 8 bits), with the file's description on the way.

    examples/python/read_region.py in.jp2 out.ppm [REDUCE [Y0 Y1 X0 X1]]

The region is in full-resolution coordinates (default: the whole image); REDUCE halves width
and height that many times (default 1).
"""
import sys

import qzjp2


def main(src, dst, reduce="1", *bounds):
    reduce = int(reduce)
    with qzjp2.open(src) as f:
        height, width = f.shape[:2]
        print(f"{src}: {f.format}, {width} x {height}, {f.layers} layer(s), {f.dtype}")
        region = None
        if bounds:
            y0, y1, x0, x1 = map(int, bounds)
            region = ((y0, y1), (x0, x1))
        part = f.read(reduce=reduce, region=region)
        bits = f.info["frames"][0]["bits_per_pixel"]
    if part.ndim == 3 and part.shape[2] not in (1, 3):
        part = part[..., :3] if part.shape[2] == 4 else part[..., 0]  # drop the opacity
    kind = b"P6" if part.ndim == 3 and part.shape[2] == 3 else b"P5"
    top = 255 if part.dtype.itemsize == 1 else 4095 if bits == 12 else 65535
    with open(dst, "wb") as out:
        out.write(b"%s\n%d %d\n%d\n" % (kind, part.shape[1], part.shape[0], top))
        out.write(part.astype(">u2" if top > 255 else "u1").tobytes())
    print(f"{dst}: {part.shape[1]} x {part.shape[0]}")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4, 8):
        sys.exit(__doc__)
    main(*sys.argv[1:])
