"""Dask arrays over files: the blocks tile the reduced image exactly, whatever the sizes,
offsets and chunks; stacks of files; pickling; a cluster of worker processes.

Expected images come from glymur (OpenJPEG's decoding of the same file), never from the
package itself. The files are coded by opj_compress from pictures made here.
"""

import os
import pickle
import subprocess

import numpy as np
import pytest

glymur = pytest.importorskip("glymur")
da = pytest.importorskip("dask.array")

import qzjp2  # noqa: E402
import qzjp2.dask  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "tests", "data", "valid", "reference.jp2")


def picture(h, w, channels, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = (x * 3 + y * 5) % 256
    planes = [(base + 40 * c + rng.integers(0, 24, (h, w))) % 256 for c in range(channels)]
    return np.dstack(planes).astype(np.uint8) if channels > 1 else planes[0].astype(np.uint8)


def write_pnm(path, pic):
    kind = b"P6" if pic.ndim == 3 else b"P5"
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (kind, pic.shape[1], pic.shape[0]))
        f.write(np.ascontiguousarray(pic).tobytes())


def encode(tmp, name, pic, *opts):
    src = os.path.join(tmp, name + (".ppm" if pic.ndim == 3 else ".pgm"))
    out = os.path.join(tmp, name + ".jp2")
    write_pnm(src, pic)
    subprocess.run(["opj_compress", "-i", src, "-o", out, *opts], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def expected(path, reduce=0):
    return glymur.Jp2k(path).read(rlevel=reduce)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp("dask"))
    return {
        # Odd sizes: the last row and column of blocks are short at every reduction.
        "odd": encode(tmp, "odd", picture(389, 517, 3, 1), "-n", "5"),
        # An image off its grid's origin, in tiles that do not start with it: at reduction r
        # its size is ceil((x0 + w) / 2^r) - ceil(x0 / 2^r), not ceil(w / 2^r).
        "offset": encode(tmp, "offset", picture(301, 403, 3, 2), "-d", "5,3", "-T", "1,2",
                         "-t", "96,80", "-n", "4"),
        "grey": encode(tmp, "grey", picture(250, 333, 1, 3), "-d", "7,1", "-n", "4"),
    }


@pytest.mark.parametrize("name,reduce,chunks", [
    ("odd", 0, (100, 130)),
    ("odd", 1, (37, 53)),
    ("odd", 3, (9, 16)),
    ("odd", 4, 2048),
    ("offset", 0, (64, 96)),
    ("offset", 1, (31, 29)),
    ("offset", 2, (10, 17)),
    ("offset", 3, (5, 7)),
    ("grey", 1, (41, 50)),
    ("grey", 3, (4, 5)),
])
def test_blocks_tile_the_reduced_image(files, name, reduce, chunks):
    path = files[name]
    want = expected(path, reduce)
    arr = qzjp2.dask.read(path, reduce=reduce, chunks=chunks)
    assert arr.shape == want.shape and arr.dtype == want.dtype
    got = arr.compute(scheduler="threads")
    np.testing.assert_array_equal(got, want)
    # Each block on its own is the matching crop (the scheduler gives no help here).
    rows, cols = arr.chunks[:2]
    i, j = len(rows) - 1, len(cols) - 1
    y, x = sum(rows[:i]), sum(cols[:j])
    np.testing.assert_array_equal(arr.blocks[i, j].compute(scheduler="sync"),
                                  want[y:y + rows[i], x:x + cols[j]])


def test_component_subset_and_threads(tmp_path):
    # Without the colour transform each codestream component is one channel of the image.
    path = encode(str(tmp_path), "nomct", picture(203, 177, 3, 4), "-mct", "0")
    want = expected(path, 1)
    arr = qzjp2.dask.read(path, reduce=1, chunks=(40, 50), components=[2, 0], threads=2)
    assert arr.shape == want.shape[:2] + (2,)
    np.testing.assert_array_equal(arr.compute(scheduler="threads"), want[..., [2, 0]])


def test_stack_of_files(tmp_path):
    pics = [picture(150, 210, 3, s) for s in range(3)]
    paths = [encode(str(tmp_path), f"s{s}", p, "-n", "3") for s, p in enumerate(pics)]
    arr = qzjp2.dask.read_stack(paths, reduce=1, chunks=(32, 64))
    want = np.stack([expected(p, 1) for p in paths])
    assert arr.shape == want.shape and arr.chunks[0] == (1, 1, 1)
    np.testing.assert_array_equal(arr.compute(scheduler="threads"), want)
    np.testing.assert_array_equal(arr[2].compute(), want[2])

    other = encode(str(tmp_path), "other", picture(151, 210, 3, 9), "-n", "3")
    with pytest.raises(ValueError, match="other"):
        qzjp2.dask.read_stack(paths + [other])


def test_pickled_array_reads_the_same(files):
    arr = qzjp2.dask.read(files["offset"], reduce=1, chunks=(40, 60))
    again = pickle.loads(pickle.dumps(arr))
    np.testing.assert_array_equal(again.compute(scheduler="threads"), expected(files["offset"], 1))
    # The graph holds names and regions, not open files.
    for task in dict(arr.__dask_graph__()).values():
        assert all(isinstance(a, (str, int, tuple, type(None))) or callable(a) for a in task)


@pytest.mark.parametrize("kwargs,error", [
    (dict(chunks=0), ValueError),
    (dict(chunks=(16,)), TypeError),
    (dict(chunks=(16, 1.5)), TypeError),
    (dict(reduce=-1), ValueError),
    (dict(layer="0"), TypeError),
    (dict(plane="alpha"), ValueError),
    (dict(components=[]), ValueError),
    (dict(threads=-1), ValueError),
])
def test_bad_arguments_refused_before_reading(kwargs, error):
    # A path that does not exist: the refusal must come before any open.
    with pytest.raises(error):
        qzjp2.dask.read("/nonexistent/x.jp2", **kwargs)


def test_refusals_come_when_the_array_is_made(files, tmp_path):
    with pytest.raises(TypeError):
        qzjp2.dask.read(open(files["odd"], "rb").read())
    with pytest.raises(TypeError):
        qzjp2.dask.read_stack(files["odd"])
    with pytest.raises(ValueError):
        qzjp2.dask.read_stack([])
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.dask.read(str(tmp_path / "missing.jp2"))
    assert e.value.name == "QZ_ERR_OPEN_FAILED"
    # Five levels: reduction 6 is past them; the library's own refusal, not a wrong array.
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.dask.read(files["odd"], reduce=6)
    assert e.value.name == "QZF_ERR_REDUCE"
    with pytest.raises(qzjp2.Error) as e:
        qzjp2.dask.read(files["odd"], components=[3])
    assert e.value.name == "QZF_ERR_COMPONENT"


def test_file_replaced_after_the_array_is_made(files, tmp_path):
    # A block that no longer fits the array is an error, never a silently wrong block.
    path = str(tmp_path / "moving.jp2")
    with open(files["odd"], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    arr = qzjp2.dask.read(path, chunks=(100, 100))
    with open(files["grey"], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with pytest.raises((ValueError, qzjp2.Error)):
        arr.compute(scheduler="sync")


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    # A corpus photograph repeated to 8192 x 8192, lossy, in 1024 x 1024 tiles (a few MB).
    tmp = str(tmp_path_factory.mktemp("big"))
    pic = glymur.Jp2k(CORPUS)[:]
    reps = (-(-8192 // pic.shape[0]), -(-8192 // pic.shape[1]), 1)
    data = np.tile(pic, reps)[:8192, :8192]
    return encode(tmp, "big", data, "-t", "1024,1024", "-r", "50", "-threads", "4")


def test_local_cluster_reads_a_big_image(big):
    distributed = pytest.importorskip("distributed")
    want = glymur.Jp2k(big)[:]
    arr = qzjp2.dask.read(big, chunks=(1024, 1024))
    assert arr.numblocks == (8, 8, 1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        got = client.compute(arr).result()
        # The workers are other processes: each opened the file itself.
        pids = client.run(os.getpid)
        assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
        # A reduced read through the cluster: blocks of another reduction tile it too.
        small = client.compute(qzjp2.dask.read(big, reduce=3, chunks=(300, 300))).result()
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(small, glymur.Jp2k(big).read(rlevel=3))
