// File type, opaque, UUID, UUID info, signature, filter, reproduction and ROI boxes:
// reading from byte fixtures, writing back, hostile lengths, Reset and the setters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "box/filetype.h"
#include "box/metadata.h"
#include "support.h"

using qzt::B;
using qzt::Box;
using qzt::Bytes;

namespace qz {
namespace {

// A reader over a copy of `bytes`, whose buffer's valid length is exactly those bytes.
struct Source {
  cBuffer buf;
  cReaderEngine reader;
  explicit Source(const Bytes& bytes) {
    buf.Allocate(uint32_t(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) std::memcpy(buf.data, bytes.data(), bytes.size());
    buf.length = uint32_t(bytes.size());
    buf.position = 0;
    reader.AttachBuffer(&buf);
  }
  ~Source() { reader.AttachBuffer(nullptr); }
};

// Reads the box at the start of `bytes` (header, then the class's Read on its payload).
template <class T>
int ReadBox(T& box, const Bytes& bytes, uint32_t* consumed = nullptr) {
  Source src(bytes);
  uint32_t lbox, tbox, payload;
  uint64_t xlbox;
  int status = src.reader.ReadBoxHeader(&lbox, &tbox, &xlbox, &payload);
  if (status == 1) status = box.Read(src.reader, payload);
  if (consumed) *consumed = src.reader.Position();
  return status;
}

// The bytes a box's Write appends to an empty sink, and its status.
Bytes WriteOut(cBox& box, int* status) {
  cBuffer sink;
  cWriterEngine writer;
  writer.target = &sink;
  *status = box.Write(writer);
  Bytes out(sink.data, sink.data + sink.length);
  writer.target = nullptr;
  return out;
}

// Bytes allocated above the level before `fn` ran, at its peak.
int64_t PeakGrowth(const std::function<void()>& fn) {
  QZK_STATS before{};
  QzK_GetStats(&before);
  QzK_ResetPeak();
  fn();
  QZK_STATS after{};
  QzK_GetStats(&after);
  return after.peakBytes - before.liveBytes;
}

Bytes Id(uint8_t seed) {
  Bytes id(16);
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(seed + i);
  return id;
}

Bytes UrlPayload(const std::string& location) {
  return B().u8(0).u8(0).u8(0).u8(1).str(location);
}

Bytes UinfBox() {
  return Box("uinf", B().raw(Box("ulst", B().u16(2).raw(Id(0x10)).raw(Id(0x40))))
                         .raw(Box("url ", UrlPayload(std::string("http://a/b", 11)))));
}

Bytes RoiPayload() {
  return B().u8(2)
      .u8(1).u8(0).u8(7).u32(10).u32(20).u32(30).u32(40)
      .u8(0).u8(1).u8(9).u32(0xFFFFFFFF).u32(2).u32(3).u32(4);
}

// ---- a box read and written back byte for byte ------------------------------------------

struct RoundTripCase {
  const char* name;
  std::function<cBox*()> make;
  std::function<int(cBox&, const Bytes&)> read;
  Bytes bytes;
};

template <class T>
RoundTripCase Case(const char* name, Bytes bytes) {
  return {name, [] { return static_cast<cBox*>(QZ_NEW(T)); },
          [](cBox& b, const Bytes& in) { return ReadBox(static_cast<T&>(b), in); }, bytes};
}

TEST(MetadataBoxes, ReadThenWriteIsByteExact) {
  const RoundTripCase cases[] = {
      Case<cFileTypeBox>("ftyp", Box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "))),
      Case<cFileTypeBox>("ftyp, no list", Box("ftyp", B().fourcc("jpx ").u32(7))),
      Case<cFileTypeBox>("ftyp, three", Box("ftyp", B().fourcc("jpx ").u32(1).fourcc("jpx ")
                                                       .fourcc("jp2 ").fourcc("jpxb"))),
      Case<cXMLBox>("xml", Box("xml ", B().str("<a x='1'/>"))),
      Case<cXMLBox>("xml, empty", Box("xml ", {})),
      Case<cIntellectualPropertyBox>("jp2i", Box("jp2i", B().str("(c) nobody").u8(0))),
      Case<cLabelBox>("lbl", Box("lbl ", B().str("gml.data"))),
      Case<cMPEG7Box>("mp7b", Box("mp7b", B().fill(33, 0xA5))),
      Case<cMediaDataBox>("mdat", Box("mdat", B().fill(5, 0))),
      Case<cAssociationBox>("asoc", Box("asoc", B().raw(Box("lbl ", B().str("n")))
                                                   .raw(Box("xml ", B().str("<x/>"))))),
      Case<cFreeBox>("free", Box("free", B().fill(3, 0xFF))),
      Case<cGraphicTechnologyStandardOutputBox>("gtso", Box("gtso", B().fill(12, 0x11))),
      Case<cUUIDBox>("uuid, 4 data bytes", Box("uuid", B().raw(Id(1)).u32(0xDEADBEEF))),
      Case<cUUIDBox>("uuid, no data", Box("uuid", Id(2))),
      Case<cUUIDListBox>("ulst", Box("ulst", B().u16(2).raw(Id(3)).raw(Id(4)))),
      Case<cUUIDListBox>("ulst, empty", Box("ulst", B().u16(0))),
      Case<cDataEntryURLBox>("url", Box("url ", UrlPayload(std::string("file:///x", 10)))),
      Case<cDataEntryURLBox>("url, no location", Box("url ", B().u8(3).u8(1).u8(2).u8(3))),
      Case<cUUIDINFOBox>("uinf", UinfBox()),
      Case<cDigitalSignatureBox>("chck, no range", Box("chck", B().u8(1).u8(0))),
      Case<cDigitalSignatureBox>("chck, range", Box("chck", B().u8(2).u8(1).u64(0x123456789AULL)
                                                       .u64(77).fill(16, 0x5A))),
      Case<cBinaryFilterBox>("bfil", Box("bfil", B().raw(Id(9)).str("zz"))),
      Case<cDesiredReproductionBox>("drep", Box("drep", Box("gtso", B().fill(6, 0x42)))),
      Case<cROIBox>("roid", Box("roid", RoiPayload())),
      Case<cROIBox>("roid, none", Box("roid", B().u8(0))),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cBox* box = c.make();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(c.read(*box, c.bytes), 1);
    EXPECT_EQ(box->bPresent, 1u);
    int status = 0;
    EXPECT_EQ(WriteOut(*box, &status), c.bytes);
    EXPECT_EQ(status, 1);
    QZ_DELETE(box);
  }
}

// ---- fields ---------------------------------------------------------------------------------

TEST(MetadataBoxes, FileTypeFields) {
  cFileTypeBox ftyp;
  // 14-byte payload: one entry, the last two bytes ignored.
  uint32_t consumed = 0;
  ASSERT_EQ(ReadBox(ftyp, Box("ftyp", B().fourcc("jpx ").u32(3).fourcc("jp2 ").u16(0xABCD)),
                    &consumed),
            1);
  EXPECT_EQ(ftyp.BR, FourCC("jpx "));
  EXPECT_EQ(ftyp.MinV, 3u);
  ASSERT_EQ(ftyp.NCL, 1u);
  EXPECT_EQ(ftyp.CL[0], FourCC("jp2 "));
  EXPECT_TRUE(ftyp.IsCompatible(FourCC("jp2 ")));
  EXPECT_FALSE(ftyp.IsCompatible(FourCC("jpx ")));
  EXPECT_EQ(consumed, 22u);  // the ignored tail is passed over too
}

TEST(MetadataBoxes, UuidListUrlSignatureAndRoiFields) {
  cUUIDINFOBox uinf;
  ASSERT_EQ(ReadBox(uinf, UinfBox()), 1);
  ASSERT_EQ(uinf.list.NU, 2);
  EXPECT_EQ(Bytes(uinf.list.Id(1), uinf.list.Id(1) + 16), Id(0x40));
  EXPECT_EQ(uinf.url.FLAG[2], 1);
  EXPECT_EQ(uinf.url.uLocationSize, 11u);
  EXPECT_STREQ(uinf.url.Location(), "http://a/b");

  cUUIDBox uuid;
  ASSERT_EQ(ReadBox(uuid, Box("uuid", B().raw(Id(1)).u32(0xDEADBEEF))), 1);
  EXPECT_EQ(Bytes(uuid.ID, uuid.ID + 16), Id(1));
  EXPECT_EQ(Bytes(uuid.data.pData, uuid.data.pData + uuid.data.uDataSize),
            Bytes({0xDE, 0xAD, 0xBE, 0xEF}));

  cDigitalSignatureBox chck;
  ASSERT_EQ(ReadBox(chck, Box("chck", B().u8(2).u8(0))), 1);
  EXPECT_EQ(chck.STYP, 2);
  EXPECT_EQ(chck.OFF, 0u);
  EXPECT_EQ(chck.data.uDataSize, 0u);
  ASSERT_EQ(ReadBox(chck, Box("chck", B().u8(2).u8(1).u64(0x100000000ULL).u64(9).u8(0xEE))), 1);
  EXPECT_EQ(chck.PTYP, 1);
  EXPECT_EQ(chck.OFF, 0x100000000ULL);
  EXPECT_EQ(chck.LEN, 9u);
  ASSERT_EQ(chck.data.uDataSize, 1u);
  EXPECT_EQ(chck.data.pData[0], 0xEE);

  cROIBox roid;
  ASSERT_EQ(ReadBox(roid, Box("roid", RoiPayload())), 1);
  ASSERT_EQ(roid.NR, 2);
  EXPECT_EQ(roid.pRegions[0].Rstatic, 1);
  EXPECT_EQ(roid.pRegions[0].Rcp, 7);
  EXPECT_EQ(roid.pRegions[0].Rheight, 40u);
  EXPECT_EQ(roid.pRegions[1].Rtyp, 1);
  EXPECT_EQ(roid.pRegions[1].Rlcx, 0xFFFFFFFFu);
  EXPECT_EQ(roid.pRegions[1].Rlcy, 2u);
}

// An unterminated location followed by other bytes in the same buffer: the string ends
// with the payload.
TEST(MetadataBoxes, UrlLocationStopsAtItsZeroOrThePayloadEnd) {
  cDataEntryURLBox url;
  ASSERT_EQ(ReadBox(url, B().raw(Box("url ", UrlPayload("http://h/p"))).str("TRAILING")), 1);
  EXPECT_EQ(url.uLocationSize, 10u);
  EXPECT_STREQ(url.Location(), "http://h/p");

  ASSERT_EQ(ReadBox(url, Box("url ", UrlPayload(std::string("ab\0cd", 5)))), 1);
  EXPECT_EQ(url.uLocationSize, 5u);
  EXPECT_STREQ(url.Location(), "ab");
}

// ---- hostile and short payloads ------------------------------------------------------------

struct BadCase {
  const char* name;
  std::function<int(const Bytes&, uint32_t*)> read;  // status; bPresent out
  Bytes bytes;
  int status;
  int64_t maxAlloc;  // bytes the Read may allocate at its peak
};

int64_t LiveBytes() {
  QZK_STATS stats{};
  QzK_GetStats(&stats);
  return stats.liveBytes;
}

// A failed read keeps no array: the box holds nothing more than before it.
template <class T>
std::function<int(const Bytes&, uint32_t*)> Reader() {
  return [](const Bytes& in, uint32_t* present) {
    T box;
    const int64_t before = LiveBytes();
    int status = ReadBox(box, in);
    *present = box.bPresent;
    if (status != 1) {
      EXPECT_EQ(before, LiveBytes());
    }
    return status;
  };
}

// A header claiming `claimed` payload bytes in front of `held` bytes.
Bytes Lying(const char* type, uint32_t claimed, const Bytes& held) {
  return B().u32(claimed + 8).fourcc(type).raw(held);
}

TEST(MetadataBoxes, HostileLengthsFailWithoutAllocating) {
  const BadCase cases[] = {
      {"ftyp under 8 bytes", Reader<cFileTypeBox>(), Box("ftyp", B().u32(1)), -7, 0},
      {"ftyp, payload not held", Reader<cFileTypeBox>(),
       Lying("ftyp", 0x7FFFFFF0, B().fourcc("jp2 ").u32(0).fourcc("jp2 ")), -7, 0},
      {"xml, payload not held", Reader<cXMLBox>(), Lying("xml ", 1000000, B().str("<a/>")), -7, 0},
      {"uuid under 16 bytes", Reader<cUUIDBox>(), Box("uuid", B().fill(10)), -7, 0},
      {"uuid, payload not held", Reader<cUUIDBox>(), Lying("uuid", 0xFFFFFF00, Id(1)), -7, 0},
      {"ulst NU 2, one id", Reader<cUUIDListBox>(), Box("ulst", B().u16(2).raw(Id(1))), -7, 0},
      {"ulst NU 65535", Reader<cUUIDListBox>(), Box("ulst", B().u16(0xFFFF).raw(Id(1))), -7, 0},
      {"ulst, trailing bytes", Reader<cUUIDListBox>(), Box("ulst", B().u16(1).raw(Id(1)).u8(0)),
       -7, 16},
      {"ulst, empty payload", Reader<cUUIDListBox>(), Box("ulst", {}), -7, 0},
      {"url under 4 bytes", Reader<cDataEntryURLBox>(), Box("url ", B().u8(0).u16(0)), -7, 0},
      {"url, payload not held", Reader<cDataEntryURLBox>(),
       Lying("url ", 500000, UrlPayload("http://x")), -7, 0},
      {"chck empty", Reader<cDigitalSignatureBox>(), Box("chck", {}), -7, 0},
      {"chck range cut", Reader<cDigitalSignatureBox>(), Box("chck", B().u8(0).u8(1).u64(1)), -7,
       0},
      {"bfil under 16", Reader<cBinaryFilterBox>(), Box("bfil", B().fill(15)), -7, 0},
      {"roid NR 2, 40 bytes", Reader<cROIBox>(), Box("roid", B().raw(RoiPayload()).u8(0)), -7,
       2 * int64_t(sizeof(sROIRegion))},
      {"roid NR 200, one region", Reader<cROIBox>(), Box("roid", B().u8(200).fill(19)), -7, 0},
      {"roid empty", Reader<cROIBox>(), Box("roid", {}), -7, 0},
      {"uinf, lying ulst", Reader<cUUIDINFOBox>(),
       Box("uinf", Box("ulst", B().u16(40000).raw(Id(1)))), -7, 0},
      {"uinf, child past its end", Reader<cUUIDINFOBox>(),
       B().u32(8 + 8).fourcc("uinf").raw(Box("url ", UrlPayload("http://long/location"))), -7, 0},
      {"uinf, 4 bytes left", Reader<cUUIDINFOBox>(),
       Box("uinf", B().raw(Box("ulst", B().u16(0))).u32(0)), -7, 0},
      {"drep, gtso past its end", Reader<cDesiredReproductionBox>(),
       B().u32(8 + 8).fourcc("drep").raw(Box("gtso", B().fill(64, 1))), -7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t present = 1;
    int status = 0;
    int64_t grown = PeakGrowth([&] { status = c.read(c.bytes, &present); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(present, 0u);
    // The box object lives on the stack; only its arrays are counted.
    // The reader's buffer holds a copy of the fixture.
    EXPECT_LE(grown, c.maxAlloc + int64_t(c.bytes.size()));
  }
}

// Allocation failures leave the box absent with -1.
TEST(MetadataBoxes, AllocationFailureLeavesBoxAbsent) {
  cXMLBox xml;
  cFileTypeBox ftyp;
  cROIBox roid;
  Bytes xmlBytes = Box("xml ", B().str("<a/>"));
  Bytes ftypBytes = Box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "));
  Bytes roidBytes = Box("roid", RoiPayload());
  // Build the readers first so the failing allocation is the box's own.
  Source a(xmlBytes), b(ftypBytes), c(roidBytes);
  uint32_t l, t, p;
  uint64_t x;
  a.reader.ReadBoxHeader(&l, &t, &x, &p);
  QzK_FailAllocationAfter(1);
  EXPECT_EQ(xml.Read(a.reader, p), -1);
  b.reader.ReadBoxHeader(&l, &t, &x, &p);
  QzK_FailAllocationAfter(1);
  EXPECT_EQ(ftyp.Read(b.reader, p), -1);
  c.reader.ReadBoxHeader(&l, &t, &x, &p);
  QzK_FailAllocationAfter(1);
  EXPECT_EQ(roid.Read(c.reader, p), -1);
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(xml.bPresent + ftyp.bPresent + roid.bPresent, 0u);
}

// ---- superboxes --------------------------------------------------------------------------------

TEST(MetadataBoxes, UuidInfoWalk) {
  // A second ulst is skipped, an unknown child too; the first list wins.
  Bytes ulst1 = Box("ulst", B().u16(1).raw(Id(1)));
  Bytes ulst2 = Box("ulst", B().u16(1).raw(Id(2)));
  Bytes url = Box("url ", UrlPayload("u"));
  cUUIDINFOBox uinf;
  ASSERT_EQ(ReadBox(uinf, Box("uinf", B().raw(ulst1).raw(Box("junk", B().u8(1))).raw(ulst2)
                                          .raw(url))),
            1);
  EXPECT_EQ(Bytes(uinf.list.Id(0), uinf.list.Id(0) + 16), Id(1));
  int status = 0;
  EXPECT_EQ(WriteOut(uinf, &status), Box("uinf", B().raw(ulst1).raw(url)));

  // Without a URL the box reads as present and refuses to be written.
  ASSERT_EQ(ReadBox(uinf, Box("uinf", ulst1)), 1);
  EXPECT_EQ(uinf.bPresent, 1u);
  EXPECT_TRUE(WriteOut(uinf, &status).empty());
  EXPECT_EQ(status, -30);

  // An unknown last child of LBox 0 runs to the end of the data: success.
  ASSERT_EQ(ReadBox(uinf, Box("uinf", B().raw(ulst1).raw(url).u32(0).fourcc("junk").u16(7))), 1);
  EXPECT_EQ(uinf.url.bPresent, 1u);

  // An empty superbox is present with no children.
  ASSERT_EQ(ReadBox(uinf, Box("uinf", {})), 1);
  EXPECT_EQ(uinf.list.bPresent + uinf.url.bPresent, 0u);

  // A failing child ends the walk; the box is absent.
  EXPECT_EQ(ReadBox(uinf, Box("uinf", B().raw(Box("ulst", B().u16(3))).raw(url))), -7);
  EXPECT_EQ(uinf.bPresent, 0u);
}

TEST(MetadataBoxes, DesiredReproductionWalkAndWrite) {
  cDesiredReproductionBox drep;
  Bytes gtso = Box("gtso", B().fill(4, 9));
  // An empty unknown child (LBox 8) is skipped without swallowing the children after it;
  // a second gtso is skipped.
  ASSERT_EQ(ReadBox(drep, Box("drep", B().raw(Box("free", {})).raw(gtso)
                                          .raw(Box("gtso", B().fill(2, 1))))),
            1);
  EXPECT_EQ(drep.gtso.Size(), 4u);
  int status = 0;
  EXPECT_EQ(WriteOut(drep, &status), Box("drep", gtso));

  // Written regardless of its own flag; an absent profile is left out.
  drep.Reset();
  EXPECT_EQ(WriteOut(drep, &status), Box("drep", {}));
  EXPECT_EQ(status, 1);

  ASSERT_EQ(drep.Build("\x01\x02", 2), 1);
  EXPECT_EQ(drep.bPresent, 0u);
  EXPECT_EQ(WriteOut(drep, &status), Box("drep", Box("gtso", B().u8(1).u8(2))));
}

// ---- absent boxes, Reset, setters ------------------------------------------------------------

template <class T>
void ExpectResetToAbsent(const Bytes& bytes, int absentWrite) {
  T box;
  ASSERT_EQ(ReadBox(box, bytes), 1);
  QZK_STATS held{};
  QzK_GetStats(&held);
  box.Reset();
  QZK_STATS after{};
  QzK_GetStats(&after);
  EXPECT_EQ(box.bPresent, 0u);
  EXPECT_LT(after.liveBlocks, held.liveBlocks) << "Reset keeps the payload arrays";
  int status = 0;
  EXPECT_TRUE(WriteOut(box, &status).empty());
  EXPECT_EQ(status, absentWrite);
}

TEST(MetadataBoxes, ResetReturnsToAbsentAndEmpty) {
  ExpectResetToAbsent<cFileTypeBox>(Box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 ")), -30);
  ExpectResetToAbsent<cUUIDINFOBox>(UinfBox(), -30);
  ExpectResetToAbsent<cXMLBox>(Box("xml ", B().str("<a/>")), -536);
  ExpectResetToAbsent<cUUIDBox>(Box("uuid", B().raw(Id(1)).u8(1)), -536);
  ExpectResetToAbsent<cUUIDListBox>(Box("ulst", B().u16(1).raw(Id(1))), -536);
  ExpectResetToAbsent<cDataEntryURLBox>(Box("url ", UrlPayload("x")), -536);
  ExpectResetToAbsent<cDigitalSignatureBox>(Box("chck", B().u8(0).u8(0).u8(5)), -536);
  ExpectResetToAbsent<cBinaryFilterBox>(Box("bfil", B().raw(Id(1)).u8(1)), -536);
  ExpectResetToAbsent<cROIBox>(Box("roid", RoiPayload()), -536);

  cFileTypeBox ftyp;
  ASSERT_EQ(ReadBox(ftyp, Box("ftyp", B().fourcc("jp2 ").u32(5).fourcc("jp2 "))), 1);
  ftyp.Reset();
  EXPECT_EQ(ftyp.BR + ftyp.MinV + ftyp.NCL, 0u);
  EXPECT_EQ(ftyp.CL, nullptr);
}

TEST(MetadataBoxes, SettersWriteTheExpectedBoxes) {
  int status = 0;
  cFileTypeBox ftyp;
  const uint32_t jp2 = FourCC("jp2 ");
  ASSERT_EQ(ftyp.Build(jp2, 0, &jp2, 1), 1);
  EXPECT_EQ(WriteOut(ftyp, &status), Box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 ")));

  cUUIDINFOBox uinf;
  Bytes ids = B().raw(Id(0x10)).raw(Id(0x40));
  const uint8_t flags[3] = {0, 0, 1};
  ASSERT_EQ(uinf.Build(2, ids.data(), 0, flags, "http://a/b", 11), 1);
  EXPECT_EQ(WriteOut(uinf, &status), UinfBox());
  // An empty location is allowed.
  ASSERT_EQ(uinf.Build(0, nullptr, 0, flags, nullptr, 0), 1);
  EXPECT_EQ(WriteOut(uinf, &status),
            Box("uinf", B().raw(Box("ulst", B().u16(0))).raw(Box("url ", B().u8(0).u8(0).u8(0).u8(1)))));
  EXPECT_STREQ(uinf.url.Location(), "");

  cDigitalSignatureBox chck;
  ASSERT_EQ(chck.Build(1, 0, 99, 99, "sig", 3), 1);  // no range stored with PTYP 0
  EXPECT_EQ(WriteOut(chck, &status), Box("chck", B().u8(1).u8(0).str("sig")));

  cROIBox roid;
  sROIRegion r{1, 0, 7, 10, 20, 30, 40};
  ASSERT_EQ(roid.Build(&r, 1), 1);
  EXPECT_EQ(WriteOut(roid, &status),
            Box("roid", B().u8(1).u8(1).u8(0).u8(7).u32(10).u32(20).u32(30).u32(40)));

  cXMLBox xml;
  ASSERT_EQ(xml.Build(nullptr, 0), 1);
  EXPECT_EQ(WriteOut(xml, &status), Box("xml ", {}));
  EXPECT_EQ(xml.Build(nullptr, 4), -814);
  EXPECT_EQ(xml.bPresent, 0u);

  QzK_FailAllocationAfter(1);
  EXPECT_EQ(xml.Build("abc", 3), -1);
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(xml.bPresent, 0u);
}

// A count or size set on a present box without its array: refused, nothing written.
TEST(MetadataBoxes, CountsWithoutTheirArraysRefuseToWrite) {
  cFileTypeBox ftyp;
  ftyp.NCL = 2;
  cXMLBox xml;
  xml.payload.uDataSize = 4;
  cGraphicTechnologyStandardOutputBox gtso;
  gtso.payload.uDataSize = 1;
  cUUIDBox uuid;
  uuid.data.uDataSize = 3;
  cUUIDListBox ulst;
  ulst.NU = 2;
  cDataEntryURLBox url;
  url.uLocationSize = 9;
  cDigitalSignatureBox chck;
  chck.data.uDataSize = 5;
  cBinaryFilterBox bfil;
  bfil.data.uDataSize = 5;
  cROIBox roid;
  roid.NR = 1;
  cBox* const boxes[] = {&ftyp, &xml, &gtso, &uuid, &ulst, &url, &chck, &bfil, &roid};
  for (cBox* box : boxes) {
    box->bPresent = 1;
    int status = 0;
    EXPECT_TRUE(WriteOut(*box, &status).empty());
    EXPECT_EQ(status, -536);
  }
  // Nothing was allocated: the sizes go back to 0 so the destructors free nothing.
  xml.payload.uDataSize = gtso.payload.uDataSize = 0;
  uuid.data.uDataSize = chck.data.uDataSize = bfil.data.uDataSize = 0;
}

// A sink that cannot grow: the box writer reports the sink's failure.
TEST(MetadataBoxes, WriteReportsASinkThatCannotGrow) {
  cXMLBox xml;
  ASSERT_EQ(xml.Build("<a/>", 4), 1);
  cBuffer sink;
  cWriterEngine writer;
  writer.target = &sink;
  QzK_FailAllocationAfter(1);
  EXPECT_EQ(xml.Write(writer), -1);
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(sink.status, -1);
  writer.target = nullptr;
}

}  // namespace
}  // namespace qz
