// Decoding JP2 files: the box walk, the first codestream, the conversion, the requested
// bits per pixel, the list and composite forms, the memory forms.
#include <gtest/gtest.h>

#include <functional>

#include "api/jp2reader.h"
#include "pixel/processdata.h"
#include "jp2read_support.h"

namespace {

using namespace jp2t;

// Exact pixel comparison of the rows of two bitmaps of one form.
void ExpectSamePixels(const BITMAPHANDLE& got, const BITMAPHANDLE& want) {
  // The sizes and depth come first because the row loop takes its bounds from want alone; with
  // different dimensions it could read past the end of got. A failed ASSERT leaves only this
  // helper, so the calling test carries on with its next statement.
  ASSERT_EQ(got.Width, want.Width);
  ASSERT_EQ(got.Height, want.Height);
  ASSERT_EQ(got.BitsPerPixel, want.BitsPerPixel);
  // Each bitmap steps by its own BytesPerLine, and the std::min below keeps padding out of the
  // comparison: 13 pixels of 24 bits compare 13 * 3 = 39 bytes, whatever the stride adds after
  // them.
  const size_t row = size_t(QzK_BytesPerLine(want.Width, want.BitsPerPixel));
  for (int y = 0; y < want.Height; ++y)
    ASSERT_EQ(0, std::memcmp(got.pData + size_t(y) * got.BytesPerLine,
                             want.pData + size_t(y) * want.BytesPerLine,
                             std::min(row, size_t(want.Width) * ((want.BitsPerPixel + 7) / 8))))
        << "row " << y;
}

// Goes through a temporary file and hands back the status of Qz_Jp2Read untouched, so callers can
// check success (1) as well as an exact error. The order is fixed here; tests that need another
// order call the API directly.
int ReadFileForm(HJP2FILEFORMAT h, const Bytes& file, BITMAPHANDLE* bmp, int bpp = 0,
                 QZ_LOADCALLBACK cb = nullptr, void* user = nullptr) {
  qzt::TempFile f(".jp2");
  f.Write(file);
  return Qz_Jp2Read(h, f.c(), bmp, bpp, QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, cb, user);
}

// A picture together with its encoded form. The codestream is bare, with no JP2 boxes, so each
// test wraps it in the boxes it wants. Tests compare decoded pixels with img byte for byte, which
// holds only while Encode is lossless.
struct Source {
  Bmp img;
  Bytes codestream;
  Source(int w, int h, int bpp) {
    MakeImage(img, w, h, bpp);
    codestream = Encode(img.b);
  }
};

// Encodes a picture, wraps it in the smallest header that describes it, and expects the identical
// pixels back for one, three and four components at 8 bits and for one and three at 16.
TEST(Jp2ReadDecode, RoundTripsOfEachForm) {
  // nc and bits have to describe the same layout as bpp: 48 is 3 components of 16 bits. The
  // four-component case adds a channel definition whose entries are channel, type and association:
  // channels 0 to 2 carry colours 1 to 3, and channel 3 is opacity for the whole image.
  struct Case {
    int bpp;
    uint16_t nc;
    uint8_t bits;
    std::vector<Bytes> extra;  // more header children
  } cases[] = {
      {8, 1, 8, {}},
      {16, 1, 16, {}},
      {24, 3, 8, {}},
      {48, 3, 16, {}},
      {32, 4, 8, {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpp);
    Source src(13, 7, c.bpp);
    // The ihdr box stores the depth less one, so 8 bits go in as 7 and 16 bits as 15. Enumerated
    // colour space 16 is sRGB and 17 is greyscale, hence the choice by component count.
    std::vector<Bytes> children = {Ihdr(13, 7, c.nc, uint8_t(c.bits - 1)),
                                   ColrEnum(c.nc >= 3 ? 16 : 17)};
    children.insert(children.end(), c.extra.begin(), c.extra.end());
    Handle h;
    Bmp got;
    ASSERT_EQ(ReadFileForm(h, Jp2({Jp2h(children), qzt::Box("jp2c", src.codestream)}), &got.b), 1);
    ASSERT_TRUE(got.b.Flags & QZK_BMF_ALLOCATED);
    ExpectSamePixels(got.b, src.img.b);
  }
}

TEST(Jp2ReadDecode, WalkOfTheFile) {
  // The two pictures differ in size, so decoding b by mistake fails at once on the width (4
  // instead of 9) rather than on some pixel. Every file below has to give a.
  Source a(9, 5, 24), b(4, 4, 24);
  const Bytes hdr = Jp2hFor(9, 5, 3, 8);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"two codestreams: the first", Jp2({hdr, qzt::Box("jp2c", a.codestream),
                                          qzt::Box("jp2c", b.codestream)})},
      // The second header would make the image grey: it is skipped.
      {"two headers: the first", Jp2({hdr, Jp2hFor(4, 4, 1, 8), qzt::Box("jp2c", a.codestream)})},
      {"codestream of LBox 0 at the end",
       Jp2({hdr, Xml("<x/>"), B().u32(0).fourcc("jp2c").raw(a.codestream)})},
      {"codestream with XLBox", Jp2({hdr, B().u32(1).fourcc("jp2c")
                                              .u64(16 + a.codestream.size()).raw(a.codestream)})},
      {"codestream before the header", Jp2({qzt::Box("jp2c", a.codestream), hdr})},
      {"unknown boxes around", Jp2({qzt::Box("free", Bytes(5)), hdr, qzt::Box("abcd", Bytes(3)),
                                    qzt::Box("jp2c", a.codestream), qzt::Box("zzzz", {})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each case keeps boxes read from one file from influencing the next.
    Handle h;
    Bmp got;
    ASSERT_EQ(ReadFileForm(h, c.file, &got.b), 1);
    ExpectSamePixels(got.b, a.img.b);
  }
}

// Boxes ahead of the header and behind the codestream must both be collected, so the walk may not
// stop once it has the image. A set given to the handle beforehand is replaced by the file's
// boxes, not merged with them.
TEST(Jp2ReadDecode, UserBoxesOfTheFileStayOnTheHandle) {
  Source a(6, 6, 8);
  // Only the first byte is 9, the other fifteen are zero. A uuid box starts with this 16-byte
  // identifier, and its data, here the single letter u, follows.
  const uint8_t id[16] = {9};
  Bytes file = Jp2({Xml("<before/>"), qzt::Box("jp2i", B().str("ipr")), Jp2hFor(6, 6, 1, 8),
                    qzt::Box("uuid", B().raw(Bytes(id, id + 16)).str("u")),
                    qzt::Box("jp2c", a.codestream), Xml("<after/>"),
                    qzt::Box("jp2i", B().str("second ipr"))});
  Handle h;
  unsigned char set[] = "<set/>";
  // The size counts the 6 characters of the text without the terminating zero. The record is there
  // to be displaced: if the read kept it, the xml count below would be 3 instead of 2.
  QZ_JP2_DATA_BOX rec{sizeof(QZ_JP2_DATA_BOX), set, 6};
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, &rec, 1), 1);
  Bmp got;
  ASSERT_EQ(ReadFileForm(h, file, &got.b), 1);

  void* out = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &out, &count), 1);
  ASSERT_EQ(count, 2u);  // the one set before is gone
  auto* xml = static_cast<QZ_JP2_DATA_BOX*>(out);
  EXPECT_EQ(std::string((char*)xml[0].pData, xml[0].uDataSize), "<before/>");
  EXPECT_EQ(std::string((char*)xml[1].pData, xml[1].uDataSize), "<after/>");
  Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, count);
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_IPR_BOX, &out, &count), 1);
  // The file holds two jp2i boxes, and the first three bytes tell them apart: "ipr" against "sec"
  // from "second ipr". The records therefore come back in file order.
  EXPECT_EQ(std::string((char*)static_cast<QZ_JP2_DATA_BOX*>(out)->pData, 3), "ipr");
  Qz_Jp2FreeBoxes(h, JP2_IPR_BOX, out, count);
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_UUID_BOX, &out, &count), 1);
  EXPECT_EQ(count, 1u);
  Qz_Jp2FreeBoxes(h, JP2_UUID_BOX, out, count);

  // After the reset the same query that gave two records reports that none exist, so an empty set
  // is an error status and not a count of zero.
  EXPECT_EQ(Qz_Jp2ResetBoxes(h), 1);
  EXPECT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &out, &count), QZ_ERR_BOX_NOT_FOUND);
}

// One 8-bit grey file is read at several depths: 0 keeps the decoded form, 24 turns it into
// colour, 12 and 16 widen the grey samples, and 7 fails.
TEST(Jp2ReadDecode, RequestedBitsPerPixel) {
  Source grey(5, 3, 8);
  Bytes file = Jp2({Jp2hFor(5, 3, 1, 8), qzt::Box("jp2c", grey.codestream)});
  Handle h;
  Bmp asIs, colour, list;
  ASSERT_EQ(ReadFileForm(h, file, &asIs.b, 0), 1);
  EXPECT_EQ(asIs.b.BitsPerPixel, 8);
  EXPECT_EQ(asIs.b.Order, QZK_ORDER_GRAY);
  ASSERT_EQ(ReadFileForm(h, file, &colour.b, 24), 1);
  ASSERT_EQ(colour.b.BitsPerPixel, 24);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // Grey turned into colour puts the same value in all three bytes of a pixel, so this check
      // does not depend on the colour order.
      const uint8_t g = grey.img.b.pData[y * grey.img.b.BytesPerLine + x];
      const uint8_t* p = colour.b.pData + y * colour.b.BytesPerLine + x * 3;
      EXPECT_EQ(p[0], g);
      EXPECT_EQ(p[1], g);
      EXPECT_EQ(p[2], g);
    }
  // 12 and 16 bits stay grey: the samples widened, not a colour form of that depth.
  for (int deep : {12, 16}) {
    SCOPED_TRACE(deep);
    Bmp g;
    ASSERT_EQ(ReadFileForm(h, file, &g.b, deep), 1);
    ASSERT_EQ(g.b.BitsPerPixel, deep);
    EXPECT_EQ(g.b.Order, QZK_ORDER_GRAY);
    // The samples are fetched through the pixel reader because a 12-bit sample does not fill whole
    // bytes; the same loop then serves both depths.
    qz::cJp2ImageProcessData pd(&g.b);
    for (int x = 0; x < 5; ++x) {
      const uint32_t v8 = grey.img.b.pData[x];
      uint32_t v = 0;
      pd.Read(uint32_t(x), 0, &v);
      // The original value has to sit in the top eight bits. For 0xAB, a 12-bit result of 0xAB0 to
      // 0xABF gives 0xAB after a shift by 4, and a 16-bit one after a shift by 8. How the low bits
      // are filled is left open.
      EXPECT_EQ(v >> (deep - 8), v8) << x;
    }
  }
  // A depth the kernel does not make: the failure, and nothing left allocated.
  Bmp bad;
  EXPECT_NE(ReadFileForm(h, file, &bad.b, 7), 1);
  EXPECT_FALSE(bad.b.Flags & QZK_BMF_ALLOCATED);
}

// A plain JP2 file holds one image, so the list form must give exactly one item and the composite
// form exactly one layer, at the requested depth.
TEST(Jp2ReadDecode, ListAndComposite) {
  Source a(7, 4, 24);
  qzt::TempFile f(".jp2");
  f.Write(Jp2({Jp2hFor(7, 4, 3, 8), qzt::Box("jp2c", a.codestream)}));
  Handle h;
  for (int bpp : {0, 32, 8}) {
    SCOPED_TRACE(bpp);
    HBITMAPLIST list = nullptr;
    ASSERT_EQ(Qz_Jp2ReadList(h, f.c(), &list, bpp, QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr, nullptr), 1);
    uint32_t count = 0;
    ASSERT_EQ(QzK_ListCount(list, &count), 1);
    EXPECT_EQ(count, 1u);
    BITMAPHANDLE item{};
    ASSERT_EQ(QzK_ListGet(list, 0, &item, sizeof item), 1);
    EXPECT_EQ(item.BitsPerPixel, bpp ? bpp : 24);
    // Pixels are compared only for a request of 0; with 32 or 8 the result has been converted and
    // no longer has the layout of the source.
    if (!bpp) ExpectSamePixels(item, a.img.b);
    QzK_ListDestroy(list);

    // The layer count starts at a wrong value, 5, so that the 1 checked below must have been
    // written by the read.
    QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 5};
    ASSERT_EQ(Qz_Jp2ReadComposite(h, f.c(), &comp, bpp, QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(comp.uLayerCount, 1u);
    QZ_JP2_JPXLAYER& layer = comp.pLayers[0];
    EXPECT_TRUE(layer.Image.Flags & QZK_BMF_ALLOCATED);
    EXPECT_EQ(layer.Image.BitsPerPixel, bpp ? bpp : 24);
    if (!bpp) ExpectSamePixels(layer.Image, a.img.b);
    // The file has three colour channels and no opacity, so both opacity bitmaps stay unset and
    // only Image has to be freed.
    EXPECT_EQ(layer.Opacity.Flags, 0u);
    EXPECT_EQ(layer.PremultipliedOpacity.Flags, 0u);
    // The layer's bitmap is freed separately and first, because it is reached through
    // comp.pLayers, which the next call takes back.
    QzK_BitmapFree(&layer.Image);
    EXPECT_EQ(Qz_Jp2FreeComposite(h, &comp), 1);
  }
}

// Pixel (x, y) of a colour bitmap as red, green, blue(, fourth), whatever its order.
std::vector<uint32_t> Rgb(const BITMAPHANDLE& b, int x, int y) {
  // Above 32 bits per pixel the channels are 16 bits wide: 48 / 16 = 3 and 64 / 16 = 4. Otherwise
  // they are bytes: 24 / 8 = 3 and 32 / 8 = 4.
  const int n = b.BitsPerPixel / (b.BitsPerPixel > 32 ? 16 : 8);
  std::vector<uint32_t> v;
  for (int c = 0; c < n; ++c) {
    // Anything but RGB order is taken as blue, green, red, so the colour index is mirrored: red (c
    // = 0) is read at 2, green at 1, blue at 0. The fourth channel sits at 3 in either order and
    // is never mirrored.
    const int at = b.Order == QZK_ORDER_RGB || c == 3 ? c : 2 - c;
    const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
    v.push_back(b.BitsPerPixel > 32 ? reinterpret_cast<const uint16_t*>(row)[x * n + at]
                                    : row[x * n + at]);
  }
  return v;
}

// Every read entry point, file and memory form, honours the colour order it is given:
// RGB, BGR or as decoded, after any change of bits per pixel; other values are refused
// before anything is read.
TEST(Jp2ReadDecode, CallersColourOrder) {
  // One 8-bit and one 16-bit colour source, so that the exchange of red and blue is tested on byte
  // and on two-byte channels.
  Source a(7, 3, 24), deep(5, 4, 48);
  const Bytes file24 = Jp2({Jp2hFor(7, 3, 3, 8), qzt::Box("jp2c", a.codestream)});
  const Bytes file48 = Jp2({Jp2hFor(5, 4, 3, 16), qzt::Box("jp2c", deep.codestream)});
  qzt::TempFile f(".jp2");
  // order is what the caller asks for and wantOrder what the bitmap must report. They differ only
  // for QZK_ORDER_BGR_OR_GRAY, which on a colour image comes out as BGR. wantBpp is the source's
  // depth when bpp is 0, otherwise bpp itself.
  struct Case {
    const Bytes* file;
    const BITMAPHANDLE* source;  // stored blue, green, red
    int bpp, order, wantOrder, wantBpp;
  } cases[] = {
      {&file24, &a.img.b, 0, QZK_ORDER_RGB, QZK_ORDER_RGB, 24},
      {&file24, &a.img.b, 0, QZK_ORDER_BGR, QZK_ORDER_BGR, 24},
      {&file24, &a.img.b, 0, QZK_ORDER_BGR_OR_GRAY, QZK_ORDER_BGR, 24},
      {&file24, &a.img.b, 32, QZK_ORDER_RGB, QZK_ORDER_RGB, 32},
      {&file48, &deep.img.b, 0, QZK_ORDER_RGB, QZK_ORDER_RGB, 48},
      {&file48, &deep.img.b, 64, QZK_ORDER_RGB, QZK_ORDER_RGB, 64},
  };
  auto check = [](const BITMAPHANDLE& got, const Case& c) {
    ASSERT_TRUE(got.Flags & QZK_BMF_ALLOCATED);
    EXPECT_EQ(got.BitsPerPixel, c.wantBpp);
    EXPECT_EQ(got.Order, c.wantOrder);
    for (int y = 0; y < c.source->Height; ++y)
      for (int x = 0; x < c.source->Width; ++x) {
        std::vector<uint32_t> want = Rgb(*c.source, x, y), have = Rgb(got, x, y);
        // The 32 and 64-bit results have a fourth channel that the three-channel source lacks. It
        // is dropped, so only the colours are compared.
        have.resize(3);
        ASSERT_EQ(have, want) << x << "," << y;
      }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bpp " << c.bpp << " order " << c.order);
    f.Write(*c.file);
    // The memory pass takes the same bytes that were written to the file, so both forms are held
    // to the same expectations.
    for (bool memory : {false, true}) {
      SCOPED_TRACE(memory ? "memory" : "file");
      Handle h;
      Bmp got;
      ASSERT_EQ(memory ? Qz_Jp2ReadMemory(h, c.file->data(), c.file->size(), &got.b, c.bpp,
                                          c.order, nullptr, nullptr, nullptr, nullptr)
                       : Qz_Jp2Read(h, f.c(), &got.b, c.bpp, c.order, nullptr, nullptr, nullptr,
                                    nullptr),
                1);
      check(got.b, c);

      HBITMAPLIST list = nullptr;
      ASSERT_EQ(memory ? Qz_Jp2ReadListMemory(h, c.file->data(), c.file->size(), &list, c.bpp,
                                              c.order, nullptr, nullptr, nullptr, nullptr)
                       : Qz_Jp2ReadList(h, f.c(), &list, c.bpp, c.order, nullptr, nullptr,
                                        nullptr, nullptr),
                1);
      BITMAPHANDLE item{};
      ASSERT_EQ(QzK_ListGet(list, 0, &item, sizeof item), 1);
      // The item is examined while the list is alive, and the test releases it only by destroying
      // the list, not with a free of its own.
      check(item, c);
      QzK_ListDestroy(list);

      QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 0};
      ASSERT_EQ(memory ? Qz_Jp2ReadCompositeMemory(h, c.file->data(), c.file->size(), &comp,
                                                   c.bpp, c.order, nullptr, nullptr, nullptr,
                                                   nullptr)
                       : Qz_Jp2ReadComposite(h, f.c(), &comp, c.bpp, c.order, nullptr, nullptr,
                                             nullptr, nullptr),
                1);
      check(comp.pLayers[0].Image, c);
      QzK_BitmapFree(&comp.pLayers[0].Image);
      Qz_Jp2FreeComposite(h, &comp);
    }
  }

  // Grey stays grey whatever the order.
  Source g(6, 2, 8);
  f.Write(Jp2({Jp2hFor(6, 2, 1, 8), qzt::Box("jp2c", g.codestream)}));
  // One channel has no red and blue to exchange, so a request for RGB or BGR is accepted and has
  // no effect on the pixels or the reported order.
  for (int order : {QZK_ORDER_RGB, QZK_ORDER_BGR}) {
    Handle h;
    Bmp got;
    ASSERT_EQ(Qz_Jp2Read(h, f.c(), &got.b, 0, order, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(got.b.Order, QZK_ORDER_GRAY);
    ExpectSamePixels(got.b, g.img.b);
  }

  // QZK_ORDER_GRAY describes a result but is not a valid request, so it is refused like the
  // numbers that are no order at all. The refusal must leave the bitmap unallocated and the list
  // null, and must set the layer count, which starts at 3, to zero.
  for (int order : {QZK_ORDER_GRAY, 3, 5, -1}) {
    SCOPED_TRACE(order);
    Handle h;
    Bmp got;
    EXPECT_EQ(Qz_Jp2Read(h, f.c(), &got.b, 0, order, nullptr, nullptr, nullptr, nullptr),
              QZ_ERR_BAD_PARAMETER);
    EXPECT_FALSE(got.b.Flags & QZK_BMF_ALLOCATED);
    HBITMAPLIST list = nullptr;
    EXPECT_EQ(Qz_Jp2ReadListMemory(h, file24.data(), file24.size(), &list, 0, order, nullptr,
                                   nullptr, nullptr, nullptr),
              QZ_ERR_BAD_PARAMETER);
    EXPECT_EQ(list, nullptr);
    QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 3};
    EXPECT_EQ(Qz_Jp2ReadComposite(h, f.c(), &comp, 0, order, nullptr, nullptr, nullptr, nullptr),
              QZ_ERR_BAD_PARAMETER);
    EXPECT_EQ(comp.pLayers, nullptr);
    EXPECT_EQ(comp.uLayerCount, 0u);
  }
}

// A read in RGB order gives the pixels of the read in BGR order with red and blue
// exchanged, whatever the header asks of the conversion: headers that keep the decoded
// colours (the decoder then places them in RGB order at once) and headers whose
// conversion moves or rebuilds them.
TEST(Jp2ReadDecode, RgbOrderIsTheBgrReadExchanged) {
  // The pictures only supply channel values. The two reads are compared with each other and not
  // with the source, so the sYCC case can reuse the codestream of rgb although its samples were
  // never meant as luma and chroma.
  Source rgb(9, 5, 24), rgba(9, 5, 32), deep(9, 5, 48);
  const Bytes decodedRgba = Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}});
  // In a cdef entry the last number is the colour a channel carries, so {0, 0, 3} with {2, 0, 1}
  // exchanges red and blue, while type 2 marks premultiplied opacity. An ihdr depth of 0xFF says
  // that the depths are in bpcc, where 7 stands for 8 bits.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"sRGB", Jp2({Jp2hFor(9, 5, 3, 8), qzt::Box("jp2c", rgb.codestream)})},
      {"sRGB 16 bits", Jp2({Jp2hFor(9, 5, 3, 16), qzt::Box("jp2c", deep.codestream)})},
      {"opacity without cdef", Jp2({Jp2hFor(9, 5, 4, 8), qzt::Box("jp2c", rgba.codestream)})},
      {"cdef in decoded order",
       Jp2({Jp2h({Ihdr(9, 5, 4, 7), ColrEnum(16), decodedRgba}), qzt::Box("jp2c", rgba.codestream)})},
      {"cdef moving the colours",
       Jp2({Jp2h({Ihdr(9, 5, 4, 7), ColrEnum(16), Cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}, {3, 1, 0}})}),
            qzt::Box("jp2c", rgba.codestream)})},
      {"premultiplied opacity",
       Jp2({Jp2h({Ihdr(9, 5, 4, 7), ColrEnum(16), Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 2, 0}})}),
            qzt::Box("jp2c", rgba.codestream)})},
      {"depths in bpcc", Jp2({Jp2h({Ihdr(9, 5, 3, 0xFF), ColrEnum(16), Bpcc({7, 7, 7})}),
                              qzt::Box("jp2c", rgb.codestream)})},
      // The header's depth is not the codestream's: the conversion does not keep the
      // pixels as decoded after all.
      {"opacity deeper in ihdr", Jp2({Jp2hFor(9, 5, 4, 12), qzt::Box("jp2c", rgba.codestream)})},
      {"sYCC", Jp2({Jp2h({Ihdr(9, 5, 3, 7), ColrEnum(18)}),
                    qzt::Box("jp2c", rgb.codestream)})},
  };
  qzt::TempFile f(".jp2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.Write(c.file);
    Handle h;
    Bmp bgr, inRgb;
    // Both reads run before either status is asserted, on the same handle and file, so the
    // requested order is the only thing that differs.
    const int a = Qz_Jp2Read(h, f.c(), &bgr.b, 0, QZK_ORDER_BGR, nullptr, nullptr, nullptr, nullptr);
    const int b = Qz_Jp2Read(h, f.c(), &inRgb.b, 0, QZK_ORDER_RGB, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 1);
    ASSERT_EQ(bgr.b.BitsPerPixel, inRgb.b.BitsPerPixel);
    ASSERT_EQ(bgr.b.Width, inRgb.b.Width);
    ASSERT_EQ(bgr.b.Height, inRgb.b.Height);
    // Below 24 bits there are no separate colours to exchange, so such a result is done once depth
    // and size agree.
    if (bgr.b.BitsPerPixel < 24) continue;
    EXPECT_EQ(bgr.b.Order, QZK_ORDER_BGR);
    EXPECT_EQ(inRgb.b.Order, QZK_ORDER_RGB);
    // Rgb undoes the stored order of each bitmap, so equal vectors mean that the bytes themselves
    // are exchanged. A fourth channel is compared too and must be the same in both.
    for (int y = 0; y < bgr.b.Height; ++y)
      for (int x = 0; x < bgr.b.Width; ++x) ASSERT_EQ(Rgb(bgr.b, x, y), Rgb(inRgb.b, x, y)) << x << "," << y;
    // Row padding reads zero in both.
    const size_t used = size_t(bgr.b.Width) * size_t(bgr.b.BitsPerPixel / 8);
    // used is the offset of the first byte after the pixels: 9 pixels of 24 bits take 27 bytes, 9
    // of 48 bits take 54. Where the stride equals it, the inner loop has nothing to check.
    for (int y = 0; y < bgr.b.Height; ++y)
      for (size_t i = used; i < size_t(inRgb.b.BytesPerLine); ++i)
        ASSERT_EQ(inRgb.b.pData[size_t(y) * size_t(inRgb.b.BytesPerLine) + i], 0) << y;
  }
}

// Files turned away for their type, a missing signature or a missing codestream. Each has its own
// status, and all three file-reading forms must report the same one.
TEST(Jp2ReadDecode, FilesNotDecodedHere) {
  Source a(4, 4, 8);
  // Header and codestream without a signature or file type in front. Putting a different head
  // before it changes what the file claims to be; used bare, it is the file without a signature.
  const Bytes body = B().raw(Jp2hFor(4, 4, 1, 8)).box("jp2c", a.codestream);
  struct Case {
    const char* name;
    Bytes file;
    int status;
  } cases[] = {
      {"JPM", B().raw(Head("jpm ", {"jpm "})).raw(body), QZ_ERR_UNSUPPORTED_CONTENT},
      {"JPX without a codestream", B().raw(Head("jpx ", {"jpx ", "jp2 "})).raw(Jp2hFor(4, 4, 1, 8)),
       QZ_ERR_BITMAP_MISSING},
      {"no signature", B().raw(body), QZ_ERR_NOT_JP2_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzt::TempFile f(".jp2");
    f.Write(c.file);
    Handle h;
    // The caller's records are left as they were.
    BITMAPHANDLE bmp{};
    // The width and the allocated flag are markers on a record that has no pixels behind it. A
    // read that cleared or filled the record before it failed would change them.
    bmp.Width = 123;
    bmp.Flags = QZK_BMF_ALLOCATED;
    EXPECT_EQ(Qz_Jp2Read(h, f.c(), &bmp, 24, 0, nullptr, nullptr, nullptr, nullptr), c.status);
    EXPECT_EQ(bmp.Width, 123);
    EXPECT_EQ(bmp.Flags, QZK_BMF_ALLOCATED);
    // The address only serves as a recognisable value that is not null; the test compares it and
    // never uses it as a list.
    HBITMAPLIST list = reinterpret_cast<HBITMAPLIST>(&bmp);
    EXPECT_EQ(Qz_Jp2ReadList(h, f.c(), &list, 0, 0, nullptr, nullptr, nullptr, nullptr), c.status);
    EXPECT_EQ(list, reinterpret_cast<HBITMAPLIST>(&bmp));
    // The composite record is cleared whatever follows.
    QZ_JP2_JPXCOMPOSITE comp{sizeof comp, reinterpret_cast<QZ_JP2_JPXLAYER*>(&bmp), 5};
    EXPECT_EQ(Qz_Jp2ReadComposite(h, f.c(), &comp, 0, 0, nullptr, nullptr, nullptr, nullptr),
              c.status);
    EXPECT_EQ(comp.pLayers, nullptr);
    EXPECT_EQ(comp.uLayerCount, 0u);
  }
}

// Damaged or incomplete files, then bad arguments. Whatever goes wrong, and however late in the
// walk, no bitmap may be left allocated.
TEST(Jp2ReadDecode, Failures) {
  Source a(8, 8, 24);
  // The first half of a valid codestream: the box around it is intact and has the right length, so
  // the fault can show only in the decoder.
  Bytes cut(a.codestream.begin(), a.codestream.begin() + a.codestream.size() / 2);
  // The short boxes fail on their size: 2 bytes cannot hold the 14 of an ihdr, nor 4 bytes the 16
  // of a uuid identifier. The overlong xml box comes after a good codestream, so an image that
  // could be decoded is still withheld when the rest of the file does not read.
  struct Case {
    const char* name;
    Bytes file;
    int status;  // 0: any failure
  } cases[] = {
      {"no codestream", Jp2({Jp2hFor(8, 8, 3, 8), Xml("<x/>")}), QZ_ERR_NO_IMAGE},
      {"no header", Jp2({qzt::Box("jp2c", a.codestream)}), QZ_ERR_INVALID_DATA},
      {"header that fails to parse", Jp2({Jp2h({qzt::Box("ihdr", Bytes(2))}),
                                          qzt::Box("jp2c", a.codestream)}), QZ_ERR_READ_FAILED},
      {"uuid that fails to parse", Jp2({Jp2hFor(8, 8, 3, 8), qzt::Box("uuid", Bytes(4)),
                                        qzt::Box("jp2c", a.codestream)}), QZ_ERR_READ_FAILED},
      {"xml longer than the file", Jp2({Jp2hFor(8, 8, 3, 8), qzt::Box("jp2c", a.codestream),
                                        B().u32(500).fourcc("xml ").str("<x/>")}),
       QZ_ERR_READ_FAILED},
      {"codestream cut in half", Jp2({Jp2hFor(8, 8, 3, 8), qzt::Box("jp2c", cut)}), 0},
      {"codestream of garbage", Jp2({Jp2hFor(8, 8, 3, 8), qzt::Box("jp2c", Bytes(64, 0x5A))}), 0},
      {"empty codestream box", Jp2({Jp2hFor(8, 8, 3, 8), qzt::Box("jp2c", {})}), 0},
      {"cdef naming a fourth colour", Jp2({Jp2h({Ihdr(8, 8, 3, 7), ColrEnum(16),
                                                 Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 4}})}),
                                           qzt::Box("jp2c", a.codestream)}),
       QZ_ERR_BOX_INCOMPLETE},
  };
  // One handle serves all the cases, so a failed read must not disturb the next: each case has to
  // give its own status.
  Handle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bmp got;
    int status = ReadFileForm(h, c.file, &got.b);
    // Where the decoder itself gives up, the exact code is left open and only a negative status is
    // required.
    if (c.status)
      EXPECT_EQ(status, c.status);
    else
      EXPECT_LT(status, 0);
    EXPECT_FALSE(got.b.Flags & QZK_BMF_ALLOCATED);
  }
  // The path does not exist either, so getting the null pointer status and not the open failure
  // shows that the arguments are checked before the file is touched.
  EXPECT_EQ(Qz_Jp2Read(h, (char*)"/nonexistent/x.jp2", nullptr, 0, 0, nullptr, nullptr, nullptr,
                       nullptr),
            QZ_ERR_NULL_POINTER);
  Bmp got;
  EXPECT_EQ(Qz_Jp2Read(h, (char*)"/nonexistent/x.jp2", &got.b, 0, 0, nullptr, nullptr, nullptr,
                       nullptr),
            QZ_ERR_OPEN_FAILED);
  EXPECT_EQ(Qz_Jp2ReadList(h, (char*)"x", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QZ_ERR_NULL_POINTER);
  EXPECT_EQ(Qz_Jp2ReadComposite(h, (char*)"x", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QZ_ERR_NULL_POINTER);
}

// Every reading operation leaves the handle's reader closed, its buffer released, however
// it ends; the handle stays alive to show it.
TEST(Jp2ReadDecode, ReaderClosedOnEveryPath) {
  Source a(4, 4, 8);
  const Bytes body = B().raw(Jp2hFor(4, 4, 1, 8)).box("jp2c", a.codestream);
  const Bytes files[] = {
      Jp2({Jp2hFor(4, 4, 1, 8), Xml("<x/>"), qzt::Box("jp2c", a.codestream)}),
      B().raw(Head("jpm ", {"jpm "})).raw(body),
      B().raw(Head("jpx ", {"jpx ", "jp2 "})).raw(body),
      B().raw(body),
      Jp2({Jp2hFor(4, 4, 1, 8)}),
      Jp2({Jp2hFor(4, 4, 1, 8), qzt::Box("jp2c", Bytes(40, 0x5A))}),
  };
  Handle h;
  // The engine behind the handle is looked at directly, because the public calls do not show
  // whether the reader is closed. The pointer is good for as long as h lives.
  qz::cJp2FileFormat* e = qz::EngineOf(h);
  QZK_STATS start{};
  // Taken once the handle exists, so its own memory belongs to the baseline and any surplus later
  // comes from the operations.
  QzK_GetStats(&start);
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    SCOPED_TRACE(i);
    qzt::TempFile f(".jp2");
    f.Write(files[i]);
    // Each operation releases the results it received before it returns and ignores failures,
    // since most of the files are meant to fail in some of them. What remains afterwards belongs
    // to the handle.
    const std::function<void()> operations[] = {
        [&] {
          Bmp b;
          Qz_Jp2Read(h, f.c(), &b.b, 24, 0, nullptr, nullptr, nullptr, nullptr);
        },
        [&] {
          HBITMAPLIST list = nullptr;
          if (Qz_Jp2ReadList(h, f.c(), &list, 32, 0, nullptr, nullptr, nullptr, nullptr) == 1)
            QzK_ListDestroy(list);
        },
        [&] {
          QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 0};
          if (Qz_Jp2ReadComposite(h, f.c(), &comp, 0, 0, nullptr, nullptr, nullptr, nullptr) == 1) {
            QzK_BitmapFree(&comp.pLayers[0].Image);
            Qz_Jp2FreeComposite(h, &comp);
          }
        },
        [&] {
          Info info(h);
          Qz_Jp2GetFileInfo(h, f.c(), &info.i);
        },
        [&] {
          void* out = nullptr;
          if (Qz_Jp2ReadBox(h, f.c(), JP2_XML_BOX, &out, 0) == 1 && out)
            Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, 1);
        },
    };
    for (size_t k = 0; k < sizeof operations / sizeof operations[0]; ++k) {
      operations[k]();
      EXPECT_EQ(e->reader.file, nullptr) << "operation " << k;
      EXPECT_EQ(e->reader.buffer, nullptr) << "operation " << k;
      // Boxes read from a file stay on the handle on purpose, as with the xml box of the first
      // file. They have to be dropped before the memory is counted, or they would look like a
      // leak.
      Qz_Jp2ResetBoxes(h);
      QZK_STATS now{};
      QzK_GetStats(&now);
      EXPECT_EQ(now.liveBytes, start.liveBytes) << "operation " << k;
    }
  }
}

// What the row callback records. calls is at least 1 when it is compared, so the default stopAt of
// -1 never matches and the callback never stops the work.
struct Rows {
  int calls = 0, lastRow = -1, stopAt = -1;
};
// Rows count from 0 and may arrive several at a time: row 16 with 4 lines makes 19 the last row.
// Returning 1 continues the work. The stopping status is offset by 1000 so that it cannot be
// mistaken for a plain QZ_ERR_BAD_PARAMETER from the read.
int CountRows(FILEINFO*, BITMAPHANDLE*, unsigned char*, unsigned, int row, int lines, void* user) {
  auto* r = static_cast<Rows*>(user);
  ++r->calls;
  r->lastRow = row + lines - 1;
  return r->calls == r->stopAt ? QZ_ERR_BAD_PARAMETER - 1000 : 1;
}

TEST(Jp2ReadDecode, RowCallback) {
  Source a(6, 20, 24);
  Bytes file = Jp2({Jp2hFor(6, 20, 3, 8), qzt::Box("jp2c", a.codestream)});
  Handle h;
  Rows rows;
  Bmp got;
  ASSERT_EQ(ReadFileForm(h, file, &got.b, 0, &CountRows, &rows), 1);
  EXPECT_GT(rows.calls, 0);
  // The picture has 20 rows, so the last one reported is 19. The number of calls is not fixed,
  // because it depends on how many lines each call covers.
  EXPECT_EQ(rows.lastRow, 19);
  // A callback that stops the work makes the read fail with its status.
  Rows stop;
  stop.stopAt = 3;
  Bmp none;
  EXPECT_EQ(ReadFileForm(h, file, &none.b, 0, &CountRows, &stop), QZ_ERR_BAD_PARAMETER - 1000);
  // Exactly three calls: once the callback has refused, it is not called again.
  EXPECT_EQ(stop.calls, 3);
  EXPECT_FALSE(none.b.Flags & QZK_BMF_ALLOCATED);
}

TEST(Jp2ReadDecode, Resolution) {
  Source a(4, 4, 8);
  // Capture 300 x 200 dpi as grid points per metre: 11811 and 7874 (rounded).
  Bytes res = qzt::Box("res ", qzt::Box("resc", B().u16(7874).u16(1).u16(11811).u16(1).u8(0).u8(0)));
  Bytes file = Jp2({Jp2h({Ihdr(4, 4, 1, 7), ColrEnum(17), res}), qzt::Box("jp2c", a.codestream)});
  Handle h;
  Bmp got;
  ASSERT_EQ(ReadFileForm(h, file, &got.b), 1);
  // A resc box holds the vertical value first, so 7874 must end up in YResolution. Converting back
  // gives 11811 * 0.0254 = 299.9994 and 7874 * 0.0254 = 199.9996, so the reader has to round;
  // cutting off would give 299 and 199.
  EXPECT_EQ(got.b.XResolution, 300);
  EXPECT_EQ(got.b.YResolution, 200);
}

// The decode used by frame reading and the filter: on an identified file, header and
// codestream only, the boxes the engine holds kept.
TEST(Jp2ReadDecode, CodestreamOnlyDecode) {
  Source a(5, 9, 24);
  const Bytes hdr = Jp2hFor(5, 9, 3, 8);
  // In the overlong case LBox also counts its own 8-byte header, so a value of size + 100 claims
  // 92 bytes more than the file has. The read fails although the codestream itself is complete.
  struct Case {
    const char* name;
    Bytes file;
    int status;
  } cases[] = {
      {"header, xml, codestream", Jp2({hdr, Xml("<file/>"), qzt::Box("jp2c", a.codestream)}), 1},
      {"codestream longer than the file",
       Jp2({hdr, B().u32(uint32_t(a.codestream.size() + 100)).fourcc("jp2c").raw(a.codestream)}),
       QZ_ERR_READ_FAILED},
      {"no codestream", Jp2({hdr}), QZ_ERR_NO_IMAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzt::TempFile f(".jp2");
    f.Write(c.file);
    // The engine is made without a handle around it, so the test has to close the reader and
    // delete the engine itself.
    qz::cJp2FileFormat* e = qz::NewEngine(__LINE__, __FILE__);
    ASSERT_NE(e, nullptr);
    // The decode continues on the reader this call leaves open and identified, so it has to come
    // first.
    ASSERT_EQ(qz::OpenAndIdentify(*e, f.c()), 1);
    unsigned char text[] = "<held/>";
    QZ_JP2_DATA_BOX rec{sizeof(QZ_JP2_DATA_BOX), text, 7};
    ASSERT_EQ(qz::SetUserRecords(e->jp2.userBoxes.xml, &rec, 1), 1);
    Bmp got;
    EXPECT_EQ(e->jp2.DecodeJp2Codestream(e->reader, &got.b, nullptr, nullptr), c.status);
    if (c.status == 1) {
      ExpectSamePixels(got.b, a.img.b);
    } else {
      EXPECT_FALSE(got.b.Flags & QZK_BMF_ALLOCATED);
    }
    // Nothing else of the file was read, nothing held was dropped.
    ASSERT_EQ(e->jp2.userBoxes.xml.Count(), 1u);
    // The first file has an xml box between header and codestream; had the decode collected it,
    // the count would be 2.
    EXPECT_EQ(e->jp2.userBoxes.xml[0]->Size(), 7u);
    e->reader.Close();
    qz::DeleteEngine(e, __LINE__, __FILE__);
  }
}

// The decode request names the codestream a JP2 read decodes; the entry points ask for
// the first.
TEST(Jp2ReadDecode, RequestNamesTheCodestream) {
  Source a(5, 9, 24);
  Bmp other;
  MakeImage(other, 5, 9, 24);
  // Changes one byte, which is enough to tell the two pictures apart even if MakeImage draws the
  // same one for equal arguments. It has to happen before Encode so that the second codestream
  // contains it.
  other.b.pData[0] ^= 0xFF;
  const Bytes second = Encode(other.b);
  qzt::TempFile f(".jp2");
  f.Write(Jp2({Jp2hFor(5, 9, 3, 8), qzt::Box("jp2c", a.codestream), Xml("<between/>"),
               qzt::Box("jp2c", second)}));
  struct Case {
    uint32_t codestream;
    int status;
    const BITMAPHANDLE* want;
  } cases[] = {{0, 1, &a.img.b}, {1, 1, &other.b}, {2, QZ_ERR_NO_IMAGE, nullptr}};
  // The index counts from 0, so with two codestreams 0 and 1 decode and 2 is past the end, which
  // reports the same status as a file with no codestream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codestream);
    qz::cJp2FileFormat* e = qz::NewEngine(__LINE__, __FILE__);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(qz::OpenAndIdentify(*e, f.c()), 1);
    qz::sJp2Read read;
    read.request.codestream = c.codestream;
    Bmp got;
    EXPECT_EQ(e->jp2.DecodeJp2(e->reader, read, &got.b), c.status);
    if (c.want) ExpectSamePixels(got.b, *c.want);
    else EXPECT_FALSE(got.b.Flags & QZK_BMF_ALLOCATED);
    // The walk read every box, whichever codestream it decoded.
    EXPECT_EQ(e->jp2.userBoxes.xml.Count(), 1u);
    e->reader.Close();
    qz::DeleteEngine(e, __LINE__, __FILE__);
  }
}

// No expected pixels are stored for these corpus files: the file form at its decoded depth is the
// reference, and the memory forms are measured against it.
TEST(Jp2ReadDecode, MemoryFormsMatchTheFileForms) {
  for (const char* name : {"conformance/file4.jp2", "conformance/file9.jp2", "valid/reference.jp2"}) {
    SCOPED_TRACE(name);
    const std::string path = qzt::Corpus(name);
    Bytes bytes = ReadFile(path);
    Handle h;
    Bmp fromFile, fromMemory;
    ASSERT_EQ(Qz_Jp2Read(h, path.c_str(), &fromFile.b, 0, QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr,
                         nullptr, nullptr),
              1);
    ASSERT_EQ(Qz_Jp2ReadMemory(h, bytes.data(), bytes.size(), &fromMemory.b, 0,
                               QZK_ORDER_BGR_OR_GRAY, nullptr,
                               nullptr, nullptr, nullptr),
              1);
    ExpectSamePixels(fromMemory.b, fromFile.b);
    EXPECT_EQ(fromMemory.b.nColors, fromFile.b.nColors);
    // Only some results carry a palette. Its entries are compared as well, because equal pixel
    // indexes with different palettes would be different pictures.
    if (fromFile.b.pPalette) {
      EXPECT_EQ(0, std::memcmp(fromMemory.b.pPalette, fromFile.b.pPalette,
                               sizeof(RGBQUAD) * size_t(fromFile.b.nColors)));
    }

    HBITMAPLIST list = nullptr;
    // Asks for 24 bits whatever the file decodes to, so the memory list form is shown to pass the
    // requested depth on; only the depth is checked here.
    ASSERT_EQ(Qz_Jp2ReadListMemory(h, bytes.data(), bytes.size(), &list, 24, 0, nullptr, nullptr,
                                   nullptr, nullptr),
              1);
    BITMAPHANDLE item{};
    QzK_ListGet(list, 0, &item, sizeof item);
    EXPECT_EQ(item.BitsPerPixel, 24);
    QzK_ListDestroy(list);

    QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 0};
    // Back to a depth of 0, so that the layer can be compared with the file form pixel by pixel.
    ASSERT_EQ(Qz_Jp2ReadCompositeMemory(h, bytes.data(), bytes.size(), &comp, 0,
                                        QZK_ORDER_BGR_OR_GRAY, nullptr,
                                        nullptr, nullptr, nullptr),
              1);
    ExpectSamePixels(comp.pLayers[0].Image, fromFile.b);
    QzK_BitmapFree(&comp.pLayers[0].Image);
    Qz_Jp2FreeComposite(h, &comp);
  }
}

}  // namespace
