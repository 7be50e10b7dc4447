"""Dask arrays over JPEG 2000 files, read block by block.

    import qzjp2.dask
    arr = qzjp2.dask.read("big.jp2", reduce=2, chunks=(2048, 2048))
    thumb = arr[::4, ::4].compute()

Every block of the array is one region read. The graph holds only the path and each block's
region, never an open file, so the array pickles and each worker opens the file itself.
Chunks are given in the grid of the reduced image; each block's region is taken back to
full-resolution coordinates so that the blocks tile the reduced image exactly.
"""

import os
import uuid

import dask.array as _da
import numpy as _np

import qzjp2 as _qz

__all__ = ["read", "read_stack"]


def _fspath(path):
    if isinstance(path, (bytes, bytearray, memoryview)):
        raise TypeError("qzjp2.dask reads files by name; give a path, not file contents")
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError("path must be a str or os.PathLike")
    return path


def _check_int(name, value, lo):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int")
    if value < lo:
        raise ValueError(f"{name} must be at least {lo}")
    return value


def _check_chunks(chunks):
    if isinstance(chunks, int) and not isinstance(chunks, bool):
        chunks = (chunks, chunks)
    try:
        rows, cols = chunks
    except (TypeError, ValueError):
        raise TypeError("chunks must be an int or a pair of ints (rows, columns)") from None
    return _check_int("chunks", rows, 1), _check_int("chunks", cols, 1)


class _Layout:
    """Where a layer's image lies at a reduction: its size and origin on the reduced grid.

    A codestream's image starts at an offset on its grid; at reduction r the reduced image
    spans ceil(x0 / 2^r) to ceil((x0 + width) / 2^r), which is not always ceil(width / 2^r).
    """

    def __init__(self, height, width, y0, x0, reduce, reduced=None):
        self.height, self.width = height, width
        self.y0, self.x0 = y0, x0
        self.step = 1 << reduce
        s = self.step
        self.top = -(-y0 // s)
        self.left = -(-x0 // s)
        rows = -(-(y0 + height) // s) - self.top
        cols = -(-(x0 + width) // s) - self.left
        if reduced is not None and tuple(reduced) != (rows, cols):
            # The library's own word on the reduced size wins over our arithmetic; a block
            # that then disagrees with it is caught when it is read.
            rows, cols = reduced
        self.rows, self.cols = rows, cols

    def region(self, r0, r1, c0, c1):
        """The full-resolution region whose footprint is rows r0:r1, columns c0:c1."""
        s = self.step
        y0 = max(0, (self.top + r0) * s - self.y0)
        y1 = min(self.height, (self.top + r1) * s - self.y0)
        x0 = max(0, (self.left + c0) * s - self.x0)
        x1 = min(self.width, (self.left + c1) * s - self.x0)
        return (y0, y1), (x0, x1)


def _describe(path, layer, reduce, components, plane):
    """Shape and dtype of the reduced layer, and its layout."""
    with _qz.open(path) as f:
        if layer >= f.layers:
            raise ValueError(f"layer {layer} is past the file's {f.layers} layers")
        # The file's description: frames, and for each codestream its origin on the grid
        # and its size at each reduction.
        info = f.info
        frame = info["frames"][layer]
        height, width = frame["height"], frame["width"]
        y0 = x0 = 0
        reduced = None
        streams = frame.get("codestreams") or []
        descs = info.get("codestreams") or []
        if len(streams) == 1 and streams[0] < len(descs) and descs[streams[0]]:
            cs = descs[streams[0]]
            if cs.get("width") == width and cs.get("height") == height:
                y0, x0 = cs.get("y0", 0), cs.get("x0", 0)
                sizes = cs.get("sizes") or []
                if reduce < len(sizes):
                    reduced = (sizes[reduce][1], sizes[reduce][0])
        layout = _Layout(height, width, y0, x0, reduce, reduced)
        # The channels and depth are what a read gives (an opacity plane, a component subset):
        # read the smallest region there is. It also lets the library refuse at once what
        # it cannot read (a reduction past the levels, a missing component).
        probe = f.read(layer=layer, reduce=reduce, region=layout.region(0, 1, 0, 1),
                       components=components, plane=plane, threads=1)
        if probe.shape[:2] != (1, 1):
            raise ValueError(f"{path}: the image at reduction {reduce} does not start where its "
                             f"description says (a first block of {probe.shape[:2]})")
        channels = probe.shape[2:]
        dtype = probe.dtype
    return layout, tuple(channels), dtype


def _read_block(path, layer, reduce, region, components, plane, threads, shape):
    with _qz.open(path) as f:
        block = f.read(layer=layer, reduce=reduce, region=region, components=components,
                       plane=plane, threads=threads)
    if block.shape != shape:
        raise ValueError(f"{path}: the read of region {region} at reduction {reduce} gave "
                         f"{block.shape}, the array's block is {shape}")
    return block


def _read_stacked(*args):
    return _read_block(*args)[_np.newaxis]


def _bounds(total, step):
    return [(i, min(i + step, total)) for i in range(0, total, step)]


def _check_args(layer, reduce, chunks, components, plane, threads):
    _check_int("layer", layer, 0)
    _check_int("reduce", reduce, 0)
    _check_int("threads", threads, 0)
    if plane not in ("image", "opacity", "premultiplied"):
        raise ValueError("plane must be 'image', 'opacity' or 'premultiplied'")
    if components is not None:
        components = tuple(_check_int("components", c, 0) for c in components)
        if not components:
            raise ValueError("components must name at least one component")
    return _check_chunks(chunks), components


def _graph(name, sources, channels, dtype, layer, reduce, chunks, components, plane, threads,
           stacked):
    """The array of (path, layout) sources, one block a task; stacked adds a first axis."""
    first = sources[0][1]
    rows, cols = _bounds(first.rows, chunks[0]), _bounds(first.cols, chunks[1])
    tail = (0,) * len(channels)
    fn = _read_stacked if stacked else _read_block
    graph = {}
    for k, (path, layout) in enumerate(sources):
        for i, (r0, r1) in enumerate(rows):
            for j, (c0, c1) in enumerate(cols):
                shape = (r1 - r0, c1 - c0) + channels
                key = (name, k, i, j) + tail if stacked else (name, i, j) + tail
                graph[key] = (fn, path, layer, reduce, layout.region(r0, r1, c0, c1), components,
                              plane, threads, shape)
    chunk_spec = (tuple(b - a for a, b in rows), tuple(b - a for a, b in cols))
    chunk_spec += tuple((c,) for c in channels)
    if stacked:
        chunk_spec = ((1,) * len(sources),) + chunk_spec
    return _da.Array(graph, name, chunk_spec, dtype=dtype)


def read(path, layer=0, reduce=0, chunks=(2048, 2048), components=None, plane="image",
         threads=1):
    """A dask array of one layer of a file at a reduction, each block a region read.

    chunks is (rows, columns) of a block in the reduced image. threads is each block's
    decoding threads: 1 by default, since the scheduler runs blocks side by side (0: every
    core). The file is described once here; each block opens it again when computed.
    """
    path = _fspath(path)
    chunks, components = _check_args(layer, reduce, chunks, components, plane, threads)
    layout, channels, dtype = _describe(path, layer, reduce, components, plane)
    return _graph("qzjp2-read-" + uuid.uuid4().hex, [(path, layout)], channels, dtype, layer,
                  reduce, chunks, components, plane, threads, stacked=False)


def read_stack(paths, layer=0, reduce=0, chunks=(2048, 2048), components=None, plane="image",
               threads=1):
    """Files of one shape stacked into one dask array along a new first axis.

    Each file is described here, so a file of another shape or depth is refused at once
    (ValueError) rather than when its blocks are computed.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths")
    paths = [_fspath(p) for p in paths]
    if not paths:
        raise ValueError("paths is empty")
    chunks, components = _check_args(layer, reduce, chunks, components, plane, threads)
    sources = []
    for p in paths:
        layout, channels, dtype = _describe(p, layer, reduce, components, plane)
        this = ((layout.rows, layout.cols) + channels, dtype)
        if sources and this != want:
            raise ValueError(f"{p} reads as {this[0]} {this[1]}, {paths[0]} as {want[0]} {want[1]}")
        if not sources:
            want = this
        sources.append((p, layout))
    return _graph("qzjp2-stack-" + uuid.uuid4().hex, sources, channels, dtype, layer, reduce,
                  chunks, components, plane, threads, stacked=True)
