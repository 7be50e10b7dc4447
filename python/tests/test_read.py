"""Reading: arrays against the tool's decode and glymur, slicing against OpenJPEG's reduced
and area decodes (through glymur), the form of the arrays, bytes sources."""

import os
import warnings

import numpy as np
import pytest

import qzjp2
from conftest import data, tool_decode

import glymur  # noqa: E402  (setup.sh installs it; a missing oracle fails)

# Files OpenJPEG decodes to the samples the library gives: no colour conversion involved.
GLYMUR_FILES = [
    ("conformance", "file1.jp2"),   # sRGB
    ("conformance", "file4.jp2"),   # grey
    ("conformance", "file6.jp2"),   # 12-bit grey
    ("conformance", "file7.jp2"),   # 16-bit RGB, a JPX brand
    ("conformance", "file8.jp2"),   # grey, XML boxes
    ("conformance", "file9.jp2"),   # palette
    ("valid", "palettedImage.jp2"),
    ("valid", "is_jpx.jp2"),
    ("valid", "reference.jp2"),
]
# Every corpus file that reads, against the tool.
TOOL_FILES = GLYMUR_FILES + [("conformance", n) for n in ("file2.jp2", "file3.jp2", "file5.jp2")]


def glymur_read(path, key=np.s_[:]):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return glymur.Jp2k(path)[key]


@pytest.mark.parametrize("folder,name", GLYMUR_FILES)
def test_read_equals_glymur(folder, name):
    path = data(folder, name)
    with qzjp2.open(path) as f:
        a = f.read()
        assert a.shape == f.shape and a.dtype == f.dtype
    g = glymur_read(path)
    assert a.dtype == g.dtype and a.shape == g.shape
    np.testing.assert_array_equal(a, g)
    assert a.flags["C_CONTIGUOUS"] and a.flags["WRITEABLE"]


@pytest.mark.parametrize("folder,name", TOOL_FILES)
def test_read_equals_tool_decode(folder, name):
    path = data(folder, name)
    a = qzjp2.open(path).read()
    np.testing.assert_array_equal(a, tool_decode(path))


def test_bytes_and_path_read_alike():
    path = data("conformance", "file9.jp2")
    with open(path, "rb") as fh:
        raw = fh.read()
    by_path = qzjp2.open(path).read()
    for source in (raw, bytearray(raw), memoryview(raw), np.frombuffer(raw, np.uint8)):
        with qzjp2.open(source) as f:
            assert f.format == "jp2" and f.layers == 1
            np.testing.assert_array_equal(f.read(), by_path)
            np.testing.assert_array_equal(f[::2, 100:300:2], qzjp2.open(path)[::2, 100:300:2])


def test_description():
    with qzjp2.open(data("conformance", "file6.jp2")) as f:
        assert (f.format, f.layers, f.shape, f.dtype) == ("jp2", 1, (512, 768), np.uint16)
        assert f.read().max() < 4096  # the file's 12 bits, not shifted up
    with qzjp2.open(data("conformance", "file7.jp2")) as f:
        assert (f.format, f.shape, f.dtype) == ("jpx", (640, 480, 3), np.uint16)
    f = qzjp2.open(data("conformance", "file1.jp2"))
    f.close()
    assert f.closed
    with pytest.raises(ValueError):
        f.read()


# Slices as glymur's slicing asks OpenJPEG for them: a reduction and a decode area.
SLICES = [
    np.s_[::2, ::2],
    np.s_[::8, ::8],
    np.s_[10:100, 33:301],
    np.s_[11:301:4, 7:501:4],
    np.s_[1:2, 767:768],
    np.s_[100:, :200],
    np.s_[::32, ::32],
    np.s_[255:257:2, 383:385:2],
]


@pytest.mark.parametrize("name", ["file1.jp2", "file6.jp2", "file9.jp2"])
@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slices_equal_openjpeg(name, key):
    path = data("conformance", name)
    a = qzjp2.open(path)[key]
    g = glymur_read(path, key)
    assert a.shape == g.shape
    np.testing.assert_array_equal(a, g)


def test_slice_forms_map_to_read():
    path = data("conformance", "file1.jp2")
    f = qzjp2.open(path)
    whole = f.read()
    # Bounds clip as NumPy's do; indices beyond the first two apply to the array read.
    np.testing.assert_array_equal(f[-100:, -50:], whole[-100:, -50:])
    np.testing.assert_array_equal(f[-10000:20, 700:10000], whole[:20, 700:])
    np.testing.assert_array_equal(f[:], whole)
    np.testing.assert_array_equal(f[...], whole)
    np.testing.assert_array_equal(f[5:9, :, 1], whole[5:9, :, 1])
    np.testing.assert_array_equal(f[::4, ::4], f.read(reduce=2))
    np.testing.assert_array_equal(f[100:200:2, 50:90:2],
                                  f.read(reduce=1, region=((100, 200), (50, 90))))


@pytest.mark.parametrize("key,error", [
    (np.s_[5:5, :], ValueError),       # empty
    (np.s_[600:700, :], ValueError),   # empty once clipped
    (np.s_[::2, ::4], ValueError),     # steps differ
    (np.s_[::3, ::3], ValueError),     # not a power of two
    (np.s_[::-1, ::-1], ValueError),
    (np.s_[5, :], TypeError),
    (np.s_["a":, :], TypeError),
])
def test_bad_slices(key, error):
    with pytest.raises(error):
        qzjp2.open(data("conformance", "file1.jp2"))[key]


def test_region_and_reduce_equal_tool():
    path = data("conformance", "file1.jp2")
    f = qzjp2.open(path)
    a = f.read(reduce=1, region=((17, 301), (40, 555)))
    np.testing.assert_array_equal(a, tool_decode(path, "--reduce", "1", "--region", "40,17,515,284"))
    # A region crossing an edge is clipped.
    np.testing.assert_array_equal(f.read(region=((500, 900), (700, 900))), f.read()[500:, 700:])


def test_components_equal_tool():
    path = data("conformance", "file1.jp2")
    f = qzjp2.open(path)
    for comps in ([1], [2, 1, 0], [0, 2]):
        a = f.read(components=comps)
        expected = tool_decode(path, "--components", ",".join(map(str, comps)))
        if len(comps) == 2:  # the tool writes the two in red and green of RGBA
            expected = expected[:, :, :2]
        np.testing.assert_array_equal(a, expected)
    whole = f.read()
    np.testing.assert_array_equal(f.read(components=[0, 2]), whole[:, :, [0, 2]])
    np.testing.assert_array_equal(f.read(components=[2]), f.read()[:, :, 2])


@pytest.mark.parametrize("shape,dtype", [((37, 53, 2), np.uint8), ((40, 64, 4), np.uint16),
                                         ((33, 45), np.uint16)])
def test_files_of_openjpeg_encoder(tmp_path, shape, dtype):
    # Grey with alpha, RGBA at 16 bits and 16-bit grey, coded losslessly by OpenJPEG.
    import subprocess
    from conftest import pattern, write_png
    pixels = pattern(shape, dtype)
    write_png(tmp_path / "in.png", pixels)
    subprocess.run(["opj_compress", "-i", str(tmp_path / "in.png"), "-o", str(tmp_path / "out.jp2")],
                   check=True, capture_output=True)
    with qzjp2.open(tmp_path / "out.jp2") as f:
        assert f.shape == shape and f.dtype == dtype
        np.testing.assert_array_equal(f.read(), pixels)
        np.testing.assert_array_equal(f[1:20, 3:30], pixels[1:20, 3:30])
