// The benchmark's shared helpers: lines, timing, files, OpenJPEG, the walk baselines and
// the child processes of the memory figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "bench.h"

namespace qzb {

// A function-local static exists from the first call on, so the RegisterFigure objects of other
// source files can append during static initialization, whichever file is initialized first. The
// order of the entries is therefore arbitrary, and a figure's place in the output has to come from
// Figure::order.
std::vector<Figure>& Figures() {
  static std::vector<Figure> all;
  return all;
}

// Built on first use for the same reason as Figures(): RegisterChild objects fill it before main.
std::vector<ChildMode>& ChildModes() {
  static std::vector<ChildMode> all;
  return all;
}

// Only builds the path and records it; no file is created. Asking again for the same name gives
// the same path without a second entry in the removal list.
std::string Run::Scratch(const std::string& name) {
  std::string path = dir + "/" + name;
  if (std::find(scratch.begin(), scratch.end(), path) == scratch.end()) scratch.push_back(path);
  return path;
}

void Line(const char* name, const char* fmt, double value) {
  // fmt is passed straight to printf with one double, so it must hold exactly one floating-point
  // conversion.
  std::printf("%s: ", name);
  std::printf(fmt, value);
  std::printf("\n");
  // Flushed per line so that a finished figure is visible at once, and is kept if a later one
  // crashes, even when stdout is a pipe or a file.
  std::fflush(stdout);
}

double Now() {
  // The clock's starting point is arbitrary, so only differences of two calls mean something.
  // Being steady, it does not jump when the system time is adjusted.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuNow() {
  timespec ts;
  // This clock adds up all threads of the process, so four busy threads can gain about 4 s of it
  // in one wall-clock second.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Takes a copy because it sorts; callers keep their samples in repetition order, which PairRatios
// depends on. An even count averages the middle two: {1, 2, 4, 10} gives 3. Empty input gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest actual sample, without interpolation. With 9 samples, f = 0.25 gives 2.5,
  // cut to index 2, and f = 0.75 gives 6.5, cut to index 6. f must lie in 0..1 or the index leaves
  // the vector.
  return v[size_t(f * double(v.size() - 1) + 0.5)];
}

namespace {
// Ratios of the two runs of each repetition, which ran back to back and so shared the
// load of the machine.
std::vector<double> PairRatios(const std::vector<double>& a, const std::vector<double>& b) {
  // Index i must be the same repetition in both vectors, which Pair ensures by appending one
  // sample to each side per repetition. Repetitions whose baseline time is 0 are dropped, so the
  // result can be shorter than the input.
  std::vector<double> q;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) q.push_back(a[i] / b[i]);
  return q;
}
}  // namespace

double Report(const char* name, const char* a, const char* b, const Samples& sa, const Samples& sb,
              const char* msFormat) {
  // The figure is the median of the ratios, not the ratio of the medians. For a = {10, 20, 30} and
  // b = {10, 10, 30} the ratios are 1, 2, 1 and the figure is 1, while the medians alone would
  // suggest 2.
  const std::vector<double> q = PairRatios(sa.wall, sb.wall);
  // No repetition with a time on its baseline side: no figure (not a ratio of 0).
  const double v = q.empty() ? std::nan("") : Median(q);
  const std::string n = name;
  Line(name, "%.3f", v);
  Line(n + "_q1", "%.3f", Quantile(q, 0.25));
  Line(n + "_q3", "%.3f", Quantile(q, 0.75));
  Line(n + "_cpu", "%.3f", Median(PairRatios(sa.cpu, sb.cpu)));
  Line(std::string(a) + "_median_ms", msFormat, Median(sa.wall) * 1e3);
  Line(std::string(b) + "_median_ms", msFormat, Median(sb.wall) * 1e3);
  return v;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It runs first in
  // the expression so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // Cleared only once the file is open: when it cannot be opened, the caller's bytes stay as they
  // were.
  bytes.clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

// Answers 0 for a file that cannot be examined as well as for an empty one.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The result is ignored on purpose: TimeIntoNewFile also calls this before the file exists.
void RemoveFile(const std::string& path) { unlink(path.c_str()); }

void Be32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Appends exactly four characters and no terminator, so t must have at least four; short types are
// padded with spaces, as in "jP  ".
void Type(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

void Box(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& payload) {
  // The length field counts its own 8-byte header: a payload of 7 bytes is written as 15. Only the
  // 32-bit form is produced, so header and payload together must stay below 4 GiB.
  Be32(b, uint32_t(8 + payload.size()));
  Type(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
}

void JpxHead(std::vector<uint8_t>& b) {
  Be32(b, 12);
  Type(b, "jP  ");
  Be32(b, 0x0D0A870A);
  // 24 is the 8-byte header, the brand, a 4-byte version of 0 and two compatible brands of 4 bytes
  // each. Another compatible brand would raise it by 4.
  Be32(b, 24);
  Type(b, "ftyp");
  Type(b, "jpx ");
  Be32(b, 0);
  Type(b, "jpx ");
  Type(b, "jp2 ");
}

// A complete box, header included: the length 15 covers 8 header bytes and 7 of payload. It can be
// appended as it is, without Box().
const std::vector<uint8_t> kSrgbColr = {0, 0, 0, 15, 'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 16};

// Walks the top-level boxes and stops at the first codestream, so the jp2h box must come before
// it; otherwise the answer is false. A file that ends without a codestream fails too.
bool SplitJp2(const std::vector<uint8_t>& f, Jp2Parts& parts) {
  for (size_t p = 0; p + 8 <= f.size();) {
    uint32_t l = (uint32_t(f[p]) << 24) | (uint32_t(f[p + 1]) << 16) | (uint32_t(f[p + 2]) << 8) | f[p + 3];
    // A length of 0 means that the box runs to the end of the file, which is usual for a last
    // codestream.
    if (l == 0) l = uint32_t(f.size() - p);
    // Also turns away the 64-bit length form, whose 32-bit field holds 1.
    if (l < 8 || p + l > f.size()) return false;
    // An ihdr box is 22 bytes, 8 of header and 14 of payload. Requiring 8 + 22 bytes here keeps
    // both the comparison at p + 12 and the copy below inside the jp2h box.
    if (std::memcmp(&f[p + 4], "jp2h", 4) == 0 && l >= 8 + 22 && std::memcmp(&f[p + 12], "ihdr", 4) == 0) {
      parts.jp2h.assign(f.begin() + long(p), f.begin() + long(p + l));
      parts.ihdr.assign(f.begin() + long(p + 8), f.begin() + long(p + 8 + 22));
    }
    if (std::memcmp(&f[p + 4], "jp2c", 4) == 0) {
      parts.codestream.assign(f.begin() + long(p + 8), f.begin() + long(p + l));
      return !parts.jp2h.empty();
    }
    p += l;
  }
  return false;
}

namespace {
// OpenJPEG hands its messages to this handler, which drops them so that they do not mix with the
// report lines.
void Silent(const char*, void*) {}
}  // namespace

void Quiet(opj_codec_t* codec) {
  opj_set_info_handler(codec, Silent, nullptr);
  opj_set_warning_handler(codec, Silent, nullptr);
  opj_set_error_handler(codec, Silent, nullptr);
}

void EncoderParams(opj_cparameters_t* params, int ratio) {
  opj_set_default_encoder_parameters(params);
  params->tcp_numlayers = 1;
  params->cp_disto_alloc = 1;
  // In OpenJPEG a rate of 0 asks for no rate limit. Together with the reversible transform chosen
  // on the next line, that makes ratio 0 lossless, while ratio 20 aims at a twentieth of the raw
  // size with the irreversible transform.
  params->tcp_rates[0] = float(ratio);
  params->irreversible = ratio > 0 ? 1 : 0;
  // The colour transform needs three components; OpjEncodeFile turns it off again for images with
  // fewer.
  params->tcp_mct = 1;
  // Six resolutions are the full size and five halvings.
  params->numresolution = 6;
}

// Gives a deep copy with planes of its own, which the caller destroys. Encoding works on the
// samples in place, so a timed side that encodes repeatedly needs a fresh copy each time.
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
  // opj_image_create sizes the planes from the component parameters but does not take over the
  // image area, and the encoder reads that area.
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
  if (img->numcomps < 3) params.tcp_mct = 0;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  if (!codec) return false;
  Quiet(codec);
  // OpenJPEG wants the thread count after the codec is set up and before coding starts; the
  // decoder below keeps the same order.
  bool ok = opj_setup_encoder(codec, &params, img) && opj_codec_set_threads(codec, threads);
  opj_stream_t* stream = ok ? opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE) : nullptr;
  // The steps must run in this order, and the first failure skips the rest. A failed run can leave
  // an incomplete file at path.
  ok = stream && opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
       opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}

opj_image_t* OpjDecodeFile(const std::string& path, int threads, OPJ_CODEC_FORMAT format) {
  opj_codec_t* codec = opj_create_decompress(format);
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
  // The header step may already have created the image when decoding fails. It is destroyed here,
  // so callers get either a fully decoded image or null.
  if (!ok && img) {
    opj_image_destroy(img);
    img = nullptr;
  }
  return img;
}

bool SameAsOpj(const BITMAPHANDLE& bm, const opj_image_t* img, int channels) {
  // The shape is compared before any sample is read; when it differs, same is false and the loops
  // below never touch img, which may be null.
  bool same = img && img->numcomps == uint32_t(channels) && bm.BitsPerPixel == 8 * channels &&
              bm.Order == QZK_ORDER_BGR && bm.Width == int(img->comps[0].w) &&
              bm.Height == int(img->comps[0].h);
  for (int y = 0; same && y < bm.Height; ++y) {
    const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
    for (int c = 0; same && c < channels; ++c) {
      const int32_t* plane = img->comps[c].data + size_t(y) * size_t(bm.Width);
      // OpenJPEG's planes run red, green, blue, alpha while the bitmap stores blue first: planes
      // 0, 1, 2 go to bytes 2, 1, 0 and plane 3 stays at byte 3. This mapping expects three or
      // four channels.
      const int at = c == 3 ? 3 : 2 - c;
      for (int x = 0; same && x < bm.Width; ++x) same = row[channels * x + at] == plane[x];
    }
  }
  return same;
}

bool SamePlanes(const opj_image_t* a, const opj_image_t* b) {
  if (!a || !b || a->numcomps != b->numcomps) return false;
  for (uint32_t k = 0; k < a->numcomps; ++k) {
    const opj_image_comp_t &x = a->comps[k], &y = b->comps[k];
    if (x.w != y.w || x.h != y.h || x.prec != y.prec) return false;
    // OpenJPEG keeps each sample as a 32-bit integer whatever its precision, so the byte count
    // depends only on width and height.
    if (std::memcmp(x.data, y.data, size_t(x.w) * x.h * sizeof(int32_t)) != 0) return false;
  }
  return true;
}

namespace {
// FNV-1a, 64 bits.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  // Adds the number in a fixed byte order, lowest byte first, so the digest does not depend on the
  // machine's own.
  void Add32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Add(b, 4);
  }
};
}  // namespace

uint64_t PixelDigest(const BITMAPHANDLE& bm) {
  // 0 stands for "no picture", the same value ReadDigest answers when there is no record.
  if (!bm.pData || bm.Width <= 0 || bm.Height <= 0) return 0;
  // The shape goes in first so that pictures with equal bytes but different dimensions, such as 2
  // x 3 and 3 x 2, get different digests. The OpenJPEG overload must add the same three numbers in
  // the same order.
  Fnv f;
  f.Add32(uint32_t(bm.Width));
  f.Add32(uint32_t(bm.Height));
  f.Add32(uint32_t(bm.BitsPerPixel));
  // Only the bytes that hold pixels count, since BytesPerLine may include padding with arbitrary
  // content. Five pixels of 24 bits are 15 bytes, whatever the line length.
  const size_t row = (size_t(bm.Width) * size_t(bm.BitsPerPixel) + 7) / 8;
  for (int y = 0; y < bm.Height; ++y) f.Add(bm.pData + size_t(y) * size_t(bm.BytesPerLine), row);
  return f.h;
}

uint64_t PixelDigest(const opj_image_t* img, int channels) {
  if (!img || img->numcomps != uint32_t(channels) || channels < 1) return 0;
  const uint32_t w = img->comps[0].w, h = img->comps[0].h;
  for (int c = 0; c < channels; ++c)
    if (img->comps[c].w != w || img->comps[c].h != h || img->comps[c].prec != 8) return 0;
  Fnv f;
  f.Add32(w);
  f.Add32(h);
  f.Add32(uint32_t(8 * channels));
  // Each row is rebuilt as the packed bytes a bitmap would hold, so that equal pictures give equal
  // digests in both overloads.
  std::vector<uint8_t> row(size_t(w) * size_t(channels));
  for (uint32_t y = 0; y < h; ++y) {
    for (int c = 0; c < channels; ++c) {
      const int32_t* plane = img->comps[c].data + size_t(y) * w;
      // Grey stays at byte 0 and alpha at byte 3; red, green and blue go to bytes 2, 1 and 0.
      const int at = channels == 1 || c == 3 ? c : 2 - c;
      for (uint32_t x = 0; x < w; ++x) row[size_t(x) * size_t(channels) + size_t(at)] = uint8_t(plane[x]);
    }
    f.Add(row.data(), row.size());
  }
  return f.h;
}

// For file "a.jp2" and mode "read" this is "a.jp2.read.digest". Parent and child both derive the
// name here, so they agree without passing it along.
std::string DigestFile(const std::string& file, const char* mode) { return file + "." + mode + ".digest"; }

bool WriteDigest(const std::string& file, const char* mode, uint64_t digest) {
  FILE* f = std::fopen(DigestFile(file, mode).c_str(), "w");
  if (!f) return false;
  const bool ok = std::fprintf(f, "%llu\n", (unsigned long long)digest) > 0;
  return std::fclose(f) == 0 && ok;
}

uint64_t ReadDigest(const std::string& file, const char* mode) {
  FILE* f = std::fopen(DigestFile(file, mode).c_str(), "r");
  if (!f) return 0;
  unsigned long long d = 0;
  if (std::fscanf(f, "%llu", &d) != 1) d = 0;
  std::fclose(f);
  return d;
}

bool ReadAt(const std::string& path, uint64_t offset, size_t n, std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.assign(n, 0);
  size_t got = 0;
  // pread may deliver less than asked, so it is repeated from where it stopped. End of file or an
  // error ends the loop, and the count then decides the answer.
  for (ssize_t k; got < n && (k = pread(fd, bytes.data() + got, n - got, off_t(offset + got))) > 0;) got += size_t(k);
  close(fd);
  return got == n;
}

bool SameBytes(const std::string& a, uint64_t atA, const std::string& b, uint64_t atB, uint64_t n) {
  constexpr uint64_t kBlock = uint64_t(4) << 20;
  std::vector<uint8_t> x, y;
  for (uint64_t done = 0; done < n; done += kBlock) {
    // The last block is whatever remains: 10 MiB is compared as 4, 4 and 2. With n = 0 the loop
    // does not run and the answer is true without opening either file.
    const size_t k = size_t(std::min(kBlock, n - done));
    if (!ReadAt(a, atA + done, k, x) || !ReadAt(b, atB + done, k, y) || x != y) return false;
  }
  return true;
}

bool SettleSource(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Writing back comes before reading, so that no flush of the source is left to run during the
  // timed copies.
  bool ok = fdatasync(fd) == 0;
  std::vector<uint8_t> block(4u << 20);
  // A read of 0 is the end of the file and leaves ok true; a negative result clears ok, which ends
  // the loop.
  for (ssize_t n; ok && (n = read(fd, block.data(), block.size())) != 0;) ok = n > 0;
  return close(fd) == 0 && ok;
}

int CopyInKernel(const std::string& src, const std::string& dst, uint64_t n) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int status = in >= 0 && out >= 0 ? 1 : -1;
  while (status == 1 && n > 0) {
    // The null offsets make the call use and advance the descriptors' own positions, so a partial
    // copy simply continues on the next turn.
    const ssize_t w = copy_file_range(in, nullptr, out, nullptr, size_t(n), 0);
    // 0 means the source ended before n bytes were copied. Treating it as a failure also keeps the
    // loop from running forever.
    if (w <= 0) status = -1;
    else n -= uint64_t(w);
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) status = -1;
  return status;
}

bool WriteRandomCodestreams(int fd, int count, uint32_t bytes) {
  // Allocated once at its full size, the header written in place.
  std::vector<uint8_t> body(size_t(bytes) + 8);
  // The 32-bit length includes the header, so bytes may be at most 2^32 - 9.
  const uint32_t length = bytes + 8;
  for (size_t i = 0; i < 4; ++i) body[i] = uint8_t(length >> (24 - 8 * i));
  std::memcpy(&body[4], "jp2c", 4);
  // The fixed start makes every run write the same data, and it must not be 0, from which this
  // generator never leaves. The state carries on from box to box, so the boxes differ from one
  // another.
  uint64_t x = 88172645463325252ull;
  bool ok = true;
  for (int c = 0; ok && c < count; ++c) {
    // Fills whole 8-byte groups after the header; a shorter rest stays 0. With bytes = 20, 16 are
    // random and the last 4 are 0.
    for (size_t i = 8; i + 8 <= body.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&body[i], &x, 8);
    }
    ok = write(fd, body.data(), body.size()) == ssize_t(body.size());
  }
  return ok;
}

Measured RewriteVsCopy(Run& r, const std::string& src, const std::string& out,
                       const std::string& copy, const std::function<int()>& op, const char* what,
                       const char* sizeLine, const char* figure, const char* label) {
  // This untimed run shows that the operation works and produces the output whose size sets how
  // much the kernel copy must move.
  int st = op();
  if (st != 1) return Failed(what, st);
  // The copy takes this many bytes from src, so out must not be larger than src: CopyInKernel
  // fails when the source runs out.
  const uint64_t written = FileSize(out);
  Line(sizeLine, "%.0f", double(written));
  Samples to, tc;
  const int reps = r.o.reps < 5 ? r.o.reps : 5;
  if (!SettleSource(src)) return Failed("settling the source", -1);
  st = Pair(reps, [&] { return TimeIntoNewFile(out, op); },
            [&] { return TimeIntoNewFile(copy, [&] { return CopyInKernel(src, copy, written); }); }, to, tc);
  // The copy is removed whether or not the timing succeeded; out is left for the caller.
  RemoveFile(copy);
  if (st != 1) return Failed(std::string(what) + " or copying", st);
  return Value(Report(figure, label, "copy", to, tc));
}

// ---- inputs ----------------------------------------------------------------------------

// A picture with what real photographs have: smooth shading, hard edges and fine noise,
// so that the coder spends its time as it would on real data. Deterministic.
int MakeImage(BITMAPHANDLE* bm, int size) {
  // On success the caller owns the bitmap and releases it with QzK_BitmapFree.
  int st = QzK_BitmapAllocate(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, size, size, 24,
                              QZK_ORDER_BGR, nullptr, 1, nullptr, 0);
  if (st != 1) return st;
  bm->XResolution = bm->YResolution = 300;
  uint32_t seed = 0x2545F491u;
  const double s = double(size);
  for (int y = 0; y < size; ++y) {
    uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
    for (int x = 0; x < size; ++x) {
      // One generator state runs through all pixels row by row, so changing the loop order or
      // skipping pixels changes the picture. The noise taken from its low four bits lies in -8..7.
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      int noise = int(seed & 15) - 8;
      // Shading and disc use coordinates relative to the size and so scale with it, while the
      // stripes below are measured in pixels and keep their width.
      double u = x / s, v = y / s;
      double shade = 96 + 64 * std::sin(6.0 * u + 2.0 * v) * std::cos(4.0 * v - u);
      double cx = u - 0.5, cy = v - 0.45;
      bool disc = cx * cx + cy * cy < 0.06;
      bool stripe = ((x / 37 + y / 53) & 3) == 0 && u > 0.7;
      int r = int(shade + (disc ? 70 : 0) + (stripe ? -60 : 0)) + noise;
      int g = int(shade * 0.8 + 40 * v + (disc ? -30 : 0)) + noise;
      int b = int(200 - shade * 0.6 + (stripe ? 50 : 0)) + (noise >> 1);
      // The sums can leave the byte range: at the darkest shade, 32, a stripe and noise of -8
      // bring red to -36. Without the clamp the conversion would wrap it to 220.
      row[3 * x + 0] = uint8_t(std::clamp(b, 0, 255));
      row[3 * x + 1] = uint8_t(std::clamp(g, 0, 255));
      row[3 * x + 2] = uint8_t(std::clamp(r, 0, 255));
    }
  }
  return 1;
}

int MakeGrey16(BITMAPHANDLE* bm, const BITMAPHANDLE& rgb) {
  int st = QzK_BitmapAllocate(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, rgb.Width, rgb.Height, 16,
                              QZK_ORDER_GRAY, nullptr, 1, nullptr, 0);
  if (st != 1) return st;
  bm->XResolution = bm->YResolution = 300;
  uint32_t seed = 0x9E3779B9u;
  for (int y = 0; y < rgb.Height; ++y) {
    const uint8_t* in = rgb.pData + size_t(y) * size_t(rgb.BytesPerLine);
    uint16_t* out = reinterpret_cast<uint16_t*>(bm->pData + size_t(y) * size_t(bm->BytesPerLine));
    for (int x = 0; x < rgb.Width; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      const uint32_t luma = 29u * in[3 * x] + 150u * in[3 * x + 1] + 77u * in[3 * x + 2];  // 0..65280
      // The weights add up to 256, so white gives 255 * 256 = 65280, and noise of 0..255 takes it
      // to 65535 at most. The noise keeps the low bits from being a plain function of the 8-bit
      // source.
      out[x] = uint16_t(std::min<uint32_t>(65535, luma + (seed & 255)));
    }
  }
  return 1;
}

opj_image_t* ToOpjImage(const BITMAPHANDLE* bm) {
  // Depth alone decides the layout: 16 bits are read as one grey sample per pixel, anything else
  // as three bytes in blue, green, red order.
  const bool grey = bm->BitsPerPixel == 16;
  const uint32_t n = grey ? 1 : 3;
  opj_image_cmptparm_t parms[3];
  std::memset(parms, 0, sizeof parms);
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = uint32_t(bm->Width);
    p.h = uint32_t(bm->Height);
    p.prec = grey ? 16 : 8;
  }
  opj_image_t* img = opj_image_create(n, parms, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!img) return nullptr;
  img->x0 = img->y0 = 0;
  img->x1 = uint32_t(bm->Width);
  img->y1 = uint32_t(bm->Height);
  const size_t w = size_t(bm->Width);
  for (int y = 0; y < bm->Height; ++y) {
    const uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
    if (grey) {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(row);
      int32_t* out = img->comps[0].data + size_t(y) * w;
      for (size_t x = 0; x < w; ++x) out[x] = p[x];
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      int32_t* out = img->comps[c].data + size_t(y) * w;
      // Component 0 is red, which is byte 2 of a pixel, hence the reversed offset.
      const uint8_t* p = row + (2 - c);
      for (size_t x = 0; x < w; ++x, p += 3) out[x] = *p;
    }
  }
  return img;
}

bool SmallJp2(Run& r, int size, const std::string& path, Jp2Parts& parts) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  if (MakeImage(&bm, size) != 1) return false;
  opj_image_t* img = ToOpjImage(&bm);
  // ToOpjImage copied the samples, so the bitmap can go before the encoding starts.
  QzK_BitmapFree(&bm);
  const bool ok = img && OpjEncodeFile(img, path, r.o.ratio, r.o.threads);
  if (img) opj_image_destroy(img);
  std::vector<uint8_t> bytes;
  return ok && ReadFile(path, bytes) && SplitJp2(bytes, parts);
}

LOADFILEOPTION LoadOptions(int threads) {
  LOADFILEOPTION o;
  // Clearing first leaves every option not set below at 0.
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.Threads = threads;
  return o;
}

SAVEFILEOPTION SaveOptions(int threads) {
  SAVEFILEOPTION o;
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.PageNumber = 1;
  o.Threads = threads;
  return o;
}

int QzRead(Run& r, const std::string& file) {
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2Read(r.h, file.c_str(), &bm, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr, nullptr, nullptr);
  // Checked whatever the status, since bm starts cleared and the flag tells whether there is
  // memory to free. The release happens inside this function, so timing a call includes it.
  if (bm.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bm);
  return st;
}

void FreeComposite(Run& r, QZ_JP2_JPXCOMPOSITE& c) {
  // The bitmaps go first because their handles live in the layer records, which are released last.
  for (uint32_t i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity, &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c.pLayers) Qz_Jp2FreeComposite(r.h, &c);
}

long HeaderWalk(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  long boxes = 0;
  uint8_t h[8];
  while (read(fd, h, 8) == 8) {
    uint64_t len = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    uint64_t head = 8;
    // A length of 1 says that the real length follows as 64 bits, which makes the header 16 bytes
    // long.
    if (len == 1) {
      uint8_t x[8];
      if (read(fd, x, 8) != 8) break;
      len = 0;
      for (uint8_t v : x) len = (len << 8) | v;
      head = 16;
    }
    ++boxes;
    // A box of length 0 reaches to the end of the file, so it is counted and the walk ends. A
    // length shorter than its own header also stops it, as the distance to skip would be negative.
    if (len == 0 || len < head) break;
    // Seeking beyond the end succeeds; the next read then gets nothing and ends the loop. A box of
    // length 20 is skipped with a seek of 12.
    if (lseek(fd, off_t(len - head), SEEK_CUR) < 0) break;
  }
  close(fd);
  return boxes;
}

namespace {
// A window of the file read in large blocks (1 MiB, or the whole file when smaller); At(pos,
// n) answers the n bytes at pos, reading the block that starts there when they are not in
// hand.
class BlockReader {
 public:
  BlockReader(int fd, uint64_t fileSize, size_t block = kBlock)
      : fd_(fd), size_(fileSize < block ? size_t(fileSize) : block), block_(new uint8_t[size_ ? size_ : 1]) {}
  const uint8_t* At(uint64_t pos, size_t n) {
    // The block in hand covers start_ up to start_ + have_. A request that only partly fits
    // reloads from pos, so a header straddling two blocks still comes back in one piece. The
    // pointer is valid only until the next call, and n must not exceed the block size.
    if (pos < start_ || pos + n > start_ + have_) {
      ssize_t got = pread(fd_, block_.get(), size_, off_t(pos));
      if (got < 0) return nullptr;
      start_ = pos;
      have_ = size_t(got);
      if (n > have_) return nullptr;
    }
    return block_.get() + (pos - start_);
  }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  int fd_;
  size_t size_;
  std::unique_ptr<uint8_t[]> block_;  // not cleared: every byte used was read first
  uint64_t start_ = 0;
  size_t have_ = 0;
};

// Also turns a four-character type into the number a header holds: "jp2c" becomes 0x6A703263.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks the boxes of [pos, end).
long WalkRange(BlockReader& in, uint64_t pos, uint64_t end, const std::vector<uint32_t>& enter,
               std::vector<BoxLocation>* found) {
  long boxes = 0;
  while (pos + 8 <= end) {
    const uint8_t* h = in.At(pos, 8);
    if (!h) break;
    uint64_t len = Get32(h);
    // Read before the next At call, which may reload the block and overwrite what h points to.
    const uint32_t type = Get32(h + 4);
    uint64_t head = 8;
    if (len == 1) {
      const uint8_t* x = in.At(pos + 8, 8);
      if (!x) break;
      len = uint64_t(Get32(x)) << 32 | Get32(x + 4);
      head = 16;
    }
    ++boxes;
    if (len == 0 || len < head) break;
    // Recorded before its children are walked, so a parent precedes its children in found. A box
    // of length 0 was counted above but is not recorded or entered.
    if (found)
      found->push_back({type, uint32_t(pos), uint32_t(len), uint32_t(pos + head), uint32_t(len - head)});
    if (!enter.empty() && std::find(enter.begin(), enter.end(), type) != enter.end())
      boxes += WalkRange(in, pos + head, pos + len, enter, found);
    pos += len;
  }
  return boxes;
}
}  // namespace

long BufferedHeaderWalk(const char* path, const std::vector<std::string>& enter,
                        std::vector<BoxLocation>* found, size_t block) {
  std::vector<uint32_t> types;
  // Names that are not exactly four characters long are left out, as no box type could match them.
  for (const std::string& t : enter)
    if (t.size() == 4) types.push_back(Get32(reinterpret_cast<const uint8_t*>(t.data())));
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  BlockReader in(fd, uint64_t(st.st_size), block);
  long boxes = WalkRange(in, 0, uint64_t(st.st_size), types, found);
  close(fd);
  return boxes;
}

std::vector<BoxLocation> BoxesOfType(const std::string& path, const char* type) {
  std::vector<BoxLocation> all, out;
  // No types to enter, so only top-level boxes are found. A file that cannot be opened gives an
  // empty list, just like one without such a box.
  if (BufferedHeaderWalk(path.c_str(), {}, &all) < 0) return out;
  const uint32_t t = Get32(reinterpret_cast<const uint8_t*>(type));
  for (const BoxLocation& b : all)
    if (b.type == t) out.push_back(b);
  return out;
}

// A child runs one operation in a fresh process and reports the high-water mark of its
// resident size (VmHWM of its own address space: getrusage would count the parent's
// pages the child shared before exec).
long ChildPeakKb(const char* mode, const std::string& file, const Options& o) {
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
    // From here on the child's standard output is the pipe, so the number it prints reaches the
    // parent.
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    const std::string t = std::to_string(o.threads), size = std::to_string(o.size),
                      ratio = std::to_string(o.ratio);
    // Starts the running program again; the argument order must match what --child expects: mode,
    // file, threads, size, ratio.
    execl("/proc/self/exe", "qzjp2-bench", "--child", mode, file.c_str(), t.c_str(), size.c_str(),
          ratio.c_str(), (char*)nullptr);
    // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers inherited
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must close its writing end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  // At most 63 characters are read, so the last byte stays 0 and ends the string for atol.
  char text[64] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof text - 1 && (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0) got += size_t(n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, and it also reaps the child. Any exit code other than
  // 0, including 126 and 127 from above, or death by a signal makes the number void.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atol(text);
}

bool PeakRatio(double idle, double library, double baseline, double* ratio) {
  // Written as negated comparisons so that NaN is refused too. For example, idle 4000, library
  // 10000 and baseline 8000 give 6000 / 4000 = 1.5.
  if (!(library > idle) || !(baseline > idle)) return false;
  *ratio = (library - idle) / (baseline - idle);
  return true;
}

long PeakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  // Stays -1 when the status file has no VmHWM line; otherwise atol skips the blanks after the
  // label and stops before the unit.
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

}  // namespace qzb
