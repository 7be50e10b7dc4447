// fuzz_support.h - what every fuzz target shares: the kernel's live counts must come back
// to where they were after each input (anything left live is a leak, and a leak aborts).
#ifndef QZJP2_FUZZ_FUZZ_SUPPORT_H
#define QZJP2_FUZZ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qzjp2/qzkernel.h"

namespace qzf {

class LiveCountGuard {
 public:
  explicit LiveCountGuard(const char* what) : what_(what) { QzK_GetStats(&before_); }
  ~LiveCountGuard() {
    QZK_STATS after{};
    QzK_GetStats(&after);
    bool leak = after.liveBlocks != before_.liveBlocks ||
                after.liveBytes != before_.liveBytes ||
                after.liveCallerBlocks != before_.liveCallerBlocks ||
                after.liveBitmaps != before_.liveBitmaps || after.liveLists != before_.liveLists;
    for (int k = 0; k < 8; ++k) leak = leak || after.liveTracked[k] != before_.liveTracked[k];
    if (!leak) return;
    std::fprintf(stderr,
                 "LEAK after %s: blocks %lld, bytes %lld, caller blocks %lld, bitmaps %lld, "
                 "lists %lld, objects %lld, arrays %lld, files %lld\n",
                 what_, (long long)(after.liveBlocks - before_.liveBlocks),
                 (long long)(after.liveBytes - before_.liveBytes),
                 (long long)(after.liveCallerBlocks - before_.liveCallerBlocks),
                 (long long)(after.liveBitmaps - before_.liveBitmaps),
                 (long long)(after.liveLists - before_.liveLists),
                 (long long)(after.liveTracked[QZK_TRACK_OBJECT] - before_.liveTracked[QZK_TRACK_OBJECT]),
                 (long long)(after.liveTracked[QZK_TRACK_ARRAY] - before_.liveTracked[QZK_TRACK_ARRAY]),
                 (long long)(after.liveTracked[QZK_TRACK_SYSFILE] - before_.liveTracked[QZK_TRACK_SYSFILE]));
    std::abort();
  }
  LiveCountGuard(const LiveCountGuard&) = delete;
  LiveCountGuard& operator=(const LiveCountGuard&) = delete;

 private:
  const char* what_;
  QZK_STATS before_{};
};

// A finding that is not a memory error: a property the library promises was broken.
[[noreturn]] inline void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "FINDING: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

}  // namespace qzf

#endif
