// Figures of external codestream data: a codestream read from fragments of its file
// against the same codestream in one jp2c box.
#include <algorithm>
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

// Measures what it costs to gather a codestream from scattered fragments instead of reading it in
// one run. MakeFiles builds two JPX files from the run's JP2 bytes with the same header boxes and
// codestream, so only the layout differs. ReadFragmented times reads of both through Pair and
// reports their ratio, and CheckFragmented reads each once and compares the pixels. Both build the
// files anew, so neither depends on the other having run.
constexpr int kPieces = 64;

void U64(std::vector<uint8_t>& b, uint64_t v) {
  Be32(b, uint32_t(v >> 32));
  Be32(b, uint32_t(v));
}

// The two JPX files: the codestream in one jp2c box, and the same bytes as kPieces
// fragments of the file laid out last first in an mdat box, gathered by an ftbl.
bool MakeFiles(Run& r, std::string& contiguous, std::string& fragmented) {
  Jp2Parts parts;
  if (!SplitJp2(r.jp2Bytes, parts)) return false;
  const std::vector<uint8_t>& cs = parts.codestream;
  std::vector<uint8_t> a;
  JpxHead(a);
  a.insert(a.end(), parts.jp2h.begin(), parts.jp2h.end());
  Be32(a, uint32_t(8 + cs.size()));
  Type(a, "jp2c");
  a.insert(a.end(), cs.begin(), cs.end());

  std::vector<uint8_t> b;
  JpxHead(b);
  b.insert(b.end(), parts.jp2h.begin(), parts.jp2h.end());
  Be32(b, uint32_t(8 + cs.size()));
  Type(b, "mdat");
  // Rounded up, so that 64 pieces always cover the codestream. For 1000 bytes it is 16: pieces 0
  // to 61 are full, piece 62 has 8 bytes and piece 63 none.
  const size_t piece = (cs.size() + kPieces - 1) / kPieces;
  std::vector<uint64_t> offsets(kPieces);
  std::vector<uint32_t> lengths(kPieces);
  // Written from the last piece to the first, so reading in codestream order has to jump backwards
  // through the file.
  for (int i = kPieces - 1; i >= 0; --i) {
    const size_t from = std::min(cs.size(), size_t(i) * piece);
    const size_t to = std::min(cs.size(), from + piece);
    // b holds the file from its first byte, so its size at this moment is the fragment's absolute
    // offset. Anything inserted ahead of the mdat payload later would make the table wrong.
    offsets[size_t(i)] = b.size();
    lengths[size_t(i)] = uint32_t(to - from);
    b.insert(b.end(), cs.begin() + long(from), cs.begin() + long(to));
  }
  // Each entry takes 14 bytes: 8 of offset, 4 of length and 2 of data reference. With 64 entries
  // flst is 8 + 2 + 896 = 906 bytes, and ftbl adds its own header for 914.
  Be32(b, uint32_t(8 + 8 + 2 + 14 * kPieces));
  Type(b, "ftbl");
  Be32(b, uint32_t(8 + 2 + 14 * kPieces));
  Type(b, "flst");
  b.push_back(uint8_t(kPieces >> 8));
  b.push_back(uint8_t(kPieces));
  for (int i = 0; i < kPieces; ++i) {
    U64(b, offsets[size_t(i)]);
    Be32(b, lengths[size_t(i)]);
    // Data reference 0: the fragment lies in this same file.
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
  // The fragmented side goes first, so a figure above 1 means that gathering fragments is slower.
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
  // A failed read passes its own status on, which is not 1 and so fails the check.
  int same = st;
  if (st == 1) {
    // Comparing the width with the run's size guards against two reads that agree on the wrong
    // picture. The dimensions are tested before memcmp, which relies on both buffers being equally
    // large.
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
