// Decoded components to bitmaps: depths, palettes, channel definitions, resolution.
#include <gtest/gtest.h>

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "box/jp2header.h"
#include "pixel/bitmapproc.h"
#include "pixel/pixelrules.h"
#include "platform/memory.h"
#include "platform/qzfile.h"
#include "stream/stream.h"
#include "support.h"

namespace {

using qz::cJp2BitmapProcessing;
using qz::cJp2BufferProcessData;
using qz::cJp2ImageProcessData;
using Px = std::vector<uint32_t>;

// A kernel bitmap freed at the end of the test, with pixel access through the layouts.
struct Bitmap {
  // The one handle a test works on. A conversion gets its address and may change pixels, size,
  // depth and palette in place, so the destructor frees whatever the last step left here and not
  // necessarily what the constructor allocated.
  BITMAPHANDLE bm{};
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed
  // allocation is recorded with EXPECT and the test runs on.
  Bitmap(int w, int h, int bpp, int order) {
    EXPECT_EQ(QzK_BitmapAllocate(&bm, sizeof bm, QZK_MEM_CONVENTIONAL, w, h, bpp, order, nullptr, 1,
                                 nullptr, 0),
              1);
  }
  ~Bitmap() { QzK_BitmapFree(&bm); }
  // Values go in stored order, blue first for colour. Write gets a bare pointer and no count, so v
  // is taken by value and padded to four: {0x5C} for a grey pixel becomes {0x5C, 0, 0, 0}.
  void Put(uint32_t x, uint32_t y, Px v) {
    v.resize(4);
    cJp2ImageProcessData pd(&bm);
    pd.Write(x, y, v.data());
  }
  // Stored values of pixel (x, y): blue, green, red(, fourth) for colour bitmaps.
  Px Get(uint32_t x, uint32_t y) {
    // The layout object is built afresh on each call because a conversion in between may have
    // changed the bitmap's form. Cutting the result to uChannelCount lets a grey pixel compare
    // equal to a list of one value and a 24-bit pixel to a list of three.
    cJp2ImageProcessData pd(&bm);
    Px v(4, 0);
    pd.Read(x, y, v.data());
    v.resize(pd.uChannelCount);
    return v;
  }
  // A copy of all uDataSize bytes, so contents saved before a conversion can still be compared
  // when the bitmap's own buffer has been rewritten or replaced.
  std::vector<uint8_t> Bytes() const {
    return std::vector<uint8_t>(bm.pData, bm.pData + bm.uDataSize);
  }
};

// Box arrays belong to the box, which frees them through the kernel.
template <class T>
T* Copy(const std::vector<T>& items) {
  // An empty list still asks for one element, so the request is never for zero bytes. The elements
  // are assigned into raw memory without being constructed, so T has to be plain data.
  T* p = static_cast<T*>(QZ_ALLOC(items.size() ? items.size() : 1, sizeof(T)));
  for (size_t i = 0; i < items.size(); ++i) p[i] = items[i];
  return p;
}

// The header boxes of one image, set through their fields.
struct Boxes {
  qz::cImageHeaderBox ihdr;
  qz::cColourSpecificationBox colr;
  qz::cResolutionBox res;
  qz::cBitsPerComponentBox bpcc;
  qz::cPaletteBox pclr;
  qz::cComponentMappingBox cmap;
  qz::cChannelDefinitionBox cdef;

  // The bpc byte follows the JP2 coding: the depth minus one in the low seven bits and the sign in
  // the top bit. So 7 means 8 bits unsigned, 0x8F means 16 bits signed, and 0xFF says that the
  // depths differ and stand in the box filled by Depths.
  Boxes& Header(uint32_t w, uint32_t h, uint16_t nc, uint8_t bpc) {
    ihdr.uWidth = w;
    ihdr.uHeight = h;
    ihdr.NC = nc;
    ihdr.BPC = bpc;
    ihdr.bPresent = 1;
    return *this;
  }
  // With method 1 the number names the colour space: 16 is sRGB, 17 grey and 18 sYCC. Method 2
  // stands for an ICC profile, and the tests then pass 0 as the number.
  Boxes& Colour(uint32_t enumCS, uint8_t meth = 1) {
    colr.METH = meth;
    colr.EnumCS = enumCS;
    colr.bPresent = 1;
    return *this;
  }
  // One byte per component, coded as in Header: {7, 0} is a component of 8 bits followed by one of
  // 1 bit.
  Boxes& Depths(const std::vector<uint8_t>& d) {
    bpcc.BPC = Copy(d);
    bpcc.uLength = uint32_t(d.size());
    bpcc.bPresent = 1;
    return *this;
  }
  // An entry is {channel, type, association}. Type 0 is a colour, 1 an opacity and 2 a
  // premultiplied opacity. Association 0 means the whole image, 1 and up a colour counted from
  // one, and 65535 nothing. {3, 1, 0} therefore makes channel 3 the opacity of the image.
  Boxes& Channels(const std::vector<qz::cChannelDefinitionBox::sEntry>& e) {
    cdef.pEntries = Copy(e);
    cdef.N = uint16_t(e.size());
    cdef.bPresent = 1;
    return *this;
  }
  // An entry is {component, mapping type, palette column}: {0, 1, 2} makes a channel by looking up
  // the samples of component 0 in column 2 of the palette.
  Boxes& Mapping(const std::vector<qz::cComponentMappingBox::sEntry>& e) {
    cmap.pEntries = Copy(e);
    cmap.uCount = uint32_t(e.size());
    cmap.bPresent = 1;
    return *this;
  }
  // The columns hold depths minus one, and the entries are raw bytes, entry after entry, with the
  // high byte first in columns deeper than 8 bits. The count ne is stored as given and not derived
  // from the bytes, so a test can claim more entries than it supplies.
  Boxes& Palette(uint16_t ne, std::initializer_list<uint8_t> columns, std::vector<uint8_t> entries) {
    pclr.NE = ne;
    pclr.NPC = uint8_t(columns.size());
    pclr.uColumns = uint32_t(columns.size());
    size_t j = 0;
    for (uint8_t b : columns) pclr.B[j++] = b;
    pclr.pEntries = static_cast<uint8_t*>(QZ_ALLOC(entries.size(), 1));
    std::memcpy(pclr.pEntries, entries.data(), entries.size());
    pclr.uEntriesLength = uint32_t(entries.size());
    pclr.bPresent = 1;
    return *this;
  }
  // The display pair comes first, then the capture pair. A zero stands for a value that is not
  // given.
  Boxes& Resolution(uint32_t dh, uint32_t dv, uint32_t ch, uint32_t cv) {
    res.uDisplayHorizontal = dh;
    res.uDisplayVertical = dv;
    res.uCaptureHorizontal = ch;
    res.uCaptureVertical = cv;
    res.bPresent = 1;
    return *this;
  }
  // An absent header goes in as a null pointer. The other boxes are passed whether filled or not,
  // so their own bPresent has to tell the conversion which of them count.
  int Convert(cJp2BitmapProcessing& p, BITMAPHANDLE* bm) {
    return p.ConvertImage(bm, ihdr.bPresent ? &ihdr : nullptr, &colr, &res, &bpcc, &pclr, &cmap,
                          &cdef);
  }
};

// ---- whole conversions ------------------------------------------------------------------

TEST(BitmapConvert, MatchingColourSpaceLeavesTheDecodedBitmapButTakesTheResolution) {
  struct Case { int bpp, order; uint32_t enumCS; };
  const Case cases[] = {{24, QZK_ORDER_BGR, 16}, {8, QZK_ORDER_GRAY, 17}, {16, QZK_ORDER_GRAY, 17}};
  for (const Case& c : cases) {
    Bitmap b(3, 2, c.bpp, c.order);
    for (uint32_t i = 0; i < b.bm.uDataSize; ++i) b.bm.pData[i] = uint8_t(i * 7 + 1);
    const auto before = b.Bytes();
    // Equal bytes alone would not prove that the bitmap was left alone, since a converted copy
    // could hold the same values. The address shows that the buffer itself was kept.
    const uint8_t* pixels = b.bm.pData;
    Boxes x;
    // Both display values are zero, so the expected 300 and 200 can come only from the capture
    // pair.
    x.Header(3, 2, c.bpp == 24 ? 3 : 1, c.bpp == 16 ? 15 : 7).Colour(c.enumCS).Resolution(0, 0, 300, 200);
    cJp2BitmapProcessing p;
    EXPECT_EQ(x.Convert(p, &b.bm), 1) << c.bpp;
    EXPECT_EQ(b.bm.pData, pixels) << c.bpp;
    EXPECT_EQ(b.bm.BitsPerPixel, c.bpp);
    EXPECT_EQ(b.Bytes(), before) << c.bpp;
    EXPECT_EQ(b.bm.XResolution, 300);
    EXPECT_EQ(b.bm.YResolution, 200);
    EXPECT_EQ(p.pComponents, nullptr);
  }
}

TEST(BitmapConvert, ResolutionPrefersDisplayValues) {
  Bitmap b(1, 1, 24, QZK_ORDER_BGR);
  Boxes x;
  cJp2BitmapProcessing p;
  EXPECT_EQ(p.ApplyResolution(&b.bm, &x.res), -13);  // absent
  // The choice is made for each direction by itself: horizontally the display value 72 wins over
  // 300, while vertically the display value is zero and the capture value 200 is used.
  x.Resolution(72, 0, 300, 200);
  EXPECT_EQ(p.ApplyResolution(&b.bm, &x.res), 1);
  EXPECT_EQ(b.bm.XResolution, 72);
  EXPECT_EQ(b.bm.YResolution, 200);
}

TEST(BitmapConvert, MissingHeaderOrColourSpaceIsInvalidData) {
  Bitmap b(2, 2, 24, QZK_ORDER_BGR);
  cJp2BitmapProcessing p;
  Boxes noColr;
  noColr.Header(2, 2, 3, 7).Resolution(0, 0, 300, 300);
  EXPECT_EQ(noColr.Convert(p, &b.bm), -530);
  EXPECT_EQ(b.bm.XResolution, 0);  // nothing touched
  Boxes absentHeader;
  absentHeader.Colour(16);
  // Called directly and not through Boxes::Convert, which would turn the absent header into a null
  // pointer. Here the conversion gets a real box whose bPresent is unset and has to look at the
  // flag.
  EXPECT_EQ(p.ConvertImage(&b.bm, &absentHeader.ihdr, &absentHeader.colr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            -530);
  // The header is null here as well, yet the answer is -13 and not -530: a missing bitmap is
  // reported ahead of missing boxes.
  EXPECT_EQ(p.ConvertImage(nullptr, nullptr, &absentHeader.colr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            -13);
}

// One grey component through its depth: the bitmap form, the significant bits and the
// samples follow the component's depth, not the decoded channel's.
TEST(BitmapConvert, GreyDepths) {
  struct Case {
    int decodedBpp;
    uint8_t bpc;          // ihdr and bpcc
    uint32_t stored;      // decoded sample (left-aligned in its channel)
    int bpp;              // result
    uint32_t value;       // result sample
    int lowBit, highBit;
    bool signedFlag;
  };
  // LowBit is the result's width minus the component's depth, 12 - 10 = 2 in the first two rows.
  // In the second row the sample also moves down four places, from 0x2A5 << 6 in 16 bits to 0x2A5
  // << 2 in 12. In the last row the declared depth exceeds the decoded 8 bits, so 0xAB is kept
  // unshifted and LowBit is 0.
  const Case cases[] = {
      {12, 9, 0x3FF << 2, 12, 0x3FF << 2, 2, 11, false},   // 10 bits in 12
      {16, 9, 0x2A5 << 6, 12, 0x2A5 << 2, 2, 11, false},   // 10 bits in 16
      {8, 3, 0xA << 4, 8, 0xA << 4, 4, 7, false},          // 4 bits in 8
      {16, 0x8F, 0x8001, 16, 0x8001, 0, 15, true},         // signed 16 bits
      {8, 11, 0xAB, 12, 0xAB, 0, 11, false},               // 12 bits in 8: taken as it stands
  };
  for (const Case& c : cases) {
    Bitmap b(2, 1, c.decodedBpp, QZK_ORDER_GRAY);
    b.Put(0, 0, {c.stored});
    b.Put(1, 0, {0});
    Boxes x;
    x.Header(2, 1, 1, c.bpc).Colour(17).Depths({c.bpc});
    cJp2BitmapProcessing p;
    ASSERT_EQ(x.Convert(p, &b.bm), 1) << int(c.bpc);
    EXPECT_EQ(b.bm.BitsPerPixel, c.bpp) << int(c.bpc);
    EXPECT_EQ(b.bm.Order, QZK_ORDER_GRAY);
    EXPECT_EQ(b.Get(0, 0), Px{c.value}) << int(c.bpc);
    EXPECT_EQ(b.bm.LowBit, c.lowBit) << int(c.bpc);
    EXPECT_EQ(b.bm.HighBit, c.highBit) << int(c.bpc);
    EXPECT_EQ((b.bm.Flags & QZK_BMF_SIGNED) != 0, c.signedFlag) << int(c.bpc);
    // The 8-bit form carries a palette, and it must be a full grey ramp of 256 entries even for
    // 4-bit samples: these are left-aligned, so their values run up to 0xF0 and not just to 15.
    if (c.bpp == 8) {
      ASSERT_NE(b.bm.pPalette, nullptr);
      EXPECT_EQ(QzK_IsGreyPalette(b.bm.pPalette, b.bm.nColors), 1);
      EXPECT_EQ(b.bm.nColors, 256);
    }
  }
}

TEST(BitmapConvert, GreyDecodedAsColourBecomesGrey) {
  // One 8-bit component that arrived in a colour bitmap (red channel).
  Bitmap b(1, 1, 24, QZK_ORDER_BGR);
  // Red is third in stored order. The zeros in blue and green would darken the result if the grey
  // were mixed from all three channels and not taken from component 0.
  b.Put(0, 0, {0, 0, 0x5C});
  Boxes x;
  x.Header(1, 1, 1, 7).Colour(17);
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(b.bm.BitsPerPixel, 8);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(b.Get(0, 0), Px{0x5C});
}

TEST(BitmapConvert, ChannelZeroAsImageOpacity) {
  // Decoded components k = 0..3 are stored blue, green, red, fourth = 2, 1, 0, 3.
  Bitmap b(2, 1, 32, QZK_ORDER_BGR);
  // The values name their component: in the first pixel component k holds 0x11 * k, in the second
  // 0xC0 + k. A wrong permutation can therefore be read straight from the failure message.
  b.Put(0, 0, {0x22, 0x11, 0x00, 0x33});
  b.Put(1, 0, {0xC2, 0xC1, 0xC0, 0xC3});
  Boxes x;
  x.Header(2, 1, 4, 7).Colour(16).Channels({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  // This is a channel number, so 0 is a real answer here; -1 is the value for an image without
  // opacity.
  EXPECT_EQ(p.nImageOpacity, 0);
  EXPECT_EQ(b.bm.BitsPerPixel, 32);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_BGR);
  // Blue, green, red from channels 3, 2, 1; the fourth from channel 0.
  EXPECT_EQ(b.Get(0, 0), (Px{0x33, 0x22, 0x11, 0x00}));
  EXPECT_EQ(b.Get(1, 0), (Px{0xC3, 0xC2, 0xC1, 0xC0}));
}

// Without a cdef, one component more than the colour space has colours is the opacity of
// the image, scaled to its channel by repeating its bits; colours stay left-aligned.
TEST(BitmapConvert, ExtraComponentWithoutChannelDefinitionsIsOpacity) {
  struct Case {
    const char* name;
    int bpp;  // of the decoded bitmap
    uint16_t nc;
    uint8_t bpc;
    uint32_t enumCS;
    // Used together with bpc 0xFF; an empty list means that ihdr's depth holds for all components.
    std::vector<uint8_t> depths;  // bpcc, when given
    // Component 0 is in red, the third value, and component 1 in green, the second. That is why
    // the grey rows have their grey at index 2 and their opacity at index 1.
    Px in;                        // stored channels of the decoded pixel
    int wantBpp;
    Px want;
  } cases[] = {
      // Grey of 8 bits with a 1-bit opacity: 0 and 1 are transparent and opaque.
      {"grey, 1-bit opacity on", 32, 2, 0xFF, 17, {7, 0}, {0, 0x80, 0x5A, 0}, 32,
       {0x5A, 0x5A, 0x5A, 0xFF}},
      {"grey, 1-bit opacity off", 32, 2, 0xFF, 17, {7, 0}, {0, 0x00, 0x5A, 0}, 32,
       {0x5A, 0x5A, 0x5A, 0x00}},
      // Four bits everywhere: colours left-aligned, opacity 8 gives 136, 15 gives 255.
      {"sRGB, 4-bit", 32, 4, 3, 16, {}, {0x30, 0x20, 0x10, 0x80}, 32, {0x30, 0x20, 0x10, 136}},
      {"sRGB, 4-bit opaque", 32, 4, 3, 16, {}, {0x30, 0x20, 0x10, 0xF0}, 32,
       {0x30, 0x20, 0x10, 255}},
      {"sYCC grey, 4-bit opacity", 32, 4, 3, 18, {}, {0x80, 0x80, 0x50, 0x80}, 32,
       {0x50, 0x50, 0x50, 136}},
      // Deep grey with a 2-bit opacity: 64 bits, 3 becomes 65535.
      {"12-bit grey, 2-bit opacity", 64, 2, 0xFF, 17, {11, 1}, {0, 0xC000, 0x1230, 0}, 64,
       {0x1230, 0x1230, 0x1230, 0xFFFF}},
      // 8-bit grey with a 16-bit opacity: the opacity keeps its top byte.
      {"grey, 16-bit opacity", 64, 2, 0xFF, 17, {7, 15}, {0, 0xABCD, 0x5A00, 0}, 32,
       {0x5A, 0x5A, 0x5A, 0xAB}},
  };
  // Traces: a 4-bit opacity of 8 arrives as 0x80, and its bits 1000 repeated give 10001000, 136.
  // In the sYCC row both chroma samples are 8, the middle of 4 bits, so there is no colour and
  // luma 0x50 lands in all three. In the last row the 8-bit grey decides the width of the result,
  // so a 64-bit decoded bitmap comes out with 32 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b(1, 1, c.bpp, QZK_ORDER_BGR);
    b.Put(0, 0, c.in);
    Boxes x;
    x.Header(1, 1, c.nc, c.bpc).Colour(c.enumCS);
    if (!c.depths.empty()) x.Depths(c.depths);
    cJp2BitmapProcessing p;
    ASSERT_EQ(x.Convert(p, &b.bm), 1);
    // Components count from zero, so the one after the colours is the last: 1 for grey with
    // opacity, 3 for sRGB with opacity.
    EXPECT_EQ(p.nImageOpacity, int32_t(c.nc - 1));
    EXPECT_EQ(b.bm.BitsPerPixel, c.wantBpp);
    EXPECT_EQ(b.Get(0, 0), c.want);
  }

  // Two components more than the colours, or an ICC profile, keep every channel a colour.
  Bitmap b(1, 1, 24, QZK_ORDER_BGR);
  b.Put(0, 0, {0x30, 0x20, 0x10});
  Boxes x;
  // Grey has one colour, so three components leave two over. It is then unclear which would be the
  // opacity, and none is chosen.
  x.Header(1, 1, 3, 7).Colour(17);
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(p.nImageOpacity, -1);
  EXPECT_EQ(p.uColourCount, 3u);
  Bitmap icc(1, 1, 32, QZK_ORDER_BGR);
  // The pixels are left unset because this part looks only at the roles given to the channels.
  Boxes y;
  y.Header(1, 1, 2, 7).Colour(0, 2);
  ASSERT_EQ(y.Convert(p, &icc.bm), 1);
  EXPECT_EQ(p.nImageOpacity, -1);
}

// A cdef's opacity of few bits is scaled the same way.
TEST(BitmapConvert, OpacityOfAChannelDefinitionIsScaledByItsDepth) {
  Bitmap b(2, 1, 32, QZK_ORDER_BGR);
  b.Put(0, 0, {0x00, 0x40, 0x80, 0x80});  // stored: blue = component 2, ...
  b.Put(1, 0, {0x00, 0x40, 0x80, 0x00});
  Boxes x;
  // The last component has a single bit, stored left-aligned as 0x80. It has to become 0xFF, since
  // 0x80 taken as an 8-bit value would make an opaque pixel half transparent. The three 8-bit
  // colours pass unchanged.
  x.Header(2, 1, 4, 0xFF).Colour(16).Depths({7, 7, 7, 0}).Channels(
      {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(b.Get(0, 0), (Px{0x00, 0x40, 0x80, 0xFF}));
  EXPECT_EQ(b.Get(1, 0), (Px{0x00, 0x40, 0x80, 0x00}));
}

// Zero must stay zero and the largest value must fill the whole width, or fully opaque pixels
// would come out slightly transparent. When the target is narrower than the depth, the top bits
// are kept: 0xABCD goes from 16 bits to 8 as 0xAB.
TEST(PixelRules, RepeatBits) {
  struct Case { uint32_t value, depth, width, want; } cases[] = {
      {0, 1, 8, 0},         {1, 1, 8, 255},       {0, 4, 8, 0},      {8, 4, 8, 136},
      {15, 4, 8, 255},      {7, 3, 8, 255},       {0x5A, 8, 8, 0x5A}, {1, 1, 16, 0xFFFF},
      {4095, 12, 16, 0xFFFF}, {0, 12, 16, 0},     {0xABCD, 16, 8, 0xAB}, {3, 2, 12, 0xFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qz::RepeatBits(c.value, c.depth, c.width), c.want)
        << c.value << " of " << c.depth << " into " << c.width;
  // Between the ends the result is the exact scaling within one level.
  for (uint32_t d = 1; d < 8; ++d)
    for (uint32_t v = 0; v < (1u << d); ++v) {
      // For instance 5 of 3 bits is 101, which repeats to 10110110, 182, while the exact scaling 5
      // * 255 / 7 is about 182.14.
      const double exact = double(v) * 255.0 / double((1u << d) - 1);
      EXPECT_LE(std::abs(double(qz::RepeatBits(v, d, 8)) - exact), 1.0) << v << "/" << d;
    }
}

// sYCC into sRGB against the formula computed here, within one level: 8 and 12 bits,
// signed chroma, chroma of another depth than luma.
TEST(PixelRules, SyccToSrgb) {
  struct Case { uint8_t depth[3]; uint32_t isSigned[3]; } cases[] = {
      {{8, 8, 8}, {0, 0, 0}}, {{12, 12, 12}, {0, 0, 0}}, {{8, 8, 8}, {0, 1, 1}}, {{10, 8, 8}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.depth[0]) << "/" << int(c.depth[1]) << " signed "
                                    << c.isSigned[1]);
    const bool wide = c.depth[0] > 8;
    // The fourth component is a bystander. It holds 77 throughout and shows that the conversion
    // writes only to the three components it is told about.
    cJp2BufferProcessData b(61, 1, 4, wide ? 16 : 8);
    for (int k = 0; k < 3; ++k) {
      b.Depth[k] = c.depth[k];
      b.Signed[k] = c.isSigned[k];
    }
    b.Depth[3] = 8;
    std::vector<Px> in;
    for (uint32_t x = 0; x < 61; ++x) {
      // Samples in this buffer are plain numbers of their own depth and not left-aligned as in a
      // bitmap. The odd factors spread them over the range, and the remainder keeps each within
      // its depth: 37 * 7 = 259 becomes 3 at 8 bits.
      Px v = {(x * 37u) % (1u << c.depth[0]), (x * 91u + 5) % (1u << c.depth[1]),
              (x * 53u + 11) % (1u << c.depth[2]), 77};
      b.Write(x, 0, v.data());
      in.push_back(v);
    }
    ASSERT_EQ(qz::SyccToSrgb(&b, 0, 1, 2), 1);
    // The components that held chroma now hold green and blue, so they take luma's depth and lose
    // their sign. In the 10/8/8 case the depth of component 1 goes from 8 to 10.
    EXPECT_EQ(b.Depth[1], c.depth[0]);
    EXPECT_EQ(b.Signed[1], 0u);
    const double top = double((1u << c.depth[0]) - 1);
    for (uint32_t x = 0; x < 61; ++x) {
      // Brings a chroma sample to a signed value around zero. At 8 bits a stored 200 is 200 - 256
      // = -56 when the component is signed, as two's complement, and 200 - 128 = 72 when it is
      // unsigned.
      auto centred = [&](int k) {
        const uint32_t d = c.depth[k], v = in[x][size_t(k)];
        if (c.isSigned[k]) return double(v >= (1u << (d - 1)) ? int(v) - int(1u << d) : int(v));
        return double(v) - double(1u << (d - 1));
      };
      const double Y = in[x][0];
      // Chroma is raised to luma's range before the formula: with 10-bit luma and 8-bit chroma the
      // factor is 1024 / 256 = 4, so a centred 72 counts as 288. One factor serves both, as Cb and
      // Cr have equal depths in all the cases.
      const double scale = double(1u << c.depth[0]) / double(1u << c.depth[1]);
      const double Cb = centred(1) * scale, Cr = centred(2) * scale;
      const double want[3] = {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb};
      Px got(4);
      b.Read(x, 0, got.data());
      for (int k = 0; k < 3; ++k)
        EXPECT_LE(std::abs(double(got[size_t(k)]) - std::min(top, std::max(0.0, want[k]))), 1.0)
            << x << " " << k;
      EXPECT_EQ(got[3], 77u);  // other components untouched
    }
  }
  // The three indices must differ and lie within the buffer: here luma and Cb name the same
  // component, and then index 3 is one past the end of three components.
  cJp2BufferProcessData b(2, 2, 3, 8);
  EXPECT_EQ(qz::SyccToSrgb(&b, 0, 0, 2), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(qz::SyccToSrgb(&b, 0, 1, 3), QZ_ERR_BAD_PARAMETER);
}

TEST(PixelRules, ColourOrder) {
  Bitmap b(2, 1, 24, QZK_ORDER_BGR);
  b.Put(0, 0, {1, 2, 3});
  b.Put(1, 0, {4, 5, 6});
  // The bitmap already satisfies this request, so the call succeeds and the order stays BGR.
  ASSERT_EQ(qz::ApplyColourOrder(&b.bm, QZK_ORDER_BGR_OR_GRAY), 1);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_BGR);
  ASSERT_EQ(qz::ApplyColourOrder(&b.bm, QZK_ORDER_RGB), 1);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_RGB);
  // The raw bytes are read so that the check does not depend on the layout classes. Pixel 0 was
  // stored as 1, 2, 3 and now begins with 3; byte 3 is the start of pixel 1, whose red was 6.
  EXPECT_EQ(b.bm.pData[0], 3);
  EXPECT_EQ(b.bm.pData[2], 1);
  EXPECT_EQ(b.bm.pData[3], 6);
  ASSERT_EQ(qz::ApplyColourOrder(&b.bm, QZK_ORDER_BGR), 1);
  EXPECT_EQ(b.bm.pData[0], 1);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_BGR);

  Bitmap deep(1, 1, 64, QZK_ORDER_BGR);
  deep.Put(0, 0, {0x1111, 0x2222, 0x3333, 0x4444});
  ASSERT_EQ(qz::ApplyColourOrder(&deep.bm, QZK_ORDER_RGB), 1);
  // In 64-bit pixels the exchange works on 16-bit samples: the first and third trade places, and
  // the fourth keeps its position.
  const auto* w = reinterpret_cast<const uint16_t*>(deep.bm.pData);
  EXPECT_EQ((Px{w[0], w[1], w[2], w[3]}), (Px{0x3333, 0x2222, 0x1111, 0x4444}));

  // Every width, so that whole blocks and the pixels after them are exchanged alike.
  for (int bpp : {24, 32, 48, 64})
    for (int w = 1; w <= 19; ++w) {
      Bitmap m(w, 2, bpp, QZK_ORDER_BGR);
      // The step of 7 is odd, so the byte values repeat only after 256 bytes, and a sample fetched
      // from a neighbouring pixel will differ from the expected one.
      for (uint64_t i = 0; i < m.bm.uDataSize; ++i) m.bm.pData[i] = uint8_t(i * 7 + 3);
      std::vector<Px> want;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x) {
          Px v = m.Get(uint32_t(x), uint32_t(y));
          // Get returns values in stored order whatever bm.Order says, so after the change to RGB
          // the same pixel must read with its first and third values exchanged.
          std::swap(v[0], v[2]);
          want.push_back(v);
        }
      ASSERT_EQ(qz::ApplyColourOrder(&m.bm, QZK_ORDER_RGB), 1);
      size_t k = 0;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(m.Get(uint32_t(x), uint32_t(y)), want[k++]) << bpp << " " << w;
    }

  // Grey has nothing to exchange, so a request for RGB succeeds, and the bitmap keeps both its
  // sample and its GRAY order.
  Bitmap grey(2, 1, 8, QZK_ORDER_GRAY);
  grey.bm.pData[0] = 9;
  ASSERT_EQ(qz::ApplyColourOrder(&grey.bm, QZK_ORDER_RGB), 1);
  EXPECT_EQ(grey.bm.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(grey.bm.pData[0], 9);
  // QZK_ORDER_GRAY describes a bitmap but is not a form a caller can ask for. It is refused like
  // the unknown numbers, and IsColourOrderRequest must agree with ApplyColourOrder about it.
  for (int order : {QZK_ORDER_GRAY, 3, 5, -1}) {
    EXPECT_FALSE(qz::IsColourOrderRequest(order));
    EXPECT_EQ(qz::ApplyColourOrder(&b.bm, order), QZ_ERR_BAD_PARAMETER);
  }
}

TEST(BitmapConvert, DeepColoursWithOpacityGiveSixtyFourBits) {
  // 12-bit components arrive left-aligned in 16-bit channels and leave the same way.
  Bitmap b(1, 1, 64, QZK_ORDER_BGR);
  // The opacity 0x0010 is the 12-bit sample 1. Widening it to 16 bits repeats its top four bits,
  // which are zero, so it reads the same afterwards. The blue 0xFFF0 stays as it is because
  // colours are not widened.
  b.Put(0, 0, {0xABC0, 0x1230, 0xFFF0, 0x0010});
  Boxes x;
  x.Header(1, 1, 4, 11).Colour(16).Channels({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(b.bm.BitsPerPixel, 64);
  EXPECT_EQ(b.Get(0, 0), (Px{0xABC0, 0x1230, 0xFFF0, 0x0010}));
  EXPECT_EQ(p.SourceDepth[3], 12);
}

// Channels without a definition take the colours still free, in rising order. In the second case
// channel 0 is colour 3, so channel 1 becomes colour 1 and channel 2 colour 2: red is 0x20, green
// 0x30 and blue 0x10.
TEST(BitmapConvert, PartialChannelDefinitionsFillTheFreeColours) {
  struct Case {
    std::vector<qz::cChannelDefinitionBox::sEntry> cdef;
    // Slot i holds the channel that supplies colour i + 1, so {1, 2, 0} means red from channel 1,
    // green from 2 and blue from 0.
    int32_t colour[3];  // ColourChannel
    Px stored;          // blue, green, red of the result
  };
  // Components 0, 1, 2 hold 0x10, 0x20, 0x30.
  const Case cases[] = {
      {{{2, 0, 3}}, {0, 1, 2}, {0x30, 0x20, 0x10}},
      {{{0, 0, 3}}, {1, 2, 0}, {0x10, 0x30, 0x20}},
      {{{1, 0, 1}, {0, 0, 2}}, {1, 0, 2}, {0x30, 0x10, 0x20}},
  };
  for (const Case& c : cases) {
    Bitmap b(1, 1, 24, QZK_ORDER_BGR);
    b.Put(0, 0, {0x30, 0x20, 0x10});
    Boxes x;
    x.Header(1, 1, 3, 7).Colour(16).Channels(c.cdef);
    cJp2BitmapProcessing p;
    ASSERT_EQ(x.Convert(p, &b.bm), 1);
    EXPECT_EQ(p.uColourCount, 3u);
    EXPECT_EQ(p.ColourChannel[0], c.colour[0]);
    EXPECT_EQ(p.ColourChannel[1], c.colour[1]);
    EXPECT_EQ(p.ColourChannel[2], c.colour[2]);
    EXPECT_EQ(b.Get(0, 0), c.stored);
  }
}

TEST(BitmapConvert, AssociationBeyondTheColoursKeepsTheDecodedBitmap) {
  Bitmap b(2, 2, 24, QZK_ORDER_BGR);
  for (uint32_t i = 0; i < b.bm.uDataSize; ++i) b.bm.pData[i] = uint8_t(i + 3);
  const auto before = b.Bytes();
  const uint8_t* pixels = b.bm.pData;
  Boxes x;
  // Channel 2 claims colour 4, while sRGB has three. The conversion stops with an error, as
  // opposed to falling back to the order of the components.
  x.Header(2, 2, 3, 7).Colour(16).Channels({{0, 0, 1}, {1, 0, 2}, {2, 0, 4}});
  cJp2BitmapProcessing p;
  EXPECT_EQ(x.Convert(p, &b.bm), -536);
  EXPECT_EQ(b.bm.pData, pixels);
  EXPECT_EQ(b.bm.BitsPerPixel, 24);
  EXPECT_EQ(b.Bytes(), before);
  // The component buffer must be released on the failing path too, not just after a finished
  // conversion.
  EXPECT_EQ(p.pComponents, nullptr);
}

TEST(BitmapConvert, ComponentCountsTheTablesCannotHoldKeepTheDecodedBitmap) {
  for (uint16_t nc : {0, 257}) {
    Bitmap b(2, 1, 24, QZK_ORDER_BGR);
    b.Put(0, 0, {1, 2, 3});
    const auto before = b.Bytes();
    Boxes x;
    x.Header(2, 1, nc, 7).Colour(16).Depths({7, 7, 7});
    cJp2BitmapProcessing p;
    // The single step refuses the count with -13, while the whole conversion below still returns 1
    // and hands back the decoded pixels. A caller cannot tell from the status alone that nothing
    // was converted.
    EXPECT_EQ(p.ExtractComponents(&b.bm, &x.ihdr, &x.bpcc), -13) << nc;
    EXPECT_EQ(x.Convert(p, &b.bm), 1) << nc;
    EXPECT_EQ(b.bm.BitsPerPixel, 24);
    EXPECT_EQ(b.Bytes(), before) << nc;
  }
}

TEST(BitmapConvert, PaletteImageComesBackAsPaletteBitmap) {
  Bitmap b(4, 1, 8, QZK_ORDER_GRAY);
  const uint32_t indices[] = {0, 1, 2, 1};
  for (uint32_t i = 0; i < 4; ++i) b.Put(i, 0, {indices[i]});
  Boxes x;
  // Entry 1 is 40, 50, 60. All three channels are looked up from component 0, so one index per
  // pixel still describes the colour and the result can stay a palette bitmap.
  x.Header(4, 1, 1, 7)
      .Colour(16)
      .Palette(3, {7, 7, 7}, {10, 20, 30, 40, 50, 60, 70, 80, 90})
      .Mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  // The table covers all 256 values of an 8-bit index, although the box has only three entries;
  // the rest repeat the last one, so no index falls outside it.
  EXPECT_EQ(p.uPaletteSize, 256u);
  // Red from column 0, green from column 1, blue from column 2.
  EXPECT_EQ(p.Palette[1].rgbRed, 40);
  EXPECT_EQ(p.Palette[1].rgbGreen, 50);
  EXPECT_EQ(p.Palette[1].rgbBlue, 60);
  EXPECT_EQ(p.Palette[1].rgbReserved, 0);
  EXPECT_EQ(p.Palette[3].rgbRed, 70);  // past NE: the last entry
  ASSERT_EQ(b.bm.BitsPerPixel, 8);
  ASSERT_NE(b.bm.pPalette, nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    // The colour is checked through the result's own palette, which leaves the conversion free to
    // number its entries differently. Index 2 must lead to red 10 + 30 * 2 = 70.
    uint32_t k = b.Get(i, 0)[0];
    const RGBQUAD& e = b.bm.pPalette[k];
    EXPECT_EQ(e.rgbRed, 10 + 30 * indices[i]) << i;
    EXPECT_EQ(e.rgbGreen, 20 + 30 * indices[i]) << i;
    EXPECT_EQ(e.rgbBlue, 30 + 30 * indices[i]) << i;
  }
}

TEST(BitmapConvert, GreyRampPaletteGivesGreyBitmap) {
  std::vector<uint8_t> ramp;
  // Entry k is the grey k, so an index and its colour are the same number. The palette then adds
  // nothing: the result is expected in GRAY order with samples 200 and 7 unchanged.
  for (int k = 0; k < 256; ++k) ramp.insert(ramp.end(), {uint8_t(k), uint8_t(k), uint8_t(k)});
  Bitmap b(2, 1, 8, QZK_ORDER_GRAY);
  b.Put(0, 0, {200});
  b.Put(1, 0, {7});
  Boxes x;
  x.Header(2, 1, 1, 7).Colour(16).Palette(256, {7, 7, 7}, ramp).Mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(b.bm.BitsPerPixel, 8);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(b.Get(0, 0), Px{200});
  EXPECT_EQ(b.Get(1, 0), Px{7});
}

TEST(BitmapConvert, SixteenBitPaletteColumnsGiveFortyEightBits) {
  // Two entries; the index 9 lies past them and takes the last one.
  Bitmap b(3, 1, 8, QZK_ORDER_GRAY);
  b.Put(0, 0, {0});
  b.Put(1, 0, {1});
  b.Put(2, 0, {9});
  Boxes x;
  // Two entries of three 16-bit columns take 2 * 3 * 2 = 12 bytes. Entry 0 reads as red 0x0102,
  // green 0x0304 and blue 0x0506. An RGBQUAD has only 8 bits per colour, so these values cannot
  // stay in a bitmap palette and are written out as pixels.
  x.Header(3, 1, 1, 7)
      .Colour(16)
      .Palette(2, {15, 15, 15},
               {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC})
      .Mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  ASSERT_EQ(b.bm.BitsPerPixel, 48);
  EXPECT_EQ(b.bm.Order, QZK_ORDER_BGR);
  EXPECT_EQ(b.Get(0, 0), (Px{0x0506, 0x0304, 0x0102}));
  EXPECT_EQ(b.Get(1, 0), (Px{0x9ABC, 0x5678, 0x1234}));
  EXPECT_EQ(b.Get(2, 0), (Px{0x9ABC, 0x5678, 0x1234}));
}

TEST(BitmapConvert, PaletteEntriesShorterThanNEReadZero) {
  // NE says 4 entries, the bytes hold one and a half: nothing is read past them.
  Bitmap b(3, 1, 8, QZK_ORDER_GRAY);
  b.Put(0, 0, {0});
  b.Put(1, 0, {1});
  b.Put(2, 0, {3});
  Boxes x;
  // Entry 1 has just its red byte, 4; its green and blue read as zero, and so does all of entry 3.
  // This differs from an index past NE, which repeats the last entry.
  x.Header(3, 1, 1, 7).Colour(16).Palette(4, {7, 7, 7}, {1, 2, 3, 4}).Mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  EXPECT_EQ(p.Palette[0].rgbRed, 1);
  EXPECT_EQ(p.Palette[0].rgbBlue, 3);
  EXPECT_EQ(p.Palette[1].rgbRed, 4);
  EXPECT_EQ(p.Palette[1].rgbGreen, 0);
  EXPECT_EQ(p.Palette[3].rgbRed, 0);
}

TEST(BitmapConvert, MappingFromAMissingComponentReadsZero) {
  Bitmap b(1, 1, 8, QZK_ORDER_GRAY);
  b.Put(0, 0, {1});
  Boxes x;
  // Index 1 selects the entry 40, 50, 60, but green is mapped from component 7, which does not
  // exist, so it gives zero instead of 50. Stored blue first, the pixel is 60, 0, 40.
  x.Header(1, 1, 1, 7)
      .Colour(16)
      .Palette(2, {7, 7, 7}, {1, 2, 3, 40, 50, 60})
      .Mapping({{0, 1, 0}, {7, 1, 1}, {0, 1, 2}});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  // The colours no longer share one index: no palette output.
  ASSERT_EQ(b.bm.BitsPerPixel, 24);
  EXPECT_EQ(b.Get(0, 0), (Px{60, 0, 40}));
}

TEST(BitmapConvert, NarrowDecodedBitmapLeavesExtraColumnsZero) {
  Bitmap b(2, 1, 24, QZK_ORDER_BGR);
  b.Put(0, 0, {1, 2, 3});
  b.Put(1, 0, {4, 5, 6});
  Boxes x;
  // The header claims 4 x 2 while 2 x 1 pixels were decoded. The result takes the header's size,
  // and columns 2 and 3 as well as the whole second row have no source.
  x.Header(4, 2, 3, 7).Colour(16).Depths({7, 7, 7});
  cJp2BitmapProcessing p;
  ASSERT_EQ(x.Convert(p, &b.bm), 1);
  ASSERT_EQ(b.bm.Width, 4);
  ASSERT_EQ(b.bm.Height, 2);
  EXPECT_EQ(b.Get(0, 0), (Px{1, 2, 3}));
  EXPECT_EQ(b.Get(1, 0), (Px{4, 5, 6}));
  EXPECT_EQ(b.Get(2, 0), (Px{0, 0, 0}));
  EXPECT_EQ(b.Get(3, 1), (Px{0, 0, 0}));
}

// Components of different depths each arrive left-aligned in their own channel, red first;
// each is scaled by its own depth whichever channel it is stored in.
TEST(BitmapConvert, ComponentsOfDifferentDepthsKeepTheirValues) {
  struct Case {
    const char* what;
    int bpp;
    uint16_t nc;
    uint8_t bpc;
    std::vector<uint8_t> bpcc;
    std::vector<qz::cChannelDefinitionBox::sEntry> cdef;
    uint32_t enumCS;
    Px decoded;  // blue, green, red, fourth as the codec stores them
    int resultBpp;
    Px result;
  };
  // The last row shows how the width is chosen: the deepest component has 8 bits, so 16-bit
  // channels shrink to 8 and each sample moves down by eight places, blue from 0x11 << 11 to 0x11
  // << 3. Its ihdr depth of 7 stands for 8 bits, but the bpcc depths are the ones that apply.
  const Case cases[] = {
      // Grey in red, its opacity in green, 12 bits each in 16-bit channels.
      {"12-bit grey with opacity", 64, 2, 11, {}, {{0, 0, 1}, {1, 1, 0}}, 17,
       {0, 0x4A0, 0x250, 0}, 64, {0x250, 0x250, 0x250, 0x4A0}},
      {"red 8, green 5, blue 3 bits", 24, 3, 7, {7, 4, 2}, {}, 16,
       {0x7 << 5, 0xA << 3, 0x25}, 24, {0x7 << 5, 0xA << 3, 0x25}},
      {"red 3, green 8, blue 5 bits in 16-bit channels", 48, 3, 7, {2, 7, 4}, {}, 16,
       {0x11 << 11, 0xC3 << 8, 0x5 << 13}, 24, {0x11 << 3, 0xC3, 0x5 << 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap b(1, 1, c.bpp, QZK_ORDER_BGR);
    b.Put(0, 0, c.decoded);
    Boxes x;
    x.Header(1, 1, c.nc, c.bpc).Colour(c.enumCS);
    if (!c.bpcc.empty()) x.Depths(c.bpcc);
    if (!c.cdef.empty()) x.Channels(c.cdef);
    cJp2BitmapProcessing p;
    ASSERT_EQ(x.Convert(p, &b.bm), 1);
    EXPECT_EQ(b.bm.BitsPerPixel, c.resultBpp);
    EXPECT_EQ(b.Get(0, 0), c.result);
  }
}

// The result takes the header's size up to twice the decoded width and height; a header
// claiming more in one direction is not believed there, and nothing is sized from it.
TEST(BitmapConvert, HeaderFarLargerThanTheDecodedBitmapIsNotBelieved) {
  struct Case { int w, h; uint32_t iw, ih; int rw, rh; };
  // The limits for a 3 x 2 bitmap are 6 and 4. A width of 7 is over, so the width falls back to 3
  // while the height of 4 stands; a height of 5 falls back to 2 while the width of 6 stands.
  const Case cases[] = {
      {3, 2, 6, 4, 6, 4},
      {3, 2, 7, 4, 3, 4},
      {3, 2, 6, 5, 6, 2},
      {16, 16, 4096, 4096, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iw) + "x" + std::to_string(c.ih));
    Bitmap b(c.w, c.h, 24, QZK_ORDER_BGR);
    b.Put(0, 0, {1, 2, 3});
    b.Put(uint32_t(c.w - 1), uint32_t(c.h - 1), {4, 5, 6});
    Boxes x;
    x.Header(c.iw, c.ih, 3, 7).Colour(16).Depths({7, 7, 7});
    cJp2BitmapProcessing p;
    QZK_STATS start{};
    QzK_GetStats(&start);
    // Resetting the peak after the test's own allocations makes peakBytes cover the conversion,
    // and subtracting start.liveBytes takes away what was already held.
    QzK_ResetPeak();
    ASSERT_EQ(x.Convert(p, &b.bm), 1);
    QZK_STATS end{};
    QzK_GetStats(&end);
    ASSERT_EQ(b.bm.Width, c.rw);
    ASSERT_EQ(b.bm.Height, c.rh);
    EXPECT_EQ(b.Get(0, 0), (Px{1, 2, 3}));
    EXPECT_EQ(b.Get(uint32_t(c.w - 1), uint32_t(c.h - 1)), (Px{4, 5, 6}));
    // The last pixel is the decoded one when the size was kept in both directions, and zero when
    // the result grew in either.
    EXPECT_EQ(b.Get(uint32_t(c.rw - 1), uint32_t(c.rh - 1)),
              c.rw == c.w && c.rh == c.h ? (Px{4, 5, 6}) : (Px{0, 0, 0}));
    // Three bitmaps' worth of what is kept, at most.
    EXPECT_LT(end.peakBytes - start.liveBytes, 3 * int64_t(c.rw) * c.rh * 3 + (64 << 10));
  }
}

// Fewer colours than the chosen form has channels: missing colours repeat colour 1.
TEST(BitmapConvert, FewColoursRepeatColourOne) {
  struct Case {
    const char* what;
    uint16_t nc;
    std::vector<qz::cChannelDefinitionBox::sEntry> cdef;
    uint32_t enumCS;
    int bpp;
    Px stored;
  };
  // Component 0 holds 0x40, component 1 0x90. Two components decode into a four-channel
  // bitmap (stored blue, green, red, fourth = -, 1, 0, -), one into grey.
  const Case cases[] = {
      {"grey with opacity", 2, {{0, 0, 1}, {1, 1, 0}}, 17, 32, {0x40, 0x40, 0x40, 0x90}},
      {"two colours", 2, {}, 16, 24, {0x40, 0x90, 0x40}},
      {"opacity only", 1, {{0, 1, 0}}, 17, 32, {0, 0, 0, 0x40}},
  };
  for (const Case& c : cases) {
    // A single component arrives in an 8-bit grey bitmap. Two arrive in a 32-bit one, component 0
    // in red and component 1 in green.
    Bitmap b(1, 1, c.nc == 1 ? 8 : 32, c.nc == 1 ? QZK_ORDER_GRAY : QZK_ORDER_BGR);
    if (c.nc == 1)
      b.Put(0, 0, {0x40});
    else
      b.Put(0, 0, {0, 0x90, 0x40, 0});
    Boxes x;
    x.Header(1, 1, c.nc, 7).Colour(c.enumCS);
    if (c.cdef.empty())
      x.Depths({7, 7});
    else
      x.Channels(c.cdef);
    cJp2BitmapProcessing p;
    ASSERT_EQ(x.Convert(p, &b.bm), 1) << c.what;
    EXPECT_EQ(b.bm.BitsPerPixel, c.bpp) << c.what;
    // With two colours, blue is missing and repeats red's 0x40. With only an opacity there is no
    // colour 1 to repeat, so the three colours are zero and the 0x40 appears in the fourth place.
    EXPECT_EQ(b.Get(0, 0), c.stored) << c.what;
  }
}

// Every allocation the conversion makes fails in turn: no crash, no leak, and the bitmap
// is either converted or exactly as decoded.
TEST(BitmapConvert, AllocationFailuresKeepTheBitmapValid) {
  bool converted = false;
  // Round n makes the nth allocation fail, and the loop ends with the first round that still
  // converts. The limit of 200 keeps a conversion that never succeeds from looping on; the last
  // check then reports it.
  for (long n = 1; n < 200 && !converted; ++n) {
    Bitmap b(2, 2, 32, QZK_ORDER_BGR);
    for (uint32_t i = 0; i < b.bm.uDataSize; ++i) b.bm.pData[i] = uint8_t(i + 1);
    const auto before = b.Bytes();
    Boxes x;
    x.Header(2, 2, 4, 7).Colour(16).Channels({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}});
    cJp2BitmapProcessing p;
    // Armed only after the bitmap and the boxes exist, since their allocations also go through the
    // kernel and would be counted. It is disarmed right after the call, so that the next round can
    // set itself up.
    QzK_FailAllocationAfter(n);
    int status = x.Convert(p, &b.bm);
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(b.bm.BitsPerPixel, 32) << n;
    ASSERT_NE(b.bm.pData, nullptr) << n;
    // The first pixel was stored as 1, 2, 3, 4. Channel 3 becomes blue, 2 green, 1 red, and
    // channel 0, stored in red, the opacity, which gives 4, 1, 2, 3.
    if (status == 1) {
      // Converted: channel 0 moved to the fourth place. Never the decoded layout passed off
      // as the converted one.
      EXPECT_EQ(b.Get(0, 0), (Px{before[3], before[0], before[1], before[2]})) << n;
      converted = true;
    } else {
      EXPECT_EQ(status, QZ_ERR_OUT_OF_MEMORY) << n;
      EXPECT_EQ(b.Bytes(), before) << n;
    }
    EXPECT_EQ(p.pComponents, nullptr);
  }
  EXPECT_TRUE(converted);
}

// ---- single steps -----------------------------------------------------------------------

TEST(BitmapSteps, OpacityBoxDecidesTheLastChannel) {
  struct Case { uint8_t otyp; uint32_t colours, opacities, premults, lastType; int32_t opacity0, premult0; };
  // With type 0 the last of the four channels is the opacity of each of the three colours, so the
  // count is 3 and slot 0 names channel 3. Type 1 does the same in the premultiplied tables. Type
  // 2 takes no channel away, and all four remain colours.
  const Case cases[] = {
      {0, 3, 3, 0, 1, 3, -1},
      {1, 3, 0, 3, 2, -1, 3},
      {2, 4, 0, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    cJp2BitmapProcessing p;
    // MapChannels works from the number of channels and the boxes, not from samples, so the count
    // can be set by hand without extracting components first.
    p.uChannels = 4;
    qz::cOpacityBox opct;
    opct.OTYP = c.otyp;
    opct.bPresent = 1;
    Boxes x;
    x.Channels({{0, 1, 0}});  // not used when an opacity box is given
    ASSERT_EQ(p.MapChannels(&x.cdef, &opct), 1);
    EXPECT_EQ(p.uColourCount, c.colours) << int(c.otyp);
    EXPECT_EQ(p.uOpacityCount, c.opacities) << int(c.otyp);
    EXPECT_EQ(p.uPremultCount, c.premults) << int(c.otyp);
    EXPECT_EQ(p.ChannelType[3], c.lastType) << int(c.otyp);
    EXPECT_EQ(p.OpacityChannel[0], c.opacity0) << int(c.otyp);
    EXPECT_EQ(p.PremultChannel[0], c.premult0) << int(c.otyp);
    // An opacity box records its channel colour by colour, so the separate slot for an opacity of
    // the whole image stays empty.
    EXPECT_EQ(p.nImageOpacity, -1);
    EXPECT_EQ(p.ColourChannel[0], 0);
  }
}

TEST(BitmapSteps, ChannelDefinitionsOutsideTheTablesAreIgnored) {
  cJp2BitmapProcessing p;
  p.uChannels = 3;
  Boxes x;
  // The first entry names a channel that does not exist; accepting it would set nImageOpacity to
  // 5. The second names colour 300 and is dropped as a whole, which is why channel 0 counts as
  // undefined. In the third, 65535 is the standard's value for no association.
  x.Channels({{5, 1, 0}, {0, 1, 300}, {1, 1, 65535}, {2, 2, 1}});
  ASSERT_EQ(p.MapChannels(&x.cdef, nullptr), 1);
  EXPECT_EQ(p.nImageOpacity, -1);
  EXPECT_EQ(p.uOpacityCount, 0u);
  // Channel 1 is an opacity for no colour; 2 is the premultiplied opacity of colour 1;
  // channel 0 is left undefined and becomes colour 1.
  EXPECT_EQ(p.uColourCount, 1u);
  EXPECT_EQ(p.ColourChannel[0], 0);
  EXPECT_EQ(p.PremultChannel[0], 2);
  EXPECT_EQ(p.uPremultCount, 1u);
}

TEST(BitmapSteps, ColourSlotWithoutAChannelReadsZero) {
  // Two channels claim colour 1: colour 2 has nobody and reads as channel N.
  cJp2BitmapProcessing p;
  p.uChannels = 2;
  Boxes x;
  x.Channels({{0, 0, 1}, {1, 0, 1}});
  ASSERT_EQ(p.MapChannels(&x.cdef, nullptr), 1);
  EXPECT_EQ(p.uColourCount, 2u);
  // The later entry wins, so channel 1 has colour 1. Slot 1 holds 2, which equals uChannels and is
  // one past the last real channel.
  EXPECT_EQ(p.ColourChannel[0], 1);
  EXPECT_EQ(p.ColourChannel[1], 2);
}

TEST(BitmapSteps, ColourSpaceMustFitTheColours) {
  struct Case { uint8_t meth; uint32_t enumCS; uint32_t colours; int status; };
  // sRGB and sYCC need three colours and grey needs one. Number 14 is refused even with three
  // colours, and method 2 is accepted with two, as its number is not looked at.
  const Case cases[] = {
      {1, 16, 3, 1}, {1, 17, 1, 1}, {1, 16, 1, -532}, {1, 17, 3, -532}, {1, 18, 3, 1},
      {1, 18, 1, -532}, {1, 14, 3, -532}, {2, 0, 2, 1},
  };
  for (const Case& c : cases) {
    cJp2BitmapProcessing p;
    p.uChannels = c.colours;
    // Without a cdef or opacity box every channel becomes a colour, so uChannels sets the colour
    // count that CheckColourSpace compares.
    ASSERT_EQ(p.MapChannels(nullptr, nullptr), 1);
    Boxes x;
    x.Colour(c.enumCS, c.meth);
    // The start value 7 is neither of the flag's two answers, so reading 0 afterwards proves that
    // the function wrote it, also when it returned an error.
    uint32_t usePalette = 7;
    EXPECT_EQ(p.CheckColourSpace(nullptr, nullptr, &x.colr, &usePalette), c.status)
        << int(c.meth) << "/" << c.enumCS << "/" << c.colours;
    EXPECT_EQ(usePalette, 0u);
  }
}

TEST(BitmapSteps, ArrangeChannelsRefusesTwoOrFiveComponents) {
  Bitmap b(1, 1, 24, QZK_ORDER_BGR);
  Boxes x;
  x.Header(1, 1, 3, 7);
  cJp2BitmapProcessing p;
  // The single steps need this order: ExtractComponents fills the buffer, MapChannels gives the
  // channels their roles, and ArrangeChannels reads both. ReleaseComponents at the end does the
  // cleanup that ConvertImage otherwise does itself.
  ASSERT_EQ(p.ExtractComponents(&b.bm, &x.ihdr, nullptr), 1);
  ASSERT_EQ(p.MapChannels(nullptr, nullptr), 1);
  for (uint32_t n : {2u, 5u}) {
    cJp2BufferProcessData target(1, 1, n, 8);
    EXPECT_EQ(p.ArrangeChannels(&target), -13) << n;
  }
  cJp2BufferProcessData target(1, 1, 3, 8);
  EXPECT_EQ(p.ArrangeChannels(&target), 1);
  p.ReleaseComponents();
}

TEST(BitmapSteps, ExtractWithoutHeaderUsesTheBitmapForm) {
  struct Case { int bpp, order; uint32_t components; uint8_t depth; };
  // Without a header the depth follows from the bitmap: 48 / 3 and 64 / 4 both give 16 bits. An
  // 8-bit bitmap counts as three components, unlike the 12-bit and 16-bit grey forms, which count
  // as one.
  const Case cases[] = {
      {48, QZK_ORDER_BGR, 3, 16}, {64, QZK_ORDER_BGR, 4, 16}, {12, QZK_ORDER_GRAY, 1, 12},
      {16, QZK_ORDER_GRAY, 1, 16}, {32, QZK_ORDER_BGR, 4, 8}, {8, QZK_ORDER_GRAY, 3, 8},
  };
  for (const Case& c : cases) {
    Bitmap b(2, 3, c.bpp, c.order);
    cJp2BitmapProcessing p;
    ASSERT_EQ(p.ExtractComponents(&b.bm, nullptr, nullptr), 1) << c.bpp;
    ASSERT_NE(p.pComponents, nullptr);
    EXPECT_EQ(p.uChannels, c.components) << c.bpp;
    EXPECT_EQ(p.pComponents->uBufferWidth, 2u);
    EXPECT_EQ(p.pComponents->uBufferHeight, 3u);
    EXPECT_EQ(p.SourceDepth[0], c.depth) << c.bpp;
    // Samples are held in 8 or 16 bits with nothing between, so 12-bit ones take 16.
    EXPECT_EQ(p.pComponents->uSampleBits, c.depth > 8 ? 16u : 8u) << c.bpp;
    p.ReleaseComponents();
  }
  // A bitmap without pixels, or with no layout, is refused.
  BITMAPHANDLE empty{};
  empty.Width = empty.Height = 1;
  empty.BitsPerPixel = 24;
  cJp2BitmapProcessing p;
  EXPECT_EQ(p.ExtractComponents(&empty, nullptr, nullptr), -13);
  EXPECT_EQ(p.pComponents, nullptr);
}

// ---- real files, against OpenJPEG's own JP2 decoding ------------------------------------

struct TopBox {
  // Here `at` is the box's offset in the file. The payload is the size of the box header, 8 or 16,
  // counted from `at`, and length covers the header too, so the contents take length - payload
  // bytes.
  size_t at = 0, payload = 0, length = 0;
  bool found = false;
};

// The first top-level box of `type` (LBox 0 runs to the end of the file).
TopBox FindBox(const qzt::Bytes& d, const char* type) {
  size_t pos = 0;
  while (pos + 8 <= d.size()) {
    // A big-endian 32-bit length. The top byte is widened before its shift because a value of 0x80
    // or more moved up 24 places does not fit an int.
    uint64_t l = (uint64_t(d[pos]) << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3];
    size_t header = 8;
    // Length 1 means that the real length follows the type in 8 more bytes. If fewer than 16 bytes
    // are left, l stays 1 and the check below ends the search.
    if (l == 1 && pos + 16 <= d.size()) {
      l = 0;
      for (int i = 0; i < 8; ++i) l = (l << 8) | d[pos + 8 + i];
      header = 16;
    } else if (l == 0) {
      l = d.size() - pos;
    }
    // A length shorter than its own header could keep the loop in place, and one beyond the file
    // would lead past the data. Either ends the search with found unset.
    if (l < header || l > d.size() - pos) break;
    if (std::memcmp(&d[pos + 4], type, 4) == 0) return TopBox{pos, header, size_t(l), true};
    pos += size_t(l);
  }
  return TopBox{};
}

// Decodes a JP2 file with OpenJPEG and owns the result. A null image is the sign of failure, so
// the user must check it before calling At.
struct OpjImage {
  opj_image_t* image = nullptr;
  explicit OpjImage(const std::string& path) {
    opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    bool ok = s && codec && opj_setup_decoder(codec, &params) &&
              opj_read_header(s, codec, &image) && opj_decode(codec, s, image) &&
              opj_end_decompress(codec, s);
    // The header call creates the image before any samples are decoded, so a later failure leaves
    // an incomplete one. It is destroyed here so that it cannot pass for a result.
    if (!ok && image) {
      opj_image_destroy(image);
      image = nullptr;
    }
    if (codec) opj_destroy_codec(codec);
    if (s) opj_stream_destroy(s);
  }
  ~OpjImage() {
    if (image) opj_image_destroy(image);
  }
  // Takes coordinates of the full image and divides them by the component's subsampling: with dx =
  // 2, x = 5 reads column 2. The mask turns a negative sample into its stored bits, so -1 at 8
  // bits is 0xFF, and a precision of 32 skips it because a shift by 32 is undefined.
  uint32_t At(uint32_t c, uint32_t x, uint32_t y) const {
    const opj_image_comp_t& k = image->comps[c];
    uint32_t v = uint32_t(k.data[size_t(y / k.dy) * k.w + x / k.dx]);
    return k.prec < 32 ? v & ((1u << k.prec) - 1u) : v;
  }
};

// Each file is read as the JP2 reader will: header boxes from jp2h, the codestream decoded
// by the file library, then converted; every output channel must hold what OpenJPEG
// gives for the matching component (palette and channel definitions applied).
TEST(BitmapConvertFiles, MatchOpenJpegJp2Decoding) {
  // The field bpp is the form expected after the conversion; palette tells the comparison to look
  // colours up instead of reading them from the pixel.
  struct Case { const char* file; int bpp; bool palette; };
  const Case cases[] = {
      {"conformance/file1.jp2", 24, false}, {"conformance/file2.jp2", 24, false},
      {"conformance/file3.jp2", 24, false}, {"conformance/file4.jp2", 8, false},
      {"conformance/file5.jp2", 24, false}, {"conformance/file6.jp2", 12, false},
      {"conformance/file7.jp2", 48, false}, {"conformance/file8.jp2", 8, false},
      {"conformance/file9.jp2", 8, true},   {"valid/palettedImage.jp2", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = qzt::Corpus(c.file);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qzt::ReadFile(path, bytes));
    TopBox jp2h = FindBox(bytes, "jp2h"), jp2c = FindBox(bytes, "jp2c");
    ASSERT_TRUE(jp2h.found && jp2c.found);

    qz::cJP2HeaderBox header;
    {
      qz::cReaderEngine reader;
      // The buffer holds the whole jp2h box with its header, and the position is moved past that
      // header. Read is therefore given the length of the contents only.
      ASSERT_EQ(reader.buffer->Allocate(uint32_t(jp2h.length)), 1);
      std::memcpy(reader.buffer->data, &bytes[jp2h.at], jp2h.length);
      reader.buffer->length = uint32_t(jp2h.length);
      reader.buffer->position = uint32_t(jp2h.payload);
      ASSERT_EQ(header.Read(reader, uint32_t(jp2h.length - jp2h.payload)), 1);
    }
    Bitmap b(1, 1, 8, QZK_ORDER_GRAY);
    // The wrapper is wanted here only for its cleanup. The loader is asked to allocate the bitmap
    // itself, so the small buffer from the constructor is freed first and not lost when the handle
    // is filled.
    QzK_BitmapFree(&b.bm);
    // Only the codestream inside jp2c is passed, so palette, channel roles and colour space are
    // still unapplied in the bitmap and are left to ConvertImage.
    ASSERT_EQ(QzF_LoadMemory(&bytes[jp2c.at + jp2c.payload], &b.bm, sizeof(BITMAPHANDLE), 0,
                             QZK_ORDER_BGR_OR_GRAY, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr,
                             nullptr, jp2c.length - jp2c.payload, nullptr, nullptr),
              1);
    cJp2BitmapProcessing p;
    ASSERT_EQ(p.ConvertImage(&b.bm, &header.ihdr, &header.colr, &header.res, &header.bpcc,
                             &header.pclr, &header.cmap, &header.cdef),
              1);
    ASSERT_EQ(b.bm.BitsPerPixel, c.bpp);
    ASSERT_EQ(uint32_t(b.bm.Width), header.ihdr.uWidth);
    ASSERT_EQ(uint32_t(b.bm.Height), header.ihdr.uHeight);

    OpjImage oracle(path);
    ASSERT_NE(oracle.image, nullptr);
    const opj_image_t& im = *oracle.image;
    const bool grey = !c.palette && (c.bpp == 8 || c.bpp == 12 || c.bpp == 16);
    const uint32_t channels = grey ? 1 : c.bpp == 32 || c.bpp == 64 ? 4 : 3;
    ASSERT_EQ(im.numcomps, channels);
    // The width of one output channel in bits: 8 for palette colours and for 8, 24 and 32-bit
    // pixels, 12 for 12-bit grey, and 16 for the rest.
    const uint32_t W = c.palette ? 8 : c.bpp == 12 ? 12 : c.bpp == 8 || c.bpp == 24 || c.bpp == 32 ? 8 : 16;
    cJp2ImageProcessData pd(&b.bm);
    uint32_t mismatches = 0;
    // Both loops stop after five mismatches, so that a wholly wrong image does not flood the log.
    for (uint32_t y = 0; y < uint32_t(b.bm.Height) && mismatches < 5; ++y) {
      for (uint32_t x = 0; x < uint32_t(b.bm.Width) && mismatches < 5; ++x) {
        uint32_t v[4] = {};
        pd.Read(x, y, v);
        uint32_t got[4];
        if (c.palette) {
          const RGBQUAD& e = b.bm.pPalette[v[0]];
          got[0] = e.rgbRed;
          got[1] = e.rgbGreen;
          got[2] = e.rgbBlue;
        } else if (grey) {
          got[0] = v[0];
        } else {
          // The bitmap stores blue first and OpenJPEG numbers red as component 0, so the outer two
          // are exchanged before the comparison. Index 3 is compared only when there are four
          // channels.
          got[0] = v[2];
          got[1] = v[1];
          got[2] = v[0];
          got[3] = v[3];
        }
        // OpenJPEG leaves sYCC as it is: the full-range BT.601 formula gives sRGB.
        double sycc[3] = {};
        if (im.color_space == OPJ_CLRSPC_SYCC) {
          // Subtracting 128 centres unsigned 8-bit chroma, so this branch holds for files of that
          // depth. At repeats the samples of subsampled chroma across the pixels they cover.
          const double Y = oracle.At(0, x, y), Cb = oracle.At(1, x, y) - 128.0,
                       Cr = oracle.At(2, x, y) - 128.0;
          sycc[0] = Y + 1.402 * Cr;
          sycc[1] = Y - 0.344136 * Cb - 0.714136 * Cr;
          sycc[2] = Y + 1.772 * Cb;
        }
        for (uint32_t k = 0; k < channels; ++k) {
          // Bitmap samples are left-aligned and OpenJPEG's are plain numbers: a 4-bit component in
          // an 8-bit channel has to come down four places before the two can be compared.
          uint32_t shift = W > im.comps[k].prec ? W - im.comps[k].prec : 0;
          uint32_t want = oracle.At(k, x, y);
          int tolerance = 0;
          if (im.color_space == OPJ_CLRSPC_SYCC) {
            // The formula can leave the range of 8 bits, so the value is clamped and then rounded.
            // One level of difference is allowed, as the conversion may round in another way.
            want = uint32_t(std::lround(std::min(std::max(sycc[k], 0.0), 255.0)));
            tolerance = 1;
          }
          if (std::abs(int(got[k] >> shift) - int(want)) > tolerance) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << (got[k] >> shift)
                          << " != " << want;
            ++mismatches;
          }
        }
      }
    }
  }
}

}  // namespace
