// Codestreams and header boxes whose bytes lie elsewhere: fragment tables and
// cross-references over this file, other files and URLs served on 127.0.0.1, and hostile
// fragment lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "box/jpxboxes.h"
#include "http_server.h"
#include "jp2read_support.h"
#include "jpx/jpxexternal.h"
#include "stream/memfile.h"
#include "stream/openers.h"
#include "support.h"

namespace {

using jp2t::Bmp;
using jp2t::Flst;
using jp2t::Piece;
using qzt::B;
using qzt::Box;
using qzt::Bytes;
using qzt::TempFile;
using qzt::TestServer;

const Bytes& Codestream() {
  static const Bytes cs = jp2t::Codestream(61, 47, 24);
  return cs;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// `data` cut at `cuts` and laid out last piece first after `base` bytes of junk: the
// bytes and the list that gathers them back (DR `dr`), every piece apart from the next.
struct Scattered {
  Bytes bytes;
  std::vector<Piece> pieces;
};
Scattered Scatter(const Bytes& data, std::vector<size_t> cuts, uint64_t base, uint16_t dr) {
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(data.size());
  Scattered s;
  s.bytes.assign(size_t(base), 0xEE);
  s.pieces.resize(cuts.size() - 1);
  for (size_t i = cuts.size() - 1; i-- > 0;) {
    s.pieces[i] = {s.bytes.size(), uint32_t(cuts[i + 1] - cuts[i]), dr};
    s.bytes.insert(s.bytes.end(), data.begin() + long(cuts[i]), data.begin() + long(cuts[i + 1]));
    s.bytes.push_back(0xEE);  // keeps neighbours apart
  }
  return s;
}

// A JPX file of a head, a free box holding `inFile`, and an ftbl of `pieces`, whose
// offsets in this file (DR 0) count from the free box's data and are made absolute in
// place; `ftblAt` receives the offset of the ftbl box.
uint64_t FreeDataAt() {
  return jp2t::Head("jpx ", {"jpx ", "jp2 "}).size() + jp2t::Jp2hFor(61, 47, 3, 8).size() + 8;
}
Bytes JpxWithTable(const Scattered& inFile, std::vector<Piece>& pieces, size_t* ftblAt) {
  B b;
  b.raw(jp2t::Head("jpx ", {"jpx ", "jp2 "})).raw(jp2t::Jp2hFor(61, 47, 3, 8));
  const uint64_t freeData = FreeDataAt();
  b.box("free", inFile.bytes);
  for (Piece& p : pieces)
    if (p.dr == 0) p.off += freeData;
  *ftblAt = b.bytes().size();
  b.box("ftbl", Flst(pieces));
  return b;
}
Bytes JpxWithTable(const Scattered& inFile, const std::vector<Piece>& pieces, size_t* ftblAt) {
  std::vector<Piece> copy = pieces;
  return JpxWithTable(inFile, copy, ftblAt);
}

// The engine's reader on `path` (or on memory), holding the payload of the box at `at`.
struct Opened {
  qz::cReaderEngine reader;
  uint32_t payload = 0;
  int status = 0;
  Opened(const char* path, size_t at) {
    status = qz::OpenInput(reader, path);
    if (status != 1) return;
    uint8_t head[8];
    uint32_t count = 0;
    status = reader.ReadAt(8, at, &count);
    std::memcpy(head, reader.Here(), 8);
    payload = ((uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) |
               head[3]) - 8;
    if (status == 1) status = reader.ReadAt(payload, at + 8, &count);
  }
};

int ReadTable(const char* path, size_t at, const qz::cDataReferenceBox* dtbl, BITMAPHANDLE* out) {
  Opened o(path, at);
  if (o.status != 1) return -9999;
  qz::cFragmentTableBox ftbl;
  return qz::DecodeFragmentTable(ftbl, o.reader, o.payload, dtbl, qz::sDecodeRequest{}, out);
}

// The codestream as the file library decodes it from one block.
void ExpectDecodedLikeContiguous(const BITMAPHANDLE& got) {
  Bmp ref;
  const Bytes& cs = Codestream();
  ASSERT_EQ(1, QzF_LoadMemory(cs.data(), &ref.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY,
                              QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, cs.size(),
                              nullptr, nullptr));
  ASSERT_EQ(ref.b.Width, got.Width);
  ASSERT_EQ(ref.b.Height, got.Height);
  ASSERT_EQ(ref.b.BitsPerPixel, got.BitsPerPixel);
  ASSERT_EQ(ref.b.BytesPerLine, got.BytesPerLine);
  EXPECT_EQ(0, std::memcmp(ref.b.pData, got.pData, size_t(ref.b.BytesPerLine) * ref.b.Height));
}

Bytes Assembled(qz::cReaderEngine& reader, const std::vector<Piece>& pieces,
                const qz::cDataReferenceBox* dtbl, int* status) {
  std::vector<qz::sFragment> f;
  for (const Piece& p : pieces) f.push_back({p.off, p.len, p.dr});
  qz::cFragmentListBox list;
  EXPECT_EQ(1, list.Build(f.data(), uint16_t(f.size())));
  uint8_t* block = nullptr;
  uint64_t length = 0;
  *status = qz::AssembleFragments(list, dtbl, reader, &block, &length);
  Bytes out(block, block + length);
  QZ_FREE(block);
  return out;
}

// ---- fragment tables ---------------------------------------------------------------------

TEST(JpxFragments, CodestreamGatheredFromEverySource) {
  const Bytes& cs = Codestream();
  const std::vector<size_t> cuts = {100, 300};  // pieces of 100, 200 and the rest
  const Scattered local = Scatter(cs, cuts, 0, 0);
  const Scattered remote = Scatter(cs, cuts, 777, 1);
  TempFile parts;
  parts.Write(remote.bytes);
  TestServer ranges(remote.bytes, TestServer::kRanges), whole(remote.bytes, TestServer::kWhole);
  struct Case {
    const char* name;
    std::string location;  // "" for fragments in the file itself
  } cases[] = {
      {"in the file", ""},
      {"relative name, beside the file", Basename(parts.path())},
      {"absolute name", parts.path()},
      {"file URL", "file://" + parts.path()},
      {"HTTP with ranges", ranges.Url("/data")},
      {"HTTP whole body", whole.Url("/data")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz::cDataReferenceBox dtbl;
    const bool inFile = c.location.empty();
    if (!inFile) {
      ASSERT_EQ(1, dtbl.AddLocation(c.location.c_str(), uint32_t(c.location.size() + 1)));
    }
    size_t at = 0;
    TempFile jpx(".jpx");
    std::vector<Piece> pieces = inFile ? local.pieces : remote.pieces;
    jpx.Write(JpxWithTable(local, pieces, &at));

    Bmp got;
    ASSERT_EQ(1, ReadTable(jpx.c(), at, inFile ? nullptr : &dtbl, &got.b));
    ExpectDecodedLikeContiguous(got.b);

    // The bytes gathered are exactly the codestream's, in list order.
    Opened o(jpx.c(), at);
    ASSERT_EQ(1, o.status);
    int status = 0;
    EXPECT_EQ(cs, Assembled(o.reader, pieces, &dtbl, &status));
    EXPECT_EQ(1, status);
  }
}

TEST(JpxFragments, RelativeNamesFollowTheFileOrTheCurrentDirectory) {
  const Bytes& cs = Codestream();
  const Scattered remote = Scatter(cs, {500}, 3, 1);
  TempFile parts;
  parts.Write(remote.bytes);
  qz::cDataReferenceBox dtbl;
  const std::string name = Basename(parts.path());  // lies in /tmp
  ASSERT_EQ(1, dtbl.AddLocation(name.c_str(), uint32_t(name.size() + 1)));
  size_t at = 0;
  const Bytes file = JpxWithTable(Scattered{}, remote.pieces, &at);

  // Memory input has no directory: the name is taken from the current one.
  auto readFromMemory = [&]() {
    Bmp got;
    int status = qz::RunOnMemoryInput(file.data(), file.size(), [&]() {
      return ReadTable("DUMMY", at, &dtbl, &got.b);
    });
    if (status == 1) ExpectDecodedLikeContiguous(got.b);
    return status;
  };
  char here[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  ASSERT_NE(std::string("/tmp"), here);
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, readFromMemory());
  struct Back {
    const char* dir;
    ~Back() { EXPECT_EQ(0, chdir(dir)); }
  } back{here};
  ASSERT_EQ(0, chdir("/tmp"));
  EXPECT_EQ(1, readFromMemory());
  // A file elsewhere takes the name from its own directory, not from the current one.
  const std::string dir = std::string(here) + "/jpx-external-sub";
  mkdir(dir.c_str(), 0700);
  const std::string elsewhere = dir + "/file.jpx";
  {
    FILE* f = std::fopen(elsewhere.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  Bmp got;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, ReadTable(elsewhere.c_str(), at, &dtbl, &got.b));
  std::remove(elsewhere.c_str());
  rmdir(dir.c_str());
}

// Offsets of 4 GiB and beyond reach the bytes they name, not those 4 GiB lower.
TEST(JpxFragments, OffsetsUseAllSixtyFourBits) {
  const Bytes& cs = Codestream();
  const uint64_t far = (uint64_t(1) << 32) + 4096;
  TempFile sparse;
  {
    size_t at = 0;
    std::vector<Piece> pieces = {{far - FreeDataAt(), uint32_t(cs.size()), 0}};
    Bytes head = JpxWithTable(Scattered{}, pieces, &at);
    // What lies 4 GiB lower is another codestream's start: taking OFF modulo 4 GiB would
    // read it.
    const Bytes other = jp2t::Codestream(8, 8, 8);
    head.resize(4096, 0);
    head.insert(head.end(), other.begin(), other.end());
    sparse.Write(head);
    int fd = open(sparse.c(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(cs.size()), pwrite(fd, cs.data(), cs.size(), off_t(far)));
    close(fd);
    Bmp got;
    ASSERT_EQ(1, ReadTable(sparse.c(), at, nullptr, &got.b));
    ExpectDecodedLikeContiguous(got.b);
  }
  // The same bytes through a data reference.
  qz::cDataReferenceBox dtbl;
  ASSERT_EQ(1, dtbl.AddLocation(sparse.c(), uint32_t(sparse.path().size() + 1)));
  size_t at = 0;
  TempFile jpx(".jpx");
  jpx.Write(JpxWithTable(Scattered{}, {{far, uint32_t(cs.size()), 1}}, &at));
  Bmp got;
  ASSERT_EQ(1, ReadTable(jpx.c(), at, &dtbl, &got.b));
  ExpectDecodedLikeContiguous(got.b);
}

TEST(JpxFragments, SixtyFiveThousandFragments) {
  // 65535 pieces, every one apart from its neighbours, so none is read with another.
  Bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
  std::vector<size_t> cuts;
  for (size_t i = 1; i < 65535; ++i) cuts.push_back(i);
  const Scattered s = Scatter(data, cuts, 0, 0);
  ASSERT_EQ(65535u, s.pieces.size());
  TempFile f;
  f.Write(s.bytes);
  qz::cReaderEngine reader;
  ASSERT_EQ(1, qz::OpenInput(reader, f.c()));
  int status = 0;
  EXPECT_EQ(data, Assembled(reader, s.pieces, nullptr, &status));
  EXPECT_EQ(1, status);
}

// Lists that claim more than their sources hold are refused before anything is allocated
// for them; the peak stays near nothing.
TEST(JpxFragments, ClaimsBeyondTheSourcesAreRefusedBeforeAllocating) {
  Bytes body(40000, 0x5A);
  TempFile parts;
  parts.Write(body);
  TestServer server(body, TestServer::kRanges);
  const std::string url = server.Url("/data");
  qz::cDataReferenceBox dtbl;
  ASSERT_EQ(1, dtbl.AddLocation(parts.c(), uint32_t(parts.path().size() + 1)));
  ASSERT_EQ(1, dtbl.AddLocation(url.c_str(), uint32_t(url.size() + 1)));
  // The same file by another name, and the same URL again.
  const std::string sameFile = "/tmp/../tmp/" + Basename(parts.path());
  ASSERT_EQ(1, dtbl.AddLocation(sameFile.c_str(), uint32_t(sameFile.size() + 1)));
  ASSERT_EQ(1, dtbl.AddLocation(url.c_str(), uint32_t(url.size() + 1)));
  TempFile file;
  file.Write(Bytes(50000, 0x11));
  const uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"terabytes of this file", std::vector<Piece>(300, Piece{0, kMax, 0})},
      {"65535 pieces of half the file each", std::vector<Piece>(65535, Piece{0, 25000, 0})},
      {"one byte past the end", {{0, 50000, 0}, {49999, 2, 0}}},
      {"an offset near 2^64", {{~uint64_t(0) - 10, 100, 0}}},
      {"terabytes of another file", std::vector<Piece>(300, Piece{0, kMax, 1})},
      {"twice another file", {{0, 40000, 1}, {0, 40000, 1}}},
      {"more than the server announces", {{0, 30000, 2}, {30000, 10001, 2}}},
      {"another file twice by two names", {{0, 40000, 1}, {0, 40000, 3}}},
      {"a URL twice by two references", {{0, 30000, 2}, {0, 30000, 4}}},
      {"a data reference that is not there", {{0, 10, 5}}},
      {"nothing at all", {{0, 0, 0}}},
  };
  qz::cReaderEngine reader;
  ASSERT_EQ(1, qz::OpenInput(reader, file.c()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZK_STATS before;
    QzK_GetStats(&before);
    QzK_ResetPeak();
    int status = 0;
    EXPECT_TRUE(Assembled(reader, c.pieces, &dtbl, &status).empty());
    EXPECT_EQ(QZ_ERR_INVALID_DATA, status);
    QZK_STATS after;
    QzK_GetStats(&after);
    // The fragment list itself and the sources' table, never the claimed bytes.
    EXPECT_LT(after.peakBytes - before.liveBytes, 65535 * 40);
  }
  // Without a data reference box every DR from 1 up is unknown.
  int status = 0;
  Assembled(reader, {{0, 10, 1}}, nullptr, &status);
  EXPECT_EQ(QZ_ERR_INVALID_DATA, status);
  // Two names of one file share it, and may take all of it between them.
  EXPECT_EQ(body, Assembled(reader, {{0, 25000, 3}, {25000, 15000, 1}}, &dtbl, &status));
  EXPECT_EQ(1, status);
}

TEST(JpxFragments, DeadServersAndShortFilesGiveAStatus) {
  const Bytes& cs = Codestream();
  const Scattered remote = Scatter(cs, {1000}, 0, 1);
  qz::SetLocationTimeouts(2, 1);
  TestServer hang(remote.bytes, TestServer::kHang), early(remote.bytes, TestServer::kCloseEarly),
      noLength(remote.bytes, TestServer::kNoLength);
  TempFile shortFile;
  shortFile.Write(Bytes(remote.bytes.begin(), remote.bytes.begin() + 1500));
  for (const std::string& where :
       {hang.Url("/data"), early.Url("/data"), noLength.Url("/data"), shortFile.path(),
        shortFile.path() + ".missing", std::string("/dev/zero")}) {
    SCOPED_TRACE(where);
    qz::cDataReferenceBox dtbl;
    ASSERT_EQ(1, dtbl.AddLocation(where.c_str(), uint32_t(where.size() + 1)));
    size_t at = 0;
    TempFile jpx(".jpx");
    jpx.Write(JpxWithTable(Scattered{}, remote.pieces, &at));
    Bmp got;
    // A file shorter than the table says is the table's fault; the others cannot be had.
    EXPECT_EQ(where == shortFile.path() ? QZ_ERR_INVALID_DATA : QZ_ERR_OPEN_FAILED,
              ReadTable(jpx.c(), at, &dtbl, &got.b));
    EXPECT_EQ(0u, got.b.Flags & QZK_BMF_ALLOCATED);
  }
  qz::SetLocationTimeouts(10, 60);
}

TEST(JpxFragments, DamagedTables) {
  const Bytes flst = Flst({{0, 10, 0}});
  struct Case {
    const char* name;
    Bytes payload;
    int status;
  } cases[] = {
      {"no flst: nothing to gather", Box("free", {1, 2}), QZ_ERR_INVALID_DATA},
      {"bytes after the flst too few for a header", B().raw(flst).u8(0).u8(0), QZ_ERR_READ_FAILED},
      {"a flst whose NF exceeds its payload", Box("flst", B().u16(2).u64(0).u32(10).u16(0)),
       QZ_ERR_READ_FAILED},
      // Data references are known only once read: a table naming one before the dtbl box
      // comes cannot be gathered.
      {"a DR before any dtbl", Flst({{0, 10, 1}}), QZ_ERR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    B b;
    b.raw(jp2t::Head("jpx ", {"jpx "})).box("ftbl", c.payload);
    f.Write(b);
    Bmp got;
    EXPECT_EQ(c.status, ReadTable(f.c(), jp2t::Head("jpx ", {"jpx "}).size(), nullptr, &got.b));
  }
}

// ---- cross-references --------------------------------------------------------------------

Bytes Cref(const char* type, const std::vector<Piece>& pieces) {
  return Box("cref", B().fourcc(type).raw(Flst(pieces)));
}

// A file of a head, a free box of `stash`, then a jpch or jplh box built by `header` from the
// stash's offset; the header read through the engine's reader with `dtbl`.
template <class H, class Make>
int ReadHeader(H& box, const Bytes& stash, Make header, const qz::cDataReferenceBox* dtbl,
               int64_t* peak = nullptr) {
  B b;
  b.raw(jp2t::Head("jpx ", {"jpx "}));
  const uint64_t stashAt = b.bytes().size() + 8;
  b.box("free", stash);
  const size_t at = b.bytes().size();
  b.raw(header(stashAt, uint64_t(at)));
  TempFile f;
  f.Write(b);
  Opened o(f.c(), at);
  if (o.status != 1) return -9999;
  QZK_STATS before, after;
  QzK_GetStats(&before);
  QzK_ResetPeak();
  const int status = box.Read(o.reader, o.payload, dtbl, &qz::ResolveCrossReference);
  QzK_GetStats(&after);
  if (peak) *peak = after.peakBytes - before.liveBytes;
  return status;
}

TEST(JpxCrossReference, SuppliesACodestreamHeadersPalette) {
  // Two entries of three 8-bit columns, split in two fragments.
  const Bytes pclr = B().u16(2).u8(3).u8(7).u8(7).u8(7).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6);
  const uint32_t tail = uint32_t(pclr.size() - 5);
  const Bytes stash = B().raw(Bytes(pclr.begin() + 5, pclr.end())).raw(Bytes(pclr.begin(), pclr.begin() + 5));
  auto make = [&](bool ownPalette) {
    return [&, ownPalette](uint64_t s, uint64_t) {
      B h;
      h.raw(jp2t::Ihdr(4, 4, 3, 7));
      if (ownPalette) h.box("pclr", B().u16(1).u8(1).u8(7).u8(9));
      h.raw(Cref("pclr", {{s + tail, 5, 0}, {s, tail, 0}}));
      return Box("jpch", h);
    };
  };
  {
    qz::cCodeStreamHeaderBox jpch;
    ASSERT_EQ(1, ReadHeader(jpch, stash, make(false), nullptr));
    ASSERT_EQ(1u, jpch.pclr.bPresent);
    EXPECT_EQ(1u, jpch.cref.bPresent);
    EXPECT_EQ(qz::boxtype::kPalette, jpch.cref.Tcref);
    qz::cWriterEngine w;
    jpch.pclr.Write(w);
    EXPECT_EQ(Box("pclr", pclr), Bytes(w.embeddedBuffer.data, w.embeddedBuffer.data + w.embeddedBuffer.length));
  }
  {
    // A palette of its own wins; the cross-reference changes nothing.
    qz::cCodeStreamHeaderBox jpch;
    ASSERT_EQ(1, ReadHeader(jpch, stash, make(true), nullptr));
    qz::cWriterEngine w;
    jpch.pclr.Write(w);
    EXPECT_EQ(Box("pclr", B().u16(1).u8(1).u8(7).u8(9)),
              Bytes(w.embeddedBuffer.data, w.embeddedBuffer.data + w.embeddedBuffer.length));
  }
}

TEST(JpxCrossReference, SuppliesALayerHeadersChannelsFromAnotherFile) {
  const Bytes cdef = B().u16(1).u16(0).u16(1).u16(0);
  TempFile other;
  other.Write(B().fill(33, 0).raw(cdef));
  qz::cDataReferenceBox dtbl;
  ASSERT_EQ(1, dtbl.AddLocation(other.c(), uint32_t(other.path().size() + 1)));
  qz::cCompositingLayerHeaderBox jplh;
  ASSERT_EQ(1, ReadHeader(jplh, Bytes(4, 0), [&](uint64_t, uint64_t) {
              return Box("jplh", Cref("cdef", {{33, uint32_t(cdef.size()), 1}}));
            }, &dtbl));
  ASSERT_EQ(1u, jplh.cdef.bPresent);
  qz::cWriterEngine w;
  jplh.cdef.Write(w);
  EXPECT_EQ(Box("cdef", cdef), Bytes(w.embeddedBuffer.data, w.embeddedBuffer.data + w.embeddedBuffer.length));
}

// A cross-reference never stands for a box that may hold another, so loops cannot form;
// one whose fragments name its own bytes reads them as the box it stands for (a palette
// takes any bytes as entries; an image header is 14 bytes or nothing).
TEST(JpxCrossReference, LoopsAndSelfReferencesEndWithAStatus) {
  struct Case {
    const char* name;
    const char* type;
    bool whole;  // the fragments name the whole jpch, else the cref box itself
    int status;
    uint32_t crefPresent;
  } cases[] = {
      {"a cref standing for its jpch", "jpch", true, 1, 1},
      {"a cref standing for a cref", "cref", false, 1, 1},
      {"a palette made of its own cref", "pclr", false, 1, 1},
      {"an image header made of its jpch", "ihdr", true, QZ_ERR_READ_FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz::cCodeStreamHeaderBox jpch;
    const Bytes cref = Cref(c.type, {{0, 0, 0}});  // for its length
    const uint32_t jpchLen = uint32_t(8 + cref.size());
    int status = ReadHeader(jpch, {}, [&](uint64_t, uint64_t at) {
      return Box("jpch", Cref(c.type, {c.whole ? Piece{at, jpchLen, 0}
                                               : Piece{at + 8, uint32_t(cref.size()), 0}}));
    }, nullptr);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.crefPresent, jpch.cref.bPresent);
    EXPECT_EQ(0u, jpch.ihdr.bPresent);
  }
}

TEST(JpxCrossReference, UnreachableFragmentsAndTerabyteClaimsFail) {
  for (const Piece& p : {Piece{0, 0xFFFFFFFFu, 0}, Piece{0, 10, 1}, Piece{1u << 30, 4, 0}}) {
    qz::cCompositingLayerHeaderBox jplh;
    int64_t peak = 0;
    EXPECT_EQ(QZ_ERR_INVALID_DATA, ReadHeader(jplh, {}, [&](uint64_t, uint64_t) {
                return Box("jplh", Cref("opct", {p}));
              }, nullptr, &peak));
    EXPECT_LT(peak, 4096);
    EXPECT_EQ(0u, jplh.bPresent);
  }
}

}  // namespace
