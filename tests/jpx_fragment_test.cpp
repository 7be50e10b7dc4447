// Fragmenting a JPX file: chosen codestreams replaced by fragment tables naming locations
// of a new data reference box, everything else copied; the output reads back to the
// source's layers once each moved codestream lies at its offset in its location.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "http_server.h"
#include "jpx_writer_support.h"
#include "jpxread_support.h"
#include "robust_ops.h"

namespace {

using jp2t::Dtbl;
using jp2t::Handle;
using qzt::B;
using qzt::Bytes;

struct Loc {
  uint32_t boxOffset, boxLength, dataOffset, dataLength;
};

// The codestream boxes of a file, from its file information.
std::vector<Loc> Codestreams(HJP2FILEFORMAT h, const Bytes& file) {
  jp2t::Info info(h);
  EXPECT_EQ(1, Qz_Jp2GetFileInfoMemory(h, file.data(), file.size(), &info.i));
  std::vector<Loc> out;
  const QZ_JP2_BOX_LOCATIONS& t = info.i.Codestreams;
  for (uint32_t i = 0; i < t.uCount; ++i)
    out.push_back({t.pBoxOffsets[i], t.pBoxLengths[i], t.pDataOffsets[i], t.pDataLengths[i]});
  return out;
}

// A JPX list of `n` images of our writer (each its own size and pattern).
Bytes ListFile(HJP2FILEFORMAT h, int n) {
  std::vector<jp2t::Bmp> images(static_cast<size_t>(n));
  std::vector<const BITMAPHANDLE*> ptrs;
  for (int i = 0; i < n; ++i) {
    jp2t::MakeImage(images[size_t(i)], 20 + 3 * i, 12 + i, i % 2 ? 8 : 24);
    ptrs.push_back(&images[size_t(i)].b);
  }
  qzt::List list({});
  for (const BITMAPHANDLE* p : ptrs) {
    BITMAPHANDLE copy{};
    EXPECT_EQ(1, QzK_BitmapCopy(&copy, p, sizeof copy));
    EXPECT_EQ(1, QzK_ListInsert(list.list, -1, &copy));
  }
  return qzt::SaveListBytes(h, list.list);
}

QZ_JP2_UUID_URL_BOX Url(const std::string& location) {
  QZ_JP2_UUID_URL_BOX u{};
  u.uStructSize = sizeof u;
  u.pLocation = (unsigned char*)location.c_str();
  u.uLocationSize = uint32_t(location.size() + 1);  // with its terminating zero
  return u;
}
QZ_JP2_FRAGMENT Move(uint32_t codestream, uint32_t url, uint32_t offset) {
  return {sizeof(QZ_JP2_FRAGMENT), codestream, url, offset};
}

int Fragment(HJP2FILEFORMAT h, const std::string& src, const std::string& out,
             std::vector<QZ_JP2_UUID_URL_BOX> urls, std::vector<QZ_JP2_FRAGMENT> moves) {
  QZ_JP2_UUID_URL_BOX none{};
  QZ_JP2_FRAGMENT noMove{};
  return Qz_Jp2FragmentJpxFile(h, src.c_str(), out.c_str(), urls.empty() ? &none : urls.data(),
                               unsigned(urls.size()), moves.empty() ? &noMove : moves.data(),
                               unsigned(moves.size()));
}

Bytes Ftbl(uint64_t off, uint32_t len, uint16_t dr) {
  return qzt::Box("ftbl", qzt::Box("flst", B().u16(1).u64(off).u32(len).u16(dr)));
}
Bytes Slice(const Bytes& b, uint64_t from, uint64_t to) {
  return Bytes(b.begin() + long(from), b.begin() + long(to));
}

// The source's bytes up to `upto`, its ftyp (which lists "jpx " and "jp2 ") listing "jpx "
// alone, as when codestream 0 moves out.
Bytes HeadWithoutJp2(const Bytes& source, uint64_t upto) {
  const Bytes listed = qzt::Box("ftyp", B().fourcc("jpx ").u32(0).fourcc("jpx ").fourcc("jp2 "));
  EXPECT_EQ(listed, Slice(source, 12, 12 + listed.size()));
  return B().raw(Slice(source, 0, 12))
      .box("ftyp", B().fourcc("jpx ").u32(0).fourcc("jpx "))
      .raw(Slice(source, 12 + listed.size(), upto));
}

TEST(JpxFragmenting, WritesTheTableInPlaceOfEachMovedCodestreamAndCopiesTheRest) {
  Handle h;
  const Bytes source = ListFile(h, 3);
  const std::vector<Loc> cs = Codestreams(h, source);
  ASSERT_EQ(3u, cs.size());
  qzt::TempFile src(".jpx"), out(".jpx");
  src.Write(source);
  // Given out of order, applied in codestream order.
  ASSERT_EQ(1, Fragment(h, src.path(), out.path(), {Url("a.bin"), Url("http://example.org/b")},
                        {Move(2, 2, 77), Move(0, 1, 0)}));
  B expected;
  expected.raw(HeadWithoutJp2(source, cs[0].boxOffset))
      .raw(Dtbl({"a.bin", "http://example.org/b"}))
      .raw(Ftbl(0, cs[0].dataLength, 1))
      .raw(Slice(source, cs[0].boxOffset + cs[0].boxLength, cs[2].boxOffset))
      .raw(Ftbl(77, cs[2].dataLength, 2))
      .raw(Slice(source, cs[2].boxOffset + cs[2].boxLength, source.size()));
  EXPECT_EQ(expected.bytes(), out.Read());
  // A table of 32 bytes each, as other readers expect.
  EXPECT_EQ(32u, Ftbl(0, 1, 1).size());

  // No moves: the source with an empty table before its first codestream.
  ASSERT_EQ(1, Fragment(h, src.path(), out.path(), {}, {}));
  EXPECT_EQ(B().raw(Slice(source, 0, cs[0].boxOffset)).raw(Dtbl({})).raw(Slice(source, cs[0].boxOffset, source.size())).bytes(),
            out.Read());
}

// The unchanged parts are copied byte for byte however they travel: a codestream longer
// than a copy run at an odd offset, and the rest of the file after it.
TEST(JpxFragmenting, LongRunsAtOddOffsetsAreCopiedByteForByte) {
  Handle h;
  const Bytes source = jpxr::FileWithALargeCodestream();
  const std::vector<Loc> cs = Codestreams(h, source);
  ASSERT_EQ(3u, cs.size());
  ASSERT_GT(cs[1].boxLength, 9u << 20);
  ASSERT_NE(0u, cs[1].boxOffset % 2);
  qzt::TempFile src(".jpx"), out(".jpx");
  src.Write(source);
  ASSERT_EQ(1, Fragment(h, src.path(), out.path(), {Url("a.bin")}, {Move(0, 1, 5)}));
  B expected;
  expected.raw(HeadWithoutJp2(source, cs[0].boxOffset))
      .raw(Dtbl({"a.bin"}))
      .raw(Ftbl(5, cs[0].dataLength, 1))
      .raw(Slice(source, cs[0].boxOffset + cs[0].boxLength, source.size()));
  EXPECT_TRUE(expected.bytes() == out.Read());
  // Moving the large one instead copies everything around it.
  ASSERT_EQ(1, Fragment(h, src.path(), out.path(), {Url("a.bin")}, {Move(1, 1, 0)}));
  B second;
  second.raw(Slice(source, 0, cs[0].boxOffset))
      .raw(Dtbl({"a.bin"}))
      .raw(Slice(source, cs[0].boxOffset, cs[1].boxOffset))
      .raw(Ftbl(0, cs[1].dataLength, 1))
      .raw(Slice(source, cs[1].boxOffset + cs[1].boxLength, source.size()));
  EXPECT_TRUE(second.bytes() == out.Read());
}

// A JP2 reader reads the first codestream box, which jp2h describes only while it is
// codestream 0: once codestream 0 moves out, ftyp names no "jp2 " (as brand or in its list).
TEST(JpxFragmenting, FtypDropsJp2OnlyWhenCodestreamZeroMovesOut) {
  Handle h;
  const Bytes cs = jp2t::Codestream(5, 4, 24);
  const Bytes body = B().raw(jp2t::Jp2hFor(5, 4, 3, 8)).box("jp2c", cs).box("jp2c", cs);
  struct Case {
    const char* name;
    Bytes head;
    uint32_t moved;
    Bytes written;  // the head of the output
  } cases[] = {
      {"listed after jpx", jp2t::Head("jpx ", {"jpx ", "jp2 "}), 0, jp2t::Head("jpx ", {"jpx "})},
      {"brand and listed twice", jp2t::Head("jp2 ", {"jp2 ", "jpx ", "jp2 ", "jpxb"}), 0,
       jp2t::Head("jpx ", {"jpx ", "jpxb"})},
      {"codestream 1 moved", jp2t::Head("jpx ", {"jpx ", "jp2 "}), 1, jp2t::Head("jpx ", {"jpx ", "jp2 "})},
  };
  for (const Case& c : cases) {
    qzt::TempFile src(".jpx"), out(".jpx");
    src.Write(B().raw(c.head).raw(body));
    ASSERT_EQ(1, Fragment(h, src.path(), out.path(), {}, {Move(c.moved, 0, 0)})) << c.name;
    const Bytes written = out.Read();
    ASSERT_GE(written.size(), c.written.size());
    EXPECT_EQ(c.written, Slice(written, 0, c.written.size())) << c.name;
    EXPECT_EQ(written.size() - c.written.size(), body.size() + Dtbl({}).size() + 32 - 8 - cs.size())
        << c.name;
  }
}

TEST(JpxFragmenting, RefusalsComeBeforeTheOutputIsTouched) {
  Handle h;
  const Bytes list = ListFile(h, 2);
  const std::vector<Loc> cs = Codestreams(h, list);
  // Sources fragmented already or referencing data, and a JP2 file.
  B withDtbl, withFtbl;
  withDtbl.raw(Slice(list, 0, cs[0].boxOffset)).raw(Dtbl({"x"})).raw(Slice(list, cs[0].boxOffset, list.size()));
  withFtbl.raw(Slice(list, 0, cs[1].boxOffset)).raw(Ftbl(cs[0].dataOffset, cs[0].dataLength, 0))
      .raw(Slice(list, cs[1].boxOffset + cs[1].boxLength, list.size()));
  jp2t::Bmp img;
  jp2t::MakeImage(img, 8, 8, 24);
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &img.b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  const Bytes jp2(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);

  QZ_JP2_UUID_URL_BOX badUrl = Url("x");
  badUrl.uStructSize = 3;
  QZ_JP2_FRAGMENT badMove = Move(0, 1, 0);
  badMove.uStructSize = 1;
  struct Case {
    const char* name;
    Bytes source;
    std::vector<QZ_JP2_UUID_URL_BOX> urls;
    std::vector<QZ_JP2_FRAGMENT> moves;
    int status;
  } cases[] = {
      {"codestream past the last", list, {Url("x")}, {Move(2, 1, 0)}, QZ_ERR_BAD_PARAMETER},
      {"more moves than codestreams", list, {Url("x")}, {Move(0, 1, 0), Move(1, 1, 0), Move(1, 1, 9)}, QZ_ERR_BAD_PARAMETER},
      {"one codestream moved twice", list, {Url("x")}, {Move(1, 1, 0), Move(1, 1, 9)}, QZ_ERR_BAD_PARAMETER},
      {"location index past the table", list, {Url("x")}, {Move(0, 2, 0)}, QZ_ERR_BAD_PARAMETER},
      {"source with a data reference", withDtbl, {Url("x")}, {Move(0, 1, 0)}, QZ_ERR_BAD_PARAMETER},
      {"source with a fragment table", withFtbl, {Url("x")}, {Move(0, 1, 0)}, QZ_ERR_BAD_PARAMETER},
      {"a JP2 file", jp2, {Url("x")}, {Move(0, 1, 0)}, QZ_ERR_WRONG_FORMAT},
      {"a location record of the wrong size", list, {badUrl}, {Move(0, 1, 0)}, QZ_ERR_STRUCT_SIZE},
      {"a fragment record of the wrong size", list, {Url("x")}, {badMove}, QZ_ERR_STRUCT_SIZE},
  };
  const Bytes existing = B().str("an output that must survive").bytes();
  for (Case& c : cases) {
    qzt::TempFile src(".jpx"), out(".jpx");
    src.Write(c.source);
    out.Write(existing);
    EXPECT_EQ(c.status, Fragment(h, src.path(), out.path(), c.urls, c.moves)) << c.name;
    EXPECT_EQ(existing, out.Read()) << c.name;
    EXPECT_EQ(c.source, src.Read()) << c.name;
  }
  qzt::TempFile src(".jpx"), out(".jpx");
  src.Write(list);
  out.Write(existing);
  QZ_JP2_FRAGMENT m = Move(0, 0, 0);
  QZ_JP2_UUID_URL_BOX u = Url("x");
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2FragmentJpxFile(h, src.c(), out.c(), nullptr, 0, &m, 1));
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2FragmentJpxFile(h, src.c(), out.c(), &u, 1, nullptr, 0));
  EXPECT_EQ(existing, out.Read());
  // The output naming the source would empty it before it is read.
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Fragment(h, src.path(), src.path(), {Url("x")}, {Move(0, 1, 0)}));
  EXPECT_EQ(list, src.Read());
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, Fragment(h, src.path() + ".missing", out.path(), {Url("x")}, {Move(0, 1, 0)}));
  EXPECT_EQ(existing, out.Read());
}

// The digest of every layer the bytes read to.
uint64_t Layers(HJP2FILEFORMAT h, const std::string& path) {
  jpxr::Composite c(h);
  EXPECT_EQ(1, Qz_Jp2ReadComposite(h, path.c_str(), &c.c, 0, 0, nullptr, nullptr, nullptr, nullptr)) << path;
  qzt::Digest d;
  d.u64(c.c.uLayerCount);
  for (uint32_t i = 0; i < c.c.uLayerCount; ++i) qzt::DigestBitmap(d, c[i].Image);
  return d.value();
}

// Writes bytes at an offset of a file, creating it when missing.
void PutAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) f = std::fopen(path.c_str(), "w+b");
  ASSERT_TRUE(f);
  ASSERT_EQ(0, fseeko(f, off_t(offset), SEEK_SET));
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
}

TEST(JpxFragmenting, MovedCodestreamsReadBackFromFilesFileUrlsAndHttp) {
  Handle h;
  const Bytes source = ListFile(h, 4);
  const std::vector<Loc> cs = Codestreams(h, source);
  char tmpl[] = "/tmp/qzjp2-frag-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string src = dir + "/src.jpx", out = dir + "/out.jpx";
  {
    FILE* f = std::fopen(src.c_str(), "wb");
    std::fwrite(source.data(), 1, source.size(), f);
    std::fclose(f);
  }
  const uint64_t expected = Layers(h, src);
  auto payload = [&](size_t c) { return Slice(source, cs[c].dataOffset, cs[c].dataOffset + cs[c].dataLength); };

  // Codestream 0 beside the output (a relative name), 1 at an absolute path, 2 through a
  // file URL, 3 at an HTTP server; offsets other than 0.
  const std::string beside = "parts.bin", absolute = dir + "/abs.bin", url = "file://" + dir + "/url.bin";
  B served;
  served.fill(1000, 0xEE).raw(payload(3));
  qzt::TestServer server(served.bytes(), qzt::TestServer::kRanges);
  ASSERT_EQ(1, Fragment(h, src, out, {Url(beside), Url(absolute), Url(url), Url(server.Url("/data"))},
                        {Move(0, 1, 5), Move(1, 2, 0), Move(2, 3, 123), Move(3, 4, 1000)}));
  PutAt(dir + "/" + beside, 5, payload(0));
  PutAt(absolute, 0, payload(1));
  PutAt(dir + "/url.bin", 123, payload(2));
  EXPECT_EQ(expected, Layers(h, out));
  // Nothing of the codestreams is left in the output.
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  uint64_t moved = 0;
  for (const Loc& l : cs) moved += l.boxLength;
  // Codestream 0 moved out: ftyp no longer names "jp2 ".
  EXPECT_EQ(source.size() - moved + 4 * 32 - 4,
            uint64_t(st.st_size) - Dtbl({beside, absolute, url, server.Url("/data")}).size());

  qzt::RunText("rm -rf '" + dir + "'");
}

}  // namespace
