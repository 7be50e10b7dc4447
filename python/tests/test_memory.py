"""Arrays over the library's bitmaps: the common forms are not copied, and every bitmap is
freed when the last array over it goes."""

import gc
import shutil

import numpy as np

import qzjp2
from qzjp2 import _qzjp2
from conftest import data


def live_bitmaps():
    gc.collect()
    return _qzjp2._kernel_stats()["live_bitmaps"]


def test_common_forms_are_arrays_over_the_decoded_bitmap():
    # 768 x 3 bytes a row: no padding, so the bitmap's rows are the array's.
    before = live_bitmaps()
    a = qzjp2.open(data("conformance", "file1.jp2")).read()
    assert not a.flags["OWNDATA"] and type(a.base).__name__ == "PyCapsule"
    assert live_bitmaps() == before + 1
    view = a[10:20]
    del a
    assert live_bitmaps() == before + 1  # the view keeps it
    del view
    assert live_bitmaps() == before


def test_no_bitmap_outlives_its_arrays():
    before = live_bitmaps()
    # Forms packed in place, forms written into new arrays, composites, failures.
    arrays = [
        qzjp2.open(data("conformance", "file6.jp2")).read(),          # 12-bit grey
        qzjp2.open(data("conformance", "file9.jp2")).read(),          # palette
        qzjp2.open(data("conformance", "file4.jp2"))[3:101:2, 5:99:2],  # padded rows
        qzjp2.open(data("valid", "is_jpx.jp2")).read(components=[0, 2]),
    ]
    arrays += qzjp2.open(data("conformance", "file7.jp2")).composite()
    try:
        qzjp2.open(data("conformance", "file1.jp2")).read(plane="opacity")
    except qzjp2.NoImageError:
        pass
    assert live_bitmaps() > before
    del arrays
    assert live_bitmaps() == before


def test_paths_are_utf8(tmp_path):
    path = tmp_path / "été ü 图.jp2"
    shutil.copy(data("conformance", "file4.jp2"), path)
    np.testing.assert_array_equal(qzjp2.open(path).read(),
                                  qzjp2.open(data("conformance", "file4.jp2")).read())
    assert qzjp2.open(path).info["format"] == 163


def test_writes_and_descriptions_leave_nothing(tmp_path):
    from conftest import pattern
    stats = lambda: {k: v for k, v in _qzjp2._kernel_stats().items()  # noqa: E731
                     if k in ("live_bitmaps", "live_lists", "live_caller_blocks")}
    gc.collect()
    before = stats()
    path = tmp_path / "a.jpx"
    qzjp2.write(path, [pattern((20, 30, 4), np.uint8), pattern((20, 30), np.uint16)],
                opacity_planes=True, xml=["<a/>"])
    qzjp2.write(tmp_path / "b.jpx", [pattern((8, 8), np.uint8)] * 2)
    qzjp2.append_frames(path, [pattern((20, 30, 3), np.uint8)])
    qzjp2.extract_frames(path, None, [0, 2])
    qzjp2.append_gml(path, {"doc": "<gml/>"})
    f = qzjp2.open(path)
    f.info, f.boxes, f.gml
    for bad in (lambda: qzjp2.write(tmp_path / "no" / "x.jp2", pattern((8, 8), np.uint8)),
                lambda: qzjp2.extract_frames(path, None, [9])):
        try:
            bad()
        except qzjp2.Error:
            pass
    del f
    gc.collect()
    assert stats() == before
