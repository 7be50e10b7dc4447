// Kernel bitmaps: allocation and layouts, ownership, copies, rows, palettes, lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_support.h"
#include "qzjp2/qzkernel.h"

namespace {

using qzt::Stats;

// Exercises the kernel's bitmap records from allocation to release, including shared and deep
// copies, row access and palettes. Alloc shortens QzK_BitmapAllocate for tests that need no
// initial pixels. Calls answer 1 or a byte count on success and a negative code on failure. A
// record owns its pixels and palette only while QZK_BMF_ALLOCATED is set, which decides what
// QzK_BitmapFree releases. Differences between two Stats() snapshots show whether bitmaps or
// blocks were left behind.
int Alloc(BITMAPHANDLE* bm, int w, int h, int bpp, int order, const RGBQUAD* pal = nullptr) {
  return QzK_BitmapAllocate(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, w, h, bpp, order, pal,
                            1, nullptr, 0);
}

TEST(KernelBitmap, BytesPerLineIsAMultipleOfFour) {
  // A line is width * bpp bits rounded up to whole 32-bit units: 33 * 1 bits need two units, 8
  // bytes; 3 * 48 = 144 bits are 18 bytes and become 20. The answer is 0 for a width below 1, an
  // unsupported depth such as 7, or a line too long for an int, as with 0x7FFFFFFF pixels of 64
  // bits.
  struct Case {
    int w, bpp, bpl;
  } cases[] = {{1, 1, 4},   {33, 1, 8},   {5, 2, 4},     {9, 4, 8},    {3, 8, 4},
               {5, 8, 8},   {3, 12, 8},   {5, 12, 8},    {6, 12, 12},   {3, 16, 8},    {1, 24, 4},   {3, 24, 12},
               {5, 24, 16}, {3, 32, 12},  {3, 48, 20},   {3, 64, 24},  {0, 8, 0},
               {4, 7, 0},   {-1, 8, 0},   {0x7FFFFFFF, 64, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(QzK_BytesPerLine(c.w, c.bpp), c.bpl) << c.w << "x" << c.bpp;
}

TEST(KernelBitmap, AllocateSetsTheRecordAndCountsIt) {
  QZK_STATS before = Stats();
  BITMAPHANDLE bm;
  std::memset(&bm, 0xCD, sizeof bm);  // whatever the record held is overwritten
  ASSERT_EQ(Alloc(&bm, 7, 3, 24, QZK_ORDER_BGR), 1);
  EXPECT_EQ(bm.uStructSize, sizeof(BITMAPHANDLE));
  EXPECT_EQ(bm.Width, 7);
  EXPECT_EQ(bm.Height, 3);
  EXPECT_EQ(bm.BitsPerPixel, 24);
  // 7 * 24 bits are 21 bytes, padded to 24; three lines make the 72 bytes of uDataSize.
  EXPECT_EQ(bm.BytesPerLine, 24);
  EXPECT_EQ(bm.Order, QZK_ORDER_BGR);
  EXPECT_EQ(bm.Flags, QZK_BMF_ALLOCATED);
  EXPECT_EQ(bm.ViewPerspective, 1);
  EXPECT_EQ(bm.pPalette, nullptr);
  EXPECT_EQ(bm.nColors, 0);
  EXPECT_EQ(bm.HighBit, 7);
  EXPECT_EQ(bm.nLocked, 0);
  EXPECT_EQ(bm.uDataSize, 72u);
  ASSERT_NE(bm.pData, nullptr);
  for (int i = 0; i < 72; ++i) ASSERT_EQ(bm.pData[i], 0);
  EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 1);
  // Freeing clears the whole record, which is what makes the second free below harmless.
  QzK_BitmapFree(&bm);
  BITMAPHANDLE zero{};
  EXPECT_EQ(std::memcmp(&bm, &zero, sizeof bm), 0);
  EXPECT_EQ(Stats().liveBitmaps, before.liveBitmaps);
  QzK_BitmapFree(&bm);  // a zeroed record frees nothing
  QzK_BitmapFree(nullptr);
}

TEST(KernelBitmap, AllocateCopiesGivenData) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BITMAPHANDLE bm{};
  // Two lines of 2 pixels, each padded to 4 bytes, make 8 bytes, of which the first 6 are taken
  // from data.
  ASSERT_EQ(QzK_BitmapAllocate(&bm, sizeof bm, 1, 2, 2, 8, QZK_ORDER_GRAY, nullptr, 1, data, 6), 1);
  EXPECT_EQ(bm.pData[0], 1);
  EXPECT_EQ(bm.pData[5], 6);
  EXPECT_EQ(bm.pData[6], 0);  // beyond dataSize: zeroed
  data[0] = 99;
  EXPECT_EQ(bm.pData[0], 1);
  QzK_BitmapFree(&bm);
}

TEST(KernelBitmap, AllocateRefusesBadArguments) {
  BITMAPHANDLE bm{};
  // The codes tell the causes apart: -13 for a bad argument, -789 for a record size that does not
  // match, -27 for an unsupported depth.
  EXPECT_EQ(QzK_BitmapAllocate(nullptr, sizeof bm, 1, 1, 1, 8, 2, nullptr, 1, nullptr, 0), -13);
  EXPECT_EQ(QzK_BitmapAllocate(&bm, sizeof bm - 4, 1, 1, 1, 8, 2, nullptr, 1, nullptr, 0), -789);
  EXPECT_EQ(Alloc(&bm, 1, 1, 7, 2), -27);
  EXPECT_EQ(Alloc(&bm, 0, 1, 8, 2), -13);
  EXPECT_EQ(Alloc(&bm, 1, -1, 8, 2), -13);
  EXPECT_EQ(Alloc(&bm, 1, 1, 8, 3), -13);
  EXPECT_EQ(bm.pData, nullptr);
  QZK_STATS before = Stats();
  // Here a single line already exceeds an int, so the size is refused before any allocation.
  EXPECT_EQ(Alloc(&bm, 0x7FFFFFFF, 0x7FFFFFFF, 64, 1), -13);
  // A line of 0x1FFFFFFF * 4 = 0x7FFFFFFC bytes still fits an int, so the arguments pass and the
  // allocation of nearly 2^62 bytes fails instead.
  EXPECT_EQ(Alloc(&bm, 0x1FFFFFFF, 0x7FFFFFFF, 32, 1), -1);  // no such memory
  // The palette is the first allocation and the pixels the second. The counters below show that
  // the palette is released when the pixels fail.
  QzK_FailAllocationAfter(2);
  EXPECT_EQ(Alloc(&bm, 4, 4, 8, 2), -1);  // pixels fail after the palette
  QzK_FailAllocationAfter(0);
  QZK_STATS after = Stats();
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBitmaps, before.liveBitmaps);
}

TEST(KernelBitmap, PalettesOfTheIndexedForms) {
  // Order 2: grey ramps.
  for (int bpp : {1, 2, 4, 8}) {
    BITMAPHANDLE bm{};
    ASSERT_EQ(Alloc(&bm, 3, 1, bpp, QZK_ORDER_GRAY), 1);
    ASSERT_EQ(bm.nColors, 1 << bpp);
    EXPECT_EQ(QzK_IsGreyPalette(bm.pPalette, bm.nColors), 1) << bpp;
    EXPECT_EQ(bm.pPalette[bm.nColors - 1].rgbGreen, 255);
    QzK_BitmapFree(&bm);
  }
  // Colour orders: the fixed palette; 8 bits holds a colour cube with its corners.
  BITMAPHANDLE bm{};
  ASSERT_EQ(Alloc(&bm, 3, 1, 8, QZK_ORDER_BGR), 1);
  EXPECT_EQ(QzK_IsGreyPalette(bm.pPalette, 256), 0);
  bool red = false, white = false, black = false;
  // The whole palette is searched, so the test does not depend on where the cube's corners lie.
  for (int i = 0; i < 256; ++i) {
    const RGBQUAD& e = bm.pPalette[i];
    red = red || (e.rgbRed == 255 && e.rgbGreen == 0 && e.rgbBlue == 0);
    white = white || (e.rgbRed == 255 && e.rgbGreen == 255 && e.rgbBlue == 255);
    black = black || (e.rgbRed == 0 && e.rgbGreen == 0 && e.rgbBlue == 0);
  }
  EXPECT_TRUE(red && white && black);
  QzK_BitmapFree(&bm);
  // A given palette is copied.
  RGBQUAD pal[16];
  for (int i = 0; i < 16; ++i) pal[i] = RGBQUAD{uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), 0};
  ASSERT_EQ(Alloc(&bm, 3, 1, 4, QZK_ORDER_BGR, pal), 1);
  EXPECT_NE(bm.pPalette, pal);
  EXPECT_EQ(std::memcmp(bm.pPalette, pal, sizeof pal), 0);
  QzK_BitmapFree(&bm);
}

TEST(KernelBitmap, GreyPaletteTest) {
  RGBQUAD pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  EXPECT_EQ(QzK_IsGreyPalette(pal, 256), 1);
  pal[77].rgbRed = 78;
  EXPECT_EQ(QzK_IsGreyPalette(pal, 256), 0);
  pal[77].rgbRed = 77;
  // The last entry of a ramp must be white; black there breaks it although red, green and blue are
  // equal.
  pal[255] = pal[0];  // greys, but not a ramp
  EXPECT_EQ(QzK_IsGreyPalette(pal, 256), 0);
  EXPECT_EQ(QzK_IsGreyPalette(nullptr, 256), 0);
  RGBQUAD two[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  EXPECT_EQ(QzK_IsGreyPalette(two, 2), 1);
}

TEST(KernelBitmap, CopyHandleSharesCopyOwns) {
  BITMAPHANDLE a{};
  ASSERT_EQ(Alloc(&a, 5, 2, 8, QZK_ORDER_BGR), 1);
  a.XResolution = 300;
  a.pData[3] = 42;
  QZK_STATS before = Stats();

  BITMAPHANDLE view{};
  // Only the record is copied, with its allocated bit. Until one of the two drops that bit,
  // freeing both would release the same pixels twice.
  ASSERT_EQ(QzK_BitmapCopyHandle(&view, &a, sizeof view), 1);
  EXPECT_EQ(view.pData, a.pData);
  EXPECT_EQ(view.pPalette, a.pPalette);
  EXPECT_EQ(Stats().liveBitmaps, before.liveBitmaps);
  EXPECT_EQ(QzK_BitmapCopyHandle(&view, &a, 12), -789);

  BITMAPHANDLE copy{};
  ASSERT_EQ(QzK_BitmapCopy(&copy, &a, sizeof copy), 1);
  EXPECT_NE(copy.pData, a.pData);
  EXPECT_NE(copy.pPalette, a.pPalette);
  EXPECT_EQ(copy.pData[3], 42);
  EXPECT_EQ(copy.XResolution, 300);
  EXPECT_EQ(copy.Flags & QZK_BMF_ALLOCATED, QZK_BMF_ALLOCATED);
  EXPECT_EQ(std::memcmp(copy.pPalette, a.pPalette, 256 * sizeof(RGBQUAD)), 0);
  EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 1);
  EXPECT_EQ(QzK_BitmapCopy(&copy, &copy, sizeof copy), -13);
  QzK_BitmapFree(&copy);

  // Handing the pixels over: the old owner drops its allocated bit and frees nothing.
  a.Flags &= ~QZK_BMF_ALLOCATED;
  QzK_BitmapFree(&a);
  EXPECT_EQ(view.pData[3], 42);
  QzK_BitmapFree(&view);
  // The snapshot was taken with a alive and the deep copy has come and gone, so releasing a's
  // pixels through view leaves one bitmap fewer.
  EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, -1);
  BITMAPHANDLE empty{};
  // A record without pixels answers -2.
  EXPECT_EQ(QzK_BitmapCopy(&copy, &empty, sizeof copy), -2);
}

TEST(KernelBitmap, RowsAreBoundedByTheLineAndTheHeight) {
  BITMAPHANDLE bm{};
  ASSERT_EQ(Alloc(&bm, 3, 2, 24, QZK_ORDER_BGR), 1);  // 9 bytes, line of 12
  EXPECT_EQ(QzK_BitmapLock(&bm, 0), 1);
  EXPECT_EQ(bm.nLocked, 1);
  uint8_t row[16];
  for (int i = 0; i < 16; ++i) row[i] = uint8_t(i + 1);
  // 16 bytes are asked for but the count is cut to the line of 12, padding included, so nothing
  // runs past the last row.
  EXPECT_EQ(QzK_BitmapPutRow(&bm, row, 1, 16), 12);
  EXPECT_EQ(QzK_BitmapPutRow(&bm, row, 0, 5), 5);
  uint8_t got[16] = {};
  EXPECT_EQ(QzK_BitmapGetRow(&bm, got, 1, 16), 12);
  EXPECT_EQ(got[11], 12);
  // The byte after the line stays untouched in the caller's buffer.
  EXPECT_EQ(got[12], 0);
  EXPECT_EQ(QzK_BitmapGetRow(&bm, got, 0, 12), 12);
  EXPECT_EQ(got[4], 5);
  // Only 5 bytes were put into row 0, so the rest of the line is still zero from the allocation.
  EXPECT_EQ(got[5], 0);
  EXPECT_LT(QzK_BitmapGetRow(&bm, got, 2, 12), 0);
  EXPECT_LT(QzK_BitmapGetRow(&bm, got, -1, 12), 0);
  EXPECT_LT(QzK_BitmapPutRow(&bm, row, 2, 12), 0);
  EXPECT_LT(QzK_BitmapGetRow(&bm, nullptr, 0, 12), 0);
  EXPECT_EQ(QzK_BitmapUnlock(&bm, 1, 1), 1);
  // An unlock without a lock still succeeds, and the count stops at 0.
  EXPECT_EQ(QzK_BitmapUnlock(&bm, 1, 1), 1);
  EXPECT_EQ(bm.nLocked, 0);
  QzK_BitmapFree(&bm);
  EXPECT_EQ(QzK_BitmapGetRow(&bm, got, 0, 12), -2);
}

TEST(KernelBitmap, CopyAndSetPalettes) {
  RGBQUAD pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{uint8_t(255 - i), 0, uint8_t(i), 0};
  BITMAPHANDLE src{}, dst{};
  ASSERT_EQ(Alloc(&src, 2, 2, 8, QZK_ORDER_BGR, pal), 1);
  ASSERT_EQ(Alloc(&dst, 2, 2, 8, QZK_ORDER_GRAY), 1);
  // The entries are copied into a palette that dst owns, so both bitmaps can be freed on their
  // own.
  ASSERT_EQ(QzK_BitmapCopyPalette(&dst, &src), 1);
  EXPECT_NE(dst.pPalette, src.pPalette);
  EXPECT_EQ(std::memcmp(dst.pPalette, pal, sizeof pal), 0);

  // The order changes with the palette, so record and entries agree that the pixels are grey.
  ASSERT_EQ(QzK_BitmapSetGreyPalette(&src), 1);
  EXPECT_EQ(QzK_IsGreyPalette(src.pPalette, 256), 1);
  EXPECT_EQ(src.Order, QZK_ORDER_GRAY);

  BITMAPHANDLE view{};
  QzK_BitmapCopyHandle(&view, &src, sizeof view);
  view.Flags = 0;
  EXPECT_EQ(QzK_BitmapCopyPalette(&view, &dst), -2);  // would have no owner
  EXPECT_EQ(view.pPalette, src.pPalette);
  QzK_BitmapFree(&src);
  QzK_BitmapFree(&dst);

  // 24-bit pixels hold their colours directly and have no palette to set.
  BITMAPHANDLE deep{};
  ASSERT_EQ(Alloc(&deep, 2, 2, 24, QZK_ORDER_BGR), 1);
  EXPECT_EQ(QzK_BitmapSetGreyPalette(&deep), -27);
  QzK_BitmapFree(&deep);
}

}  // namespace
