"""The scripts of examples/python run as a user runs them, against glymur's reading of the
same files."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

glymur = pytest.importorskip("glymur")

import qzjp2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples", "python")
REFERENCE = os.path.join(HERE, "..", "..", "tests", "data", "valid", "reference.jp2")


def run(script, *args):
    env = dict(os.environ)
    package = os.path.dirname(os.path.dirname(os.path.abspath(qzjp2.__file__)))
    env["PYTHONPATH"] = package + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("name,reduce,bounds,area", [
    # Rows 1000:1601 at half resolution are 500:801, columns 333:1000 are 167:500.
    ("valid/reference.jp2", "1", ["1000", "1601", "333", "1000"], (500, 167, 801, 500)),
    ("conformance/file6.jp2", "2", [], None),   # 12-bit grey
])
def test_read_region(tmp_path, name, reduce, bounds, area):
    from conftest import data, parse_pnm
    src, dst = data(*name.split("/")), str(tmp_path / "part.pnm")
    out = run("read_region.py", src, dst, reduce, *bounds)
    want = glymur.Jp2k(src).read(rlevel=int(reduce))
    if area:
        want = want[area[0]:area[2], area[1]:area[3]]
    assert f"{dst}: {want.shape[1]} x {want.shape[0]}" in out
    with open(dst, "rb") as f:
        raw = f.read()
    np.testing.assert_array_equal(parse_pnm(raw), want)
    assert raw.split(b"\n")[2] == (b"4095" if "file6" in name else b"255")


def test_dask_big(tmp_path):
    out = run("dask_big.py", REFERENCE)
    reduced = glymur.Jp2k(REFERENCE).read(rlevel=2).astype(np.float64)
    means = [float(m) for m in re.search(r"channel means: (.*)", out).group(1).split()]
    np.testing.assert_allclose(means, reduced.mean(axis=(0, 1)), rtol=0, atol=1e-6)
    thumb = reduced[::8, ::8]
    assert f"thumbnail: {thumb.shape[1]} x {thumb.shape[0]}" in out
