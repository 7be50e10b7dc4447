// Whole JPX files whose codestream or header boxes lie elsewhere, read through the entry
// points: the pixels are those of the same file with everything in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "jp2read_support.h"
#include "stream/stream.h"
#include "support.h"

namespace {

using jp2t::Bmp;
using jp2t::Dtbl;
using jp2t::Flst;
using jp2t::Handle;
using jp2t::Piece;
using qzt::B;
using qzt::Box;
using qzt::Bytes;
using qzt::TempFile;
using qzt::TestServer;

// Header boxes and codestreams are built separately below, so both take their size from here; a
// header that disagreed with its codestream would test something else.
constexpr int kW = 53, kH = 41;

// Encoded once, on the first call, and shared by reference afterwards, so each test cuts up the
// same bytes.
const Bytes& Colour() {
  static const Bytes cs = jp2t::Codestream(kW, kH, 24);
  return cs;
}

Bytes Head() { return jp2t::Head("jpx ", {"jpx ", "jp2 "}); }

// `data` in `n` pieces stored last first from offset `at` of the bytes returned; the
// pieces list them back in order.
Bytes Scatter(const Bytes& data, int n, uint64_t at, uint16_t dr, std::vector<Piece>* pieces) {
  Bytes out;
  // Rounded up so that n pieces cover everything: 1000 bytes in 7 pieces give a step of 143, and
  // the last piece holds the remaining 142.
  const size_t step = (data.size() + n - 1) / n;
  pieces->assign(size_t(n), Piece{});
  // Storing from the last piece down puts piece 0 at the end. In the 1000-byte example piece 6
  // lies at `at`, piece 5 at `at` + 142 and piece 0 at `at` + 857, so a reader that ignored the
  // offsets would get the wrong order.
  for (int i = n - 1; i >= 0; --i) {
    // Both ends are clamped because the rounded step can overshoot: 5 bytes in 4 pieces have a
    // step of 2, and piece 3 becomes empty instead of starting at 6.
    const size_t from = std::min(data.size(), size_t(i) * step), to = std::min(data.size(), from + step);
    (*pieces)[size_t(i)] = {at + out.size(), uint32_t(to - from), dr};
    // Appended only after the piece is recorded, since its offset is the size of `out` before its
    // own bytes go in.
    out.insert(out.end(), data.begin() + long(from), data.begin() + long(to));
  }
  return out;
}

// Each call makes its own handle, so threads can call this at once without sharing one. Returns
// the library's status, 1 on success.
int Read(const std::string& path, Bmp& out, int order = QZK_ORDER_BGR_OR_GRAY) {
  Handle h;
  return Qz_Jp2Read(h, path.c_str(), &out.b, 0, order, nullptr, nullptr, nullptr, nullptr);
}

// Compares the visible pixels only: 53 pixels of 24 bits are 159 bytes of a row, and whatever pads
// the line is ignored. The depth must be a multiple of 8. The size checks come first so that the
// row loop stays inside both bitmaps.
void ExpectSame(const BITMAPHANDLE& a, const BITMAPHANDLE& b) {
  ASSERT_EQ(a.Width, b.Width);
  ASSERT_EQ(a.Height, b.Height);
  ASSERT_EQ(a.BitsPerPixel, b.BitsPerPixel);
  ASSERT_EQ(a.Order, b.Order);
  for (int y = 0; y < a.Height; ++y)
    ASSERT_EQ(0, std::memcmp(a.pData + size_t(y) * a.BytesPerLine, b.pData + size_t(y) * b.BytesPerLine,
                             size_t(a.Width) * size_t(a.BitsPerPixel / 8)))
        << "row " << y;
}

// The file with its codestream in one jp2c box.
std::string Contiguous(TempFile& f) {
  // The caller owns the temporary file, which has to outlive the use of the returned path.
  f.Write(B().raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8)).box("jp2c", Colour()));
  return f.path();
}

TEST(JpxExternalRead, FragmentedCodestreamsReadAsTheContiguousOne) {
  const Bytes& cs = Colour();
  Bmp want;
  TempFile plain(".jpx");
  ASSERT_EQ(1, Read(Contiguous(plain), want));

  // These pieces carry data reference 1 and count from offset 100, which matches the 100 filler
  // bytes written ahead of them.
  std::vector<Piece> remotePieces;
  const Bytes remote = Scatter(cs, 5, 100, 1, &remotePieces);
  TempFile parts;
  parts.Write(B().fill(100, 0xAB).raw(remote));
  TestServer ranges(parts.Read(), TestServer::kRanges), whole(parts.Read(), TestServer::kWhole);
  // The bare file name, without its directory, leaves the reader to work out which folder it
  // belongs to.
  const std::string name = parts.path().substr(parts.path().rfind('/') + 1);
  // The empty string stands for fragments inside the JPX file itself; the other entries become the
  // file's one data reference.
  for (const std::string& where : {std::string(), name, ranges.Url("/data"), whole.Url("/data")}) {
    SCOPED_TRACE(where.empty() ? "in the file" : where);
    B f;
    f.raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8));
    std::vector<Piece> pieces = remotePieces;
    if (where.empty()) {
      // Fragment offsets count from the start of the file, and the free box's payload begins after
      // its 8-byte header. With 200 bytes written so far, the first stored piece is at 208. This
      // must be taken before the box is added.
      const uint64_t at = f.bytes().size() + 8;
      f.box("free", Scatter(cs, 7, at, 0, &pieces));
    } else {
      f.raw(Dtbl({where}));
    }
    f.box("ftbl", Flst(pieces));
    TempFile jpx(".jpx");
    jpx.Write(f);
    // The reference is read again in the same order, because ExpectSame also compares the Order
    // field.
    for (int order : {QZK_ORDER_BGR_OR_GRAY, QZK_ORDER_RGB}) {
      Bmp got, ref;
      ASSERT_EQ(1, Read(jpx.path(), got, order));
      ASSERT_EQ(1, Read(plain.path(), ref, order));
      ExpectSame(ref.b, got.b);
    }
    if (where.empty()) {
      // The same bytes from memory.
      Handle h;
      Bmp got;
      const Bytes bytes = f;
      ASSERT_EQ(1, Qz_Jp2ReadMemory(h, bytes.data(), bytes.size(), &got.b, 0, QZK_ORDER_BGR_OR_GRAY,
                                    nullptr, nullptr, nullptr, nullptr));
      ExpectSame(want.b, got.b);
    }
  }
}

// Data references are known once their box is read: a table before the dtbl names
// nothing yet.
TEST(JpxExternalRead, DataReferenceAfterTheTable) {
  std::vector<Piece> pieces;
  TempFile parts;
  parts.Write(Scatter(Colour(), 3, 0, 1, &pieces));
  B f;
  f.raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8)).box("ftbl", Flst(pieces)).raw(Dtbl({parts.path()}));
  TempFile jpx(".jpx");
  jpx.Write(f);
  Bmp got;
  EXPECT_EQ(QZ_ERR_INVALID_DATA, Read(jpx.path(), got));
  // A failed read must not leave the caller holding an allocated bitmap.
  EXPECT_EQ(0u, got.b.Flags & QZK_BMF_ALLOCATED);
}

TEST(JpxExternalRead, CrossReferenceSuppliesTheCodestreamHeadersPalette) {
  const Bytes index = jp2t::Codestream(kW, kH, 8);
  B pclr;
  // 256 entries of three columns; a depth byte of 7 means 8 unsigned bits. Entry e is (e, 255 - e,
  // 3e modulo 256), so entry 100 is (100, 155, 44) and swapped columns would show.
  pclr.u16(256).u8(3).u8(7).u8(7).u8(7);
  for (int e = 0; e < 256; ++e) pclr.u8(uint32_t(e)).u8(uint32_t(255 - e)).u8(uint32_t(e * 3));
  // Three channels, each taking component 0 through the palette, to columns 0, 1 and 2.
  const Bytes cmap = Box("cmap", B().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(0).u8(1).u8(2));
  const Bytes jp2h = jp2t::Jp2h({jp2t::Ihdr(kW, kH, 1, 7), jp2t::ColrEnum(16)});
  // The palette's payload lies in another file, in two pieces.
  const Bytes payload = pclr;
  TempFile other;
  // The payload is 2 + 1 + 3 + 768 = 774 bytes. Its last 474 are stored first, then 9 filler
  // bytes, then its first 300 at offset 483, so the list below reads {483, 300} and then {0, 474}.
  other.Write(B().raw(Bytes(payload.begin() + 300, payload.end())).fill(9, 0)
                  .raw(Bytes(payload.begin(), payload.begin() + 300)));
  const uint32_t tail = uint32_t(payload.size() - 300);
  const Bytes cref = Box("cref", B().fourcc("pclr").raw(Flst({{tail + 9, 300, 1}, {0, tail, 1}})));
  TempFile referenced(".jpx"), inPlace(".jpx");
  // The data reference table precedes the jpch box, so reference 1 is known when the
  // cross-reference is met.
  referenced.Write(B().raw(Head()).raw(jp2h).raw(Dtbl({other.path()}))
                       .box("jpch", B().raw(cref).raw(cmap)).box("jp2c", index));
  inPlace.Write(B().raw(Head()).raw(jp2h).box("jpch", B().box("pclr", payload).raw(cmap))
                    .box("jp2c", index));
  Bmp got, ref;
  ASSERT_EQ(1, Read(referenced.path(), got));
  ASSERT_EQ(1, Read(inPlace.path(), ref));
  ExpectSame(ref.b, got.b);
  // Held against the palette itself: an 8-bit image of the codestream's indices through
  // the palette's 256 entries.
  Bmp idx;
  ASSERT_EQ(1, QzF_LoadMemory(index.data(), &idx.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_GRAY,
                              QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, index.size(),
                              nullptr, nullptr));
  ASSERT_EQ(8, got.b.BitsPerPixel);
  ASSERT_NE(nullptr, got.b.pPalette);
  ASSERT_EQ(256, got.b.nColors);
  for (int e = 0; e < 256; ++e) {
    ASSERT_EQ(uint8_t(e), got.b.pPalette[e].rgbRed) << e;
    ASSERT_EQ(uint8_t(255 - e), got.b.pPalette[e].rgbGreen);
    ASSERT_EQ(uint8_t(e * 3), got.b.pPalette[e].rgbBlue);
  }
  for (int y = 0; y < kH; ++y)
    ASSERT_EQ(0, std::memcmp(idx.b.pData + size_t(y) * idx.b.BytesPerLine,
                             got.b.pData + size_t(y) * got.b.BytesPerLine, kW));
}

// Hostile tables end the read with a status, in little memory and time.
TEST(JpxExternalRead, HostileTablesEndTheReadWithAStatus) {
  // Short timeouts keep the hanging server from stalling the run. The checks in the loop are
  // non-fatal, so the call at the end that raises them again is still reached.
  qz::SetLocationTimeouts(2, 1);
  TestServer hang(Bytes(1000, 1), TestServer::kHang), early(Bytes(1000, 1), TestServer::kCloseEarly);
  // The first table claims 65535 times 4294967295 bytes, about 281 terabytes; the second claims
  // 65535 times 900, about 59 MB.
  struct Case {
    const char* name;
    Bytes table;
    Bytes dtbl;
    int status;
  } cases[] = {
      {"terabytes of the file", Flst(std::vector<Piece>(65535, Piece{0, 0xFFFFFFFFu, 0})), {},
       QZ_ERR_INVALID_DATA},
      {"65535 pieces of the whole file", Flst(std::vector<Piece>(65535, Piece{0, 900, 0})), {},
       QZ_ERR_INVALID_DATA},
      // Data elsewhere that cannot be fetched is not the file's fault.
      {"a URL that hangs", Flst({{0, 500, 1}}), Dtbl({hang.Url("/data")}), QZ_ERR_OPEN_FAILED},
      {"a URL that closes early", Flst({{0, 900, 1}}), Dtbl({early.Url("/data")}),
       QZ_ERR_OPEN_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile jpx(".jpx");
    jpx.Write(B().raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8)).raw(c.dtbl).box("ftbl", c.table));
    QZK_STATS before, after;
    QzK_GetStats(&before);
    // Restarts the peak so that it covers this read alone; the bytes already live are subtracted
    // below, and the limit comes to about 20 MiB.
    QzK_ResetPeak();
    Bmp got;
    EXPECT_EQ(c.status, Read(jpx.path(), got));
    QzK_GetStats(&after);
    // The reader's buffer and the table, never the bytes claimed.
    EXPECT_LT(after.peakBytes - before.liveBytes, (16 << 20) + 4 * 65535 * 16);
  }
  qz::SetLocationTimeouts(10, 60);
}

// Handles on several threads read codestreams from fragments at once, here and at a server.
TEST(JpxExternalRead, ThreadsReadFragmentsAtOnce) {
  const Bytes& cs = Colour();
  Bmp want;
  TempFile plain(".jpx");
  ASSERT_EQ(1, Read(Contiguous(plain), want));
  std::vector<Piece> remote;
  const Bytes parts = Scatter(cs, 4, 0, 1, &remote);
  TestServer server(parts, TestServer::kRanges);
  B local, external;
  local.raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8));
  std::vector<Piece> pieces;
  const uint64_t at = local.bytes().size() + 8;
  // Scatter fills `pieces` before Flst reads it only because C++17 evaluates the first call of a
  // chain before the arguments of the next.
  local.box("free", Scatter(cs, 6, at, 0, &pieces)).box("ftbl", Flst(pieces));
  external.raw(Head()).raw(jp2t::Jp2hFor(kW, kH, 3, 8)).raw(Dtbl({server.Url("/data")}))
      .box("ftbl", Flst(remote));
  TempFile a(".jpx"), b(".jpx");
  a.Write(local);
  b.Write(external);
  // One int per thread: neighbouring elements can be written at once without a lock, which the
  // packed bits of a vector<bool> would not allow.
  std::vector<int> same(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        Bmp got;
        // Odd threads read the local fragments and even ones the server's, three each. A failure
        // returns early and leaves the thread's entry 0.
        if (Read((t % 2 ? a : b).path(), got) != 1) return;
        if (std::memcmp(got.b.pData, want.b.pData, size_t(want.b.BytesPerLine) * kH) != 0) return;
      }
      same[size_t(t)] = 1;
    });
  // Joined before the results are compared, and before the server, files and bitmap the threads
  // use are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(6, 1), same);
}

}  // namespace
