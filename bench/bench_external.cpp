// Figures of external codestream data: a codestream read from fragments of its file
// against the same codestream in one jp2c box.
#include <algorithm>
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

constexpr int kPieces = 64;

// The codestream of the run's JP2 file: the payload of its jp2c box.
bool Codestream(const Run& r, std::vector<uint8_t>& cs, std::vector<uint8_t>& jp2h) {
  const std::vector<uint8_t>& f = r.jp2Bytes;
  size_t p = 0;
  while (p + 8 <= f.size()) {
    uint32_t l = (uint32_t(f[p]) << 24) | (uint32_t(f[p + 1]) << 16) | (uint32_t(f[p + 2]) << 8) | f[p + 3];
    const bool last = l == 0;
    if (last) l = uint32_t(f.size() - p);
    if (l < 8 || p + l > f.size()) return false;
    if (std::memcmp(&f[p + 4], "jp2h", 4) == 0) jp2h.assign(f.begin() + long(p), f.begin() + long(p + l));
    if (std::memcmp(&f[p + 4], "jp2c", 4) == 0) {
      cs.assign(f.begin() + long(p + 8), f.begin() + long(p + l));
      return !jp2h.empty();
    }
    if (last) break;
    p += l;
  }
  return false;
}

void Head(std::vector<uint8_t>& b, const std::vector<uint8_t>& jp2h) {
  Be32(b, 12);
  Type(b, "jP  ");
  Be32(b, 0x0D0A870A);
  Be32(b, 24);
  Type(b, "ftyp");
  Type(b, "jpx ");
  Be32(b, 0);
  Type(b, "jpx ");
  Type(b, "jp2 ");
  b.insert(b.end(), jp2h.begin(), jp2h.end());
}

void U64(std::vector<uint8_t>& b, uint64_t v) {
  Be32(b, uint32_t(v >> 32));
  Be32(b, uint32_t(v));
}

// The two JPX files: the codestream in one jp2c box, and the same bytes as kPieces
// fragments of the file laid out last first in an mdat box, gathered by an ftbl.
bool MakeFiles(Run& r, std::string& contiguous, std::string& fragmented) {
  std::vector<uint8_t> cs, jp2h;
  if (!Codestream(r, cs, jp2h)) return false;
  std::vector<uint8_t> a;
  Head(a, jp2h);
  Be32(a, uint32_t(8 + cs.size()));
  Type(a, "jp2c");
  a.insert(a.end(), cs.begin(), cs.end());

  std::vector<uint8_t> b;
  Head(b, jp2h);
  Be32(b, uint32_t(8 + cs.size()));
  Type(b, "mdat");
  const size_t piece = (cs.size() + kPieces - 1) / kPieces;
  std::vector<uint64_t> offsets(kPieces);
  std::vector<uint32_t> lengths(kPieces);
  for (int i = kPieces - 1; i >= 0; --i) {
    const size_t from = std::min(cs.size(), size_t(i) * piece);
    const size_t to = std::min(cs.size(), from + piece);
    offsets[size_t(i)] = b.size();
    lengths[size_t(i)] = uint32_t(to - from);
    b.insert(b.end(), cs.begin() + long(from), cs.begin() + long(to));
  }
  Be32(b, uint32_t(8 + 8 + 2 + 14 * kPieces));
  Type(b, "ftbl");
  Be32(b, uint32_t(8 + 2 + 14 * kPieces));
  Type(b, "flst");
  b.push_back(uint8_t(kPieces >> 8));
  b.push_back(uint8_t(kPieces));
  for (int i = 0; i < kPieces; ++i) {
    U64(b, offsets[size_t(i)]);
    Be32(b, lengths[size_t(i)]);
    b.push_back(0);
    b.push_back(0);
  }
  contiguous = r.Scratch("contiguous.jpx");
  fragmented = r.Scratch("fragmented.jpx");
  return WriteFile(contiguous, a) && WriteFile(fragmented, b);
}

Measured ReadFragmented(Run& r) {
  std::string contiguous, fragmented;
  if (!MakeFiles(r, contiguous, fragmented)) return Failed("making the JPX files", -1);
  Samples tf, tc;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzRead(r, fragmented); }); },
                [&] { return Time([&] { return QzRead(r, contiguous); }); }, tf, tc);
  if (st != 1) return Failed("Qz_Jp2Read", st);
  return Value(Report("read_fragmented_vs_contiguous", "read_fragmented", "read_contiguous", tf, tc));
}

// The two reads give the same pixels.
int CheckFragmented(Run& r) {
  std::string contiguous, fragmented;
  if (!MakeFiles(r, contiguous, fragmented)) return -1;
  BITMAPHANDLE a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  int st = Qz_Jp2Read(r.h, fragmented.c_str(), &a, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (st == 1) st = Qz_Jp2Read(r.h, contiguous.c_str(), &b, 0, 0, nullptr, nullptr, nullptr, nullptr);
  int same = st;
  if (st == 1) {
    same = a.Width == b.Width && a.Height == b.Height && a.BitsPerPixel == b.BitsPerPixel &&
           a.BytesPerLine == b.BytesPerLine && a.Width == r.o.size &&
           std::memcmp(a.pData, b.pData, size_t(a.BytesPerLine) * size_t(a.Height)) == 0;
  }
  if (a.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&a);
  if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  return same;
}

}  // namespace

QZ_BENCH_FIGURE({"read_fragmented_vs_contiguous", "external", 700, 1.10, ReadFragmented,
                 "read_fragmented_pixels_match_contiguous", CheckFragmented});

}  // namespace qzb
