"""cmake --install puts a package under the prefix that imports and reads from there, its
extension finding the prefix's libqzjp2.so."""

import glob
import os
import subprocess
import sys

from conftest import BUILD, data


def test_installed_package_reads(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    found = glob.glob(str(prefix / "**" / "qzjp2" / "__init__.py"), recursive=True)
    assert len(found) == 1, found
    site = os.path.dirname(os.path.dirname(found[0]))
    script = (
        "import qzjp2\n"
        "a = qzjp2.open(%r).read()\n"
        "print(qzjp2.__file__)\n"
        "print(a.shape, a.dtype)\n"
        "print([l.split()[-1] for l in open('/proc/self/maps') if 'libqzjp2.so' in l][0])\n"
        % data("conformance", "file1.jp2"))
    env = dict(os.environ, PYTHONPATH=site)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         env=env, cwd=str(tmp_path)).stdout.decode().splitlines()
    assert out[0].startswith(str(prefix))
    assert out[1] == "(512, 768, 3) uint8"
    assert out[2].startswith(str(prefix)), out[2]
