// Coding-thread setting of the file library: bounds, per-thread scope, and a decode that
// still gives the same pixels whatever the thread count.
#include <gtest/gtest.h>

#include <thread>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

namespace {

// The setting belongs to the calling thread, so the test has to start and end at 0. The first
// assertion fails if earlier code on this thread left a count behind.
TEST(FileLibThreads, BoundsAndScope) {
  ASSERT_EQ(0, QzF_GetThreads());
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetThreads(-1));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetThreads(257));
  EXPECT_EQ(0, QzF_GetThreads());
  ASSERT_EQ(1, QzF_SetThreads(3));
  EXPECT_EQ(3, QzF_GetThreads());
  // Starting from -1 lets the later check for 0 prove that the other thread really wrote its
  // value.
  int other = -1;
  std::thread([&] { other = QzF_GetThreads(); }).join();
  EXPECT_EQ(0, other);
  ASSERT_EQ(1, QzF_SetThreads(0));
  EXPECT_EQ(0, QzF_GetThreads());
}

// A 600 x 600 grey image is large enough to be coded on several threads.
TEST(FileLibThreads, DecodeIsTheSameOnOneAndManyThreads) {
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, 600, 600, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 600; ++x) src.pData[size_t(y) * src.BytesPerLine + x] = uint8_t((x * 7 + y * 3) ^ (x >> 2));
  // One MiB is ample for 600 x 600 = 360,000 raw bytes; written then gives both loads the true
  // length.
  std::vector<uint8_t> cs(1 << 20);
  uint64_t written = 0;
  ASSERT_EQ(1, QzF_SaveMemory(cs.data(), cs.size(), &written, &src, QZF_FORMAT_J2K, 0, 10, 0, nullptr,
                              nullptr, nullptr, nullptr));
  BITMAPHANDLE one{}, many{};
  ASSERT_EQ(1, QzF_SetThreads(1));
  ASSERT_EQ(1, QzF_LoadMemory(cs.data(), &one, sizeof one, 0, QZK_ORDER_BGR_OR_GRAY, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE,
                              nullptr, nullptr, written, nullptr, nullptr));
  ASSERT_EQ(1, QzF_SetThreads(4));
  ASSERT_EQ(1, QzF_LoadMemory(cs.data(), &many, sizeof many, 0, QZK_ORDER_BGR_OR_GRAY,
                              QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, written, nullptr, nullptr));
  // The reset comes before the checks, because a failing ASSERT returns at once and would leave 4
  // set for later tests.
  QzF_SetThreads(0);
  // Equal sizes come first, since memcmp reads one.uDataSize bytes from both bitmaps.
  ASSERT_EQ(one.uDataSize, many.uDataSize);
  EXPECT_EQ(0, memcmp(one.pData, many.pData, size_t(one.uDataSize)));
  QzK_BitmapFree(&one);
  QzK_BitmapFree(&many);
  QzK_BitmapFree(&src);
}

}  // namespace
