// Memory a thread keeps after freeing a large image: given back on request, and capped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "support.h"

namespace {

// Builds with a memory checker keep nothing: every block stays the checker's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeeps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif
#else
constexpr bool kKeeps = true;
#endif

// Resident bytes of this process.
int64_t Resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long long size = 0, resident = 0;
  if (!f) return -1;
  const int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// Reads a 2717 x 3701 colour image (about 30 MB of pixels) and frees it; answers its
// pixel bytes.
uint64_t ReadAndFreeLargeImage() {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  BITMAPHANDLE bm{};
  bm.uStructSize = sizeof bm;
  std::string file = qzt::Corpus("valid/reference.jp2");
  const int st = Qz_Jp2Read(h, file.c_str(), &bm, 0, QZK_ORDER_BGR, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(1, st);
  EXPECT_EQ(2717, bm.Width);
  const uint64_t bytes = bm.uDataSize;
  QzK_BitmapFree(&bm);
  Qz_Jp2Destroy(h);
  return bytes;
}

struct LimitRestorer {
  uint64_t before = QzK_GetKeptMemoryLimit();
  ~LimitRestorer() { QzK_SetKeptMemoryLimit(before); }
};

TEST(KernelKeptMemory, ReleaseGivesBackAFreedImagesPages) {
  if (!kKeeps) GTEST_SKIP() << "a checked build keeps no pages";
  LimitRestorer restore;
  EXPECT_EQ(uint64_t(256) << 20, QzK_GetKeptMemoryLimit());
  QzK_ReleaseThreadMemory();
  const uint64_t image = ReadAndFreeLargeImage();
  ASSERT_GT(image, uint64_t(25) << 20);
  const int64_t kept = Resident();
  const uint64_t released = QzK_ReleaseThreadMemory();
  const int64_t after = Resident();
  EXPECT_GE(released, image);
  EXPECT_GE(kept - after, int64_t(image) * 9 / 10) << "resident " << kept << " then " << after;
  EXPECT_EQ(0u, QzK_ReleaseThreadMemory()) << "nothing is left to give back";

  // Lowering the limit below what the thread keeps gives it back at once.
  ReadAndFreeLargeImage();
  const int64_t keptAgain = Resident();
  EXPECT_EQ(uint64_t(256) << 20, QzK_SetKeptMemoryLimit(0));
  EXPECT_GE(keptAgain - Resident(), int64_t(image) * 9 / 10);
  EXPECT_EQ(0u, QzK_ReleaseThreadMemory());
}

// Under each limit the thread keeps no more than the limit once the image is freed.
TEST(KernelKeptMemory, TheLimitBoundsWhatAThreadKeeps) {
  if (!kKeeps) GTEST_SKIP() << "a checked build keeps no pages";
  LimitRestorer restore;
  const struct {
    uint64_t limit;
    bool keepsTheImage;
  } cases[] = {{0, false}, {uint64_t(1) << 20, false}, {uint64_t(64) << 20, true}};
  for (const auto& c : cases) {
    QzK_ReleaseThreadMemory();
    QzK_SetKeptMemoryLimit(c.limit);
    const uint64_t image = ReadAndFreeLargeImage();
    const uint64_t released = QzK_ReleaseThreadMemory();
    EXPECT_LE(released, c.limit) << c.limit;
    EXPECT_EQ(c.keepsTheImage, released >= image) << c.limit;
  }
}

// The limit is one setting for the process, changed while other threads free large blocks.
TEST(KernelKeptMemory, LimitChangesWhileThreadsFree) {
  LimitRestorer restore;
  QZK_STATS before{}, after{};
  QzK_GetStats(&before);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) QzK_SetKeptMemoryLimit(i % 2 ? 0 : uint64_t(8) << 20);
        void* block = QzK_Alloc(1, size_t(2) << 20, __LINE__, __FILE__);
        ASSERT_NE(nullptr, block);
        static_cast<char*>(block)[i] = 1;
        QzK_FreeWritten(block, size_t(i) + 1, __LINE__, __FILE__);
      }
      EXPECT_LE(QzK_ReleaseThreadMemory(), uint64_t(8) << 20);
    });
  for (auto& th : threads) th.join();
  QzK_GetStats(&after);
  EXPECT_EQ(before.liveBlocks, after.liveBlocks);
  EXPECT_EQ(before.liveBytes, after.liveBytes);
}

}  // namespace
