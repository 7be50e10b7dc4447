"""Finds the build tree (QZJP2_BUILD, default ../../build from here), puts its package first
on the path, and gives the tests the tool, the test data and an independent PAM reader."""

import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("QZJP2_BUILD", os.path.join(SOURCE, "build")))
PACKAGE = os.path.join(BUILD, "python")
TOOL = os.path.join(BUILD, "bin", "qzjp2")
DATA = os.path.join(SOURCE, "tests", "data")

if not os.path.isfile(os.path.join(PACKAGE, "qzjp2", "__init__.py")):
    raise pytest.UsageError("no package at %s: build first, or set QZJP2_BUILD" % PACKAGE)
sys.path.insert(0, PACKAGE)


def data(*parts):
    return os.path.join(DATA, *parts)


def run_tool(*args, check=True):
    """The tool's exit status, stdout and stderr."""
    p = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True)
    if check and p.returncode != 0:
        raise AssertionError("qzjp2 %s failed: %s" % (" ".join(map(str, args)),
                                                      p.stderr.decode(errors="replace")))
    return p


def parse_pnm(raw):
    """A PAM, PGM or PPM image as H x W or H x W x C, uint8 or uint16 (big-endian samples)."""
    if raw.startswith(b"P7\n"):
        end = raw.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in raw[3:end].split(b"\n")
                      if b" " in line)
        w, h = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        depth, maxval = int(fields[b"DEPTH"]), int(fields[b"MAXVAL"])
    elif raw[:2] in (b"P5", b"P6"):
        tokens, at = [], 2
        while len(tokens) < 3:
            while raw[at:at + 1].isspace():
                at += 1
            start = at
            while not raw[at:at + 1].isspace():
                at += 1
            tokens.append(int(raw[start:at]))
        w, h, maxval = tokens
        end = at + 1
        depth = 1 if raw[:2] == b"P5" else 3
    else:
        raise ValueError("not a PAM, PGM or PPM image")
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype("u1")
    pixels = np.frombuffer(raw, dtype=dtype, count=w * h * depth, offset=end)
    pixels = pixels.astype(np.uint16 if maxval > 255 else np.uint8)
    return pixels.reshape((h, w, depth) if depth > 1 else (h, w))


def tool_decode(path, *options):
    """The image `qzjp2 decode` writes, read back from its PAM."""
    p = run_tool("decode", path, "-", "--format", "pam", *options)
    return parse_pnm(p.stdout)


@pytest.fixture
def tool():
    return run_tool


def write_png(path, pixels):
    """A PNG of an H x W (grey) or H x W x C (grey and alpha, RGB, RGBA) uint8 or uint16 array."""
    import struct
    import zlib
    pixels = np.asarray(pixels)
    h, w = pixels.shape[:2]
    channels = pixels.shape[2] if pixels.ndim == 3 else 1
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    depth = 16 if pixels.dtype == np.uint16 else 8
    rows = pixels.astype(">u2" if depth == 16 else "u1").reshape(h, -1)
    raw = b"".join(b"\0" + rows[y].tobytes() for y in range(h))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pattern(shape, dtype=np.uint8, seed=0):
    """Samples that use the whole range of the type, differently in every channel."""
    rng = np.random.default_rng(seed)
    top = 65536 if dtype == np.uint16 else 256
    return rng.integers(0, top, size=shape, dtype=np.int64).astype(dtype)


# Under scripts/test.sh (QZJP2_NO_SKIPS=1) a skipped test fails the run: the setup provides
# everything the tests need, so a skip means something is missing.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _skipped and os.environ.get("QZJP2_NO_SKIPS") == "1" and session.exitstatus == 0:
        session.exitstatus = 1
        sys.stderr.write("skipped tests fail this run: %s\n" % ", ".join(_skipped))
