// Figures of peak memory: a fresh process doing one operation against one doing OpenJPEG's
// part of it alone.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

int ChildRead(HJP2FILEFORMAT h, const char* file, int) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  int st = Qz_Jp2Read(h, file, &bm, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st == 1 ? 0 : 3;
}

int ChildOpjRead(HJP2FILEFORMAT, const char* file, int threads) {
  opj_image_t* img = OpjDecodeFile(file, threads);
  if (!img) return 3;
  opj_image_destroy(img);
  return 0;
}

// Loads the libraries and makes a handle, no more: the base the others are measured from.
int ChildIdle(HJP2FILEFORMAT, const char*, int) { return 0; }

// Peak resident size of a fresh process that reads the file once, less that of one that
// only loads the libraries: what the read itself adds, for each side. Median of three.
Measured ReadPeakMemory(Run& r) {
  std::vector<double> idle, qz, opj;
  for (int i = 0; i < 3; ++i) {
    long a = ChildPeakKb("idle", r.jp2, r.o.threads);
    long b = ChildPeakKb("qz", r.jp2, r.o.threads);
    long c = ChildPeakKb("opj", r.jp2, r.o.threads);
    if (a < 0 || b < 0 || c < 0) return Failed(b < 0 ? "Qz_Jp2Read (child)" : "a child process", -1);
    idle.push_back(double(a));
    qz.push_back(double(b));
    opj.push_back(double(c));
  }
  double mi = Median(idle), mq = Median(qz), mo = Median(opj);
  double v = (mq - mi) / (mo - mi);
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

}  // namespace

QZ_BENCH_CHILD({"qz", ChildRead});
QZ_BENCH_CHILD({"opj", ChildOpjRead});
QZ_BENCH_CHILD({"idle", ChildIdle});
QZ_BENCH_FIGURE({"read_peak_memory_vs_openjpeg", "memory", 500, 1.3, ReadPeakMemory, nullptr, nullptr});

}  // namespace qzb
