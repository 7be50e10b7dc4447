// decoderequest.h - one decode request, the value a read carries from its entry point to
// the file library: which image, in which depth and colour order, with which options and
// threads, and where the decoded rows go; and the two calls that hand a codestream, in a
// file or in memory, to the decoder with it.
#ifndef QZJP2_STREAM_DECODEREQUEST_H
#define QZJP2_STREAM_DECODEREQUEST_H

#include <cstdint>

#include "platform/filelib_window.h"
#include "qzjp2/qzkernel.h"

namespace qz {

class cCodestreamCache;

using sDecodeWindow = filelib::sWindow;

struct sDecodeRequest {
  // Which image: the file's codestream by number (a JP2 file's image is its first).
  uint32_t codestream = 0;
  // The depth asked for (0: the one the header boxes give) and the colour order.
  int32_t bitsPerPixel = 0;
  int32_t order = QZK_ORDER_BGR_OR_GRAY;
  // The caller's load options, or null; the decoder takes its threads from `threads`.
  LOADFILEOPTION* loadOptions = nullptr;
  // Coding threads: at most this many at a time, the calling thread included; 0: every core.
  int32_t threads = 0;
  // What the decoder says of each codestream it decodes, or null.
  FILEINFO* fileInfo = nullptr;
  // Where the rows go (null: nowhere), with the caller's data.
  QZ_LOADCALLBACK callback = nullptr;
  void* user = nullptr;
  // The part to decode; the whole image unless the load options ask for less.
  sDecodeWindow window;
  // What the handle keeps of the files it read (their codestreams' indexes), or null.
  cCodestreamCache* cache = nullptr;
};

// The request of a read's caller: the threads and the window are those of the load options
// (0 and the whole image without them, or with a record of the earlier size).
sDecodeRequest DecodeRequestOf(int bitsPerPixel, int order, LOADFILEOPTION* loadOptions,
                               FILEINFO* fileInfo, QZ_LOADCALLBACK callback, void* user);

// Decodes the codestream held by bytes [start, start + length) of the open input `fd` into
// *image, allocated here, as the request says: its depth (0 keeps the coded form), colour
// order, threads, information record and rows. On failure nothing is left allocated.
int DecodeFromFile(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                   BITMAPHANDLE* image);
// The same for a codestream held in memory.
int DecodeFromMemory(const sDecodeRequest& request, const uint8_t* block, uint64_t length,
                     BITMAPHANDLE* image);

}  // namespace qz

#endif
