// Figures of the pixel rules: a read of an sYCC file against OpenJPEG's decoding followed by
// the conversion a user writes, and a read in RGB order against the read as decoded.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench.h"

namespace qzb {
namespace {

// The size x size picture coded by OpenJPEG as sYCC (the picture's samples taken as Y, Cb
// and Cr); made once per run.
const std::string& SyccFile(Run& r) {
  static std::string path;
  if (!path.empty()) return path;
  opj_image_t* img = CopyOpjImage(r.opjImage);
  if (!img) return path;
  img->color_space = OPJ_CLRSPC_SYCC;
  const std::string file = r.Scratch("sycc.jp2");
  if (OpjEncodeFile(img, file, r.o.ratio, r.o.threads)) path = file;
  opj_image_destroy(img);
  return path;
}

int QzReadOrder(Run& r, const std::string& file, int order) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, order, &load, nullptr, nullptr, nullptr);
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}

inline uint8_t Clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The baseline: OpenJPEG decodes, then the full-range BT.601 conversion in 16-bit fixed
// point, rows of red, green, blue, as a user would write it.
int OpjSyccToRgb(const opj_image_t* img, std::vector<uint8_t>& rgb) {
  if (!img || img->numcomps < 3) return -1;
  const opj_image_comp_t &Y = img->comps[0], &Cb = img->comps[1], &Cr = img->comps[2];
  const uint32_t w = Y.w, h = Y.h;
  rgb.resize(size_t(w) * h * 3);
  constexpr int kR = 91881, kGb = 22554, kGr = 46802, kB = 116130;  // x 65536
  for (uint32_t y = 0; y < h; ++y) {
    const int32_t* py = Y.data + size_t(y) * w;
    const int32_t* pb = Cb.data + size_t(y / Cb.dy) * Cb.w;
    const int32_t* pr = Cr.data + size_t(y / Cr.dy) * Cr.w;
    uint8_t* out = &rgb[size_t(y) * w * 3];
    for (uint32_t x = 0; x < w; ++x, out += 3) {
      const int yy = py[x], cb = pb[x / Cb.dx] - 128, cr = pr[x / Cr.dx] - 128;
      out[0] = Clamp8(yy + ((kR * cr + 32768) >> 16));
      out[1] = Clamp8(yy - ((kGb * cb + kGr * cr + 32768) >> 16));
      out[2] = Clamp8(yy + ((kB * cb + 32768) >> 16));
    }
  }
  return 1;
}

int OpjReadSycc(Run& r, const std::string& file, std::vector<uint8_t>& rgb) {
  opj_image_t* img = OpjDecodeFile(file, r.o.threads);
  int st = OpjSyccToRgb(img, rgb);
  if (img) opj_image_destroy(img);
  return st;
}

Measured ReadSycc(Run& r) {
  const std::string& file = SyccFile(r);
  if (file.empty()) return Failed("OpenJPEG's sYCC file", -1);
  Samples tq, to;
  std::vector<uint8_t> rgb;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzReadOrder(r, file, QZK_ORDER_RGB); }); },
                [&] { return Time([&] { return OpjReadSycc(r, file, rgb); }); }, tq, to);
  if (st != 1) return Failed("Qz_Jp2Read", st);
  return Value(Report("read_sycc_vs_openjpeg_and_conversion", "read_sycc", "read_sycc_openjpeg", tq, to));
}

// The library's sRGB is the baseline's within one level.
int CheckSycc(Run& r) {
  const std::string& file = SyccFile(r);
  if (file.empty()) return -1;
  std::vector<uint8_t> want;
  int st = OpjReadSycc(r, file, want);
  if (st != 1) return st;
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, QZK_ORDER_RGB, &load, nullptr, nullptr, nullptr);
  if (st != 1) return st;
  int same = bm.BitsPerPixel == 24 && bm.Order == QZK_ORDER_RGB && bm.Width == r.o.size &&
             bm.Height == r.o.size;
  for (int y = 0; same && y < bm.Height; ++y) {
    const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
    const uint8_t* ref = &want[size_t(y) * size_t(bm.Width) * 3];
    for (int i = 0; same && i < bm.Width * 3; ++i) same = std::abs(int(row[i]) - int(ref[i])) <= 1;
  }
  QzK_BitmapFree(&bm);
  return same;
}

// What asking for RGB costs over the bitmap as decoded.
Measured ReadRgbOrder(Run& r) {
  Samples trgb, tbgr;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzReadOrder(r, r.jp2, QZK_ORDER_RGB); }); },
                [&] { return Time([&] { return QzReadOrder(r, r.jp2, QZK_ORDER_BGR_OR_GRAY); }); }, trgb,
                tbgr);
  if (st != 1) return Failed("Qz_Jp2Read", st);
  return Value(Report("read_rgb_order_vs_as_decoded", "read_rgb", "read_as_decoded", trgb, tbgr));
}

// The read in RGB order holds OpenJPEG's components red first, sample for sample.
int CheckRgbOrder(Run& r) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2Read(r.h, r.jp2.c_str(), &bm, 0, QZK_ORDER_RGB, &load, nullptr, nullptr, nullptr);
  if (st != 1) return st;
  opj_image_t* img = OpjDecodeFile(r.jp2, r.o.threads);
  int same = img && img->numcomps == 3 && bm.BitsPerPixel == 24 && bm.Order == QZK_ORDER_RGB &&
             bm.Width == r.o.size && bm.Height == r.o.size && int(img->comps[0].w) == bm.Width &&
             int(img->comps[0].h) == bm.Height;
  for (int y = 0; same && y < bm.Height; ++y) {
    const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
    for (int c = 0; same && c < 3; ++c) {
      const int32_t* plane = img->comps[c].data + size_t(y) * size_t(bm.Width);
      for (int x = 0; same && x < bm.Width; ++x) same = row[3 * x + c] == plane[x];
    }
  }
  if (img) opj_image_destroy(img);
  QzK_BitmapFree(&bm);
  return same;
}

}  // namespace

QZ_BENCH_FIGURE({"read_sycc_vs_openjpeg_and_conversion", "pixel", 300, 1.10, ReadSycc,
                 "read_sycc_matches_conversion", CheckSycc});
QZ_BENCH_FIGURE({"read_rgb_order_vs_as_decoded", "pixel", 310, 1.05, ReadRgbOrder, "read_rgb_order_matches_openjpeg",
                 CheckRgbOrder});

}  // namespace qzb
