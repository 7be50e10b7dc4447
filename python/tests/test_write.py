"""Writing: lossless round trips of every form, read back by glymur (OpenJPEG) and by the
tool; JPX lists and composites layer by layer against the tool's decode; boxes, appends,
extraction, fragmenting; GML against GDAL."""

import os
import subprocess
import warnings

import glymur
import numpy as np
import pytest

import qzjp2
from conftest import data, pattern, run_tool, tool_decode

FORMS = [((37, 53), np.uint8), ((37, 53, 3), np.uint8), ((37, 53, 4), np.uint8),
         ((40, 50), np.uint16), ((40, 50, 3), np.uint16), ((40, 50, 4), np.uint16)]


def glymur_read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return glymur.Jp2k(str(path))[:]


@pytest.mark.parametrize("shape,dtype", FORMS, ids=str)
def test_lossless_round_trip(tmp_path, shape, dtype):
    a = pattern(shape, dtype)
    path = tmp_path / "out.jp2"
    qzjp2.write(path, a, threads=2)
    with qzjp2.open(path) as f:
        assert (f.format, f.shape, f.dtype) == ("jp2", shape, dtype)
        np.testing.assert_array_equal(f.read(), a)
    np.testing.assert_array_equal(glymur_read(path), a)
    np.testing.assert_array_equal(tool_decode(path), a)


def test_lossy_quality_loses_detail_but_keeps_the_form(tmp_path):
    a = np.add.outer(np.arange(64), np.arange(96)).astype(np.uint8)
    a = np.dstack([a, a[::-1], 255 - a])
    qzjp2.write(tmp_path / "lossy.jp2", a, quality=20)
    b = qzjp2.open(tmp_path / "lossy.jp2").read()
    assert b.shape == a.shape and b.dtype == a.dtype
    assert not np.array_equal(a, b)
    assert np.abs(a.astype(int) - b.astype(int)).mean() < 8
    assert os.path.getsize(tmp_path / "lossy.jp2") < a.nbytes


def test_jpx_list_layers_equal_tool_and_frames(tmp_path):
    layers = [pattern((30, 40), np.uint8, 1), pattern((24, 36, 3), np.uint8, 2),
              pattern((20, 20, 4), np.uint16, 3)]
    path = tmp_path / "list.jpx"
    qzjp2.write(path, layers)
    with qzjp2.open(path) as f:
        assert (f.format, f.layers) == ("jpx", 3)
        for i, a in enumerate(layers):
            np.testing.assert_array_equal(f.layer(i), a)
            np.testing.assert_array_equal(tool_decode(path, "--layer", str(i)), a)
        for got, a in zip(f.composite(), layers):
            np.testing.assert_array_equal(got, a)
        two, zero = f.frames([2, 0])
        np.testing.assert_array_equal(two, layers[2])
        np.testing.assert_array_equal(zero, layers[0])
        assert f.info["frames"][1]["width"] == 36
    # One array with jpx=True is a JPX file of one layer.
    qzjp2.write(tmp_path / "one.jpx", layers[1], jpx=True)
    with qzjp2.open(tmp_path / "one.jpx") as f:
        assert (f.format, f.layers) == ("jpx", 1)
        np.testing.assert_array_equal(f.read(), layers[1])


def test_jpx_opacity_planes(tmp_path):
    rgba = pattern((30, 40, 4), np.uint8, 4)
    grey_alpha = pattern((30, 40, 2), np.uint8, 5)
    rgb = pattern((30, 40, 3), np.uint8, 6)
    path = tmp_path / "planes.jpx"
    qzjp2.write(path, [rgba, grey_alpha, rgb], opacity_planes=True)
    with qzjp2.open(path) as f:
        assert f.layers == 3
        # The plane comes back as the last channel, as the tool's decode gives it.
        for i, a in enumerate([rgba, grey_alpha, rgb]):
            np.testing.assert_array_equal(f.layer(i), a)
            np.testing.assert_array_equal(tool_decode(path, "--layer", str(i)), a)
        opacity = f.read(layer=0, plane="opacity")
        np.testing.assert_array_equal(opacity, tool_decode(path, "--layer", "0", "--plane", "opacity"))
        with pytest.raises(qzjp2.NoImageError):
            f.read(layer=2, plane="opacity")


@pytest.mark.parametrize("jpx", [False, True])
def test_xml_and_boxes(tmp_path, jpx):
    path = tmp_path / ("boxes.jpx" if jpx else "boxes.jp2")
    a = pattern((16, 24, 3), np.uint8)
    uuid = bytes(range(16)) + b"uuid data"
    qzjp2.write(path, a, jpx=jpx, xml=["<a>één</a>", b"<b/>"],
                boxes=[("uuid", uuid), ("ipr", b"rights")]
                + ([("mpeg7", b"<Mpeg7/>")] if jpx else []))
    assert run_tool("box", "get", path, "xml", "0").stdout == "<a>één</a>".encode()
    assert run_tool("box", "get", path, "xml", "1").stdout == b"<b/>"
    assert run_tool("box", "get", path, "uuid").stdout == uuid
    assert run_tool("box", "get", path, "ipr").stdout == b"rights"
    if jpx:
        assert run_tool("box", "get", path, "mpeg7").stdout == b"<Mpeg7/>"
    np.testing.assert_array_equal(qzjp2.open(path).read(), a)
    # An appended box follows the others.
    qzjp2.append_box(path, "xml", "<c/>")
    assert run_tool("box", "get", path, "xml", "2").stdout == b"<c/>"
    np.testing.assert_array_equal(qzjp2.open(path).read(), a)


def test_append_and_extract_frames(tmp_path):
    first, second, third = (pattern((20, 30, 3), np.uint8, s) for s in (7, 8, 9))
    path = tmp_path / "frames.jpx"
    qzjp2.write(path, [first], jpx=True)
    qzjp2.append_frames(path, [second, third])
    with qzjp2.open(path) as f:
        assert f.layers == 3
        for i, a in enumerate([first, second, third]):
            np.testing.assert_array_equal(f.layer(i), a)
    out = tmp_path / "extract.jpx"
    qzjp2.extract_frames(path, out, [2, 0])
    with qzjp2.open(out) as f:
        assert f.layers == 2
        got = {tuple(x.ravel()[:8]) for x in f.composite()}
        assert got == {tuple(third.ravel()[:8]), tuple(first.ravel()[:8])}
    # The bytes form gives the same file, from a path or from bytes.
    assert qzjp2.extract_frames(path, None, [2, 0]) == out.read_bytes()
    assert qzjp2.extract_frames(path.read_bytes(), None, [2, 0]) == out.read_bytes()
    with pytest.raises(qzjp2.RequestError) as e:
        qzjp2.extract_frames(path, tmp_path / "bad.jpx", [3])
    assert e.value.name == "QZ_ERR_BAD_PARAMETER"


def test_fragment_moves_a_codestream_out(tmp_path):
    layers = [pattern((20, 30, 3), np.uint8, 10), pattern((20, 30, 3), np.uint8, 11)]
    src = tmp_path / "whole.jpx"
    qzjp2.write(src, layers)
    dst = tmp_path / "fragmented.jpx"
    qzjp2.fragment(src, dst, [(1, "stream1.bin", 100)])
    assert os.path.getsize(dst) < os.path.getsize(src)
    info = qzjp2.open(src).info["boxes"]["Codestreams"][1]
    with open(src, "rb") as f:
        f.seek(info["data_offset"])
        moved = f.read(info["data_length"])
    assert (tmp_path / "stream1.bin").read_bytes()[100:] == moved
    with qzjp2.open(dst) as f:
        assert len(f.info["boxes"]["FragmentTables"]) == 1
        for i, a in enumerate(layers):
            np.testing.assert_array_equal(f.layer(i), a)
    with pytest.raises(ValueError):
        qzjp2.fragment(src, dst, [(1, str(src), 0)])


def gdal_geo_file(folder):
    """A georeferenced file GDAL writes with its GML, and GDAL's own reading of that GML."""
    script = (
        "import sys\n"
        "from osgeo import gdal, osr\n"
        "import numpy as np\n"
        "gdal.UseExceptions()\n"
        "d = gdal.GetDriverByName('GTiff').Create(sys.argv[1] + '/geo.tif', 64, 48, 3, gdal.GDT_Byte)\n"
        "d.SetGeoTransform((440720.0, 30.0, 0.0, 3751320.0, 0.0, -30.0))\n"
        "s = osr.SpatialReference(); s.ImportFromEPSG(32611); d.SetProjection(s.ExportToWkt())\n"
        "for b in range(3):\n"
        "    d.GetRasterBand(b + 1).WriteArray((np.arange(64 * 48).reshape(48, 64) * (b + 1) % 256).astype('uint8'))\n"
        "d = None\n"
        "gdal.Translate(sys.argv[1] + '/geo.jp2', sys.argv[1] + '/geo.tif', format='JP2OpenJPEG',\n"
        "               creationOptions=['GMLJP2=YES', 'GeoJP2=NO'])\n"
        "sys.stdout.write(gdal.Open(sys.argv[1] + '/geo.jp2').GetMetadata('xml:gml.root-instance')[0])\n")
    p = subprocess.run(["/usr/bin/python3", "-c", script, str(folder)], capture_output=True,
                       check=True)
    return folder / "geo.jp2", p.stdout


def gdal_georeference(path):
    script = ("import sys\nfrom osgeo import gdal\ngdal.UseExceptions()\n"
              "d = gdal.Open(sys.argv[1])\nprint(d.GetGeoTransform())\nprint(d.GetProjection())\n")
    return subprocess.run(["/usr/bin/python3", "-c", script, str(path)], capture_output=True,
                          check=True).stdout


def test_gml_equals_gdal_and_appended_gml_is_read_by_gdal(tmp_path):
    geo, root = gdal_geo_file(tmp_path)
    gml = qzjp2.open(geo).gml
    assert gml["gml.root-instance"].rstrip(b"\0").strip() == root.strip()
    # Our own file with GDAL's GML appended is georeferenced for GDAL as GDAL's was.
    ours = tmp_path / "ours.jpx"
    qzjp2.write(ours, qzjp2.open(geo).read(), jpx=True)
    qzjp2.append_gml(ours, {"gml.root-instance": gml["gml.root-instance"]})
    assert qzjp2.open(ours).gml == {"gml.root-instance": gml["gml.root-instance"]}
    assert gdal_georeference(ours) == gdal_georeference(geo)


def test_write_failures(tmp_path):
    a = pattern((8, 8), np.uint8)
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.write(tmp_path / "missing" / "x.jp2", a)
    assert isinstance(e.value, OSError) and e.value.name in ("QZ_ERR_OPEN_FAILED", "QZ_ERR_WRITE_FAILED")
    qzjp2.write(tmp_path / "x.jp2", a)
    with pytest.raises(qzjp2.FormatError) as e:
        qzjp2.append_gml(tmp_path / "x.jp2", {"a": "<a/>"})
    assert e.value.name == "QZ_ERR_WRONG_FORMAT"
    with pytest.raises(qzjp2.OpenError):
        qzjp2.append_box(tmp_path / "none.jp2", "xml", "<a/>")


@pytest.mark.parametrize("call,error", [
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.float32)), TypeError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.int16)), TypeError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4, 5), np.uint8)), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4, 2), np.uint8)), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((0, 4), np.uint8)), ValueError),
    (lambda p: qzjp2.write(p, np.zeros(4, np.uint8)), ValueError),
    (lambda p: qzjp2.write(p, []), ValueError),
    (lambda p: qzjp2.write(p, [[1, 2]]), TypeError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), quality=-1), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), xml="<a/>"), TypeError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), boxes=[("mpeg7", b"x")]), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), boxes=[("jp2c", b"x")]), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), boxes=[("uuid", b"short")]), ValueError),
    (lambda p: qzjp2.write(p, np.zeros((4, 4), np.uint8), jpx=1), TypeError),
    (lambda p: qzjp2.write(12, np.zeros((4, 4), np.uint8)), TypeError),
    (lambda p: qzjp2.append_gml(p, {}), ValueError),
    (lambda p: qzjp2.append_gml(p, [("a", "b")]), TypeError),
    (lambda p: qzjp2.extract_frames(p, None, []), ValueError),
    (lambda p: qzjp2.extract_frames(p, None, [-1]), ValueError),
    (lambda p: qzjp2.fragment(p, p, []), ValueError),
    (lambda p: qzjp2.fragment(p, p, [(0, 5, 0)]), TypeError),
])
def test_bad_write_arguments(tmp_path, call, error):
    target = tmp_path / "x.jpx"
    with pytest.raises(error) as e:
        call(target)
    assert not isinstance(e.value, qzjp2.Error)
    assert not target.exists()
