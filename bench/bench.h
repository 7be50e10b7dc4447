// bench.h - what the benchmark's figures share: the run's inputs and options, timing of
// two sides back to back, the report lines, OpenJPEG helpers, the baselines, and the
// registration of a figure.
//
// A figure lives in the bench file of its area (bench_<area>.cpp) and registers itself:
//
//   QZ_BENCH_FIGURE({"read_jp2_vs_openjpeg", "read", 100, 1.10, MeasureRead,
//                    "read_pixels_match_openjpeg", CheckRead});
//
// name, the --only area, the place in the output (lower first), the target (0: none,
// the figure is context), the function measuring it, and the name and function of its
// correctness check (null: none). The measuring function prints its lines and answers
// the figure, or a failure (printed "n/a"); the check answers 1 when the library's
// result matches the baseline's. Under --check, a figure over its target, a figure that
// could not be measured (a failure, or a value that is not finite and positive) and a
// check other than 1 fail the run.
#ifndef QZJP2_BENCH_BENCH_H
#define QZJP2_BENCH_BENCH_H

#include <openjpeg.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"

namespace qzb {

struct Options {
  int reps = 9;
  int threads = 4;
  int size = 4096;
  int boxes = 100000;
  int ratio = 20;
  bool check = false;
  std::string keep;
  std::string only;  // an area; empty: all
};

// The run: options and the inputs every area may use, made before the first figure.
struct Run {
  Options o;
  std::string dir;      // scratch directory, removed at the end
  std::string jp2;      // the size x size lossy file (OpenJPEG's, with the library's parameters)
  std::string rgbaJp2;  // the same picture with an opacity channel (cdef)
  std::string xmlFile;  // the file of many XML boxes
  std::vector<uint8_t> jp2Bytes;
  BITMAPHANDLE image{};             // the 24-bit picture
  opj_image_t* opjImage = nullptr;  // the same picture as OpenJPEG's image
  BITMAPHANDLE grey16{};            // a 16-bit grey picture of the same size
  opj_image_t* opjGrey16 = nullptr;
  HJP2FILEFORMAT h = nullptr;

  // A path in the scratch directory for a file of the figure's own; removed at the end.
  std::string Scratch(const std::string& name);
  std::vector<std::string> scratch;
};

// What a measurement answers: the figure, or the operation that failed and its status.
struct Measured {
  bool ok;
  double value;
  std::string failed;
  int status;
};
inline Measured Value(double v) { return {true, v, std::string(), 1}; }
inline Measured Failed(const std::string& what, int status) { return {false, 0, what, status}; }

using MeasureFn = Measured (*)(Run&);
using CheckFn = int (*)(Run&);

struct Figure {
  const char* name;
  const char* area;
  int order;
  double target;  // 0: none
  MeasureFn measure;
  const char* checkName;  // null: no check
  CheckFn check;
};

// A mode of `qzjp2-bench --child MODE FILE THREADS SIZE RATIO`: runs one operation in a fresh process
// for the peak-memory figures, given a handle made beforehand; answers 0 on success.
struct ChildArgs {
  const char* file;
  int threads;
  int size;   // of the picture, for children that make it
  int ratio;
};
struct ChildMode {
  const char* name;
  int (*run)(HJP2FILEFORMAT h, const ChildArgs& a);
};

std::vector<Figure>& Figures();
std::vector<ChildMode>& ChildModes();
struct RegisterFigure {
  explicit RegisterFigure(const Figure& f) { Figures().push_back(f); }
};
struct RegisterChild {
  explicit RegisterChild(const ChildMode& m) { ChildModes().push_back(m); }
};
#define QZB_CAT2(a, b) a##b
#define QZB_CAT(a, b) QZB_CAT2(a, b)
#define QZ_BENCH_FIGURE(...) \
  static const ::qzb::RegisterFigure QZB_CAT(qzbFigure, __LINE__)(::qzb::Figure __VA_ARGS__)
#define QZ_BENCH_CHILD(...) \
  static const ::qzb::RegisterChild QZB_CAT(qzbChild, __LINE__)(::qzb::ChildMode __VA_ARGS__)

// ---- lines -----------------------------------------------------------------------------
void Line(const char* name, const char* fmt, double value);
inline void Line(const std::string& name, const char* fmt, double value) { Line(name.c_str(), fmt, value); }

// ---- timing ----------------------------------------------------------------------------
double Now();
double CpuNow();
double Median(std::vector<double> v);
double Quantile(std::vector<double> v, double f);

// Status, wall-clock seconds, and processor seconds of every thread of the process.
struct Timed {
  int status;
  double wall;
  double cpu;
};

template <class F>
Timed Time(F f) {
  double c0 = CpuNow(), t0 = Now();
  int st = f();
  return {st, Now() - t0, CpuNow() - c0};
}

struct Samples {
  std::vector<double> wall, cpu;
};

// Runs a and b alternately (after one warm-up each), reps times; each answers its Timed.
// Returns 1, or the first status other than 1.
template <class A, class B>
int Pair(int reps, A a, B b, Samples& sa, Samples& sb) {
  for (int i = -1; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      bool first = (k == 0) == (i % 2 == 0);
      Timed res = first ? a() : b();
      if (res.status != 1) return res.status;
      if (i < 0) continue;
      Samples& s = first ? sa : sb;
      s.wall.push_back(res.wall);
      s.cpu.push_back(res.cpu);
    }
  }
  return 1;
}

// Prints the figure (the median of the repetitions' wall-clock ratios a/b), its quartiles,
// the ratio of processor time, and both sides' medians (named a, b); answers the figure,
// NaN (not measured) when no repetition's baseline took a positive time.
double Report(const char* name, const char* a, const char* b, const Samples& sa, const Samples& sb,
              const char* msFormat = "%.1f");

// ---- files -----------------------------------------------------------------------------
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes);
uint64_t FileSize(const std::string& path);
void RemoveFile(const std::string& path);
void Be32(std::vector<uint8_t>& b, uint32_t v);
void Type(std::vector<uint8_t>& b, const char* t);
// A box of that type around the payload, appended to b.
void Box(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& payload);
// The signature box and a file type box of brand "jpx " (compatible: "jpx ", "jp2 ").
void JpxHead(std::vector<uint8_t>& b);
// The colr box of an sRGB image.
extern const std::vector<uint8_t> kSrgbColr;
// The pieces of a JP2 file a JPX file of the benchmark is made of: the jp2h box, its ihdr
// box (the first child), and the payload of the codestream box.
struct Jp2Parts {
  std::vector<uint8_t> jp2h, ihdr, codestream;
};
bool SplitJp2(const std::vector<uint8_t>& f, Jp2Parts& parts);

// ---- OpenJPEG --------------------------------------------------------------------------
void Quiet(opj_codec_t* codec);
// The parameters the library's encoder uses for a save at this ratio (0: lossless).
void EncoderParams(opj_cparameters_t* params, int ratio);
opj_image_t* CopyOpjImage(const opj_image_t* src);
// OpenJPEG's JP2 file of img at ratio; img is coded in place (pass a copy).
bool OpjEncodeFile(opj_image_t* img, const std::string& path, int ratio, int threads);
// OpenJPEG's JP2 decoding of a file into its own image; the caller destroys the image.
opj_image_t* OpjDecodeFile(const std::string& path, int threads,
                           OPJ_CODEC_FORMAT format = OPJ_CODEC_JP2);
// Whether a blue-green-red(-alpha) bitmap holds OpenJPEG's image of that many components,
// same size, sample for sample (false without the image).
bool SameAsOpj(const BITMAPHANDLE& bm, const opj_image_t* img, int channels);
// Whether two OpenJPEG images hold the same planes, sample for sample.
bool SamePlanes(const opj_image_t* a, const opj_image_t* b);
// A digest of a picture: its size and, row by row, its samples as a blue-green-red(-alpha)
// bitmap of that many channels holds them. Of a bitmap (its own depth and order), and of
// OpenJPEG's image of `channels` 8-bit components laid out so (0 without the image).
uint64_t PixelDigest(const BITMAPHANDLE& bm);
uint64_t PixelDigest(const opj_image_t* img, int channels);
// A child's record of what its operation gave, for the parent to check: the digest is
// written to a file named after the child's file and mode, and read back (0: none).
std::string DigestFile(const std::string& file, const char* mode);
bool WriteDigest(const std::string& file, const char* mode, uint64_t digest);
uint64_t ReadDigest(const std::string& file, const char* mode);
// The n bytes of a file at an offset (false when the file holds fewer), and whether two
// files hold the same n bytes at their offsets (read in blocks, for large boxes).
bool ReadAt(const std::string& path, uint64_t offset, size_t n, std::vector<uint8_t>& bytes);
bool SameBytes(const std::string& a, uint64_t atA, const std::string& b, uint64_t atB, uint64_t n);
// The strongest plain copy of the first n bytes of src into a new dst: the kernel moves
// them file to file (copy_file_range). 1 or -1.
int CopyInKernel(const std::string& src, const std::string& dst, uint64_t n);
// The state both sides of a large copy start from. The source is written through to the disk
// (no writeback of it runs while the sides are timed) and read once (every byte of it
// cached). Each side then writes a file that does not exist: the one of the run before is
// removed untimed, since emptying a large file costs its side the release of its pages and
// a flush of the new one at close, which no copy needs.
bool SettleSource(const std::string& path);
template <class F>
Timed TimeIntoNewFile(const std::string& out, F f) {
  RemoveFile(out);
  return Time(f);
}
// Writes `count` codestream boxes of `bytes` pseudo-random bytes each (the same bytes every
// run) to fd: for operations that copy codestreams without decoding them.
bool WriteRandomCodestreams(int fd, int count, uint32_t bytes);
// A figure of an operation that rewrites a large source into out against the kernel copy of
// as many bytes as out then holds: `op` runs once untimed (its status; names `what` on
// failure), the output size is printed as `sizeLine`, then both sides into new files, at most
// five repetitions (each writes half a gigabyte or so).
Measured RewriteVsCopy(Run& r, const std::string& src, const std::string& out,
                       const std::string& copy, const std::function<int()>& op, const char* what,
                       const char* sizeLine, const char* figure, const char* label);

// ---- inputs ----------------------------------------------------------------------------
// The test picture: size x size, 24 bits (blue, green, red). Deterministic.
int MakeImage(BITMAPHANDLE* bm, int size);
// A 16-bit grey picture made from a 24-bit one, with noise in its low bits.
int MakeGrey16(BITMAPHANDLE* bm, const BITMAPHANDLE& rgb);
// OpenJPEG's image of a 24-bit (three components) or 16-bit grey bitmap.
opj_image_t* ToOpjImage(const BITMAPHANDLE* bm);

// OpenJPEG's JP2 file of the test picture at size x size (written to path), in pieces.
bool SmallJp2(Run& r, int size, const std::string& path, Jp2Parts& parts);

// ---- the library -----------------------------------------------------------------------
// Options carrying the public thread setting; every read and save of the benchmark uses
// them, so both sides run the same number of threads.
LOADFILEOPTION LoadOptions(int threads);
SAVEFILEOPTION SaveOptions(int threads);
// One read of a file into a bitmap that is freed again; answers the read's status.
int QzRead(Run& r, const std::string& file);
// Frees every filled slot of a composite, then its records.
void FreeComposite(Run& r, QZ_JP2_JPXCOMPOSITE& c);

// ---- baselines of the box walk ---------------------------------------------------------
// The least a reader of the box structure must do, one call per header: read each 8-byte
// header, seek past the payload. Answers the number of top-level boxes, or -1.
long HeaderWalk(const char* path);
// Where a box lies, as the library's description of a file records it (32-bit fields).
struct BoxLocation {
  uint32_t type;
  uint32_t boxOffset, boxLength, dataOffset, dataLength;
};
// The strongest simple walk: reads the file in large blocks and steps through the headers
// in memory, reading again only where a header lies outside the block in hand. Boxes
// whose type is in `enter` are walked into (their children counted too). With `found`,
// the location of every box visited is appended to it, as a description of the file
// must. Answers the number of boxes visited, or -1. `block`: the bytes read at a time (at
// most the file's size).
long BufferedHeaderWalk(const char* path, const std::vector<std::string>& enter = {},
                        std::vector<BoxLocation>* found = nullptr, size_t block = size_t(1) << 20);
// The top-level boxes of a type, in file order, as the buffered walk finds them.
std::vector<BoxLocation> BoxesOfType(const std::string& path, const char* type);

// The window area's 16384 x 16384 RGB file in 1024 x 1024 tiles, with TLM markers: made on
// first use (about 15 s), kept for the run. Empty when it could not be made.
std::string WindowImage(Run& r);

// ---- memory ----------------------------------------------------------------------------
// Peak resident size (kB) of a fresh process running child mode `mode` on file, or -1.
long ChildPeakKb(const char* mode, const std::string& file, const Options& o);
// What each side adds over the idle process (kB), as a ratio: false, and no figure, when
// either side added nothing, which a real operation cannot do.
bool PeakRatio(double idle, double library, double baseline, double* ratio);
// This process's peak resident size (kB), or -1.
long PeakRssKb();

}  // namespace qzb

#endif
