// Direct row loops of the pixel conversion against the per-pixel readers and writers they
// stand in for: the same values, truncation and shifts included, for every layout they take.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pixel/bitmapproc.h"
#include "pixel/pixelrows.h"
#include "pixel/processdata.h"
#include "platform/memory.h"

namespace {

using qz::cJp2BufferProcessData;
using qz::cJp2ImageProcessData;

// Compares fast pixel paths with slow reference paths that must give the same bytes. Extract,
// Arrange and Store each run once on pseudo-random input, a loop over single pixels does the same
// work into a second destination, and the two destinations are compared whole. Parts outside the
// converted area are compared too, so both destinations have to start out alike. The last test
// sets ConvertImage, which may keep the decoded bitmap, against the same steps run by hand with a
// rebuild.
constexpr uint32_t kW = 7, kH = 5;

// Owns a kW by kH bitmap. A conversion may put other pixels behind the record, and the destructor
// frees whatever it holds at the end.
struct Bmp {
  BITMAPHANDLE b{};
  Bmp(int32_t bpp, int32_t order) {
    EXPECT_EQ(1, QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, kW, kH, bpp, order, nullptr, 1, nullptr, 0));
  }
  ~Bmp() { QzK_BitmapFree(&b); }
  // A linear congruential generator, so a seed gives the same bytes on each run. Bits 16 to 23 are
  // used because the lowest bits of such a generator repeat after very few steps.
  void Noise(uint32_t seed) {
    for (uint64_t i = 0; i < b.uDataSize; ++i) {
      seed = seed * 1103515245u + 12345u;
      b.pData[i] = uint8_t(seed >> 16);
    }
  }
  // The whole allocation, so stray writes into row padding count as differences.
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(b.pData, b.pData + b.uDataSize); }
};

void Noise(cJp2BufferProcessData& buf, uint32_t seed) {
  // Widened to 64 bits before multiplying, so stride times height cannot wrap.
  for (uint64_t i = 0; i < uint64_t(buf.uRowStride) * buf.uBufferHeight; ++i) {
    seed = seed * 1103515245u + 12345u;
    buf.pSamples[i] = uint8_t(seed >> 16);
  }
}

std::vector<uint8_t> Samples(const cJp2BufferProcessData& buf) {
  return std::vector<uint8_t>(buf.pSamples, buf.pSamples + size_t(buf.uRowStride) * buf.uBufferHeight);
}

// One conversion from bitmap to sample buffer: nc components of sampleBits each, shifted right by
// their own amounts, with channels 0 and 2 exchanged first if swap is set.
struct ExtractCase {
  int32_t bpp, order;
  uint32_t nc, sampleBits;
  uint32_t shift[4];
  bool swap;
  uint32_t w, h;  // the part converted
};

TEST(PixelRows, ExtractGivesWhatThePixelReaderGives) {
  const ExtractCase cases[] = {
      {24, QZK_ORDER_BGR, 3, 8, {0, 0, 0, 0}, true, kW, kH},
      {24, QZK_ORDER_RGB, 3, 8, {1, 2, 3, 0}, false, kW, kH},
      {32, QZK_ORDER_BGR, 4, 8, {0, 4, 0, 7}, true, kW - 2, kH - 1},
      {24, QZK_ORDER_BGR, 1, 8, {3, 0, 0, 0}, true, kW, kH},    // channel 2 swapped in
      {24, QZK_ORDER_BGR, 2, 16, {2, 1, 0, 0}, true, kW, kH},
      {24, QZK_ORDER_BGR, 4, 8, {0, 0, 0, 0}, true, kW, kH},    // a component past the channels
      {48, QZK_ORDER_BGR, 3, 16, {4, 0, 40, 0}, true, kW, kH},  // a shift of 32 or more gives 0
      {48, QZK_ORDER_BGR, 3, 8, {8, 8, 8, 0}, true, kW, kH},    // 16-bit channels, 8-bit samples
      {64, QZK_ORDER_BGR, 4, 16, {0, 0, 0, 0}, true, kW, kH},
      {8, QZK_ORDER_GRAY, 1, 8, {2, 0, 0, 0}, false, kW, kH},
      {8, QZK_ORDER_GRAY, 1, 16, {0, 0, 0, 0}, false, kW, kH},
      {16, QZK_ORDER_GRAY, 1, 16, {4, 0, 0, 0}, false, kW, kH},
      {16, QZK_ORDER_GRAY, 1, 8, {0, 0, 0, 0}, false, kW, kH},  // truncated to 8 bits
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "bpp " << c.bpp << " nc " << c.nc << " bits " << c.sampleBits);
    Bmp bm(c.bpp, c.order);
    bm.Noise(uint32_t(c.bpp * 31 + c.nc));
    // Built alike; where a case converts less than the full size, the rest must stay as
    // constructed in both.
    cJp2BufferProcessData direct(kW, kH, c.nc, c.sampleBits), ref(kW, kH, c.nc, c.sampleBits);
    ASSERT_TRUE(qz::pixelrows::Extract(&bm.b, &direct, c.nc, c.shift, c.swap, c.w, c.h));

    cJp2ImageProcessData image(&bm.b);
    // Zeroed, so a component beyond the bitmap's channels has a 0 to start from.
    uint32_t values[257] = {};
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        image.Read(x, y, values);
        // The exchange comes before the shifts, so shift[0] applies to what was channel 2. In the
        // one-component case with shift 3, a channel 2 value of 200 gives 200 >> 3 = 25.
        if (c.swap) std::swap(values[0], values[2]);
        // C++ leaves a 32-bit shift by 32 or more undefined, so the reference spells out the 0 for
        // the case with 40.
        for (uint32_t k = 0; k < c.nc; ++k) values[k] = c.shift[k] >= 32 ? 0u : values[k] >> c.shift[k];
        // The write keeps only the buffer's sample width. For 8-bit samples 0xABCD shifted by 8 is
        // stored as 0xAB, and unshifted as 0xCD.
        ref.Write(x, y, values);
      }
    EXPECT_EQ(Samples(ref), Samples(direct));
  }
}

TEST(PixelRows, ArrangeGivesWhatTheBufferAccessGives) {
  struct Case {
    uint32_t inComps, inBits, outComps, outBits;
    // from[k] is the input component that feeds output k; {2, 1, 0} reverses three components, and
    // {1} picks the second.
    int32_t from[4];
  };
  // An index that stands for no component and must read as 0.
  const int32_t zero = qz::cJp2BitmapProcessing::kZeroChannel;
  const Case cases[] = {
      {3, 8, 3, 8, {2, 1, 0, 0}},
      {4, 8, 4, 8, {3, 2, 1, 0}},
      {4, 16, 4, 8, {2, 1, 0, 3}},       // truncated to 8 bits
      {3, 8, 4, 16, {2, 1, 0, zero}},    // a channel that reads 0
      {2, 16, 3, 16, {1, 0, zero, 0}},
      {1, 8, 1, 8, {0, 0, 0, 0}},
      {3, 16, 1, 16, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inComps << "x" << c.inBits << " -> " << c.outComps << "x" << c.outBits);
    cJp2BufferProcessData source(kW, kH, c.inComps, c.inBits);
    Noise(source, c.inComps * 7 + c.outComps);
    cJp2BufferProcessData direct(kW, kH, c.outComps, c.outBits), ref(kW, kH, c.outComps, c.outBits);
    // One column short of the buffers, so a loop that runs to the full width would spoil the last
    // column and be caught.
    ASSERT_TRUE(qz::pixelrows::Arrange(&source, &direct, c.from, kW - 1, kH));
    // Long enough to be indexed by kZeroChannel as well, whose slot has to hold 0.
    uint32_t in[257] = {}, out[4];
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW - 1; ++x) {
        source.Read(x, y, in);
        for (uint32_t k = 0; k < c.outComps; ++k) out[k] = in[c.from[k]];
        ref.Write(x, y, out);
      }
    EXPECT_EQ(Samples(ref), Samples(direct));
  }
}

// The opposite direction to Extract: samples are shifted left on their way into the bitmap.
TEST(PixelRows, StoreGivesWhatThePixelWriterGives) {
  struct Case {
    uint32_t comps, bits;
    int32_t bpp, order;
    uint32_t shift[4];
  };
  const Case cases[] = {
      {3, 8, 24, QZK_ORDER_BGR, {0, 1, 2, 0}},
      {4, 8, 32, QZK_ORDER_BGR, {0, 0, 0, 4}},
      {3, 8, 32, QZK_ORDER_BGR, {0, 0, 0, 0}},  // the fourth channel stays 0
      {4, 8, 24, QZK_ORDER_BGR, {0, 0, 0, 0}},  // a component past the channels
      {3, 16, 48, QZK_ORDER_BGR, {4, 4, 6, 0}},
      {3, 16, 24, QZK_ORDER_BGR, {0, 0, 0, 0}},  // truncated to 8 bits
      {4, 16, 64, QZK_ORDER_BGR, {0, 0, 0, 0}},
      {1, 8, 8, QZK_ORDER_GRAY, {4, 0, 0, 0}},
      {1, 16, 16, QZK_ORDER_GRAY, {6, 0, 0, 0}},
      {1, 8, 16, QZK_ORDER_GRAY, {8, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.comps << "x" << c.bits << " -> " << c.bpp);
    cJp2BufferProcessData source(kW, kH, c.comps, c.bits);
    Noise(source, c.comps * 13 + c.bits);
    Bmp direct(c.bpp, c.order), ref(c.bpp, c.order);
    // The last row is left out and must keep its initial bytes.
    ASSERT_TRUE(qz::pixelrows::Store(&source, &direct.b, c.shift, kW, kH - 1));
    cJp2ImageProcessData image(&ref.b);
    uint32_t values[257] = {};
    for (uint32_t y = 0; y < kH - 1; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        source.Read(x, y, values);
        // Bits pushed past the channel width are dropped by the write: with shift 4 into 8 bits,
        // 0x1F becomes 0x1F0 and is stored as 0xF0. Into a 16-bit channel with shift 8, 0xAB
        // becomes 0xAB00.
        for (uint32_t k = 0; k < c.comps; ++k) values[k] <<= c.shift[k];
        image.Write(x, y, values);
      }
    EXPECT_EQ(ref.Bytes(), direct.Bytes());
  }
}

// Layouts the loops do not take are left to the per-pixel path, untouched.
TEST(PixelRows, OtherLayoutsAreLeftAlone) {
  const uint32_t shift[4] = {};
  const int32_t from[4] = {0, 0, 0, 0};
  // 16 bits per pixel is taken as grey in the tests above but refused here as colour.
  Bmp colour16(16, QZK_ORDER_BGR), grey12(12, QZK_ORDER_GRAY), four(4, QZK_ORDER_GRAY);
  // Five components are one more than the shift and from arrays have entries for; big is one pixel
  // wider than the bitmaps.
  cJp2BufferProcessData one(kW, kH, 1, 8), five(kW, kH, 5, 8), big(kW + 1, kH, 1, 8);
  for (BITMAPHANDLE* b : {&colour16.b, &grey12.b, &four.b}) {
    EXPECT_FALSE(qz::pixelrows::Extract(b, &one, 1, shift, false, kW, kH));
    EXPECT_FALSE(qz::pixelrows::Store(&one, b, shift, kW, kH));
  }
  Bmp grey(8, QZK_ORDER_GRAY);
  EXPECT_FALSE(qz::pixelrows::Extract(&grey.b, &five, 5, shift, false, kW, kH));  // more than four components
  // Refused for the source's five components, although only one is asked for.
  EXPECT_FALSE(qz::pixelrows::Arrange(&five, &one, from, kW, kH));
  EXPECT_FALSE(qz::pixelrows::Store(&big, &grey.b, shift, kW + 1, kH));  // wider than the bitmap
  // Store turns down a left shift this deep, whereas Extract accepts even 40 and gives 0.
  const uint32_t deep[4] = {17, 0, 0, 0};
  EXPECT_FALSE(qz::pixelrows::Store(&one, &grey.b, deep, kW, kH));
  // A refusal has to come before any pixel is written, because the caller then runs the per-pixel
  // path on the same bitmap.
  EXPECT_EQ(std::vector<uint8_t>(grey.b.uDataSize, 0), grey.Bytes());
}

}  // namespace

// A conversion that would rebuild the decoded bitmap byte for byte keeps it instead; the
// record and the pixels must be those the full rebuild gives, and a conversion that
// changes anything must still be rebuilt.
namespace {

using Cdef = qz::cChannelDefinitionBox::sEntry;

// One decoded bitmap with its header. An empty bpcc or cdef vector means that the box is absent.
struct KeepCase {
  const char* what;
  int32_t bpp;
  uint16_t nc;
  uint32_t headerWidth;
  uint8_t meth;
  // Depths are stored less one: 7 means 8 bits, 6 means 7 bits.
  std::vector<uint8_t> bpcc;
  // Each entry is channel, type and association. {0, 0, 1} makes channel 0 the first colour; {3,
  // 1, 0} makes channel 3 the opacity of the whole image.
  std::vector<Cdef> cdef;
  bool keeps;  // the decoded pixels stay where they are
};

// Copies the elements into QZ_ALLOC memory for a box to point at; null if the allocation fails.
// The memcpy requires a trivially copyable T.
template <class T>
T* Held(const std::vector<T>& v) {
  T* p = static_cast<T*>(QZ_ALLOC(v.size(), sizeof(T)));
  if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Assembles the header boxes by hand, as if read from a file, so each case sets only what it
// varies.
struct Header {
  qz::cImageHeaderBox ihdr;
  qz::cColourSpecificationBox colr;
  qz::cBitsPerComponentBox bpcc;
  qz::cChannelDefinitionBox cdef;
  explicit Header(const KeepCase& c) {
    ihdr.uWidth = c.headerWidth;
    ihdr.uHeight = kH;
    ihdr.NC = c.nc;
    ihdr.BPC = 7;
    ihdr.bPresent = 1;
    colr.METH = c.meth;
    colr.EnumCS = c.meth == 1 ? 16 : 0;
    colr.bPresent = 1;
    if (!c.bpcc.empty()) {
      bpcc.BPC = Held(c.bpcc);
      bpcc.uLength = uint32_t(c.bpcc.size());
      bpcc.bPresent = 1;
    }
    if (!c.cdef.empty()) {
      cdef.pEntries = Held(c.cdef);
      cdef.N = uint16_t(c.cdef.size());
      cdef.bPresent = 1;
    }
  }
  // An absent box is passed on as a null pointer, not as an empty box.
  const qz::cBitsPerComponentBox* Bpcc() const { return bpcc.bPresent ? &bpcc : nullptr; }
  const qz::cChannelDefinitionBox* Cdef() const { return cdef.bPresent ? &cdef : nullptr; }
};

TEST(PixelKeep, KeptBitmapIsTheRebuiltOne) {
  // Only cases whose result equals the decoded bytes may keep the bitmap. Exchanged colours or
  // opacity first reorder each pixel, and the narrower header makes rows of 5 pixels instead of 7.
  const KeepCase cases[] = {
      {"rgba, standard channel definitions", 32, 4, kW, 1, {}, {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}, true},
      {"rgb, 8-bit depths box", 24, 3, kW, 1, {7, 7, 7}, {}, true},
      {"rgb, ICC profile", 24, 3, kW, 2, {}, {}, true},
      {"rgba, colours exchanged", 32, 4, kW, 1, {}, {{0, 0, 3}, {1, 0, 2}, {2, 0, 1}, {3, 1, 0}}, false},
      {"rgba, opacity first", 32, 4, kW, 1, {}, {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}, false},
      {"rgb, one 7-bit component", 24, 3, kW, 1, {6, 7, 7}, {}, false},
      {"rgb, narrower header", 24, 3, kW - 2, 2, {}, {}, false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bmp kept(c.bpp, QZK_ORDER_BGR), rebuilt(c.bpp, QZK_ORDER_BGR);
    kept.Noise(uint32_t(c.bpp + c.headerWidth));
    // Both paths must start from the same pixels, or the comparison at the end would mean nothing.
    std::memcpy(rebuilt.b.pData, kept.b.pData, size_t(kept.b.uDataSize));
    for (BITMAPHANDLE* b : {&kept.b, &rebuilt.b}) {
      b->LowBit = 3;  // fields a rebuilt record does not carry over
      b->MemoryKind = 0;
      b->XResolution = 300;
    }
    // Taken before the conversion, to tell afterwards whether the pixels stayed in place.
    const uint8_t* decoded = kept.b.pData;
    Header h(c);

    qz::cJp2BitmapProcessing a;
    ASSERT_EQ(1, a.ConvertImage(&kept.b, &h.ihdr, &h.colr, nullptr, h.Bpcc(), nullptr, nullptr, h.Cdef()));

    // The same steps with the bitmap always rebuilt.
    qz::cJp2BitmapProcessing b;
    // The order matters: components are extracted first, then mapped to channels, and only then is
    // the bitmap built from them.
    ASSERT_EQ(1, b.ExtractComponents(&rebuilt.b, &h.ihdr, h.Bpcc()));
    ASSERT_EQ(1, b.MapChannels(h.Cdef(), nullptr));
    uint32_t usePalette = 0;
    b.CheckColourSpace(nullptr, nullptr, &h.colr, &usePalette);
    ASSERT_EQ(1, b.BuildBitmap(&rebuilt.b, nullptr, nullptr));
    // Needed here because the steps are run singly; ConvertImage has to leave pComponents null by
    // itself, as checked below.
    b.ReleaseComponents();

    EXPECT_EQ(rebuilt.Bytes(), kept.Bytes());
    BITMAPHANDLE x = kept.b, y = rebuilt.b;
    // The two pixel addresses differ rightly, so they are blanked before the records are compared
    // byte for byte. A kept record must therefore also reset the fields altered above.
    x.pData = y.pData = nullptr;
    EXPECT_EQ(0, std::memcmp(&x, &y, sizeof x));
    EXPECT_EQ(rebuilt.b.MemoryKind, kept.b.MemoryKind);
    EXPECT_EQ(nullptr, a.pComponents);
    // Checked both ways: an eligible bitmap must not be rebuilt, and any other must get new
    // memory.
    EXPECT_EQ(c.keeps, kept.b.pData == decoded);
  }
}

}  // namespace
