// Figures of the JP2 saves: the library's save against OpenJPEG's coding of the same
// picture with the same parameters, each side starting from the picture in memory.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

struct SaveCase {
  const char* name;    // the figure
  const char* prefix;  // of its other lines
  bool grey16;         // the 16-bit grey picture, else the 24-bit one
  bool lossless;
};

constexpr SaveCase kLossy{"save_jp2_vs_openjpeg", "save_", false, false};
constexpr SaveCase kLossless{"save_jp2_lossless_vs_openjpeg", "save_lossless_", false, true};
constexpr SaveCase kGrey16{"save_grey16_lossless_vs_openjpeg", "save_grey16_", true, true};

std::string SavedName(const SaveCase& c, bool opj) {
  return std::string(c.prefix) + (opj ? "openjpeg.jp2" : "jp2.jp2");
}

Measured Save(Run& r, const SaveCase& c) {
  const std::string saved = r.Scratch(SavedName(c, false)), savedOpj = r.Scratch(SavedName(c, true));
  BITMAPHANDLE* image = c.grey16 ? &r.grey16 : &r.image;
  const opj_image_t* opjImage = c.grey16 ? r.opjGrey16 : r.opjImage;
  const int ratio = c.lossless ? 0 : r.o.ratio;
  SAVEFILEOPTION opts = SaveOptions(r.o.threads);
  auto qz = [&] {
    return Time([&] {
      return Qz_Jp2Save(r.h, saved.c_str(), image, JP2_FORMAT_JP2, 0, ratio, &opts, nullptr, nullptr);
    });
  };
  // OpenJPEG codes a single-tile image in place, so each run gets a fresh copy, made
  // before its clock starts.
  auto opj = [&] {
    opj_image_t* img = CopyOpjImage(opjImage);
    if (!img) return Timed{-1, 0, 0};
    Timed t = Time([&] { return OpjEncodeFile(img, savedOpj, ratio, r.o.threads) ? 1 : -1; });
    opj_image_destroy(img);
    return t;
  };
  Samples tq, to;
  int st = Pair(r.o.reps, qz, opj, tq, to);
  if (st != 1) return Failed("Qz_Jp2Save", st);
  const std::string p = c.prefix;
  double v = Report(c.name, (p + "jp2").c_str(), (p + "openjpeg").c_str(), tq, to);
  Line(p + "jp2_bytes", "%.0f", double(FileSize(saved)));
  Line(p + "openjpeg_bytes", "%.0f", double(FileSize(savedOpj)));
  return Value(v);
}

// A lossless save decodes (by OpenJPEG) to the picture itself; a lossy one to what
// OpenJPEG's own coding of the picture decodes to, since both code with the same
// parameters. 1: equal.
int CheckSave(Run& r, const SaveCase& c) {
  opj_image_t* ours = OpjDecodeFile(r.Scratch(SavedName(c, false)), r.o.threads);
  opj_image_t* theirs = c.lossless ? nullptr : OpjDecodeFile(r.Scratch(SavedName(c, true)), r.o.threads);
  const opj_image_t* expected = c.lossless ? (c.grey16 ? r.opjGrey16 : r.opjImage) : theirs;
  int same = SamePlanes(ours, expected) ? 1 : 0;
  if (ours) opj_image_destroy(ours);
  if (theirs) opj_image_destroy(theirs);
  return same;
}

Measured SaveLossy(Run& r) { return Save(r, kLossy); }
Measured SaveLossless(Run& r) { return Save(r, kLossless); }
Measured SaveGrey16(Run& r) { return Save(r, kGrey16); }
int CheckLossy(Run& r) { return CheckSave(r, kLossy); }
int CheckLossless(Run& r) { return CheckSave(r, kLossless); }
int CheckGrey16(Run& r) { return CheckSave(r, kGrey16); }

}  // namespace

QZ_BENCH_FIGURE({"save_jp2_vs_openjpeg", "save", 300, 1.10, SaveLossy, "save_pixels_match_openjpeg", CheckLossy});
QZ_BENCH_FIGURE({"save_jp2_lossless_vs_openjpeg", "save", 310, 1.10, SaveLossless,
                 "save_lossless_pixels_match_picture", CheckLossless});
QZ_BENCH_FIGURE({"save_grey16_lossless_vs_openjpeg", "save", 320, 1.05, SaveGrey16,
                 "save_grey16_pixels_match_picture", CheckGrey16});

}  // namespace qzb
