// The opacity combine: channel scaling, per-channel planes, clipping and refused requests.
#include <gtest/gtest.h>

#include <cstring>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace {

// Each test fills small in-memory bitmaps by hand, runs QzE_Combine with a second bitmap as
// opacity, and compares the destination with values worked out from the inputs. The combine writes
// into its destination, so expected values come from the original numbers, which Scaled turns into
// results. Bmp owns its pixels from constructor to destructor and cannot be copied, since two
// owners would free the same handle twice. Rows are reached through BytesPerLine, because a row
// may be longer than its pixels.
struct Bmp {
  BITMAPHANDLE b{};
  Bmp(int w, int h, int bpp, int order, const RGBQUAD* pal = nullptr) {
    EXPECT_EQ(1, QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, w, h, bpp, order, pal, 1, nullptr, 0));
  }
  Bmp(const Bmp&) = delete;
  ~Bmp() { QzK_BitmapFree(&b); }
  uint8_t* row(int y) { return b.pData + size_t(y) * b.BytesPerLine; }
  uint16_t* row16(int y) { return reinterpret_cast<uint16_t*>(row(y)); }
};

constexpr uint32_t kOpacity = QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK;

// Adding max / 2 rounds to nearest: 40000 at 10 of 255 gives 400127 / 255 = 1569, where plain
// division gives 1568. The largest use, 65535 * 65535 + 32767, still fits in 32 bits.
uint32_t Scaled(uint32_t v, uint32_t a, uint32_t max) { return (v * a + max / 2) / max; }

TEST(Combine, GreyPlaneScalesEveryChannel) {
  Bmp dst(4, 3, 32, QZK_ORDER_BGR), plane(4, 3, 8, QZK_ORDER_GRAY);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // Each channel starts from a different value, so a result taken from the wrong channel shows
      // up.
      for (int k = 0; k < 4; ++k) dst.row(y)[4 * x + k] = uint8_t(200 - 10 * k + x);
      // Row 0 must become zero, row 1 must stay as it was, and row 2 steps through 0, 64, 128 and
      // 192.
      plane.row(y)[x] = uint8_t(y == 0 ? 0 : y == 1 ? 255 : 64 * x);
    }
  ASSERT_EQ(1, QzE_Combine(&dst.b, 0, 0, 4, 3, &plane.b, 0, 0, kOpacity, 0));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k) {
        uint32_t v = 200 - 10 * k + x;
        uint32_t a = y == 0 ? 0 : y == 1 ? 255 : 64 * x;
        ASSERT_EQ(Scaled(v, a, 255), dst.row(y)[4 * x + k]) << x << "," << y << " channel " << k;
      }
}

TEST(Combine, ChannelPlaneScalesItsOwnChannels) {
  // A three-channel plane over a four-channel image: the fourth channel has no opacity.
  Bmp dst(2, 1, 64, QZK_ORDER_BGR), plane(2, 1, 24, QZK_ORDER_BGR);
  for (int i = 0; i < 8; ++i) dst.row16(0)[i] = 40000;
  const uint8_t a[6] = {255, 128, 0, 10, 20, 30};
  std::memcpy(plane.row(0), a, 6);
  // Opacity without QZE_COMBINE_BLACK is accepted too. The 8-bit plane is still measured against
  // 255 although the image has 16-bit channels: 40000 at 128 becomes 20078.
  ASSERT_EQ(1, QzE_Combine(&dst.b, 0, 0, 2, 1, &plane.b, 0, 0, QZE_COMBINE_OPACITY, 0));
  for (int x = 0; x < 2; ++x) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Scaled(40000, a[3 * x + k], 255), dst.row16(0)[4 * x + k]);
    EXPECT_EQ(40000, dst.row16(0)[4 * x + 3]);
  }
}

TEST(Combine, DeepGreyImages) {
  Bmp d16(3, 1, 16, QZK_ORDER_GRAY), p16(3, 1, 16, QZK_ORDER_GRAY);
  const uint16_t v[3] = {65535, 1000, 30000}, op[3] = {32768, 65535, 0};
  std::memcpy(d16.row16(0), v, 6);
  std::memcpy(p16.row16(0), op, 6);
  ASSERT_EQ(1, QzE_Combine(&d16.b, 0, 0, 3, 1, &p16.b, 0, 0, kOpacity, 0));
  // With a 16-bit plane full opacity is 65535, so 1000 stays 1000 and 65535 at 32768 becomes
  // 32768.
  for (int x = 0; x < 3; ++x) EXPECT_EQ(Scaled(v[x], op[x], 65535), d16.row16(0)[x]);

  // 12-bit grey rows are packed two pixels in three bytes.
  Bmp d12(3, 1, 12, QZK_ORDER_GRAY), p8(3, 1, 8, QZK_ORDER_GRAY);
  const uint8_t packed[5] = {0xFF, 0xF8, 0x00, 0x40, 0x00};  // 4095, 2048, 1024
  std::memcpy(d12.row(0), packed, 5);
  const uint8_t a8[3] = {255, 128, 64};
  std::memcpy(p8.row(0), a8, 3);
  ASSERT_EQ(1, QzE_Combine(&d12.b, 0, 0, 3, 1, &p8.b, 0, 0, kOpacity, 0));
  const uint8_t* r = d12.row(0);
  // The first pixel of a pair takes a byte and the next high nibble, the second takes the low
  // nibble and the third byte. With an odd width the last low nibble is unused.
  uint32_t got[3] = {(uint32_t(r[0]) << 4) | (r[1] >> 4), (uint32_t(r[1] & 15) << 8) | r[2],
                     (uint32_t(r[3]) << 4) | (r[4] >> 4)};
  EXPECT_EQ(4095u, got[0]);
  EXPECT_EQ(Scaled(2048, 128, 255), got[1]);
  EXPECT_EQ(Scaled(1024, 64, 255), got[2]);
}

TEST(Combine, RectangleIsClippedToBothBitmaps) {
  Bmp dst(4, 3, 8, QZK_ORDER_GRAY), plane(3, 3, 8, QZK_ORDER_GRAY);
  for (int y = 0; y < 3; ++y) {
    std::memset(dst.row(y), 100, 4);
    // Only column 0 is opaque. A source offset that is ignored would leave a 100 where a 0 is
    // expected.
    for (int x = 0; x < 3; ++x) plane.row(y)[x] = uint8_t(x == 0 ? 255 : 0);
  }
  // Destination column 2 meets plane column 1, column 3 plane column 2; rows 1 and 2 only.
  ASSERT_EQ(1, QzE_Combine(&dst.b, 2, 1, 50, 50, &plane.b, 1, 0, kOpacity, 0));
  // From (2, 1) the destination has 2 columns and 2 rows left, and the plane has 2 columns from
  // column 1, so 50 by 50 shrinks to 2 by 2.
  const uint8_t want[3][4] = {{100, 100, 100, 100}, {100, 100, 0, 0}, {100, 100, 0, 0}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(want[y][x], dst.row(y)[x]) << x << "," << y;
  // A negative origin moves the source along; nothing outside either bitmap is touched.
  for (int y = 0; y < 3; ++y) std::memset(dst.row(y), 100, 4);
  ASSERT_EQ(1, QzE_Combine(&dst.b, -1, 0, 3, 1, &plane.b, 0, 0, kOpacity, 0));
  // One column is cut off on the left, so destination columns 0 and 1 meet plane columns 1 and 2,
  // both zero.
  const uint8_t row0[4] = {0, 0, 100, 100};
  EXPECT_EQ(0, std::memcmp(row0, dst.row(0), 4));
  // A rectangle wholly outside the destination is an empty job that succeeds, not an error.
  EXPECT_EQ(1, QzE_Combine(&dst.b, 10, 10, 5, 5, &plane.b, 0, 0, kOpacity, 0));
}

TEST(Combine, RefusedRequests) {
  RGBQUAD colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = RGBQUAD{uint8_t(i), 0, uint8_t(255 - i), 0};
  Bmp dst(2, 2, 24, QZK_ORDER_BGR), plane(2, 2, 8, QZK_ORDER_GRAY), pal(2, 2, 8, QZK_ORDER_BGR, colours);
  // Each case spoils one thing in an otherwise valid call: the opacity flag is missing, an extra
  // bit is set, a bitmap is null or the destination has a palette.
  const struct {
    BITMAPHANDLE* d;
    const BITMAPHANDLE* s;
    uint32_t flags;
  } cases[] = {
      {&dst.b, &plane.b, 0},
      {&dst.b, &plane.b, QZE_COMBINE_BLACK},
      {&dst.b, &plane.b, QZE_COMBINE_OPACITY | 0x1},
      {nullptr, &plane.b, kOpacity},
      {&dst.b, nullptr, kOpacity},
      {&pal.b, &plane.b, kOpacity},  // palette indices cannot be scaled
  };
  for (const auto& c : cases) EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzE_Combine(c.d, 0, 0, 2, 2, c.s, 0, 0, c.flags, 0));
}

}  // namespace
