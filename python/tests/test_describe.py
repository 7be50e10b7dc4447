"""The description of a file: .info and .boxes are the tool's info --json and dump --json,
for paths and for bytes; failures carry the tool's status."""

import json
import os
import re

import pytest

import qzjp2
from conftest import data, run_tool

FILES = ([("conformance", n) for n in sorted(os.listdir(data("conformance")))]
         + [("valid", n) for n in sorted(os.listdir(data("valid")))]
         + [("malformed", n) for n in ("broken2.jp2", "height_image_header_damaged.jp2",
                                       "truncated_at_byte_5000.jp2", "is_jpm.jp2",
                                       "signature_corrupted.jp2", "empty.jp2",
                                       "missing_null_terminator_in_urlbox.jp2")])


def tool_json(command, path):
    """The tool's JSON, or the status name and code of its failure."""
    p = run_tool(command, "--json", path, check=False)
    if p.returncode == 0:
        return json.loads(p.stdout), None
    m = re.match(rb"qzjp2: (\w+) \((-?\d+)\)", p.stderr)
    assert m, p.stderr
    return (json.loads(p.stdout) if p.stdout.strip() else None), (m.group(1).decode(), int(m.group(2)))


def python_json(attr, source):
    """.info or .boxes, or the status name and code of the failure. The file is not opened
    with qzjp2.open, which refuses files that are neither JP2 nor JPX before these are asked."""
    f = qzjp2.File.__new__(qzjp2.File)
    f._src = qzjp2._source(source)
    try:
        return getattr(f, attr), None
    except qzjp2.Error as e:
        return None, (e.name, e.status)


@pytest.mark.parametrize("folder,name", FILES)
def test_info_and_boxes_are_the_tools(folder, name):
    path = data(folder, name)
    with open(path, "rb") as fh:
        raw = fh.read()
    info, info_failure = tool_json("info", path)
    for source in (path, raw):
        got, failure = python_json("info", source)
        assert failure == info_failure
        if not failure:
            assert got == info
    dump, dump_failure = tool_json("dump", path)
    got, failure = python_json("boxes", path)
    if dump_failure and dump_failure[0] not in ("QZ_ERR_READ_FAILED", "QZ_ERR_INVALID_DATA"):
        assert failure == dump_failure
    else:
        # A damaged file's tree is given as the tool prints it.
        assert failure is None and got == dump
        from_bytes, _ = python_json("boxes", raw)
        assert from_bytes == dict(dump, file="the bytes given")


def test_open_file_description():
    with qzjp2.open(data("valid", "is_jpx.jp2")) as f:
        assert f.info["format"] == 323
        assert f.boxes["boxes"][0]["type"] == "jP  "
        assert f.gml == {}
