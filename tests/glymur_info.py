#!/usr/bin/python3
"""The file information of JPX files as glymur's walk of their boxes gives it.

For each FILE argument prints "file PATH", then one line per table entry
("TABLE box_offset box_length data_offset data_length", tables in record order) and one
per layer ("frame WIDTH HEIGHT BITS CODESTREAM..."), or "error -530" when the layer
headers disagree on registration. The tests hold these lines against the library's.
"""
import os
import struct
import sys
import warnings

warnings.simplefilter('ignore')
from glymur import jp2box  # noqa: E402

TABLES = ['Headers', 'DataReferences', 'Xml', 'Free', 'Mpeg7', 'MediaData', 'Signatures',
          'BinaryFilters', 'Uuids', 'Ipr', 'UuidInfos', 'Associations',
          'DesiredReproductions', 'Compositions', 'Codestreams', 'FragmentTables']

# box id: the tables it is recorded in, and whether only the first is
RECORDED = {
    'rreq': (['Headers'], False), 'jpch': (['Headers'], False), 'jplh': (['Headers'], False),
    'dtbl': (['DataReferences'], True), 'xml ': (['Xml'], False), 'free': (['Free'], False),
    'mp7b': (['Mpeg7'], False), 'mdat': (['MediaData'], False), 'chck': (['Signatures'], False),
    'bfil': (['BinaryFilters'], False), 'uuid': (['Uuids'], False), 'jp2i': (['Ipr'], True),
    'uinf': (['UuidInfos'], False), 'asoc': (['Associations'], False),
    'drep': (['DesiredReproductions'], True), 'comp': (['Compositions'], True),
    'jp2c': (['Codestreams'], False), 'ftbl': (['Codestreams', 'FragmentTables'], False),
}

MAX_CHANNELS = 256


def box_id(box):
    # glymur files the boxes it does not parse under 'xxxx', with the type they claim.
    b = getattr(box, 'claimed_box_id', None) if box.box_id == 'xxxx' else box.box_id
    return b.decode('latin-1') if isinstance(b, bytes) else b


def children(box):
    return getattr(box, 'box', None) or []


def child(box, name):
    for c in children(box):
        if box_id(c) == name:
            return c
    return None


class Headers:
    """ihdr (width, height, nc, depth or 0 when it varies), bpcc depths, and the jpch."""

    def __init__(self, ihdr, bpcc, jpch):
        self.ihdr, self.bpcc, self.jpch = ihdr, bpcc, jpch

    def width(self):
        return self.ihdr.width if self.ihdr else 0

    def height(self):
        return self.ihdr.height if self.ihdr else 0

    def count(self):
        if self.bpcc is not None:
            return len(self.bpcc.bpc)
        return self.ihdr.num_components if self.ihdr else 0

    def depth(self, q):
        if self.bpcc is not None:
            return self.bpcc.bpc[q] if q < len(self.bpcc.bpc) else 0
        return self.ihdr.bits_per_component if self.ihdr else 0

    def palette(self):
        j = self.jpch
        if j is None or child(j, 'cmap') is None or child(j, 'pclr') is None:
            return None
        return child(j, 'cmap')


def single_bpp(h, cdef):
    n = h.count()
    depths = [h.depth(c) for c in range(n)]
    deepest = max(depths, default=0)
    if cdef is None or n > MAX_CHANNELS:
        if n == 1:
            return 8 if deepest <= 8 else 12 if deepest <= 12 else 16
        if n == 4:
            return 32 if deepest <= 8 else 64
        return 24 if deepest <= 8 else 48
    types = [0] * n
    for cn, typ in zip(cdef.index, cdef.channel_type):
        if cn < n:
            types[cn] = typ
    colours = [c for c in range(min(n, len(cdef.index)))
               if types[c] == 0 and cdef.association[c] not in (0, 0xFFFF)]
    opacity = any(types[c] == 1 and cdef.association[c] == 0
                  for c in range(min(n, len(cdef.index))))
    depth = max((depths[c] for c in colours), default=0)
    if opacity:
        return 32 if depth <= 8 else 64
    if len(colours) == 1:
        return 8 if depth <= 8 else 12 if depth <= 12 else 16
    if len(colours) == 4:
        return 32 if depth <= 8 else 64
    return 48 if depth > 8 else 24


def channel_count(h):
    cmap = h.palette()
    return len(cmap.component_index) if cmap is not None else h.count()


def composed_bpp(headers_of, registered, cdef):
    channels = []  # [type, codestream, position, depth]
    for c in registered:
        h = headers_of(c)
        for q in range(channel_count(h)):
            channels.append([0, c, q, h.depth(q)])
    last = 0
    if registered:
        h = headers_of(registered[-1])
        m = channel_count(h)
        last = max((h.depth(q) for q in range(m)), default=0) if h.bpcc is not None else h.depth(0)
    if len(channels) > MAX_CHANNELS:
        return 32 if last <= 8 else 64
    count, depth, premultiplied = len(channels), last, 0
    if cdef is not None:
        for cn, typ in zip(cdef.index, cdef.channel_type):
            if cn < len(channels):
                channels[cn][0] = typ
        colours, opacity = [], False
        for k, ch in enumerate(channels):
            asoc = cdef.association[k] if k < len(cdef.index) else None
            if ch[0] == 0 and asoc not in (None, 0, 0xFFFF):
                colours.append(ch)
            elif ch[0] == 1 and asoc == 0:
                opacity = True
            elif ch[0] == 1 and asoc != 0xFFFF:
                premultiplied += 1
        depth = max((ch[3] for ch in colours), default=0)
        if opacity:
            return 32 if depth <= 8 else 64
        count = len(colours)
    if count == 1:
        return 16 if depth > 12 else 12 if depth > 8 else 24 if premultiplied else 8
    if count >= 4:
        return 32 if depth <= 8 else 64
    if depth > 8:
        return 48
    if premultiplied:
        return 24
    shown = [ch for ch in channels if ch[0] == 0]
    if not shown:
        return 24
    c = shown[0][1]
    h = headers_of(c)
    cmap = h.palette()
    if cmap is None or any(ch[1] != c for ch in shown):
        return 24
    named = {cmap.component_index[ch[2]] for ch in shown}
    if len(named) != 1:
        return 24
    return 8 if h.depth(named.pop()) <= 8 else 24


def creg_of(data, jplh):
    """(XS, YS, codestreams) of a jplh's creg, which glymur leaves unparsed, or None."""
    for c in children(jplh):
        if box_id(c) == 'creg':
            lbox = struct.unpack('>I', data[c.offset:c.offset + 4])[0]
            start = c.offset + (16 if lbox == 1 else 8)
            payload = data[start:c.offset + c.length]
            xs, ys = struct.unpack('>HH', payload[:4])
            cs = [struct.unpack('>H', payload[i:i + 2])[0] for i in range(4, len(payload) - 5, 6)]
            return xs, ys, cs
    return None


def describe(path):
    data = open(path, 'rb').read()
    with open(path, 'rb') as f:
        top = jp2box.Jp2kBox()
        top.offset, top.length = 0, len(data)
        boxes = top.parse_superbox(f)
    ftyp = [b for b in boxes if box_id(b) == 'ftyp'][0]
    tables = {t: [] for t in TABLES}
    head = ftyp.offset + ftyp.length
    tables['Headers'].append((0, head, 0, head))
    jp2h, jpch, jplh = None, [], []
    for b in boxes[2:]:
        name = box_id(b)
        lbox = struct.unpack('>I', data[b.offset:b.offset + 4])[0]
        header = 16 if lbox == 1 else 8
        entry = (b.offset, b.length, b.offset + header, b.length - header)
        if name == 'jp2h':
            if jp2h is None or child(jp2h, 'colr') is None:
                tables['Headers'].append(entry)
                jp2h = b
            continue
        if name not in RECORDED:
            continue
        names, first = RECORDED[name]
        for t in names:
            if not first or not tables[t]:
                tables[t].append(entry)
        if name == 'jpch':
            jpch.append(b if b.length > header else None)
        elif name == 'jplh':
            jplh.append(b)

    lines = ['file ' + path]
    for t in TABLES:
        lines += ['%s %d %d %d %d' % ((t,) + e) for e in tables[t]]

    default_ihdr = child(jp2h, 'ihdr') if jp2h else None
    default_bpcc = child(jp2h, 'bpcc') if jp2h else None
    default_cdef = child(jp2h, 'cdef') if jp2h else None

    def headers_of(c):
        own = jpch[c] if c < len(jpch) else None
        if own is not None and child(own, 'ihdr') is not None:
            return Headers(child(own, 'ihdr'), child(own, 'bpcc'), own)
        return Headers(default_ihdr, default_bpcc, own)

    C, H, N = len(tables['Codestreams']), len(jpch), len(jplh)
    frames = []
    if C and N == 0:
        n = C if jp2h is not None and child(jp2h, 'colr') is not None else min(H, C)
        for i in range(n):
            h = headers_of(i)
            frames.append((h.width(), h.height(), single_bpp(h, default_cdef), [i]))
    elif C:
        regs = [creg_of(data, l) for l in jplh]
        if len({r is None for r in regs}) > 1:
            lines.append('error -530')
            return lines
        if regs[0] is None:
            for i in range(min(N, C)):
                h = headers_of(i)
                cdef = child(jplh[i], 'cdef') or default_cdef
                frames.append((h.width(), h.height(), single_bpp(h, cdef), [i]))
        else:
            for l, (xs, ys, cs) in zip(jplh, regs):
                cdef = child(l, 'cdef') or default_cdef
                frames.append((xs, ys, composed_bpp(headers_of, cs, cdef), cs))
    for w, h, bpp, cs in frames:
        lines.append('frame %d %d %d %s' % (w, h, bpp, ' '.join(str(c) for c in cs)))
    return lines


if __name__ == '__main__':
    for p in sys.argv[1:]:
        print('\n'.join(describe(p)))
