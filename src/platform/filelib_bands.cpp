// filelib_bands.cpp - rows of a large image worked on in bands, one thread per band.
#include <algorithm>
#include <thread>

#include "platform/filelib_private.h"

namespace qz {
namespace filelib {

void RunInBands(int32_t width, int32_t height, int threads, const std::function<void(int32_t, int32_t)>& rows) {
  constexpr int kMaxBands = 16;
  constexpr uint64_t kPixelsPerBand = uint64_t(1) << 20;
  if (height <= 0) return;
  const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(height);
  const int bands = int(std::min<uint64_t>({uint64_t(std::max(threads, 1)), uint64_t(kMaxBands),
                                            std::max<uint64_t>(pixels / kPixelsPerBand, 1), uint64_t(height)}));
  const int32_t step = (height + bands - 1) / bands;
  std::thread workers[kMaxBands];
  for (int b = 1; b < bands; ++b) {
    const int32_t first = b * step, last = std::min(height, first + step);
    if (first >= last) break;
    try {
      workers[b] = std::thread(rows, first, last);
    } catch (...) {
      rows(first, last);  // no thread to be had: this one does the band
    }
  }
  rows(0, std::min(height, step));
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
}

}  // namespace filelib
}  // namespace qz
