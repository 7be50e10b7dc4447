#!/usr/bin/python3
"""Other readers and writers of JP2 files, for the interoperability tests.

make DIR   Pillow writes, into DIR, a grey image with opacity (la.jp2), an RGB image with
           opacity (rgba.jp2), an RGB image (rgb.jp2) and the same image as YCbCr
           (ycc.jp2), each with its samples as raw bytes beside it (NAME.raw, rows of
           interleaved channels: L A, R G B A, R G B, Y Cb Cr).
read FILE  How Pillow, glymur and GDAL see a file: one line each,
           "pillow MODE", "glymur CHANNELS", "gdal BANDS PALETTE COLOURINTERP".
"""
import sys
import warnings

warnings.simplefilter('ignore')

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

W, H = 23, 11


def pattern(channels, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(H, W, channels), dtype=np.uint8)


def make(out):
    la = pattern(2, 1)
    la[0, 0, 1], la[0, 1, 1] = 0, 255  # both ends of the opacity
    Image.fromarray(la, 'LA').save(out + '/la.jp2')
    la.tofile(out + '/la.raw')
    rgba = pattern(4, 2)
    Image.fromarray(rgba, 'RGBA').save(out + '/rgba.jp2')
    rgba.tofile(out + '/rgba.raw')
    rgb = pattern(3, 3)
    Image.fromarray(rgb, 'RGB').save(out + '/rgb.jp2')
    rgb.tofile(out + '/rgb.raw')
    ycc = Image.fromarray(rgb, 'RGB').convert('YCbCr')
    ycc.save(out + '/ycc.jp2')
    np.asarray(ycc).tofile(out + '/ycc.raw')


def read(path):
    print('pillow', Image.open(path).mode)
    import glymur
    a = glymur.Jp2k(path)[:]
    print('glymur', 1 if a.ndim == 2 else a.shape[2])
    from osgeo import gdal
    gdal.UseExceptions()
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    print('gdal', ds.RasterCount, 1 if band.GetColorTable() is not None else 0,
          gdal.GetColorInterpretationName(band.GetColorInterpretation()))


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'make':
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == 'read':
        read(sys.argv[2])
    else:
        sys.exit(__doc__)
