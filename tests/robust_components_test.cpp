// A header or component mapping that claims hundreds of components over a small
// codestream: the conversion refuses buffers far beyond the decoded image, so the read
// answers with the image as decoded and its peak memory stays near that image.
#include <gtest/gtest.h>

#include <string>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace {

using qzt::B;
using qzt::Box;
using qzt::Bytes;

constexpr uint32_t kSide = 256;

// A flat 256 x 256 grey codestream: a few hundred bytes that decode to 64 KiB.
const Bytes& Codestream() {
  static const Bytes cs = [] {
    BITMAPHANDLE bmp{};
    Bytes out;
    if (QzK_BitmapAllocate(&bmp, sizeof bmp, QZK_MEM_CONVENTIONAL, kSide, kSide, 8,
                           QZK_ORDER_GRAY, nullptr, 1, nullptr, 0) != 1)
      return out;
    out.resize(1 << 20);
    uint64_t written = 0;
    int st = QzF_SaveMemory(out.data(), out.size(), &written, &bmp, QZF_FORMAT_J2K, 0, 0,
                            QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr);
    QzK_BitmapFree(&bmp);
    out.resize(st == 1 ? size_t(written) : 0);
    return out;
  }();
  return cs;
}

Bytes File(uint32_t side, uint16_t nc, uint8_t bpc, const Bytes& extra) {
  const Bytes ihdr = Box("ihdr", B().u32(side).u32(side).u16(nc).u8(bpc).u8(7).u8(0).u8(0));
  const Bytes colr = Box("colr", B().u8(1).u8(0).u8(0).u32(17));
  return B()
      .u32(12).fourcc("jP  ").u32(0x0D0A870A)
      .box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "))
      .box("jp2h", B().raw(ihdr).raw(colr).raw(extra))
      .box("jp2c", Codestream());
}

// 256 palette-mapped outputs of 16 bits from one index component.
Bytes WideMapping() {
  B pclr;
  pclr.u16(1).u8(1).u8(15);  // one entry, one 16-bit column
  pclr.u16(0x1234);
  B cmap;
  for (int i = 0; i < 256; ++i) cmap.u16(0).u8(1).u8(0);
  return B().box("pclr", pclr).box("cmap", cmap);
}

TEST(RobustComponents, ClaimsOfManyComponentsDoNotAllocateForThem) {
  ASSERT_FALSE(Codestream().empty());
  struct Case {
    const char* name;
    Bytes file;
    bool refused;  // the claim is beyond the bound: the decoded image comes back as it is
  } cases[] = {
      // 512 x 512 x 255 components x 2 bytes = 133 MB claimed over 64 KiB decoded.
      {"ihdr NC 255, 16 bits, twice the side", File(2 * kSide, 255, 15, {}), true},
      {"cmap of 256 wide outputs", File(kSide, 1, 7, WideMapping()), true},
      // A genuine few-component claim still converts (padded to the header's size).
      {"ihdr NC 3 with bpcc, twice the side",
       File(2 * kSide, 3, 7, Box("bpcc", B().u8(7).u8(7).u8(7))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZK_STATS before{};
    QzK_GetStats(&before);
    QzK_ResetPeak();
    HJP2FILEFORMAT h = Qz_Jp2Create();
    BITMAPHANDLE b{};
    b.uStructSize = sizeof b;
    const int st = Qz_Jp2ReadMemory(h, c.file.data(), c.file.size(), &b, 0, QZK_ORDER_BGR_OR_GRAY,
                                    nullptr, nullptr, nullptr, nullptr);
    QZK_STATS during{};
    QzK_GetStats(&during);
    EXPECT_EQ(1, st);
    if (c.refused) {
      EXPECT_EQ(int32_t(kSide), b.Width);
      EXPECT_EQ(8, b.BitsPerPixel);
      // The reader's 16 MiB buffer, the decoded image and a few small buffers; the claims
      // would have needed over 100 MB.
      EXPECT_LE(during.peakBytes - before.liveBytes, (int64_t(16) << 20) + (int64_t(4) << 20));
    } else {
      EXPECT_EQ(int32_t(2 * kSide), b.Width);
      EXPECT_EQ(24, b.BitsPerPixel);
    }
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
    Qz_Jp2Destroy(h);
  }
}

}  // namespace
