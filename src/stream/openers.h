// openers.h - how an operation opens its file. The handle's engine drops its boxes
// first; these only open the file and size the engine's buffer. Names are UTF-8 paths
// of any length the platform accepts.
#ifndef QZJP2_STREAM_OPENERS_H
#define QZJP2_STREAM_OPENERS_H

#include <cstdint>

#include "qzjp2/qzkernel.h"
#include "stream/stream.h"

namespace qz {

// Read-only; an input buffer of the file's size (at least 4 KiB), at most 16 MiB.
// QZ_SUCCESS, QZ_ERR_OPEN_FAILED (open failed) or the out-of-memory code; on failure the
// reader is closed.
int OpenInput(cReaderEngine& reader, const char* name);

// Created, or emptied when it exists; a buffer of twice the size hint (width x height x 6
// of the bitmap, else 1 MiB), at least hint + 64 KiB and at most hint + 16 MiB. QZ_SUCCESS,
// QZ_ERR_OPEN_FAILED or the out-of-memory code; on failure the writer's buffer is freed and
// its file closed.
int OpenOutput(cWriterEngine& writer, const char* name, const BITMAPHANDLE* bitmapOrNull);

// An existing file, read-write, not emptied, at position 0; a buffer sized from `size` as
// OpenOutput sizes it from its hint.
int OpenForUpdate(cWriterEngine& writer, const char* name, uint32_t size);

// Both names reach one existing file: an output created anew over its own source would be
// emptied before the source is read.
bool SameFile(const char* a, const char* b);

}  // namespace qz

#endif
