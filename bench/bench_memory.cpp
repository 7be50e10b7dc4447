// Figures of peak memory: a fresh process doing one operation against one doing OpenJPEG's
// part of it alone.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

// The read's pixels are recorded (a digest) for the figure's check.
int ChildRead(HJP2FILEFORMAT h, const ChildArgs& a) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(a.threads);
  int st = Qz_Jp2Read(h, a.file, &bm, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr, nullptr, nullptr);
  const bool recorded = st == 1 && WriteDigest(a.file, "qz", PixelDigest(bm));
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return recorded ? 0 : 3;
}

int ChildOpjRead(HJP2FILEFORMAT, const ChildArgs& a) {
  opj_image_t* img = OpjDecodeFile(a.file, a.threads);
  if (!img) return 3;
  opj_image_destroy(img);
  return 0;
}

// Loads the libraries and makes a handle, no more: the base the others are measured from.
int ChildIdle(HJP2FILEFORMAT, const ChildArgs&) { return 0; }

// Peak resident size of a fresh process that reads the file once, less that of one that
// only loads the libraries: what the read itself adds, for each side. Median of three.
Measured ReadPeakMemory(Run& r) {
  r.scratch.push_back(DigestFile(r.jp2, "qz"));
  RemoveFile(DigestFile(r.jp2, "qz"));
  std::vector<double> idle, qz, opj;
  for (int i = 0; i < 3; ++i) {
    long a = ChildPeakKb("idle", r.jp2, r.o);
    long b = ChildPeakKb("qz", r.jp2, r.o);
    long c = ChildPeakKb("opj", r.jp2, r.o);
    if (a < 0 || b < 0 || c < 0) return Failed(b < 0 ? "Qz_Jp2Read (child)" : "a child process", -1);
    idle.push_back(double(a));
    qz.push_back(double(b));
    opj.push_back(double(c));
  }
  double mi = Median(idle), mq = Median(qz), mo = Median(opj), v = 0;
  if (!PeakRatio(mi, mq, mo, &v)) return Failed("a read that raised no peak", -1);
  Line("read_peak_memory_vs_openjpeg", "%.3f", v);
  Line("read_peak_rss_mb", "%.1f", mq / 1024);
  Line("openjpeg_peak_rss_mb", "%.1f", mo / 1024);
  Line("idle_peak_rss_mb", "%.1f", mi / 1024);

  // The library's own allocations at their highest during one read (kernel counter).
  QZK_STATS s0, s1;
  QzK_GetStats(&s0);
  QzK_ResetPeak();
  if (QzRead(r, r.jp2) == 1) {
    QzK_GetStats(&s1);
    Line("read_kernel_peak_mb", "%.1f", double(s1.peakBytes - s0.liveBytes) / (1 << 20));
  }
  return Value(v);
}

// The measured children's read gave OpenJPEG's pixels.
int CheckReadPeakMemory(Run& r) {
  opj_image_t* img = OpjDecodeFile(r.jp2, r.o.threads);
  const uint64_t want = PixelDigest(img, 3);
  if (img) opj_image_destroy(img);
  return want != 0 && ReadDigest(r.jp2, "qz") == want ? 1 : 0;
}

// The saves start from the picture in memory as its user holds it: the library's side
// from the bitmap, OpenJPEG's side from the same bitmap, which it copies into its image
// as a user must. The idle child makes the bitmap only.
int MakePicture(BITMAPHANDLE* bm, const ChildArgs& a, bool grey16) {
  int st = MakeImage(bm, a.size);
  if (st != 1 || !grey16) return st;
  BITMAPHANDLE grey{};
  st = MakeGrey16(&grey, *bm);
  QzK_BitmapFree(bm);
  *bm = grey;
  return st;
}

int ChildSave(HJP2FILEFORMAT h, const ChildArgs& a, bool grey16, bool opj) {
  BITMAPHANDLE bm{};
  if (MakePicture(&bm, a, grey16) != 1) return 3;
  const int ratio = grey16 ? 0 : a.ratio;
  int rc = 0;
  if (opj) {
    opj_image_t* img = ToOpjImage(&bm);
    rc = img && OpjEncodeFile(img, a.file, ratio, a.threads) ? 0 : 3;
    if (img) opj_image_destroy(img);
  } else if (h) {
    SAVEFILEOPTION opts = SaveOptions(a.threads);
    rc = Qz_Jp2Save(h, a.file, &bm, JP2_FORMAT_JP2, 0, ratio, &opts, nullptr, nullptr) == 1 ? 0 : 3;
  }
  QzK_BitmapFree(&bm);
  return rc;
}

int ChildSaveRgb(HJP2FILEFORMAT h, const ChildArgs& a) { return ChildSave(h, a, false, false); }
int ChildSaveRgbOpj(HJP2FILEFORMAT, const ChildArgs& a) { return ChildSave(nullptr, a, false, true); }
int ChildSaveRgbIdle(HJP2FILEFORMAT, const ChildArgs& a) { return ChildSave(nullptr, a, false, false); }
int ChildSaveGrey(HJP2FILEFORMAT h, const ChildArgs& a) { return ChildSave(h, a, true, false); }
int ChildSaveGreyOpj(HJP2FILEFORMAT, const ChildArgs& a) { return ChildSave(nullptr, a, true, true); }
int ChildSaveGreyIdle(HJP2FILEFORMAT, const ChildArgs& a) { return ChildSave(nullptr, a, true, false); }

// Where a save child of that mode writes: each its own file, kept for the check.
std::string SavedBy(Run& r, const std::string& mode) { return r.Scratch(mode + ".jp2"); }

// The ratio of the median peaks of three children of each kind, less the idle one's
// (*qz, *opj: what each side added), or false when a child failed or a side added nothing.
bool SavePeaks(Run& r, const char* mode, const std::string& opjMode, const std::string& idleMode, double* qz,
               double* opj, double* ratio) {
  std::vector<double> vi, vq, vo;
  for (int i = 0; i < 3; ++i) {
    long a = ChildPeakKb(idleMode.c_str(), SavedBy(r, idleMode), r.o);
    long b = ChildPeakKb(mode, SavedBy(r, mode), r.o);
    long c = ChildPeakKb(opjMode.c_str(), SavedBy(r, opjMode), r.o);
    if (a < 0 || b < 0 || c < 0) return false;
    vi.push_back(double(a));
    vq.push_back(double(b));
    vo.push_back(double(c));
  }
  *qz = Median(vq) - Median(vi);
  *opj = Median(vo) - Median(vi);
  return PeakRatio(Median(vi), Median(vq), Median(vo), ratio);
}

// What a save adds to the peak resident size beyond the picture it starts from, against
// OpenJPEG's save of the same picture: the larger of the 24-bit lossy and 16-bit grey
// lossless cases.
Measured SavePeakMemory(Run& r) {
  double rq, ro, gq, go, rgb, grey;
  for (const char* mode : {"save-rgb", "save-grey"}) RemoveFile(SavedBy(r, mode));
  if (!SavePeaks(r, "save-rgb", "save-rgb-opj", "save-rgb-idle", &rq, &ro, &rgb))
    return Failed("Qz_Jp2Save (child), or a save that raised no peak", -1);
  if (!SavePeaks(r, "save-grey", "save-grey-opj", "save-grey-idle", &gq, &go, &grey))
    return Failed("Qz_Jp2Save (child), or a save that raised no peak", -1);
  const double v = rgb > grey ? rgb : grey;
  Line("save_peak_memory_vs_openjpeg", "%.3f", v);
  Line("save_rgb_peak_memory_vs_openjpeg", "%.3f", rgb);
  Line("save_grey16_peak_memory_vs_openjpeg", "%.3f", grey);
  Line("save_rgb_peak_added_mb", "%.1f", rq / 1024);
  Line("save_rgb_openjpeg_peak_added_mb", "%.1f", ro / 1024);
  Line("save_grey16_peak_added_mb", "%.1f", gq / 1024);
  Line("save_grey16_openjpeg_peak_added_mb", "%.1f", go / 1024);
  return Value(v);
}

// The measured children's saves decode (by OpenJPEG) as the saves of the save figures do:
// the lossy one to what OpenJPEG's own coding of the picture decodes to, the 16-bit grey
// lossless one to the picture itself.
int CheckSavePeakMemory(Run& r) {
  opj_image_t* rgb = OpjDecodeFile(SavedBy(r, "save-rgb"), r.o.threads);
  opj_image_t* rgbOpj = OpjDecodeFile(SavedBy(r, "save-rgb-opj"), r.o.threads);
  opj_image_t* grey = OpjDecodeFile(SavedBy(r, "save-grey"), r.o.threads);
  const int same = SamePlanes(rgb, rgbOpj) && SamePlanes(grey, r.opjGrey16) ? 1 : 0;
  for (opj_image_t* img : {rgb, rgbOpj, grey})
    if (img) opj_image_destroy(img);
  return same;
}

}  // namespace

QZ_BENCH_CHILD({"save-rgb", ChildSaveRgb});
QZ_BENCH_CHILD({"save-rgb-opj", ChildSaveRgbOpj});
QZ_BENCH_CHILD({"save-rgb-idle", ChildSaveRgbIdle});
QZ_BENCH_CHILD({"save-grey", ChildSaveGrey});
QZ_BENCH_CHILD({"save-grey-opj", ChildSaveGreyOpj});
QZ_BENCH_CHILD({"save-grey-idle", ChildSaveGreyIdle});
QZ_BENCH_CHILD({"qz", ChildRead});
QZ_BENCH_CHILD({"opj", ChildOpjRead});
QZ_BENCH_CHILD({"idle", ChildIdle});
QZ_BENCH_FIGURE({"read_peak_memory_vs_openjpeg", "memory", 500, 1.05, ReadPeakMemory,
                 "read_peak_memory_pixels_match_openjpeg", CheckReadPeakMemory});
QZ_BENCH_FIGURE({"save_peak_memory_vs_openjpeg", "memory", 510, 1.05, SavePeakMemory,
                 "save_peak_memory_saves_match_openjpeg", CheckSavePeakMemory});

}  // namespace qzb
