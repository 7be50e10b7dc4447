// Figures of the JP2 reads: the library's read against OpenJPEG's decoding of the same
// file, and the read from memory against the read from the file.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

int QzReadMemory(Run& r) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2ReadMemory(r.h, r.jp2Bytes.data(), (unsigned long)r.jp2Bytes.size(), &bm, 0, QZK_ORDER_BGR_OR_GRAY,
                            &load, nullptr, nullptr, nullptr);
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}

int OpjRead(Run& r, const std::string& file) {
  opj_image_t* img = OpjDecodeFile(file, r.o.threads);
  if (!img) return -1;
  opj_image_destroy(img);
  return 1;
}

// Whether the library's read gives OpenJPEG's pixels (its JP2 decoding applies the channel
// definitions too): 1 equal, 0 different, or the read's status.
int ComparePixels(Run& r, const std::string& file, int channels) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr, nullptr, nullptr);
  if (st != 1) return st;
  opj_image_t* img = OpjDecodeFile(file, r.o.threads);
  const int same = bm.Width == r.o.size && bm.Height == r.o.size && SameAsOpj(bm, img, channels);
  if (img) opj_image_destroy(img);
  QzK_BitmapFree(&bm);
  return same;
}

Measured ReadJp2(Run& r) {
  Samples tq, to;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzRead(r, r.jp2); }); },
                [&] { return Time([&] { return OpjRead(r, r.jp2); }); }, tq, to);
  if (st != 1) return Failed("Qz_Jp2Read", st);
  return Value(Report("read_jp2_vs_openjpeg", "read_jp2", "read_openjpeg", tq, to));
}
int CheckReadJp2(Run& r) { return ComparePixels(r, r.jp2, 3); }

// Both sides do the same work here and the target leaves 5 %: twice the repetitions keep
// the noise of a shared machine below that.
Measured ReadMemory(Run& r) {
  Samples tm, tf;
  int st = Pair(2 * r.o.reps, [&] { return Time([&] { return QzReadMemory(r); }); },
                [&] { return Time([&] { return QzRead(r, r.jp2); }); }, tm, tf);
  if (st != 1) return Failed("Qz_Jp2ReadMemory or Qz_Jp2Read", st);
  return Value(Report("read_memory_vs_file", "read_memory", "read_file", tm, tf));
}

// The read from memory gives OpenJPEG's pixels of the same bytes.
int CheckReadMemory(Run& r) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2ReadMemory(r.h, r.jp2Bytes.data(), (unsigned long)r.jp2Bytes.size(), &bm, 0, QZK_ORDER_BGR_OR_GRAY,
                            &load, nullptr, nullptr, nullptr);
  if (st != 1) return st;
  opj_image_t* img = OpjDecodeFile(r.jp2, r.o.threads);
  const int same = bm.Width == r.o.size && bm.Height == r.o.size && SameAsOpj(bm, img, 3);
  if (img) opj_image_destroy(img);
  QzK_BitmapFree(&bm);
  return same;
}

// A read that takes the conversion through the channel definitions.
Measured ReadRgba(Run& r) {
  Samples tq, to;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzRead(r, r.rgbaJp2); }); },
                [&] { return Time([&] { return OpjRead(r, r.rgbaJp2); }); }, tq, to);
  if (st != 1) return Failed("Qz_Jp2Read", st);
  return Value(Report("read_rgba_jp2_vs_openjpeg", "read_rgba_jp2", "read_rgba_openjpeg", tq, to));
}
int CheckReadRgba(Run& r) { return ComparePixels(r, r.rgbaJp2, 4); }

}  // namespace

QZ_BENCH_FIGURE({"read_jp2_vs_openjpeg", "read", 100, 1.10, ReadJp2, "read_pixels_match_openjpeg", CheckReadJp2});
QZ_BENCH_FIGURE({"read_memory_vs_file", "read", 110, 1.05, ReadMemory, "read_memory_pixels_match_openjpeg",
                 CheckReadMemory});
QZ_BENCH_FIGURE({"read_rgba_jp2_vs_openjpeg", "rgba", 200, 1.05, ReadRgba, "read_rgba_pixels_match_openjpeg",
                 CheckReadRgba});

}  // namespace qzb
