// Figures of merging many JP2 files into one JPX movie: linking 1000 frames of 1 MB each
// against one buffered walk of the inputs' box headers, and copying them against the
// kernel's file-to-file copy of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

namespace qzb {
namespace {

constexpr int kFrames = 1000;
constexpr uint32_t kCodestreamBytes = 1u << 20;

struct Inputs {
  std::vector<std::string> files;
  std::vector<QZ_JP2_MERGE_INPUT> list;
};

// The frames: a real JP2 header (OpenJPEG's file of a 64 x 64 picture), an XML box as an
// archive's FITS header would be, and a codestream box of 1 MB whose first bytes name the
// frame (so that frames put in the wrong place show) and whose rest is the same noise in
// every file. Nothing of it is decoded: the merge does not decode.
bool MakeInputs(Run& r, Inputs& in) {
  if (!in.files.empty()) return true;
  Jp2Parts parts;
  if (!SmallJp2(r, 64, r.Scratch("merge_base.jp2"), parts)) return false;
  const uint8_t sig[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  std::vector<uint8_t> head(sig, sig + 12);
  std::vector<uint8_t> ftyp;
  Type(ftyp, "jp2 ");
  Be32(ftyp, 0);
  Type(ftyp, "jp2 ");
  Box(head, "ftyp", ftyp);
  head.insert(head.end(), parts.jp2h.begin(), parts.jp2h.end());
  std::vector<uint8_t> body(kCodestreamBytes);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&body[i], &x, 8);
  }
  for (int k = 0; k < kFrames; ++k) {
    std::vector<uint8_t> f = head;
    std::string xml = "<fits><card>SIMPLE  =                    T</card><card>DATE-OBS= '2026-12-31T" +
                      std::to_string(k) + "'</card>";
    for (int c = 0; c < 40; ++c) xml += "<card>KEYWORD" + std::to_string(c) + " = 0.0 / a value of the header</card>";
    xml += "</fits>";
    Box(f, "xml ", std::vector<uint8_t>(xml.begin(), xml.end()));
    Be32(f, kCodestreamBytes + 8);
    Type(f, "jp2c");
    const size_t at = f.size();
    f.insert(f.end(), body.begin(), body.end());
    std::memcpy(&f[at], "frame", 5);
    f[at + 5] = uint8_t(k >> 16), f[at + 6] = uint8_t(k >> 8), f[at + 7] = uint8_t(k);
    in.files.push_back(r.Scratch("merge_f" + std::to_string(k) + ".jp2"));
    if (!WriteFile(in.files.back(), f)) return false;
  }
  for (const std::string& f : in.files) {
    if (!SettleSource(f)) return false;
    in.list.push_back(QZ_JP2_MERGE_INPUT{f.c_str(), 0});
  }
  return true;
}

Inputs g_inputs;

int Merge(Run& r, const std::string& out, bool link) {
  QZ_JP2_MERGE_OPTIONS o{};
  o.uStructSize = sizeof o;
  o.uFlags = link ? QZ_JP2_MERGE_LINK : 0;
  return Qz_Jp2MergeFrames(r.h, out.c_str(), g_inputs.list.data(), unsigned(g_inputs.list.size()), &o,
                           nullptr);
}

Measured LinkVsHeaderWalk(Run& r) {
  if (!MakeInputs(r, g_inputs)) return Failed("making the inputs", -1);
  const std::string out = r.Scratch("merge_linked.jpx");
  auto qz = [&] { return TimeIntoNewFile(out, [&] { return Merge(r, out, true); }); };
  // The walk reads the block that holds a frame's headers and steps over its codestream:
  // of the block sizes tried, the fastest is the baseline.
  size_t block = 0;
  double best = 0;
  for (size_t b : {size_t(4) << 10, size_t(16) << 10, size_t(64) << 10, size_t(1) << 20}) {
    const double t0 = Now();
    for (const std::string& f : g_inputs.files)
      if (BufferedHeaderWalk(f.c_str(), {}, nullptr, b) != 5) return Failed("the header walk", -1);
    const double t = Now() - t0;
    if (block == 0 || t < best) block = b, best = t;
  }
  Line("merge_header_walk_block_bytes", "%.0f", double(block));
  auto walk = [&] {
    return Time([&] {
      for (const std::string& f : g_inputs.files)
        if (BufferedHeaderWalk(f.c_str(), {}, nullptr, block) != 5) return -1;
      return 1;
    });
  };
  Samples tq, tw;
  const int st = Pair(r.o.reps, qz, walk, tq, tw);
  if (st != 1) return Failed("Qz_Jp2MergeFrames (link) or the header walk", st);
  Line("merge_link_bytes", "%.0f", double(FileSize(out)));
  return Value(Report("merge_link_vs_header_walk", "merge_link", "header_walk", tq, tw, "%.2f"));
}

// Every frame of the linked file points at its input's codestream, byte for byte: the
// fragment tables in order, each one entry, read by the walk of the benchmark.
int CheckLink(Run& r) {
  const std::string out = r.Scratch("merge_linked.jpx");
  const std::vector<BoxLocation> tables = BoxesOfType(out, "ftbl");
  if (tables.size() != size_t(kFrames)) return 0;
  for (int k = 0; k < kFrames; ++k) {
    std::vector<uint8_t> t;
    // ftbl: flst header, NF, then OFF (8), LEN (4), DR (2).
    if (!ReadAt(out, tables[size_t(k)].dataOffset, 8 + 2 + 14, t) || t[9] != 1) return 0;
    uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off = off << 8 | t[10 + size_t(i)];
    const uint32_t len = uint32_t(t[18]) << 24 | uint32_t(t[19]) << 16 | uint32_t(t[20]) << 8 | t[21];
    const std::vector<BoxLocation> cs = BoxesOfType(g_inputs.files[size_t(k)], "jp2c");
    if (cs.size() != 1 || off != cs[0].dataOffset || len != cs[0].dataLength || (uint32_t(t[22]) << 8 | t[23]) != uint32_t(k + 1))
      return 0;
  }
  return 1;
}

Measured CopyVsCopy(Run& r) {
  if (!MakeInputs(r, g_inputs)) return Failed("making the inputs", -1);
  const std::string out = r.Scratch("merge_copied.jpx"), copy = r.Scratch("merge_copy.bin");
  auto qz = [&] { return TimeIntoNewFile(out, [&] { return Merge(r, out, false); }); };
  // The strongest plain copy of the same bytes: each input's whole file, kernel to kernel,
  // after the last into one new file.
  auto base = [&] {
    return TimeIntoNewFile(copy, [&] {
      const int dst = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int st = dst >= 0 ? 1 : -1;
      for (size_t k = 0; st == 1 && k < g_inputs.files.size(); ++k) {
        const int src = open(g_inputs.files[k].c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t n = FileSize(g_inputs.files[k]);
        while (st == 1 && n > 0) {
          const ssize_t w = src >= 0 ? copy_file_range(src, nullptr, dst, nullptr, size_t(n), 0) : -1;
          if (w <= 0) st = -1;
          else n -= uint64_t(w);
        }
        if (src >= 0) close(src);
      }
      if (dst >= 0 && close(dst) != 0) st = -1;
      return st;
    });
  };
  Samples tq, tc;
  const int reps = r.o.reps < 5 ? r.o.reps : 5;
  const int st = Pair(reps, qz, base, tq, tc);
  RemoveFile(copy);
  if (st != 1) return Failed("Qz_Jp2MergeFrames (copy) or the copy", st);
  Line("merge_copy_bytes", "%.0f", double(FileSize(out)));
  return Value(Report("merge_copy_vs_copy", "merge_copy", "copy", tq, tc));
}

// Every codestream of the copied file is its input's, in order.
int CheckCopy(Run& r) {
  const std::string out = r.Scratch("merge_copied.jpx");
  const std::vector<BoxLocation> cs = BoxesOfType(out, "jp2c");
  if (cs.size() != size_t(kFrames)) return 0;
  for (int k = 0; k < kFrames; ++k) {
    const std::vector<BoxLocation> own = BoxesOfType(g_inputs.files[size_t(k)], "jp2c");
    if (own.size() != 1 || cs[size_t(k)].dataLength != own[0].dataLength ||
        !SameBytes(out, cs[size_t(k)].dataOffset, g_inputs.files[size_t(k)], own[0].dataOffset, own[0].dataLength))
      return 0;
  }
  return 1;
}

}  // namespace

QZ_BENCH_FIGURE({"merge_link_vs_header_walk", "merge", 1500, 2.0, LinkVsHeaderWalk, "merge_link_points_at_inputs",
                 CheckLink});
QZ_BENCH_FIGURE({"merge_copy_vs_copy", "merge", 1510, 1.25, CopyVsCopy, "merge_copy_holds_inputs", CheckCopy});

}  // namespace qzb
