"""qzjp2: JPEG 2000 JP2 and JPX files as NumPy arrays.

    import qzjp2
    with qzjp2.open("image.jp2") as f:
        print(f.format, f.shape, f.dtype, f.layers)
        whole = f.read()                     # H x W or H x W x C, uint8 or uint16
        part = f[1024:2048, 512:1536]        # rows 1024..2047, columns 512..1535
        small = f[::8, ::8]                  # the image at 1/8 of its size
        tile = f.read(reduce=1, region=((1024, 2048), (512, 1536)))

A region is ``((y0, y1), (x0, x1))``: rows y0 to y1 - 1 and columns x0 to x1 - 1 of the
full-resolution image, half-open like Python's slices. Read at ``reduce=r`` (each step
halves width and height), the array holds that region's footprint at 1/2**r of the size.
Slicing maps to the same request, the way glymur's slicing does: ``f[y0:y1:s, x0:x1:s]``
reads the region at ``reduce=log2(s)``; the step must be a power of two and the same on both
axes; bounds that are negative or past the edge are clipped as NumPy clips them; an empty
slice raises ValueError. Indices after the first two (``f[:, :, 0]``) are applied to the
array read.

Writing: ``qzjp2.write(path, array_or_list, ...)`` saves one array as a JP2 file, or a
list (or ``jpx=True``) as a JPX file of one layer per array; ``append_box``,
``append_frames``, ``extract_frames``, ``fragment`` and ``append_gml`` change or derive
files. Arrays are H x W (grey) or H x W x C (RGB, RGBA), uint8 or uint16.

Failures of the library raise subclasses of :class:`qzjp2.Error` (see qzjp2.errors);
arguments that are wrong before the library is asked raise TypeError or ValueError.
"""

import builtins
import json
import operator
import os

import numpy as np

from . import _qzjp2
from .errors import (Error, OpenError, WriteError, OutOfMemoryError, FormatError,
                     InvalidDataError, NotSupportedError, RequestError, NoImageError,
                     BoxNotFoundError, CodecError)

__all__ = [
    "open", "File", "write", "append_box", "append_frames", "extract_frames", "fragment",
    "append_gml",
    "Error", "OpenError", "WriteError", "OutOfMemoryError", "FormatError", "InvalidDataError",
    "NotSupportedError", "RequestError", "NoImageError", "BoxNotFoundError", "CodecError",
]

_FORMATS = {163: "jp2", 323: "jpx"}
_PLANES = ("image", "opacity", "premultiplied")
_MAX_REDUCE = 32
_MAX_COMPONENT = 16383


def _whole(value, what, least=0, most=None):
    """An int (not a bool) of least..most, or TypeError / ValueError."""
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % what)
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__)) from None
    if value < least or (most is not None and value > most):
        if most is None:
            raise ValueError("%s must be %d or more, not %d" % (what, least, value))
        raise ValueError("%s must be %d to %d, not %d" % (what, least, most, value))
    return value


def _source(source):
    """What the extension reads: a path as bytes, or the bytes of a file as a memoryview."""
    if isinstance(source, (str, os.PathLike)):
        return os.fsencode(source)
    if isinstance(source, str):
        raise TypeError("a path or a bytes-like object is needed")
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError("a path or a bytes-like object is needed, not %s"
                        % type(source).__name__) from None
    if not view.contiguous:
        raise ValueError("the bytes must be contiguous")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def _region(region):
    """((y0, y1), (x0, x1)) checked, as the library's x, y, width, height."""
    try:
        (y0, y1), (x0, x1) = region
    except (TypeError, ValueError):
        raise TypeError("region must be ((y0, y1), (x0, x1))") from None
    y0, y1, x0, x1 = (_whole(v, "region bound") for v in (y0, y1, x0, x1))
    if y1 <= y0 or x1 <= x0:
        raise ValueError("region ((%d, %d), (%d, %d)) is empty" % (y0, y1, x0, x1))
    if y1 - y0 > 0xFFFFFFFF or x1 - x0 > 0xFFFFFFFF or y0 > 0xFFFFFFFF or x0 > 0xFFFFFFFF:
        raise ValueError("region is too large")
    return (x0, y0, x1 - x0, y1 - y0)


def _components(components):
    if isinstance(components, (str, bytes)):
        raise TypeError("components must be a sequence of ints")
    try:
        items = list(components)
    except TypeError:
        raise TypeError("components must be a sequence of ints") from None
    if not 1 <= len(items) <= 4:
        raise ValueError("components names one to four components, not %d" % len(items))
    return [_whole(c, "a component", 0, _MAX_COMPONENT) for c in items]


def _plane(plane):
    if not isinstance(plane, str):
        raise TypeError("plane must be a str")
    if plane not in _PLANES:
        raise ValueError("plane is 'image', 'opacity' or 'premultiplied', not %r" % plane)
    return plane


def _slice_bounds(index, size, axis):
    """start, stop and step of one axis' slice, clipped as NumPy clips."""
    if not isinstance(index, slice):
        raise TypeError("axis %d takes a slice (start:stop:step), not %s"
                        % (axis, type(index).__name__))
    step = 1 if index.step is None else _whole(index.step, "a step")
    if step < 1 or step & (step - 1):
        raise ValueError("a step must be a power of two, not %d" % step)
    start, stop, _ = slice(index.start, index.stop).indices(size)
    if stop <= start:
        raise ValueError("the slice %r of axis %d (of %d) is empty" % (index, axis, size))
    return start, stop, step


class File:
    """A JP2 or JPX file opened for reading (see qzjp2.open)."""

    def __init__(self, source):
        self._src = _source(source)
        self._desc = _qzjp2.describe(self._src)
        if self._desc["format"] not in _FORMATS:
            raise FormatError(-531, "QZ_ERR_NOT_JP2_FILE",
                              "QZ_ERR_NOT_JP2_FILE (-531): neither a JP2 nor a JPX file")
        self._probe = None
        self.name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else None

    # ---- the file as a whole ---------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Lets go of the file (or of the bytes given)."""
        self._src = None

    @property
    def closed(self):
        return self._src is None

    def _source(self):
        if self._src is None:
            raise ValueError("I/O operation on a closed file")
        return self._src

    def __repr__(self):
        what = repr(self.name) if self.name is not None else "bytes"
        return "<qzjp2.File %s %s, %d layer%s>" % (
            what, self.format, self.layers, "" if self.layers == 1 else "s")

    @property
    def format(self):
        """'jp2' or 'jpx'."""
        return _FORMATS[self._desc["format"]]

    @property
    def layers(self):
        """The number of layers (frames); a JP2 file has one."""
        return len(self._desc["frames"])

    @property
    def info(self):
        """The file information, as ``qzjp2 info --json`` prints it (a dict)."""
        return json.loads(_qzjp2.info_json(self._source()))

    @property
    def boxes(self):
        """The box tree, as ``qzjp2 dump --json`` prints it (a dict: "boxes" holds the boxes,
        each with its "boxes" when it is a superbox). A damaged file gives its tree as far as
        it could be walked, "stopped" saying where and why, and "damage" on damaged boxes."""
        return json.loads(_qzjp2.dump_json(self._source()))

    @property
    def gml(self):
        """The GML documents of a JPX file: label (str, without the NUL that may end it in
        the file) to XML (bytes); a JP2 file has none."""
        return {label[:-1] if label.endswith("\0") else label: xml
                for label, xml in _qzjp2.gml(self._source()).items()}

    def _frame(self, layer):
        return self._desc["frames"][layer]

    def _two_channels(self, layer, components=None):
        """What a four-channel read of the layer holds: 1 grey and alpha (a codestream of
        two components), 2 the two components asked for, 0 four channels."""
        if components is not None:
            return 2 if len(components) == 2 else 0
        cs = self._frame(layer)["codestreams"]
        if len(cs) != 1 or cs[0] >= len(self._desc["codestreams"]):
            return 0
        c = self._desc["codestreams"][cs[0]]
        return 1 if c is not None and c["components"] == 2 else 0

    def _levels(self, layer):
        cs = self._frame(layer)["codestreams"]
        levels = [self._desc["codestreams"][c]["levels"] for c in cs
                  if c < len(self._desc["codestreams"]) and self._desc["codestreams"][c]]
        return min(levels) if levels else 0

    def _form(self):
        """Channels and dtype of layer 0, from a read of its top-left sample at the smallest size."""
        if self._probe is None:
            if not self.layers:
                raise NoImageError(-12, "QZ_ERR_NO_IMAGE", "QZ_ERR_NO_IMAGE (-12): the file has no layer")
            a = _qzjp2.read(self._source(), 0, self._levels(0), (0, 0, 1, 1), None, "image", 1,
                            self._two_channels(0))
            self._probe = (a.shape[2:], a.dtype)
        return self._probe

    @property
    def shape(self):
        """(H, W) or (H, W, C) of layer 0 as read() gives it."""
        f = self._frame(0) if self.layers else None
        if f is None:
            return (0, 0)
        return (f["height"], f["width"]) + tuple(self._form()[0])

    @property
    def dtype(self):
        """numpy.uint8 or numpy.uint16: the samples' type as read() gives them."""
        return self._form()[1]

    # ---- reading ---------------------------------------------------------------------

    def read(self, layer=0, reduce=0, region=None, components=None, plane="image", threads=0):
        """A layer, or a part of it at a reduced size, as a NumPy array.

        layer: the layer (frame) number; 0 for a JP2 file.
        reduce: each step halves width and height (0: full size).
        region: ((y0, y1), (x0, x1)) of the full-resolution image, half-open; a region that
            crosses an edge is clipped, one wholly outside raises RequestError.
        components: codestream components to decode, one to four of them, in the order of
            the channels wanted (palette and colour space are not applied to them).
        plane: 'image' (with the layer's opacity as a last channel where every colour
            shares it), 'opacity' or 'premultiplied' (the layer's opacity planes).
        threads: 0 uses every core, N at most N threads.

        Returns H x W or H x W x C, uint8 or uint16 at the file's depth.
        """
        layer = _whole(layer, "layer")
        # A file that describes no layer (a damaged one) has no image to give: a status, as
        # slicing and the shape answer it, not a bad argument.
        if not self.layers:
            raise NoImageError(-12, "QZ_ERR_NO_IMAGE", "QZ_ERR_NO_IMAGE (-12): the file has no layer")
        if layer >= self.layers:
            raise ValueError("layer %d: the file has %d" % (layer, self.layers))
        reduce = _whole(reduce, "reduce", 0, _MAX_REDUCE)
        box = None if region is None else _region(region)
        comps = None if components is None else _components(components)
        plane = _plane(plane)
        threads = _whole(threads, "threads")
        return _qzjp2.read(self._source(), layer, reduce, box, comps, plane, threads,
                           self._two_channels(layer, comps))

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        if key and key[0] is Ellipsis:
            key = (slice(None), slice(None)) + key[1:]
        elif len(key) >= 2 and key[1] is Ellipsis:
            key = (key[0], slice(None)) + key[2:]
        if len(key) == 1:
            key = (key[0], slice(None))
        if not self.layers:
            raise NoImageError(-12, "QZ_ERR_NO_IMAGE", "QZ_ERR_NO_IMAGE (-12): the file has no layer")
        # The size alone: the channels (a read of its own) are not needed here.
        height, width = self._frame(0)["height"], self._frame(0)["width"]
        y0, y1, sy = _slice_bounds(key[0], height, 0)
        x0, x1, sx = _slice_bounds(key[1], width, 1)
        if sy != sx:
            raise ValueError("the steps of both axes must be the same, not %d and %d" % (sy, sx))
        region = None
        if (y0, y1, x0, x1) != (0, height, 0, width):
            region = ((y0, y1), (x0, x1))
        out = self.read(reduce=sy.bit_length() - 1, region=region)
        rest = key[2:]
        return out[(slice(None), slice(None)) + rest] if rest else out

    def layer(self, i, threads=0):
        """Layer i as read() gives it."""
        return self.read(layer=i, threads=threads)

    def frames(self, frames, threads=0):
        """The layers named, as a list of arrays (None for a layer that cannot be built)."""
        if isinstance(frames, (str, bytes)):
            raise TypeError("frames must be a sequence of ints")
        items = [_whole(i, "a frame", 0, self.layers - 1) for i in frames]
        if not items:
            raise ValueError("frames names no frame")
        if len(set(items)) != len(items):
            raise ValueError("frames names a frame twice")
        threads = _whole(threads, "threads")
        return _qzjp2.read_layers(self._source(), items,
                                  [self._two_channels(i) for i in range(self.layers)], threads)

    def composite(self, threads=0):
        """Every layer of the file, as a list of arrays (None for a layer that cannot be built)."""
        threads = _whole(threads, "threads")
        return _qzjp2.read_layers(self._source(), None,
                                  [self._two_channels(i) for i in range(self.layers)], threads)


def open(source):
    """Opens a JP2 or JPX file: a path (str or os.PathLike) or the file's bytes.

    Usable as a context manager. Raises OpenError when the file cannot be opened, FormatError
    when it is not a JP2 or JPX file.
    """
    return File(source)


# ---- writing ---------------------------------------------------------------------------

# Box kinds by name: their record kind in a JP2 file and in a JPX file. A uuid or bfil
# payload is the 16-byte identifier, then the data; the others are the box's whole payload.
_BOX_KINDS = {
    "xml": (3, 13), "ipr": (2, 12), "uuid": (4, 14),
    "mpeg7": (None, 16), "free": (None, 17), "bfil": (None, 18), "drep": (None, 19),
    "asoc": (None, 22), "mdat": (None, 23),
}


def _path(path, what="path"):
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path, not %s" % (what, type(path).__name__))
    return os.fsencode(path)


def _payload(data, what):
    if isinstance(data, str):
        return data.encode("utf-8")
    try:
        return bytes(memoryview(data))
    except TypeError:
        raise TypeError("%s must be bytes or str, not %s" % (what, type(data).__name__)) from None


def _box_type(kind, jpx):
    if not isinstance(kind, str):
        raise TypeError("a box kind must be a str")
    if kind not in _BOX_KINDS:
        raise ValueError("box kind %r is not one of %s" % (kind, ", ".join(sorted(_BOX_KINDS))))
    t = _BOX_KINDS[kind][1 if jpx else 0]
    if t is None:
        raise ValueError("a JP2 file holds no %r box (JPX files do)" % kind)
    return t


def _array(a, planes):
    """An array the library can save: C-contiguous uint8 or uint16, H x W (x C)."""
    if not isinstance(a, np.ndarray):
        raise TypeError("an image must be a numpy array, not %s" % type(a).__name__)
    if a.dtype not in (np.uint8, np.uint16):
        raise TypeError("an image must be uint8 or uint16, not %s" % a.dtype)
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[:, :, 0]
    if a.ndim not in (2, 3):
        raise ValueError("an image is H x W or H x W x C, not %d-dimensional" % a.ndim)
    channels = a.shape[2] if a.ndim == 3 else 1
    if channels not in (1, 2, 3, 4):
        raise ValueError("an image has 1, 3 or 4 channels, not %d" % channels)
    if channels == 2 and not planes:
        raise ValueError("grey and alpha (two channels) need opacity_planes=True")
    if not (0 < a.shape[0] < 2 ** 31 and 0 < a.shape[1] < 2 ** 31):
        raise ValueError("an image of %d x %d" % (a.shape[1], a.shape[0]))
    return np.ascontiguousarray(a)


def _arrays(array_or_list, planes):
    items = [array_or_list] if isinstance(array_or_list, np.ndarray) else array_or_list
    try:
        items = list(items)
    except TypeError:
        raise TypeError("an array or a list of arrays is needed") from None
    if not items:
        raise ValueError("no image to write")
    return [_array(a, planes) for a in items]


def write(path, array_or_list, quality=0, jpx=False, opacity_planes=False, xml=(), boxes=(),
          threads=0):
    """Saves arrays as a JPEG 2000 file.

    One array (or a list of one) is saved as a JP2 file; a list of several, or any with
    jpx=True, as a JPX file of one layer per array. With opacity_planes=True (JPX), the last channel of an array of two
    (grey and alpha) or four (RGBA) channels becomes the layer's opacity plane.
    quality: 0 is lossless; larger values compress more, losing detail.
    xml: XML documents (bytes or str) to store in XML boxes.
    boxes: (kind, payload) pairs: kind one of 'xml', 'ipr', 'uuid' (the payload begins with
        the 16-byte identifier); in JPX files also 'mpeg7', 'free', 'bfil', 'drep', 'asoc',
        'mdat'.
    threads: 0 uses every core, N at most N threads.
    """
    target = _path(path)
    for flag, name in ((jpx, "jpx"), (opacity_planes, "opacity_planes")):
        if not isinstance(flag, bool):
            raise TypeError("%s must be True or False" % name)
    arrays = _arrays(array_or_list, opacity_planes)
    # 0: one image (JP2), 1: a list of layers (JPX), 2: layers with opacity planes (JPX).
    mode = 2 if opacity_planes else 1 if (jpx or len(arrays) > 1) else 0
    quality = _whole(quality, "quality")
    threads = _whole(threads, "threads")
    if isinstance(xml, (str, bytes)):
        raise TypeError("xml must be a list of documents")
    pairs = [("xml", doc) for doc in xml] + list(boxes)
    records = []
    for pair in pairs:
        try:
            kind, data = pair
        except (TypeError, ValueError):
            raise TypeError("boxes holds (kind, payload) pairs") from None
        records.append((_box_type(kind, mode > 0), _payload(data, "a %r payload" % kind)))
    _qzjp2.save(target, arrays, mode, quality, records, threads)


def append_box(path, kind, data):
    """Appends one box of `kind` (as write's boxes) to a JP2 or JPX file."""
    target = _path(path)
    fmt = _qzjp2.describe(target)["format"]
    if fmt not in _FORMATS:
        raise FormatError(-531, "QZ_ERR_NOT_JP2_FILE",
                          "QZ_ERR_NOT_JP2_FILE (-531): neither a JP2 nor a JPX file")
    _qzjp2.append_boxes(target, _box_type(kind, fmt == 323), [_payload(data, "the payload")])


def append_frames(path, arrays, quality=0, opacity_planes=False, threads=0):
    """Appends one frame (layer) per array to a JPX file (a JP2 file without an image gets one)."""
    target = _path(path)
    if not isinstance(opacity_planes, bool):
        raise TypeError("opacity_planes must be True or False")
    items = _arrays(arrays, opacity_planes)
    _qzjp2.append_frames(target, items, opacity_planes, _whole(quality, "quality"),
                         _whole(threads, "threads"))


def _frame_list(frames):
    if isinstance(frames, (str, bytes)):
        raise TypeError("frames must be a sequence of ints")
    try:
        items = [_whole(i, "a frame", 0, 0xFFFFFFFF) for i in frames]
    except TypeError as e:
        if "must be" in str(e):
            raise
        raise TypeError("frames must be a sequence of ints") from None
    if not items:
        raise ValueError("frames names no frame")
    return items


def extract_frames(src, dst, frames):
    """A file of only the frames named (header and codestream boxes copied byte for byte).

    src: a path or the file's bytes; dst: the path to write, or None to get the bytes.
    """
    source = _source(src)
    target = None if dst is None else _path(dst, "dst")
    return _qzjp2.extract_frames(source, target, _frame_list(frames))


def _local_target(location, out_dir):
    """The local file a location names, or None for a URL of another kind."""
    if location.startswith("file://"):
        path = location[7:]
        if path.startswith("localhost"):
            path = path[9:]
        return path if path.startswith("/") else None
    if "://" in location:
        return None
    return location if location.startswith("/") else os.path.join(out_dir, location)


def fragment(src, dst, fragments, write_data=True):
    """Rewrites the JPX file src as dst with codestreams moved to other locations.

    fragments: (codestream, location, offset) triples: codestream numbered as the file
        information's Codestreams table; location a URL, a path (relative to dst's folder)
        or None for dst itself; offset where the codestream's bytes lie there (below 2**32).
    write_data: also write each moved codestream's bytes at its offset when its location is
        a local file (created when missing, never cut).
    """
    source, target = _path(src, "src"), _path(dst, "dst")
    if isinstance(fragments, (str, bytes)):
        raise TypeError("fragments holds (codestream, location, offset) triples")
    locations, moves, places = [], [], []
    for item in fragments:
        try:
            codestream, location, offset = item
        except (TypeError, ValueError):
            raise TypeError("fragments holds (codestream, location, offset) triples") from None
        codestream = _whole(codestream, "a codestream", 0, 0xFFFFFFFF)
        offset = _whole(offset, "an offset", 0, 0xFFFFFFFF)
        if location is None:
            index = 0
        else:
            if not isinstance(location, str):
                raise TypeError("a location must be a str or None")
            if location not in locations:
                locations.append(location)
            index = locations.index(location) + 1
        moves.append((codestream, index, offset))
        places.append(location)
    if not moves:
        raise ValueError("fragments names no codestream")
    out_dir = os.path.dirname(os.fsdecode(target))
    targets = [None if (p is None or not write_data) else _local_target(p, out_dir) for p in places]
    for t, p in zip(targets, places):
        if t is not None and os.path.exists(t) and any(
                os.path.exists(f) and os.path.samefile(t, f) for f in (src, dst)):
            raise ValueError("location %r is the source or the output itself" % p)
    info = json.loads(_qzjp2.info_json(source)) if any(targets) else None
    # Locations are stored with their terminating zero.
    _qzjp2.fragment(source, target, [l.encode("utf-8") + b"\0" for l in locations], moves)
    for (codestream, _, offset), t in zip(moves, targets):
        if t is None:
            continue
        entry = info["boxes"]["Codestreams"][codestream]
        with builtins.open(os.fsdecode(source), "rb") as fin:
            fin.seek(entry["data_offset"])
            data = fin.read(entry["data_length"])
        fd = os.open(t, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            os.pwrite(fd, data, offset)
        finally:
            os.close(fd)


def append_gml(path, documents):
    """Appends GML documents to a JPX file: {label: xml}, each bytes or str."""
    target = _path(path)
    if not isinstance(documents, dict):
        raise TypeError("documents must be a dict of label to XML")
    if not documents:
        raise ValueError("no document to append")
    docs = [(_payload(k, "a label"), _payload(v, "a document")) for k, v in documents.items()]
    _qzjp2.append_gml(target, docs)

