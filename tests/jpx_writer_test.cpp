// The JPX writer: bitmap lists and composites saved as JPX files, their boxes, their
// codestreams decoded by OpenJPEG, the refusals that leave an existing file alone, and the
// files as independent parsers and readers see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpx_writer_support.h"

using namespace qzt;

namespace {

// Bitmaps are built in memory, wrapped in a list or a composite, saved through a handle, and the
// resulting bytes are cut into boxes and codestreams to be compared with the bitmaps they came
// from. The box layout is checked first, because it decides which index in the box and stream
// vectors belongs to which image. The refusal test instead aims each failing call at one file and
// compares that file's bytes at the end. The peer tests share a generator that pairs each saved
// file with its expected box outline and, where one applies, the bitmap its first layer must show.
const Bytes kRequirements = B().u8(1).u8(1).u8(1).u16(1).u16(12).u8(1).u16(0);

// The compatibility list of a file's ftyp.
std::vector<uint32_t> Brands(const Bytes& file) {
  // Taken by position: the file type box has to be the second box, after the signature box.
  const BoxRef ftyp = TopBoxes(file)[1];
  std::vector<uint32_t> out;
  // The first 8 payload bytes are the main brand and the minor version, so the list starts after
  // them. A 16-byte payload thus yields two brands, at offsets 8 and 12.
  for (size_t at = ftyp.payload + 8; at + 4 <= ftyp.payload + ftyp.size; at += 4) out.push_back(Be32(file, at));
  return out;
}

// One channel definition record: channel number, type and association. In the expectations below
// type 0 is a colour channel, 1 opacity and 2 premultiplied opacity; association 0 is the whole
// image and 1 to 3 a single colour, so {3, 1, 0} makes channel 3 the opacity of the whole image.
struct sEntry {
  uint32_t cn, typ, asoc;
  bool operator==(const sEntry& o) const { return cn == o.cn && typ == o.typ && asoc == o.asoc; }
};
// Lets gtest print a mismatching entry as numbers instead of raw bytes. It stays in the namespace
// of sEntry so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const sEntry& e) {
  return os << "(" << e.cn << "," << e.typ << "," << e.asoc << ")";
}
std::vector<sEntry> ChannelDefinition(const Bytes& cdef) {
  std::vector<sEntry> out;
  // Two bytes of entry count come first, then 6 bytes an entry. The count itself is not compared
  // with the entries found. An empty payload, which is what ChildPayload returns for an absent
  // box, gives an empty vector.
  for (size_t at = 2; at + 6 <= cdef.size(); at += 6)
    out.push_back({Be16(cdef, at), Be16(cdef, at + 2), Be16(cdef, at + 4)});
  return out;
}

TEST(JpxSave, ListOfTwoColourImages) {
  Bitmap a(13, 7, 24, QZK_ORDER_BGR, 1), b(9, 5, 24, QZK_ORDER_BGR, 2);
  // Set before the list is built, since the list holds copies; this resolution is what puts the
  // "res " box into jp2h below.
  a.bm.XResolution = a.bm.YResolution = 150;
  List list({&a.bm, &b.bm});
  Handle h;
  const Bytes file = SaveListBytes(h, list.list);
  const auto boxes = TopBoxes(file);
  // One jpch for each image and then the codestreams in the same order. There is no jplh, as both
  // images have the same colour space and channels and jp2h can speak for both.
  EXPECT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jpch", "jpch", "jp2c", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ(Types({"jpx ", "jp2 "}), Brands(file));
  EXPECT_EQ(FourCC("jpx "), Be32(file, boxes[1].payload));
  // Ten bytes: a mask length of one byte, the two masks, a count of 1, the single feature 12 with
  // its mask, and a count of 0 for vendor features.
  EXPECT_EQ(kRequirements, Payload(file, boxes[2]));
  EXPECT_EQ(Types({"ihdr", "colr", "res "}), TypesOf(ChildrenOf(file, boxes[3])));
  for (int i = 0; i < 2; ++i) {
    const BoxRef jpch = boxes[size_t(4 + i)];
    ASSERT_EQ(Types({"ihdr"}), TypesOf(ChildrenOf(file, jpch)));
    const Bytes ihdr = ChildPayload(file, jpch, "ihdr");
    const BITMAPHANDLE& bm = i ? b.bm : a.bm;
    // Height comes before width. Then follow 3 components, the depth stored as bits less one (7
    // for 8 bits), the compression type 7 and two zero flags. The components are thus at offset 8
    // and the depth at offset 10, where the later tests read them.
    EXPECT_EQ(B().u32(bm.Height).u32(bm.Width).u16(3).u8(7).u8(7).u8(0).u8(0).bytes(), ihdr);
  }
  const auto streams = Codestreams(file);
  ExpectCodestreamHolds(streams[0], a.bm, 3, false);
  ExpectCodestreamHolds(streams[1], b.bm, 3, false);
}

TEST(JpxSave, LoneEightBitImage) {
  Bitmap a(11, 6, 8, QZK_ORDER_BGR, 3);
  List list({&a.bm});
  Handle h;
  // Losslessly: jp2h alone describes it, with the palette.
  const Bytes lossless = SaveListBytes(h, list.list, 0);
  auto boxes = TopBoxes(lossless);
  EXPECT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ(Types({"ihdr", "colr", "pclr", "cmap"}), TypesOf(ChildrenOf(lossless, boxes[3])));
  // With `indices` true the single component is compared with the raw palette indices and not with
  // the colours they stand for.
  ExpectCodestreamHolds(Codestreams(lossless)[0], a.bm, 1, true);
  EXPECT_EQ(Types({"jpx ", "jp2 "}), Brands(lossless));
  // Lossy indices would be meaningless: the colours are coded, and the jpch says three
  // components.
  const Bytes lossy = SaveListBytes(h, list.list, 10);
  boxes = TopBoxes(lossy);
  EXPECT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jpch", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ(Types({"ihdr"}), TypesOf(ChildrenOf(lossy, boxes[4])));
  // The palette is not used in the lossy file, so the component count rises from 1 to 3.
  EXPECT_EQ(3u, Be16(ChildPayload(lossy, boxes[4], "ihdr"), 8));
  const OpjImage img = DecodeWithOpenJpeg(Codestreams(lossy)[0], OPJ_CODEC_J2K);
  ASSERT_TRUE(img.ok);
  // Only the component count is checked, since lossy samples need not equal the bitmap's.
  EXPECT_EQ(3u, img.comps.size());
}

// Every form a list can hold, each codestream decoding to what was saved.
TEST(JpxSave, ListOfEveryForm) {
  Bitmap palette(10, 6, 8, QZK_ORDER_BGR, 4), grey(10, 6, 8, QZK_ORDER_GRAY, 5),
      g12(7, 9, 12, QZK_ORDER_GRAY, 6), g16(7, 9, 16, QZK_ORDER_GRAY, 7),
      c24(5, 4, 24, QZK_ORDER_BGR, 8), c32(5, 4, 32, QZK_ORDER_BGR, 9),
      c48(6, 3, 48, QZK_ORDER_BGR, 10), c64(6, 3, 64, QZK_ORDER_BGR, 11);
  // What each image must yield: component count, depth less one and enumerated colour space (17
  // for the grey forms, 16 for the others), then how to compare its codestream. The rows must keep
  // the order of the list below, because row i is checked against jpch, jplh and codestream i.
  struct Form {
    const BITMAPHANDLE* bm;
    uint32_t nc, bpc, enumCS;
    size_t components;
    bool indices;
  } forms[] = {{&palette.bm, 1, 7, 16, 1, true}, {&grey.bm, 1, 7, 17, 1, false},
               {&g12.bm, 1, 11, 17, 1, false},   {&g16.bm, 1, 15, 17, 1, false},
               {&c24.bm, 3, 7, 16, 3, false},    {&c32.bm, 4, 7, 16, 4, false},
               {&c48.bm, 3, 15, 16, 3, false},   {&c64.bm, 4, 15, 16, 4, false}};
  List list({&palette.bm, &grey.bm, &g12.bm, &g16.bm, &c24.bm, &c32.bm, &c48.bm, &c64.bm});
  Handle h;
  const Bytes file = SaveListBytes(h, list.list);
  const auto boxes = TopBoxes(file);
  const auto jpch = OfType(boxes, "jpch"), jplh = OfType(boxes, "jplh");
  const auto streams = Codestreams(file);
  ASSERT_EQ(8u, jpch.size());
  ASSERT_EQ(8u, streams.size());
  // Grey and colour images differ in colour space and channels: each layer says its own.
  ASSERT_EQ(8u, jplh.size());
  // The palette of the first image stays out of jp2h, which the others would inherit.
  EXPECT_EQ(Types({"ihdr", "colr"}), TypesOf(ChildrenOf(file, boxes[3])));
  // jp2h lacks the palette that the first codestream needs, so a plain JP2 reader would take its
  // indices for samples; the file therefore does not carry the "jp2 " brand.
  EXPECT_EQ(Types({"jpx "}), Brands(file));
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Form& f = forms[i];
    const Bytes ihdr = ChildPayload(file, jpch[i], "ihdr");
    EXPECT_EQ(f.nc, Be16(ihdr, 8));
    EXPECT_EQ(f.bpc, ihdr[10]);
    // The palette image carries its palette in its own jpch. The grey 8-bit image has none and is
    // coded as plain samples.
    EXPECT_EQ(f.indices ? Types({"ihdr", "pclr", "cmap"}) : Types({"ihdr"}),
              TypesOf(ChildrenOf(file, jpch[i])));
    const BoxRef cgrp = ChildrenOf(file, jplh[i])[0];
    ASSERT_EQ(FourCC("cgrp"), cgrp.type);
    // The colour space follows three one-byte fields in colr, hence offset 3. The palette image
    // has one component but still reports 16, because its palette yields colours.
    EXPECT_EQ(f.enumCS, Be32(ChildPayload(file, cgrp, "colr"), 3));
    const Bytes cdef = ChildPayload(file, jplh[i], "cdef");
    // The 32 and 64-bit forms have a fourth channel that must be declared as opacity of the whole
    // image. The others need no cdef, as jp2h holds none that they would have to override.
    if (f.components == 4)
      EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}), ChannelDefinition(cdef));
    else
      EXPECT_TRUE(cdef.empty());
    ExpectCodestreamHolds(streams[i], *f.bm, f.components, f.indices);
  }
}

TEST(JpxSave, ColourListWithOneOpaqueImage) {
  Bitmap a(6, 4, 24, QZK_ORDER_BGR, 12), b(6, 4, 32, QZK_ORDER_BGR, 13), c(6, 4, 24, QZK_ORDER_BGR, 14);
  List list({&a.bm, &b.bm, &c.bm});
  Handle h;
  const Bytes file = SaveListBytes(h, list.list);
  const auto boxes = TopBoxes(file);
  // jp2h's channel definition would be every codestream's: it describes the first only,
  // and the layers say theirs.
  EXPECT_EQ(Types({"ihdr", "colr"}), TypesOf(ChildrenOf(file, boxes[3])));
  const auto jplh = OfType(boxes, "jplh");
  ASSERT_EQ(3u, jplh.size());
  // Layers 0 and 2 have three colour channels and nothing to override, so a colour group is
  // enough.
  EXPECT_EQ(Types({"cgrp"}), TypesOf(ChildrenOf(file, jplh[0])));
  EXPECT_EQ(Types({"cgrp", "cdef"}), TypesOf(ChildrenOf(file, jplh[1])));
  EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}),
            ChannelDefinition(ChildPayload(file, jplh[1], "cdef")));
  EXPECT_EQ(Types({"cgrp"}), TypesOf(ChildrenOf(file, jplh[2])));
  // An opaque image first gives jp2h the channel definition, and each layer its own.
  List second({&b.bm, &a.bm});
  const Bytes other = SaveListBytes(h, second.list);
  const auto more = TopBoxes(other);
  EXPECT_EQ(Types({"ihdr", "colr", "cdef"}), TypesOf(ChildrenOf(other, more[3])));
  const auto layers = OfType(more, "jplh");
  ASSERT_EQ(2u, layers.size());
  // The 24-bit image must spell out its three colour channels here, or it would inherit from jp2h
  // a fourth channel that its codestream does not have.
  EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}),
            ChannelDefinition(ChildPayload(other, layers[1], "cdef")));
}

TEST(JpxSave, CompositeWithOpacityOfTheSameSize) {
  Bitmap image(12, 8, 24, QZK_ORDER_BGR, 15), opacity(12, 8, 24, QZK_ORDER_BGR, 16);
  image.bm.XResolution = image.bm.YResolution = 96;
  Layers layers;
  layers.add(&image.bm, &opacity.bm);
  Handle h;
  const Bytes file = SaveCompositeBytes(h, layers.get());
  const auto boxes = TopBoxes(file);
  EXPECT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jpch", "jpch", "jplh", "jp2c", "jp2c"}),
            TypesOf(boxes));
  EXPECT_EQ(kRequirements, Payload(file, boxes[2]));
  const BoxRef jplh = boxes[6];
  EXPECT_EQ(Types({"cgrp", "cdef", "creg", "res "}), TypesOf(ChildrenOf(file, jplh)));
  // The grid is 12 by 8, the image's own size. Then come 6 bytes for each codestream: its number,
  // the grid points a sample covers across and down, and two offsets. Equal sizes give 1 and 1 for
  // both.
  EXPECT_EQ(B().u16(12).u16(8).u16(0).u8(1).u8(1).u8(0).u8(0).u16(1).u8(1).u8(1).u8(0).u8(0).bytes(),
            ChildPayload(file, jplh, "creg"));
  // Channel numbers run on through the layer's codestreams: 0 to 2 are the image's colours and 3
  // to 5 the opacity bitmap's channels, each tied to the colour it belongs to.
  EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 1}, {4, 1, 2}, {5, 1, 3}}),
            ChannelDefinition(ChildPayload(file, jplh, "cdef")));
  const auto streams = Codestreams(file);
  ExpectCodestreamHolds(streams[0], image.bm, 3, false);
  ExpectCodestreamHolds(streams[1], opacity.bm, 3, false);
}

// Planes smaller than the image are registered by the grid points one sample covers;
// 8-bit planes, grey ones too, are coded through a palette, whose three channels give each
// colour its opacity.
TEST(JpxSave, CompositeWithSmallerPlanes) {
  Bitmap image(40, 30, 32, QZK_ORDER_BGR, 17), opacity(20, 15, 8, QZK_ORDER_GRAY, 18),
      premultiplied(14, 10, 8, QZK_ORDER_GRAY, 19), second(9, 9, 8, QZK_ORDER_BGR, 20),
      secondOpacity(9, 9, 8, QZK_ORDER_BGR, 21);
  Layers layers;
  // The second layer has no plain opacity. The missing plane takes no codestream number, so the
  // layer uses codestreams 3 and 4.
  layers.add(&image.bm, &opacity.bm, &premultiplied.bm).add(&second.bm, nullptr, &secondOpacity.bm);
  Handle h;
  const Bytes file = SaveCompositeBytes(h, layers.get());
  const auto boxes = TopBoxes(file);
  EXPECT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jpch", "jpch", "jpch", "jpch", "jpch", "jplh",
                   "jplh", "jp2c", "jp2c", "jp2c", "jp2c", "jp2c"}),
            TypesOf(boxes));
  const auto jplh = OfType(boxes, "jplh");
  // The 20 by 15 plane covers 40 by 30 with 2 points a sample. For the 14 by 10 plane 40 / 14 is
  // about 2.86 and 3 is expected: 14 samples of 3 points reach 42, while 2 points would stop at
  // 28.
  EXPECT_EQ(B().u16(40).u16(30).u16(0).u8(1).u8(1).u8(0).u8(0).u16(1).u8(2).u8(2).u8(0).u8(0)
                .u16(2).u8(3).u8(3).u8(0).u8(0).bytes(),
            ChildPayload(file, jplh[0], "creg"));
  // The 32-bit image keeps its own opacity as channel 3. The opacity plane's three palette
  // channels are then 4 to 6 and the premultiplied plane's 7 to 9, with type 2.
  EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}, {4, 1, 1}, {5, 1, 2},
                                 {6, 1, 3}, {7, 2, 1}, {8, 2, 2}, {9, 2, 3}}),
            ChannelDefinition(ChildPayload(file, jplh[0], "cdef")));
  // The second layer: a palette image and a palette plane, three channels each.
  EXPECT_EQ(B().u16(9).u16(9).u16(3).u8(1).u8(1).u8(0).u8(0).u16(4).u8(1).u8(1).u8(0).u8(0).bytes(),
            ChildPayload(file, jplh[1], "creg"));
  // Channel numbers start again at 0 in each layer, although the codestream numbers run on through
  // the file.
  EXPECT_EQ((std::vector<sEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 2, 1}, {4, 2, 2}, {5, 2, 3}}),
            ChannelDefinition(ChildPayload(file, jplh[1], "cdef")));
  const auto jpch = OfType(boxes, "jpch");
  EXPECT_EQ(Types({"ihdr"}), TypesOf(ChildrenOf(file, jpch[0])));
  EXPECT_EQ(Types({"ihdr", "pclr", "cmap"}), TypesOf(ChildrenOf(file, jpch[1])));
  EXPECT_EQ(Types({"ihdr", "pclr", "cmap"}), TypesOf(ChildrenOf(file, jpch[2])));
  EXPECT_EQ(Types({"ihdr", "pclr", "cmap"}), TypesOf(ChildrenOf(file, jpch[3])));
  EXPECT_EQ(Types({"ihdr", "pclr", "cmap"}), TypesOf(ChildrenOf(file, jpch[4])));
  const auto streams = Codestreams(file);
  ExpectCodestreamHolds(streams[0], image.bm, 4, false);
  ExpectCodestreamHolds(streams[1], opacity.bm, 1, true);
  ExpectCodestreamHolds(streams[2], premultiplied.bm, 1, true);
  ExpectCodestreamHolds(streams[3], second.bm, 1, true);
  ExpectCodestreamHolds(streams[4], secondOpacity.bm, 1, true);
  // Lossy, the planes stay lossless with their indices; the palette image's colours are coded.
  const Bytes lossy = SaveCompositeBytes(h, layers.get(), 8);
  const auto lossyStreams = Codestreams(lossy);
  ExpectCodestreamHolds(lossyStreams[1], opacity.bm, 1, true);
  ExpectCodestreamHolds(lossyStreams[4], secondOpacity.bm, 1, true);
  EXPECT_EQ(3u, DecodeWithOpenJpeg(lossyStreams[3], OPJ_CODEC_J2K).comps.size());
}

TEST(JpxSave, RefusalsLeaveAnExistingFileAlone) {
  Bitmap image(600, 4, 24, QZK_ORDER_BGR, 22), tiny(2, 4, 8, QZK_ORDER_GRAY, 23), ok(300, 4, 8, QZK_ORDER_GRAY, 24);
  Handle h;
  TempFile out(".jpx");
  const Bytes old = B().str("precious old content").bytes();
  // The refused calls below all name this file, and its content is compared once, after the last
  // of them.
  out.Write(old);
  // A plane 300 times narrower than its image cannot be registered (255 at most).
  Layers narrow;
  // 600 / 2 is 300 grid points a sample, more than the single byte in creg can hold.
  narrow.add(&image.bm, &tiny.bm);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2SaveComposite(h, out.c(), narrow.get(), JP2_FORMAT_JPX, 0,
                                                      0, nullptr, nullptr, nullptr));
  // 255 grid points a sample is the most.
  Bitmap limit(255, 4, 24, QZK_ORDER_BGR, 25), one(1, 4, 8, QZK_ORDER_GRAY, 26);
  Layers edge;
  edge.add(&limit.bm, &one.bm);
  const Bytes atLimit = SaveCompositeBytes(h, edge.get());
  // Offset 12 is the opacity plane's horizontal step: 4 bytes of grid size, 6 for the image's
  // entry and 2 for the plane's codestream number come before it. Here it is 255 / 1.
  EXPECT_EQ(255, ChildPayload(atLimit, OfType(TopBoxes(atLimit), "jplh")[0], "creg")[12]);
  // The registration grid is 16 bits a side.
  Bitmap wider(65536, 1, 24, QZK_ORDER_BGR, 35);
  Layers tooWide;
  tooWide.add(&wider.bm);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2SaveComposite(h, out.c(), tooWide.get(), JP2_FORMAT_JPX, 0,
                                                      0, nullptr, nullptr, nullptr));
  Layers gap;
  // The first layer is valid and the second has an opacity but no image, so a sound first layer
  // must not hide a gap further on.
  gap.add(&image.bm).add(nullptr, &ok.bm);
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Qz_Jp2SaveComposite(h, out.c(), gap.get(), JP2_FORMAT_JPX, 0, 0,
                                                       nullptr, nullptr, nullptr));
  Layers none;
  // A composite with no layers counts as a missing bitmap, whereas the null composite pointer in
  // the next call has an error of its own.
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Qz_Jp2SaveComposite(h, out.c(), none.get(), JP2_FORMAT_JPX, 0, 0,
                                                       nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2SaveComposite(h, out.c(), nullptr, JP2_FORMAT_JPX, 0, 0,
                                                     nullptr, nullptr, nullptr));
  Layers fine;
  fine.add(&image.bm);
  List list({&image.bm});
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Qz_Jp2SaveComposite(h, out.c(), fine.get(), eJP2FILEFORMAT(164), 0,
                                                     0, nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Qz_Jp2SaveList(h, out.c(), list.list, eJP2FILEFORMAT(164), 0, 0,
                                                nullptr, nullptr, nullptr));
  // The first number after the format is the depth and the second the quality: this call asks for
  // 20 bits a pixel, the next for a quality of -1.
  EXPECT_EQ(QZ_ERR_BAD_BITS_PER_PIXEL, Qz_Jp2SaveList(h, out.c(), list.list, JP2_FORMAT_JPX, 20, 0,
                                                      nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2SaveList(h, out.c(), list.list, JP2_FORMAT_JPX, 0, -1,
                                                 nullptr, nullptr, nullptr));
  // A 12-bit image that is not grey, with no depth asked for.
  Bitmap colour12(4, 4, 12, QZK_ORDER_GRAY, 27);
  // The bitmap is built as 12-bit grey and only then relabelled, before the list copies it. It
  // stands second in the list, so the refusal depends on more than the first image.
  colour12.bm.Order = QZK_ORDER_BGR;
  List bad({&image.bm, &colour12.bm});
  EXPECT_EQ(QZ_ERR_BAD_BITS_PER_PIXEL, Qz_Jp2SaveList(h, out.c(), bad.list, JP2_FORMAT_JPX, 0, 0,
                                                      nullptr, nullptr, nullptr));
  // A valid handle to a list without bitmaps. It is made by hand here and so must also be
  // destroyed by hand.
  HBITMAPLIST empty = nullptr;
  ASSERT_EQ(1, QzK_ListCreate(&empty));
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Qz_Jp2SaveList(h, out.c(), empty, JP2_FORMAT_JPX, 0, 0, nullptr,
                                                  nullptr, nullptr));
  QzK_ListDestroy(empty);
  // Reached after every refusal, so a single call that truncated, replaced or removed the file
  // would show here.
  EXPECT_EQ(old, out.Read());
}

// A list or a composite saved as JP2 is its first image saved alone.
TEST(JpxSave, AsJp2TheFirstImageAlone) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 28), b(5, 5, 32, QZK_ORDER_BGR, 29);
  List list({&a.bm, &b.bm});
  Layers layers;
  // The first layer also has an opacity plane. Equality with the lone save shows that the plane is
  // dropped along with the second layer.
  layers.add(&a.bm, &b.bm).add(&b.bm);
  Handle h;
  const Bytes alone = SaveToMemory(h, a.bm, 0, 0);
  EXPECT_EQ(alone, SaveListBytes(h, list.list, 0, 0, JP2_FORMAT_JP2));
  EXPECT_EQ(alone, SaveCompositeBytes(h, layers.get(), 0, 0, JP2_FORMAT_JP2));
}

// Changed depths: every image is coded at the depth asked for.
TEST(JpxSave, DepthAskedForChangesEveryImage) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 30), b(5, 5, 8, QZK_ORDER_GRAY, 31);
  List list({&a.bm, &b.bm});
  Handle h;
  const Bytes file = SaveListBytes(h, list.list, 0, 48);
  for (const BoxRef& jpch : OfType(TopBoxes(file), "jpch")) {
    const Bytes ihdr = ChildPayload(file, jpch, "ihdr");
    // The 8-bit grey image is widened as well: 48 bits a pixel means three components of 16 bits,
    // stored as 15.
    EXPECT_EQ(3u, Be16(ihdr, 8));
    EXPECT_EQ(15, ihdr[10]);
  }
}

TEST(JpxSave, MemoryFormsWriteTheFileFormsBytes) {
  Bitmap a(9, 7, 24, QZK_ORDER_BGR, 32), b(9, 7, 8, QZK_ORDER_GRAY, 33);
  List list({&a.bm, &b.bm});
  Layers layers;
  layers.add(&a.bm, &b.bm);
  Handle h;
  TempFile f(".jpx");
  ASSERT_EQ(1, Qz_Jp2SaveList(h, f.c(), list.list, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr, nullptr));
  // Byte equality is the test, so the output must depend on nothing but the input. The file is
  // written three times under the same name, and each read must follow its own save.
  EXPECT_EQ(f.Read(), SaveListBytes(h, list.list));
  // The composite is compared at quality 5, so the lossy path is covered as well as the lossless
  // one.
  ASSERT_EQ(1, Qz_Jp2SaveComposite(h, f.c(), layers.get(), JP2_FORMAT_JPX, 0, 5, nullptr, nullptr,
                                   nullptr));
  EXPECT_EQ(f.Read(), SaveCompositeBytes(h, layers.get(), 5));
  ASSERT_EQ(1, Qz_Jp2Save(h, f.c(), &a.bm, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr, nullptr));
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &a.bm, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr,
                                nullptr));
  const Bytes one = TakeBlock(block, size);
  EXPECT_EQ(f.Read(), one);
  // The one-image JPX file is the list of that image.
  List alone({&a.bm});
  EXPECT_EQ(one, SaveListBytes(h, alone.list));
}

// User boxes set on the handle follow the codestreams.
TEST(JpxSave, UserBoxesFollowTheCodestreams) {
  Bitmap a(6, 6, 24, QZK_ORDER_BGR, 34);
  List list({&a.bm, &a.bm});
  Handle h;
  unsigned char text[] = "<x/>";
  // The array holds 5 bytes with its terminator. The size of 4 keeps the zero byte out of the box.
  QZ_JP2_DATA_BOX xml{sizeof(QZ_JP2_DATA_BOX), text, 4};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JPX_XML_BOX, &xml, 1));
  const Bytes file = SaveListBytes(h, list.list);
  const auto boxes = TopBoxes(file);
  ASSERT_EQ(FourCC("xml "), boxes.back().type);
  EXPECT_EQ(B().str("<x/>").bytes(), Payload(file, boxes.back()));
}

// ---- peers ----

struct sKind {
  const char* name;
  Bytes file;
  std::string boxes;  // glymur's view
  const BITMAPHANDLE* first;  // the image of the first layer
};

// Saves one file for each kind of layout. The bitmaps go into `keep`, and because they are held by
// unique_ptr, growth of the vector moves the pointers but not the bitmaps, so addresses handed out
// earlier stay valid.
std::vector<sKind> EveryKind(Handle& h, std::vector<std::unique_ptr<Bitmap>>& keep) {
  auto bm = [&](int w, int ht, int bpp, int order) -> const BITMAPHANDLE* {
    // The last argument is taken before the push, so the bitmaps get 40, 41, 42 and so on, a
    // different number for each.
    keep.push_back(std::make_unique<Bitmap>(w, ht, bpp, order, uint32_t(keep.size() + 40)));
    return &keep.back()->bm;
  };
  std::vector<sKind> kinds;
  // The first bitmap made in a block is its file's first image (a list's initialiser is
  // evaluated in order).
  size_t mark = 0;
  // Captures `mark` by reference and so follows the block being run. It must be called after that
  // block has made a bitmap, otherwise keep[mark] does not exist yet.
  auto firstMade = [&]() { return &keep[mark]->bm; };
  {
    mark = keep.size();
    List l({bm(13, 7, 24, 1), bm(9, 5, 24, 1)});
    kinds.push_back({"colour list", SaveListBytes(h, l.list), "jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch[ihdr],jpch[ihdr],jp2c,jp2c", firstMade()});
  }
  {
    mark = keep.size();
    List l({bm(13, 7, 8, 1)});
    kinds.push_back({"lone palette", SaveListBytes(h, l.list), "jP  ,ftyp,rreq,jp2h[ihdr,colr,pclr,cmap],jp2c", firstMade()});
  }
  {
    mark = keep.size();
    List l({bm(13, 7, 8, 1), bm(13, 7, 8, 1)});
    // Here jp2h may hold the first palette, because each jpch brings its own and nothing is
    // inherited by mistake.
    kinds.push_back({"palette list", SaveListBytes(h, l.list),
                     "jP  ,ftyp,rreq,jp2h[ihdr,colr,pclr,cmap],jpch[ihdr,pclr,cmap],jpch[ihdr,pclr,cmap],jp2c,jp2c",
                     firstMade()});
  }
  {
    mark = keep.size();
    List l({bm(10, 6, 8, 2), bm(7, 9, 12, 2), bm(5, 4, 32, 1), bm(6, 3, 64, 1)});
    // Four different forms, so each has a jplh. The grey layers need no cdef; the 32 and 64-bit
    // ones declare their opacity.
    kinds.push_back({"mixed list", SaveListBytes(h, l.list),
                     "jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch[ihdr],jpch[ihdr],jpch[ihdr],jpch[ihdr],"
                     "jplh[cgrp],jplh[cgrp],jplh[cgrp,cdef],jplh[cgrp,cdef],jp2c,jp2c,jp2c,jp2c", firstMade()});
  }
  {
    mark = keep.size();
    List l({bm(10, 6, 16, 2), bm(7, 9, 48, 1)});
    kinds.push_back({"lossy list", SaveListBytes(h, l.list, 12),
                     "jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch[ihdr],jpch[ihdr],jplh[cgrp],jplh[cgrp],jp2c,jp2c", nullptr});
  }
  {
    mark = keep.size();
    // Layers shares the pixels of its bitmaps instead of copying them; `keep` holds them alive
    // through the save.
    Layers c;
    // One at a time: the order of a call's arguments is not fixed.
    const BITMAPHANDLE* image = bm(20, 10, 32, 1);
    const BITMAPHANDLE* opacity = bm(10, 5, 8, 2);
    const BITMAPHANDLE* premultiplied = bm(20, 10, 24, 1);
    c.add(image, opacity, premultiplied).add(bm(8, 8, 16, 2));
    // The 8-bit grey plane is coded through a palette and the 24-bit plane is not. The last layer,
    // plain 16-bit grey, still needs a cdef, as jp2h describes the four channels of the first
    // image.
    kinds.push_back({"composite", SaveCompositeBytes(h, c.get()),
                     "jP  ,ftyp,rreq,jp2h[ihdr,colr,cdef],jpch[ihdr],jpch[ihdr,pclr,cmap],jpch[ihdr],jpch[ihdr],"
                     "jplh[cgrp,cdef,creg],jplh[cgrp,cdef,creg],jp2c,jp2c,jp2c,jp2c", firstMade()});
  }
  {
    mark = keep.size();
    List l({bm(9, 6, 8, 1), bm(9, 6, 24, 1)});
    // The palette is left to the first jpch, so that the 24-bit image does not inherit it. With
    // that the file is no plain JP2, hence the null.
    kinds.push_back({"palette first", SaveListBytes(h, l.list),
                     "jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch[ihdr,pclr,cmap],jpch[ihdr],jp2c,jp2c", nullptr});
  }
  return kinds;
}

TEST(JpxSavePeers, GlymurParsesEveryKindCleanly) {
  Handle h;
  std::vector<std::unique_ptr<Bitmap>> keep;
  for (const sKind& k : EveryKind(h, keep)) {
    SCOPED_TRACE(k.name);
    // The script's print ends its line and RunText adds a newline before the exit status, which
    // makes the blank line. A warning would be printed in between and break the equality, as would
    // error output, which is merged into the same text.
    EXPECT_EQ(k.boxes + "\n\nexit 0", GlymurParse(k.file));
  }
}

// OpenJPEG's and GDAL's JP2 reading of the first layer: the files that say "jp2 " give
// its pixels as saved; the others (a palette the later codestreams must not inherit) do
// not claim to be readable so.
TEST(JpxSavePeers, OpenJpegAndGdalReadTheFirstLayer) {
  Handle h;
  std::vector<std::unique_ptr<Bitmap>> keep;
  for (const sKind& k : EveryKind(h, keep)) {
    SCOPED_TRACE(k.name);
    const auto brands = Brands(k.file);
    const bool jp2 = brands.size() == 2 && brands[1] == FourCC("jp2 ");
    // Lossy files are read by the peers but not compared here.
    if (std::string(k.name) == "lossy list") continue;
    // Ties the brand to the table: a file claims "jp2 " exactly when EveryKind named a bitmap to
    // compare it with.
    EXPECT_EQ(k.first != nullptr, jp2);
    if (!jp2) continue;
    const OpjImage opj = DecodeWithOpenJpeg(k.file);
    ASSERT_TRUE(opj.ok) << opj.error;
    const BITMAPHANDLE& want = *k.first;
    const int bpp = want.BitsPerPixel;
    const bool palette = bpp == 8 && QzK_IsGreyPalette(want.pPalette, want.nColors) != 1;
    // Channels after a reader has applied the palette: 3 for an 8-bit colour palette, 1 for grey
    // up to 16 bits, 4 for 32 and 64 bits, otherwise 3.
    const size_t channels = bpp == 8 ? (palette ? 3 : 1) : bpp <= 16 ? 1 : (bpp == 32 || bpp == 64) ? 4 : 3;
    ASSERT_EQ(channels, opj.comps.size());
    for (size_t c = 0; c < channels; ++c)
      for (int y = 0; y < want.Height; ++y)
        for (int x = 0; x < want.Width; ++x)
          ASSERT_EQ(Sample(want, x, y, int(c)), opj.comps[c].data[size_t(y) * opj.comps[c].w + size_t(x)])
              << "component " << c << " at " << x << "," << y;
    std::string log;
    std::vector<int> table;
    const auto bands = GdalBands(k.file, &log, &table);
    if (palette) {
      // GDAL gives a palette image as its indices and the colour table.
      ASSERT_EQ(1u, bands.size()) << log;
      // 256 entries of red, green and blue.
      ASSERT_EQ(768u, table.size()) << log;
      for (int y = 0; y < want.Height; ++y)
        for (int x = 0; x < want.Width; ++x) {
          // GDAL's rows are packed at the image width, while the bitmap's rows are BytesPerLine
          // apart, so the two need different strides.
          const int index = bands[0][size_t(y) * size_t(want.Width) + size_t(x)];
          ASSERT_EQ(want.pData[size_t(y) * size_t(want.BytesPerLine) + size_t(x)], index);
          // Entry n starts at 3n, so index 5 reads table values 15 to 17. Checking indices and
          // colours together shows that the palette is intact as well as the samples.
          for (int c = 0; c < 3; ++c) ASSERT_EQ(Sample(want, x, y, c), table[size_t(index) * 3 + size_t(c)]);
        }
      continue;
    }
    // OpenJPEG's components already equal the bitmap at this point, so matching them makes GDAL's
    // bands equal to it too. Palette images have left the loop, as they have one band against
    // three components.
    ASSERT_EQ(opj.comps.size(), bands.size()) << log;
    for (size_t c = 0; c < bands.size(); ++c) {
      const OpjComponent& comp = opj.comps[c];
      ASSERT_EQ(size_t(comp.w) * comp.h, bands[c].size());
      for (size_t i = 0; i < bands[c].size(); ++i) ASSERT_EQ(comp.data[i], bands[c][i]) << c << " " << i;
    }
  }
}

}  // namespace
