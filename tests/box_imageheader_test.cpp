// Image header boxes: ihdr, bpcc, colr, pclr, cmap, cdef, "res " and the jp2h superbox.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box/jp2header.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

using qzt::B;
using qzt::Box;
using qzt::Bytes;

namespace {

using namespace qz;

// A reader over `bytes`, positioned at `at` (after the box header by default).
struct Reader {
  // Fills the engine's buffer directly instead of opening a source. The default position 8 is just
  // after the length and type fields, where a box's Read expects to start; tests that hold only a
  // payload pass 0.
  explicit Reader(const Bytes& bytes, uint32_t at = 8) {
    // Exactly the bytes given: nothing valid lies after them.
    cBuffer& b = *reader.buffer;
    EXPECT_EQ(1, b.Allocate(uint32_t(bytes.size())));
    if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
    b.length = uint32_t(bytes.size());
    b.position = at;
  }
  cReaderEngine reader;
};

// Payload length of the box at the start of `box`.
uint32_t PayloadOf(const Bytes& box) {
  // The length field is big-endian and counts its own 8-byte header, so an ihdr box storing 22
  // gives 14. This holds for plain 32-bit lengths only; the special values 0 and 1 would wrap
  // around.
  return ((uint32_t(box[0]) << 24) | (uint32_t(box[1]) << 16) | (uint32_t(box[2]) << 8) |
          uint32_t(box[3])) - 8;
}

// The bytes `box` writes, into a fresh sink or into `w` emptied first.
Bytes WrittenInto(cWriterEngine& w, cBox& box, int* status = nullptr) {
  // Length and position are both cleared so that the box lands at the start of the sink, while the
  // memory already allocated is reused. The result is a copy of whatever was written, so a refused
  // write that still put out bytes would show as a non-empty result.
  w.target->length = w.target->position = 0;
  int s = box.Write(w);
  if (status) *status = s;
  return Bytes(w.target->data, w.target->data + w.target->length);
}
// Uses a writer of its own for each call, which suits single boxes; loops over many cases use
// WrittenInto with one shared writer.
Bytes Written(cBox& box, int* status = nullptr) {
  cWriterEngine w;
  return WrittenInto(w, box, status);
}

// Bytes allocated beyond what was live when the reader was ready.
struct PeakGuard {
  // The peak is reset before the snapshot is taken, so Extra() covers only what happens
  // afterwards. Create the guard after the Reader, or the reader's own buffer would be counted.
  PeakGuard() {
    QzK_ResetPeak();
    QzK_GetStats(&before);
  }
  // Measures the high-water mark, not the present use: 100 bytes allocated and freed again still
  // count as 100. That catches a large temporary allocation made before a box is refused.
  int64_t Extra() const {
    QZK_STATS now{};
    QzK_GetStats(&now);
    return now.peakBytes - before.liveBytes;
  }
  QZK_STATS before{};
};

// Height comes before width, as in the box itself: Ihdr(480, 640, ...) is 640 wide. The defaults
// 7, 0 and 0 are the values that the writer puts out whatever was read.
Bytes Ihdr(uint32_t h, uint32_t w, uint16_t nc, uint8_t bpc, uint8_t c = 7, uint8_t unk = 0,
           uint8_t ipr = 0) {
  return Box("ihdr", B().u32(h).u32(w).u16(nc).u8(bpc).u8(c).u8(unk).u8(ipr));
}
// One resc/resd record: VRN VRD HRN HRD VRE HRE.
Bytes Res(const char* type, uint16_t vrn, uint16_t vrd, uint16_t hrn, uint16_t hrd, int8_t vre,
          int8_t hre) {
  // Vertical values come before horizontal ones, as in the record. The exponents are signed and
  // stored as one byte each, so -1 becomes 0xFF.
  return Box(type, B().u16(vrn).u16(vrd).u16(hrn).u16(hrd).u8(uint8_t(vre)).u8(uint8_t(hre)));
}

// ---- round trips: byte fixture -> fields -> the same bytes ----

struct RoundTrip {
  const char* name;
  // Serves as the input and also as the expected output, so a fixture has to be in exactly the
  // form the writer produces.
  Bytes box;
  // Reads the box (payload given), checks its fields, hands it back for writing.
  std::function<void(cReaderEngine&, uint32_t, const std::function<void(cBox&)>&)> run;
};

// Builds the run step for a box type whose Read needs only the payload length. The box lives
// inside the returned function, so it is handed to `write` while still alive. A failed ASSERT
// leaves just that function, and the write step is then skipped.
template <class T>
auto Leaf(std::function<void(const T&)> check) {
  return [check](cReaderEngine& r, uint32_t payload, const std::function<void(cBox&)>& write) {
    T box;
    ASSERT_EQ(1, box.Read(r, payload));
    EXPECT_EQ(1u, box.bPresent);
    check(box);
    write(box);
  };
}

TEST(ImageHeaderBoxes, ReadThenWriteIsByteExact) {
  // The profile bytes are made up; the colr box is expected to carry them unchanged, not to
  // understand them.
  const Bytes icc = B().str("ICC-profile-bytes").u32(0xDEADBEEF);
  const Bytes vendor = B().fill(16, 0xAB).str("params");
  const RoundTrip cases[] = {
      {"ihdr", Ihdr(480, 640, 3, 0x87), Leaf<cImageHeaderBox>([](const cImageHeaderBox& b) {
         EXPECT_EQ(640u, b.uWidth);
         EXPECT_EQ(480u, b.uHeight);
         EXPECT_EQ(3, b.NC);
         // The top bit marks signed samples and the other seven hold the depth minus one, so 0x87
         // is signed 8-bit.
         EXPECT_EQ(0x87, b.BPC);
         EXPECT_EQ(7, b.C);
       })},
      {"colr enumerated", Box("colr", B().u8(1).u8(0).u8(0).u32(16)),
       Leaf<cColourSpecificationBox>([](const cColourSpecificationBox& b) {
         EXPECT_EQ(1, b.METH);
         EXPECT_EQ(16u, b.EnumCS);
       })},
      {"colr CIELab", Box("colr", B().u8(1).u8(2).u8(1).u32(14).u32(1).u32(2).u32(3).u32(4).u32(5)
                                      .u32(6).u32(7)),
       Leaf<cColourSpecificationBox>([](const cColourSpecificationBox& b) {
         EXPECT_EQ(14u, b.EnumCS);
         EXPECT_EQ(2, b.PREC);
         EXPECT_EQ(1, b.APPROX);
         // The parameters were given as 1 to 7 in payload order, so checking the first, the fourth
         // and the last shows that no field is skipped or swapped.
         EXPECT_EQ(1u, b.lab.RL);
         EXPECT_EQ(4u, b.lab.OA);
         EXPECT_EQ(7u, b.lab.IL);
       })},
      {"colr CIEJab", Box("colr", B().u8(1).u8(0).u8(0).u32(19).u32(11).u32(12).u32(13).u32(14)
                                      .u32(15).u32(16)),
       Leaf<cColourSpecificationBox>([](const cColourSpecificationBox& b) {
         EXPECT_EQ(19u, b.EnumCS);
         EXPECT_EQ(11u, b.jab.RJ);
         EXPECT_EQ(16u, b.jab.OB);
       })},
      {"colr ICC", Box("colr", B().u8(2).u8(0).u8(0).raw(icc)),
       Leaf<cColourSpecificationBox>([icc](const cColourSpecificationBox& b) {
         EXPECT_EQ(0u, b.EnumCS);
         // The profile has no length field of its own: it is what the payload holds after METH,
         // PREC and APPROX. Here that is 24 - 3 = 21 bytes.
         ASSERT_EQ(icc.size(), b.uIccLength);
         EXPECT_EQ(icc, Bytes(b.pICC, b.pICC + b.uIccLength));
       })},
      {"colr any ICC", Box("colr", B().u8(3).u8(0).u8(0).raw(icc)),
       Leaf<cColourSpecificationBox>([icc](const cColourSpecificationBox& b) {
         EXPECT_EQ(icc.size(), b.uIccLength);
       })},
      {"colr vendor", Box("colr", B().u8(4).u8(0).u8(0).raw(vendor)),
       Leaf<cColourSpecificationBox>([](const cColourSpecificationBox& b) {
         EXPECT_EQ(0xAB, b.VCLR[15]);
         // Of the 25 payload bytes, 3 are the colr header and 16 the identifier, which leaves 6
         // for the parameters.
         ASSERT_EQ(6u, b.uVendorParamsLength);
         EXPECT_EQ(0, std::memcmp(b.pVendorParams, "params", 6));
       })},
      {"colr unknown method", Box("colr", B().u8(9).u8(0).u8(0)),
       Leaf<cColourSpecificationBox>([](const cColourSpecificationBox& b) {
         // An unknown method is accepted as long as nothing follows the three header bytes. The
         // same method with a body is refused in LengthChecksByMethod.
         EXPECT_EQ(9, b.METH);
         EXPECT_EQ(0u, b.EnumCS);
       })},
      {"pclr", Box("pclr", B().u16(2).u8(3).u8(7).u8(7).u8(0x8F).u8(1).u8(2).u8(3).u16(0x0405)
                               .u8(6).u8(7).u8(8).u16(0x090A)),
       Leaf<cPaletteBox>([](const cPaletteBox& b) {
         EXPECT_EQ(2, b.NE);
         EXPECT_EQ(3, b.NPC);
         EXPECT_EQ(3u, b.uColumns);
         EXPECT_EQ(0x8F, b.B[2]);
         // Depths past the last column stay 0, so stale values cannot be taken for real ones.
         EXPECT_EQ(0, b.B[3]);
         // The entries are kept as raw bytes, and their length is what remains of the payload: 16
         // - 3 - 3 = 10. It is not worked out from the column depths.
         ASSERT_EQ(10u, b.uEntriesLength);
         EXPECT_EQ(0x0A, b.pEntries[9]);
       })},
      {"cmap", Box("cmap", B().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(2).u8(0).u8(0)),
       Leaf<cComponentMappingBox>([](const cComponentMappingBox& b) {
         // There is no count in the box; it follows from the payload length at 4 bytes an entry,
         // 12 / 4 = 3.
         ASSERT_EQ(3u, b.uCount);
         EXPECT_EQ(1, b.pEntries[1].MTYP);
         EXPECT_EQ(1, b.pEntries[1].PCOL);
         EXPECT_EQ(2, b.pEntries[2].CMP);
       })},
      {"cdef", Box("cdef", B().u16(2).u16(0).u16(0).u16(1).u16(1).u16(1).u16(0)),
       Leaf<cChannelDefinitionBox>([](const cChannelDefinitionBox& b) {
         ASSERT_EQ(2, b.N);
         EXPECT_EQ(1, b.pEntries[1].Cn);
         EXPECT_EQ(1, b.pEntries[1].Typ);
         EXPECT_EQ(0, b.pEntries[1].Asoc);
       })},
      // 300 dpi captured, 72 dpi displayed, both in their exact coded form.
      {"res", Box("res ", B().raw(Res("resc", 3870, 32768, 3870, 32768, 5, 5))
                              .raw(Res("resd", 9289, 32768, 9289, 32768, 4, 4))),
       Leaf<cResolutionBox>([](const cResolutionBox& b) {
         // 3870 / 32768 x 10^5 is about 11810.3 dots per metre; times 0.0254 that is 299.98, which
         // rounds to 300.
         EXPECT_EQ(300u, b.uCaptureHorizontal);
         EXPECT_EQ(300u, b.uCaptureVertical);
         EXPECT_EQ(72u, b.uDisplayHorizontal);
         EXPECT_EQ(72u, b.uDisplayVertical);
       })},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.box);
    c.run(r.reader, PayloadOf(c.box), [&](cBox& box) {
      // Read must stop exactly at the end of the box, since whoever reads the next box starts from
      // this position.
      EXPECT_EQ(c.box.size() + 0, r.reader.Position());
      int status = 0;
      EXPECT_EQ(c.box, Written(box, &status));
      EXPECT_EQ(1, status);
    });
  }
}

// Kept apart from the table because this Read takes a third argument, the number of components
// from ihdr, which Leaf does not pass.
TEST(ImageHeaderBoxes, BitsPerComponentRoundTripWithHeaderCount) {
  const Bytes box = Box("bpcc", B().u8(7).u8(0x84).u8(11));
  Reader r(box);
  cBitsPerComponentBox bpcc;
  ASSERT_EQ(1, bpcc.Read(r.reader, 3, 3));
  ASSERT_EQ(3u, bpcc.uLength);
  EXPECT_EQ(0x84, bpcc.BPC[1]);
  EXPECT_EQ(box, Written(bpcc));
}

// ---- ihdr ----

TEST(ImageHeaderBox, FixedFieldsAreWrittenWhateverTheyHold) {
  // Values other than 7, 0 and 0 are accepted and kept in the fields, but the writer replaces
  // them, so this box does not come back as it was read.
  const Bytes in = Ihdr(2, 3, 1, 7, /*C*/ 5, /*UnkC*/ 1, /*IPR*/ 1);
  Reader r(in);
  cImageHeaderBox ihdr;
  ASSERT_EQ(1, ihdr.Read(r.reader, 14));
  EXPECT_EQ(5, ihdr.C);
  EXPECT_EQ(1, ihdr.UnkC);
  EXPECT_EQ(1, ihdr.IPR);
  EXPECT_EQ(Ihdr(2, 3, 1, 7, 7, 0, 0), Written(ihdr));
}

TEST(ImageHeaderBox, PayloadOtherThanFourteenBytesFails) {
  for (uint32_t len : {0u, 10u, 13u, 15u}) {
    SCOPED_TRACE(len);
    // Followed by a sibling's bytes, which must not be taken for the missing fields.
    const Bytes in = B().u32(8 + len).fourcc("ihdr").fill(len, 0x11).fill(16, 0x22);
    Reader r(in);
    cImageHeaderBox ihdr;
    // Set beforehand so that the 0 checked below shows that a failed Read clears the flag, and not
    // merely that it was never set.
    ihdr.bPresent = 1;
    EXPECT_EQ(QZ_ERR_READ_FAILED, ihdr.Read(r.reader, len));
    EXPECT_EQ(0u, ihdr.bPresent);
    // Even a failed read may not move past the payload it was given.
    EXPECT_LE(r.reader.Position(), 8 + len);
  }
}

// The total depth is split into components: 24 is 3 x 8, 32 is 4 x 8, 48 is 3 x 16 and 64 is 4 x
// 16, while 8, 12 and 16 are one component. BPC is the component depth minus one, plus 128 when
// signed, so signed 64 gives 15 + 128 = 143. Other totals are refused.
TEST(ImageHeaderBox, BuildMapsBitsPerPixel) {
  struct {
    uint32_t bpp;
    bool isSigned;
    int status;
    uint16_t nc;
    uint8_t bpc;
  } const cases[] = {
      {8, false, 1, 1, 7},    {12, false, 1, 1, 11}, {16, true, 1, 1, 15 + 128},
      {24, false, 1, 3, 7},   {32, false, 1, 4, 7},  {48, false, 1, 3, 15},
      {64, true, 1, 4, 143},  {7, false, -540, 0, 0}, {10, false, -540, 0, 0},
      {65, false, -540, 0, 0}, {0, false, -540, 0, 0}, {40, false, -540, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpp);
    cImageHeaderBox ihdr;
    // An unusual value that has to survive: Build sets size, components and depth but leaves C
    // alone.
    ihdr.C = 3;
    EXPECT_EQ(c.status, ihdr.Build(100, 50, c.bpp, c.isSigned));
    EXPECT_EQ(100u, ihdr.uWidth);  // stored even when the depth is refused
    EXPECT_EQ(50u, ihdr.uHeight);
    // A refused depth leaves NC and BPC at 0, although width and height are already stored.
    EXPECT_EQ(c.nc, ihdr.NC);
    EXPECT_EQ(c.bpc, ihdr.BPC);
    EXPECT_EQ(c.status == 1 ? 1u : 0u, ihdr.bPresent);
    EXPECT_EQ(3, ihdr.C);
  }
}

// ---- bpcc ----

TEST(BitsPerComponentBox, CountFromHeaderDecides) {
  // Two payload bytes, so only a component count of 2 fits. A count of 0, meaning that no ihdr has
  // been seen, has its own error, and 0x10002 passes because the count is cut to 16 bits.
  const Bytes in = Box("bpcc", B().u8(7).u8(7));
  struct {
    uint32_t nc;
    int status;
  } const cases[] = {{0, -13}, {1, -530}, {3, -530}, {0x10002, 1} /* low 16 bits */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nc);
    Reader r(in);
    cBitsPerComponentBox bpcc;
    EXPECT_EQ(c.status, bpcc.Read(r.reader, 2, c.nc));
    EXPECT_EQ(c.status == 1 ? 1u : 0u, bpcc.bPresent);
    EXPECT_EQ(c.status == 1 ? 2u : 0u, bpcc.uLength);
  }
}

// ---- colr ----

TEST(ColourSpecificationBox, LengthChecksByMethod) {
  const Bytes cases[] = {
      B().u8(1).u8(0).u8(0).u32(14),                  // parameters missing
      B().u8(1).u8(0).u8(0).u32(19).u32(1),           // parameters short
      B().u8(1).u8(0).u8(0).u32(16).u8(0),            // one byte too many
      B().u8(1).u8(0).u8(0).u16(0),                   // EnumCS cut
      B().u8(9).u8(0).u8(0).u8(1),                    // unknown method with a body
      B().u8(4).u8(0).u8(0).fill(10),                 // vendor identifier cut
      B().u8(1).u8(0),                                // header cut
      Bytes(),
  };
  for (const Bytes& payload : cases) {
    SCOPED_TRACE(payload.size());
    // The 40 bytes that follow would satisfy a read running past the payload, so the refusals have
    // to come from the length given and not from the end of the data.
    const Bytes in = B().raw(Box("colr", payload)).fill(40, 0x33);
    Reader r(in);
    cColourSpecificationBox colr;
    EXPECT_EQ(QZ_ERR_READ_FAILED, colr.Read(r.reader, uint32_t(payload.size())));
    EXPECT_EQ(0u, colr.bPresent);
    EXPECT_EQ(nullptr, colr.pVendorParams);
  }
}

TEST(ColourSpecificationBox, BuildAndDefaults) {
  // One object serves all cases, so each Build also has to overwrite what the previous one left.
  cColourSpecificationBox colr;
  EXPECT_EQ(1, colr.METH);  // as constructed
  EXPECT_EQ(16u, colr.EnumCS);
  struct {
    uint32_t bpp;
    int status;
    uint32_t enumcs;
  } const cases[] = {{24, 1, 16}, {32, 1, 16}, {48, 1, 16}, {64, 1, 16}, {8, 1, 17},
                     {12, 1, 17}, {16, 1, 17}, {10, -540, 0}, {4, -540, 0}, {96, -540, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpp);
    // Shows that Build clears PREC even when it refuses the depth.
    colr.PREC = 9;
    EXPECT_EQ(c.status, colr.Build(c.bpp));
    // The depths that ihdr treats as one component get 17, those of three or four components get
    // 16, and a refused depth leaves 0.
    EXPECT_EQ(c.enumcs, colr.EnumCS);
    EXPECT_EQ(0, colr.PREC);
    EXPECT_EQ(c.status == 1 ? 1u : 0u, colr.bPresent);
    if (c.status == 1) {
      EXPECT_EQ(Box("colr", B().u8(1).u8(0).u8(0).u32(c.enumcs)), Written(colr));
    }
  }
}

// ---- pclr, cmap, cdef ----

TEST(ImageHeaderBoxes, MalformedPayloadsFailAndLeaveTheBoxAbsent) {
  struct Case {
    const char* name;
    Bytes payload;
    std::function<int(cReaderEngine&, uint32_t, uint32_t*)> read;  // status, bPresent
  };
  // A failed read keeps no array.
  auto pclr = [](cReaderEngine& r, uint32_t n, uint32_t* present) {
    cPaletteBox b;
    b.bPresent = 1;
    int s = b.Read(r, n);
    *present = b.bPresent;
    EXPECT_EQ(nullptr, b.pEntries);
    // The length has to be cleared along with the pointer, or a later write would believe there
    // are entries.
    EXPECT_EQ(0u, b.uEntriesLength);
    return s;
  };
  auto cmap = [](cReaderEngine& r, uint32_t n, uint32_t* present) {
    cComponentMappingBox b;
    b.bPresent = 1;
    int s = b.Read(r, n);
    *present = b.bPresent;
    EXPECT_EQ(nullptr, b.pEntries);
    EXPECT_EQ(0u, b.uCount);
    return s;
  };
  auto cdef = [](cReaderEngine& r, uint32_t n, uint32_t* present) {
    cChannelDefinitionBox b;
    b.bPresent = 1;
    int s = b.Read(r, n);
    *present = b.bPresent;
    EXPECT_EQ(nullptr, b.pEntries);
    EXPECT_EQ(0, b.N);
    return s;
  };
  // Each payload contradicts itself by a little. A cdef with N = 2 needs 2 + 2 x 6 = 14 bytes and
  // has 8; with N = 1 it needs 8 and has 9. The length must match exactly, so a surplus is refused
  // just like a shortage.
  const Case cases[] = {
      {"pclr without NPC", B().u16(1), pclr},
      {"pclr columns past the payload", B().u16(1).u8(4).u8(7).u8(7), pclr},
      {"pclr empty", Bytes(), pclr},
      {"cmap not a multiple of 4", B().u16(0).u8(0).u8(0).u16(1), cmap},
      {"cmap short", B().u16(0).u8(1), cmap},
      {"cdef empty", Bytes(), cdef},
      {"cdef count past the payload", B().u16(2).u16(0).u16(0).u16(1), cdef},
      {"cdef trailing byte", B().u16(1).u16(0).u16(0).u16(1).u8(0), cdef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type name plays no part, because Read starts after the header. The 64 filler bytes make
    // sure that the failure is due to the payload length.
    const Bytes in = B().raw(Box("xxxx", c.payload)).fill(64, 0x44);
    Reader r(in);
    uint32_t present = 1;
    EXPECT_EQ(QZ_ERR_READ_FAILED, c.read(r.reader, uint32_t(c.payload.size()), &present));
    EXPECT_EQ(0u, present);
    EXPECT_LE(r.reader.Position(), 8 + c.payload.size());
  }
}

// Counts and lengths that promise more than the bytes held: refused before any allocation.
TEST(ImageHeaderBoxes, LyingCountsAllocateNothing) {
  struct Case {
    const char* name;
    Bytes held;        // the payload bytes actually in the buffer
    uint32_t payload;  // the length the header claims
    std::function<int(cReaderEngine&, uint32_t)> read;
  };
  // The sizes claimed here are far beyond the bytes held: N = 65535 would mean 393210 bytes of
  // cdef entries against 8 bytes in the buffer. In the other rows even the payload length is
  // false, so checking a count against that length alone is not enough; the bytes left in the
  // buffer have to be compared too.
  const Case cases[] = {
      {"cdef N 65535", B().u16(0xFFFF).u16(0).u16(0).u16(1), 8,
       [](cReaderEngine& r, uint32_t n) {
         cChannelDefinitionBox b;
         int s = b.Read(r, n);
         EXPECT_EQ(nullptr, b.pEntries);
         return s;
       }},
      {"cmap length past the data", B().u32(0), 4000000,
       [](cReaderEngine& r, uint32_t n) {
         cComponentMappingBox b;
         int s = b.Read(r, n);
         EXPECT_EQ(0u, b.uCount);
         return s;
       }},
      {"colr ICC past the data", B().u8(2).u8(0).u8(0).u32(1), 0x7FFFFFFF,
       [](cReaderEngine& r, uint32_t n) {
         cColourSpecificationBox b;
         int s = b.Read(r, n);
         EXPECT_EQ(nullptr, b.pICC);
         return s;
       }},
      {"pclr entries past the data", B().u16(256).u8(1).u8(7).u32(0), 0x10000000,
       [](cReaderEngine& r, uint32_t n) {
         cPaletteBox b;
         int s = b.Read(r, n);
         EXPECT_EQ(nullptr, b.pEntries);
         return s;
       }},
      {"bpcc count past the data", B().u8(7), 60000,
       [](cReaderEngine& r, uint32_t n) {
         cBitsPerComponentBox b;
         int s = b.Read(r, n, 60000);
         EXPECT_EQ(nullptr, b.BPC);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes held are the payload alone, without a box header, so reading starts at 0.
    Reader r(c.held, 0);
    PeakGuard peak;
    EXPECT_EQ(QZ_ERR_READ_FAILED, c.read(r.reader, c.payload));
    // Not one byte may be allocated, not even for a moment, because the peak is measured and not
    // the final use.
    EXPECT_EQ(0, peak.Extra());
  }
}

// Read and Write have different standards. A payload whose lengths agree is accepted even if it
// describes nothing, while Write refuses a box without content, and does so before its header is
// put out.
TEST(ImageHeaderBoxes, EmptyArraysReadAsPresentButAreNotWritten) {
  {
    const Bytes in = Box("cmap", {});
    Reader r(in);
    cComponentMappingBox cmap;
    ASSERT_EQ(1, cmap.Read(r.reader, 0));
    EXPECT_EQ(0u, cmap.uCount);
    int status = 0;
    EXPECT_TRUE(Written(cmap, &status).empty());
    EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  }
  {
    const Bytes in = Box("pclr", B().u16(0).u8(1).u8(7));  // no entry bytes
    Reader r(in);
    cPaletteBox pclr;
    ASSERT_EQ(1, pclr.Read(r.reader, 4));
    EXPECT_EQ(nullptr, pclr.pEntries);
    int status = 0;
    EXPECT_TRUE(Written(pclr, &status).empty());
    EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  }
  {
    // The single byte after NPC is kept as entry data because there are no columns to take it as a
    // depth. The box is still not writable, as NPC is 0.
    const Bytes in = Box("pclr", B().u16(1).u8(0).u8(7));  // entries but no column
    Reader r(in);
    cPaletteBox pclr;
    ASSERT_EQ(1, pclr.Read(r.reader, 4));
    int status = 0;
    EXPECT_TRUE(Written(pclr, &status).empty());
    EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  }
}

TEST(ImageHeaderBoxes, AbsentBoxesRefuseToWrite) {
  cImageHeaderBox ihdr;
  cColourSpecificationBox colr;
  cResolutionBox res;
  cBitsPerComponentBox bpcc;
  cPaletteBox pclr;
  cComponentMappingBox cmap;
  cChannelDefinitionBox cdef;
  // Boxes made of fixed fields report that they are absent with -30. Those built around an array
  // report -536, the same code they give when marked present but empty.
  struct {
    cBox* box;
    int status;
  } const cases[] = {{&ihdr, -30}, {&colr, -30}, {&res, -30},  {&bpcc, -536},
                     {&pclr, -536}, {&cmap, -536}, {&cdef, -536}};
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_TRUE(Written(*c.box, &status).empty());
    EXPECT_EQ(c.status, status);
  }
  bpcc.bPresent = 1;  // present but holding nothing
  int status = 0;
  EXPECT_TRUE(Written(bpcc, &status).empty());
  EXPECT_EQ(-536, status);
  // A profile or vendor parameter size without its bytes.
  colr.bPresent = 1;
  colr.METH = 2;
  colr.uIccLength = 40;
  EXPECT_TRUE(Written(colr, &status).empty());
  EXPECT_EQ(-536, status);
  // The false size is taken back before the method changes, so that the next refusal has only one
  // possible cause.
  colr.uIccLength = 0;
  colr.METH = 4;
  colr.uVendorParamsLength = 3;
  EXPECT_TRUE(Written(colr, &status).empty());
  EXPECT_EQ(-536, status);
  colr.uVendorParamsLength = 0;
}

TEST(ChannelDefinitionBox, BuildDefaults) {
  using E = cChannelDefinitionBox::sEntry;
  struct {
    uint32_t count;
    bool alpha;
    // Each triple is {Cn, Typ, Asoc}. A colour channel has type 0 and is associated with its
    // number plus one; the alpha channel comes last with type 1 and association 0. With 2 channels
    // the alpha flag changes nothing: the second is still {1, 0, 2}.
    std::vector<std::array<uint16_t, 3>> entries;
  } const cases[] = {
      {4, true, {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}},
      {4, false, {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}}},
      {2, true, {{0, 0, 1}, {1, 0, 2}}},
      {1, false, {{0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    cChannelDefinitionBox cdef;
    ASSERT_EQ(1, cdef.Build(c.count, c.alpha));
    EXPECT_EQ(1u, cdef.bPresent);
    ASSERT_EQ(c.entries.size(), cdef.N);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const E& e = cdef.pEntries[i];
      EXPECT_EQ(c.entries[i], (std::array<uint16_t, 3>{e.Cn, e.Typ, e.Asoc}));
    }
    // What was built reads back the same.
    const Bytes out = Written(cdef);
    Reader r(out);
    cChannelDefinitionBox back;
    ASSERT_EQ(1, back.Read(r.reader, PayloadOf(out)));
    EXPECT_EQ(out, Written(back));
  }
  cChannelDefinitionBox cdef;
  EXPECT_EQ(-13, cdef.Build(0, true));
  // N is a 16-bit field, so 0x10000 would be stored as 0 if it were not refused first.
  EXPECT_EQ(-13, cdef.Build(0x10000, false));
  EXPECT_EQ(0u, cdef.bPresent);
  // A refused Build leaves the definition already held.
  ASSERT_EQ(1, cdef.Build(3, false));
  const Bytes three = Written(cdef);
  EXPECT_EQ(-13, cdef.Build(0, false));
  EXPECT_EQ(-13, cdef.Build(0x10000, true));
  EXPECT_EQ(1u, cdef.bPresent);
  // The arguments have to be checked before the old entries are released, otherwise a refused
  // Build would lose them.
  EXPECT_EQ(three, Written(cdef));
}

TEST(ImageHeaderBoxes, AllocationFailureLeavesTheBoxAbsent) {
  {
    cChannelDefinitionBox cdef;
    QzK_FailAllocationAfter(1);
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, cdef.Build(3, false));
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(0u, cdef.bPresent);
    EXPECT_EQ(0, cdef.N);
  }
  {
    const Bytes in = Box("cmap", B().u32(0x00000100));
    // The reader allocates its own buffer, so it has to exist before the failure is armed; the
    // next allocation is then the box's entry array.
    Reader r(in);
    cComponentMappingBox cmap;
    QzK_FailAllocationAfter(1);
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, cmap.Read(r.reader, 4));
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(0u, cmap.bPresent);
  }
  {
    // Palette entries that cannot be allocated are out of memory, not a damaged box.
    const Bytes in = Box("pclr", B().u16(2).u8(1).u8(7).u8(10).u8(20));
    Reader r(in);
    cPaletteBox pclr;
    QzK_FailAllocationAfter(1);
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, pclr.Read(r.reader, PayloadOf(in)));
    QzK_FailAllocationAfter(0);
    // The flag must stay 0 on this path as well, even though the payload itself was sound.
    EXPECT_EQ(0u, pclr.bPresent);
    EXPECT_EQ(nullptr, pclr.pEntries);
  }
}

// ---- resolution coding ----

TEST(ResolutionBox, CodingMatchesHandComputedValues) {
  // numerator = trunc(d / 0.0254 scaled into (0.1, 1] x 32768 + 0.5)
  struct {
    uint32_t dpi;
    uint16_t num;
    int8_t exp;
  } const cases[] = {
      {300, 3870, 5},     // 11811.02 -> 0.1181102 -> 3870.74
      {72, 9289, 4},      // 2834.65 -> 0.2834646 -> 9289.07
      {2540, 32768, 5},   // 100000 -> 1.0
      {96, 12385, 4},     // 3779.53 -> 0.3779528 -> 12385.26
      {1, 12901, 2},      // 39.37 -> 0.3937008 -> 12901.28
      {0, 0, -128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    // The starting values differ from the results expected, so an output that Encode failed to
    // store would be noticed.
    uint16_t num = 1, den = 1;
    int8_t exp = 0;
    cResolutionBox::Encode(c.dpi, &num, &den, &exp);
    EXPECT_EQ(c.num, num);
    EXPECT_EQ(32768, den);
    EXPECT_EQ(c.exp, exp);
    // Encoding cuts digits off, but decoding rounds to the nearest whole value, so each resolution
    // in the table comes back exactly. The 0 case has a zero numerator and decodes to 0 whatever
    // its exponent.
    EXPECT_EQ(c.dpi, cResolutionBox::Decode(num, den, exp));
  }
}

TEST(ResolutionBox, DecodingSteps) {
  // A negative exponent uses the single-precision tenth.
  EXPECT_EQ(0.10000000149011612, cResolutionBox::Ratio(1, 1, -1));
  EXPECT_NE(0.1, cResolutionBox::Ratio(1, 1, -1));
  // Two steps of the exponent are two multiplications by the float tenth widened to double.
  // Replacing them by a power function or by 0.01 would change the last digits.
  EXPECT_EQ(double(0.1f) * double(0.1f), cResolutionBox::Ratio(1, 1, -2));
  EXPECT_EQ(1250.0, cResolutionBox::Ratio(125, 1, 1));
  // 11811 grid points per metre: 299.9994 + 0.5, truncated.
  EXPECT_EQ(300u, cResolutionBox::Decode(11811, 1, 0));
  // Half a dot per inch is 19.685 per metre: 19.69 rounds up, 19.6 down.
  EXPECT_EQ(1u, cResolutionBox::Decode(1969, 100, 0));
  EXPECT_EQ(0u, cResolutionBox::Decode(1960, 100, 0));
  EXPECT_EQ(0u, cResolutionBox::Decode(300, 0, 5));        // no denominator
  EXPECT_EQ(0u, cResolutionBox::Decode(65535, 1, 127));    // no dots-per-inch value holds it
}

TEST(ResolutionBox, SuperboxReadRules) {
  struct {
    const char* name;
    Bytes children;
    int status;
    // Horizontal comes first here but vertical comes first in Res, so the display-only row, with
    // 72 as its first pair and 300 as its second, expects 300 and 72.
    uint32_t capH, capV, dispH, dispV;
  } const cases[] = {
      {"display only", Res("resd", 9289, 32768, 3870, 32768, 4, 5), 1, 0, 0, 300, 72},
      {"last of each wins", B().raw(Res("resc", 1, 1, 1, 1, 0, 0))
                                .raw(Res("resc", 3870, 32768, 9289, 32768, 5, 4))
                                .raw(Box("zzzz", B().u32(5))),
       1, 72, 300, 0, 0},
      {"longer child", Box("resc", B().u16(11811).u16(1).u16(11811).u16(1).u8(0).u8(0).u16(0)),
       1, 300, 300, 0, 0},
      {"short child", Box("resc", B().u16(1).u16(1).u16(1).u16(1)), -7, 0, 0, 0, 0},
      {"length 0 runs to the end", B().u32(0).fourcc("resd").u16(11811).u16(1).u16(11811).u16(1)
                                       .u8(0).u8(0),
       1, 0, 0, 300, 300},
      {"empty child holds no record", B().raw(Box("resc", {})).raw(Res("resd", 1, 1, 1, 1, 0, 0)),
       -7, 0, 0, 0, 0},
      {"empty child with XLBox",
       B().u32(1).fourcc("resd").u64(16).raw(Res("resd", 1, 1, 1, 1, 0, 0)), -7, 0, 0, 0, 0},
      {"empty", Bytes(), 1, 0, 0, 0, 0},
      {"four bytes left", B().raw(Res("resc", 1, 1, 1, 1, 0, 0)).u32(0), -7, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler after the superbox would be picked up as another child if the walk did not stop
    // at the payload's end.
    const Bytes in = B().raw(Box("res ", c.children)).fill(12, 0x55);
    Reader r(in);
    cResolutionBox res;
    EXPECT_EQ(c.status, res.Read(r.reader, uint32_t(c.children.size())));
    EXPECT_EQ(c.status == 1 ? 1u : 0u, res.bPresent);
    if (c.status != 1) continue;
    // The walk has to end exactly at the superbox's end, including after an unknown child, a child
    // longer than its record and a child of length 0.
    EXPECT_EQ(8 + c.children.size(), r.reader.Position());
    EXPECT_EQ(c.capH, res.uCaptureHorizontal);
    EXPECT_EQ(c.capV, res.uCaptureVertical);
    EXPECT_EQ(c.dispH, res.uDisplayHorizontal);
    EXPECT_EQ(c.dispV, res.uDisplayVertical);
  }
}

TEST(ResolutionBox, WriteHoldsEachChildThatHasAResolution) {
  cResolutionBox res;
  res.bPresent = 1;
  res.uCaptureHorizontal = 300;
  res.uCaptureVertical = 72;
  // Display values of 0 take the capture values.
  const Bytes both = Box("res ", B().raw(Res("resc", 9289, 32768, 3870, 32768, 4, 5))
                                     .raw(Res("resd", 9289, 32768, 3870, 32768, 4, 5)));
  EXPECT_EQ(both, Written(res));
  // The value filled in is stored in the box, not just in the output, so Write changes the object
  // it is called on.
  EXPECT_EQ(300u, res.uDisplayHorizontal);
  EXPECT_EQ(72u, res.uDisplayVertical);

  // Read back with only resd: the capture values are 0, and a zero numerator is no
  // resolution, so only resd is written again.
  const Bytes only = Box("res ", Res("resd", 9289, 32768, 3870, 32768, 4, 5));
  Reader r(only);
  cResolutionBox back;
  ASSERT_EQ(1, back.Read(r.reader, PayloadOf(only)));
  EXPECT_EQ(only, Written(back));

  // A child lacking either direction is left out; with neither child nothing is written.
  struct Case {
    uint32_t capH, capV, dispH, dispV;
    Bytes written;
  } const cases[] = {
      {300, 0, 0, 0, {}},
      {0, 0, 0, 0, {}},
      {0, 72, 300, 72, Box("res ", Res("resd", 9289, 32768, 3870, 32768, 4, 5))},
      {300, 0, 0, 72, Box("res ", Res("resd", 9289, 32768, 3870, 32768, 4, 5))},
  };
  // The fill-in works for each direction separately and before the children are judged. {300, 0,
  // 0, 72} gets a display of 300 x 72, so resd is written though resc is not. {300, 0, 0, 0} gets
  // 300 x 0, so neither child is complete and not even an empty superbox comes out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capH * 1000 + c.capV);
    cResolutionBox box;
    box.bPresent = 1;
    box.uCaptureHorizontal = c.capH;
    box.uCaptureVertical = c.capV;
    box.uDisplayHorizontal = c.dispH;
    box.uDisplayVertical = c.dispV;
    EXPECT_EQ(c.written, Written(box));
  }
}

// ---- jp2h ----

Bytes Jp2hChildren() {
  // The children stand in the order the writer uses, so the same bytes can be expected back. They
  // also agree with each other: ihdr announces 3 components and bpcc holds 3 depths, without which
  // the read would fail.
  return B()
      .raw(Box("lbl ", B().str("label")))
      .raw(Ihdr(16, 32, 3, 7))
      .raw(Box("colr", B().u8(1).u8(0).u8(0).u32(16)))
      .raw(Box("res ", B().raw(Res("resc", 3870, 32768, 3870, 32768, 5, 5))
                           .raw(Res("resd", 3870, 32768, 3870, 32768, 5, 5))))
      .raw(Box("bpcc", B().u8(7).u8(7).u8(7)))
      .raw(Box("pclr", B().u16(1).u8(1).u8(7).u8(9)))
      .raw(Box("cmap", B().u16(0).u8(1).u8(0)))
      .raw(Box("cdef", B().u16(1).u16(0).u16(0).u16(1)))
      .raw(Box("roid", B().u8(1).u8(1).u8(0).u8(3).u32(1).u32(2).u32(3).u32(4)))
      .raw(Box("roid", B().u8(0)));
}

TEST(JP2HeaderBox, ReadsEveryChildAndWritesThemInOrder) {
  const Bytes jp2h = Box("jp2h", Jp2hChildren());
  Reader r(jp2h);
  cJP2HeaderBox h;
  ASSERT_EQ(1, h.Read(r.reader, PayloadOf(jp2h)));
  EXPECT_EQ(1u, h.bPresent);
  EXPECT_EQ(32u, h.ihdr.uWidth);
  EXPECT_EQ(16u, h.colr.EnumCS);
  EXPECT_EQ(300u, h.res.uDisplayVertical);
  EXPECT_EQ(3u, h.bpcc.uLength);
  EXPECT_EQ(1u, h.pclr.uEntriesLength);
  EXPECT_EQ(1u, h.cmap.uCount);
  EXPECT_EQ(1, h.cdef.N);
  EXPECT_EQ(5u, h.lbl.Size());
  // Of the children here, roid is the one that may repeat: both boxes are kept, in order, where a
  // second ihdr would be passed over.
  ASSERT_EQ(2u, h.roid.Count());
  EXPECT_EQ(1, h.roid[0]->NR);
  EXPECT_EQ(jp2h, Written(h));
}

TEST(JP2HeaderBox, ChildrenInAnyOrderAreWrittenInTheFixedOrder) {
  // Although the order is mixed, ihdr still stands before bpcc. It has to, since bpcc is checked
  // against the component count; the next test shows the failure when it does not.
  const Bytes shuffled =
      Box("jp2h", B().raw(Box("cdef", B().u16(1).u16(0).u16(0).u16(1)))
                      .raw(Box("roid", B().u8(0)))
                      .raw(Box("colr", B().u8(1).u8(0).u8(0).u32(17)))
                      .raw(Ihdr(1, 1, 1, 7))
                      .raw(Box("bpcc", B().u8(7))));
  Reader r(shuffled);
  cJP2HeaderBox h;
  ASSERT_EQ(1, h.Read(r.reader, PayloadOf(shuffled)));
  EXPECT_EQ(Box("jp2h", B().raw(Ihdr(1, 1, 1, 7))
                            .raw(Box("colr", B().u8(1).u8(0).u8(0).u32(17)))
                            .raw(Box("bpcc", B().u8(7)))
                            .raw(Box("cdef", B().u16(1).u16(0).u16(0).u16(1)))
                            .raw(Box("roid", B().u8(0)))),
            Written(h));
}

TEST(JP2HeaderBox, WalkRules) {
  // Announces 3 components, which is why three depths in bpcc would fit and a single one gives
  // -530. When bpcc comes first the count is still 0, which gives -13.
  const Bytes ihdr = Ihdr(16, 32, 3, 7);
  struct {
    const char* name;
    Bytes children;
    int status;
    uint32_t width;  // of the ihdr kept, when the walk succeeds
  } const cases[] = {
      {"empty", Bytes(), 1, 0},
      {"repeated ihdr: the first wins", B().raw(ihdr).raw(Ihdr(1, 1, 1, 7)), 1, 32},
      {"unknown child skipped", B().raw(Box("abcd", B().u32(1).u32(2))).raw(ihdr), 1, 32},
      {"unknown last child of length 0", B().raw(ihdr).u32(0).fourcc("abcd").u32(7), 1, 32},
      {"bpcc before ihdr", B().raw(Box("bpcc", B().u8(7).u8(7).u8(7))).raw(ihdr), -13, 0},
      {"bpcc against ihdr NC", B().raw(ihdr).raw(Box("bpcc", B().u8(7))), -530, 0},
      {"failing child", B().raw(ihdr).raw(Box("cmap", B().u16(0).u8(1))), -7, 0},
      {"kept child of length 0", B().u32(0).fourcc("ihdr").fill(14), -7, 0},
      {"child past the superbox", B().raw(ihdr).u32(40).fourcc("cdef").u16(5).fill(6), -7, 0},
      {"unknown child past the superbox", B().raw(ihdr).u32(40).fourcc("abcd").fill(6), -7, 0},
      {"four bytes left", B().raw(ihdr).u32(0), -7, 0},
      {"XLBox cut by the superbox end", B().raw(ihdr).u32(1).fourcc("abcd").u32(0), -7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The superbox is followed by more data: nothing after it may be taken as a child.
    const Bytes in = B().raw(Box("jp2h", c.children)).raw(Box("cdef", B().u16(0xFFFF))).fill(64);
    Reader r(in);
    cJP2HeaderBox h;
    // Starts as present so that a failed walk is seen to clear the flag.
    h.bPresent = 1;
    PeakGuard peak;
    EXPECT_EQ(c.status, h.Read(r.reader, uint32_t(c.children.size())));
    EXPECT_EQ(c.status == 1 ? 1u : 0u, h.bPresent);
    // No row holds a complete cdef, so one found here would have come from the box placed after
    // the superbox.
    EXPECT_EQ(0u, h.cdef.bPresent);
    EXPECT_EQ(nullptr, h.cdef.pEntries);
    if (c.status == 1) {
      EXPECT_EQ(8 + c.children.size(), r.reader.Position());
      EXPECT_EQ(c.width, h.ihdr.uWidth);
    }
    // A child that claims more than the superbox holds must be refused before memory is set aside
    // for it.
    EXPECT_LE(peak.Extra(), int64_t(c.children.size()));
  }
}

// Damaged headers: every byte of a full jp2h altered, and every truncation of it. Each read
// ends with a status, allocates no more than the payload holds, and what it accepts writes
// back in a form that reads again to the same bytes.
TEST(JP2HeaderBox, SurvivesDamagedBytes) {
  const Bytes good = Box("jp2h", Jp2hChildren());
  cWriterEngine sink;  // one sink for every case: a fresh one is costly to grow
  auto check = [&sink](const Bytes& in, uint32_t payload) {
    Reader r(in);
    PeakGuard peak;
    cJP2HeaderBox h;
    const int status = h.Read(r.reader, payload);
    EXPECT_TRUE(status == 1 || status < 0) << status;
    EXPECT_EQ(status == 1 ? 1u : 0u, h.bPresent);
    EXPECT_LE(r.reader.Position(), in.size());
    // Arrays are bounded by the payload; the repeatable-child list adds a few pointers.
    EXPECT_LE(peak.Extra(), int64_t(in.size()) + 64);
    // Damage that is refused needs no further check; what follows is for headers that were
    // accepted in spite of it.
    if (status != 1) return;
    // The first output may differ from the damaged input, as unknown or repeated children are
    // dropped and fixed fields rewritten. So the second output is compared with this one and not
    // with the input.
    const Bytes once = WrittenInto(sink, h);
    Reader again(once);
    cJP2HeaderBox back;
    ASSERT_EQ(1, back.Read(again.reader, PayloadOf(once)));
    EXPECT_EQ(once, WrittenInto(sink, back));
  };
  // Starts after the superbox's own header, because the payload length is passed in separately and
  // those 8 bytes are not read.
  for (size_t i = 8; i < good.size(); ++i) {
    // In a length field 0 and 1 have special meanings, to the end and 64-bit length, while 0x7F
    // and 0xFF make it very large. The last value always differs from the original byte.
    const uint8_t values[] = {0, 1, 0x7F, 0xFF, uint8_t(good[i] ^ 0x5A)};
    for (uint8_t v : values) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v));
      Bytes in = good;
      in[i] = v;
      check(in, PayloadOf(good));
    }
  }
  for (size_t n = 8; n < good.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "cut at " << n);
    // The full payload length is still claimed, so the data ends before the superbox does, as in a
    // file that was cut short.
    check(Bytes(good.begin(), good.begin() + long(n)), PayloadOf(good));
  }
}

// ---- real files ----

struct Span {
  size_t header, payload, end;  // offsets in the file: box start, payload start, box end
  uint32_t type;
};

uint32_t Be32(const Bytes& d, size_t at) {
  return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) |
         uint32_t(d[at + 3]);
}

// The boxes of d[from, to), walked independently of the library.
std::vector<Span> Boxes(const Bytes& d, size_t from, size_t to) {
  // Stops at the first box that makes no sense and returns those found before it, so damaged files
  // can be walked as well.
  std::vector<Span> out;
  while (from + 8 <= to) {
    uint64_t len = Be32(d, from);
    size_t head = 8;
    // A length of 1 means that the real length is in the next 8 bytes, which makes the header 16
    // bytes long.
    if (len == 1) {
      if (from + 16 > to) break;
      len = (uint64_t(Be32(d, from + 8)) << 32) | Be32(d, from + 12);
      head = 16;
    } else if (len == 0) {
      len = to - from;
    }
    // A length shorter than its header is refused, so each round moves forward by at least 8 bytes
    // and the loop ends. Comparing with what is left, and not adding to `from`, avoids overflow
    // with huge 64-bit lengths.
    if (len < head || len > to - from) break;
    out.push_back({from, from + head, size_t(from + len), Be32(d, from + 4)});
    from += size_t(len);
  }
  return out;
}

// The first jp2h of each well-formed file reads, and each leaf child is written back as it
// stands in the file.
TEST(JP2HeaderBox, ReadsTheHeadersOfRealFiles) {
  const char* files[] = {
      "conformance/file1.jp2", "conformance/file2.jp2", "conformance/file3.jp2",
      "conformance/file4.jp2", "conformance/file5.jp2", "conformance/file6.jp2",
      "conformance/file7.jp2", "conformance/file8.jp2", "conformance/file9.jp2",
      "valid/is_jpx.jp2",      "valid/openJPEG15.jp2",  "valid/palettedImage.jp2",
      "valid/reference.jp2"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const Bytes file = qzt::ReadFile(qzt::Corpus(name));
    ASSERT_FALSE(file.empty());
    const Span* jp2h = nullptr;
    const std::vector<Span> top = Boxes(file, 0, file.size());
    for (const Span& b : top)
      if (b.type == boxtype::kJP2Header) {
        // Points into `top`, so that vector has to stay alive and unchanged while the pointer is
        // used.
        jp2h = &b;
        break;
      }
    ASSERT_NE(nullptr, jp2h);
    // Just the payload is copied, without the jp2h header, so the reader starts at 0 and finds
    // nothing beyond the box.
    const Bytes payload(file.begin() + long(jp2h->payload), file.begin() + long(jp2h->end));
    Reader r(payload, 0);
    cJP2HeaderBox h;
    ASSERT_EQ(1, h.Read(r.reader, uint32_t(payload.size())));
    EXPECT_EQ(1u, h.ihdr.bPresent);
    EXPECT_EQ(1u, h.colr.bPresent);
    EXPECT_GT(h.ihdr.uWidth, 0u);

    std::vector<uint32_t> seen;
    for (const Span& child : Boxes(payload, 0, payload.size())) {
      // The header keeps only the first box of a type, so a later one in the file has nothing to
      // be compared with.
      if (std::find(seen.begin(), seen.end(), child.type) != seen.end()) continue;  // first wins
      seen.push_back(child.type);
      // Left out are ihdr, whose fixed fields are rewritten, and res, which is decoded to dots per
      // inch and encoded anew; neither is sure to give back the file's bytes.
      const std::pair<uint32_t, cBox*> leaves[] = {{boxtype::kColourSpecification, &h.colr},
                                                   {boxtype::kPalette, &h.pclr},
                                                   {boxtype::kComponentMapping, &h.cmap},
                                                   {boxtype::kChannelDefinition, &h.cdef},
                                                   {boxtype::kBitsPerComponent, &h.bpcc}};
      cBox* leaf = nullptr;
      for (const auto& l : leaves)
        if (l.first == child.type) leaf = l.second;
      if (!leaf) continue;
      EXPECT_EQ(Bytes(payload.begin() + long(child.header), payload.begin() + long(child.end)),
                Written(*leaf));
    }
  }
}

TEST(JP2HeaderBox, RealFileFields) {
  struct {
    const char* name;
    std::function<void(const cJP2HeaderBox&)> check;
  } const cases[] = {
      {"conformance/file9.jp2",
       [](const cJP2HeaderBox& h) {
         EXPECT_EQ(256, h.pclr.NE);
         EXPECT_EQ(3, h.pclr.NPC);
         // 256 entries of 3 columns at one byte each, 768 bytes.
         EXPECT_EQ(256u * 3, h.pclr.uEntriesLength);
         ASSERT_EQ(3u, h.cmap.uCount);
         EXPECT_EQ(1, h.cmap.pEntries[2].MTYP);
         EXPECT_EQ(2, h.cmap.pEntries[2].PCOL);
       }},
      {"conformance/file5.jp2",  // an ICC profile first, then an enumerated space: first wins
       [](const cJP2HeaderBox& h) {
         EXPECT_NE(1, h.colr.METH);
         // The colr box is 557 bytes long; without its 8-byte header and the three bytes METH,
         // PREC and APPROX, 546 are left for the profile.
         EXPECT_EQ(557u - 8 - 3, h.colr.uIccLength);
       }},
      {"conformance/file2.jp2",
       [](const cJP2HeaderBox& h) {
         EXPECT_EQ(3, h.cdef.N);
         EXPECT_EQ(3u, h.ihdr.NC);
       }},
      {"valid/is_jpx.jp2",  // display resolution only
       [](const cJP2HeaderBox& h) {
         EXPECT_EQ(1u, h.res.bPresent);
         EXPECT_EQ(0u, h.res.uCaptureHorizontal);
         EXPECT_GT(h.res.uDisplayHorizontal, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = qzt::ReadFile(qzt::Corpus(c.name));
    // Guards against a test that passes without checking anything: an empty file or one without a
    // jp2h box leaves it false.
    bool checked = false;
    for (const Span& b : Boxes(file, 0, file.size())) {
      if (b.type != boxtype::kJP2Header) continue;
      const Bytes payload(file.begin() + long(b.payload), file.begin() + long(b.end));
      Reader r(payload, 0);
      cJP2HeaderBox h;
      ASSERT_EQ(1, h.Read(r.reader, uint32_t(payload.size())));
      c.check(h);
      checked = true;
      break;
    }
    EXPECT_TRUE(checked) << "no jp2h box in " << qzt::Corpus(c.name);
  }
}

// Damaged files: every jp2h-shaped box gives a status, and no allocation beyond its payload.
TEST(JP2HeaderBox, DamagedFilesReadSafely) {
  const std::string dir = qzt::Corpus("malformed");
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  int headers = 0;
  while (dirent* e = readdir(d)) {
    // Passes over the entries for the directory itself and its parent, and hidden files.
    if (e->d_name[0] == '.') continue;
    SCOPED_TRACE(e->d_name);
    const Bytes file = qzt::ReadFile(dir + "/" + e->d_name);
    for (const Span& b : Boxes(file, 0, file.size())) {
      if (b.type != boxtype::kJP2Header) continue;
      ++headers;
      // Exactly the payload, and the payload with the rest of the file after it.
      for (size_t end : {b.end, file.size()}) {
        const Bytes held(file.begin() + long(b.payload), file.begin() + long(end));
        Reader r(held, 0);
        PeakGuard peak;
        cJP2HeaderBox h;
        // The length is the same whether or not the rest of the file follows. In the first round
        // running too far meets the end of the data, in the second it meets real bytes that belong
        // to other boxes.
        const int status = h.Read(r.reader, uint32_t(b.end - b.payload));
        EXPECT_TRUE(status == 1 || status < 0);
        EXPECT_LE(peak.Extra(), int64_t(b.end - b.payload) + 64);
      }
    }
  }
  closedir(d);
  // Makes sure that the folder really supplied headers to read; without this the loop could pass
  // over nothing and succeed.
  EXPECT_GT(headers, 10);
}

TEST(JP2HeaderBox, ResetEmptiesEveryChild) {
  const Bytes jp2h = Box("jp2h", Jp2hChildren());
  Reader r(jp2h);
  // Taken after the reader is set up and before the header exists, so the difference at the end is
  // due to the header alone.
  QZK_STATS before{};
  QzK_GetStats(&before);
  cJP2HeaderBox h;
  ASSERT_EQ(1, h.Read(r.reader, PayloadOf(jp2h)));
  h.Reset();
  for (cBox* child : std::initializer_list<cBox*>{&h, &h.ihdr, &h.colr, &h.res, &h.bpcc, &h.pclr,
                                                 &h.cmap, &h.cdef, &h.lbl})
    EXPECT_EQ(0u, child->bPresent);
  EXPECT_EQ(0u, h.roid.Count());
  EXPECT_EQ(nullptr, h.bpcc.BPC);
  EXPECT_EQ(nullptr, h.pclr.pEntries);
  EXPECT_EQ(nullptr, h.cmap.pEntries);
  EXPECT_EQ(nullptr, h.cdef.pEntries);
  EXPECT_EQ(0u, h.lbl.Size());
  EXPECT_EQ(0u, h.res.uCaptureHorizontal);
  EXPECT_EQ(0u, h.ihdr.uWidth);
  // Reset does not simply zero the fields: C goes back to 7 and METH to 1. EnumCS becomes 0,
  // though, where a newly made colr box has 16.
  EXPECT_EQ(7, h.ihdr.C);
  EXPECT_EQ(0u, h.colr.EnumCS);
  EXPECT_EQ(1, h.colr.METH);
  // Unlike its leaf children, an empty superbox is still written, as a bare 8-byte header, even
  // with bPresent at 0.
  EXPECT_EQ(Box("jp2h", {}), Written(h));
  QZK_STATS after{};
  QzK_GetStats(&after);
  // The header object is still alive here, so the memory must have been released by Reset and not
  // by the destructor.
  EXPECT_EQ(before.liveBlocks, after.liveBlocks);
  EXPECT_EQ(before.liveTracked[QZK_TRACK_OBJECT], after.liveTracked[QZK_TRACK_OBJECT]);
}

}  // namespace
