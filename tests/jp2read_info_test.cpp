// Identification and file information: the signature and file type boxes, the brand
// dispatch, the box tables, the frame and its bits per pixel.
#include <gtest/gtest.h>

#include "jp2read_support.h"

namespace {

using namespace jp2t;

// The file goes out of scope on return, so what a test checks afterwards can come only from the
// record and the handle.
int InfoOf(HJP2FILEFORMAT h, const Bytes& file, QZ_JP2_FILEINFO* info) {
  qzt::TempFile f(".jp2");
  f.Write(file);
  return Qz_Jp2GetFileInfo(h, f.c(), info);
}

// Twelve bytes: a length of 12, the type and four bytes of content. The cut, altered and
// incomplete heads below are variations on it.
const Bytes kSignature = B().box("jP  ", B().u32(0x0D0A870A));

// Each case gives the bytes of a file, the status expected and the format recorded. The
// compatibility list decides and the brand does not: brand jpx with only jp2 listed is JP2, and
// brand jp2 with both listed is JPX. A list naming neither is still a success, with format 0.
TEST(Jp2ReadInfo, Identification) {
  // The codestream is ten filler bytes, and the cases that use this body and succeed expect status
  // 1, so identification must not depend on decoding it.
  const Bytes body = B().raw(Jp2hFor(4, 4, 1, 8)).box("jp2c", Bytes(10, 0x55));
  struct Case {
    const char* name;
    Bytes file;
    int status;
    uint32_t format;
  } cases[] = {
      {"empty file", {}, QZ_ERR_NOT_JP2_FILE, 0},
      {"signature cut", Bytes(kSignature.begin(), kSignature.begin() + 10), QZ_ERR_NOT_JP2_FILE, 0},
      {"signature length 13", B().u32(13).fourcc("jP  ").u32(0x0D0A870A).u8(0),
       QZ_ERR_NOT_JP2_FILE, 0},
      {"signature content wrong", B().box("jP  ", B().u32(0x0D0A870B)), QZ_ERR_NOT_JP2_FILE, 0},
      {"jp2h where ftyp belongs", B().raw(kSignature).raw(body), QZ_ERR_NOT_JP2_FILE, 0},
      {"ftyp longer than the file", B().raw(kSignature).u32(100).fourcc("ftyp").fourcc("jp2 "),
       QZ_ERR_NOT_JP2_FILE, 0},
      {"ftyp shorter than brand and version", B().raw(kSignature).box("ftyp", B().fourcc("jp2 ")),
       QZ_ERR_NOT_JP2_FILE, 0},
      {"brand jpx, list jp2", B().raw(Head("jpx ", {"jp2 "})).raw(body), 1, JP2_FORMAT_JP2},
      {"brand jp2, list jp2", B().raw(Head("jp2 ", {"jp2 "})).raw(body), 1, JP2_FORMAT_JP2},
      {"ftyp to the end of the file", B().raw(kSignature).u32(0).fourcc("ftyp").fourcc("jp2 ")
                                          .u32(0).fourcc("jp2 "), 1, JP2_FORMAT_JP2},
      {"list jp2 and jpx", B().raw(Head("jp2 ", {"jp2 ", "jpx "})).raw(body), 1, JP2_FORMAT_JPX},
      {"list neither", B().raw(Head("jpm ", {"jpm "})).raw(body), 1, 0},
  };
  // One handle serves all the cases, so a rejected file must leave it fit for the next one.
  Handle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed record per case; the failing cases therefore expect uFormat to be 0 still.
    Info info(h);
    EXPECT_EQ(InfoOf(h, c.file, &info.i), c.status);
    EXPECT_EQ(info->uFormat, c.format);
  }
  Info info(h);
  // A path that cannot be opened has its own status, apart from the empty file above, which opens
  // but is no JP2.
  EXPECT_EQ(Qz_Jp2GetFileInfo(h, (char*)"/nonexistent/dir/x.jp2", &info.i), QZ_ERR_OPEN_FAILED);
}

// An xml box and a complete jp2h follow the head here, yet neither may be recorded: without a
// known format the boxes after the file type box are not listed.
TEST(Jp2ReadInfo, NeitherBrandRecordsOnlyTheFileHead) {
  Handle h;
  Info info(h);
  Bytes head = Head("jpm ", {"jpm ", "jpxb"});
  ASSERT_EQ(InfoOf(h, B().raw(head).raw(Xml("<a/>")).raw(Jp2hFor(4, 4, 1, 8)), &info.i), 1);
  EXPECT_EQ(info->uFormat, 0u);
  EXPECT_EQ(info->uFrameCount, 0u);
  EXPECT_EQ(info->pFrames, nullptr);
  uint32_t p = uint32_t(head.size());
  // The signature and file type boxes make one entry whose data offset is 0 like its box offset,
  // and whose two lengths are equal. Here the head is 12 + 24 = 36 bytes, so the entry is {0, 36,
  // 0, 36}.
  EXPECT_EQ(Entries(info->Headers), (std::vector<Loc>{{0, p, 0, p}}));
  EXPECT_EQ(info->Xml.uCount, 0u);
}

// Builds a file of known boxes, notes where each begins and compares every filled table with those
// positions. Kinds that are recorded once appear twice, the second copy with other sizes, so that
// taking the wrong one shows.
TEST(Jp2ReadInfo, TablesOfEveryRecordedKind) {
  const Bytes head = Head("jp2 ", {"jp2 "});
  const Bytes xml1 = Xml("<first/>"), hdr = Jp2hFor(32, 16, 3, 8), hdr2 = Jp2hFor(99, 99, 1, 8);
  const Bytes uuid = qzt::Box("uuid", Bytes(20, 0x11)), ipr1 = qzt::Box("jp2i", Bytes(3, 1)),
              ipr2 = qzt::Box("jp2i", Bytes(5, 2)), cs1 = qzt::Box("jp2c", Bytes(40, 0xAA)),
              cs2 = qzt::Box("jp2c", Bytes(7, 0xBB)), free = qzt::Box("free", Bytes(9)),
              uinf = qzt::Box("uinf", B().box("ulst", B().u16(0)).box("url ", B().u32(0).u8(0)));
  const Bytes xml2 = Xml("<second/>");
  // The order matters: loc() takes an index into this list. The last xml box stands after both
  // codestreams, so a scan that stopped at image data would miss it.
  std::vector<Bytes> boxes = {xml1, hdr, uuid, ipr1, free, cs1, hdr2, uinf, ipr2, cs2, xml2};
  Bytes file = B().raw(head);
  std::vector<uint32_t> at;
  for (const Bytes& b : boxes) {
    // The offset is taken before the box is appended, which makes it the position of the box's
    // length field.
    at.push_back(uint32_t(file.size()));
    file.insert(file.end(), b.begin(), b.end());
  }
  // The entry expected for box i, right only for boxes with the plain 8-byte header. The head is
  // 32 bytes and the first xml box 16, so loc(0) is {32, 16, 40, 8} and loc(1) begins at 48.
  auto loc = [&](size_t i) {
    uint32_t n = uint32_t(boxes[i].size());
    return Loc{at[i], n, at[i] + 8, n - 8};
  };
  Handle h;
  Info info(h);
  ASSERT_EQ(InfoOf(h, file, &info.i), 1);
  EXPECT_EQ(info->uFormat, uint32_t(JP2_FORMAT_JP2));
  const uint32_t p = uint32_t(head.size());
  // Only the first jp2h with a colr box, the first jp2i, the first jp2c.
  EXPECT_EQ(Entries(info->Headers), (std::vector<Loc>{{0, p, 0, p}, loc(1)}));
  // Unlike the kinds recorded once, each xml box has an entry, in file order.
  EXPECT_EQ(Entries(info->Xml), (std::vector<Loc>{loc(0), loc(10)}));
  EXPECT_EQ(Entries(info->Uuids), (std::vector<Loc>{loc(2)}));
  EXPECT_EQ(Entries(info->Ipr), (std::vector<Loc>{loc(3)}));
  // The uinf box is one entry; the ulst and url boxes inside it get none of their own.
  EXPECT_EQ(Entries(info->UuidInfos), (std::vector<Loc>{loc(7)}));
  EXPECT_EQ(Entries(info->Codestreams), (std::vector<Loc>{loc(5)}));
  // The file does hold a free box, at index 4, but it is passed over and its table stays empty.
  // The other four kinds do not occur in the file.
  for (const QZ_JP2_BOX_LOCATIONS* t : {&info->Free, &info->DataReferences, &info->Mpeg7,
                                        &info->Associations, &info->FragmentTables})
    EXPECT_EQ(t->uCount, 0u);
  ASSERT_EQ(info->uFrameCount, 1u);
  const QZ_JP2_FRAME_INFO& f = info->pFrames[0];
  EXPECT_EQ(f.uStructSize, sizeof(QZ_JP2_FRAME_INFO));
  // The size comes from the first jp2h; the 99 x 99 of the second must not replace it.
  EXPECT_EQ(f.uWidth, 32u);
  EXPECT_EQ(f.uHeight, 16u);
  // Three components of 8 bits each: 3 * 8 = 24.
  EXPECT_EQ(f.uBitsPerPixel, 24u);
  ASSERT_EQ(f.uCodestreamCount, 1u);
  EXPECT_EQ(f.pCodestreams[0], 0u);

  // The handle keeps the header of the file described.
  Info again(h);
  // Freed by hand here and once more by the destructor of info. That works because the first call
  // sets the pointers to null.
  ASSERT_EQ(Qz_Jp2FreeFileInfo(h, &info.i), 1);
  EXPECT_EQ(info->pFrames, nullptr);
  EXPECT_EQ(info->uFrameCount, 0u);
  EXPECT_EQ(info->Xml.pBoxOffsets, nullptr);
  EXPECT_EQ(info->Xml.uCount, 2u);  // counts stay
}

// Each case puts one unusual tail after a good head and jp2h. A length of 0 runs to the end of the
// file and is recorded as the real length; a length of 1 means a 64-bit length follows, so the
// data starts 16 bytes in. A length beyond the end is recorded as claimed: 1000 and 992, though
// only 10 bytes of data exist.
TEST(Jp2ReadInfo, BoxLengthsAtTheEdges) {
  const Bytes head = Head("jp2 ", {"jp2 "});
  const Bytes hdr = Jp2hFor(4, 4, 1, 8);
  // x is where the tail begins: the head is 32 bytes and the jp2h 8 + 22 + 15 = 45, so x is 77.
  // The LBox 0 codestream is then expected as {77, 38, 85, 30}.
  const uint32_t p = uint32_t(head.size()), x = p + uint32_t(hdr.size());
  struct Case {
    const char* name;
    Bytes tail;  // after head and jp2h
    std::vector<Loc> xml, codestreams;
  } cases[] = {
      {"LBox 0 codestream at the end", B().u32(0).fourcc("jp2c").fill(30, 1), {},
       {{x, 38, x + 8, 30}}},
      {"XLBox codestream", B().u32(1).fourcc("jp2c").u64(16 + 5).fill(5, 1), {},
       {{x, 21, x + 16, 5}}},
      {"XLBox 0 codestream at the end", B().u32(1).fourcc("jp2c").u64(0).fill(5, 1), {},
       {{x, 21, x + 16, 5}}},
      {"empty xml box before the codestream",
       B().u32(8).fourcc("xml ").box("jp2c", Bytes(4, 2)),
       {{x, 8, x + 8, 0}}, {{x + 8, 12, x + 16, 4}}},
      // Skipped by its real length: taken modulo 2^32 it would end 20 bytes into itself,
      // where an xml box is waiting to be found.
      {"XLBox payload past 4 GiB",
       B().u32(1).fourcc("free").u64((uint64_t(1) << 32) + 16 + 20).fill(20).raw(Xml("<no/>")),
       {}, {}},
      {"box longer than the file", B().u32(1000).fourcc("xml ").fill(10), {{x, 1000, x + 8, 992}},
       {}},
      {"header cut in its XLBox", B().box("jp2c", Bytes(4)).u32(1).fourcc("xml ").u32(0), {},
       {{x, 12, x + 8, 4}}},
      {"three bytes after the last box", B().box("jp2c", Bytes(4)).fill(3), {}, {{x, 12, x + 8, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    Info info(h);
    // Every case succeeds, also those with a cut or overlong last box: what was found before the
    // damage is kept and the rest is ignored.
    ASSERT_EQ(InfoOf(h, B().raw(head).raw(hdr).raw(c.tail), &info.i), 1);
    EXPECT_EQ(Entries(info->Xml), c.xml);
    EXPECT_EQ(Entries(info->Codestreams), c.codestreams);
    // A good jp2h alone makes no frame; it takes a codestream as well.
    EXPECT_EQ(info->uFrameCount, c.codestreams.empty() ? 0u : 1u);
  }
}

// A table of 300 entries must keep them all and in order. The file has neither a jp2h nor a
// codestream, which is no error.
TEST(Jp2ReadInfo, ManyBoxesOfOneKind) {
  B file;
  file.raw(Head("jp2 ", {"jp2 "}));
  std::vector<Loc> want;
  for (int i = 0; i < 300; ++i) {
    uint32_t at = uint32_t(file.bytes().size());
    // Payloads of 0 to 6 bytes in turn give box lengths of 8 to 14, so an entry lost or out of
    // place moves the offsets away from those expected. The first two entries are {32, 8, 40, 0}
    // and {40, 9, 48, 1}.
    Bytes x = Xml(std::string(size_t(i % 7), 'x'));
    want.push_back({at, uint32_t(x.size()), at + 8, uint32_t(x.size() - 8)});
    file.raw(x);
  }
  Handle h;
  Info info(h);
  ASSERT_EQ(InfoOf(h, file, &info.i), 1);
  EXPECT_EQ(Entries(info->Xml), want);
}

// The depth is worked out from the boxes in jp2h, where a depth byte holds the bits less one and
// its top bit marks signed samples. Grey becomes 8, 12 or 16 bits, the next form that fits: 13
// bits give 16. Colour takes 8 bits a channel, or 16 as soon as one component is deeper than 8:
// depths of 8, 8 and 12 give 3 * 16 = 48.
TEST(Jp2ReadInfo, BitsPerPixel) {
  struct Case {
    const char* name;
    // The child boxes of jp2h in order. A depth byte of 0xFF in ihdr leaves the depths to the bpcc
    // box, and a cdef entry is channel, type, association: {3, 1, 0} makes channel 3 the opacity
    // of the whole image, while 65535 ties a channel to nothing, so it adds no bits.
    std::vector<Bytes> header;
    int status;
    uint32_t bpp;
  } cases[] = {
      {"grey 8", {Ihdr(4, 4, 1, 7), ColrEnum(17)}, 1, 8},
      {"grey 12", {Ihdr(4, 4, 1, 11), ColrEnum(17)}, 1, 12},
      {"grey 13", {Ihdr(4, 4, 1, 12), ColrEnum(17)}, 1, 16},
      {"grey signed 8", {Ihdr(4, 4, 1, 0x87), ColrEnum(17)}, 1, 8},
      {"RGB 8", {Ihdr(4, 4, 3, 7), ColrEnum(16)}, 1, 24},
      {"RGB 16", {Ihdr(4, 4, 3, 15), ColrEnum(16)}, 1, 48},
      {"four components 8", {Ihdr(4, 4, 4, 7), ColrEnum(16)}, 1, 32},
      {"four components 10", {Ihdr(4, 4, 4, 9), ColrEnum(16)}, 1, 64},
      // The read keeps the decoder's four-channel form of two components.
      {"two components", {Ihdr(4, 4, 2, 7), ColrEnum(16)}, 1, 32},
      {"bpcc decides the depths",
       {Ihdr(4, 4, 3, 0xFF), Bpcc({7, 7, 11}), ColrEnum(16)}, 1, 48},
      {"bpcc of one entry", {Ihdr(4, 4, 1, 0xFF), Bpcc({9}), ColrEnum(17)}, 1, 12},
      {"RGBA, opacity for the image",
       {Ihdr(4, 4, 4, 7), ColrEnum(16), Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})}, 1, 32},
      {"RGBA 16, opacity for the image",
       {Ihdr(4, 4, 4, 15), ColrEnum(16), Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})}, 1, 64},
      {"reversed colours", {Ihdr(4, 4, 3, 7), ColrEnum(16), Cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})},
       1, 24},
      {"grey and opacity",
       {Ihdr(4, 4, 2, 7), ColrEnum(17), Cdef({{0, 0, 1}, {1, 1, 0}})}, 1, 32},
      {"one colour, one unassociated",
       {Ihdr(4, 4, 2, 11), ColrEnum(17), Cdef({{0, 0, 1}, {1, 0, 65535}})}, 1, 12},
      {"cdef naming channel 3 of three",
       {Ihdr(4, 4, 3, 7), ColrEnum(16), Cdef({{0, 0, 1}, {1, 0, 2}, {3, 0, 3}})},
       QZ_ERR_NO_BITMAP_DEPTH, 0},
      {"256 components", {Ihdr(4, 4, 256, 7), ColrEnum(16)}, QZ_ERR_NO_BITMAP_DEPTH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    Info info(h);
    // The codestream is filler, so width and depth can come only from the header boxes.
    Bytes file = Jp2({Jp2h(c.header), qzt::Box("jp2c", Bytes(16, 0x33))});
    EXPECT_EQ(InfoOf(h, file, &info.i), c.status);
    if (c.status == 1) {
      // An ASSERT, since the next lines index pFrames.
      ASSERT_EQ(info->uFrameCount, 1u);
      EXPECT_EQ(info->pFrames[0].uBitsPerPixel, c.bpp);
      EXPECT_EQ(info->pFrames[0].uWidth, 4u);
    } else {
      // The boxes are recorded before the depth is worked out, so a failure there leaves the
      // tables filled but no frame. The record still has to be freed, which the destructor of info
      // does.
      EXPECT_EQ(info->uFrameCount, 0u);
      EXPECT_EQ(info->Codestreams.uCount, 1u);  // filled up to the failure
    }
  }
}

// Damaged and doubled header boxes, with a limit on the memory each call may take. The lengths
// claimed, close to 2 GiB and 20 GiB, are far above that limit, so a buffer sized from the length
// field shows at once. The low 32 bits of the 20 GiB length are 0, so a length cut to 32 bits
// would also be misread.
TEST(Jp2ReadInfo, HeaderBoxes) {
  Handle h;
  struct Case {
    const char* name;
    Bytes file;
    int status;
  } cases[] = {
      // Two header boxes: the second is not read once the first gave a colr box.
      {"second jp2h skipped", Jp2({Jp2hFor(8, 8, 3, 8), Jp2h({Ihdr(1, 1, 0, 7)}),
                                   qzt::Box("jp2c", Bytes(4))}), 1},
      {"jp2h that fails to parse", Jp2({Jp2h({qzt::Box("ihdr", Bytes(3))})}), QZ_ERR_READ_FAILED},
      {"jp2h longer than the file", Jp2({B().u32(0x7FFFFFF0).fourcc("jp2h").raw(Ihdr(4, 4, 1, 7))}),
       QZ_ERR_READ_FAILED},
      {"jp2h XLBox past 4 GiB",
       Jp2({B().u32(1).fourcc("jp2h").u64(uint64_t(5) << 32).raw(Ihdr(4, 4, 1, 7))}),
       QZ_ERR_READ_FAILED},
      {"no codestream", Jp2({Jp2hFor(8, 8, 3, 8), Xml("<x/>")}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info(h);
    // The peak is reset before the first reading of the statistics. Taking the live bytes of that
    // reading from the later peak leaves what this call added, not what the handle and the test
    // already held.
    QzK_ResetPeak();
    QZK_STATS before{};
    QzK_GetStats(&before);
    EXPECT_EQ(InfoOf(h, c.file, &info.i), c.status);
    QZK_STATS after{};
    QzK_GetStats(&after);
    // The input buffer of 16 MiB and what the file holds, nothing sized by a length field.
    EXPECT_LT(after.peakBytes - before.liveBytes, (16 << 20) + (1 << 20));
  }
  // The handle has been through the failing cases by now and must still describe a good file.
  // Cases 0 and 4 are picked by position, so reordering the table breaks the checks below.
  Info info(h);
  ASSERT_EQ(InfoOf(h, cases[0].file, &info.i), 1);
  ASSERT_EQ(info->uFrameCount, 1u);
  EXPECT_EQ(info->pFrames[0].uWidth, 8u);
  // The file head and the first jp2h; the skipped second one gets no entry either.
  EXPECT_EQ(info->Headers.uCount, 2u);
  Info none(h);
  ASSERT_EQ(InfoOf(h, cases[4].file, &none.i), 1);
  EXPECT_EQ(none->uFrameCount, 0u);
  EXPECT_EQ(none->pFrames, nullptr);
  EXPECT_EQ(none->Codestreams.uCount, 0u);
}

TEST(Jp2ReadInfo, RecordChecks) {
  Handle h;
  qzt::TempFile f(".jp2");
  f.Write(Jp2({Jp2hFor(4, 4, 1, 8), qzt::Box("jp2c", Bytes(4))}));
  EXPECT_EQ(Qz_Jp2GetFileInfo(h, f.c(), nullptr), QZ_ERR_NULL_POINTER);
  // Both the handle and the record are null here: the handle is checked first.
  EXPECT_EQ(Qz_Jp2GetFileInfo(nullptr, f.c(), nullptr), QZ_ERR_BAD_HANDLE);
  EXPECT_EQ(Qz_Jp2FreeFileInfo(h, nullptr), QZ_ERR_NULL_POINTER);
  QZ_JP2_FILEINFO wrong{};
  // The size is off by one, and uFormat gets a mark that shows whether the refused call wrote to
  // the record.
  wrong.uStructSize = sizeof wrong + 1;
  wrong.uFormat = 77;
  EXPECT_EQ(Qz_Jp2GetFileInfo(h, f.c(), &wrong), QZ_ERR_STRUCT_SIZE);
  EXPECT_EQ(wrong.uFormat, 77u);  // untouched

  Info info(h);
  ASSERT_EQ(Qz_Jp2GetFileInfo(h, f.c(), &info.i), 1);
  // A record of the wrong size must be refused before anything is freed. The size is put back
  // below, after EXPECT checks that do not end the test, so the record can then be released.
  info->uStructSize -= 1;
  EXPECT_EQ(Qz_Jp2FreeFileInfo(h, &info.i), QZ_ERR_STRUCT_SIZE);
  EXPECT_NE(info->pFrames, nullptr);  // nothing freed
  EXPECT_NE(info->Headers.pBoxOffsets, nullptr);
  info->uStructSize += 1;
  EXPECT_EQ(Qz_Jp2FreeFileInfo(h, &info.i), 1);
  EXPECT_EQ(Qz_Jp2FreeFileInfo(h, &info.i), 1);  // again: nothing left to free
}

// An XML box set on the handle must be gone after a file is described, even when that file has no
// xml box to take its place.
TEST(Jp2ReadInfo, DropsTheBoxesSetBefore) {
  Handle h;
  unsigned char text[] = "<set/>";
  // The record gives its own size, the data and its length; the 6 bytes leave out the terminating
  // zero.
  QZ_JP2_DATA_BOX rec{sizeof(QZ_JP2_DATA_BOX), text, 6};
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, &rec, 1), 1);
  Info info(h);
  ASSERT_EQ(InfoOf(h, Jp2({Jp2hFor(4, 4, 1, 8)}), &info.i), 1);
  void* got = nullptr;
  unsigned count = 9;
  EXPECT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &got, &count), QZ_ERR_BOX_NOT_FOUND);
  EXPECT_EQ(got, nullptr);
}

// Flattens a record into one list so that two records can be compared in a single check and a
// difference is printed.
std::vector<Loc> AllEntries(QZ_JP2_FILEINFO& info) {
  std::vector<Loc> all;
  for (const QZ_JP2_BOX_LOCATIONS* t :
       {&info.Headers, &info.DataReferences, &info.Xml, &info.Free, &info.Mpeg7, &info.MediaData,
        &info.Signatures, &info.BinaryFilters, &info.Uuids, &info.Ipr, &info.UuidInfos,
        &info.Associations, &info.DesiredReproductions, &info.Compositions, &info.Codestreams,
        &info.FragmentTables}) {
    // A row with the count goes before the entries of each table, so an entry that moved from one
    // table to another makes the lists differ even if the entries themselves are equal.
    all.push_back({t->uCount, 0, 0, 0});
    auto e = Entries(*t);
    all.insert(all.end(), e.begin(), e.end());
  }
  // Frames borrow the four fields of Loc for width, height, depth and codestream count; the field
  // names mean nothing here.
  for (uint32_t i = 0; i < info.uFrameCount; ++i)
    all.push_back({info.pFrames[i].uWidth, info.pFrames[i].uHeight, info.pFrames[i].uBitsPerPixel,
                   info.pFrames[i].uCodestreamCount});
  return all;
}

// The same bytes read by path and from memory must give the same status and the same record.
TEST(Jp2ReadInfo, MemoryFormMatchesTheFileForm) {
  std::vector<std::string> files = {"conformance/file1.jp2", "conformance/file6.jp2",
                                    "conformance/file8.jp2", "conformance/file9.jp2",
                                    "valid/reference.jp2", "valid/palettedImage.jp2",
                                    "malformed/is_jpm.jp2", "malformed/empty.jp2",
                                    "malformed/truncated_at_byte_5000.jp2"};
  Handle h;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = qzt::Corpus(name);
    Bytes bytes = ReadFile(path);
    // Stops at a missing corpus file, which would otherwise fail in both forms or be compared as
    // empty data.
    ASSERT_EQ(0, access(path.c_str(), R_OK)) << path;
    Info fromFile(h), fromMemory(h);
    int a = Qz_Jp2GetFileInfo(h, path.c_str(), &fromFile.i);
    int b = Qz_Jp2GetFileInfoMemory(h, bytes.data(), bytes.size(), &fromMemory.i);
    // The statuses are compared with each other and not with 1, since the list includes malformed
    // files. The records are compared after a failure too, so both forms must have got equally
    // far.
    EXPECT_EQ(a, b);
    EXPECT_EQ(fromFile->uFormat, fromMemory->uFormat);
    EXPECT_EQ(AllEntries(fromFile.i), AllEntries(fromMemory.i));
  }
}

// Fixed expectations for real files: the size, the depth and the number of xml boxes. The 12 bits
// of file6 show that grey deeper than 8 bits is not rounded up to 16.
TEST(Jp2ReadInfo, ConformanceFiles) {
  struct Case {
    const char* name;
    uint32_t width, height, bpp, xml;
  } cases[] = {
      {"conformance/file1.jp2", 768, 512, 24, 2}, {"conformance/file2.jp2", 480, 640, 24, 0},
      {"conformance/file4.jp2", 768, 512, 8, 0},  {"conformance/file6.jp2", 768, 512, 12, 0},
      {"conformance/file8.jp2", 700, 400, 8, 2},  {"conformance/file9.jp2", 768, 512, 8, 0},
  };
  Handle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info(h);
    ASSERT_EQ(Qz_Jp2GetFileInfo(h, qzt::Corpus(c.name).c_str(), &info.i), 1);
    EXPECT_EQ(info->uFormat, uint32_t(JP2_FORMAT_JP2));
    ASSERT_EQ(info->uFrameCount, 1u);
    EXPECT_EQ(info->pFrames[0].uWidth, c.width);
    EXPECT_EQ(info->pFrames[0].uHeight, c.height);
    EXPECT_EQ(info->pFrames[0].uBitsPerPixel, c.bpp);
    EXPECT_EQ(info->Xml.uCount, c.xml);
  }
}

}  // namespace
