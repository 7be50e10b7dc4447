// bytecopy.h - byte runs of an input file put unchanged into an output file: the one copy
// step of the operations that rewrite a file around boxes they keep (extracting frames,
// fragmenting).
#ifndef QZJP2_STREAM_BYTECOPY_H
#define QZJP2_STREAM_BYTECOPY_H

#include <cstdint>

#include "stream/stream.h"

namespace qz {

// Appends bytes [offset, offset + length) of the reader's file to the writer's file, after
// the bytes the writer holds (flushed first). 1; QZ_ERR_READ_FAILED, and nothing of the run
// written, when the file does not hold them all; QZ_ERR_WRITE_FAILED on a short write; or
// the flush's failure. The bytes pass through the reader's buffer, except where the kernel
// can move them file to file for less (see bytecopy.cpp); holes of a sparse source stay
// holes in a plain output file.
int CopyFileBytes(cReaderEngine& reader, uint64_t offset, uint64_t length, cWriterEngine& writer);

// Appends n bytes to the writer's file after the bytes it holds, written from where they
// lie rather than through the writer's buffer. QZ_SUCCESS, or as CopyFileBytes.
int WriteFileBytes(cWriterEngine& writer, const void* bytes, uint64_t n);

}  // namespace qz

#endif
