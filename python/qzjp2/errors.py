"""Failures of the library, one exception class per family.

Every failure the library reports is raised as a subclass of :class:`Error`, which carries
the status code (``.status``, an int such as -7) and its name (``.name``, such as
``'QZ_ERR_READ_FAILED'``). ``.detail`` is the library's own account of the failure, one line
such as ``'in box ftbl at 1234: opening external file /x/part.j2c: No such file or
directory'`` (the box and its offset, the step, the external location, the codec's or the
system's words), or None when it kept none.

======================  ==========================  =========================================
class                   also a                      statuses
======================  ==========================  =========================================
OpenError               OSError                     QZ_ERR_OPEN_FAILED
WriteError              OSError                     QZ_ERR_WRITE_FAILED
OutOfMemoryError        MemoryError                 QZ_ERR_OUT_OF_MEMORY
FormatError                                         not a JP2 or JPX file: QZ_ERR_WRONG_FORMAT,
                                                    QZ_ERR_NOT_JP2_FILE, QZF_ERR_FORMAT
InvalidDataError                                    damaged or cut files: QZ_ERR_READ_FAILED,
                                                    QZ_ERR_INVALID_DATA, QZ_ERR_NO_BOX_HEADER,
                                                    QZ_ERR_BOX_INCOMPLETE, QZF_ERR_DECODE
NotSupportedError                                   QZ_ERR_NOT_SUPPORTED,
                                                    QZ_ERR_UNSUPPORTED_CONTENT (JPM and other
                                                    files neither JP2 nor JPX),
                                                    QZF_ERR_UNSUPPORTED
RequestError            ValueError                  a request the file cannot meet:
                                                    QZ_ERR_BAD_PARAMETER, QZF_ERR_REGION,
                                                    QZF_ERR_REDUCE, QZF_ERR_COMPONENT,
                                                    QZ_ERR_BAD_BITS_PER_PIXEL,
                                                    QZ_ERR_BITS_PER_PIXEL_RANGE,
                                                    QZ_ERR_NO_BITMAP_DEPTH
NoImageError                                        QZ_ERR_NO_IMAGE, QZ_ERR_BITMAP_MISSING
BoxNotFoundError        LookupError                 QZ_ERR_BOX_NOT_FOUND, QZ_ERR_BOX_NOT_SET
CodecError                                          a codec module missing (QZ_ERR_CODEC_SLOT0
                                                    to 10), QZF_ERR_ENCODE, QZF_ERR_NO_ROOM
Error                                               any other status
======================  ==========================  =========================================

Arguments that are wrong before the library is asked raise TypeError or ValueError, not
these.
"""

__all__ = [
    "Error", "OpenError", "WriteError", "OutOfMemoryError", "FormatError", "InvalidDataError",
    "NotSupportedError", "RequestError", "NoImageError", "BoxNotFoundError", "CodecError",
    "STATUS_NAMES",
]


class Error(Exception):
    """A status other than success from the library."""

    def __init__(self, status, name, message, detail=None):
        super().__init__(message)
        self.status = status
        self.name = name
        self.detail = detail


class OpenError(Error, OSError):
    """The file could not be opened."""


class WriteError(Error, OSError):
    """The file could not be written."""


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory."""


class FormatError(Error):
    """The data is not a JP2 or JPX file."""


class InvalidDataError(Error):
    """The file is damaged or cut short."""


class NotSupportedError(Error):
    """The file, or the request, asks for something the library does not do."""


class RequestError(Error, ValueError):
    """The request cannot be met by this file (a region, reduction, component or depth)."""


class NoImageError(Error):
    """There is no image where one was asked for."""


class BoxNotFoundError(Error, LookupError):
    """The box asked for is not in the file."""


class CodecError(Error):
    """A codec could not code the codestream."""


STATUS_NAMES = {
    -1: "QZ_ERR_OUT_OF_MEMORY",
    -2: "QZ_ERR_BITMAP_MISSING",
    -5: "QZ_ERR_WRITE_FAILED",
    -7: "QZ_ERR_READ_FAILED",
    -9: "QZ_ERR_WRONG_FORMAT",
    -12: "QZ_ERR_NO_IMAGE",
    -13: "QZ_ERR_BAD_PARAMETER",
    -14: "QZ_ERR_OPEN_FAILED",
    -16: "QZ_ERR_NOT_SUPPORTED",
    -27: "QZ_ERR_BAD_BITS_PER_PIXEL",
    -30: "QZ_ERR_BOX_NOT_SET",
    -60: "QZ_ERR_BAD_HANDLE",
    -351: "QZ_ERR_NO_BOX_HEADER",
    -530: "QZ_ERR_INVALID_DATA",
    -531: "QZ_ERR_NOT_JP2_FILE",
    -532: "QZ_ERR_UNSUPPORTED_CONTENT",
    -536: "QZ_ERR_BOX_INCOMPLETE",
    -540: "QZ_ERR_BITS_PER_PIXEL_RANGE",
    -789: "QZ_ERR_STRUCT_SIZE",
    -814: "QZ_ERR_NULL_POINTER",
    -1501: "QZ_ERR_BOX_NOT_FOUND",
    -1510: "QZ_ERR_EXTERNAL_REFUSED",
    -1511: "QZ_ERR_EXTERNAL_LIMIT",
    -1859: "QZ_ERR_NO_BITMAP_DEPTH",
    -319: "QZ_ERR_CODEC_SLOT0",
    -824: "QZ_ERR_CODEC_SLOT1",
    -309: "QZ_ERR_CODEC_SLOT2",
    -541: "QZ_ERR_CODEC_SLOT3",
    -355: "QZ_ERR_CODEC_SLOT4",
    -819: "QZ_ERR_CODEC_SLOT5",
    -820: "QZ_ERR_CODEC_SLOT6",
    -821: "QZ_ERR_CODEC_SLOT7",
    -818: "QZ_ERR_CODEC_SLOT8",
    -822: "QZ_ERR_CODEC_SLOT9",
    -823: "QZ_ERR_CODEC_SLOT10",
    -2001: "QZF_ERR_DECODE",
    -2002: "QZF_ERR_ENCODE",
    -2003: "QZF_ERR_NO_ROOM",
    -2004: "QZF_ERR_FORMAT",
    -2005: "QZF_ERR_UNSUPPORTED",
    -2006: "QZF_ERR_REGION",
    -2007: "QZF_ERR_REDUCE",
    -2008: "QZF_ERR_COMPONENT",
}

_FAMILIES = {
    "QZ_ERR_OPEN_FAILED": OpenError,
    "QZ_ERR_WRITE_FAILED": WriteError,
    "QZ_ERR_OUT_OF_MEMORY": OutOfMemoryError,
    "QZ_ERR_WRONG_FORMAT": FormatError,
    "QZ_ERR_NOT_JP2_FILE": FormatError,
    "QZF_ERR_FORMAT": FormatError,
    "QZ_ERR_READ_FAILED": InvalidDataError,
    "QZ_ERR_INVALID_DATA": InvalidDataError,
    "QZ_ERR_NO_BOX_HEADER": InvalidDataError,
    "QZ_ERR_BOX_INCOMPLETE": InvalidDataError,
    "QZF_ERR_DECODE": InvalidDataError,
    "QZ_ERR_NOT_SUPPORTED": NotSupportedError,
    "QZ_ERR_UNSUPPORTED_CONTENT": NotSupportedError,
    "QZF_ERR_UNSUPPORTED": NotSupportedError,
    "QZ_ERR_BAD_PARAMETER": RequestError,
    "QZF_ERR_REGION": RequestError,
    "QZF_ERR_REDUCE": RequestError,
    "QZF_ERR_COMPONENT": RequestError,
    "QZ_ERR_BAD_BITS_PER_PIXEL": RequestError,
    "QZ_ERR_BITS_PER_PIXEL_RANGE": RequestError,
    "QZ_ERR_NO_BITMAP_DEPTH": RequestError,
    "QZ_ERR_NO_IMAGE": NoImageError,
    "QZ_ERR_BITMAP_MISSING": NoImageError,
    "QZ_ERR_BOX_NOT_FOUND": BoxNotFoundError,
    "QZ_ERR_BOX_NOT_SET": BoxNotFoundError,
    "QZF_ERR_ENCODE": CodecError,
    "QZF_ERR_NO_ROOM": CodecError,
}
for _code, _name in STATUS_NAMES.items():
    if _name.startswith("QZ_ERR_CODEC_SLOT"):
        _FAMILIES[_name] = CodecError


def _from_status(status, what, detail=None):
    """The exception for a failed call: its family's class, message as the tool prints it."""
    name = STATUS_NAMES.get(status, "QZ_ERR_UNKNOWN")
    cls = _FAMILIES.get(name, Error)
    return cls(status, name, "%s (%d): %s" % (name, status, what), detail)
