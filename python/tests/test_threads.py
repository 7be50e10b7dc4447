"""Eight Python threads reading at once get what one thread gets: the reads run without the
GIL, each on its own handle."""

import threading

import numpy as np

import qzjp2
from conftest import data

# Whole reads, reduced reads and regions of three files, from paths and from bytes.
JOBS = [
    (data("valid", "reference.jp2"), dict()),
    (data("valid", "reference.jp2"), dict(reduce=2, region=((100, 2000), (50, 1500)))),
    (data("conformance", "file1.jp2"), dict(threads=2)),
    (data("conformance", "file6.jp2"), dict(reduce=1)),
    (data("conformance", "file9.jp2"), dict(region=((3, 400), (17, 700)))),
    (data("valid", "is_jpx.jp2"), dict(components=[2, 0])),
    (data("conformance", "file7.jp2"), dict(threads=1)),
    ("bytes:" + data("valid", "palettedImage.jp2"), dict()),
]


def read(job):
    path, kwargs = job
    if path.startswith("bytes:"):
        with open(path[6:], "rb") as f:
            source = f.read()
    else:
        source = path
    with qzjp2.open(source) as f:
        return f.read(**kwargs)


def test_eight_threads_read_as_one():
    expected = [read(job) for job in JOBS]
    results = [[None] * len(JOBS) for _ in range(8)]
    errors = []
    start = threading.Barrier(8)

    def worker(t):
        try:
            start.wait()
            for k in range(len(JOBS)):
                i = (k + t) % len(JOBS)  # each thread in another order
                results[t][i] = read(JOBS[i])
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for t in range(8):
        for i, e in enumerate(expected):
            np.testing.assert_array_equal(results[t][i], e)
