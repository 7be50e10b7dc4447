"""Failures: each family of statuses raises its class with its status; bad arguments raise
TypeError or ValueError before the library is asked; damaged files never crash."""

import errno
import os
import struct

import numpy as np
import pytest

import qzjp2
from conftest import data

FILE1 = data("conformance", "file1.jp2")


@pytest.mark.parametrize("source,cls,name", [
    ("/nonexistent/file.jp2", qzjp2.OpenError, "QZ_ERR_OPEN_FAILED"),
    (data("malformed", "empty.jp2"), qzjp2.FormatError, None),
    (data("malformed", "is_jpeg.jp2"), qzjp2.FormatError, None),
    (data("malformed", "is_codestream.jp2"), qzjp2.FormatError, None),
    (b"not a JPEG 2000 file at all", qzjp2.FormatError, None),
])
def test_open_failures(source, cls, name):
    with pytest.raises(cls) as e:
        qzjp2.open(source).read()
    assert isinstance(e.value, qzjp2.Error)
    assert qzjp2.errors.STATUS_NAMES[e.value.status] == e.value.name
    assert e.value.detail is None
    if name:
        assert e.value.name == name
    assert e.value.name in str(e.value) and str(e.value.status) in str(e.value)


def test_open_error_is_os_error():
    with pytest.raises(OSError):
        qzjp2.open("/nonexistent/file.jp2")


@pytest.mark.parametrize("kwargs,name", [
    (dict(region=((600, 700), (0, 10))), "QZF_ERR_REGION"),     # wholly below the image
    (dict(reduce=9), "QZF_ERR_REDUCE"),                        # the file has 5 levels
    (dict(components=[3]), "QZF_ERR_COMPONENT"),
    (dict(plane="opacity"), "QZ_ERR_NO_IMAGE"),                # no opacity plane
])
def test_requests_the_file_cannot_meet(kwargs, name):
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.open(FILE1).read(**kwargs)
    assert e.value.name == name
    assert e.value.status == {v: k for k, v in qzjp2.errors.STATUS_NAMES.items()}[name]


def test_cut_file_is_invalid_data():
    with open(FILE1, "rb") as f:
        raw = f.read()
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.open(raw[:len(raw) // 3]).read()
    assert isinstance(e.value, (qzjp2.InvalidDataError, qzjp2.FormatError))


@pytest.mark.parametrize("kwargs,error", [
    (dict(layer=1), ValueError),
    (dict(layer=-1), ValueError),
    (dict(layer=True), TypeError),
    (dict(layer=0.0), TypeError),
    (dict(reduce=-1), ValueError),
    (dict(reduce=33), ValueError),
    (dict(reduce="1"), TypeError),
    (dict(region=((10, 10), (0, 5))), ValueError),
    (dict(region=((10, 5), (0, 5))), ValueError),
    (dict(region=((-1, 5), (0, 5))), ValueError),
    (dict(region=(0, 5, 0, 5)), TypeError),
    (dict(region=((0, 5.5), (0, 5))), TypeError),
    (dict(components=[]), ValueError),
    (dict(components=[0, 1, 2, 0, 1]), ValueError),
    (dict(components=[-1]), ValueError),
    (dict(components="0"), TypeError),
    (dict(components=5), TypeError),
    (dict(plane="alpha"), ValueError),
    (dict(plane=None), TypeError),
    (dict(threads=-1), ValueError),
    (dict(threads=1.5), TypeError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error) as e:
        qzjp2.open(FILE1).read(**kwargs)
    assert not isinstance(e.value, qzjp2.Error)


@pytest.mark.parametrize("source,error", [(12, TypeError), (None, TypeError),
                                          (np.zeros((4, 4), np.uint8)[:, ::2], ValueError)])
def test_bad_sources(source, error):
    with pytest.raises(error):
        qzjp2.open(source)


@pytest.mark.parametrize("name", sorted(os.listdir(data("malformed"))))
def test_damaged_files_fail_cleanly(name):
    # A status or an image, never a crash; slicing and bytes take the same paths.
    path = data("malformed", name)
    try:
        with qzjp2.open(path) as f:
            a = f.read()
            assert a.shape[2:] == f.shape[2:] and a.dtype == f.dtype
            f[::2, ::2]
    except qzjp2.Error as e:
        assert e.status < 0 and e.name.startswith(("QZ_", "QZF_"))


def _box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def _external_jpx(location):
    """A JPX file whose one codestream lies at `location`, as a fragment table names it."""
    head = _box(b"jP  ", b"\r\n\x87\n") + _box(b"ftyp", b"jpx \0\0\0\0jpx jp2 ")
    jp2h = _box(b"jp2h", _box(b"ihdr", struct.pack(">IIHBBBB", 8, 8, 3, 7, 7, 0, 0))
                + _box(b"colr", struct.pack(">BBBI", 1, 0, 0, 16)))
    dtbl = _box(b"dtbl", struct.pack(">H", 1)
                + _box(b"url ", b"\0\0\0\0" + location.encode() + b"\0"))
    ftbl = _box(b"ftbl", _box(b"flst", struct.pack(">HQIH", 1, 0, 1000, 1)))
    return head + jp2h + dtbl + ftbl, len(head + jp2h + dtbl)


def test_detail_names_a_missing_external_file(tmp_path):
    missing = str(tmp_path / "gone" / "part.j2c")
    jpx, ftbl_at = _external_jpx(missing)
    for source in (jpx, _write(tmp_path / "a.jpx", jpx)):
        with pytest.raises(qzjp2.OpenError) as e:
            qzjp2.open(source).read()
        assert e.value.detail == ("in box ftbl at %d: opening external file %s: %s"
                                  % (ftbl_at, missing, os.strerror(errno.ENOENT)))


def _write(path, data):
    path.write_bytes(data)
    return str(path)
