// api_support.h - helpers of the targets that go through the exported operations.
#ifndef QZJP2_FUZZ_API_SUPPORT_H
#define QZJP2_FUZZ_API_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qzjp2/qzjp2.h"

namespace qzf {

// A handle for one input. It refuses every external location, so that no input reaches
// the network or a file other than its own.
class Handle {
 public:
  Handle() : h_(Qz_Jp2Create()) {
    if (!h_) Fail("Qz_Jp2Create");
    QZ_JP2_EXTERNAL_POLICY policy{};
    policy.uStructSize = sizeof policy;
    policy.uFlags = QZ_JP2_EXTERNAL_REFUSE_ALL;
    policy.uSchemes = QZ_JP2_SCHEMES_DEFAULT;
    if (Qz_Jp2SetExternalPolicy(h_, &policy) != 1) Fail("Qz_Jp2SetExternalPolicy");
  }
  ~Handle() { Qz_Jp2Destroy(h_); }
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

// Targets that decode keep each image within this many pixels: a larger one is read at the
// smallest reduction that brings it within, so that a run spends its time on the paths of
// the code rather than on pages of pixels (a 64 KiB input may describe 15 million).
constexpr uint64_t kPixelBudget = uint64_t(1) << 14;

// That reduction for the largest frame the input describes (0 when it describes none), by a
// handle of its own so that the reads' handle starts as a caller's would.
inline uint32_t BudgetReduction(const uint8_t* data, size_t size) {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) Fail("Qz_Jp2Create");
  QZ_JP2_EXTERNAL_POLICY policy{};
  policy.uStructSize = sizeof policy;
  policy.uFlags = QZ_JP2_EXTERNAL_REFUSE_ALL;
  policy.uSchemes = QZ_JP2_SCHEMES_DEFAULT;
  Qz_Jp2SetExternalPolicy(h, &policy);
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  uint64_t w = 0, hgt = 0;
  if (Qz_Jp2GetFileInfoMemory(h, data, size, &info) == 1 && info.pFrames)
    for (uint32_t f = 0; f < info.uFrameCount; ++f) {
      if (info.pFrames[f].uWidth > w) w = info.pFrames[f].uWidth;
      if (info.pFrames[f].uHeight > hgt) hgt = info.pFrames[f].uHeight;
    }
  Qz_Jp2FreeFileInfo(h, &info);
  Qz_Jp2Destroy(h);
  uint32_t r = 0;
  while (r < 32 && ((w + (uint64_t(1) << r) - 1) >> r) * ((hgt + (uint64_t(1) << r) - 1) >> r) > kPixelBudget) ++r;
  return r;
}

// The scratch directory of this process, in memory where the system offers it (/dev/shm),
// removed with its files at exit. Its name is kept in a plain array: the exit handler runs
// after static strings are gone.
inline const char* ScratchDir() {
  static char dir[96];
  static const bool made = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(dir, sizeof dir, "%s/qzjp2-fuzz-XXXXXX", base);
    if (!mkdtemp(dir)) Fail("mkdtemp");
    std::atexit([] {
      if (DIR* d = opendir(dir)) {
        char path[sizeof dir + 256];
        while (const dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
          unlink(path);
        }
        closedir(d);
      }
      rmdir(dir);
    });
    return true;
  }();
  (void)made;
  return dir;
}

inline std::string ScratchFile(const char* name) { return std::string(ScratchDir()) + "/" + name; }

inline void WriteFile(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (n && std::fwrite(p, 1, n, f) != n) || std::fclose(f) != 0) Fail("writing a scratch file");
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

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
  if (a.uFormat != b.uFormat) Fail("format differs between two forms");
  const QZ_JP2_BOX_LOCATIONS* ta = &a.Headers;
  const QZ_JP2_BOX_LOCATIONS* tb = &b.Headers;
  for (int i = 0; i < 16; ++i)
    if (!SameTable(ta[i], tb[i])) Fail("a box table differs between two forms", i);
  if (a.uFrameCount != b.uFrameCount) Fail("frame count differs between two forms");
  if (a.uFrameCount && (!a.pFrames || !b.pFrames)) Fail("frames counted but not held");
  for (uint32_t f = 0; f < a.uFrameCount; ++f) {
    const QZ_JP2_FRAME_INFO& fa = a.pFrames[f];
    const QZ_JP2_FRAME_INFO& fb = b.pFrames[f];
    if (fa.uWidth != fb.uWidth || fa.uHeight != fb.uHeight ||
        fa.uBitsPerPixel != fb.uBitsPerPixel || fa.uCodestreamCount != fb.uCodestreamCount)
      Fail("a frame differs between two forms", long(f));
    if (fa.uCodestreamCount &&
        (!fa.pCodestreams || !fb.pCodestreams ||
         std::memcmp(fa.pCodestreams, fb.pCodestreams, sizeof(uint32_t) * fa.uCodestreamCount)))
      Fail("a frame's codestreams differ between two forms", long(f));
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
