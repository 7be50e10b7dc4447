// qzjp2-bench - the library's main operations against OpenJPEG alone.
//
// Every figure is a ratio of two timings measured in this run, with the same number of
// OpenJPEG threads on both sides: the two sides run back to back in each repetition (in
// alternating order), and the figure is the median of the repetitions' ratios, so that a
// change in the load of the machine touches both sides alike. Inputs are made in memory
// (and written to a scratch directory for the file operations). Output: one "name: value"
// line per figure.
//
//   qzjp2-bench [--reps N] [--threads T] [--size S] [--boxes N] [--check] [--keep DIR]
//                [--only read|rgba|save|info|memory]
//
// --check exits with status 1 when a ratio is above its target. --keep DIR writes the inputs
// (image.jp2, xml.jp2) into DIR and stops, for profiling the operations one by one.
#include <fcntl.h>
#include <openjpeg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

namespace {

struct Options {
  int reps = 9;
  int threads = 4;
  int size = 4096;
  int boxes = 100000;
  int ratio = 20;
  bool check = false;
  std::string keep;
  std::string only;  // read, rgba, save, info or memory; empty: all
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Line(const char* name, const char* fmt, double value) {
  std::printf("%s: ", name);
  std::printf(fmt, value);
  std::printf("\n");
  std::fflush(stdout);
}

void Missing(const char* name, const char* what, int status) {
  std::printf("%s: n/a (%s answered %d)\n", name, what, status);
  std::fflush(stdout);
}

void Silent(const char*, void*) {}
void Quiet(opj_codec_t* codec) {
  opj_set_info_handler(codec, Silent, nullptr);
  opj_set_warning_handler(codec, Silent, nullptr);
  opj_set_error_handler(codec, Silent, nullptr);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes.clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ---- inputs -------------------------------------------------------------------------

// A picture with what real photographs have: smooth shading, hard edges and fine noise,
// so that the coder spends its time as it would on real data. Deterministic.
int MakeImage(BITMAPHANDLE* bm, int size) {
  int st = QzK_BitmapAllocate(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, size, size, 24,
                              QZK_ORDER_BGR, nullptr, 1, nullptr, 0);
  if (st != 1) return st;
  bm->XResolution = bm->YResolution = 300;
  uint32_t seed = 0x2545F491u;
  const double s = double(size);
  for (int y = 0; y < size; ++y) {
    uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
    for (int x = 0; x < size; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      int noise = int(seed & 15) - 8;
      double u = x / s, v = y / s;
      double shade = 96 + 64 * std::sin(6.0 * u + 2.0 * v) * std::cos(4.0 * v - u);
      double cx = u - 0.5, cy = v - 0.45;
      bool disc = cx * cx + cy * cy < 0.06;
      bool stripe = ((x / 37 + y / 53) & 3) == 0 && u > 0.7;
      int r = int(shade + (disc ? 70 : 0) + (stripe ? -60 : 0)) + noise;
      int g = int(shade * 0.8 + 40 * v + (disc ? -30 : 0)) + noise;
      int b = int(200 - shade * 0.6 + (stripe ? 50 : 0)) + (noise >> 1);
      row[3 * x + 0] = uint8_t(std::clamp(b, 0, 255));
      row[3 * x + 1] = uint8_t(std::clamp(g, 0, 255));
      row[3 * x + 2] = uint8_t(std::clamp(r, 0, 255));
    }
  }
  return 1;
}

// OpenJPEG's own image of a 24-bit bitmap (stored blue, green, red).
opj_image_t* ToOpjImage(const BITMAPHANDLE* bm) {
  opj_image_cmptparm_t parms[3];
  std::memset(parms, 0, sizeof parms);
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = uint32_t(bm->Width);
    p.h = uint32_t(bm->Height);
    p.prec = 8;
  }
  opj_image_t* img = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
  if (!img) return nullptr;
  img->x0 = img->y0 = 0;
  img->x1 = uint32_t(bm->Width);
  img->y1 = uint32_t(bm->Height);
  const size_t w = size_t(bm->Width);
  for (int y = 0; y < bm->Height; ++y) {
    const uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
    for (int c = 0; c < 3; ++c) {
      int32_t* out = img->comps[c].data + size_t(y) * w;
      const uint8_t* p = row + (2 - c);
      for (size_t x = 0; x < w; ++x, p += 3) out[x] = *p;
    }
  }
  return img;
}

// The parameters the library's encoder uses for a save at this ratio (0: lossless).
void EncoderParams(opj_cparameters_t* params, int ratio) {
  opj_set_default_encoder_parameters(params);
  params->tcp_numlayers = 1;
  params->cp_disto_alloc = 1;
  params->tcp_rates[0] = float(ratio);
  params->irreversible = ratio > 0 ? 1 : 0;
  params->tcp_mct = 1;
  params->numresolution = 6;
}

opj_image_t* CopyOpjImage(const opj_image_t* src) {
  std::vector<opj_image_cmptparm_t> parms(src->numcomps);
  for (uint32_t c = 0; c < src->numcomps; ++c) {
    std::memset(&parms[c], 0, sizeof parms[c]);
    parms[c].dx = src->comps[c].dx;
    parms[c].dy = src->comps[c].dy;
    parms[c].w = src->comps[c].w;
    parms[c].h = src->comps[c].h;
    parms[c].prec = src->comps[c].prec;
    parms[c].sgnd = src->comps[c].sgnd;
  }
  opj_image_t* img = opj_image_create(src->numcomps, parms.data(), src->color_space);
  if (!img) return nullptr;
  img->x0 = src->x0;
  img->y0 = src->y0;
  img->x1 = src->x1;
  img->y1 = src->y1;
  for (uint32_t c = 0; c < src->numcomps; ++c)
    std::memcpy(img->comps[c].data, src->comps[c].data,
                size_t(src->comps[c].w) * src->comps[c].h * sizeof(int32_t));
  return img;
}

bool OpjEncodeFile(opj_image_t* img, const std::string& path, int ratio, int threads) {
  opj_cparameters_t params;
  EncoderParams(&params, ratio);
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  if (!codec) return false;
  Quiet(codec);
  bool ok = opj_setup_encoder(codec, &params, img) && opj_codec_set_threads(codec, threads);
  opj_stream_t* stream = ok ? opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE) : nullptr;
  ok = stream && opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
       opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}

// OpenJPEG's JP2 decoding of a file into its own image; the caller destroys the image.
opj_image_t* OpjDecodeFile(const std::string& path, int threads) {
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  if (!codec) return nullptr;
  Quiet(codec);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* img = nullptr;
  opj_stream_t* stream = nullptr;
  bool ok = opj_setup_decoder(codec, &params) && opj_codec_set_threads(codec, threads);
  if (ok) stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  ok = stream && opj_read_header(stream, codec, &img) && opj_decode(codec, stream, img) &&
       opj_end_decompress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  if (!ok && img) {
    opj_image_destroy(img);
    img = nullptr;
  }
  return img;
}

void Be32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void Type(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// A JP2 file holding `count` small XML boxes between its header and a small codestream.
bool MakeXmlFile(const std::string& path, int count, const std::string& scratch) {
  std::vector<uint8_t> b;
  Be32(b, 12); Type(b, "jP  "); Be32(b, 0x0D0A870A);
  Be32(b, 20); Type(b, "ftyp"); Type(b, "jp2 "); Be32(b, 0); Type(b, "jp2 ");
  Be32(b, 8 + 22 + 15); Type(b, "jp2h");
  Be32(b, 22); Type(b, "ihdr"); Be32(b, 16); Be32(b, 16);
  b.push_back(0); b.push_back(1); b.push_back(7); b.push_back(7); b.push_back(0); b.push_back(0);
  Be32(b, 15); Type(b, "colr"); b.push_back(1); b.push_back(0); b.push_back(0); Be32(b, 17);
  char text[64];
  for (int i = 0; i < count; ++i) {
    int n = std::snprintf(text, sizeof text, "<item n=\"%d\"/>", i);
    Be32(b, uint32_t(8 + n)); Type(b, "xml ");
    b.insert(b.end(), text, text + n);
  }
  // A real 16 x 16 grey codestream, made by OpenJPEG.
  opj_image_cmptparm_t parm;
  std::memset(&parm, 0, sizeof parm);
  parm.dx = parm.dy = 1;
  parm.w = parm.h = 16;
  parm.prec = 8;
  opj_image_t* img = opj_image_create(1, &parm, OPJ_CLRSPC_GRAY);
  if (!img) return false;
  img->x1 = img->y1 = 16;
  for (int i = 0; i < 256; ++i) img->comps[0].data[i] = i;
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.numresolution = 3;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  std::string j2k = scratch + "/tiny.j2k";
  opj_stream_t* stream = nullptr;
  bool ok = codec && opj_setup_encoder(codec, &params, img) &&
            (stream = opj_stream_create_default_file_stream(j2k.c_str(), OPJ_FALSE)) != nullptr &&
            opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
            opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(img);
  std::vector<uint8_t> cs;
  if (!ok || !ReadFile(j2k, cs)) return false;
  unlink(j2k.c_str());
  Be32(b, uint32_t(8 + cs.size())); Type(b, "jp2c");
  b.insert(b.end(), cs.begin(), cs.end());
  return WriteFile(path, b);
}

// The least a reader of the box structure must do: read each 8-byte header, seek past the
// payload. Returns the number of boxes, or -1.
long HeaderWalk(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  long boxes = 0;
  uint8_t h[8];
  while (read(fd, h, 8) == 8) {
    uint64_t len = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    uint64_t head = 8;
    if (len == 1) {
      uint8_t x[8];
      if (read(fd, x, 8) != 8) break;
      len = 0;
      for (uint8_t v : x) len = (len << 8) | v;
      head = 16;
    }
    ++boxes;
    if (len == 0 || len < head) break;
    if (lseek(fd, off_t(len - head), SEEK_CUR) < 0) break;
  }
  close(fd);
  return boxes;
}

// ---- timing -------------------------------------------------------------------------

double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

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

struct Target {
  const char* name;
  double limit;
  double value;
};

// ---- peak memory in child processes -----------------------------------------------

// A child runs one operation in a fresh process and reports the high-water mark of its
// resident size (VmHWM of its own address space: getrusage would count the parent's
// pages the child shared before exec).
long ChildPeakKb(const char* mode, const std::string& file, int threads) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    std::string t = std::to_string(threads);
    execl("/proc/self/exe", "qzjp2-bench", "--child", mode, file.c_str(), t.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  char text[64] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof text - 1 && (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0) got += size_t(n);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atol(text);
}

long PeakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

int ChildMain(const char* mode, const char* file, int threads) {
  QzF_SetThreads(threads);
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return 2;
  int rc = 0;
  if (std::strcmp(mode, "qz") == 0) {
    BITMAPHANDLE bm;
    std::memset(&bm, 0, sizeof bm);
    int st = Qz_Jp2Read(h, file, &bm, 0, 0, nullptr, nullptr, nullptr, nullptr);
    rc = st == 1 ? 0 : 3;
    if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  } else if (std::strcmp(mode, "opj") == 0) {
    opj_image_t* img = OpjDecodeFile(file, threads);
    rc = img ? 0 : 3;
    if (img) opj_image_destroy(img);
  } else if (std::strcmp(mode, "idle") != 0) {
    rc = 4;
  }
  Qz_Jp2Destroy(h);
  if (rc == 0) std::printf("%ld\n", PeakRssKb());
  return rc;
}

// ---- the figures ----------------------------------------------------------------------

struct Run {
  Options o;
  std::string dir;
  std::string jp2;      // the 4096 x 4096 lossy file
  std::string rgbaJp2;  // the same picture with an opacity channel (cdef)
  std::string xmlFile;  // the file of many XML boxes
  std::string saved, savedOpj;
  std::vector<uint8_t> jp2Bytes;
  BITMAPHANDLE image{};
  opj_image_t* opjImage = nullptr;
  HJP2FILEFORMAT h = nullptr;
  std::vector<Target> targets;
};

int QzRead(Run& r, const std::string& file) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  int st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}
int QzRead(Run& r) { return QzRead(r, r.jp2); }

int QzReadMemory(Run& r) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  int st = Qz_Jp2ReadMemory(r.h, r.jp2Bytes.data(), (unsigned long)r.jp2Bytes.size(), &bm, 0, 0, nullptr,
                            nullptr, nullptr, nullptr);
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}

int OpjRead(Run& r, const std::string& file) {
  opj_image_t* img = OpjDecodeFile(file, r.o.threads);
  if (!img) return -1;
  opj_image_destroy(img);
  return 1;
}

// Checks once that the library's read gives OpenJPEG's pixels (its JP2 decoding applies
// the channel definitions too): 1 equal, 0 different, or the read's status.
int ComparePixels(Run& r, const std::string& file, int channels) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  int st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (st != 1) return st;
  opj_image_t* img = OpjDecodeFile(file, r.o.threads);
  int same = img && img->numcomps == uint32_t(channels) && bm.BitsPerPixel == 8 * channels &&
             bm.Order == QZK_ORDER_BGR && bm.Width == r.o.size && bm.Height == r.o.size;
  for (int y = 0; same && y < bm.Height; ++y) {
    const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
    for (int c = 0; same && c < channels; ++c) {
      const int32_t* plane = img->comps[c].data + size_t(y) * size_t(bm.Width);
      const int at = c == 3 ? 3 : 2 - c;
      for (int x = 0; x < bm.Width; ++x)
        if (row[channels * x + at] != plane[x]) {
          same = 0;
          break;
        }
    }
  }
  if (img) opj_image_destroy(img);
  QzK_BitmapFree(&bm);
  return same;
}

// Ratios of the two runs of each repetition, which ran back to back and so shared the
// load of the machine.
std::vector<double> PairRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> q;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) q.push_back(a[i] / b[i]);
  return q;
}

double Quantile(std::vector<double> v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(f * double(v.size() - 1) + 0.5)];
}

// The figure: the median of the repetitions' wall-clock ratios; with it, their quartiles
// (the noise), the same ratio of processor time (less sensitive to other work on the
// machine) and both wall-clock medians.
double Report(Run& r, const char* name, double limit, const char* a, const char* b, const Samples& sa,
              const Samples& sb, const char* msFormat = "%.1f") {
  const std::vector<double> q = PairRatios(sa.wall, sb.wall);
  const double v = Median(q);
  const std::string n = name;
  Line(name, "%.3f", v);
  Line((n + "_q1").c_str(), "%.3f", Quantile(q, 0.25));
  Line((n + "_q3").c_str(), "%.3f", Quantile(q, 0.75));
  Line((n + "_cpu").c_str(), "%.3f", Median(PairRatios(sa.cpu, sb.cpu)));
  Line((std::string(a) + "_median_ms").c_str(), msFormat, Median(sa.wall) * 1e3);
  Line((std::string(b) + "_median_ms").c_str(), msFormat, Median(sb.wall) * 1e3);
  if (limit > 0) r.targets.push_back({name, limit, v});
  return v;
}

void Reads(Run& r) {
  Samples tq, to;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzRead(r); }); },
                [&] { return Time([&] { return OpjRead(r, r.jp2); }); }, tq, to);
  if (st != 1) {
    Missing("read_jp2_vs_openjpeg", "Qz_Jp2Read", st);
  } else {
    Report(r, "read_jp2_vs_openjpeg", 1.10, "read_jp2", "read_openjpeg", tq, to);
    Line("read_pixels_match_openjpeg", "%.0f", double(ComparePixels(r, r.jp2, 3)));
  }

  // Both sides do the same work here and the target leaves 5 %: twice the repetitions
  // keep the noise of a shared machine below that.
  Samples tm, tf;
  st = Pair(2 * r.o.reps, [&] { return Time([&] { return QzReadMemory(r); }); },
           [&] { return Time([&] { return QzRead(r); }); }, tm, tf);
  if (st != 1)
    Missing("read_memory_vs_file", "Qz_Jp2ReadMemory or Qz_Jp2Read", st);
  else
    Report(r, "read_memory_vs_file", 1.05, "read_memory", "read_file", tm, tf);
}

// One save at `ratio` (0: lossless); the figures are named after `name`.
// For context: a read that takes the conversion through the channel definitions.
void ReadsRgba(Run& r) {
  Samples tq, to;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzRead(r, r.rgbaJp2); }); },
                [&] { return Time([&] { return OpjRead(r, r.rgbaJp2); }); }, tq, to);
  if (st != 1) {
    Missing("read_rgba_jp2_vs_openjpeg", "Qz_Jp2Read", st);
    return;
  }
  Report(r, "read_rgba_jp2_vs_openjpeg", 0, "read_rgba_jp2", "read_rgba_openjpeg", tq, to);
  Line("read_rgba_pixels_match_openjpeg", "%.0f", double(ComparePixels(r, r.rgbaJp2, 4)));
}

void Saves(Run& r, int ratio, const char* name, const char* prefix) {
  SAVEFILEOPTION opts;
  QzF_GetDefaultSaveOptions(&opts, sizeof opts);
  opts.Threads = r.o.threads;
  auto qz = [&] {
    return Time([&] {
      return Qz_Jp2Save(r.h, r.saved.c_str(), &r.image, JP2_FORMAT_JP2, 0, ratio, &opts, nullptr, nullptr);
    });
  };
  // OpenJPEG codes a single-tile image in place, so each run gets a fresh copy, made
  // before its clock starts.
  auto opj = [&] {
    opj_image_t* img = CopyOpjImage(r.opjImage);
    if (!img) return Timed{-1, 0, 0};
    Timed t = Time([&] { return OpjEncodeFile(img, r.savedOpj, ratio, r.o.threads) ? 1 : -1; });
    opj_image_destroy(img);
    return t;
  };
  Samples tq, to;
  int st = Pair(r.o.reps, qz, opj, tq, to);
  if (st != 1) {
    Missing(name, "Qz_Jp2Save", st);
    return;
  }
  const std::string p = prefix;
  Report(r, name, 1.10, (p + "jp2").c_str(), (p + "openjpeg").c_str(), tq, to);
  Line((p + "jp2_bytes").c_str(), "%.0f", double(FileSize(r.saved)));
  Line((p + "openjpeg_bytes").c_str(), "%.0f", double(FileSize(r.savedOpj)));
}

void FileInfo(Run& r) {
  QZ_JP2_FILEINFO info;
  uint32_t xml = 0;
  // Freeing the record is not part of the figure.
  auto qz = [&] {
    std::memset(&info, 0, sizeof info);
    info.uStructSize = sizeof info;
    Timed t = Time([&] { return Qz_Jp2GetFileInfo(r.h, r.xmlFile.c_str(), &info); });
    xml = info.Xml.uCount;
    Qz_Jp2FreeFileInfo(r.h, &info);
    return t;
  };
  auto walk = [&] {
    return Time([&] { return HeaderWalk(r.xmlFile.c_str()) == r.o.boxes + 4 ? 1 : -1; });
  };
  Samples tq, tw;
  int st = Pair(r.o.reps, qz, walk, tq, tw);
  if (st != 1) {
    Missing("file_info_vs_header_walk", "Qz_Jp2GetFileInfo or the header walk", st);
    return;
  }
  Report(r, "file_info_vs_header_walk", 2.0, "file_info", "header_walk", tq, tw, "%.2f");
  Line("file_info_xml_boxes", "%.0f", double(xml));
}

void Memory(Run& r) {
  // Peak resident size of a fresh process that reads the file once, less that of one that
  // only loads the libraries: what the read itself adds, for each side. Median of three.
  std::vector<double> idle, qz, opj;
  for (int i = 0; i < 3; ++i) {
    long a = ChildPeakKb("idle", r.jp2, r.o.threads);
    long b = ChildPeakKb("qz", r.jp2, r.o.threads);
    long c = ChildPeakKb("opj", r.jp2, r.o.threads);
    if (a < 0 || b < 0 || c < 0) {
      Missing("read_peak_memory_vs_openjpeg", b < 0 ? "Qz_Jp2Read (child)" : "a child process", -1);
      return;
    }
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
  r.targets.push_back({"read_peak_memory_vs_openjpeg", 1.3, v});

  // The library's own allocations at their highest during one read (kernel counter).
  QZK_STATS s0, s1;
  QzK_GetStats(&s0);
  QzK_ResetPeak();
  if (QzRead(r) == 1) {
    QzK_GetStats(&s1);
    Line("read_kernel_peak_mb", "%.1f", double(s1.peakBytes - s0.liveBytes) / (1 << 20));
  }
}

// The files the reads work on: OpenJPEG's JP2 of the picture, with the library's save
// parameters, and of the picture with an opacity channel, which OpenJPEG describes in a
// channel definition box.
bool MakeJp2(Run& r) {
  opj_image_t* img = CopyOpjImage(r.opjImage);
  bool ok = img && OpjEncodeFile(img, r.jp2, r.o.ratio, r.o.threads);
  if (img) opj_image_destroy(img);
  if (!ok) return false;
  opj_image_cmptparm_t parms[4];
  std::memset(parms, 0, sizeof parms);
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = p.h = uint32_t(r.o.size);
    p.prec = 8;
  }
  img = opj_image_create(4, parms, OPJ_CLRSPC_SRGB);
  if (!img) return false;
  img->x1 = img->y1 = uint32_t(r.o.size);
  const size_t n = size_t(r.o.size) * size_t(r.o.size);
  for (int c = 0; c < 3; ++c) std::memcpy(img->comps[c].data, r.opjImage->comps[c].data, n * sizeof(int32_t));
  img->comps[3].alpha = 1;
  for (size_t i = 0; i < n; ++i) {
    const size_t x = i % size_t(r.o.size), y = i / size_t(r.o.size);
    img->comps[3].data[i] = int32_t((x * 255 / size_t(r.o.size) + (y & 64)) & 255);
  }
  ok = OpjEncodeFile(img, r.rgbaJp2, r.o.ratio, r.o.threads);
  opj_image_destroy(img);
  return ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qzjp2-bench [--reps N] [--threads T] [--size S] [--boxes N] [--check] [--keep DIR]\n"
               "                   [--only read|rgba|save|info|memory]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argv[2], argv[3], std::atoi(argv[4]));
  Run r;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](int& v, int lo) {
      if (i + 1 >= argc) return false;
      v = std::atoi(argv[++i]);
      return v >= lo;
    };
    if (a == "--reps") {
      if (!num(r.o.reps, 1)) return Usage();
    } else if (a == "--threads") {
      if (!num(r.o.threads, 1)) return Usage();
    } else if (a == "--size") {
      if (!num(r.o.size, 64)) return Usage();
    } else if (a == "--boxes") {
      if (!num(r.o.boxes, 1)) return Usage();
    } else if (a == "--check") {
      r.o.check = true;
    } else if (a == "--only") {
      if (i + 1 >= argc) return Usage();
      r.o.only = argv[++i];
    } else if (a == "--keep") {
      if (i + 1 >= argc) return Usage();
      r.o.keep = argv[++i];
    } else {
      return Usage();
    }
  }

  char tmpl[] = "/tmp/qzjp2-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "qzjp2-bench: no scratch directory\n");
    return 1;
  }
  r.dir = tmpl;
  const std::string inputs = r.o.keep.empty() ? r.dir : r.o.keep;
  r.jp2 = inputs + "/image.jp2";
  r.rgbaJp2 = inputs + "/image-rgba.jp2";
  r.xmlFile = inputs + "/xml.jp2";
  r.saved = r.dir + "/saved.jp2";
  r.savedOpj = r.dir + "/saved-openjpeg.jp2";

  QzF_SetThreads(r.o.threads);
  Line("threads", "%.0f", r.o.threads);
  Line("repetitions", "%.0f", r.o.reps);
  Line("image_side", "%.0f", r.o.size);
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  Line("load_average_1min", "%.2f", load);

  int rc = 1;
  r.h = Qz_Jp2Create();
  if (r.h && MakeImage(&r.image, r.o.size) == 1 && (r.opjImage = ToOpjImage(&r.image)) != nullptr &&
      MakeJp2(r) && ReadFile(r.jp2, r.jp2Bytes) &&
      MakeXmlFile(r.xmlFile, r.o.boxes, r.dir)) {
    Line("jp2_bytes", "%.0f", double(r.jp2Bytes.size()));
    Line("compression_ratio", "%.1f", double(r.o.size) * r.o.size * 3 / double(r.jp2Bytes.size()));
    rc = 0;
    if (!r.o.keep.empty()) {
      r.jp2.clear();  // kept
      r.rgbaJp2.clear();
      r.xmlFile.clear();
    } else {
      auto want = [&](const char* part) { return r.o.only.empty() || r.o.only == part; };
      if (want("read")) Reads(r);
      if (want("rgba")) ReadsRgba(r);
      if (want("save")) {
        Saves(r, r.o.ratio, "save_jp2_vs_openjpeg", "save_");
        Saves(r, 0, "save_jp2_lossless_vs_openjpeg", "save_lossless_");
      }
      if (want("info")) FileInfo(r);
      if (want("memory")) Memory(r);
      for (const Target& t : r.targets)
        if (t.value > t.limit) {
          std::printf("over_target: %s %.3f > %.2f\n", t.name, t.value, t.limit);
          if (r.o.check) rc = 1;
        }
    }
  } else {
    std::fprintf(stderr, "qzjp2-bench: the inputs could not be made\n");
  }
  if (r.opjImage) opj_image_destroy(r.opjImage);
  if (r.image.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&r.image);
  if (r.h) Qz_Jp2Destroy(r.h);
  for (const std::string& f : {r.jp2, r.rgbaJp2, r.xmlFile, r.saved, r.savedOpj})
    if (!f.empty()) unlink(f.c_str());
  rmdir(r.dir.c_str());
  return rc;
}
