// Constructed JPX files: layers with their own header boxes, empty header boxes, palettes,
// opacity planes, what the reads hand back. Expected pixels come from OpenJPEG's decoding
// of each codestream on its own, with the header rules applied here; the first layer is
// also held against OpenJPEG's JP2 decoding of the whole file.
#include <gtest/gtest.h>

#include "jpxread_support.h"

namespace {

using namespace jpxr;
using jp2t::ColrEnum;

constexpr uint32_t kSRGB = 16, kGrey = 17;

Bytes Jp2c(const Bytes& cs) { return qzt::Box("jp2c", cs); }

// The first layer against OpenJPEG's JP2 decoding of the whole file, which knows jp2h
// only: its first components, or those it gives all, in our channels `ours`.
void ExpectOpenJpegFirstLayer(const Bytes& file, const BITMAPHANDLE& layer0, std::vector<int> ours = {}) {
  qzt::TempFile f(".jpx");
  f.Write(file);
  OpjImage want;
  ASSERT_TRUE(OpjDecodeFile(f.path(), OPJ_CODEC_JP2, want));
  Planes p = FromOpj(*want.image);
  if (!ours.empty()) {
    p.prec.resize(ours.size());
    p.data.resize(ours.size());
  }
  ExpectPlanes(layer0, p, ours);
}

TEST(JpxReadLayers, LayersOfDifferentSizesWithTheirOwnHeaders) {
  const Planes p0 = Pattern(12, 9, {8, 8, 8}, 1), p1 = Pattern(7, 5, {8}, 2),
               p2 = Pattern(6, 4, {4, 4, 4}, 3), p3 = Pattern(5, 3, {12}, 4);
  const Bytes cs[] = {EncodeJ2K(p0), EncodeJ2K(p1), EncodeJ2K(p2), EncodeJ2K(p3)};
  const Bytes file = Jpx({
      Super("jp2h", {Ihdr(p0), ColrEnum(kSRGB)}),
      Super("jpch", {Ihdr(p0)}), Super("jpch", {Ihdr(p1)}), Super("jpch", {Ihdr(p2)}),
      Super("jpch", {Ihdr(p3)}),
      Super("jplh", {Cgrp(kSRGB)}), Super("jplh", {Cgrp(kGrey)}), Super("jplh", {}),
      Super("jplh", {Cgrp(kGrey)}),
      Jp2c(cs[0]), Jp2c(cs[1]), Jp2c(cs[2]), Jp2c(cs[3])});
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 4u);
  const Planes* want[] = {&p0, &p1, &p2, &p3};
  const int bpp[] = {24, 8, 24, 12};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].Image.BitsPerPixel, bpp[i]);
    ExpectPlanes(all[i].Image, DecodeJ2K(cs[i]));
    ExpectPlanes(all[i].Image, *want[i]);
    EXPECT_EQ(all[i].Opacity.Flags | all[i].PremultipliedOpacity.Flags, 0u);
  }
  ExpectOpenJpegFirstLayer(file, all[0].Image);

  // Qz_Jp2Read gives the first layer, Qz_Jp2ReadList every one in order.
  Bmp first;
  ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &first.b, 0, 0, nullptr, nullptr,
                             nullptr, nullptr), 1);
  ExpectPlanes(first.b, p0);
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(Qz_Jp2ReadListMemory(h, file.data(), file.size(), &list, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr), 1);
  uint32_t count = 0;
  QzK_ListCount(list, &count);
  ASSERT_EQ(count, 4u);
  for (uint32_t i = 0; i < count; ++i) {
    BITMAPHANDLE item{};
    QzK_ListGet(list, i, &item, sizeof item);
    ExpectPlanes(item, *want[i]);
  }
  QzK_ListDestroy(list);
}

// An empty jpch takes jp2h's ihdr, bpcc, pclr and cmap; an empty jplh is a layer with
// jp2h's colr, res and cdef. Both keep their places: layer i stays with codestream i.
TEST(JpxReadLayers, EmptyHeaderBoxesKeepTheirPlaceAndTakeTheDefaults) {
  const Planes p0 = Pattern(5, 4, {8, 8, 8}, 5), p1 = Pattern(6, 3, {8}, 6);
  const Bytes res = Super("res ", {qzt::Box("resd", B().u16(7874).u16(1).u16(11811).u16(1).u8(0).u8(0))});
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p0), ColrEnum(kSRGB), res}),
                          Empty("jpch"), Super("jpch", {Ihdr(p1)}),
                          Empty("jplh"), Super("jplh", {Cgrp(kGrey)}),
                          Jp2c(EncodeJ2K(p0)), Jp2c(EncodeJ2K(p1))});
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 2u);
  ExpectPlanes(all[0].Image, p0);
  EXPECT_EQ(all[0].Image.BitsPerPixel, 24);
  EXPECT_EQ(all[0].Image.XResolution, 300);  // dots per inch
  EXPECT_EQ(all[0].Image.YResolution, 200);
  ExpectPlanes(all[1].Image, p1);
  EXPECT_EQ(all[1].Image.BitsPerPixel, 8);
  ExpectOpenJpegFirstLayer(file, all[0].Image);
}

TEST(JpxReadLayers, CodestreamHeaderWithoutPaletteTakesTheDefaultPalette) {
  const Planes index = Pattern(9, 7, {8}, 7);
  std::vector<std::vector<uint8_t>> rows;
  for (int i = 0; i < 256; ++i) rows.push_back({uint8_t(255 - i), uint8_t(i * 3), uint8_t(i ^ 0x5A)});
  const Bytes file = Jpx({Super("jp2h", {Ihdr(index), ColrEnum(kSRGB),
                                         Pclr(rows), Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})}),
                          Super("jpch", {Ihdr(index)}), Super("jplh", {Cgrp(kSRGB)}),
                          Jp2c(EncodeJ2K(index))});
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 1u);
  const BITMAPHANDLE& img = all[0].Image;
  EXPECT_EQ(img.BitsPerPixel, 8);
  EXPECT_NE(img.Order, QZK_ORDER_GRAY);
  ExpectPixels(img, 9, 7, {0, 1, 2}, [&](int k, int x, int y, int) {
    return uint32_t(rows[size_t(index.at(0, x, y))][size_t(k)]);
  });
  ExpectOpenJpegFirstLayer(file, img);
}

// Opacity from opct: the last channel (OTYP 0) or premultiplied (OTYP 1) for every colour;
// a chroma key (OTYP 2) of 8- and 16-bit keys.
TEST(JpxReadLayers, OpacityFromTheOpacityBox) {
  const Planes rgba = Pattern(8, 5, {8, 8, 8, 8}, 8);
  const Bytes cs = EncodeJ2K(rgba);
  for (uint8_t otyp : {0, 1}) {
    SCOPED_TRACE(int(otyp));
    const Bytes file = Jpx({Super("jp2h", {Ihdr(rgba), ColrEnum(kSRGB)}), Super("jpch", {}),
                            Super("jplh", {Opct(otyp)}), Jp2c(cs)});
    Handle h;
    Composite all(h);
    ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
    ExpectPlanes(all[0].Image, rgba, {0, 1, 2});
    ExpectOpenJpegFirstLayer(file, all[0].Image, {0, 1, 2});
    EXPECT_EQ(all[0].Image.BitsPerPixel, 24);
    BITMAPHANDLE& plane = otyp == 0 ? all[0].Opacity : all[0].PremultipliedOpacity;
    EXPECT_EQ((otyp == 0 ? all[0].PremultipliedOpacity : all[0].Opacity).Flags, 0u);
    EXPECT_EQ(plane.BitsPerPixel, 24);
    ExpectPixels(plane, 8, 5, {0, 1, 2}, [&](int, int x, int y, int) {
      return uint32_t(rgba.at(3, x, y));
    });

    // Qz_Jp2Read applies an opacity plane to the image, unless told not to; a
    // premultiplied plane is not applied.
    Bmp read, raw;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &read.b, 0, 0, nullptr, nullptr,
                               nullptr, nullptr), 1);
    LOADFILEOPTION keep{};
    keep.uStructSize = sizeof keep;
    keep.Flags = QZK_LOADOPT_NO_OPACITY;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &raw.b, 0, 0, &keep, nullptr,
                               nullptr, nullptr), 1);
    ExpectPlanes(raw.b, rgba, {0, 1, 2});
    ExpectPixels(read.b, 8, 5, {0, 1, 2}, [&](int k, int x, int y, int) {
      const uint32_t v = uint32_t(rgba.at(k, x, y)), a = uint32_t(rgba.at(3, x, y));
      return otyp == 0 ? (v * a + 127) / 255 : v;
    });
  }

  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    const Planes p = Pattern(6, 4, {depth, depth, depth}, 9);
    const int kx = 2, ky = 1;
    B keys;
    for (int c = 0; c < 3; ++c)
      depth == 8 ? keys.u8(uint32_t(p.at(c, kx, ky))) : keys.u16(uint32_t(p.at(c, kx, ky)));
    const Bytes file = Jpx({Super("jp2h", {Ihdr(p), ColrEnum(kSRGB)}),
                            Super("jplh", {Opct(2, 3, keys)}), Super("jpch", {}),
                            Jp2c(EncodeJ2K(p))});
    Handle h;
    Composite all(h);
    ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
    ExpectPlanes(all[0].Image, p);
    ExpectOpenJpegFirstLayer(file, all[0].Image);
    EXPECT_EQ(all[0].Opacity.BitsPerPixel, 24);
    ExpectPixels(all[0].Opacity, 6, 4, {0, 1, 2}, [&](int, int x, int y, int) {
      const bool keyed = p.at(0, x, y) == p.at(0, kx, ky) && p.at(1, x, y) == p.at(1, kx, ky) &&
                         p.at(2, x, y) == p.at(2, kx, ky);
      return keyed ? 0u : 255u;
    });
    EXPECT_EQ(Sample(all[0].Opacity, kx, ky, 0), 0u);
  }
}

// Opacity channels of a channel definition at depths 1, 4, 8 and 16: the plane is as wide as
// its deepest channel needs, and values fill it by repeating their bits (0 transparent, the
// largest value opaque).
TEST(JpxReadLayers, OpacityFromTheChannelDefinitionAtEveryDepth) {
  for (int depth : {1, 4, 8, 16}) {
    SCOPED_TRACE(depth);
    const Planes p = Pattern(7, 4, {depth, depth}, 10);
    const Bytes file = Jpx({Super("jp2h", {Ihdr(p), ColrEnum(kGrey)}), Super("jpch", {}),
                            Super("jplh", {jp2t::Cdef({{0, 0, 1}, {1, 1, 1}})}),
                            Jp2c(EncodeJ2K(p))});
    Handle h;
    Composite all(h);
    ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
    ExpectPlanes(all[0].Image, p, {0});
    ExpectOpenJpegFirstLayer(file, all[0].Image, {0});
    const BITMAPHANDLE& plane = all[0].Opacity;
    EXPECT_EQ(plane.BitsPerPixel, depth > 8 ? 48 : 24);
    // Colour 1's opacity where an image keeps red; the other colours have none.
    ExpectPixels(plane, 7, 4, {0, 1, 2}, [&](int k, int x, int y, int bits) {
      return k == 0 ? Repeated(uint32_t(p.at(1, x, y)), depth, bits) : 0u;
    });
    EXPECT_EQ(all[0].PremultipliedOpacity.Flags, 0u);
  }
  // The rule's own figures: 4 bits give 0 -> 0, 8 -> 136, 15 -> 255.
  EXPECT_EQ(Repeated(0, 4, 8), 0u);
  EXPECT_EQ(Repeated(8, 4, 8), 136u);
  EXPECT_EQ(Repeated(15, 4, 8), 255u);
}

// A read never reports success with an empty image: a first layer that cannot be built
// (no colr box anywhere) is a status and the caller's bitmap stays; the list
// read refuses rather than move later layers up; the composite keeps the place empty.
TEST(JpxReadLayers, ALayerThatCannotBeBuilt) {
  const Planes p0 = Pattern(4, 4, {8}, 11), p1 = Pattern(3, 2, {8}, 12);
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p0)}), Super("jpch", {}), Super("jpch", {Ihdr(p1)}),
                          Super("jplh", {}), Super("jplh", {Cgrp(kGrey)}),
                          Jp2c(EncodeJ2K(p0)), Jp2c(EncodeJ2K(p1))});
  Handle h;
  BITMAPHANDLE mine{};
  mine.Width = 77;
  EXPECT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &mine, 0, 0, nullptr, nullptr, nullptr,
                             nullptr), QZ_ERR_INVALID_DATA);
  EXPECT_EQ(mine.Width, 77);
  HBITMAPLIST list = nullptr;
  EXPECT_EQ(Qz_Jp2ReadListMemory(h, file.data(), file.size(), &list, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr), QZ_ERR_INVALID_DATA);
  EXPECT_EQ(list, nullptr);
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 2u);
  EXPECT_EQ(all[0].Image.Flags, 0u);
  ExpectPlanes(all[1].Image, p1);

  // jplh boxes but no layer: a status, not an empty image.
  const Bytes none = Jpx({Super("jp2h", {Ihdr(p0), ColrEnum(kGrey)}), Super("jplh", {}),
                          Super("jplh", {})});
  EXPECT_EQ(Qz_Jp2ReadMemory(h, none.data(), none.size(), &mine, 0, 0, nullptr, nullptr,
                             nullptr, nullptr), QZ_ERR_BITMAP_MISSING);
  EXPECT_EQ(mine.Width, 77);
}

// Codestreams without codestream header boxes take jp2h's: layer i is codestream i.
TEST(JpxReadLayers, LayersWithoutCodestreamHeaders) {
  const Planes p0 = Pattern(4, 3, {8, 8, 8}, 13), p1 = Pattern(4, 3, {8, 8, 8}, 14);
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p0), ColrEnum(kSRGB)}), Super("jplh", {}),
                          Super("jplh", {}), Super("jplh", {}), Jp2c(EncodeJ2K(p0)),
                          Jp2c(EncodeJ2K(p1))});
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 2u);  // three layer headers, two codestreams
  ExpectPlanes(all[0].Image, p0);
  ExpectPlanes(all[1].Image, p1);
  ExpectOpenJpegFirstLayer(file, all[0].Image);
}

// An empty box is empty: an empty XML box does not hide the codestream after it.
TEST(JpxReadLayers, EmptyBoxesHideNothing) {
  const Planes p = Pattern(5, 5, {8}, 15);
  const Bytes file = Jpx({Empty("xml "), Super("jp2h", {Ihdr(p), ColrEnum(kGrey)}),
                          Empty("free"), Jp2c(EncodeJ2K(p)), Empty("xml ")});
  Handle h;
  Bmp got;
  ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, 0, nullptr, nullptr,
                             nullptr, nullptr), 1);
  ExpectPlanes(got.b, p);
  ExpectOpenJpegFirstLayer(file, got.b);
  void* out = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_XML_BOX, &out, &count), 1);
  EXPECT_EQ(count, 2u);
  Qz_Jp2FreeBoxes(h, JPX_XML_BOX, out, count);
}

TEST(JpxReadLayers, MoreThanAThousandCodestreams) {
  const Planes p = Pattern(2, 1, {8}, 16);
  const Bytes cs = Jp2c(EncodeJ2K(p));
  B file;
  file.raw(Jpx({Super("jp2h", {Ihdr(p), ColrEnum(kGrey)})}));
  for (int i = 0; i < 1025; ++i) file.raw(cs);
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, file, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 1025u);
  ExpectPlanes(all[1024].Image, p);
  ExpectOpenJpegFirstLayer(file, all[0].Image);
}

// Every built layer goes to the row callback, in order, row by row; a callback that
// stops ends the rows of that layer only.
TEST(JpxReadLayers, RowCallbackSeesEveryLayer) {
  const Planes p0 = Pattern(3, 4, {8}, 17), p1 = Pattern(2, 3, {8}, 18);
  const Bytes file = Jpx({Super("jp2h", {Ihdr(p0), ColrEnum(kGrey)}), Super("jpch", {}),
                          Super("jpch", {Ihdr(p1)}), Jp2c(EncodeJ2K(p0)), Jp2c(EncodeJ2K(p1))});
  struct Seen {
    std::vector<std::pair<int, unsigned>> rows;  // (row, flags)
    std::vector<int> heights;
    bool stop = false;
  } seen;
  auto cb = [](FILEINFO*, BITMAPHANDLE* b, unsigned char* rows, unsigned flags, int row, int lines,
               void* user) -> int {
    auto* s = static_cast<Seen*>(user);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(rows[0], b->pData[size_t(row) * size_t(b->BytesPerLine)]);
    s->rows.push_back({row, flags});
    s->heights.push_back(b->Height);
    return s->stop && b->Height == 4 && row == 1 ? 0 : 1;
  };
  Handle h;
  Bmp got;
  ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, 0, nullptr, nullptr, cb,
                             &seen), 1);
  ASSERT_EQ(seen.rows.size(), 7u);
  EXPECT_EQ(seen.rows[0], std::make_pair(0, 0x27u));
  EXPECT_EQ(seen.rows[3], std::make_pair(3, 0x2Bu));
  EXPECT_EQ(seen.rows[4], std::make_pair(0, 0x27u));
  EXPECT_EQ(seen.heights[4], 3);
  seen = Seen();
  seen.stop = true;
  Bmp again;
  ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &again.b, 0, 0, nullptr, nullptr, cb,
                             &seen), 1);
  EXPECT_EQ(seen.rows.size(), 2u + 3u);
}

}  // namespace
