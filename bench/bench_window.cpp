// Figures of decoding part of an image: a read at reduction 3, a region at full resolution,
// and many small windows of one file read through one handle, each against OpenJPEG doing
// the same in process (for the windows, a new codec for each window, which is what its users
// must do). The picture is 16384 x 16384 RGB in 1024 x 1024 tiles, made once per run by
// OpenJPEG's encoder tile by tile; the same codestream is kept with and without TLM markers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench.h"

namespace qzb {
namespace {

constexpr uint32_t kSide = 16384;
constexpr uint32_t kTile = 1024;
constexpr uint32_t kReduce = 3;
constexpr uint32_t kWindow = 512;
constexpr int kWindows = 200;

struct Rect {
  uint32_t x, y, w, h;
};
// Not aligned to the tiles: it touches four of them, as a region of a viewer would.
constexpr Rect kRegion = {5000, 7000, 1024, 1024};

// A tile-part of the codestream: its tile and its bytes (from its SOT on).
struct TilePart {
  uint32_t tile;
  size_t at, length;
};

struct Inputs {
  bool made = false, ok = false;
  std::string tlm, plain;    // the file with TLM markers and the same without them
  std::vector<uint8_t> cs;   // the codestream without TLM markers
  size_t mainHeader = 0;     // bytes of its main header (up to the first SOT)
  std::vector<TilePart> parts;
  std::vector<Rect> windows;
};

// ---- the picture -----------------------------------------------------------------------

// Waves of several lengths along each axis, hard-edged discs and stripes, and fine noise:
// content the coder spends its bits on as it would on a photograph, different in every tile.
struct Texture {
  std::vector<int> waveX, waveY, rippleX, rippleY;
  Texture() : waveX(kSide), waveY(kSide), rippleX(kSide), rippleY(kSide) {
    for (uint32_t i = 0; i < kSide; ++i) {
      const double t = double(i);
      waveX[i] = int(48 * std::sin(t / 1300.0) + 20 * std::sin(t / 211.0));
      waveY[i] = int(48 * std::cos(t / 1700.0) + 20 * std::cos(t / 157.0));
      rippleX[i] = int(14 * std::sin(t * 0.37));
      rippleY[i] = int(14 * std::sin(t * 0.23));
    }
  }
  // One tile's three planes, one byte a sample, as OpenJPEG's tile writer takes them.
  void Fill(uint32_t tx, uint32_t ty, std::vector<uint8_t>& out) const {
    const size_t plane = size_t(kTile) * kTile;
    out.resize(3 * plane);
    for (uint32_t j = 0; j < kTile; ++j) {
      const uint32_t y = ty * kTile + j;
      for (uint32_t i = 0; i < kTile; ++i) {
        const uint32_t x = tx * kTile + i;
        uint32_t n = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
        n ^= n >> 15;
        n *= 0x2C1B3C6Du;
        n ^= n >> 13;
        const int noise = int(n & 31) - 16;
        const int dx = int(x % 700) - 350, dy = int(y % 900) - 450;
        const bool disc = dx * dx + dy * dy < 190 * 190;
        const bool stripe = ((x / 37 + y / 53) & 3) == 0 && (x / 2048 + y / 2048) % 3 == 0;
        const int shade = 128 + waveX[x] + waveY[y] + ((rippleX[x] * rippleY[y]) >> 4);
        const int r = shade + (disc ? 60 : 0) - (stripe ? 70 : 0) + noise;
        const int g = shade - (disc ? 40 : 0) + int(y >> 8) - 32 + noise;
        const int b = 255 - shade + (stripe ? 60 : 0) + (noise >> 1);
        const size_t at = size_t(j) * kTile + i;
        out[at] = uint8_t(std::clamp(r, 0, 255));
        out[plane + at] = uint8_t(std::clamp(g, 0, 255));
        out[2 * plane + at] = uint8_t(std::clamp(b, 0, 255));
      }
    }
  }
};

// OpenJPEG's JP2 file of the picture, lossy at the run's ratio, with TLM markers; written
// tile by tile so that the whole picture is never in memory. It is made on every core: no
// figure times it.
bool EncodeTiled(const std::string& path, int ratio) {
  opj_image_cmptparm_t parms[3];
  std::memset(parms, 0, sizeof parms);
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = p.h = kSide;
    p.prec = 8;
  }
  opj_image_t* img = opj_image_tile_create(3, parms, OPJ_CLRSPC_SRGB);
  if (!img) return false;
  img->x0 = img->y0 = 0;
  img->x1 = img->y1 = kSide;
  opj_cparameters_t params;
  EncoderParams(&params, ratio);
  params.tile_size_on = OPJ_TRUE;
  params.cp_tx0 = params.cp_ty0 = 0;
  params.cp_tdx = params.cp_tdy = int(kTile);
  const char* const extra[] = {"TLM=YES", nullptr};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  bool ok = codec != nullptr;
  if (ok) Quiet(codec);
  ok = ok && opj_setup_encoder(codec, &params, img) && opj_encoder_set_extra_options(codec, extra) &&
       opj_codec_set_threads(codec, int(cores));
  opj_stream_t* stream = ok ? opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE) : nullptr;
  ok = stream && opj_start_compress(codec, img, stream);
  const Texture texture;
  std::vector<uint8_t> tile;
  const uint32_t across = kSide / kTile;
  for (uint32_t t = 0; ok && t < across * across; ++t) {
    texture.Fill(t % across, t / across, tile);
    ok = opj_write_tile(codec, t, tile.data(), OPJ_UINT32(tile.size()), stream);
  }
  ok = ok && opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(img);
  return ok;
}

uint32_t Be32At(const std::vector<uint8_t>& b, size_t p) {
  return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
}
uint32_t Be16At(const std::vector<uint8_t>& b, size_t p) { return uint32_t(b[p]) << 8 | b[p + 1]; }

// The codestream box of a JP2 file: where its payload starts and how long it is.
bool FindCodestream(const std::vector<uint8_t>& f, size_t* at, size_t* length) {
  for (size_t p = 0; p + 8 <= f.size();) {
    size_t l = Be32At(f, p);
    if (l == 0) l = f.size() - p;
    if (l < 8 || p + l > f.size()) return false;
    if (std::memcmp(&f[p + 4], "jp2c", 4) == 0) {
      *at = p + 8;
      *length = l - 8;
      return true;
    }
    p += l;
  }
  return false;
}

// The codestream without its TLM marker segments; *mainHeader: the length of its main header.
bool DropTlm(const std::vector<uint8_t>& cs, std::vector<uint8_t>& out, size_t* mainHeader) {
  if (cs.size() < 4 || Be16At(cs, 0) != 0xFF4F) return false;
  out.assign(cs.begin(), cs.begin() + 2);
  size_t p = 2;
  while (p + 4 <= cs.size() && Be16At(cs, p) != 0xFF90) {
    const size_t l = Be16At(cs, p + 2);
    if (l < 2 || p + 2 + l > cs.size()) return false;
    if (Be16At(cs, p) != 0xFF55) out.insert(out.end(), cs.begin() + long(p), cs.begin() + long(p + 2 + l));
    p += 2 + l;
  }
  if (p + 4 > cs.size()) return false;
  *mainHeader = out.size();
  out.insert(out.end(), cs.begin() + long(p), cs.end());
  return true;
}

// The tile-parts of a codestream, from one walk of its SOT markers.
bool WalkTileParts(const std::vector<uint8_t>& cs, size_t from, std::vector<TilePart>& parts) {
  parts.clear();
  size_t p = from;
  while (p + 12 <= cs.size() && Be16At(cs, p) == 0xFF90) {
    const size_t psot = Be32At(cs, p + 6);
    if (psot < 12 || p + psot > cs.size()) return false;
    parts.push_back({Be16At(cs, p + 4), p, psot});
    p += psot;
  }
  return !parts.empty();
}

// The windows of every run: the same fixed seed.
std::vector<Rect> RandomWindows() {
  std::vector<Rect> windows;
  uint64_t seed = 0x243F6A8885A308D3ull;
  for (int i = 0; i < kWindows; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const uint32_t span = kSide - kWindow + 1;
    windows.push_back({uint32_t(seed % span), uint32_t((seed >> 32) % span), kWindow, kWindow});
  }
  return windows;
}

Inputs& Made(Run& r) {
  static Inputs in;
  if (in.made) return in;
  in.made = true;
  in.tlm = r.Scratch("window-tlm.jp2");
  in.plain = r.Scratch("window.jp2");
  const double t0 = Now();
  std::vector<uint8_t> file, plainFile;
  size_t at = 0, length = 0;
  if (!EncodeTiled(in.tlm, r.o.ratio) || !ReadFile(in.tlm, file) || !FindCodestream(file, &at, &length)) return in;
  const std::vector<uint8_t> cs(file.begin() + long(at), file.begin() + long(at + length));
  if (!DropTlm(cs, in.cs, &in.mainHeader) || in.cs.size() == cs.size() ||
      !WalkTileParts(in.cs, in.mainHeader, in.parts))
    return in;
  plainFile.assign(file.begin(), file.begin() + long(at - 8));
  Be32(plainFile, uint32_t(8 + in.cs.size()));
  Type(plainFile, "jp2c");
  plainFile.insert(plainFile.end(), in.cs.begin(), in.cs.end());
  if (!WriteFile(in.plain, plainFile)) return in;
  Line("window_image_making_s", "%.1f", Now() - t0);
  Line("window_jp2_bytes", "%.0f", double(file.size()));
  Line("window_tlm_bytes", "%.0f", double(file.size() - plainFile.size()));
  in.windows = RandomWindows();
  in.ok = true;
  return in;
}

// ---- the two sides ---------------------------------------------------------------------

// The size of a region's footprint at reduction `reduce` (of the whole picture without one).
uint32_t Reduced(uint32_t x0, uint32_t x1, uint32_t reduce) {
  const uint32_t d = 1u << reduce;
  return (x1 + d - 1) / d - (x0 + d - 1) / d;
}

LOADFILEOPTION WindowOptions(int threads, uint32_t reduce, const Rect* rect) {
  LOADFILEOPTION load = LoadOptions(threads);
  load.Reduce = reduce;
  if (rect) {
    load.Flags |= QZK_LOADOPT_REGION;
    load.RegionX = rect->x;
    load.RegionY = rect->y;
    load.RegionWidth = rect->w;
    load.RegionHeight = rect->h;
  }
  return load;
}

// The library's read of a window into bm (freed by the caller when kept) or nowhere.
int QzWindow(HJP2FILEFORMAT h, const std::string& file, int threads, uint32_t reduce, const Rect* rect,
             BITMAPHANDLE* keep = nullptr) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = WindowOptions(threads, reduce, rect);
  const int st = Qz_Jp2Read(h, file.c_str(), &bm, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr, nullptr, nullptr);
  if (keep && st == 1) *keep = bm;
  else if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}

// Whether the library gives the part asked for rather than the whole picture: 1, 0 when it
// does not, or the read's status. Until it does, the figures are not measured (n/a).
int Honoured(Run& r, const std::string& file, uint32_t reduce, const Rect* rect) {
  BITMAPHANDLE bm;
  const int st = QzWindow(r.h, file, r.o.threads, reduce, rect, &bm);
  if (st != 1) return st;
  const uint32_t w = rect ? Reduced(rect->x, rect->x + rect->w, reduce) : Reduced(0, kSide, reduce);
  const uint32_t h = rect ? Reduced(rect->y, rect->y + rect->h, reduce) : Reduced(0, kSide, reduce);
  const bool ok = uint32_t(bm.Width) == w && uint32_t(bm.Height) == h;
  QzK_BitmapFree(&bm);
  return ok ? 1 : 0;
}

// OpenJPEG's decoding of the part, with a codec of its own (null on failure).
opj_image_t* OpjWindow(const std::string& file, int threads, uint32_t reduce, const Rect* rect) {
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  if (!codec) return nullptr;
  Quiet(codec);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  params.cp_reduce = reduce;
  opj_image_t* img = nullptr;
  opj_stream_t* stream = nullptr;
  bool ok = opj_setup_decoder(codec, &params) && opj_codec_set_threads(codec, threads);
  if (ok) stream = opj_stream_create_default_file_stream(file.c_str(), OPJ_TRUE);
  ok = stream && opj_read_header(stream, codec, &img);
  if (ok && rect)
    ok = opj_set_decode_area(codec, img, OPJ_INT32(rect->x), OPJ_INT32(rect->y), OPJ_INT32(rect->x + rect->w),
                             OPJ_INT32(rect->y + rect->h));
  ok = ok && opj_decode(codec, stream, img) && opj_end_decompress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  if (!ok && img) {
    opj_image_destroy(img);
    img = nullptr;
  }
  return img;
}

// One read on a new handle: a handle that kept the file's index from the read before would
// not pay what a single read pays.
int QzOnce(const std::string& file, int threads, uint32_t reduce, const Rect* rect) {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return -1;
  const int st = QzWindow(h, file, threads, reduce, rect);
  Qz_Jp2Destroy(h);
  return st;
}

int OpjPart(const std::string& file, int threads, uint32_t reduce, const Rect* rect) {
  opj_image_t* img = OpjWindow(file, threads, reduce, rect);
  if (!img) return -1;
  opj_image_destroy(img);
  return 1;
}

// Whether the library's part equals OpenJPEG's: 1, 0, or the read's status.
int SamePart(HJP2FILEFORMAT h, const std::string& file, int threads, uint32_t reduce, const Rect* rect) {
  BITMAPHANDLE bm;
  const int st = QzWindow(h, file, threads, reduce, rect, &bm);
  if (st != 1) return st;
  opj_image_t* img = OpjWindow(file, threads, reduce, rect);
  const int same = SameAsOpj(bm, img, 3) ? 1 : 0;
  if (img) opj_image_destroy(img);
  QzK_BitmapFree(&bm);
  return same;
}

// ---- reduction 3 and the region ----------------------------------------------------------

Measured Part(Run& r, uint32_t reduce, const Rect* rect, const char* figure, const char* a, const char* b) {
  const Inputs& in = Made(r);
  if (!in.ok) return Failed("making the tiled picture", -1);
  int st = Honoured(r, in.tlm, reduce, rect);
  if (st != 1) return Failed("Qz_Jp2Read with a decode request (0: the whole picture came back)", st);
  Samples tq, to;
  st = Pair(r.o.reps, [&] { return Time([&] { return QzOnce(in.tlm, r.o.threads, reduce, rect); }); },
            [&] { return Time([&] { return OpjPart(in.tlm, r.o.threads, reduce, rect); }); }, tq, to);
  if (st != 1) return Failed("Qz_Jp2Read or OpenJPEG's decode", st);
  return Value(Report(figure, a, b, tq, to));
}

Measured Reduce3(Run& r) {
  return Part(r, kReduce, nullptr, "read_reduce3_vs_openjpeg", "read_reduce3", "openjpeg_reduce3");
}
int CheckReduce3(Run& r) { return SamePart(r.h, Made(r).tlm, r.o.threads, kReduce, nullptr); }

Measured Region(Run& r) {
  return Part(r, 0, &kRegion, "read_region_vs_openjpeg", "read_region", "openjpeg_region");
}
int CheckRegion(Run& r) { return SamePart(r.h, Made(r).tlm, r.o.threads, 0, &kRegion); }

// The read's pixels are recorded (a digest) for the figure's check.
int ChildReduce3(HJP2FILEFORMAT h, const ChildArgs& a) {
  BITMAPHANDLE bm;
  if (QzWindow(h, a.file, a.threads, kReduce, nullptr, &bm) != 1) return 3;
  const bool recorded = WriteDigest(a.file, "window-reduce3", PixelDigest(bm));
  QzK_BitmapFree(&bm);
  return recorded ? 0 : 3;
}
int ChildReduce3Opj(HJP2FILEFORMAT, const ChildArgs& a) {
  return OpjPart(a.file, a.threads, kReduce, nullptr) == 1 ? 0 : 3;
}

// Peak resident size of a fresh process reading at reduction 3, less that of one that only
// loads the libraries, against the same for OpenJPEG's reduced decode; median of three.
Measured Reduce3Memory(Run& r) {
  const Inputs& in = Made(r);
  if (!in.ok) return Failed("making the tiled picture", -1);
  int st = Honoured(r, in.tlm, kReduce, nullptr);
  if (st != 1) return Failed("Qz_Jp2Read with a decode request (0: the whole picture came back)", st);
  r.scratch.push_back(DigestFile(in.tlm, "window-reduce3"));
  RemoveFile(DigestFile(in.tlm, "window-reduce3"));
  std::vector<double> idle, qz, opj;
  for (int i = 0; i < 3; ++i) {
    const long a = ChildPeakKb("idle", in.tlm, r.o);
    const long b = ChildPeakKb("window-reduce3", in.tlm, r.o);
    const long c = ChildPeakKb("window-reduce3-opj", in.tlm, r.o);
    if (a < 0 || b < 0 || c < 0) return Failed(b < 0 ? "Qz_Jp2Read at reduction 3 (child)" : "a child process", -1);
    idle.push_back(double(a));
    qz.push_back(double(b));
    opj.push_back(double(c));
  }
  const double mi = Median(idle), mq = Median(qz), mo = Median(opj);
  double v = 0;
  if (!PeakRatio(mi, mq, mo, &v)) return Failed("a read that raised no peak", -1);
  Line("read_reduce3_peak_memory_vs_openjpeg", "%.3f", v);
  Line("read_reduce3_peak_added_mb", "%.1f", (mq - mi) / 1024);
  Line("openjpeg_reduce3_peak_added_mb", "%.1f", (mo - mi) / 1024);
  return Value(v);
}

// The measured children's read gave OpenJPEG's pixels at that reduction.
int CheckReduce3Memory(Run& r) {
  const Inputs& in = Made(r);
  opj_image_t* img = in.ok ? OpjWindow(in.tlm, r.o.threads, kReduce, nullptr) : nullptr;
  const uint64_t want = PixelDigest(img, 3);
  if (img) opj_image_destroy(img);
  return want != 0 && ReadDigest(in.tlm, "window-reduce3") == want ? 1 : 0;
}

// ---- many windows ----------------------------------------------------------------------

// Both sides read all the windows in each repetition, the library through one new handle
// (what it parses and indexes is paid once in the repetition), OpenJPEG with a new codec
// for each window. They take turns a group of windows at a time, in alternating order, so
// that a change in the load of a shared machine, over the seconds a repetition takes,
// touches both alike; a repetition's sample is the sum of its groups. Each repetition
// takes about seven seconds at four threads: three keep the area's time reasonable.
int WindowRuns(const Inputs& in, const std::string& file, int threads, int reps, Samples& sq, Samples& so) {
  constexpr size_t kGroup = 10;
  for (int rep = -1; rep < reps; ++rep) {
    double qw = 0, qc = 0, ow = 0, oc = 0;
    HJP2FILEFORMAT h = nullptr;
    const Timed made = Time([&] { return (h = Qz_Jp2Create()) != nullptr ? 1 : -1; });
    if (made.status != 1) return made.status;
    qw += made.wall;
    qc += made.cpu;
    int st = 1;
    for (size_t g = 0; st == 1 && g < in.windows.size(); g += kGroup) {
      const size_t end = std::min(in.windows.size(), g + kGroup);
      for (int k = 0; st == 1 && k < 2; ++k) {
        const bool qzSide = (k == 0) == ((g / kGroup + size_t(rep + 1)) % 2 == 0);
        const Timed t = Time([&] {
          int s = 1;
          for (size_t i = g; s == 1 && i < end; ++i)
            s = qzSide ? QzWindow(h, file, threads, 0, &in.windows[i]) : OpjPart(file, threads, 0, &in.windows[i]);
          return s;
        });
        st = t.status;
        (qzSide ? qw : ow) += t.wall;
        (qzSide ? qc : oc) += t.cpu;
      }
    }
    const Timed gone = Time([&] {
      Qz_Jp2Destroy(h);
      return 1;
    });
    if (st != 1) return st;
    if (rep < 0) continue;
    sq.wall.push_back(qw + gone.wall);
    sq.cpu.push_back(qc + gone.cpu);
    so.wall.push_back(ow);
    so.cpu.push_back(oc);
  }
  return 1;
}

Measured Windows(Run& r, const std::string& file, const char* figure, const char* label) {
  const Inputs& in = Made(r);
  if (!in.ok) return Failed("making the tiled picture", -1);
  int st = Honoured(r, file, 0, &in.windows[0]);
  if (st != 1) return Failed("Qz_Jp2Read with a decode request (0: the whole picture came back)", st);
  Samples tq, to;
  st = WindowRuns(in, file, r.o.threads, std::min(r.o.reps, 3), tq, to);
  if (st != 1) return Failed("Qz_Jp2Read or OpenJPEG's decode", st);
  return Value(Report(figure, label, "codec_per_window", tq, to));
}

Measured WindowsTlm(Run& r) {
  return Windows(r, Made(r).tlm, "windows_one_handle_vs_codec_per_window", "windows_one_handle");
}
Measured WindowsPlain(Run& r) {
  return Windows(r, Made(r).plain, "windows_no_tlm_vs_codec_per_window", "windows_no_tlm");
}

// The windows one after another through one handle, every fourth against OpenJPEG's: 1 when
// all are equal, 0, or a read's status.
int SameWindows(Run& r, const std::string& file) {
  const Inputs& in = Made(r);
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return -1;
  int result = 1;
  for (size_t i = 0; result == 1 && i < in.windows.size(); ++i) {
    if (i % 4 == 0) result = SamePart(h, file, r.o.threads, 0, &in.windows[i]);
    else result = QzWindow(h, file, r.o.threads, 0, &in.windows[i]);
  }
  Qz_Jp2Destroy(h);
  return result;
}
int CheckWindowsTlm(Run& r) { return SameWindows(r, Made(r).tlm); }
int CheckWindowsPlain(Run& r) { return SameWindows(r, Made(r).plain); }

// ---- the cost of one window, in parts ----------------------------------------------------

struct MemoryStream {
  const uint8_t* data;
  size_t size, at;
};
OPJ_SIZE_T MemRead(void* out, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->at >= m->size) return OPJ_SIZE_T(-1);
  const size_t k = std::min(size_t(n), m->size - m->at);
  std::memcpy(out, m->data + m->at, k);
  m->at += k;
  return k;
}
OPJ_OFF_T MemSkip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  const OPJ_OFF_T to = std::clamp<OPJ_OFF_T>(OPJ_OFF_T(m->at) + n, 0, OPJ_OFF_T(m->size));
  const OPJ_OFF_T moved = to - OPJ_OFF_T(m->at);
  m->at = size_t(to);
  return moved;
}
OPJ_BOOL MemSeek(OPJ_OFF_T to, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (to < 0 || size_t(to) > m->size) return OPJ_FALSE;
  m->at = size_t(to);
  return OPJ_TRUE;
}

// The main header and the tile-parts of the tiles a window touches, as one codestream: the
// least a decoder of that window must read.
std::vector<uint8_t> TouchedCodestream(const Inputs& in, const Rect& w) {
  std::vector<uint8_t> out(in.cs.begin(), in.cs.begin() + long(in.mainHeader));
  const uint32_t across = kSide / kTile;
  for (const TilePart& p : in.parts) {
    const uint32_t tx = p.tile % across, ty = p.tile / across;
    if (tx >= w.x / kTile && tx <= (w.x + w.w - 1) / kTile && ty >= w.y / kTile && ty <= (w.y + w.h - 1) / kTile)
      out.insert(out.end(), in.cs.begin() + long(p.at), in.cs.begin() + long(p.at + p.length));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// OpenJPEG's decode of the window from that codestream in memory.
int OpjDecodeTouched(const std::vector<uint8_t>& cs, const Rect& w, int threads, opj_image_t** keep = nullptr) {
  MemoryStream m{cs.data(), cs.size(), 0};
  opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  bool ok = stream && codec;
  opj_image_t* img = nullptr;
  if (ok) {
    Quiet(codec);
    opj_stream_set_read_function(stream, MemRead);
    opj_stream_set_skip_function(stream, MemSkip);
    opj_stream_set_seek_function(stream, MemSeek);
    opj_stream_set_user_data(stream, &m, nullptr);
    opj_stream_set_user_data_length(stream, cs.size());
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    ok = opj_setup_decoder(codec, &params) && opj_codec_set_threads(codec, threads) &&
         opj_read_header(stream, codec, &img) &&
         opj_set_decode_area(codec, img, OPJ_INT32(w.x), OPJ_INT32(w.y), OPJ_INT32(w.x + w.w),
                             OPJ_INT32(w.y + w.h)) &&
         opj_decode(codec, stream, img) && opj_end_decompress(codec, stream);
  }
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  if (ok && keep) *keep = img;
  else if (img) opj_image_destroy(img);
  return ok ? 1 : -1;
}

// What a placement of decoded planes must at least do: a new bitmap, the three planes
// interleaved into it.
int Place(const opj_image_t* img) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  const int w = int(img->comps[0].w), h = int(img->comps[0].h);
  int st = QzK_BitmapAllocate(&bm, sizeof bm, QZK_MEM_CONVENTIONAL, w, h, 24, QZK_ORDER_BGR, nullptr, 1, nullptr, 0);
  if (st != 1) return st;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
    const size_t at = size_t(y) * size_t(w);
    const int32_t *r = img->comps[0].data + at, *g = img->comps[1].data + at, *b = img->comps[2].data + at;
    for (int x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(b[x]);
      row[3 * x + 1] = uint8_t(g[x]);
      row[3 * x + 2] = uint8_t(r[x]);
    }
  }
  QzK_BitmapFree(&bm);
  return 1;
}

// OpenJPEG's header read of the file, as a new codec for each window pays it.
int OpjHeader(const std::string& file, int threads) {
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  if (!codec) return -1;
  Quiet(codec);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* img = nullptr;
  opj_stream_t* stream = nullptr;
  bool ok = opj_setup_decoder(codec, &params) && opj_codec_set_threads(codec, threads);
  if (ok) stream = opj_stream_create_default_file_stream(file.c_str(), OPJ_TRUE);
  ok = stream && opj_read_header(stream, codec, &img);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  if (img) opj_image_destroy(img);
  return ok ? 1 : -1;
}

// The least an index without TLM markers costs: a read of each tile-part's SOT marker
// segment, seeking from one to the next, in the file.
int SotWalk(const std::string& file, size_t codestreamAt, size_t mainHeader) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t sot[12];
  uint64_t p = codestreamAt + mainHeader;
  int parts = 0;
  while (pread(fd, sot, sizeof sot, off_t(p)) == ssize_t(sizeof sot) && sot[0] == 0xFF && sot[1] == 0x90) {
    const uint32_t psot = uint32_t(sot[6]) << 24 | uint32_t(sot[7]) << 16 | uint32_t(sot[8]) << 8 | sot[9];
    if (psot < 12) break;
    p += psot;
    ++parts;
  }
  close(fd);
  return parts > 0 ? 1 : -1;
}

long MinorFaults() {
  rusage u;
  return getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_minflt : 0;
}

// One part's times (ms, wall-clock and processor) and page faults over the windows.
struct PartCost {
  std::vector<double> ms, cpuMs;
  long faults = 0;
  template <class F>
  int Add(F f) {
    const long before = MinorFaults();
    const Timed t = Time(f);
    faults += MinorFaults() - before;
    ms.push_back(t.wall * 1e3);
    cpuMs.push_back(t.cpu * 1e3);
    return t.status;
  }
  // With `more`, the processor time and the page faults too.
  void Print(const char* name, bool more = false) const {
    Line(std::string(name) + "_ms", "%.2f", Median(ms));
    if (!more) return;
    Line(std::string(name) + "_cpu_ms", "%.2f", Median(cpuMs));
    Line(std::string(name) + "_page_faults", "%.0f", ms.empty() ? 0.0 : double(faults) / double(ms.size()));
  }
};

// The cost of one 512 x 512 window in parts, each timed from the outside over the first 40
// windows (median):
// - header: OpenJPEG's codec, file stream and header read, which each new codec pays;
// - index: the library's first window on a new handle less the same window on a handle
//   that read a window of other tiles before (what the handle parses and indexes once), and
//   the SOT walk an index without TLM markers needs at least;
// - decode: OpenJPEG's decode of the window from a codestream in memory holding only the
//   main header and the tiles it touches;
// - placement: a new bitmap and the decoded planes interleaved into it.
// For the decode, a new codec for each window and the library's window, the processor time
// and the page faults (minor, of the whole process) per window are given too.
// The figure is the library's median window on one handle, in milliseconds.
Measured Split(Run& r) {
  const Inputs& in = Made(r);
  if (!in.ok) return Failed("making the tiled picture", -1);
  std::vector<uint8_t> head;
  size_t at = 0, length = 0;
  if (!ReadFile(in.plain, head) || !FindCodestream(head, &at, &length)) return Failed("reading the file", -1);
  const int st = Honoured(r, in.tlm, 0, &in.windows[0]);
  const bool library = st == 1;

  // A window first on a new handle against the same window on a handle that read another
  // one, of other tiles, before it: the same decode, without what the handle keeps.
  auto apart = [](const Rect& a, const Rect& b) {
    return (a.x + a.w - 1) / kTile < b.x / kTile || (b.x + b.w - 1) / kTile < a.x / kTile ||
           (a.y + a.h - 1) / kTile < b.y / kTile || (b.y + b.h - 1) / kTile < a.y / kTile;
  };
  auto indexOnce = [&](const std::string& file, size_t i, std::vector<double>& extra) {
    const Rect& w = in.windows[i];
    size_t j = i + 1;
    while (j < in.windows.size() && !apart(w, in.windows[j])) ++j;
    if (j == in.windows.size()) return 1;
    HJP2FILEFORMAT fresh = Qz_Jp2Create(), used = Qz_Jp2Create();
    Timed first{-1, 0, 0}, later{-1, 0, 0};
    if (fresh && used && QzWindow(used, file, r.o.threads, 0, &in.windows[j]) == 1) {
      first = Time([&] { return QzWindow(fresh, file, r.o.threads, 0, &w); });
      later = Time([&] { return QzWindow(used, file, r.o.threads, 0, &w); });
    }
    if (fresh) Qz_Jp2Destroy(fresh);
    if (used) Qz_Jp2Destroy(used);
    extra.push_back((first.wall - later.wall) * 1e3);
    return first.status != 1 ? first.status : later.status;
  };

  // The parts take turns window by window, so that all see the same load of the machine.
  PartCost header, headerPlain, sot, decode, place, perCodec, window;
  std::vector<double> once, oncePlain;
  HJP2FILEFORMAT h = library ? Qz_Jp2Create() : nullptr;
  if (library && (!h || QzWindow(h, in.tlm, r.o.threads, 0, &in.windows[0]) != 1)) {
    if (h) Qz_Jp2Destroy(h);
    return Failed("Qz_Jp2Read", -1);
  }
  int bad = 1;
  for (size_t i = 0; bad == 1 && i < 40; ++i) {
    const Rect& w = in.windows[i];
    const std::vector<uint8_t> touched = TouchedCodestream(in, w);
    opj_image_t* img = nullptr;
    bad = std::min({header.Add([&] { return OpjHeader(in.tlm, r.o.threads); }),
                    headerPlain.Add([&] { return OpjHeader(in.plain, r.o.threads); }),
                    sot.Add([&] { return SotWalk(in.plain, at, in.mainHeader); }),
                    decode.Add([&] { return OpjDecodeTouched(touched, w, r.o.threads, &img); })});
    if (bad != 1) break;
    bad = std::min(place.Add([&] { return Place(img); }),
                   perCodec.Add([&] { return OpjPart(in.tlm, r.o.threads, 0, &w); }));
    opj_image_destroy(img);
    if (bad == 1 && library) bad = window.Add([&] { return QzWindow(h, in.tlm, r.o.threads, 0, &w); });
    if (bad == 1 && library && i < 10) bad = std::min(indexOnce(in.tlm, i, once), indexOnce(in.plain, i, oncePlain));
  }
  if (h) Qz_Jp2Destroy(h);
  if (bad != 1) return Failed("a window's part", bad);
  header.Print("window_openjpeg_header");
  headerPlain.Print("window_openjpeg_header_no_tlm");
  sot.Print("window_sot_walk");
  decode.Print("window_openjpeg_decode_touched", true);
  place.Print("window_placement");
  perCodec.Print("window_codec_per_window", true);
  if (!library) return Failed("Qz_Jp2Read with a decode request (0: the whole picture came back)", st);
  Line("window_index_once_ms", "%.2f", Median(once));
  Line("window_index_once_no_tlm_ms", "%.2f", Median(oncePlain));
  window.Print("window_one_handle", true);
  const double v = Median(window.ms);
  Line("window_one_handle_beyond_decode_and_placement_ms", "%.2f", v - Median(decode.ms) - Median(place.ms));
  return Value(v);
}

// ---- the windows in a fresh process -------------------------------------------------------

// The windows in a process of their own, whose allocator starts as a user's does: in this
// one the large blocks freed before have raised glibc's threshold for giving memory back to
// the system, so that the windows' buffers are reused rather than faulted in afresh. The
// child reads the first half of the windows and prints their wall-clock time (microseconds).
int ChildWindows(HJP2FILEFORMAT h, const ChildArgs& a, bool opj) {
  std::vector<Rect> windows = RandomWindows();
  windows.resize(windows.size() / 2);
  const double t0 = Now();
  int st = 1;
  for (size_t i = 0; st == 1 && i < windows.size(); ++i)
    st = opj ? OpjPart(a.file, a.threads, 0, &windows[i]) : QzWindow(h, a.file, a.threads, 0, &windows[i]);
  if (st != 1) return 3;
  std::printf("%.0f\n", (Now() - t0) * 1e6);
  return 0;
}
int ChildWindowsQz(HJP2FILEFORMAT h, const ChildArgs& a) { return ChildWindows(h, a, false); }
int ChildWindowsOpj(HJP2FILEFORMAT h, const ChildArgs& a) { return ChildWindows(h, a, true); }

// Seconds the child of `mode` reports for its windows, or -1.
double ChildSeconds(const char* mode, const std::string& file, const Options& o) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    const std::string t = std::to_string(o.threads), size = std::to_string(o.size), ratio = std::to_string(o.ratio);
    execl("/proc/self/exe", "qzjp2-bench", "--child", mode, file.c_str(), t.c_str(), size.c_str(), ratio.c_str(),
          (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  char text[128] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof text - 1 && (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0) got += size_t(n);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text) * 1e-6;  // the first line; the peak size follows
}

// The one-handle figure again, each side in a fresh process: three rounds of one child of
// each, in alternating order; the median of the rounds' ratios.
Measured FreshWindows(Run& r) {
  const Inputs& in = Made(r);
  if (!in.ok) return Failed("making the tiled picture", -1);
  const int st = Honoured(r, in.tlm, 0, &in.windows[0]);
  if (st != 1) return Failed("Qz_Jp2Read with a decode request (0: the whole picture came back)", st);
  std::vector<double> ratios, qz, opj;
  for (int i = 0; i < 3; ++i) {
    const bool first = i % 2 == 0;
    const double a = ChildSeconds(first ? "window-many" : "window-many-opj", in.tlm, r.o);
    const double b = ChildSeconds(first ? "window-many-opj" : "window-many", in.tlm, r.o);
    if (a <= 0 || b <= 0) return Failed("a child reading the windows", -1);
    qz.push_back(first ? a : b);
    opj.push_back(first ? b : a);
    ratios.push_back(qz.back() / opj.back());
  }
  const double v = Median(ratios);
  Line("windows_one_handle_vs_codec_per_window_fresh_process", "%.3f", v);
  Line("windows_one_handle_fresh_process_ms", "%.1f", Median(qz) * 1e3);
  Line("codec_per_window_fresh_process_ms", "%.1f", Median(opj) * 1e3);
  return Value(v);
}

}  // namespace

QZ_BENCH_CHILD({"window-many", ChildWindowsQz});
QZ_BENCH_CHILD({"window-many-opj", ChildWindowsOpj});
QZ_BENCH_FIGURE({"windows_one_handle_vs_codec_per_window_fresh_process", "window", 635, 0, FreshWindows, nullptr,
                 nullptr});
QZ_BENCH_CHILD({"window-reduce3", ChildReduce3});
QZ_BENCH_CHILD({"window-reduce3-opj", ChildReduce3Opj});
QZ_BENCH_FIGURE({"read_reduce3_vs_openjpeg", "window", 600, 1.05, Reduce3, "read_reduce3_pixels_match_openjpeg",
                 CheckReduce3});
QZ_BENCH_FIGURE({"read_reduce3_peak_memory_vs_openjpeg", "window", 610, 1.05, Reduce3Memory,
                 "read_reduce3_peak_memory_pixels_match_openjpeg", CheckReduce3Memory});
QZ_BENCH_FIGURE({"read_region_vs_openjpeg", "window", 620, 1.05, Region, "read_region_pixels_match_openjpeg",
                 CheckRegion});
QZ_BENCH_FIGURE({"windows_one_handle_vs_codec_per_window", "window", 630, 0.75, WindowsTlm,
                 "windows_one_handle_pixels_match_openjpeg", CheckWindowsTlm});
QZ_BENCH_FIGURE({"windows_no_tlm_vs_codec_per_window", "window", 640, 0.8, WindowsPlain,
                 "windows_no_tlm_pixels_match_openjpeg", CheckWindowsPlain});
QZ_BENCH_FIGURE({"window_one_handle_ms", "window", 650, 0, Split, nullptr, nullptr});

std::string WindowImage(Run& r) {
  const Inputs& in = Made(r);
  return in.ok ? in.tlm : std::string();
}

}  // namespace qzb
