// Fixtures for the reading tests: codestreams made by the file library, wrapped in
// hand-built JP2 boxes.
#ifndef QZJP2_TESTS_JP2READ_SUPPORT_H
#define QZJP2_TESTS_JP2READ_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace jp2t {

using qzt::B;
using qzt::Bytes;

// A bitmap record freed when it goes.
struct Bmp {
  BITMAPHANDLE b{};
  Bmp() { b.uStructSize = sizeof b; }
  ~Bmp() { Free(); }
  void Free() {
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  }
  Bmp(const Bmp&) = delete;
  Bmp& operator=(const Bmp&) = delete;
};

// A handle destroyed when it goes.
struct Handle {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  ~Handle() { Qz_Jp2Destroy(h); }
  operator HJP2FILEFORMAT() const { return h; }
};

// A file information record released when it goes.
struct Info {
  QZ_JP2_FILEINFO i{};
  HJP2FILEFORMAT h;
  explicit Info(HJP2FILEFORMAT handle) : h(handle) { i.uStructSize = sizeof i; }
  ~Info() { Qz_Jp2FreeFileInfo(h, &i); }
  QZ_JP2_FILEINFO* operator->() { return &i; }
};

// A bitmap of a pattern in every byte: grey (8, 16) or colour (24, 32, 48, 64).
inline void MakeImage(Bmp& img, int w, int h, int bpp) {
  const int order = bpp <= 16 ? QZK_ORDER_GRAY : QZK_ORDER_BGR;
  ASSERT_EQ(QzK_BitmapAllocate(&img.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, w, h, bpp,
                               order, nullptr, 1, nullptr, 0),
            1);
  const int rowBytes = bpp == 12 ? (w * 3 + 1) / 2 : w * bpp / 8;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < rowBytes; ++x)
      img.b.pData[size_t(y) * img.b.BytesPerLine + x] = uint8_t(x * 13 + y * 31 + (x * y) % 7);
}

// The bitmap coded losslessly as a bare codestream.
inline Bytes Encode(BITMAPHANDLE& bmp) {
  Bytes out(size_t(bmp.BytesPerLine) * bmp.Height * 2 + 65536);
  uint64_t written = 0;
  int status = QzF_SaveMemory(out.data(), out.size(), &written, &bmp, QZF_FORMAT_J2K, 0, 0,
                              QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(status, 1);
  out.resize(status == 1 ? size_t(written) : 0);
  return out;
}

inline Bytes Codestream(int w, int h, int bpp) {
  Bmp img;
  MakeImage(img, w, h, bpp);
  return Encode(img.b);
}

// Signature and file type boxes with the brand and the compatibility list given.
inline Bytes Head(const char* brand, std::vector<const char*> compatible) {
  B ftyp;
  ftyp.fourcc(brand).u32(0);
  for (const char* c : compatible) ftyp.fourcc(c);
  return B().box("jP  ", B().u32(0x0D0A870A)).box("ftyp", ftyp);
}

inline Bytes Ihdr(uint32_t w, uint32_t h, uint16_t nc, uint8_t bpc) {
  return qzt::Box("ihdr", B().u32(h).u32(w).u16(nc).u8(bpc).u8(7).u8(0).u8(0));
}
inline Bytes ColrEnum(uint32_t cs) {
  return qzt::Box("colr", B().u8(1).u8(0).u8(0).u32(cs));
}
inline Bytes Cdef(std::vector<std::vector<uint16_t>> entries) {
  B b;
  b.u16(uint32_t(entries.size()));
  for (auto& e : entries) b.u16(e[0]).u16(e[1]).u16(e[2]);
  return qzt::Box("cdef", b);
}
inline Bytes Bpcc(std::vector<uint8_t> depths) { return qzt::Box("bpcc", Bytes(depths)); }
inline Bytes Jp2h(std::vector<Bytes> children) {
  B b;
  for (auto& c : children) b.raw(c);
  return qzt::Box("jp2h", b);
}
// A header for a w x h image of nc components of `bits` bits, unsigned.
inline Bytes Jp2hFor(uint32_t w, uint32_t h, uint16_t nc, uint8_t bits) {
  return Jp2h({Ihdr(w, h, nc, uint8_t(bits - 1)), ColrEnum(nc >= 3 ? 16 : 17)});
}
inline Bytes Xml(const std::string& text) { return qzt::Box("xml ", B().str(text)); }

// A JP2 file: head, then the boxes.
inline Bytes Jp2(std::vector<Bytes> boxes) {
  B b;
  b.raw(Head("jp2 ", {"jp2 "}));
  for (auto& x : boxes) b.raw(x);
  return b;
}

// A piece of a fragment list: where its bytes are, how many, in which data reference.
struct Piece {
  uint64_t off;
  uint32_t len;
  uint16_t dr;
};
inline Bytes Flst(const std::vector<Piece>& pieces) {
  B b;
  b.u16(uint32_t(pieces.size()));
  for (const Piece& p : pieces) b.u64(p.off).u32(p.len).u16(p.dr);
  return qzt::Box("flst", b);
}
// A data reference of one URL box (version 0, no flags) per location.
inline Bytes Dtbl(const std::vector<std::string>& locations) {
  B b;
  b.u16(uint32_t(locations.size()));
  for (const std::string& l : locations) b.box("url ", B().u32(0).str(l).u8(0));
  return qzt::Box("dtbl", b);
}

using qzt::ReadFile;

// One location entry, for comparisons.
struct Loc {
  uint32_t boxOffset, boxLength, dataOffset, dataLength;
  bool operator==(const Loc& o) const {
    return boxOffset == o.boxOffset && boxLength == o.boxLength && dataOffset == o.dataOffset &&
           dataLength == o.dataLength;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Loc& l) {
  return os << "{" << l.boxOffset << ", " << l.boxLength << ", " << l.dataOffset << ", "
            << l.dataLength << "}";
}
inline std::vector<Loc> Entries(const QZ_JP2_BOX_LOCATIONS& t) {
  std::vector<Loc> out;
  for (uint32_t i = 0; i < t.uCount; ++i)
    out.push_back({t.pBoxOffsets[i], t.pBoxLengths[i], t.pDataOffsets[i], t.pDataLengths[i]});
  return out;
}

}  // namespace jp2t

#endif
