#!/usr/bin/python3
"""The main header of the first codestream of each file, as glymur reads it.

For each FILE argument prints one line: "PATH error" when glymur cannot read the file;
"PATH cut" when the header runs past the codestream box; "PATH invalid" when a field lies
outside the ranges the standard allows; otherwise "PATH W H X0 Y0 C TW TH TX0 TY0 ACROSS
DOWN MINLEVELS MAXLEVELS LAYERS PROG TLM POC", levels per component being the COC's where
one names the component, else the COD's. The tests hold these lines against the library's
codestream description.
"""
import math
import sys
import warnings

warnings.simplefilter('ignore')
import glymur  # noqa: E402


def valid(siz, cod, levels, across, down):
    x1, y1 = siz.xsiz, siz.ysiz
    grid = (x1 > siz.xosiz and y1 > siz.yosiz and siz.xtsiz > 0 and siz.ytsiz > 0
            and siz.xtosiz <= siz.xosiz and siz.ytosiz <= siz.yosiz
            and siz.xtosiz + siz.xtsiz > siz.xosiz and siz.ytosiz + siz.ytsiz > siz.yosiz)
    comps = (1 <= siz.Csiz <= 16384 and all(1 <= b <= 38 for b in siz.bitdepth)
             and min(siz.xrsiz) >= 1 and min(siz.yrsiz) >= 1)
    coding = max(levels) <= 32 and cod.layers >= 1 and cod.prog_order <= 4
    return grid and comps and coding and across * down <= 65535


def describe(path):
    j = glymur.Jp2k(path)
    c = j.get_codestream(header_only=True)
    box = next(b for b in j.box if b.box_id in ('jp2c', 'ftbl'))
    if box.box_id == 'jp2c' and any(s.offset + 2 + s.length > box.offset + box.length
                                    for s in c.segment):
        return 'cut'
    siz = cod = None
    coc = {}
    tlm = poc = 0
    for s in c.segment:
        if s.marker_id == 'SIZ':
            siz = s
        elif s.marker_id == 'COD':
            cod = s
        elif s.marker_id == 'COC':
            coc[s.ccoc] = s.spcoc[0]
        elif s.marker_id == 'TLM':
            tlm = 1
        elif s.marker_id == 'POC':
            poc = 1
    levels = [coc.get(k, cod.num_res) for k in range(siz.Csiz)]
    across = math.ceil((siz.xsiz - siz.xtosiz) / siz.xtsiz)
    down = math.ceil((siz.ysiz - siz.ytosiz) / siz.ytsiz)
    if not valid(siz, cod, levels, across, down):
        return 'invalid'
    return [siz.xsiz - siz.xosiz, siz.ysiz - siz.yosiz, siz.xosiz, siz.yosiz, siz.Csiz,
            siz.xtsiz, siz.ytsiz, siz.xtosiz, siz.ytosiz, across, down, min(levels),
            max(levels), cod.layers, cod.prog_order, tlm, poc]


for path in sys.argv[1:]:
    try:
        fields = describe(path)
    except Exception:  # noqa: BLE001 - any failure of glymur's is an unreadable file
        print(path, 'error')
        continue
    print(path, fields if isinstance(fields, str) else ' '.join(str(int(v)) for v in fields))
