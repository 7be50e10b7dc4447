// The file information of JPX files: the box tables, the layers the header boxes describe
// with their bits per pixel, and one box of every JPX kind read alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "jpxinfo_support.h"

namespace {

using namespace jpxit;
using jp2t::Entries;
using jp2t::Handle;
using jp2t::Info;

// Id bytes written by EveryKind into its uuid box, its bfil box and the UUID list of its uinf box.
// ReadBoxOfEveryKind compares all three against this array, so it has to stay 16 bytes long.
const uint8_t kId[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Information of a file, through the file form or the memory form.
int Describe(HJP2FILEFORMAT h, const Bytes& file, bool memory, QZ_JP2_FILEINFO* info) {
  // The memory form gets the bytes as they are. The file form writes them to a temporary file
  // first, which has to exist for the whole call below. Both forms hand back the API's status
  // unchanged, so one table of expected statuses serves both.
  if (memory) return Qz_Jp2GetFileInfoMemory(h, file.data(), file.size(), info);
  qzt::TempFile f(".jpx");
  f.Write(file);
  return Qz_Jp2GetFileInfo(h, f.c(), info);
}

// One layer as a plain value, so that expected layers can be written as braces and compared whole.
// It owns its list of codestreams, while QZ_JP2_FRAME_INFO only points at its list. Adding a
// constructor would take away the brace form the case tables rely on.
struct Frame {
  uint32_t width, height, bpp;
  std::vector<uint32_t> codestreams;
  bool operator==(const Frame& o) const {
    // The order of the codestreams counts: a layer registering {2, 0} differs from one registering
    // {0, 2}.
    return width == o.width && height == o.height && bpp == o.bpp && codestreams == o.codestreams;
  }
};
// GoogleTest prints a Frame with this when a comparison fails; without it the message would show
// raw bytes. A 30x20 grey layer of codestream 0 reads {30x20, 8 bpp, [0 ]}.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
  os << "{" << f.width << "x" << f.height << ", " << f.bpp << " bpp, [";
  for (uint32_t c : f.codestreams) os << c << " ";
  return os << "]}";
}
// Copies the layers out of the information. With uFrameCount 0 the loop does not touch pFrames and
// the result is empty, which is what the cases with a failing status expect.
std::vector<Frame> Frames(const QZ_JP2_FILEINFO& info) {
  std::vector<Frame> out;
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    EXPECT_EQ(f.uStructSize, sizeof(QZ_JP2_FRAME_INFO));
    // The two pointers bound the list, so a count of 0 gives an empty vector. That is the layer
    // whose registration names no codestream.
    out.push_back({f.uWidth, f.uHeight, f.uBitsPerPixel,
                   std::vector<uint32_t>(f.pCodestreams, f.pCodestreams + f.uCodestreamCount)});
  }
  return out;
}

// ---- a file of every recorded kind ----------------------------------------------------

struct EveryKind {
  // Declared before the indices because the constructor fills it first and then keeps what each
  // Add returns. An index is a position in f.at, not an offset in the file.
  JpxFile f;
  size_t rreq, jp2hNoColr, jp2h, jp2hAgain, dtbl, dtbl2, jpch, jpchEmpty, jplhEmpty, xml,
      xmlEmpty, free, mp7b, mdat, chck, bfil, uuid, jp2i, jp2i2, uinf, asoc, drep, drep2, comp,
      comp2, jp2c, ftbl, unknown, xmlLong, jp2cToEnd;
  // The calls stand in file order and the order matters. The jp2h without a colour box precedes
  // the one with it, the repeated boxes follow the first of their kind, and jp2c precedes the ftbl
  // that points into it. Boxes may be added anywhere before the last call, but a new box changes
  // the tables that TablesOfEveryKind expects.
  EveryKind() {
    rreq = f.Add("rreq", B().u8(1).u8(0x80).u8(0x40).u16(0).u16(0));
    // An image header without a colr box, so this jp2h does not end the search for the default
    // headers. It is expected in the Headers table together with the next one.
    jp2hNoColr = f.Add(jp2t::Jp2h({Ihdr(3, 3, 1, 8)}));
    jp2h = f.Add(jp2t::Jp2h({Ihdr(40, 30, 3, 8), Colr()}));
    // Comes after a jp2h that already has its colr box, so it is expected in no table. Its 99x99
    // size sets it apart from the header before it.
    jp2hAgain = f.Add(jp2t::Jp2h({Ihdr(99, 99, 1, 8), Colr()}));
    // One entry: a url box of a 4-byte zero field and a location closed by a zero byte. The second
    // dtbl, with a count of 0, is there to show that just the first is recorded.
    dtbl = f.Add("dtbl", B().u16(1).box("url ", B().u32(0).str("file:///x").u8(0)));
    dtbl2 = f.Add("dtbl", B().u16(0));
    // The first jpch belongs to codestream 0. Its 6x5 size overrides the 40x30 of the default
    // header in the one layer this file describes.
    jpch = f.Add(Jpch({Ihdr(6, 5, 1, 8)}));
    jpchEmpty = f.Empty("jpch");
    jplhEmpty = f.Empty("jplh");
    xml = f.Add("xml ", B().str("<a/>"));
    xmlEmpty = f.Empty("xml ");
    free = f.Add("free", B().fill(3, 0));
    mp7b = f.Add("mp7b", B().str("<Mpeg7/>"));
    mdat = f.Add("mdat", B().str("media"));
    // Two type bytes of 1, the offset 12, the length 34, then the signature data. Offset and
    // length differ so that a reader swapping them would be caught.
    chck = f.Add("chck", B().u8(1).u8(1).u64(12).u64(34).str("sig"));
    bfil = f.Add("bfil", B().raw(Bytes(kId, kId + 16)).str("filtered"));
    uuid = f.Add("uuid", B().raw(Bytes(kId, kId + 16)).str("vendor"));
    jp2i = f.Add("jp2i", B().str("rights"));
    jp2i2 = f.Add("jp2i", B().str("later"));
    // A list of one id followed by the URL. Both children are parsed when the box is read alone,
    // while the tables record just the outer box.
    uinf = f.Add("uinf", B().box("ulst", B().u16(1).raw(Bytes(kId, kId + 16)))
                            .box("url ", B().u32(0).str("http://x/").u8(0)));
    asoc = f.Add("asoc", B().box("lbl ", B().str("gml.data")).box("xml ", B().str("<g/>")));
    drep = f.Add("drep", B().box("gtso", B().str("icc")));
    drep2 = f.Add("drep", B().box("gtso", B().str("other")));
    // The options hold the height 30 before the width 40. The instruction set holds a tick of 5
    // and one instruction whose last two words are the width 40 and the height 30, so the two
    // boxes store the pair in opposite orders.
    comp = f.Add("comp", B().box("copt", B().u32(30).u32(40).u8(0))
                            .box("inst", B().u16(3).u16(0).u32(5).u32(1).u32(2).u32(40).u32(30)));
    comp2 = f.Add("comp", B().box("copt", B().u32(1).u32(1).u8(0)));
    jp2c = f.Add(Jp2c(40));
    // A list of one fragment: the offset of the jp2c payload, its 40 bytes, and data reference 0,
    // which means this same file. It reads f.at[jp2c], so that box has to be added earlier.
    ftbl = f.Add("ftbl", B().box("flst", B().u16(1).u64(f.at[jp2c].dataOffset).u32(40).u16(0)));
    unknown = f.Add("abcd", B().str("unknown"));
    // A 16-byte header and 7 bytes of text, 23 bytes in all. It is the third XML box, index 2 when
    // read alone.
    xmlLong = f.Long("xml ", B().str("<long/>"));
    // Has to stay the last call: LBox 0 makes this box run to the end of the file, and a box added
    // after it would become part of its payload.
    jp2cToEnd = f.ToEnd("jp2c", Bytes(25, 0x66));
  }
  // Turns a kept index into the place of its box, so k[k.xml] is the table entry expected for the
  // first XML box.
  Loc operator[](size_t i) const { return f.at[i]; }
};

// The parameter picks the form of the API: false goes through a file, true through memory. Each
// TEST_P below therefore runs twice with the same expectations.
class JpxInfo : public ::testing::TestWithParam<bool> {};

TEST_P(JpxInfo, TablesOfEveryKind) {
  EveryKind k;
  Handle h;
  Info info(h);
  ASSERT_EQ(Describe(h, k.f.bytes, GetParam(), &info.i), 1);
  EXPECT_EQ(info->uFormat, uint32_t(JP2_FORMAT_JPX));
  // Header boxes: the jp2h boxes up to the first with a colr box; every rreq,
  // jpch and jplh, empty ones too.
  EXPECT_EQ(Entries(info->Headers),
            (std::vector<Loc>{k.f.HeadEntry(), k[k.rreq], k[k.jp2hNoColr], k[k.jp2h], k[k.jpch],
                              k[k.jpchEmpty], k[k.jplhEmpty]}));
  // Of the repeated kinds dtbl, jp2i, drep and comp just the first box is expected in the table,
  // though the file holds two of each. XML boxes, by contrast, are all listed.
  EXPECT_EQ(Entries(info->DataReferences), (std::vector<Loc>{k[k.dtbl]}));
  // An empty box is empty: it neither runs to the end of the file nor hides what follows.
  EXPECT_EQ(Entries(info->Xml), (std::vector<Loc>{k[k.xml], k[k.xmlEmpty], k[k.xmlLong]}));
  // These two check the fixture itself: LBox is exactly the size of the header, which leaves no
  // payload.
  EXPECT_EQ(k[k.xmlEmpty].boxLength, 8u);
  EXPECT_EQ(k[k.xmlEmpty].dataLength, 0u);
  EXPECT_EQ(Entries(info->Free), (std::vector<Loc>{k[k.free]}));
  EXPECT_EQ(Entries(info->Mpeg7), (std::vector<Loc>{k[k.mp7b]}));
  EXPECT_EQ(Entries(info->MediaData), (std::vector<Loc>{k[k.mdat]}));
  EXPECT_EQ(Entries(info->Signatures), (std::vector<Loc>{k[k.chck]}));
  EXPECT_EQ(Entries(info->BinaryFilters), (std::vector<Loc>{k[k.bfil]}));
  EXPECT_EQ(Entries(info->Uuids), (std::vector<Loc>{k[k.uuid]}));
  EXPECT_EQ(Entries(info->Ipr), (std::vector<Loc>{k[k.jp2i]}));
  EXPECT_EQ(Entries(info->UuidInfos), (std::vector<Loc>{k[k.uinf]}));
  EXPECT_EQ(Entries(info->Associations), (std::vector<Loc>{k[k.asoc]}));
  EXPECT_EQ(Entries(info->DesiredReproductions), (std::vector<Loc>{k[k.drep]}));
  EXPECT_EQ(Entries(info->Compositions), (std::vector<Loc>{k[k.comp]}));
  // The last codestream runs to the end of the file: 25 bytes after its 8-byte header.
  const Loc toEnd = k[k.jp2cToEnd];
  EXPECT_EQ(toEnd.boxLength, 33u);
  EXPECT_EQ(toEnd.dataLength, 25u);
  // The codestream table keeps file order and takes fragment tables as codestreams too. The ftbl
  // lies between the two jp2c boxes, so its entry stands in the middle here and once more in its
  // own table.
  EXPECT_EQ(Entries(info->Codestreams), (std::vector<Loc>{k[k.jp2c], k[k.ftbl], toEnd}));
  EXPECT_EQ(Entries(info->FragmentTables), (std::vector<Loc>{k[k.ftbl]}));
  // The empty jplh is a layer of the file's defaults on codestream 0, whose jpch sizes it.
  EXPECT_EQ(Frames(info.i), (std::vector<Frame>{{6, 5, 8, {0}}}));
}

TEST_P(JpxInfo, LengthsOfTheHeaderForms) {
  JpxFile f;
  f.Add(jp2t::Jp2h({Ihdr(8, 8, 1, 8), Colr()}));
  // XLBox 1000 with LBox 1: 984 bytes of payload after the 16-byte header.
  const size_t xml = f.Long("xml ", Bytes(984, 'x'));
  // An empty box in the XLBox form.
  const size_t empty = f.Add(B().u32(1).fourcc("free").u64(16), 16);
  // 8 bytes of header and 7 of payload make the 15 checked below, although LBox itself holds 0.
  // The recorded length is the real extent, not the stored field.
  const size_t cs = f.ToEnd("jp2c", Bytes(7, 1));
  Handle h;
  Info info(h);
  ASSERT_EQ(Describe(h, f.bytes, GetParam(), &info.i), 1);
  EXPECT_EQ(Entries(info->Xml), (std::vector<Loc>{f.at[xml]}));
  EXPECT_EQ(f.at[xml].boxLength, 1000u);
  EXPECT_EQ(f.at[xml].dataLength, 984u);
  // The payload starts 16 bytes in, right behind the long header, and has length 0. Taking the
  // header as 8 bytes would give the wrong data offset and 8 bytes of payload.
  EXPECT_EQ(Entries(info->Free), (std::vector<Loc>{{f.at[empty].boxOffset, 16, f.at[empty].boxOffset + 16, 0}}));
  EXPECT_EQ(Entries(info->Codestreams), (std::vector<Loc>{f.at[cs]}));
  EXPECT_EQ(f.at[cs].boxLength, 15u);

  // A fragment table running to the end of the file has the same entry in both tables:
  // its length is what it holds.
  JpxFile g;
  g.Add(jp2t::Jp2h({Ihdr(8, 8, 1, 8), Colr()}));
  // ToEnd writes LBox 0, so this ftbl has to be the last box of g.
  const size_t ftbl = g.ToEnd("ftbl", qzt::Box("flst", B().u16(1).u64(0).u32(4).u16(0)));
  Info again(h);
  ASSERT_EQ(Describe(h, g.bytes, GetParam(), &again.i), 1);
  // The ftbl header, the flst header, and the 16 bytes of the list: 2 for the count, 8 for the
  // offset, 4 for the length and 2 for the data reference.
  EXPECT_EQ(g.at[ftbl].boxLength, 8u + 8u + 16u);
  EXPECT_EQ(Entries(again->Codestreams), (std::vector<Loc>{g.at[ftbl]}));
  EXPECT_EQ(Entries(again->FragmentTables), (std::vector<Loc>{g.at[ftbl]}));
}

// ---- layers --------------------------------------------------------------------------

struct LayerCase {
  // Shown by SCOPED_TRACE when a case fails, so the names have to tell the cases apart.
  const char* name;
  // What follows the signature and file type boxes, in file order. Each entry has to be one whole
  // box with an 8-byte header, because Layers appends it with Add's default and looks for its type
  // at byte 4.
  std::vector<Bytes> boxes;
  std::vector<Frame> frames;
  // Left out where the description succeeds. The cases with an error status list no frames.
  int status = 1;
};

// A default header with its colr box. That box matters beyond its colour: with it a codestream
// without a jpch still becomes a layer of the default size, and without it such a codestream is
// left out. Extra children such as bpcc or cdef go after the first two.
Bytes Jp2hOf(uint32_t w, uint32_t h, uint16_t nc, uint8_t bits, std::vector<Bytes> more = {}) {
  std::vector<Bytes> children = {Ihdr(w, h, nc, bits), Colr()};
  children.insert(children.end(), more.begin(), more.end());
  return jp2t::Jp2h(children);
}

const std::vector<LayerCase>& LayerCases() {
  using jp2t::Bpcc;
  using jp2t::Cdef;
  static const std::vector<LayerCase> cases = {
      {"two codestreams, no jplh: sizes from jp2h",
       {Jp2hOf(30, 20, 1, 8), Jp2c(), Jp2c()},
       {{30, 20, 8, {0}}, {30, 20, 8, {1}}}},
      {"a jpch sizes its own codestream",
       {Jp2hOf(30, 20, 1, 8), Jp2c(), Jpch({Ihdr(7, 9, 3, 8)}), Jp2c()},
       {{7, 9, 24, {0}}, {30, 20, 8, {1}}}},
      {"an empty jpch keeps its place",
       {Jp2hOf(30, 20, 1, 8), qzt::B().u32(8).fourcc("jpch"), Jpch({Ihdr(7, 9, 3, 8)}), Jp2c(), Jp2c()},
       {{30, 20, 8, {0}}, {7, 9, 24, {1}}}},
      // No jplh and no default colr box: the read builds no layer, so there is none.
      {"three jpch, two codestreams, no colr",
       {jp2t::Jp2h({Ihdr(30, 20, 1, 8)}), Jpch({Ihdr(1, 2, 1, 8)}), Jpch({Ihdr(3, 4, 1, 8)}),
        Jpch({Ihdr(5, 6, 1, 8)}), Jp2c(), Jp2c()},
       {}},
      {"one jpch, two codestreams, no colr",
       {jp2t::Jp2h({Ihdr(30, 20, 1, 8)}), Jpch({Ihdr(1, 2, 1, 8)}), Jp2c(), Jp2c()},
       {}},
      {"no codestream", {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(1, 2, 1, 8)})}, {}},
      // The frames' lists share one block: the first layer's is empty. The read cannot
      // build a layer of no codestream: 0 bits per pixel.
      {"a registration of no codestream, then one of one",
       {Jp2hOf(30, 20, 1, 8), Jplh({Creg(8, 8, {})}), Jplh({Creg(30, 20, {0})}), Jp2c()},
       {{8, 8, 0, {}}, {30, 20, 8, {0}}}},
      // Bits per pixel of one codestream.
      {"grey 12", {Jp2hOf(4, 4, 1, 12), Jp2c()}, {{4, 4, 12, {0}}}},
      {"grey 16", {Jp2hOf(4, 4, 1, 16), Jp2c()}, {{4, 4, 16, {0}}}},
      {"four 16-bit components", {Jp2hOf(4, 4, 4, 16), Jp2c()}, {{4, 4, 64, {0}}}},
      // The read keeps the decoder's four-channel form of two components.
      {"two components", {Jp2hOf(4, 4, 2, 8), Jp2c()}, {{4, 4, 32, {0}}}},
      {"bpcc 8, 16, 8", {Jp2hOf(4, 4, 3, 8, {Bpcc({7, 15, 7})}), Jp2c()}, {{4, 4, 48, {0}}}},
      {"rgba by cdef",
       {Jp2hOf(4, 4, 4, 8, {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})}), Jp2c()},
       {{4, 4, 32, {0}}}},
      {"grey and the opacity of colour 1",
       {Jp2hOf(4, 4, 2, 8, {Cdef({{0, 0, 1}, {1, 1, 1}})}), Jp2c()},
       {{4, 4, 8, {0}}}},
      {"four colours of 12 bits",
       {Jp2hOf(4, 4, 4, 12, {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}})}), Jp2c()},
       {{4, 4, 64, {0}}}},
      // Layer headers without registration: layer i is codestream i.
      {"jplh pairs with codestream i",
       {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(7, 9, 3, 8)}), Jpch({Ihdr(5, 6, 1, 8)}),
        Jplh({Cgrp()}), Jplh({Cgrp()}), Jp2c(), Jp2c()},
       {{7, 9, 24, {0}}, {5, 6, 8, {1}}}},
      // An empty jplh is a layer of the defaults; the next one stays with codestream 1.
      {"an empty jplh keeps its place",
       {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(7, 9, 3, 8)}), Jpch({Ihdr(5, 6, 1, 8)}),
        qzt::B().u32(8).fourcc("jplh"), Jplh({Cgrp()}), Jp2c(), Jp2c()},
       {{7, 9, 24, {0}}, {5, 6, 8, {1}}}},
      {"more jplh than codestreams",
       {Jp2hOf(30, 20, 1, 8), Jplh({Cgrp()}), Jplh({Cgrp()}), Jplh({Cgrp()}), Jp2c(), Jp2c()},
       {{30, 20, 8, {0}}, {30, 20, 8, {1}}}},
      // An unregistered layer is described with the channel definition its read takes:
      // its own, else the default.
      {"the layer's own cdef",
       {Jp2hOf(4, 4, 2, 8), Jplh({Cgrp(), Cdef({{0, 0, 1}, {1, 1, 0}})}), Jp2c()},
       {{4, 4, 32, {0}}}},
      {"the default cdef",
       {Jp2hOf(4, 4, 2, 8, {Cdef({{0, 0, 1}, {1, 1, 0}})}), Jplh({Cgrp()}), Jp2c()},
       {{4, 4, 32, {0}}}},
      // Registered layers.
      {"three grey codestreams",
       {Jp2hOf(30, 20, 1, 8), Jplh({Cgrp(), Creg(30, 20, {0, 1, 2})}), Jp2c(), Jp2c(), Jp2c()},
       {{30, 20, 24, {0, 1, 2}}}},
      {"three grey codestreams, colours 1 to 3",
       {Jp2hOf(30, 20, 1, 8),
        Jplh({Cgrp(), Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}), Creg(30, 20, {0, 1, 2})}), Jp2c(),
        Jp2c(), Jp2c()},
       {{30, 20, 24, {0, 1, 2}}}},
      // A grid more than twice what its codestreams cover is refused by the read.
      {"a grid beyond its codestreams",
       {Jp2hOf(30, 20, 1, 8), Jplh({Cgrp(), Creg(64, 48, {0, 1, 2})}), Jp2c(), Jp2c(), Jp2c()},
       {{64, 48, 0, {0, 1, 2}}}},
      {"one palette codestream",
       {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(30, 20, 1, 8), Pclr(3), Cmap({0, 0, 0})}),
        Jplh({Cgrp(), Creg(30, 20, {0})}), Jp2c()},
       {{30, 20, 8, {0}}}},
      {"palette indexed by a 16-bit component",
       {Jp2hOf(30, 20, 1, 8),
        Jpch({Ihdr(30, 20, 4, 8), jp2t::Bpcc({7, 7, 7, 15}), Pclr(3), Cmap({3, 3, 3})}),
        Jplh({Cgrp(), Creg(30, 20, {0})}), Jp2c()},
       {{30, 20, 24, {0}}}},
      {"palette columns of two components",
       {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(30, 20, 2, 8), Pclr(3), Cmap({0, 1, 0})}),
        Jplh({Cgrp(), Creg(30, 20, {0})}), Jp2c()},
       {{30, 20, 24, {0}}}},
      // The opacity goes to a plane of its own; the image is the grey.
      {"grey and an opacity codestream",
       {Jp2hOf(30, 20, 1, 8), Jplh({Cgrp(), Cdef({{0, 0, 1}, {1, 1, 1}}), Creg(30, 20, {0, 1})}),
        Jp2c(), Jp2c()},
       {{30, 20, 8, {0, 1}}}},
      {"colours and a whole-layer opacity",
       {Jp2hOf(30, 20, 3, 16),
        Jplh({Cgrp(), Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}), Creg(30, 20, {0, 1})}),
        Jpch({Ihdr(30, 20, 3, 16)}), Jpch({Ihdr(30, 20, 1, 8)}), Jp2c(), Jp2c()},
       {{30, 20, 64, {0, 1}}}},
      {"one 12-bit grey codestream", {Jp2hOf(30, 20, 1, 12), Jplh({Creg(30, 20, {0})}), Jp2c()},
       {{30, 20, 12, {0}}}},
      {"the deepest colour decides",
       {Jp2hOf(30, 20, 1, 8), Jpch({Ihdr(30, 20, 1, 16)}), Jplh({Creg(9, 9, {0, 1})}), Jp2c(), Jp2c()},
       {{9, 9, 48, {0, 1}}}},
      {"a codestream the file lacks",
       {Jp2hOf(30, 20, 1, 8), Jplh({Creg(9, 9, {5})}), Jp2c()}, {{9, 9, 0, {5}}}},
      {"registration order kept",
       {Jp2hOf(30, 20, 1, 8), Jplh({Creg(9, 8, {2, 0})}), Jplh({Creg(7, 6, {1})}), Jp2c(), Jp2c(),
        Jp2c()},
       {{9, 8, 24, {2, 0}}, {7, 6, 8, {1}}}},
      // More channels than a layer holds: the read refuses the composed layer and keeps
      // the decoder's four channels of a single codestream.
      {"300 channels",
       {Jp2hOf(30, 20, 300, 8), Jplh({Cdef({{0, 0, 1}}), Creg(9, 9, {0})}), Jp2c()},
       {{9, 9, 0, {0}}}},
      {"300 components", {Jp2hOf(30, 20, 300, 16, {Cdef({{0, 0, 1}})}), Jp2c()}, {{30, 20, 64, {0}}}},
      {"jplh disagree on creg",
       {Jp2hOf(30, 20, 1, 8), Jplh({Creg(9, 9, {0})}), Jplh({Cgrp()}), Jp2c(), Jp2c()}, {},
       QZ_ERR_INVALID_DATA},
      // An empty jplh holds no creg.
      {"an empty jplh beside a registered one",
       {Jp2hOf(30, 20, 1, 8), Jplh({Creg(9, 9, {0})}), qzt::B().u32(8).fourcc("jplh"), Jp2c()}, {},
       QZ_ERR_INVALID_DATA},
  };
  return cases;
}

TEST_P(JpxInfo, Layers) {
  // One file per case, each with a fresh handle, so nothing a case leaves in the handle can reach
  // the next one.
  for (const LayerCase& c : LayerCases()) {
    SCOPED_TRACE(c.name);
    JpxFile f;
    for (const Bytes& b : c.boxes) f.Add(b);
    Handle h;
    Info info(h);
    // A fatal check: the first case with a wrong status ends the test, and the cases after it do
    // not run.
    ASSERT_EQ(Describe(h, f.bytes, GetParam(), &info.i), c.status);
    EXPECT_EQ(Frames(info.i), c.frames);
    // The tables are filled even when the layers cannot be described.
    uint32_t codestreams = 0;
    // The four type characters follow the 4-byte LBox, so they start at byte 4 of each box. The
    // comparison adds 1 for a jp2c and 0 for anything else.
    for (const Bytes& b : c.boxes) codestreams += std::memcmp(b.data() + 4, "jp2c", 4) == 0;
    EXPECT_EQ(info->Codestreams.uCount, codestreams);
  }
}

// Header boxes a step away from the plainest shapes (one ihdr box; one cgrp holding one
// enumerated colr box) keep what reading them as boxes gives: their
// failures, the first of repeated children, the long form of a header.
TEST_P(JpxInfo, HeaderBoxesBesideThePlainShapes) {
  // Three components of 8 bits at 6x5, against the default header's one component at 4x4. A result
  // of 24 bits shows that the jpch was used, and 4x4 at 8 bits that the layer fell back on the
  // default.
  const Bytes ihdr = Ihdr(6, 5, 3, 8);
  // The image header without its 8-byte box header, 14 bytes. The cases rebuild boxes around it
  // that are one byte short, one byte long, or in the long form.
  const Bytes ihdrPayload(ihdr.begin() + 8, ihdr.end());
  // Method, two zero bytes, then the 4-byte colour space and any extra bytes. With method 2 the
  // same 4 bytes are no colour space but the start of a profile, and the description accepts them.
  auto colr = [](uint8_t meth, uint32_t enumCS, size_t extra) {
    return qzt::Box("colr", B().u8(meth).u8(0).u8(0).u32(enumCS).fill(extra, 0));
  };
  const Bytes plainColr = colr(1, 16, 0);
  // 14 of the 15 bytes of a colr box. The last case puts them in a cgrp whose length still counts
  // 15, so the colour group claims one byte more than its jplh holds.
  const Bytes cut(plainColr.begin(), plainColr.end() - 1);
  // Each header is placed between a default jp2h and one codestream. The jpch cases that succeed
  // give 6x5 at 24 bits; with two image headers the 9x9 one, being second, has no effect. The jplh
  // cases that succeed give the default 4x4 at 8 bits, and with two colr boxes the incomplete
  // second one does no harm.
  struct Case {
    const char* name;
    Bytes header;
    int status;
    std::vector<Frame> frames;
  } cases[] = {
      {"plain jpch", Jpch({ihdr}), 1, {{6, 5, 24, {0}}}},
      {"image header short", Jpch({qzt::Box("ihdr", Bytes(ihdrPayload.begin(), ihdrPayload.end() - 1))}),
       QZ_ERR_READ_FAILED, {}},
      {"image header long", Jpch({qzt::Box("ihdr", B().raw(ihdrPayload).u8(0))}), QZ_ERR_READ_FAILED, {}},
      {"bytes after the image header", qzt::Box("jpch", B().raw(ihdr).u8(0).u8(0).u8(0)),
       QZ_ERR_READ_FAILED, {}},
      {"two image headers", Jpch({ihdr, Ihdr(9, 9, 1, 8)}), 1, {{6, 5, 24, {0}}}},
      {"image header in the long form",
       Jpch({B().u32(1).fourcc("ihdr").u64(16 + 14).raw(ihdrPayload)}), 1, {{6, 5, 24, {0}}}},
      {"plain jplh", Jplh({qzt::Box("cgrp", colr(1, 16, 0))}), 1, {{4, 4, 8, {0}}}},
      {"Lab without its parameters", Jplh({qzt::Box("cgrp", colr(1, 14, 0))}), QZ_ERR_READ_FAILED, {}},
      {"enumerated colour with a byte more", Jplh({qzt::Box("cgrp", colr(1, 16, 1))}),
       QZ_ERR_READ_FAILED, {}},
      {"profile method", Jplh({qzt::Box("cgrp", colr(2, 16, 0))}), 1, {{4, 4, 8, {0}}}},
      {"two colr boxes", Jplh({qzt::Box("cgrp", B().raw(colr(1, 16, 0)).raw(colr(1, 14, 0)))}),
       1, {{4, 4, 8, {0}}}},
      {"colour group cut", qzt::Box("jplh", B().u32(8 + 15).fourcc("cgrp").raw(cut)), QZ_ERR_READ_FAILED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpxFile f;
    f.Add(Jp2hOf(4, 4, 1, 8));
    f.Add(c.header);
    f.Add(Jp2c());
    Handle h;
    Info info(h);
    // Not a fatal check, so that the frames and the Headers count are compared for the failing
    // cases as well.
    EXPECT_EQ(Describe(h, f.bytes, GetParam(), &info.i), c.status);
    EXPECT_EQ(Frames(info.i), c.frames);
    // The head, the jp2h and the box under test. The last is listed even when its contents cannot
    // be read, because its place is known from its own header alone.
    EXPECT_EQ(info->Headers.uCount, 3u);
  }
}

// A codestream header whose image header lies elsewhere in the file, named by a
// cross-reference, describes its layer with that image header.
TEST_P(JpxInfo, CrossReferencedImageHeader) {
  JpxFile f;
  // The 30x20 size is what the layer would get if the cross-reference were passed over, so it has
  // to differ from the 11x13 of the header kept elsewhere.
  f.Add(Jp2hOf(30, 20, 1, 8));
  const Bytes ihdr = Ihdr(11, 13, 3, 8);
  // Only the payload is kept, without a box header, since a cross-reference points at contents. A
  // free box holds it so that it is not taken for a header box. It has to be added before the list
  // below, which needs its offset.
  const size_t stash = f.Add("free", Bytes(ihdr.begin() + 8, ihdr.end()));
  // One fragment: the absolute offset of the kept payload, its 14 bytes, and data reference 0 for
  // this file.
  const Bytes flst = qzt::Box("flst", B().u16(1).u64(f.at[stash].dataOffset).u32(14).u16(0));
  // The cref payload names the type of the box it stands for, here ihdr, and then lists where the
  // contents lie.
  f.Add(Jpch({qzt::Box("cref", B().fourcc("ihdr").raw(flst))}));
  f.Add(Jp2c());
  Handle h;
  Info info(h);
  ASSERT_EQ(Describe(h, f.bytes, GetParam(), &info.i), 1);
  EXPECT_EQ(Frames(info.i), (std::vector<Frame>{{11, 13, 24, {0}}}));

  // The same image header in another file, named by the data reference before it.
  qzt::TempFile other(".bin");
  // Four bytes come before the image header, so the fragment below has to say offset 4. An offset
  // that was ignored or taken from the wrong place would read "head" as the width.
  other.Write(B().str("head").raw(Bytes(ihdr.begin() + 8, ihdr.end())));
  JpxFile g;
  g.Add(Jp2hOf(30, 20, 1, 8));
  // The only entry of the table, so the fragment list names it as data reference 1; 0 is kept for
  // the file itself.
  g.Add("dtbl", B().u16(1).box("url ", B().u32(0).str(other.path()).u8(0)));
  g.Add(Jpch({qzt::Box("cref", B().fourcc("ihdr").raw(qzt::Box("flst", B().u16(1).u64(4).u32(14).u16(1))))}));
  g.Add(Jp2c());
  Info again(h);
  ASSERT_EQ(Describe(h, g.bytes, GetParam(), &again.i), 1);
  EXPECT_EQ(Frames(again.i), (std::vector<Frame>{{11, 13, 24, {0}}}));
}

// The word the file information gives the operations built on it: whether the file's
// layers come from layer header boxes, empty ones included.
TEST(JpxInfoLayered, FlagsLayerHeaders) {
  // Expected value of the word after one description. An empty jplh counts like a full one, in
  // line with the empty jplh being a layer in the frames.
  struct Case {
    const char* name;
    std::vector<Bytes> boxes;
    uint32_t layered;
  } cases[] = {
      {"none", {Jp2hOf(4, 4, 1, 8), Jp2c()}, 0},
      {"one", {Jp2hOf(4, 4, 1, 8), Jplh({Cgrp()}), Jp2c()}, 1},
      {"empty", {Jp2hOf(4, 4, 1, 8), qzt::B().u32(8).fourcc("jplh"), Jp2c()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpxFile f;
    for (const Bytes& b : c.boxes) f.Add(b);
    qzt::TempFile file(".jpx");
    file.Write(f.bytes);
    Handle h;
    Info info(h);
    // Neither 0 nor 1, so a call that left the word unwritten would fail the comparison in each
    // case.
    uint32_t layered = 7;
    // Calls the library's inner function on the engine behind the handle, because the word is not
    // part of QZ_JP2_FILEINFO. It takes a path, which is why this test is not run for both forms.
    ASSERT_EQ(qz::GetFileInfoOf(*qz::EngineOf(h), file.c(), &info.i, &layered), 1);
    EXPECT_EQ(layered, c.layered);
  }
}

// Which damage fails the call depends on whether the description has to read the box. Header boxes
// it uses, such as jpch and jplh, fail when a length goes past its container. Boxes it merely
// records, and a second jp2h, leave the status at 1 however broken they are.
TEST_P(JpxInfo, DamagedFiles) {
  struct Case {
    const char* name;
    Bytes tail;  // after a default header and one codestream
    int status;
  } cases[] = {
      {"jpch longer than the file", B().u32(500).fourcc("jpch").raw(Ihdr(4, 4, 1, 8)), QZ_ERR_READ_FAILED},
      {"jplh child longer than the jplh", Jplh({B().u32(200).fourcc("cdef").u16(1)}), QZ_ERR_READ_FAILED},
      {"a later jp2h is not read", jp2t::Jp2h({B().u32(300).fourcc("colr").u8(1)}), 1},
      {"header cut", B().u32(100).str("xm"), 1},
      {"XLBox cut", B().u32(1).fourcc("xml ").u32(0), 1},
      {"LBox 5", B().u32(5).fourcc("xml ").str("<a/>"), 1},
      {"XLBox 9", B().u32(1).fourcc("xml ").u64(9).str("<a/>"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpxFile f;
    f.Add(Jp2hOf(4, 4, 1, 8));
    f.Add(Jp2c());
    // Appended directly and not with Add: the "header cut" tail is 6 bytes long, and Add would
    // subtract an 8-byte header from that and wrap around.
    f.bytes.insert(f.bytes.end(), c.tail.begin(), c.tail.end());
    Handle h;
    Info info(h);
    EXPECT_EQ(Describe(h, f.bytes, GetParam(), &info.i), c.status);
    // The codestream lies before the damage, so it is expected in the table in the failing cases
    // too.
    EXPECT_EQ(info->Codestreams.uCount, 1u);
  }
  // A length that cannot cover its header runs to the end of the file.
  JpxFile f;
  f.Add(Jp2hOf(4, 4, 1, 8));
  // LBox 3 is less than the 8 bytes of the header. The box is taken to the end of the file: 8
  // bytes of header and 4 of text, the 12 and 4 expected below.
  const size_t xml = f.Add(B().u32(3).fourcc("xml ").str("<a/>"));
  Handle h;
  Info info(h);
  ASSERT_EQ(Describe(h, f.bytes, GetParam(), &info.i), 1);
  EXPECT_EQ(Entries(info->Xml), (std::vector<Loc>{{f.at[xml].boxOffset, 12, f.at[xml].dataOffset, 4}}));
}

// The counterpart of Describe for a single box. The type is a plain int so that ReadBoxRefusals
// can also pass numbers such as 10 and 24, and the cast to the enum is made here alone.
int ReadBoxOf(HJP2FILEFORMAT h, const Bytes& file, bool memory, int type, void** out, unsigned i) {
  if (memory) return Qz_Jp2ReadBoxMemory(h, file.data(), file.size(), eJP2BOXTYPE(type), out, i);
  qzt::TempFile f(".jpx");
  f.Write(file);
  return Qz_Jp2ReadBox(h, f.c(), eJP2BOXTYPE(type), out, i);
}

// ---- hostile files --------------------------------------------------------------------

// The reader's input buffer and its read-ahead block are a fixed cost of every open.
constexpr int64_t kReaderBuffer = int64_t(17) << 20;

// Kernel bytes at the peak of fn, above what was live before.
template <class F>
int64_t PeakOf(F fn) {
  // The live bytes are taken before the peak is reset, so the difference covers what fn adds and
  // neither earlier peaks nor memory the test already held.
  QZK_STATS before{}, after{};
  QzK_GetStats(&before);
  QzK_ResetPeak();
  fn();
  QzK_GetStats(&after);
  return after.peakBytes - before.liveBytes;
}

// A box the description passes over may claim gigabytes: it is recorded with its claim and
// costs nothing to describe; read alone it fails as short, without allocating the claim.
TEST_P(JpxInfo, SkippedBoxesClaimingGigabytes) {
  struct Kind {
    const char* type;
    int box;  // the kind that reads it alone; 0: none
    // A pointer to the member, so that one loop can look into a different table for each kind.
    QZ_JP2_BOX_LOCATIONS QZ_JP2_FILEINFO::*table;
  } kinds[] = {
      {"xml ", JPX_XML_BOX, &QZ_JP2_FILEINFO::Xml},
      {"free", JPX_FREE_BOX, &QZ_JP2_FILEINFO::Free},
      {"mp7b", JPX_MPEG7_BOX, &QZ_JP2_FILEINFO::Mpeg7},
      {"mdat", JPX_MEDIA_DATA_BOX, &QZ_JP2_FILEINFO::MediaData},
      {"chck", JPX_DIGITAL_SIGNATURE_BOX, &QZ_JP2_FILEINFO::Signatures},
      {"bfil", JPX_BINARY_FILTER_BOX, &QZ_JP2_FILEINFO::BinaryFilters},
      {"uuid", JPX_UUID_BOX, &QZ_JP2_FILEINFO::Uuids},
      {"jp2i", JPX_IPR_BOX, &QZ_JP2_FILEINFO::Ipr},
      {"uinf", JPX_UUID_INFO_BOX, &QZ_JP2_FILEINFO::UuidInfos},
      {"asoc", JPX_ASSOCIATION_BOX, &QZ_JP2_FILEINFO::Associations},
      {"drep", JPX_DESIRED_REPRODUCTION_BOX, &QZ_JP2_FILEINFO::DesiredReproductions},
      {"comp", JPX_COMPOSITION_BOX, &QZ_JP2_FILEINFO::Compositions},
      {"ftbl", 0, &QZ_JP2_FILEINFO::FragmentTables},
      {"jp2c", 0, &QZ_JP2_FILEINFO::Codestreams},
      {"rreq", 0, &QZ_JP2_FILEINFO::Headers},
  };
  for (const Kind& k : kinds) {
    // The first claim still fits the 32-bit LBox, the second needs the 64-bit XLBox. Both are far
    // longer than the 40 bytes that really follow.
    for (uint64_t claim : {uint64_t(0xFFFFFFF0u), uint64_t(1) << 40}) {
      SCOPED_TRACE(std::string(k.type) + " " + std::to_string(claim));
      JpxFile f;
      f.Add(Jp2hOf(4, 4, 1, 8));
      f.Add(Jp2c());
      // Taken before the box is appended, so it is the offset where that box will start. The box
      // does not go through Add, which would note its real size and not the claimed one.
      const uint32_t at = uint32_t(f.bytes.size());
      if (claim <= 0xFFFFFFFFu)
        f.bytes = B().raw(f.bytes).u32(uint32_t(claim)).fourcc(k.type).fill(40, 1);
      else
        f.bytes = B().raw(f.bytes).u32(1).fourcc(k.type).u64(claim).fill(40, 1);
      Handle h;
      Info info(h);
      int st = 0;
      // Allowed are the size of the file and the reader's own buffer. An allocation following the
      // claim would exceed this by gigabytes.
      EXPECT_LE(PeakOf([&] { st = Describe(h, f.bytes, GetParam(), &info.i); }),
                int64_t(f.bytes.size()) + kReaderBuffer);
      ASSERT_EQ(st, 1);
      const QZ_JP2_BOX_LOCATIONS& t = info.i.*k.table;
      // Fatal, because the next checks read the entry at uCount - 1, which would wrap around in an
      // empty table.
      ASSERT_GE(t.uCount, 1u);
      // The last entry is the one under test: for jp2c the table already holds the real
      // codestream, and for rreq it holds the head and the jp2h.
      EXPECT_EQ(t.pBoxOffsets[t.uCount - 1], at);
      // The table keeps the low 32 bits of the length. 0xFFFFFFF0 is recorded as it stands, while
      // 1 << 40 becomes 0.
      EXPECT_EQ(t.pBoxLengths[t.uCount - 1], uint32_t(claim));
      // A jp2c or ftbl with a false length still counts as a codestream and gets a layer from the
      // default header, so there are two frames for these kinds and one for the others.
      EXPECT_EQ(Frames(info.i).size(), info->Codestreams.uCount);
      if (!k.box) continue;
      // Starts as some non-null pointer, so the check for nullptr shows that the failing call
      // cleared it.
      void* out = &h;
      // Twice the file size is allowed here, against once for the description, since the bytes
      // that are present may be held a second time.
      EXPECT_LE(PeakOf([&] {
                  st = ReadBoxOf(h, f.bytes, GetParam(), k.box, &out, 0);
                }),
                2 * int64_t(f.bytes.size()) + kReaderBuffer);
      EXPECT_EQ(st, QZ_ERR_READ_FAILED);
      EXPECT_EQ(out, nullptr);
    }
  }
}

// A file of 100 000 boxes, the header boxes among them, is described box by box.
TEST_P(JpxInfo, OneHundredThousandBoxes) {
  constexpr uint32_t kBoxes = 100000;
  JpxFile f;
  f.Add(Jp2hOf(4, 4, 1, 8));
  // The kinds that alternate: a codestream header, an empty layer header, an XML box, a codestream
  // and an empty free box. One round gives one complete layer.
  const Bytes jpch = Jpch({Ihdr(5, 3, 1, 8)}), xml = qzt::Box("xml ", B().str("<a/>")),
              cs = Jp2c(4), empty = B().u32(8).fourcc("jplh"), fr = B().u32(8).fourcc("free");
  const Bytes* cycle[] = {&jpch, &empty, &xml, &cs, &fr};
  // Appended straight to the bytes, since no single place is needed and f.at would otherwise grow
  // by 100 000 entries.
  for (uint32_t i = 0; i < kBoxes; ++i)
    f.bytes.insert(f.bytes.end(), cycle[i % 5]->begin(), cycle[i % 5]->end());
  Handle h;
  Info info(h);
  int st = 0;
  const int64_t peak = PeakOf([&] { st = Describe(h, f.bytes, GetParam(), &info.i); });
  ASSERT_EQ(st, 1);
  const uint32_t each = kBoxes / 5;
  // The head and the jp2h, then one jpch and one jplh for each of the 20 000 rounds: 40 002
  // entries.
  EXPECT_EQ(info->Headers.uCount, 2 + 2 * each);
  EXPECT_EQ(info->Xml.uCount, each);
  EXPECT_EQ(info->Free.uCount, each);
  EXPECT_EQ(info->Codestreams.uCount, each);
  // Fatal, because the last frame is read by its index just below.
  ASSERT_EQ(info->uFrameCount, each);
  // The last layer is number 19 999 and has to be paired with codestream 19 999. A pairing that
  // slipped by one anywhere would show here.
  EXPECT_EQ(Frames(info.i)[each - 1], (Frame{5, 3, 8, {each - 1}}));
  // The tables and frames: some tens of bytes per box.
  EXPECT_LE(peak, 2 * int64_t(f.bytes.size()) + kReaderBuffer + 64 * int64_t(kBoxes));
}

// Many layers whose header boxes lie across the ends of the blocks the file is read in:
// plain ones and others mixed, every layer described by its own header boxes.
TEST_P(JpxInfo, ManyLayersOfMixedHeaderBoxes) {
  constexpr uint32_t kLayers = 20000;
  JpxFile f;
  f.Add(Jp2hOf(4, 4, 1, 8));
  std::vector<Frame> expected;
  for (uint32_t i = 0; i < kLayers; ++i) {
    // The moduli 3, 4, 5, 7, 9 and 11 drift against each other, so sizes, depths and box shapes
    // meet in many combinations, and a layer described with its neighbour's headers would give a
    // different frame.
    const uint16_t nc = i % 3 == 0 ? 3 : 1;
    const uint32_t w = 5 + i % 11, h = 3 + i % 5;
    if (i % 7 == 0)  // not plain: a label beside the image header
      f.Add(Jpch({qzt::Box("lbl ", B().str("x")), Ihdr(w, h, nc, 8)}));
    else
      f.Add(Jpch({Ihdr(w, h, nc, 8)}));
    // A cdef making the grey of a one-component layer its opacity: 32 bits.
    const bool opacity = nc == 1 && i % 5 == 0;
    // Three kinds of layer header. Layer 5 has one component and gets the cdef, so 32 bits are
    // expected. Layer 1 gets an empty jplh and keeps 8 bits, and layer 3 has three components and
    // 24 bits.
    if (opacity)
      f.Add(Jplh({Cgrp(), jp2t::Cdef({{0, 1, 0}})}));
    else if (i % 4 == 1)
      f.Add(B().u32(8).fourcc("jplh"));
    else
      f.Add(Jplh({Cgrp()}));
    // The text is 0 to 8 bytes long and the codestream 3 to 6, so the header boxes start at
    // shifting offsets and a block's end can fall at different places inside them.
    f.Add("xml ", B().str(std::string(i % 9, 'x')));
    f.Add(Jp2c(3 + i % 4));
    // The expected frame is built from the same w, h and nc as the boxes. The codestream is i,
    // because without registration a layer is paired by position.
    expected.push_back({w, h, opacity ? 32u : nc == 3 ? 24u : 8u, {i}});
  }
  Handle h;
  Info info(h);
  ASSERT_EQ(Describe(h, f.bytes, GetParam(), &info.i), 1);
  EXPECT_EQ(info->Headers.uCount, 2 + 2 * kLayers);
  EXPECT_EQ(Frames(info.i), expected);
}

// ---- one box read alone --------------------------------------------------------------

std::string Text(const unsigned char* p, uint32_t n) {
  // The length comes from the box and not from a terminator, so the three zero bytes of the free
  // box stay a text of three characters.
  return std::string(reinterpret_cast<const char*>(p), n);
}


TEST_P(JpxInfo, ReadBoxOfEveryKind) {
  EveryKind k;
  Handle h;
  const Bytes& file = k.f.bytes;
  void* out = nullptr;
  // Reads one box of a kind that has plain data and returns its payload. The text is copied before
  // the box is freed, so the result does not depend on the library's memory.
  auto data = [&](int type, unsigned index) {
    out = nullptr;
    EXPECT_EQ(ReadBoxOf(h, file, GetParam(), type, &out, index), 1) << type;
    // The status check above does not end the lambda, so a failed read has to be caught here
    // before the pointer is used.
    if (!out) return std::string("(none)");
    auto* r = static_cast<QZ_JP2_DATA_BOX*>(out);
    EXPECT_EQ(r->uStructSize, sizeof(QZ_JP2_DATA_BOX));
    std::string s = Text(r->pData, r->uDataSize);
    EXPECT_EQ(Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(type), out, 1), 1);
    return s;
  };
  EXPECT_EQ(data(JPX_XML_BOX, 0), "<a/>");
  EXPECT_EQ(data(JPX_XML_BOX, 1), "");  // the empty box
  // The index counts within the table of that kind, in file order, with the empty box counted.
  // This is the box with the 16-byte header, and its text has to start after all of it.
  EXPECT_EQ(data(JPX_XML_BOX, 2), "<long/>");
  EXPECT_EQ(data(JPX_IPR_BOX, 0), "rights");
  EXPECT_EQ(data(JPX_MPEG7_BOX, 0), "<Mpeg7/>");
  EXPECT_EQ(data(JPX_FREE_BOX, 0), std::string(3, '\0'));
  EXPECT_EQ(data(JPX_MEDIA_DATA_BOX, 0), "media");
  // An association is handed back as raw payload, the headers of its children included, so it is
  // compared with the bytes of the file.
  EXPECT_EQ(data(JPX_ASSOCIATION_BOX, 0),
            Text(file.data() + k[k.asoc].dataOffset, k[k.asoc].dataLength));
  // Here the result is the contents of the gtso child and not the payload of the drep box, which
  // would begin with the child's header.
  EXPECT_EQ(data(JPX_DESIRED_REPRODUCTION_BOX, 0), "icc");

  // Both kinds come back in the same structure: the first 16 bytes as the id and the rest as data.
  for (int type : {JPX_UUID_BOX, JPX_BINARY_FILTER_BOX}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(ReadBoxOf(h, file, GetParam(), type, &out, 0), 1);
    auto* r = static_cast<QZ_JP2_UUID_BOX*>(out);
    EXPECT_EQ(0, std::memcmp(r->Uuid.Uuid, kId, 16));
    EXPECT_EQ(Text(r->pData, r->uDataSize), type == JPX_UUID_BOX ? "vendor" : "filtered");
    Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(type), out, 1);
  }
  {
    ASSERT_EQ(ReadBoxOf(h, file, GetParam(), JPX_UUID_INFO_BOX, &out, 0), 1);
    auto* r = static_cast<QZ_JP2_UUID_INFO_BOX*>(out);
    ASSERT_EQ(r->UuidList.uCount, 1u);
    EXPECT_EQ(0, std::memcmp(r->UuidList.pUuids[0].Uuid, kId, 16));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Url.pLocation)), "http://x/");
    Qz_Jp2FreeBoxes(h, JPX_UUID_INFO_BOX, out, 1);
  }
  {
    ASSERT_EQ(ReadBoxOf(h, file, GetParam(), JPX_DIGITAL_SIGNATURE_BOX, &out, 0), 1);
    auto* r = static_cast<QZ_JP2_DIGITAL_SIGNATURE_BOX*>(out);
    EXPECT_EQ(r->uSignatureType, 1u);
    EXPECT_EQ(r->uPointerType, 1u);
    EXPECT_EQ(r->uOffset, 12u);
    EXPECT_EQ(r->uLength, 34u);
    EXPECT_EQ(Text(r->pData, r->uDataSize), "sig");
    Qz_Jp2FreeBoxes(h, JPX_DIGITAL_SIGNATURE_BOX, out, 1);
  }
  {
    ASSERT_EQ(ReadBoxOf(h, file, GetParam(), JPX_COMPOSITION_BOX, &out, 0), 1);
    auto* r = static_cast<QZ_JP2_COMPOSITION_BOX*>(out);
    // The options are stored height first, so 30 and 40 the other way round would mean the two
    // words were read in the wrong order.
    EXPECT_EQ(r->Options.uHeight, 30u);
    EXPECT_EQ(r->Options.uWidth, 40u);
    ASSERT_EQ(r->Sets.uCount, 1u);
    EXPECT_EQ(r->Sets.pSets[0].uTick, 5u);
    ASSERT_EQ(r->Sets.pSets[0].uCount, 1u);
    EXPECT_EQ(r->Sets.pSets[0].pInstructions[0].uXO, 1u);
    EXPECT_EQ(r->Sets.pSets[0].pInstructions[0].uWidth, 40u);
    Qz_Jp2FreeBoxes(h, JPX_COMPOSITION_BOX, out, 1);
  }
  // The handle holds the one box read.
  ASSERT_EQ(ReadBoxOf(h, file, GetParam(), JPX_XML_BOX, &out, 2), 1);
  // The box handed out is freed first, and the handle is still expected to answer for it below:
  // its own copy does not end with the caller's.
  Qz_Jp2FreeBoxes(h, JPX_XML_BOX, out, 1);
  unsigned count = 0;
  void* held = nullptr;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_XML_BOX, &held, &count), 1);
  // One box, though the file has three XML boxes: reading alone does not load the others of its
  // kind.
  EXPECT_EQ(count, 1u);
  Qz_Jp2FreeBoxes(h, JPX_XML_BOX, held, count);
  // An MPEG-7 box was read earlier through this same handle. The later reads have replaced it, so
  // asking for it now finds nothing.
  EXPECT_EQ(Qz_Jp2GetBoxes(h, JPX_MPEG7_BOX, &held, &count), QZ_ERR_BOX_NOT_FOUND);
}

TEST_P(JpxInfo, ReadBoxRefusals) {
  EveryKind k;
  Handle h;
  // EveryKind has three XML boxes, indices 0 to 2, so 3 is one past the end. The drep and comp
  // boxes occur twice but are recorded once, so index 1 is refused for them just as for jp2i.
  struct Case {
    int type;
    unsigned index;
    int status;
  } cases[] = {
      {JPX_XML_BOX, 3, QZ_ERR_BAD_PARAMETER},
      {JPX_IPR_BOX, 1, QZ_ERR_BAD_PARAMETER},  // only the first is recorded
      {JPX_DESIRED_REPRODUCTION_BOX, 1, QZ_ERR_BAD_PARAMETER},
      {JPX_COMPOSITION_BOX, 1, QZ_ERR_BAD_PARAMETER},
      {JPX_RESOLUTION_BOX, 0, QZ_ERR_UNSUPPORTED_CONTENT},
      {JP2_XML_BOX, 0, QZ_ERR_BAD_PARAMETER},
      {10, 0, QZ_ERR_BAD_PARAMETER},
      {24, 0, QZ_ERR_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A non-null start value again: each refusal has to leave nullptr behind.
    void* out = &h;
    EXPECT_EQ(ReadBoxOf(h, k.f.bytes, GetParam(), c.type, &out, c.index), c.status);
    EXPECT_EQ(out, nullptr);
  }
  // A box that does not parse answers its parse's status.
  JpxFile f;
  f.Add(Jp2hOf(4, 4, 1, 8));
  // 5 bytes where the box needs at least the 16 of its id. The comp below has options of 4 bytes
  // where EveryKind writes 9.
  f.Add("uuid", B().str("short"));
  f.Add("comp", B().box("copt", B().u32(1)));
  void* out = &h;
  EXPECT_EQ(ReadBoxOf(h, f.bytes, GetParam(), JPX_UUID_BOX, &out, 0), QZ_ERR_READ_FAILED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ReadBoxOf(h, f.bytes, GetParam(), JPX_COMPOSITION_BOX, &out, 0), QZ_ERR_READ_FAILED);
  EXPECT_EQ(out, nullptr);
}

// ---- against the read -----------------------------------------------------------------

// The layers the read builds, as the frames would describe them.
std::vector<Frame> ReadLayers(HJP2FILEFORMAT h, const std::string& path) {
  QZ_JP2_JPXCOMPOSITE comp{};
  // Set before the call, as the structure tells the library its own size.
  comp.uStructSize = sizeof comp;
  std::vector<Frame> out;
  EXPECT_EQ(Qz_Jp2ReadComposite(h, path.c_str(), &comp, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                                nullptr, nullptr, nullptr),
            1);
  for (uint32_t i = 0; i < comp.uLayerCount; ++i) {
    QZ_JP2_JPXLAYER& l = comp.pLayers[i];
    // The list of codestreams stays empty, because a layer that has been read does not say which
    // codestreams it came from. The callers clear it in the frames before comparing.
    out.push_back({uint32_t(l.Image.Width), uint32_t(l.Image.Height), uint32_t(l.Image.BitsPerPixel), {}});
    // The bitmaps are freed one by one before the composite that holds them. The flag decides,
    // since a layer need not have an opacity image.
    for (BITMAPHANDLE* b : {&l.Image, &l.Opacity, &l.PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  }
  Qz_Jp2FreeComposite(h, &comp);
  return out;
}

// Files whose layers carry no separate opacity plane: the frames describe the layers the
// read builds, in number, size and depth.
TEST(JpxInfoRead, FramesAreTheLayersTheReadBuilds) {
  // Real codestreams here, unlike the dummy bytes of the other tests, because the composite read
  // decodes them. The headers put beside them have to state their true sizes and depths.
  const Bytes grey = jp2t::Codestream(8, 6, 8), rgb = jp2t::Codestream(8, 6, 24),
              small = jp2t::Codestream(5, 3, 8);
  auto cs = [](const Bytes& c) { return qzt::Box("jp2c", c); };
  const Bytes jp2h = Jp2hOf(8, 6, 1, 8);
  // Among these are a jpch sizing its own codestream, an empty jpch and an empty jplh keeping
  // their places, three grey codestreams registered as one layer, a palette, and a default header
  // of three components whose last one is an opacity.
  const std::vector<std::vector<Bytes>> files = {
      {jp2h, Jpch({Ihdr(8, 6, 3, 8)}), Jpch({Ihdr(5, 3, 1, 8)}), cs(rgb), cs(small)},
      {jp2h, B().u32(8).fourcc("jpch"), Jpch({Ihdr(8, 6, 3, 8)}), cs(grey), cs(rgb), cs(grey)},
      {jp2h, B().u32(8).fourcc("jplh"), Jplh({Cgrp()}), cs(grey), cs(grey)},
      {jp2h, Jplh({Cgrp(), Creg(8, 6, {0, 1, 2})}), cs(grey), cs(grey), cs(grey)},
      {jp2h, Jpch({Ihdr(8, 6, 1, 8), Pclr(3), Cmap({0, 0, 0})}), Jplh({Cgrp(), Creg(8, 6, {0})}), cs(grey)},
      {Jp2hOf(8, 6, 3, 8), Jplh({Cgrp(), jp2t::Cdef({{0, 0, 1}, {1, 0, 2}, {2, 1, 0}})}), cs(rgb)},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    JpxFile f;
    for (const Bytes& b : files[i]) f.Add(b);
    qzt::TempFile file(".jpx");
    file.Write(f.bytes);
    Handle h;
    Info info(h);
    ASSERT_EQ(Qz_Jp2GetFileInfo(h, file.c(), &info.i), 1);
    std::vector<Frame> frames = Frames(info.i);
    // Cleared because ReadLayers leaves the lists empty. What is compared is the number of layers,
    // their size and their depth.
    for (Frame& fr : frames) fr.codestreams.clear();
    EXPECT_EQ(frames, ReadLayers(h, file.path()));
  }
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2", "valid/is_jpx.jp2"}) {
    SCOPED_TRACE(name);
    Handle h;
    Info info(h);
    const std::string path = qzt::Corpus(name);
    ASSERT_EQ(Qz_Jp2GetFileInfo(h, const_cast<char*>(path.c_str()), &info.i), 1);
    std::vector<Frame> frames = Frames(info.i);
    for (Frame& fr : frames) fr.codestreams.clear();
    EXPECT_EQ(frames, ReadLayers(h, path));
  }
}

// ---- an independent walk ---------------------------------------------------------------

// The lines the glymur walk prints (tests/glymur_info.py), from the library's information.
std::vector<std::string> OurLines(const std::string& path) {
  std::vector<std::string> lines = {"file " + path};
  Handle h;
  Info info(h);
  const int status = Qz_Jp2GetFileInfo(h, const_cast<char*>(path.c_str()), &info.i);
  static const char* const kNames[] = {
      "Headers", "DataReferences", "Xml", "Free", "Mpeg7", "MediaData", "Signatures",
      "BinaryFilters", "Uuids", "Ipr", "UuidInfos", "Associations", "DesiredReproductions",
      "Compositions", "Codestreams", "FragmentTables"};
  for (unsigned t = 0; t < 16; ++t)
    for (const Loc& l : Entries(*qz::LocationTable(info.i, t)))
      lines.push_back(std::string(kNames[t]) + " " + std::to_string(l.boxOffset) + " " +
                      std::to_string(l.boxLength) + " " + std::to_string(l.dataOffset) + " " +
                      std::to_string(l.dataLength));
  if (status != 1) {
    lines.push_back("error " + std::to_string(status));
    return lines;
  }
  for (const Frame& f : Frames(info.i)) {
    std::string line = "frame " + std::to_string(f.width) + " " + std::to_string(f.height) + " ";
    for (size_t i = 0; i < f.codestreams.size(); ++i)
      line += (i ? " " : "") + std::to_string(f.codestreams[i]);
    lines.push_back(line);
  }
  return lines;
}

// Every line glymur_info.py prints for the files, in one run.
std::vector<std::string> GlymurLines(const std::vector<std::string>& paths) {
  // Debian's python3-glymur lives with the system interpreter.
  std::string command = "/usr/bin/python3 " QZ_SOURCE_DIR "/tests/glymur_info.py";
  for (const std::string& p : paths) command += " '" + p + "'";
  std::vector<std::string> lines;
  const qzt::CommandRun run = qzt::RunCommand(command + " 2>&1");
  if (!run.started) return lines;
  const std::string& text = run.out;
  EXPECT_EQ(run.status, 0) << text;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One text instead of two vectors, so that GoogleTest reports a mismatch as a line by line
// difference.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The JPX files of the test data and every constructed file of these tests, described by
// the library and by a walk of glymur's: the same tables, the same layers.
TEST(JpxInfoGlymur, MatchesAnIndependentWalk) {
  std::vector<std::string> paths = {qzt::Corpus("conformance/file5.jp2"),
                                    qzt::Corpus("conformance/file7.jp2"),
                                    qzt::Corpus("valid/is_jpx.jp2")};
  // Holds the temporary files until the script has read them, since only their paths are passed
  // on. The pointers also keep each TempFile in place while the vector grows.
  std::vector<std::unique_ptr<qzt::TempFile>> temps;
  auto keep = [&](const Bytes& bytes) {
    temps.push_back(std::make_unique<qzt::TempFile>(".jpx"));
    temps.back()->Write(bytes);
    paths.push_back(temps.back()->path());
  };
  keep(EveryKind().f.bytes);
  // The cases with an error status are included, so the script has to arrive at the same error
  // line and not just at the same tables.
  for (const LayerCase& c : LayerCases()) {
    JpxFile f;
    for (const Bytes& b : c.boxes) f.Add(b);
    keep(f.bytes);
  }
  std::vector<std::string> ours;
  // Goes through the paths in the order in which they are given to the script, as the two outputs
  // are compared as a whole.
  for (const std::string& p : paths) {
    std::vector<std::string> l = OurLines(p);
    ours.insert(ours.end(), l.begin(), l.end());
  }
  EXPECT_EQ(Joined(GlymurLines(paths)), Joined(ours));
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, JpxInfo, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // The suffix of the test names: TablesOfEveryKind appears once ending
                           // in File and once in Memory, so a failure tells which form of the API
                           // it came from.
                           return p.param ? "Memory" : "File";
                         });

}  // namespace
