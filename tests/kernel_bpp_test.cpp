// Bits-per-pixel changes between the bitmap forms, and the grey conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_support.h"
#include "qzjp2/qzkernel.h"

namespace {

// Converts bitmaps between depths of 1 to 64 bits and checks the resulting pixels, palettes,
// channel order and ownership. Bm holds a record and frees it at the end of its scope; a default
// one is an empty destination. Change passes source and destination to QzK_BitmapChangeBpp, and
// giving the same record twice converts in place. Tests fill pixels through Bm's accessors or
// directly, convert, often convert back, and compare with values worked out by hand or by a plain
// search.
constexpr uint32_t kSize = sizeof(BITMAPHANDLE);

using qzt::Stats;

// An owned bitmap freed at the end of the test.
struct Bm {
  // Zeroed so that the destructor has nothing to free when a test never fills the record.
  BITMAPHANDLE h{};
  Bm() = default;
  // EXPECT is used because a fatal ASSERT returns from its function and cannot stand in a
  // constructor.
  Bm(int w, int ht, int bpp, int order, const RGBQUAD* pal = nullptr) {
    EXPECT_EQ(QzK_BitmapAllocate(&h, kSize, 1, w, ht, bpp, order, pal, 1, nullptr, 0), 1);
  }
  // Copying a Bm would give two destructors the same pixels, so tests hand it on by pointer or
  // through h.
  ~Bm() { QzK_BitmapFree(&h); }
  // Steps by the padded line length, not by the width; the cast keeps the product out of int range
  // trouble.
  uint8_t* Row(int y) { return h.pData + size_t(y) * h.BytesPerLine; }
  uint16_t U16(int x, int y = 0) {
    uint16_t v;
    std::memcpy(&v, Row(y) + 2 * x, 2);
    return v;
  }
  void SetU16(int x, int y, uint16_t v) { std::memcpy(Row(y) + 2 * x, &v, 2); }
  // 12-bit grey: two pixels in three bytes, most significant bits first.
  uint16_t U12(int x, int y = 0) {
    const uint8_t* q = Row(y) + size_t(x / 2) * 3;
    // The middle byte is shared: its high nibble ends the even pixel and its low nibble starts the
    // odd one. Bytes 80 0F FF read as 0x800 and 0xFFF.
    return uint16_t((x & 1) ? (q[1] & 15) << 8 | q[2] : q[0] << 4 | q[1] >> 4);
  }
  // Each branch keeps the neighbour's half of the shared byte, so the two pixels of a pair can be
  // set in either order.
  void SetU12(int x, int y, uint16_t v) {
    uint8_t* q = Row(y) + size_t(x / 2) * 3;
    if ((x & 1) == 0) {
      q[0] = uint8_t(v >> 4);
      q[1] = uint8_t((q[1] & 0x0F) | (v & 15) << 4);
    } else {
      q[1] = uint8_t((q[1] & 0xF0) | (v >> 8 & 15));
      q[2] = uint8_t(v);
    }
  }
  // Reads the first row only. n is 3 or 4 samples per pixel, so channel 1 of pixel 5 at 48 bits is
  // sample 16, at byte 32.
  uint16_t C16(int x, int c) {  // channel c of a 48/64-bit pixel
    int n = h.BitsPerPixel / 16;
    uint16_t v;
    std::memcpy(&v, h.pData + 2 * (size_t(x) * n + c), 2);
    return v;
  }
};

// By default no palette is passed, which leaves the choice to the flags and the kind of source.
int Change(BITMAPHANDLE* src, BITMAPHANDLE* dst, int bpp, uint32_t flags,
           const RGBQUAD* pal = nullptr, int colors = 0) {
  return QzK_BitmapChangeBpp(src, dst, kSize, bpp, flags, pal, nullptr, colors, nullptr, nullptr);
}

TEST(KernelBpp, GreyWideningReplicatesHighBits) {
  // 8 grey: every level, widened to 12 and 16 bits and back.
  Bm g8(256, 1, 8, QZK_ORDER_GRAY);
  for (int x = 0; x < 256; ++x) g8.h.pData[x] = uint8_t(x);
  Bm g16, g12, back16, back12;
  ASSERT_EQ(Change(&g8.h, &g16.h, 16, QZK_CRF_ORDER_GRAY), 1);
  ASSERT_EQ(Change(&g8.h, &g12.h, 12, QZK_CRF_ORDER_GRAY), 1);
  EXPECT_EQ(g16.h.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(g12.h.HighBit, 11);
  for (int x = 0; x < 256; ++x) {
    // Multiplying by 257 repeats the byte: 0xAB becomes 0xABAB, and its top 12 bits are 0xABA.
    // Black and white thus stay at the ends of the wider range.
    ASSERT_EQ(g16.U16(x), x * 257) << x;
    ASSERT_EQ(g12.U12(x), (x * 257) >> 4) << x;
  }
  ASSERT_EQ(Change(&g16.h, &back16.h, 8, QZK_CRF_OPTIMIZEDPALETTE), 1);
  ASSERT_EQ(Change(&g12.h, &back12.h, 8, QZK_CRF_OPTIMIZEDPALETTE), 1);
  // Going back must give every one of the 256 levels exactly, from either width.
  for (const Bm* b : {&back16, &back12}) {
    EXPECT_EQ(b->h.Order, QZK_ORDER_GRAY);
    EXPECT_EQ(QzK_IsGreyPalette(b->h.pPalette, 256), 1);
    EXPECT_EQ(std::memcmp(b->h.pData, g8.h.pData, 256), 0);
  }
}

TEST(KernelBpp, TwelveAndSixteenBits) {
  Bm g12(4, 1, 12, QZK_ORDER_GRAY);
  const uint16_t v12[4] = {0, 1, 0x800, 4095};
  for (int x = 0; x < 4; ++x) g12.SetU12(x, 0, v12[x]);
  Bm g16, back;
  ASSERT_EQ(Change(&g12.h, &g16.h, 16, QZK_CRF_ORDER_GRAY), 1);
  // The top four bits fill the new low ones: 0x800 becomes 0x8008 and 4095 becomes 0xFFFF.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(g16.U16(x), uint16_t(v12[x] << 4 | v12[x] >> 8)) << x;
  ASSERT_EQ(Change(&g16.h, &back.h, 12, QZK_CRF_ORDER_GRAY), 1);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(back.U12(x), v12[x]) << x;
  // Values 0 and 1 pack as 00 00 01, and 0x800 and 0xFFF as 80 0F FF. This checks the byte layout
  // without relying on U12.
  const uint8_t packed[6] = {0x00, 0x00, 0x01, 0x80, 0x0F, 0xFF};
  EXPECT_EQ(std::memcmp(back.Row(0), packed, 6), 0);

  // 16 grey to 8: rounded to the nearest level.
  Bm s16(3, 1, 16, QZK_ORDER_GRAY), g8;
  // One 8-bit level is 257 steps of 16 bits. 0x7F80 = 32640 is 127 * 257 + 1 and gives 127; 0x0080
  // = 128 is just under half a level and gives 0.
  s16.SetU16(0, 0, 0x7F80);  // 127.5 levels
  s16.SetU16(1, 0, 0xFFFF);
  s16.SetU16(2, 0, 0x0080);
  ASSERT_EQ(Change(&s16.h, &g8.h, 8, QZK_CRF_ORDER_GRAY), 1);
  EXPECT_EQ(g8.h.pData[0], 127);
  EXPECT_EQ(g8.h.pData[1], 255);
  EXPECT_EQ(g8.h.pData[2], 0);
}

TEST(KernelBpp, SignedGreyBecomesOffsetUnsigned) {
  Bm s(3, 1, 16, QZK_ORDER_GRAY);
  s.h.Flags |= QZK_BMF_SIGNED;
  // The signed range is moved up by 0x8000 before narrowing: 0x8000 becomes 0, zero becomes 32768
  // and rounds to level 128, and 0x7FFF becomes 0xFFFF, level 255.
  s.SetU16(0, 0, 0x8000);  // most negative
  s.SetU16(1, 0, 0x0000);  // zero
  s.SetU16(2, 0, 0x7FFF);  // most positive
  Bm g8;
  ASSERT_EQ(Change(&s.h, &g8.h, 8, QZK_CRF_ORDER_GRAY), 1);
  // The result is unsigned, so the flag must go, or a later conversion would shift the values
  // again.
  EXPECT_EQ(g8.h.Flags & QZK_BMF_SIGNED, 0u);
  EXPECT_EQ(g8.h.pData[0], 0);
  EXPECT_EQ(g8.h.pData[1], 128);
  EXPECT_EQ(g8.h.pData[2], 255);
}

TEST(KernelBpp, ColourRoundTripsThroughWiderFormsAreExact) {
  // 257 * 3 = 771 bytes in a line of 772. Red steps by 7, which is odd, so it too passes through
  // all 256 levels before repeating.
  const int w = 257;  // every level of every channel, lines not a multiple of 4
  Bm c24(w, 2, 24, QZK_ORDER_BGR);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = c24.Row(y) + 3 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(255 - x);
      p[2] = uint8_t(x * 7 + y);
    }
  struct Case {
    int wide;
  } cases[] = {{32}, {48}, {64}};
  for (const Case& c : cases) {
    Bm wide, back;
    ASSERT_EQ(Change(&c24.h, &wide.h, c.wide, QZK_CRF_ORDER_BGR), 1) << c.wide;
    EXPECT_EQ(wide.h.Order, QZK_ORDER_BGR);
    ASSERT_EQ(Change(&wide.h, &back.h, 24, QZK_CRF_ORDER_BGR), 1) << c.wide;
    EXPECT_EQ(back.h.BytesPerLine, c24.h.BytesPerLine);
    // Only the 771 pixel bytes of each row are compared; the padding is left out.
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(std::memcmp(back.Row(y), c24.Row(y), size_t(w) * 3), 0) << c.wide << " row " << y;
    if (c.wide == 48) {
      EXPECT_EQ(wide.C16(5, 0), 5 * 257);
      EXPECT_EQ(wide.C16(5, 1), 250 * 257);
    }
    if (c.wide == 64) {
      EXPECT_EQ(wide.C16(9, 3), 0xFFFF);  // an added fourth channel is opaque
    }
    if (c.wide == 32) {
      EXPECT_EQ((wide.Row(1) + 4 * 9)[3], 255);
    }
  }
  // The fourth channel survives 32 -> 64 -> 32.
  Bm c32(2, 1, 32, QZK_ORDER_BGR), c64, b32;
  // The fourth values 4 and 0 differ from 255, so a conversion that simply set the channel opaque
  // would be noticed.
  const uint8_t px[8] = {1, 2, 3, 4, 250, 251, 252, 0};
  std::memcpy(c32.h.pData, px, 8);
  ASSERT_EQ(Change(&c32.h, &c64.h, 64, QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(c64.C16(0, 3), 4 * 257);
  ASSERT_EQ(Change(&c64.h, &b32.h, 32, QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(std::memcmp(b32.h.pData, px, 8), 0);
}

TEST(KernelBpp, ColourOrderFollowsTheFlag) {
  Bm rgb(1, 1, 24, QZK_ORDER_RGB);
  rgb.h.pData[0] = 10;  // red
  rgb.h.pData[1] = 20;
  rgb.h.pData[2] = 30;  // blue
  Bm bgr, kept, wide;
  // With equal depths the flag alone makes the conversion swap red and blue.
  ASSERT_EQ(Change(&rgb.h, &bgr.h, 24, QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(bgr.h.Order, QZK_ORDER_BGR);
  EXPECT_EQ(bgr.h.pData[0], 30);
  EXPECT_EQ(bgr.h.pData[2], 10);
  // Without an order flag the destination takes the source's order, for both RGB and BGR sources.
  ASSERT_EQ(Change(&rgb.h, &kept.h, 24, 0), 1);
  EXPECT_EQ(kept.h.Order, QZK_ORDER_RGB);
  EXPECT_EQ(kept.h.pData[0], 10);
  ASSERT_EQ(Change(&bgr.h, &wide.h, 48, 0), 1);
  EXPECT_EQ(wide.h.Order, QZK_ORDER_BGR);
  EXPECT_EQ(wide.C16(0, 0), 30 * 257);
}

TEST(KernelBpp, ColourToGreyUsesLuminance) {
  Bm c(5, 1, 24, QZK_ORDER_BGR);
  const uint8_t bgr[5][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {90, 90, 90}, {255, 255, 255}};
  std::memcpy(c.h.pData, bgr, sizeof bgr);
  // Pure red gives 0.299 * 255 = 76.2, so 76; green gives 149.7, so 150; blue gives 29.07, so 29.
  // The pixel bytes above are blue, green, red.
  const int expect8[5] = {76, 150, 29, 90, 255};  // 0.299 R + 0.587 G + 0.114 B
  Bm g8, g16;
  ASSERT_EQ(Change(&c.h, &g8.h, 8, QZK_CRF_ORDER_GRAY), 1);
  ASSERT_EQ(Change(&c.h, &g16.h, 16, QZK_CRF_ORDER_GRAY), 1);
  EXPECT_EQ(g8.h.Order, QZK_ORDER_GRAY);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(g8.h.pData[x], expect8[x]) << x;
    // The 16-bit grey keeps the fraction that the 8-bit value rounds away: green is about 149.685
    // * 257 = 38469 against 150 * 257 = 38550, hence the tolerance.
    EXPECT_NEAR(g16.U16(x), expect8[x] * 257, 200) << x;
  }
  EXPECT_EQ(g16.U16(3), 90 * 257);  // equal channels stay exact
  // The grey conversion in place.
  ASSERT_EQ(QzK_BitmapToGrey(&c.h, 8), 1);
  EXPECT_EQ(c.h.BitsPerPixel, 8);
  EXPECT_EQ(c.h.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(QzK_IsGreyPalette(c.h.pPalette, 256), 1);
  EXPECT_EQ(std::memcmp(c.h.pData, g8.h.pData, 5), 0);
  // 24 bits is no grey depth, so the request is refused.
  EXPECT_EQ(QzK_BitmapToGrey(&c.h, 24), -27);
}

TEST(KernelBpp, PaletteImagesExpandAndReduceBackToTheirIndices) {
  // A palette of distinct colours: 8 -> 24 -> 8 with that palette gives the indices.
  RGBQUAD pal[256];
  // Blue equals the index, so no two entries are alike and an exact colour leads back to one index
  // only.
  for (int i = 0; i < 256; ++i)
    pal[i] = RGBQUAD{uint8_t(i), uint8_t((i * 37) & 255), uint8_t(255 - i), 0};
  Bm p8(256, 1, 8, QZK_ORDER_BGR, pal);
  // 11 is odd, so the indices x * 11 mod 256 use each palette entry once.
  for (int x = 0; x < 256; ++x) p8.h.pData[x] = uint8_t((x * 11) & 255);
  Bm c24;
  ASSERT_EQ(Change(&p8.h, &c24.h, 24, QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(c24.h.nColors, 0);
  EXPECT_EQ(c24.h.pPalette, nullptr);
  // Pixel 3 has index 33 and its colour lies in bytes 9 to 11.
  const RGBQUAD& e = pal[p8.h.pData[3]];
  EXPECT_EQ(c24.h.pData[9], e.rgbBlue);
  EXPECT_EQ(c24.h.pData[10], e.rgbGreen);
  EXPECT_EQ(c24.h.pData[11], e.rgbRed);
  // In place, as the pixel conversion does it.
  ASSERT_EQ(Change(&c24.h, &c24.h, 8, QZK_CRF_USERPALETTE, pal, 256), 1);
  EXPECT_EQ(c24.h.BitsPerPixel, 8);
  EXPECT_EQ(std::memcmp(c24.h.pData, p8.h.pData, 256), 0);
  EXPECT_EQ(std::memcmp(c24.h.pPalette, pal, sizeof pal), 0);

  // Colours not in the palette go to the nearest entry; a short palette is searched
  // only over the entries given.
  RGBQUAD few[3] = {{0, 0, 0, 0}, {0, 0, 200, 0}, {250, 250, 250, 0}};
  Bm c(3, 1, 24, QZK_ORDER_BGR);
  const uint8_t px[9] = {10, 10, 10, 20, 30, 180, 200, 255, 240};
  std::memcpy(c.h.pData, px, 9);
  Bm r4;
  ASSERT_EQ(Change(&c.h, &r4.h, 4, QZK_CRF_USERPALETTE, few, 3), 1);
  // A 4-bit bitmap has 16 entries even though only 3 were given.
  EXPECT_EQ(r4.h.nColors, 16);
  EXPECT_EQ(r4.h.pData[0], 0x01);  // packed high nibble first: 0, 1
  EXPECT_EQ(r4.h.pData[1], 0x20);  // 2
}

TEST(KernelBpp, NearestEntryMatchesAFullSearch) {
  uint32_t seed = 12345;
  // The fixed seed makes each run repeat the same colours. The upper bits are used because the low
  // bits of such a generator repeat quickly.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  RGBQUAD pal[256];
  for (int i = 0; i < 256; ++i)
    pal[i] = RGBQUAD{uint8_t(next()), uint8_t(next() & 0xF0), uint8_t(next()), 0};
  pal[200] = pal[3];  // equals: the lower index wins
  const int w = 4000;
  Bm c(w, 1, 24, QZK_ORDER_BGR);
  for (int i = 0; i < 3 * w; ++i) c.h.pData[i] = uint8_t(next());
  // The first pixel matches entries 3 and 200 exactly, so it tests which of two equals is chosen.
  std::memcpy(c.h.pData, &pal[200], 3);
  Bm r;
  ASSERT_EQ(Change(&c.h, &r.h, 8, QZK_CRF_USERPALETTE, pal, 256), 1);
  for (int x = 0; x < w; ++x) {
    const uint8_t* p = c.h.pData + 3 * x;
    int best = 0, bestD = 1 << 30;
    for (int i = 0; i < 256; ++i) {
      int db = pal[i].rgbBlue - p[0], dg = pal[i].rgbGreen - p[1], dr = pal[i].rgbRed - p[2];
      // At most 3 * 255 * 255 = 195075, well below the starting distance of 1 << 30.
      int d = db * db + dg * dg + dr * dr;
      // The strict comparison keeps the first of equally near entries, the same tie rule the
      // conversion must follow.
      if (d < bestD) bestD = d, best = i;
    }
    ASSERT_EQ(r.h.pData[x], best) << "pixel " << x;
  }
  EXPECT_EQ(r.h.pData[0], 3);
}

TEST(KernelBpp, ReductionWithoutAPaletteByKindOfSource) {
  // Colour sources get the fixed palette: cube colours map exactly.
  Bm c(3, 1, 24, QZK_ORDER_BGR);
  // The samples are multiples of 51, the spacing of six even levels from 0 to 255, so going to the
  // palette and back loses nothing.
  const uint8_t px[9] = {0, 0, 255, 51, 102, 153, 255, 255, 255};
  std::memcpy(c.h.pData, px, 9);
  Bm f8, back;
  ASSERT_EQ(Change(&c.h, &f8.h, 8, QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(f8.h.Order, QZK_ORDER_BGR);
  EXPECT_EQ(QzK_IsGreyPalette(f8.h.pPalette, 256), 0);
  ASSERT_EQ(Change(&f8.h, &back.h, 24, QZK_CRF_ORDER_BGR), 1);
  EXPECT_EQ(std::memcmp(back.h.pData, px, 9), 0);

  // Grey sources get grey ramps at every indexed depth; FIXEDPALETTE forces colours.
  Bm g8(4, 1, 8, QZK_ORDER_GRAY);
  const uint8_t levels[4] = {0, 100, 170, 255};
  std::memcpy(g8.h.pData, levels, 4);
  // Levels 0, 100, 170, 255 become 0, 0, 1, 1 at 1 bit, packed as 0x30; 0, 1, 2, 3 at 2 bits, in
  // steps of 85, packed as 0x1B; at 4 bits 100 / 17 = 5.9 rounds to 6, so the first byte is 0x06.
  struct Case {
    int bpp;
    uint8_t packed0;
  } cases[] = {{1, 0x30}, {2, 0x1B}, {4, 0x06}};
  for (const Case& k : cases) {
    Bm low;
    ASSERT_EQ(Change(&g8.h, &low.h, k.bpp, QZK_CRF_OPTIMIZEDPALETTE), 1) << k.bpp;
    EXPECT_EQ(low.h.Order, QZK_ORDER_GRAY);
    EXPECT_EQ(QzK_IsGreyPalette(low.h.pPalette, 1 << k.bpp), 1);
    if (k.bpp == 4)
      EXPECT_EQ(low.h.pData[0], (0 << 4) | 6) << "levels 0 and 100/17";
    else
      EXPECT_EQ(low.h.pData[0], k.packed0) << k.bpp;
  }
  Bm fixed;
  ASSERT_EQ(Change(&g8.h, &fixed.h, 8, QZK_CRF_FIXEDPALETTE), 1);
  EXPECT_EQ(QzK_IsGreyPalette(fixed.h.pPalette, 256), 0);
}

TEST(KernelBpp, LowDepthsUnpackAndRepack) {
  // 1-bit with black and white: 8 grey and back is exact, bits most significant first.
  Bm b1(10, 2, 1, QZK_ORDER_GRAY);
  // 0xA5 is 10100101, so pixels 0, 2, 5 and 7 are white. 0xC0 adds pixels 8 and 9; its six low
  // bits lie past the width of 10 and must come back as zero.
  b1.h.pData[0] = 0xA5;
  b1.h.pData[1] = 0xC0;
  b1.Row(1)[0] = 0x0F;
  Bm g8, back;
  ASSERT_EQ(Change(&b1.h, &g8.h, 8, QZK_CRF_OPTIMIZEDPALETTE), 1);
  EXPECT_EQ(g8.h.pData[0], 255);
  EXPECT_EQ(g8.h.pData[1], 0);
  EXPECT_EQ(g8.h.pData[8], 255);
  EXPECT_EQ(g8.h.pData[9], 255);
  EXPECT_EQ(g8.Row(1)[4], 255);
  ASSERT_EQ(Change(&g8.h, &back.h, 1, QZK_CRF_OPTIMIZEDPALETTE), 1);
  EXPECT_EQ(back.h.pData[0], 0xA5);
  EXPECT_EQ(back.h.pData[1], 0xC0);
  EXPECT_EQ(back.Row(1)[0], 0x0F);

  // 2- and 4-bit colour palettes expand through their entries.
  RGBQUAD pal[16];
  for (int i = 0; i < 16; ++i) pal[i] = RGBQUAD{uint8_t(i * 16), 0, uint8_t(255 - i), 0};
  // The 2-bit bitmap uses only the first four of these 16 entries.
  Bm p4(3, 1, 4, QZK_ORDER_BGR, pal), p2(3, 1, 2, QZK_ORDER_BGR, pal);
  // One pixel per nibble, high one first: 0x3F holds 3 and 15, and 0x50 holds 5 and an unused
  // nibble.
  p4.h.pData[0] = 0x3F;
  p4.h.pData[1] = 0x50;
  p2.h.pData[0] = 0x1B;  // 0, 1, 2
  Bm c4, c2;
  ASSERT_EQ(Change(&p4.h, &c4.h, 24, QZK_CRF_ORDER_BGR), 1);
  ASSERT_EQ(Change(&p2.h, &c2.h, 24, QZK_CRF_ORDER_BGR), 1);
  const int idx4[3] = {3, 15, 5}, idx2[3] = {0, 1, 2};
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(c4.h.pData[3 * x], pal[idx4[x]].rgbBlue) << x;
    EXPECT_EQ(c4.h.pData[3 * x + 2], pal[idx4[x]].rgbRed) << x;
    EXPECT_EQ(c2.h.pData[3 * x + 2], pal[idx2[x]].rgbRed) << x;
  }
}

TEST(KernelBpp, SameIndexedFormKeepsPixelsAndPalette) {
  RGBQUAD pal[256] = {};
  pal[1] = RGBQUAD{5, 5, 5, 0};
  pal[2] = RGBQUAD{5, 5, 5, 0};  // duplicates must not be merged
  Bm p(2, 1, 8, QZK_ORDER_BGR, pal);
  // A search by colour would turn index 2 into 1, since equal entries go to the lower one. With
  // the form unchanged, the indices have to be carried over as they are.
  p.h.pData[0] = 2;
  p.h.pData[1] = 1;
  Bm same;
  ASSERT_EQ(Change(&p.h, &same.h, 8, QZK_CRF_OPTIMIZEDPALETTE), 1);
  EXPECT_EQ(same.h.pData[0], 2);
  EXPECT_EQ(same.h.pData[1], 1);
  EXPECT_EQ(std::memcmp(same.h.pPalette, pal, sizeof pal), 0);
  EXPECT_NE(same.h.pData, p.h.pData);
}

TEST(KernelBpp, InPlaceReplacesIntoAnotherLeavesTheSource) {
  QZK_STATS before = Stats();
  {
    Bm a(4, 4, 8, QZK_ORDER_GRAY);
    a.h.pData[5] = 77;
    a.h.XResolution = 300;
    // Kept to show that converting into b does not replace a's pixels.
    uint8_t* old = a.h.pData;
    Bm b;
    ASSERT_EQ(Change(&a.h, &b.h, 24, QZK_CRF_ORDER_BGR), 1);
    EXPECT_EQ(a.h.pData, old);
    EXPECT_EQ(a.h.BitsPerPixel, 8);
    EXPECT_EQ(b.h.XResolution, 300);
    EXPECT_EQ(b.h.Flags & QZK_BMF_ALLOCATED, QZK_BMF_ALLOCATED);
    EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 2);
    // The count stays at 2 because the new pixels take the place of the old ones, which are
    // released.
    ASSERT_EQ(Change(&a.h, &a.h, 16, QZK_CRF_ORDER_GRAY), 1);
    EXPECT_EQ(a.h.BitsPerPixel, 16);
    EXPECT_EQ(a.h.BytesPerLine, 8);
    EXPECT_EQ(a.h.pPalette, nullptr);
    // Byte 5 in lines of 4 is pixel (1, 1), so the 77 set above reappears there as 77 * 257.
    EXPECT_EQ(a.U16(1, 1), 77 * 257);
    EXPECT_EQ(Stats().liveBitmaps - before.liveBitmaps, 2);

    // A view changed in place gets pixels of its own; the owner's stay.
    BITMAPHANDLE view{};
    QzK_BitmapCopyHandle(&view, &b.h, kSize);
    // The copied record carries b's allocated bit. Left set, the change in place would release
    // pixels that b still owns.
    view.Flags &= ~QZK_BMF_ALLOCATED;
    ASSERT_EQ(Change(&view, &view, 48, QZK_CRF_ORDER_BGR), 1);
    EXPECT_NE(view.pData, b.h.pData);
    EXPECT_EQ(b.h.BitsPerPixel, 24);
    // After the change view owns its new pixels and must be freed separately.
    QzK_BitmapFree(&view);
  }
  // Read after the inner scope, once the destructors of a and b have run.
  QZK_STATS after = Stats();
  EXPECT_EQ(after.liveBitmaps, before.liveBitmaps);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST(KernelBpp, FailuresLeaveTheSourceAlone) {
  Bm a(8, 8, 24, QZK_ORDER_BGR);
  a.h.pData[0] = 9;
  // A snapshot of the record with its pointers, to show later that a failed change did not swap
  // anything in.
  BITMAPHANDLE before = a.h;
  Bm out;
  EXPECT_EQ(QzK_BitmapChangeBpp(&a.h, &out.h, kSize - 1, 8, 0, nullptr, nullptr, 0, nullptr, nullptr),
            -789);
  EXPECT_EQ(Change(&a.h, &out.h, 7, 0), -27);
  EXPECT_EQ(Change(nullptr, &out.h, 8, 0), -13);
  BITMAPHANDLE empty{};
  // A valid depth, so the missing pixels are what gives -2.
  empty.BitsPerPixel = 8;
  EXPECT_EQ(Change(&empty, &out.h, 24, 0), -2);
  QZK_STATS s0 = Stats();
  // Each round fails a later allocation of the same conversion. All three must give -1, so the
  // conversion needs at least three allocations, and the source may be replaced only after they
  // succeed.
  for (long n = 1; n <= 3; ++n) {
    QzK_FailAllocationAfter(n);
    int rc = Change(&a.h, &a.h, 8, QZK_CRF_OPTIMIZEDPALETTE);
    // Switched off before the checks, so that a hook not yet spent cannot strike a later
    // allocation.
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(rc, -1) << n;
    EXPECT_EQ(std::memcmp(&a.h, &before, sizeof before), 0) << n;
  }
  QZK_STATS s1 = Stats();
  // Blocks obtained before the failing one must have been given back in each round.
  EXPECT_EQ(s1.liveBlocks, s0.liveBlocks);
  EXPECT_EQ(s1.liveBitmaps, s0.liveBitmaps);
}

}  // namespace
