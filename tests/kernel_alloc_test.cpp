// Kernel allocation, tracker and live counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "kernel_support.h"
#include "qzjp2/qzkernel.h"

namespace {

using qzt::Stats;

TEST(KernelAlloc, BlocksAreZeroedAndCounted) {
  QZK_STATS before = Stats();
  auto* p = static_cast<uint8_t*>(QZ_ALLOC(10, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  QZK_STATS mid = Stats();
  EXPECT_EQ(mid.liveBlocks - before.liveBlocks, 1);
  EXPECT_EQ(mid.liveBytes - before.liveBytes, 1000);
  EXPECT_EQ(mid.liveCallerBlocks, before.liveCallerBlocks);

  std::memset(p, 0xAB, 1000);
  p = static_cast<uint8_t*>(QZ_REALLOC(p, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[999], 0xAB);  // kept
  EXPECT_EQ(p[1000], 0);    // grown part zeroed
  EXPECT_EQ(p[2999], 0);
  EXPECT_EQ(Stats().liveBytes - before.liveBytes, 3000);
  EXPECT_EQ(Stats().liveBlocks - before.liveBlocks, 1);

  p = static_cast<uint8_t*>(QZ_REALLOC(p, 10));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[9], 0xAB);
  EXPECT_EQ(Stats().liveBytes - before.liveBytes, 10);
  QZ_FREE(p);
  QZ_FREE(nullptr);  // harmless
  QZK_STATS after = Stats();
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBytes, before.liveBytes);
}

// Large blocks come zeroed however the memory was used before, keep their bytes through
// growth and shrinking, and are counted like any other.
TEST(KernelAlloc, LargeBlocksAreZeroedThroughReuseGrowthAndShrinking) {
  constexpr size_t kBig = 3u << 20;
  auto allZero = [](const uint8_t* p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  QZK_STATS before = Stats();
  for (int round = 0; round < 2; ++round) {  // the second block may reuse the first's memory
    auto* p = static_cast<uint8_t*>(QZ_ALLOC(1, kBig));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(allZero(p, 0, kBig));
    EXPECT_EQ(Stats().liveBytes - before.liveBytes, int64_t(kBig));
    std::memset(p, 0xAB, kBig);
    QZ_FREE(p);
  }
  // Grown from a small block and from a large one, then shrunk, shrunk to a few bytes and
  // grown again within the memory it kept: what it held past its size is never seen again.
  for (size_t start : {size_t(100), kBig}) {
    SCOPED_TRACE(start);
    auto* p = static_cast<uint8_t*>(QZ_ALLOC(1, start));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xCD, start);
    size_t old = start;
    for (size_t size : {kBig + 5000, 2 * kBig}) {
      p = static_cast<uint8_t*>(QZ_REALLOC(p, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p[old - 1], 0xCD);
      EXPECT_TRUE(allZero(p, old, size));
      std::memset(p, 0xCD, size);
      EXPECT_EQ(Stats().liveBytes - before.liveBytes, int64_t(size));
      old = size;
    }
    for (size_t size : {kBig / 2, size_t(10)}) {
      p = static_cast<uint8_t*>(QZ_REALLOC(p, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p[size - 1], 0xCD);
      EXPECT_EQ(Stats().liveBytes - before.liveBytes, int64_t(size));
    }
    p = static_cast<uint8_t*>(QZ_REALLOC(p, 4000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[9], 0xCD);
    EXPECT_TRUE(allZero(p, 10, 4000));
    QZ_FREE(p);
  }
  EXPECT_EQ(Stats().liveBytes, before.liveBytes);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
}

// A block freed with the extent its writer used comes back zeroed all through, for every
// extent: within what is cleared by hand, past it, and beyond the block itself; small
// blocks are freed like any other.
TEST(KernelAlloc, BlocksFreedWithTheirWrittenExtentComeBackZeroed) {
  constexpr size_t kBig = (16u << 20) + 4096;
  QZK_STATS before = Stats();
  for (size_t written : {size_t(0), size_t(1), size_t(4096 - 16), size_t(70000), size_t(300) << 10,
                         kBig, kBig + 99}) {
    SCOPED_TRACE(written);
    auto* p = static_cast<uint8_t*>(QZ_ALLOC(1, kBig));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < kBig; i += 4093) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0xEF, std::min(written, kBig));
    QzK_FreeWritten(p, written, __LINE__, __FILE__);
    EXPECT_EQ(Stats().liveBytes, before.liveBytes);
    p = static_cast<uint8_t*>(QZ_ALLOC(1, kBig));  // the same size: may be the same pages
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < std::min(written, kBig) + 64 && i < kBig; ++i) ASSERT_EQ(p[i], 0) << i;
    QZ_FREE(p);
  }
  auto* small = static_cast<uint8_t*>(QZ_ALLOC(1, 100));
  ASSERT_NE(small, nullptr);
  std::memset(small, 1, 100);
  QzK_FreeWritten(small, 100, __LINE__, __FILE__);
  QzK_FreeWritten(nullptr, 0, __LINE__, __FILE__);  // harmless
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(Stats().liveBytes, before.liveBytes);
}

// Growth that leaves the bytes gained as they come keeps what the block held and is
// counted like a resize, for small blocks and for large ones.
TEST(KernelAlloc, GrowKeepsTheContentsAndCounts) {
  QZK_STATS before = Stats();
  auto* p = static_cast<uint8_t*>(QZ_GROW(nullptr, 64));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 64);
  size_t old = 64;
  for (size_t size : {size_t(1000), size_t(3) << 20, size_t(7) << 20}) {
    p = static_cast<uint8_t*>(QZ_GROW(p, size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < old; ++i) ASSERT_EQ(p[i], 0x5A) << size << " " << i;
    std::memset(p, 0x5A, size);
    EXPECT_EQ(Stats().liveBytes - before.liveBytes, int64_t(size));
    old = size;
  }
  QZ_FREE(p);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(Stats().liveBytes, before.liveBytes);
}

TEST(KernelAlloc, ReallocOfNullAllocatesAndOverflowFails) {
  void* p = QZ_REALLOC(nullptr, 64);
  ASSERT_NE(p, nullptr);
  QZ_FREE(p);
  EXPECT_EQ(QZ_ALLOC(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(QZ_ALLOC(1, SIZE_MAX - 4), nullptr);
  void* z = QZ_ALLOC(0, 8);  // an empty block is still a block
  ASSERT_NE(z, nullptr);
  QZ_FREE(z);
}

TEST(KernelAlloc, PeakFollowsLiveBytes) {
  QzK_ResetPeak();
  QZK_STATS base = Stats();
  EXPECT_EQ(base.peakBytes, base.liveBytes);
  void* a = QZ_ALLOC(1, 1 << 20);
  void* b = QZ_ALLOC(1, 1 << 20);
  QZ_FREE(a);
  QZ_FREE(b);
  QZK_STATS s = Stats();
  EXPECT_GE(s.peakBytes - base.liveBytes, 2 << 20);
  QzK_ResetPeak();
  EXPECT_EQ(Stats().peakBytes, Stats().liveBytes);
}

TEST(KernelAlloc, CallerBlocksAreTrackedUntilHandedOver) {
  QZK_STATS before = Stats();
  auto* p = static_cast<uint8_t*>(QzK_CallerAlloc(4, 8, __LINE__, __FILE__));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[31], 0);
  QZK_STATS s = Stats();
  EXPECT_EQ(s.liveCallerBlocks - before.liveCallerBlocks, 1);
  EXPECT_EQ(s.liveTracked[QZK_TRACK_CALLERBLOCK] - before.liveTracked[QZK_TRACK_CALLERBLOCK], 1);
  EXPECT_EQ(s.liveBlocks, before.liveBlocks);
  EXPECT_EQ(s.liveBytes - before.liveBytes, 32);

  p = static_cast<uint8_t*>(QzK_CallerRealloc(p, 64, __LINE__, __FILE__));
  ASSERT_NE(p, nullptr);
  // Handing the block to a caller: untracked, still a live caller block.
  QzK_Untrack(QZK_TRACK_CALLERBLOCK, p, __LINE__, __FILE__);
  QzK_Untrack(QZK_TRACK_CALLERBLOCK, p, __LINE__, __FILE__);  // counted once
  s = Stats();
  EXPECT_EQ(s.liveTracked[QZK_TRACK_CALLERBLOCK], before.liveTracked[QZK_TRACK_CALLERBLOCK]);
  EXPECT_EQ(s.liveCallerBlocks - before.liveCallerBlocks, 1);
  QzK_CallerFree(p, __LINE__, __FILE__);
  s = Stats();
  EXPECT_EQ(s.liveTracked[QZK_TRACK_CALLERBLOCK], before.liveTracked[QZK_TRACK_CALLERBLOCK]);
  EXPECT_EQ(s.liveCallerBlocks, before.liveCallerBlocks);
  EXPECT_EQ(s.liveBytes, before.liveBytes);
}

TEST(KernelAlloc, FailAllocationAfterHitsTheNthOnThisThreadOnly) {
  QzK_FailAllocationAfter(3);
  void* a = QZ_ALLOC(1, 8);
  // Another thread is not affected.
  void* other = nullptr;
  std::thread([&] { other = QZ_ALLOC(1, 8); }).join();
  void* b = QzK_CallerAlloc(1, 8, __LINE__, __FILE__);
  void* c = QZ_REALLOC(a, 100);  // the third: fails, a stays valid
  void* d = QZ_ALLOC(1, 8);      // the hook is spent
  EXPECT_NE(a, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  QZ_FREE(a);
  QZ_FREE(other);
  QZ_FREE(d);
  QzK_CallerFree(b, __LINE__, __FILE__);

  QzK_FailAllocationAfter(1);
  QzK_FailAllocationAfter(0);  // switched off again
  void* e = QZ_ALLOC(1, 8);
  EXPECT_NE(e, nullptr);
  QZ_FREE(e);
}

TEST(KernelAlloc, OutOfMemoryReportAnswersMinusOne) {
  EXPECT_EQ(QzK_ReportOutOfMemory(5, 1000, 0, 0), -1);
}

struct Tracked {
  int v = 7;
};

TEST(KernelTracker, CountsByKindAcrossThreads) {
  QZK_STATS before = Stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        Tracked* o = QZ_NEW(Tracked);
        int x = 0;
        QzK_Track(QZK_TRACK_ARRAY, &x, __LINE__, __FILE__);
        QzK_Untrack(QZK_TRACK_ARRAY, &x, __LINE__, __FILE__);
        void* blk = QZ_ALLOC(1, 16);
        QZ_FREE(blk);
        QZ_DELETE(o);
      }
    });
  Tracked* held = QZ_NEW(Tracked);
  for (auto& t : threads) t.join();
  QZK_STATS mid = Stats();
  EXPECT_EQ(mid.liveTracked[QZK_TRACK_OBJECT] - before.liveTracked[QZK_TRACK_OBJECT], 1);
  EXPECT_EQ(mid.liveTracked[QZK_TRACK_ARRAY], before.liveTracked[QZK_TRACK_ARRAY]);
  EXPECT_EQ(mid.liveBlocks, before.liveBlocks);
  QZ_DELETE(held);
  EXPECT_EQ(Stats().liveTracked[QZK_TRACK_OBJECT], before.liveTracked[QZK_TRACK_OBJECT]);
  QzK_Track(99, &held, __LINE__, __FILE__);  // out-of-range kinds are ignored
  QzK_Track(-1, &held, __LINE__, __FILE__);
  QZK_STATS after = Stats();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(after.liveTracked[k], before.liveTracked[k]) << k;
}

#ifndef NDEBUG
TEST(KernelAllocDeathTest, FreeOfTheWrongKindIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = QzK_CallerAlloc(1, 8, __LINE__, __FILE__);
        QzK_Free(p, __LINE__, __FILE__);
      },
      "caller block freed as a plain block");
  EXPECT_DEATH(
      {
        void* p = QzK_Alloc(1, 8, __LINE__, __FILE__);
        QzK_CallerFree(p, __LINE__, __FILE__);
      },
      "plain block freed as a caller block");
}
#endif

}  // namespace
