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


def test_dask_big(tmp_path):
    out = run("dask_big.py", REFERENCE)
    reduced = glymur.Jp2k(REFERENCE).read(rlevel=2).astype(np.float64)
    means = [float(m) for m in re.search(r"channel means: (.*)", out).group(1).split()]
    np.testing.assert_allclose(means, reduced.mean(axis=(0, 1)), rtol=0, atol=1e-6)
    thumb = reduced[::8, ::8]
    assert f"thumbnail: {thumb.shape[1]} x {thumb.shape[0]}" in out
