// Bitmap lists: ownership of the pixels, order, and the counters.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_support.h"
#include "qzjp2/qzkernel.h"

namespace {

// Exercises the kernel's bitmap list through its C calls, following who must free the pixels at
// each step. Bitmaps get distinct widths, so reading the widths back in index order shows both
// which records the list holds and their order. Insert moves ownership into the list, Remove moves
// it out, and Destroy frees what is still owned. The ownership tests take a counter snapshot first
// and compare against it at the end, so a leak shows as a difference.
constexpr uint32_t kSize = sizeof(BITMAPHANDLE);

using qzt::Stats;

// Allocates a one-row, 8-bit gray bitmap. The returned record owns its pixels, so the caller must
// insert it in a list or free it.
BITMAPHANDLE Make(int width) {
  BITMAPHANDLE bm{};
  EXPECT_EQ(QzK_BitmapAllocate(&bm, kSize, 1, width, 1, 8, QZK_ORDER_GRAY, nullptr, 1, nullptr, 0), 1);
  return bm;
}

std::vector<int> Widths(HBITMAPLIST list) {
  std::vector<int> w;
  uint32_t n = 0;
  QzK_ListCount(list, &n);
  for (uint32_t i = 0; i < n; ++i) {
    BITMAPHANDLE bm{};
    EXPECT_EQ(QzK_ListGet(list, i, &bm, kSize), 1);
    w.push_back(bm.Width);
  }
  return w;
}

TEST(KernelList, InsertGetRemoveKeepOrderAndOwnership) {
  QZK_STATS before = Stats();
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(QzK_ListCreate(&list), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Stats().liveLists - before.liveLists, 1);

  for (int w : {1, 3}) {
    BITMAPHANDLE bm = Make(w);
    ASSERT_EQ(QzK_ListInsert(list, -1, &bm), 1);
    // The caller's record no longer owns the pixels: freeing it frees nothing.
    EXPECT_EQ(bm.Flags & QZK_BMF_ALLOCATED, 0u);
    QzK_BitmapFree(&bm);
  }
  BITMAPHANDLE two = Make(2);
  // Index 1 puts it before the current second entry, turning 1, 3 into 1, 2, 3; index 0 below then
  // gives 10, 1, 2, 3.
  ASSERT_EQ(QzK_ListInsert(list, 1, &two), 1);
  BITMAPHANDLE zero = Make(10);
  ASSERT_EQ(QzK_ListInsert(list, 0, &zero), 1);
  EXPECT_EQ(Widths(list), (std::vector<int>{10, 1, 2, 3}));
  EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 4);

  BITMAPHANDLE bad = Make(5);
  // With four entries, 5 lies past the end even for an insert, and -1 is the only negative index
  // accepted here.
  EXPECT_EQ(QzK_ListInsert(list, 5, &bad), -13);
  EXPECT_EQ(QzK_ListInsert(list, -2, &bad), -13);
  EXPECT_EQ(bad.Flags & QZK_BMF_ALLOCATED, QZK_BMF_ALLOCATED);  // untouched on failure
  QzK_BitmapFree(&bad);

  // Get copies the record only.
  BITMAPHANDLE got{};
  ASSERT_EQ(QzK_ListGet(list, 2, &got, kSize), 1);
  EXPECT_EQ(got.pData, two.pData);
  EXPECT_EQ(QzK_ListGet(list, 4, &got, kSize), -13);
  // A record size of 8 is smaller than the structure and gets its own error code, although index 0
  // is valid.
  EXPECT_EQ(QzK_ListGet(list, 0, &got, 8), -789);

  // Remove hands the pixels back.
  BITMAPHANDLE out{};
  ASSERT_EQ(QzK_ListRemove(list, 1, &out), 1);
  EXPECT_EQ(out.Width, 1);
  EXPECT_EQ(out.Flags & QZK_BMF_ALLOCATED, QZK_BMF_ALLOCATED);
  EXPECT_EQ(Widths(list), (std::vector<int>{10, 2, 3}));
  // Three entries remain, so index 3 is out of range. The failed call must leave the record alone,
  // since it still owns the pixels freed next.
  EXPECT_EQ(QzK_ListRemove(list, 3, &out), -13);
  QzK_BitmapFree(&out);

  ASSERT_EQ(QzK_ListDestroy(list), 1);
  QZK_STATS after = Stats();
  EXPECT_EQ(after.liveLists, before.liveLists);
  EXPECT_EQ(after.liveBitmaps, before.liveBitmaps);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST(KernelList, SetReplacesAndFreesTheOld) {
  QZK_STATS before = Stats();
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(QzK_ListCreate(&list), 1);
  BITMAPHANDLE a = Make(4);
  ASSERT_EQ(QzK_ListInsert(list, -1, &a), 1);
  BITMAPHANDLE b = Make(6);
  ASSERT_EQ(QzK_ListSet(list, 0, &b), 1);
  EXPECT_EQ(Widths(list), (std::vector<int>{6}));
  // One live bitmap rather than two shows that the replaced pixels were freed.
  EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 1);
  // A record got from the slot and set back keeps its memory.
  BITMAPHANDLE same{};
  ASSERT_EQ(QzK_ListGet(list, 0, &same, kSize), 1);
  same.XResolution = 72;
  // Old and new records share one pixel pointer here, so freeing the old one unconditionally would
  // leave the slot dangling.
  ASSERT_EQ(QzK_ListSet(list, 0, &same), 1);
  BITMAPHANDLE check{};
  QzK_ListGet(list, 0, &check, kSize);
  EXPECT_EQ(check.XResolution, 72);
  EXPECT_EQ(check.pData, b.pData);
  check.pData[0] = 1;  // still valid memory
  EXPECT_EQ(QzK_ListSet(list, 1, &same), -13);
  ASSERT_EQ(QzK_ListDestroy(list), 1);
  EXPECT_EQ(Stats().liveBitmaps, before.liveBitmaps);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
}

TEST(KernelList, ViewsInsertedLeaveTheCallersBitmaps) {
  // A temporary list of views: destroying it leaves the owner's pixels alone.
  BITMAPHANDLE owner = Make(3);
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(QzK_ListCreate(&list), 1);
  BITMAPHANDLE view{};
  QzK_BitmapCopyHandle(&view, &owner, kSize);
  // With the flag left set, destroying the list would free the owner's pixels, and the final free
  // would release them again.
  view.Flags &= ~QZK_BMF_ALLOCATED;
  ASSERT_EQ(QzK_ListInsert(list, -1, &view), 1);
  ASSERT_EQ(QzK_ListDestroy(list), 1);
  owner.pData[2] = 5;
  EXPECT_EQ(owner.pData[2], 5);
  QzK_BitmapFree(&owner);
}

TEST(KernelList, BadArguments) {
  EXPECT_EQ(QzK_ListCreate(nullptr), -13);
  uint32_t n = 0;
  EXPECT_EQ(QzK_ListCount(nullptr, &n), -13);
  EXPECT_EQ(QzK_ListDestroy(nullptr), -13);
  HBITMAPLIST list = nullptr;
  // Makes the very next allocation fail; passing 0 afterwards switches this off so later calls can
  // succeed.
  QzK_FailAllocationAfter(1);
  EXPECT_EQ(QzK_ListCreate(&list), -1);
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(QzK_ListCreate(&list), 1);
  EXPECT_EQ(QzK_ListCount(list, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(QzK_ListCount(list, nullptr), -13);
  // Allocated before the failure is armed, so that the failing allocation is the list's own.
  BITMAPHANDLE bm = Make(2);
  QzK_FailAllocationAfter(1);  // the list cannot grow
  EXPECT_EQ(QzK_ListInsert(list, -1, &bm), -1);
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(bm.Flags & QZK_BMF_ALLOCATED, QZK_BMF_ALLOCATED);
  QzK_BitmapFree(&bm);
  EXPECT_EQ(QzK_ListInsert(list, -1, nullptr), -13);
  QzK_ListDestroy(list);
}

}  // namespace
