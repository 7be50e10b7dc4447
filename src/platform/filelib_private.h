// filelib_private.h - pieces shared by the decoder and the encoder of the file library.
#ifndef QZJP2_PLATFORM_FILELIB_PRIVATE_H
#define QZJP2_PLATFORM_FILELIB_PRIVATE_H

#include <openjpeg.h>

#include <cstdint>
#include <functional>

#include "platform/qzfile.h"

namespace qz {
namespace filelib {

// OpenJPEG reports through callbacks; the library reports through statuses only.
void SilenceCodec(opj_codec_t* codec);

// Threads for one coding job: the caller's choice when given (capped at 256), else this
// thread's setting (QzF_SetThreads), else every core, but one for small images where a
// thread pool costs more than it saves.
int CodingThreads(uint64_t samples, int requested);

// Copying between a fresh image and a bitmap is bound by first-touch page faults and
// memory traffic, which both scale with threads: rows(first, last) is called for bands of
// rows on up to `threads` threads (one band per million pixels at most), this thread
// included; a thread that cannot be started leaves its band to this one. Returns when
// every band is done.
void RunInBands(int32_t width, int32_t height, int threads, const std::function<void(int32_t, int32_t)>& rows);

// Pixel layout of a decoded or encoded bitmap.
struct Form {
  int32_t bitsPerPixel = 0;
  int32_t channels = 0;     // 1, 3 or 4
  int32_t channelBits = 0;  // 8, 12 or 16
};

}  // namespace filelib
}  // namespace qz

#endif
