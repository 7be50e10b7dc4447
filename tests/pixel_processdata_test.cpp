/*
 * Checks how pixel access objects map (x, y) to channel values, over bitmap records and over
 * sample buffers that the object provides itself. Bitmap tests build a Canvas, wrap its record,
 * then compare Read and Write against exact bytes, so they pin the memory layout as well as the
 * round trip. Buffer tests check strides, truncation and bounds instead. In both, a pixel travels
 * as an array of uint32_t with one element per channel, and success returns 1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pixel/processdata.h"

namespace {

// A bitmap record over a test-owned block of zeroed rows.
struct Canvas {
  // The record's pData points into this vector, so the Canvas must outlive any object built on bm.
  // A copied Canvas would still point at the rows of the original.
  std::vector<uint8_t> rows;
  BITMAPHANDLE bm{};
  // Widening to size_t before the multiplication keeps the byte count out of int arithmetic.
  Canvas(int width, int height, int bpp, int order, int bytesPerLine) : rows(size_t(bytesPerLine) * height) {
    bm.uStructSize = sizeof bm;
    bm.Width = width;
    bm.Height = height;
    bm.BitsPerPixel = bpp;
    bm.Order = order;
    bm.BytesPerLine = bytesPerLine;
    bm.pData = rows.data();
  }
};

using qz::cJp2BufferProcessData;
using qz::cJp2ImageProcessData;

TEST(ImageProcessData, LayoutSelection) {
  // bits0 and bits3 are the widths of the first and fourth channels; bits3 is 0 when there is no
  // fourth channel.
  struct Case { int bpp, order; uint32_t channels, bits0, bits3; };
  const Case cases[] = {
      {24, 1, 3, 8, 0}, {32, 1, 4, 8, 8}, {48, 1, 3, 16, 0}, {64, 1, 4, 16, 16},
      {16, 2, 1, 16, 0}, {16, 1, 4, 5, 1}, {12, 2, 1, 12, 0}, {12, 1, 3, 4, 0},
      {8, 2, 1, 8, 0}, {4, 1, 1, 4, 0}, {2, 1, 1, 2, 0}, {1, 1, 1, 1, 0},
      {3, 1, 1, 3, 0}, {10, 2, 1, 10, 0}, {10, 1, 3, 10, 0},
  };
  for (const Case& c : cases) {
    // 64 bytes per line covers the widest case, since 4 pixels of 64 bits need 32.
    Canvas cv(4, 1, c.bpp, c.order, 64);
    cJp2ImageProcessData pd(&cv.bm);
    EXPECT_EQ(pd.uChannelCount, c.channels) << c.bpp << "/" << c.order;
    EXPECT_EQ(pd.ChannelBits[0], c.bits0) << c.bpp;
    EXPECT_EQ(pd.ChannelBits[3], c.bits3) << c.bpp;
    EXPECT_NE(pd.Reader, nullptr);
    EXPECT_NE(pd.Writer, nullptr);
  }
  cJp2ImageProcessData none(nullptr);
  EXPECT_EQ(none.Reader, nullptr);
  EXPECT_EQ(none.Writer, nullptr);
  EXPECT_EQ(none.uChannelCount, 0u);
}

TEST(ImageProcessData, Colour16Packs5551) {
  Canvas cv(1, 1, 16, 1, 4);
  // The first byte is the high one: 0xABCD is 10101 01111 00110 1 in binary, which gives 21, 15, 6
  // and 1.
  cv.rows[0] = 0xAB;
  cv.rows[1] = 0xCD;
  cJp2ImageProcessData pd(&cv.bm);
  uint32_t v[4] = {};
  ASSERT_EQ(pd.Read(0, 0, v), 1);
  EXPECT_EQ(v[0], 21u);
  EXPECT_EQ(v[1], 15u);
  EXPECT_EQ(v[2], 6u);
  EXPECT_EQ(v[3], 1u);
  // The target starts zeroed, so matching bytes show that Write placed all four channels.
  Canvas out(1, 1, 16, 1, 4);
  cJp2ImageProcessData w(&out.bm);
  ASSERT_EQ(w.Write(0, 0, v), 1);
  EXPECT_EQ(out.rows[0], 0xAB);
  EXPECT_EQ(out.rows[1], 0xCD);
}

TEST(ImageProcessData, TwelveBitLayouts) {
  Canvas grey(2, 1, 12, 2, 4);
  cJp2ImageProcessData g(&grey.bm);
  uint32_t a = 0xABC, b = 0x123;
  g.Write(0, 0, &a);
  // The two pixels share byte 1. This write must fill only its low nibble with 1 and keep the C
  // left by pixel 0, giving 0xC1.
  g.Write(1, 0, &b);
  EXPECT_EQ(grey.rows[0], 0xAB);
  EXPECT_EQ(grey.rows[1], 0xC1);
  EXPECT_EQ(grey.rows[2], 0x23);
  uint32_t r = 0;
  g.Read(0, 0, &r);
  EXPECT_EQ(r, 0xABCu);
  g.Read(1, 0, &r);
  EXPECT_EQ(r, 0x123u);

  Canvas colour(2, 1, 12, 1, 4);
  cJp2ImageProcessData c(&colour.bm);
  const uint32_t p0[3] = {1, 2, 3}, p1[3] = {4, 5, 6};
  c.Write(0, 0, p0);
  c.Write(1, 0, p1);
  EXPECT_EQ(colour.rows[0], 0x12);
  EXPECT_EQ(colour.rows[1], 0x34);
  EXPECT_EQ(colour.rows[2], 0x56);
  uint32_t v[3] = {};
  c.Read(1, 0, v);
  EXPECT_EQ(v[0], 4u);
  EXPECT_EQ(v[1], 5u);
  EXPECT_EQ(v[2], 6u);
}

TEST(ImageProcessData, PackedBitPositions) {
  Canvas one(16, 1, 1, 1, 4);
  one.rows[0] = 0x80;  // pixel 0
  one.rows[1] = 0x40;  // pixel 9
  cJp2ImageProcessData p1(&one.bm);
  // A start value of 9 cannot be a 1-bit result, so a first Read that stores nothing would fail
  // the check.
  uint32_t v = 9;
  for (uint32_t x = 0; x < 16; ++x) {
    p1.Read(x, 0, &v);
    EXPECT_EQ(v, (x == 0 || x == 9) ? 1u : 0u) << x;
  }

  // 3 bits: pixel 1 in bits 4-2 of byte 0, pixel 2 across bits 1-0 of byte 0 and bit 7 of byte 1.
  Canvas three(4, 1, 3, 1, 4);
  cJp2ImageProcessData p3(&three.bm);
  uint32_t seven = 7;
  p3.Write(1, 0, &seven);
  EXPECT_EQ(three.rows[0], 0x1C);
  // Byte 0 must keep pixel 1 while gaining two more bits: 0x1C | 0x03 = 0x1F. The third bit lands
  // at the top of byte 1.
  p3.Write(2, 0, &seven);
  EXPECT_EQ(three.rows[0], 0x1F);
  EXPECT_EQ(three.rows[1], 0x80);
  p3.Read(2, 0, &v);
  EXPECT_EQ(v, 7u);

  Canvas four(4, 1, 4, 1, 4);
  // At two pixels per byte, byte 1 holds pixels 2 and 3, high nibble first.
  four.rows[1] = 0x5A;
  cJp2ImageProcessData p4(&four.bm);
  p4.Read(2, 0, &v);
  EXPECT_EQ(v, 5u);
  p4.Read(3, 0, &v);
  EXPECT_EQ(v, 0xAu);

  Canvas two(8, 1, 2, 1, 4);
  two.rows[0] = 0x1B;  // 00 01 10 11
  cJp2ImageProcessData p2(&two.bm);
  for (uint32_t x = 0; x < 4; ++x) {
    p2.Read(x, 0, &v);
    EXPECT_EQ(v, x);
  }
}

TEST(ImageProcessData, WideLayoutsRoundTripAndUseRows) {
  Canvas cv(2, 2, 48, 1, 16);
  cJp2ImageProcessData pd(&cv.bm);
  const uint32_t px[3] = {0x1234, 0xABCD, 0xFFFF};
  pd.Write(1, 1, px);
  uint16_t stored[3];
  // Row 1 starts at byte 16 and pixel 1 lies 6 bytes further in. Copying into uint16_t compares
  // the samples in native byte order.
  std::memcpy(stored, cv.rows.data() + 16 + 6, sizeof stored);
  EXPECT_EQ(stored[0], 0x1234);
  EXPECT_EQ(stored[1], 0xABCD);
  EXPECT_EQ(stored[2], 0xFFFF);
  uint32_t v[3] = {};
  pd.Read(1, 1, v);
  EXPECT_EQ(v[1], 0xABCDu);
  pd.Read(0, 1, v);
  EXPECT_EQ(v[0], 0u);
}

TEST(BufferProcessData, StridesAccessAndBounds) {
  cJp2BufferProcessData buf(10, 3, 3, 16);
  ASSERT_NE(buf.pSamples, nullptr);
  EXPECT_EQ(buf.uPixelStride, 6u);
  EXPECT_EQ(buf.uRowStride, 60u);
  const uint32_t px[3] = {0x11111, 2, 0xFFFF};  // the low 16 bits are kept
  // Pixel (9, 2) is the last one: 2 * 60 + 9 * 6 = 174, so its 6 bytes end exactly at the 180
  // bytes of three rows.
  ASSERT_EQ(buf.Write(9, 2, px), 1);
  uint32_t v[3] = {7, 7, 7};
  ASSERT_EQ(buf.Read(9, 2, v), 1);
  EXPECT_EQ(v[0], 0x1111u);
  EXPECT_EQ(v[1], 2u);
  EXPECT_EQ(v[2], 0xFFFFu);

  uint32_t keep[3] = {5, 6, 7};
  // x equal to the width, or y equal to the height, is already out of range. The call returns -13
  // and must leave the caller's array untouched.
  EXPECT_EQ(buf.Read(10, 0, keep), -13);
  EXPECT_EQ(buf.Read(0, 3, keep), -13);
  EXPECT_EQ(buf.Write(10, 0, keep), -13);
  EXPECT_EQ(keep[0], 5u);
  EXPECT_EQ(keep[2], 7u);

  cJp2BufferProcessData bytes(4, 1, 2, 8);
  const uint32_t b[2] = {0x1FF, 0x80};
  bytes.Write(3, 0, b);
  // Pixel 3 with two 1-byte samples starts at byte 6, and 0x1FF is cut to its low 8 bits.
  EXPECT_EQ(bytes.pSamples[6], 0xFF);
  EXPECT_EQ(bytes.pSamples[7], 0x80);
}

TEST(BufferProcessData, UnsupportedShapesHaveNoMemory) {
  struct Case { uint32_t w, h, comps, bits; };
  // In turn: 12-bit samples, no components, 257 components, and a row of 2^31 * 8 = 2^34 bytes,
  // which exceeds 32 bits.
  const Case cases[] = {{4, 4, 3, 12}, {4, 4, 0, 8}, {4, 4, 257, 8}, {0x80000000u, 1, 4, 16}};
  for (const Case& c : cases) {
    cJp2BufferProcessData buf(c.w, c.h, c.comps, c.bits);
    EXPECT_EQ(buf.pSamples, nullptr);
    EXPECT_EQ(buf.Reader, nullptr);
    EXPECT_EQ(buf.Writer, nullptr);
    uint32_t v[4] = {1, 2, 3, 4};
    // Even without sample memory, Read must fail with the out-of-range code and not write to v.
    EXPECT_EQ(buf.Read(0, 0, v), -13);
    EXPECT_EQ(v[0], 1u);
  }
}

}  // namespace
