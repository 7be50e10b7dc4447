#!/usr/bin/python3
"""The file information of JPX files as glymur's walk of their boxes gives it.

For each FILE argument prints "file PATH", then one line per table entry
("TABLE box_offset box_length data_offset data_length", tables in record order) and one
per layer ("frame WIDTH HEIGHT CODESTREAM..."), or "error -530" when the layer headers
disagree on registration. The tests hold these lines against the library's. A layer's bits
per pixel are what its read builds, which the tests hold against the reads themselves.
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
    """The ihdr that sizes a codestream: its jpch's, else jp2h's."""

    def __init__(self, ihdr):
        self.ihdr = ihdr

    def width(self):
        return self.ihdr.width if self.ihdr else 0

    def height(self):
        return self.ihdr.height if self.ihdr else 0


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

    def headers_of(c):
        own = jpch[c] if c < len(jpch) else None
        if own is not None and child(own, 'ihdr') is not None:
            return Headers(child(own, 'ihdr'))
        return Headers(default_ihdr)

    C, N = len(tables['Codestreams']), len(jplh)
    frames = []
    if C and N == 0:
        # Without a colour space the read builds no layer of a codestream.
        n = C if jp2h is not None and child(jp2h, 'colr') is not None else 0
        for i in range(n):
            h = headers_of(i)
            frames.append((h.width(), h.height(), [i]))
    elif C:
        regs = [creg_of(data, l) for l in jplh]
        if len({r is None for r in regs}) > 1:
            lines.append('error -530')
            return lines
        if regs[0] is None:
            for i in range(min(N, C)):
                h = headers_of(i)
                frames.append((h.width(), h.height(), [i]))
        else:
            for xs, ys, cs in regs:
                frames.append((xs, ys, cs))
    for w, h, cs in frames:
        lines.append('frame %d %d %s' % (w, h, ' '.join(str(c) for c in cs)))
    return lines


if __name__ == '__main__':
    for p in sys.argv[1:]:
        print('\n'.join(describe(p)))
