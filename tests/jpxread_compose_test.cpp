// Layers composed from several codestreams through their registration box (creg): the
// expected layer is made here from OpenJPEG's decoding of each codestream on its own.
#include <gtest/gtest.h>

#include "jpxread_support.h"

namespace {

using namespace jpxr;
using jp2t::ColrEnum;

constexpr uint32_t kSRGB = 16, kGrey = 17;

Bytes Jp2c(const Bytes& cs) { return qzt::Box("jp2c", cs); }

// The channels of a layer XS x YS: each entry's codestream sample at
// ((XO + x) / XR, (YO + y) / YR), the last sample read standing in for positions beyond
// the codestream. Channel k, pixel (x, y) at [k][y * XS + x]; depths alongside.
struct Layer {
  int w, h;
  std::vector<std::vector<uint32_t>> ch;
  std::vector<int> depth;
};
Layer Compose(int xs, int ys, const std::vector<Reg>& entries, const std::vector<Planes>& cs) {
  Layer out{xs, ys, {}, {}};
  for (const Reg& r : entries) {
    const Planes& s = cs[r.cdn];
    const int xr = r.xr ? r.xr : 1, yr = r.yr ? r.yr : 1;
    const size_t f = out.ch.size();
    for (size_t c = 0; c < s.count(); ++c) {
      out.ch.emplace_back(size_t(xs) * size_t(ys));
      out.depth.push_back(s.prec[c]);
    }
    std::vector<uint32_t> last(s.count(), 0);
    for (int y = 0; y < ys; ++y)
      for (int x = 0; x < xs; ++x) {
        const int sx = (r.xo + x) / xr, sy = (r.yo + y) / yr;
        if (sx < s.w && sy < s.h)
          for (size_t c = 0; c < s.count(); ++c) last[c] = uint32_t(s.at(int(c), sx, sy));
        for (size_t c = 0; c < s.count(); ++c) out.ch[f + c][size_t(y) * size_t(xs) + size_t(x)] = last[c];
      }
  }
  return out;
}

void ExpectLayer(const BITMAPHANDLE& got, const Layer& want, std::vector<int> channels) {
  std::vector<int> ours;
  for (size_t k = 0; k < channels.size(); ++k) ours.push_back(int(k));
  ExpectPixels(got, want.w, want.h, ours, [&](int k, int x, int y, int bits) {
    const int c = channels[size_t(k)];
    return Aligned(want.ch[size_t(c)][size_t(y) * size_t(want.w) + size_t(x)], want.depth[size_t(c)], bits);
  });
}

struct Fixture {
  std::vector<Planes> planes;
  std::vector<Bytes> codestreams;
  std::vector<Planes> decoded;  // OpenJPEG's decoding of each codestream on its own
  explicit Fixture(std::vector<Planes> p) : planes(std::move(p)) {
    for (const Planes& q : planes) {
      codestreams.push_back(EncodeJ2K(q));
      decoded.push_back(DecodeJ2K(codestreams.back()));
    }
  }
};

TEST(JpxReadCompose, RegistrationWithScalingAndOffsets) {
  std::vector<std::vector<uint8_t>> rows;
  for (int i = 0; i < 256; ++i) rows.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i / 2)});
  Fixture f({Pattern(8, 6, {8}, 1), Pattern(4, 3, {8, 8}, 2), Pattern(5, 4, {8}, 3),
             Pattern(3, 3, {12, 12, 12}, 4)});
  const std::vector<Reg> r0 = {{0, 1, 1, 0, 0}, {1, 2, 2, 0, 0}};
  const std::vector<Reg> r1 = {{1, 2, 2, 1, 0}, {0, 1, 1, 1, 1}};
  const std::vector<Reg> r2 = {{1, 1, 1, 0, 0}};
  const std::vector<Reg> r3 = {{2, 1, 1, 0, 0}};
  const std::vector<Reg> r4 = {{3, 3, 2, 2, 1}, {0, 1, 1, 0, 0}};
  const Bytes file = Jpx({
      Super("jp2h", {Ihdr(f.planes[0]), ColrEnum(kSRGB)}),
      Super("jpch", {Ihdr(f.planes[0])}), Super("jpch", {Ihdr(f.planes[1])}),
      Super("jpch", {Ihdr(f.planes[2]), Pclr(rows), Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})}),
      Super("jpch", {Ihdr(f.planes[3])}),
      Super("jplh", {Cgrp(kSRGB), Creg(8, 6, r0)}),
      Super("jplh", {Cgrp(kSRGB), Creg(10, 5, r1)}),
      Super("jplh", {Cgrp(kGrey), jp2t::Cdef({{0, 0, 1}, {1, 1, 1}}), Creg(4, 3, r2)}),
      Super("jplh", {Creg(5, 4, r3)}),
      Super("jplh", {Creg(9, 6, r4)}),
      Jp2c(f.codestreams[0]), Jp2c(f.codestreams[1]), Jp2c(f.codestreams[2]),
      Jp2c(f.codestreams[3])});
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 5u);

  // Three colours from a full-size and a half-size codestream.
  EXPECT_EQ(all[0].Image.BitsPerPixel, 24);
  ExpectLayer(all[0].Image, Compose(8, 6, r0, f.decoded), {0, 1, 2});
  // Offsets, and a grid wider than a codestream reaches.
  ExpectLayer(all[1].Image, Compose(10, 5, r1, f.decoded), {0, 1, 2});
  // Grey with its opacity from the definition: the plane carries colour 1's opacity in red.
  const Layer l2 = Compose(4, 3, r2, f.decoded);
  EXPECT_EQ(all[2].Image.BitsPerPixel, 8);
  ExpectLayer(all[2].Image, l2, {0});
  ExpectPixels(all[2].Opacity, 4, 3, {0, 1, 2}, [&](int k, int x, int y, int bits) {
    return k == 0 ? Repeated(l2.ch[1][size_t(y) * 4 + size_t(x)], 8, bits) : 0u;
  });
  // Three colours from one palette index: 8 bits with the palette.
  EXPECT_EQ(all[3].Image.BitsPerPixel, 8);
  EXPECT_NE(all[3].Image.Order, QZK_ORDER_GRAY);
  ExpectPixels(all[3].Image, 5, 4, {0, 1, 2}, [&](int k, int x, int y, int) {
    return uint32_t(rows[size_t(f.decoded[2].at(0, x, y))][size_t(k)]);
  });
  // 12-bit colours stretched three by two, then an 8-bit channel one more than sRGB's
  // colours: the opacity of the whole layer, its bits repeated into the fourth channel.
  EXPECT_EQ(all[4].Image.BitsPerPixel, 64);
  const Layer l4 = Compose(9, 6, r4, f.decoded);
  ExpectPixels(all[4].Image, 9, 6, {0, 1, 2, 3}, [&](int k, int x, int y, int bits) {
    const uint32_t v = l4.ch[size_t(k)][size_t(y) * 9 + size_t(x)];
    return k == 3 ? Repeated(v, l4.depth[3], bits) : Aligned(v, l4.depth[size_t(k)], bits);
  });
}

TEST(JpxReadCompose, LayerHeadersThatDisagreeOnRegistration) {
  const Planes p = Pattern(4, 4, {8}, 5);
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p), ColrEnum(kGrey)}), Super("jpch", {}),
                          Super("jplh", {Creg(4, 4, {{0, 1, 1, 0, 0}})}), Super("jplh", {}),
                          Jp2c(EncodeJ2K(p))});
  Handle h;
  Bmp got;
  EXPECT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, 0, nullptr, nullptr,
                             nullptr, nullptr), QZ_ERR_INVALID_DATA);
  HBITMAPLIST list = nullptr;
  EXPECT_EQ(Qz_Jp2ReadListMemory(h, file.data(), file.size(), &list, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr), QZ_ERR_INVALID_DATA);
  Composite all(h);
  EXPECT_EQ(ReadComposite(h, file, &all.c), QZ_ERR_INVALID_DATA);
  EXPECT_EQ(all.c.uLayerCount, 0u);
}

// A registration naming a codestream the file does not hold: that layer cannot be built.
TEST(JpxReadCompose, RegistrationOfAMissingCodestream) {
  const Planes p = Pattern(4, 4, {8}, 6);
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p), ColrEnum(kGrey)}),
                          Super("jplh", {Creg(4, 4, {{1, 1, 1, 0, 0}})}),
                          Super("jplh", {Creg(4, 4, {{0, 1, 1, 0, 0}})}), Jp2c(EncodeJ2K(p))});
  Handle h;
  Bmp got;
  EXPECT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, 0, nullptr, nullptr,
                             nullptr, nullptr), QZ_ERR_INVALID_DATA);
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 2u);
  EXPECT_EQ(all[0].Image.Flags, 0u);
  ExpectPlanes(all[1].Image, p);
}

// A grid far beyond what its codestreams cover, or than their samples could fill, is
// refused before anything is allocated for it.
TEST(JpxReadCompose, HostileGridsAreRefusedInLittleMemory) {
  const Planes tiny = Pattern(2, 2, {8}, 7);
  Planes flat = Pattern(257, 257, {8}, 0);
  for (auto& v : flat.data[0]) v = 9;  // a few bytes of codestream
  struct Case {
    const char* name;
    Planes planes;
    Bytes creg;
  } cases[] = {
      {"65535 x 65535 on 2 x 2", tiny, Creg(65535, 65535, {{0, 1, 1, 0, 0}})},
      {"65535 x 65535 on 2 x 2 stretched", tiny, Creg(65535, 65535, {{0, 255, 255, 0, 0}})},
      {"65535 x 65535 covered by stretching 257 x 257", flat,
       Creg(65535, 65535, {{0, 255, 255, 0, 0}})},
      {"wide only", tiny, Creg(65535, 2, {{0, 1, 1, 0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Jpx({Super("jp2h", {Ihdr(c.planes), ColrEnum(kGrey)}),
                            Super("jplh", {c.creg}), Jp2c(EncodeJ2K(c.planes))});
    QZK_STATS before{}, after{};
    QzK_GetStats(&before);
    QzK_ResetPeak();
    {
      Handle h;
      Composite all(h);
      EXPECT_EQ(ReadComposite(h, file, &all.c), QZ_ERR_INVALID_DATA);
    }
    QzK_GetStats(&after);
    // The decoded codestream and its components, and the reader's buffer.
    const int64_t decoded = int64_t(c.planes.w) * c.planes.h;
    EXPECT_LT(after.peakBytes - before.liveBytes, 4 * decoded + (int64_t(17) << 20));
  }
}

// Many small layer headers over one small codestream: together the layers hold no more
// than a bound on the decoded codestream; the layers beyond it are refused, in place.
TEST(JpxReadCompose, ManyLayersOverOneCodestreamStayBounded) {
  Planes flat = Pattern(257, 257, {8}, 0);
  for (auto& v : flat.data[0]) v = 9;
  B file;
  file.raw(Jpx({Super("jp2h", {Ihdr(flat), ColrEnum(kGrey)})}));
  const int layers = 200;
  for (int i = 0; i < layers; ++i) file.raw(Super("jplh", {Creg(1000, 1000, {{0, 4, 4, 0, 0}})}));
  file.raw(Jp2c(EncodeJ2K(flat)));
  QZK_STATS before{}, after{};
  QzK_GetStats(&before);
  QzK_ResetPeak();
  {
    Handle h;
    Composite all(h);
    ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
    ASSERT_EQ(all.c.uLayerCount, uint32_t(layers));
    EXPECT_EQ(Sample(all[0].Image, 999, 999, 0), 9u);
    uint32_t built = 0;
    for (uint32_t i = 0; i < all.c.uLayerCount; ++i) built += all[i].Image.Flags & QZK_BMF_ALLOCATED;
    EXPECT_GE(built, 1u);
    EXPECT_LE(built, 20u);
    EXPECT_EQ(all[layers - 1].Image.Flags, 0u);
  }
  QzK_GetStats(&after);
  // Without the bound: 200 MB of layers.
  EXPECT_LT(after.peakBytes - before.liveBytes, int64_t(64) << 20);
}

}  // namespace
