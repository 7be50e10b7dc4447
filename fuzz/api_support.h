// api_support.h - helpers of the targets that go through the exported operations.
#ifndef QZJP2_FUZZ_API_SUPPORT_H
#define QZJP2_FUZZ_API_SUPPORT_H

#include <cstring>

#include "fuzz_support.h"
#include "qzjp2/qzjp2.h"

namespace qzf {

// A handle for one input.
class Handle {
 public:
  // A failed creation is reported here, so users of get() need no null test of their own.
  Handle() : h_(Qz_Jp2Create()) {
    if (!h_) Fail("Qz_Jp2Create");
  }
  ~Handle() { Qz_Jp2Destroy(h_); }
  // Copying is ruled out because the destructor of each copy would destroy the same handle.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HJP2FILEFORMAT get() const { return h_; }

 private:
  HJP2FILEFORMAT h_;
};

// The peak of the kernel's live bytes during an operation that decodes nothing: at most
// the file twice over, plus the reader's 16 MiB buffer and 1 MiB of slack.
class PeakBound {
 public:
  // Construct this right before the measured operation: the live bytes noted here are the
  // baseline, so what is already allocated, such as an open handle, is not charged to it.
  explicit PeakBound(size_t fileSize) : fileSize_(fileSize) {
    QzK_GetStats(&before_);
    QzK_ResetPeak();
  }
  void Check(const char* what) const {
    QZK_STATS after{};
    QzK_GetStats(&after);
    const int64_t grew = after.peakBytes - before_.liveBytes;
    // For a file of 1000 bytes this gives 2000 + 17825792 = 17827792. Widening to 64 bits comes
    // before the doubling and the shift.
    const int64_t bound = 2 * int64_t(fileSize_) + (int64_t(17) << 20);
    if (grew > bound) {
      std::fprintf(stderr, "%s: peak %lld bytes for a file of %zu\n", what, (long long)grew,
                   fileSize_);
      Fail("memory far beyond the file's size", long(grew), long(fileSize_));
    }
  }

 private:
  size_t fileSize_;
  QZK_STATS before_{};
};

inline bool SameTable(const QZ_JP2_BOX_LOCATIONS& a, const QZ_JP2_BOX_LOCATIONS& b) {
  if (a.uCount != b.uCount) return false;
  // Two empty tables match whatever their pointers hold; past this point a null array counts as a
  // difference.
  if (a.uCount == 0) return true;
  if (!a.pBoxOffsets || !a.pBoxLengths || !a.pDataOffsets || !a.pDataLengths ||
      !b.pBoxOffsets || !b.pBoxLengths || !b.pDataOffsets || !b.pDataLengths)
    return false;
  const size_t n = sizeof(uint32_t) * a.uCount;
  return !std::memcmp(a.pBoxOffsets, b.pBoxOffsets, n) &&
         !std::memcmp(a.pBoxLengths, b.pBoxLengths, n) &&
         !std::memcmp(a.pDataOffsets, b.pDataOffsets, n) &&
         !std::memcmp(a.pDataLengths, b.pDataLengths, n);
}

inline void CheckSameInfo(const QZ_JP2_FILEINFO& a, const QZ_JP2_FILEINFO& b) {
  if (a.uFormat != b.uFormat) Fail("format differs between two runs");
  const QZ_JP2_BOX_LOCATIONS* ta = &a.Headers;
  const QZ_JP2_BOX_LOCATIONS* tb = &b.Headers;
  // Headers is taken as the first of 16 adjacent tables, so this depends on the record's layout; i
  // in the report counts from Headers.
  for (int i = 0; i < 16; ++i)
    if (!SameTable(ta[i], tb[i])) Fail("a box table differs between two runs", i);
  if (a.uFrameCount != b.uFrameCount) Fail("frame count differs between two runs");
  // The loop below indexes both arrays up to one shared count, which relies on Fail not returning.
  if (a.uFrameCount && (!a.pFrames || !b.pFrames)) Fail("frames counted but not held");
  for (uint32_t f = 0; f < a.uFrameCount; ++f) {
    const QZ_JP2_FRAME_INFO& fa = a.pFrames[f];
    const QZ_JP2_FRAME_INFO& fb = b.pFrames[f];
    if (fa.uWidth != fb.uWidth || fa.uHeight != fb.uHeight ||
        fa.uBitsPerPixel != fb.uBitsPerPixel || fa.uCodestreamCount != fb.uCodestreamCount)
      Fail("a frame differs between two runs", long(f));
    // The codestream counts are already known to be equal, so one size serves both arrays; with a
    // count of zero the pointers are not looked at.
    if (fa.uCodestreamCount &&
        (!fa.pCodestreams || !fb.pCodestreams ||
         std::memcmp(fa.pCodestreams, fb.pCodestreams, sizeof(uint32_t) * fa.uCodestreamCount)))
      Fail("a frame's codestreams differ between two runs", long(f));
  }
}

// A decoded bitmap must be whole: pixels held, rows inside the block.
inline void CheckBitmap(const BITMAPHANDLE& b, const char* what) {
  if (!(b.Flags & QZK_BMF_ALLOCATED) || !b.pData) Fail(what, 1);
  // The number given to Fail tells which check failed. Negative sizes must be caught here, before
  // the casts below turn them into huge unsigned values.
  if (b.Width <= 0 || b.Height <= 0 || b.BytesPerLine <= 0) Fail(what, 2);
  // The product needs 64 bits: 65536 bytes a line times 65536 rows is already 2^32.
  if (uint64_t(b.BytesPerLine) * uint64_t(b.Height) > b.uDataSize) Fail(what, 3);
  if (b.BytesPerLine != QzK_BytesPerLine(b.Width, b.BitsPerPixel)) Fail(what, 4);
}

}  // namespace qzf

#endif
