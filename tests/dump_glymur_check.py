#!/usr/bin/python3
"""Every box glymur sees in a file of the test data is in `qzjp2 dump --json` of that
file at the same place: same type, offset, length and parent; and the dump gives no box
that glymur does not see.

Usage: dump_glymur_check.py QZJP2_TOOL DATA_DIR (tests/data)
glymur is Debian's python3-glymur; a missing glymur fails the check.
"""
import json
import os
import subprocess
import sys
import warnings

import glymur


def glymur_boxes(path):
    """(parent offset, type, offset, length) of every box glymur parses, or None when
    glymur gives up on the file."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            jp2 = glymur.Jp2k(path)
        except Exception:
            return None
    out = []

    def walk(boxes, parent):
        for b in boxes or []:
            out.append((parent, b.box_id, b.offset, b.length))
            walk(getattr(b, "box", None), b.offset)
            # The data entry URLs of a data reference box.
            walk(getattr(b, "DR", None), b.offset)

    walk(jp2.box, -1)
    return out


def dump_boxes(tool, path):
    run = subprocess.run([tool, "dump", "--json", path], capture_output=True)
    doc = json.loads(run.stdout.decode("utf-8"))
    out = {}

    def walk(boxes, parent):
        for b in boxes:
            out[b["offset"]] = (parent, b["type"], b["offset"], b["length"])
            walk(b.get("boxes", []), b["offset"])

    walk(doc["boxes"], -1)
    return run.returncode, doc, out


def main():
    tool, corpus = sys.argv[1], sys.argv[2]
    failures = []
    compared_files = compared_boxes = beyond_stop = 0
    for folder in ("valid", "conformance", "malformed"):
        names = sorted(os.listdir(os.path.join(corpus, folder)))
        if not names:
            failures.append(f"{folder}: no files")
        for name in names:
            path = os.path.join(corpus, folder, name)
            rel = f"{folder}/{name}"
            rc, doc, ours = dump_boxes(tool, path)
            # A stopped walk exits 1; a whole one exits 0, or 1 for a damaged box.
            if rc not in (0, 1) or (doc["stopped"] is not None and rc != 1):
                failures.append(f"{rel}: exit {rc} with stopped={doc['stopped']}")
            if folder != "malformed" and rc != 0:
                failures.append(f"{rel}: a well-formed file exits {rc}")
            theirs = glymur_boxes(path)
            if theirs is None:
                if folder != "malformed":
                    failures.append(f"{rel}: glymur cannot read a well-formed file")
                continue
            compared_files += 1
            stop = doc["stopped"]["offset"] if doc["stopped"] else None
            for parent, box_id, offset, length in theirs:
                # glymur reads on past a box that overruns what holds it; the dump stops
                # there and says so.
                if stop is not None and offset >= stop:
                    beyond_stop += 1
                    continue
                compared_boxes += 1
                want = (parent, box_id, offset, length)
                got = ours.get(offset)
                # "xxxx": a box glymur could not parse, known by its place alone.
                if box_id == "xxxx" and got is not None:
                    want = (parent, got[1], offset, length)
                if got != want:
                    failures.append(f"{rel}: glymur sees {want}, dump {got}")
            # And the dump adds nothing: every box it gives is one glymur sees there.
            seen = {offset for _, _, offset, _ in theirs}
            for offset, got in sorted(ours.items()):
                if offset not in seen:
                    failures.append(f"{rel}: dump gives {got}, glymur sees no box there")
    for f in failures:
        print(f)
    print(f"compared {compared_boxes} boxes of {compared_files} files "
          f"({beyond_stop} that glymur reads past a damaged box left out)")
    if compared_files < 13:
        failures.append("too few files compared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
