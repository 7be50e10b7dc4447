#!/usr/bin/python3
"""The Python figures of the benchmark: the package's reads against glymur's, and a Dask
read of a large image against one whole read. qzjp2-bench runs it as its area `python` and
holds the figures to their targets; it runs on its own too:

    bench/python_bench.py --package build/python --threads 8 --big FILE

Prints one "name: value" line per figure and context line. Every figure is measured in this
run with the same threads on both sides; times are medians of the repetitions' ratios, the
two sides back to back in alternating order. Peak memory is the growth of the peak resident
size of a fresh process over its peak once the modules are imported, median of three.

The photograph is a corpus picture repeated to 5184 x 2912 and coded by OpenJPEG (through
glymur) at 20:1 in one tile; its figures run --threads threads on both sides. The large image
(--big) is a 16384 x 16384 RGB file in 1024 x 1024 tiles: the Dask read of it in 2048 x 2048
blocks, on eight workers of the threaded scheduler with one decoding thread a block, against
the package's whole read on eight threads (OpenJPEG's own whole read, through glymur, takes
about as long). Without one the Dask figure is not measured.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PHOTO_SHAPE = (2912, 5184)


def line(name, value, fmt="%.3f"):
    print(f"{name}: {fmt % value}", flush=True)


def peak_kb():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmHWM:"):
                return int(row.split()[1])
    return -1


def make_photo(path, corpus):
    import glymur
    import numpy as np
    pic = glymur.Jp2k(corpus)[:]
    h, w = PHOTO_SHAPE
    reps = (-(-h // pic.shape[0]), -(-w // pic.shape[1]), 1)
    data = np.ascontiguousarray(np.tile(pic, reps)[:h, :w])
    glymur.Jp2k(path, data=data, cratios=[20])
    return data.shape


def read_qz(path, threads, reduce=0):
    import qzjp2
    with qzjp2.open(path) as f:
        return f.read(reduce=reduce, threads=threads)


def read_glymur(path, threads, reduce=0):
    import glymur
    glymur.set_option("lib.num_threads", threads)
    step = 1 << reduce
    return glymur.Jp2k(path)[::step, ::step]


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def versus(reps, a, b):
    """Median of the ratios a/b over the repetitions, and each side's median seconds."""
    ratios, ta, tb = [], [], []
    for i in range(reps):
        if i % 2 == 0:
            sa, _ = timed(a)
            sb, _ = timed(b)
        else:
            sb, _ = timed(b)
            sa, _ = timed(a)
        ratios.append(sa / sb)
        ta.append(sa)
        tb.append(sb)
    return statistics.median(ratios), statistics.median(ta), statistics.median(tb)


def child_peak(side, path, threads, package):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, path,
                          str(threads), "--package", package],
                         check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def child(side, path, threads):
    import numpy  # noqa: F401  (both sides need it; imported before the base is taken)
    if side == "qzjp2":
        import qzjp2  # noqa: F401
        fn = read_qz
    else:
        import glymur
        glymur.set_option("lib.num_threads", threads)
        fn = read_glymur
    base = peak_kb()
    arr = fn(path, threads)
    grown = peak_kb() - base
    if arr.size == 0:
        return 3
    print(grown)
    return 0


def photo_figures(args, photo):
    import numpy as np
    t = args.threads
    same = np.array_equal(read_qz(photo, t), read_glymur(photo, t))
    line("python_read_pixels_match_glymur", 1 if same else 0, "%.0f")
    v, ta, tb = versus(args.reps, lambda: read_qz(photo, t), lambda: read_glymur(photo, t))
    line("python_read_vs_glymur", v)
    line("python_read_qzjp2_ms", ta * 1e3, "%.1f")
    line("python_read_glymur_ms", tb * 1e3, "%.1f")

    qz, gl = [], []
    for _ in range(3):
        qz.append(child_peak("qzjp2", photo, t, args.package))
        gl.append(child_peak("glymur", photo, t, args.package))
    mq, mg = statistics.median(qz), statistics.median(gl)
    line("python_read_peak_memory_vs_glymur", mq / mg)
    line("python_read_peak_mb", mq / 1024, "%.1f")
    line("python_read_glymur_peak_mb", mg / 1024, "%.1f")

    same = np.array_equal(read_qz(photo, t, 3), read_glymur(photo, t, 3))
    line("python_reduce3_pixels_match_glymur", 1 if same else 0, "%.0f")
    v, ta, tb = versus(args.reps, lambda: read_qz(photo, t, 3), lambda: read_glymur(photo, t, 3))
    line("python_reduce3_vs_glymur", v)
    line("python_reduce3_qzjp2_ms", ta * 1e3, "%.1f")
    line("python_reduce3_glymur_ms", tb * 1e3, "%.1f")


def dask_figure(args):
    import dask
    import numpy as np
    import qzjp2.dask
    workers = 8

    def by_dask():
        arr = qzjp2.dask.read(args.big, chunks=(2048, 2048))
        return arr.compute(scheduler="threads", num_workers=workers)

    def whole():
        return read_qz(args.big, workers)

    with dask.config.set(scheduler="threads"):
        same = np.array_equal(by_dask(), whole())
        line("dask_read_pixels_match_whole_read", 1 if same else 0, "%.0f")
        v, ta, tb = versus(max(1, min(args.reps, 3)), by_dask, whole)
    line("dask_read_vs_whole_read", v)
    line("dask_read_s", ta, "%.2f")
    line("whole_read_8_threads_s", tb, "%.2f")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--package", default=os.path.join(HERE, "..", "build", "python"),
                   help="the folder holding the built package qzjp2")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--reps", type=int, default=9)
    p.add_argument("--corpus", default=os.path.join(HERE, "..", "tests", "data", "valid",
                                                    "reference.jp2"))
    p.add_argument("--big", help="a 16384 x 16384 RGB file in 1024 x 1024 tiles")
    p.add_argument("--scratch", help="folder for the photograph (default: a temporary one)")
    p.add_argument("--child", nargs=3, metavar=("SIDE", "FILE", "THREADS"),
                   help=argparse.SUPPRESS)
    args = p.parse_args()
    sys.path.insert(0, os.path.abspath(args.package))
    if args.child:
        return child(args.child[0], args.child[1], int(args.child[2]))
    if args.threads < 1 or args.reps < 1:
        p.error("--threads and --reps are at least 1")

    with tempfile.TemporaryDirectory(dir=args.scratch) as tmp:
        photo = os.path.join(tmp, "photo.jp2")
        t0 = time.perf_counter()
        make_photo(photo, args.corpus)
        line("python_photo_making_s", time.perf_counter() - t0, "%.1f")
        line("python_photo_bytes", os.path.getsize(photo), "%.0f")
        photo_figures(args, photo)
    if args.big:
        dask_figure(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
