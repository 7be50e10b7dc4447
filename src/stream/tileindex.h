// tileindex.h - what a handle keeps of the codestreams it decoded parts of, so that the
// next window of the same file decodes only the tiles it touches.
#ifndef QZJP2_STREAM_TILEINDEX_H
#define QZJP2_STREAM_TILEINDEX_H

#include <cstdint>

#include "stream/decoderequest.h"

namespace qz {

// Decodes the window of `request` from the codestream held by bytes [start, start + length)
// of `fd` through the codestream's tile-part index, when that is the faster way (a tiled
// codestream); answers false, leaving *status alone, when the plain decode should run.
bool DecodeThroughIndex(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                        BITMAPHANDLE* image, int* status);

}  // namespace qz

#endif
