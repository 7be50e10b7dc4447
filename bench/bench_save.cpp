// Figures of the JP2 saves: the library's save against OpenJPEG's coding of the same
// picture with the same parameters.
#include <cstring>

#include "bench.h"
#include "platform/qzfile.h"

namespace qzb {
namespace {

// One save at `ratio` (0: lossless); the lines are named after `name` and `prefix`.
Measured Save(Run& r, int ratio, const char* name, const char* prefix) {
  const std::string saved = r.Scratch("saved.jp2"), savedOpj = r.Scratch("saved-openjpeg.jp2");
  SAVEFILEOPTION opts;
  QzF_GetDefaultSaveOptions(&opts, sizeof opts);
  opts.Threads = r.o.threads;
  auto qz = [&] {
    return Time([&] {
      return Qz_Jp2Save(r.h, saved.c_str(), &r.image, JP2_FORMAT_JP2, 0, ratio, &opts, nullptr, nullptr);
    });
  };
  // OpenJPEG codes a single-tile image in place, so each run gets a fresh copy, made
  // before its clock starts.
  auto opj = [&] {
    opj_image_t* img = CopyOpjImage(r.opjImage);
    if (!img) return Timed{-1, 0, 0};
    Timed t = Time([&] { return OpjEncodeFile(img, savedOpj, ratio, r.o.threads) ? 1 : -1; });
    opj_image_destroy(img);
    return t;
  };
  Samples tq, to;
  int st = Pair(r.o.reps, qz, opj, tq, to);
  if (st != 1) return Failed("Qz_Jp2Save", st);
  const std::string p = prefix;
  double v = Report(name, (p + "jp2").c_str(), (p + "openjpeg").c_str(), tq, to);
  Line(p + "jp2_bytes", "%.0f", double(FileSize(saved)));
  Line(p + "openjpeg_bytes", "%.0f", double(FileSize(savedOpj)));
  return Value(v);
}

Measured SaveLossy(Run& r) { return Save(r, r.o.ratio, "save_jp2_vs_openjpeg", "save_"); }
Measured SaveLossless(Run& r) { return Save(r, 0, "save_jp2_lossless_vs_openjpeg", "save_lossless_"); }

}  // namespace

QZ_BENCH_FIGURE({"save_jp2_vs_openjpeg", "save", 300, 1.10, SaveLossy, nullptr, nullptr});
QZ_BENCH_FIGURE({"save_jp2_lossless_vs_openjpeg", "save", 310, 1.10, SaveLossless, nullptr, nullptr});

}  // namespace qzb
