// filelib_decode.cpp - codestream decoding on OpenJPEG: sources over the kernel's file I/O
// or a memory block, placement of components in a bitmap, file information, comments and
// the dimension listing.
#include <openjpeg.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/filelib_private.h"
#include "platform/filelib_window.h"
#include "platform/kernel_internal.h"
#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QZ_HAS_SANITIZER 1
#endif
#endif
#ifndef QZ_HAS_SANITIZER
#define QZ_HAS_SANITIZER 0
#endif

namespace qz {
namespace filelib {

namespace {
void Silent(const char*, void*) {}
}  // namespace

void SilenceCodec(opj_codec_t* codec) {
  opj_set_info_handler(codec, Silent, nullptr);
  opj_set_warning_handler(codec, Silent, nullptr);
  opj_set_error_handler(codec, Silent, nullptr);
}

namespace {
thread_local int32_t t_threads = 0;
}  // namespace

int CodingThreads(uint64_t samples, int requested) {
  if (requested > 0) return std::min(requested, 256);
  if (t_threads > 0) return t_threads;
  if (samples < (uint64_t(512) * 512)) return QZ_SUCCESS;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : int(std::min(n, 64u));
}

}  // namespace filelib

namespace {

using filelib::Form;

// Decoded sample memory (OpenJPEG keeps 32 bits per sample) that a codestream may ask for
// without question; beyond it the codestream must be at least 1/kMaxRatio of that size, so
// a few damaged header bytes cannot make us allocate gigabytes.
constexpr uint64_t kFreeDecodeBytes = uint64_t(256) << 20;
constexpr uint64_t kMaxRatio = 4096;
constexpr uint64_t kMaxDecodeBytes = uint64_t(16) << 30;

// SOC, then SIZ up to and with its component count.
constexpr size_t kSizFixed = 42;

thread_local int32_t t_reduce = 0;
thread_local int32_t t_layers = 0;

// ---- sources ----------------------------------------------------------------

// An open codestream, from a kernel descriptor or a memory block. A codestream that lacks
// its end marker is shown to the decoder with one, so that an image whose data is whole
// still decodes while data that is cut short is still caught.
struct Input {
  opj_stream_t* stream = nullptr;
  int fd = -1;
  const uint8_t* memory = nullptr;
  uint64_t real = 0;    // bytes of the codestream itself
  uint64_t length = 0;  // with the supplied end marker
  uint64_t pos = 0;
  uint8_t tail[2] = {0xFF, 0xD9};
  uint32_t tailOffset = 0;  // the supplied bytes are tail[tailOffset..2)
  uint8_t head[kSizFixed];  // SOC and the fixed part of SIZ

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (stream) opj_stream_destroy(stream);
    if (fd >= 0) QzK_Close(fd);
  }
};

bool KernelReadAll(int fd, uint8_t* b, uint64_t n) {
  while (n > 0) {
    uint32_t want = uint32_t(std::min<uint64_t>(n, uint64_t(1) << 30));
    uint32_t got = QzK_Read(fd, b, want);
    if (got == 0 || got > want) return false;
    b += got;
    n -= got;
  }
  return true;
}

OPJ_SIZE_T InputRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* in = static_cast<Input*>(user);
  if (in->pos >= in->length) return OPJ_SIZE_T(-1);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t want = std::min<uint64_t>(count, in->length - in->pos);
  uint64_t done = 0;
  if (in->pos < in->real) {
    uint64_t n = std::min(want, in->real - in->pos);
    if (in->memory) {
      std::memcpy(out, in->memory + in->pos, size_t(n));
    } else {
      while (done < n) {
        uint32_t chunk = uint32_t(std::min<uint64_t>(n - done, uint64_t(1) << 30));
        uint32_t got = QzK_Read(in->fd, out + done, chunk);
        if (got == 0 || got > chunk) break;
        done += got;
      }
      if (done < n) {
        in->pos += done;
        return done ? OPJ_SIZE_T(done) : OPJ_SIZE_T(-1);
      }
    }
    done = n;
  }
  for (; done < want; ++done) out[done] = in->tail[in->tailOffset + (in->pos + done - in->real)];
  in->pos += done;
  return OPJ_SIZE_T(done);
}

bool InputMove(Input* in, int64_t pos) {
  if (pos < 0) return false;
  in->pos = uint64_t(pos);
  if (in->memory) return true;
  int64_t at = int64_t(std::min(in->pos, in->real));
  return QzK_Seek(in->fd, at, QZK_SEEK_SET) == at;
}

OPJ_OFF_T InputSkip(OPJ_OFF_T count, void* user) {
  auto* in = static_cast<Input*>(user);
  return InputMove(in, int64_t(in->pos) + count) ? count : -1;
}

OPJ_BOOL InputSeek(OPJ_OFF_T pos, void* user) {
  return InputMove(static_cast<Input*>(user), pos) ? OPJ_TRUE : OPJ_FALSE;
}

bool IsCodestreamStart(const uint8_t* b) {
  return b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51;
}

// Reads the head and the last two bytes, then makes the decoder's stream.
int FinishInput(Input& in, const uint8_t last[2]) {
  if (last[0] == 0xFF && last[1] == 0xD9)
    in.tailOffset = 2;
  else if (last[1] == 0xFF)
    in.tailOffset = 1;
  else
    in.tailOffset = 0;
  in.length = in.real + (2 - in.tailOffset);
  // No read asks for more than the codestream holds: a small one needs no 1 MiB buffer.
  const OPJ_SIZE_T chunk = OPJ_SIZE_T(std::clamp<uint64_t>(in.length, 4096, OPJ_J2K_STREAM_CHUNK_SIZE));
  in.stream = opj_stream_create(chunk, OPJ_TRUE);
  if (!in.stream) return QZ_ERR_OUT_OF_MEMORY;
  opj_stream_set_user_data(in.stream, &in, nullptr);
  opj_stream_set_user_data_length(in.stream, in.length);
  opj_stream_set_read_function(in.stream, InputRead);
  opj_stream_set_skip_function(in.stream, InputSkip);
  opj_stream_set_seek_function(in.stream, InputSeek);
  return QZ_SUCCESS;
}

int OpenFileInput(const char* name, Input& in) {
  if (!name) return QZ_ERR_BAD_PARAMETER;
  in.fd = QzK_Open(name, QZK_O_RDONLY, 0);
  if (in.fd < 0) return QZ_ERR_OPEN_FAILED;
  int64_t end = QzK_Seek(in.fd, 0, QZK_SEEK_END);
  if (end < 0) return QZ_ERR_READ_FAILED;
  in.real = uint64_t(end);
  if (in.real < 4) return QZF_ERR_FORMAT;
  uint8_t last[2];
  if (QzK_Seek(in.fd, end - 2, QZK_SEEK_SET) != end - 2 || !KernelReadAll(in.fd, last, 2)) return QZ_ERR_READ_FAILED;
  if (QzK_Seek(in.fd, 0, QZK_SEEK_SET) != 0) return QZ_ERR_READ_FAILED;
  uint64_t n = std::min<uint64_t>(in.real, kSizFixed);
  if (!KernelReadAll(in.fd, in.head, n)) return QZ_ERR_READ_FAILED;
  if (!IsCodestreamStart(in.head)) return QZF_ERR_FORMAT;
  if (n < kSizFixed) return QZF_ERR_DECODE;
  if (QzK_Seek(in.fd, 0, QZK_SEEK_SET) != 0) return QZ_ERR_READ_FAILED;
  return FinishInput(in, last);
}

int OpenMemoryInput(const uint8_t* data, uint64_t size, Input& in) {
  if (!data) return QZ_ERR_BAD_PARAMETER;
  if (size < 4 || !IsCodestreamStart(data)) return QZF_ERR_FORMAT;
  if (size < kSizFixed) return QZF_ERR_DECODE;
  in.memory = data;
  in.real = size;
  std::memcpy(in.head, data, kSizFixed);
  return FinishInput(in, data + size - 2);
}

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Checks the image and tile grid of SIZ before the decoder builds anything for them: every
// tile has at least one tile-part (a 12-byte SOT and a 2-byte SOD), so a codestream too short
// for its tiles is damaged. samples receives an upper bound of the decoded samples.
int CheckGrid(const Input& in, uint64_t& samples) {
  const uint8_t* h = in.head;
  uint64_t xsiz = Be32(h + 8), ysiz = Be32(h + 12), xo = Be32(h + 16), yo = Be32(h + 20);
  uint64_t xt = Be32(h + 24), yt = Be32(h + 28), xto = Be32(h + 32), yto = Be32(h + 36);
  uint64_t comps = (uint64_t(h[40]) << 8) | h[41];
  if (xsiz <= xo || ysiz <= yo || xt == 0 || yt == 0 || comps == 0) return QZF_ERR_DECODE;
  if (xto > xo || yto > yo || xto + xt <= xo || yto + yt <= yo) return QZF_ERR_DECODE;
  uint64_t tiles = ((xsiz - xto + xt - 1) / xt) * ((ysiz - yto + yt - 1) / yt);
  if (tiles > 65535 || tiles * 14 > in.real) return QZF_ERR_DECODE;
  samples = (xsiz - xo) * (ysiz - yo) * comps;
  return QZ_SUCCESS;
}

// ---- the decoder --------------------------------------------------------------

// The codec's first error message of this thread's last load that failed (see
// QzF_LastMessage).
thread_local char t_message[512];

struct Decoder {
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  int threads = 1;  // OpenJPEG's, then the placement's: never more at a time
  bool tooFewLevels = false;  // a tile header has fewer levels than the reduction
  // The codec's first error; its worker threads may report too.
  std::atomic<bool> messageTaken{false};
  std::atomic<bool> messageReady{false};
  char message[sizeof t_message] = {};
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    // The load's own thread: the message is kept for the caller to ask after a failure.
    if (messageReady) std::memcpy(t_message, message, sizeof message);
  }
  void TakeMessage(const char* text) {
    if (messageTaken.exchange(true)) return;
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n >= sizeof message) n = sizeof message - 1;
    std::memcpy(message, text, n);
    message[n] = 0;
    messageReady = true;
  }
};

// The samples of the part a window asks for, of an image of `samples` (every component):
// what the decode's threads are chosen by.
uint64_t PartSamples(const Input& in, uint64_t samples, const filelib::sWindow& w) {
  const uint64_t width = Be32(in.head + 8) - Be32(in.head + 16), height = Be32(in.head + 12) - Be32(in.head + 20);
  uint64_t pw = width, ph = height;
  if (w.region) {
    pw = w.x < width ? std::min<uint64_t>(w.width, width - w.x) : 0;
    ph = w.y < height ? std::min<uint64_t>(w.height, height - w.y) : 0;
  }
  const uint32_t r = std::min(w.reduce, 31u);
  return samples / (width * height) * std::max<uint64_t>(pw >> r, 1) * std::max<uint64_t>(ph >> r, 1);
}

// Reads the main header; with a window its quality layers are decoded and its part's size
// chooses the threads, `threads` (0: every core) at most. The reduction is set after the
// header, once it can be held against the decomposition levels.
int ReadHeader(Input& in, Decoder& dec, const filelib::sWindow* window = nullptr, int threads = 0) {
  const bool applySettings = window != nullptr;
  uint64_t samples = 0;
  int st = CheckGrid(in, samples);
  if (st != QZ_SUCCESS) return st;
  dec.codec = opj_create_decompress(OPJ_CODEC_J2K);
  if (!dec.codec) return QZ_ERR_OUT_OF_MEMORY;
  filelib::SilenceCodec(dec.codec);
  // The one error worth telling apart: a tile that cannot be reduced as far as asked.
  opj_set_error_handler(
      dec.codec,
      [](const char* message, void* user) {
        Decoder* d = static_cast<Decoder*>(user);
        if (std::strstr(message, "resolutions to remove")) d->tooFewLevels = true;
        d->TakeMessage(message);
      },
      &dec);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (applySettings) params.cp_layer = window->layers;
  if (!opj_setup_decoder(dec.codec, &params)) return QZF_ERR_DECODE;
  // Threads must be chosen before the header is read.
  if (applySettings) {
    dec.threads = filelib::CodingThreads(PartSamples(in, samples, *window), threads);
    // One thread is this one: a pool of one would add a thread that works while this waits.
    opj_codec_set_threads(dec.codec, dec.threads > 1 ? dec.threads : 0);
  }
  // A damaged or truncated codestream is an error, not a partly grey picture.
  opj_decoder_set_strict_mode(dec.codec, OPJ_TRUE);
  if (!opj_read_header(in.stream, dec.codec, &dec.image) || !dec.image) return QZF_ERR_DECODE;
  if (dec.image->numcomps == 0 || !dec.image->comps) return QZF_ERR_DECODE;
  if (dec.image->x1 <= dec.image->x0 || dec.image->y1 <= dec.image->y0) return QZF_ERR_DECODE;
  return QZ_SUCCESS;
}

// The bitmap form of the decoded image (bits per pixel 0, colour order 4).
struct Layout {
  Form form;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t placed = 0;     // components placed: at most 4
  uint32_t code[4] = {};   // the codestream component of each placed channel
  uint32_t prec = 0;       // largest precision of the placed components
  bool signedGrey = false;
};

// The layout of a w x h part of img whose channels hold codestream components code[0..n).
int ComputeLayout(const opj_image_t* img, uint64_t w, uint64_t h, const uint32_t* code, uint32_t n, Layout& out) {
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return QZF_ERR_DECODE;
  out.width = int32_t(w);
  out.height = int32_t(h);
  out.placed = std::min<uint32_t>(n, 4);
  out.prec = 0;
  for (uint32_t c = 0; c < out.placed; ++c) {
    out.code[c] = code[c];
    const opj_image_comp_t& comp = img->comps[code[c]];
    if (comp.prec == 0 || comp.prec > 38 || comp.dx == 0 || comp.dy == 0) return QZF_ERR_DECODE;
    out.prec = std::max(out.prec, std::min<uint32_t>(comp.prec, 16));
  }
  if (out.placed == 1) {
    out.form.channels = 1;
    out.form.channelBits = out.prec <= 8 ? 8 : out.prec <= 12 ? 12 : 16;
    out.form.bitsPerPixel = out.form.channelBits;
    out.signedGrey = img->comps[code[0]].sgnd != 0;
  } else {
    // Two components take channels 0 and 1 of a four-channel form; the rest stay 0.
    out.form.channels = out.placed == 3 ? 3 : 4;
    out.form.channelBits = out.prec <= 8 ? 8 : 16;
    out.form.bitsPerPixel = out.form.channels * out.form.channelBits;
  }
  return QZ_SUCCESS;
}

// The whole image at full size, components 0 to 3.
int WholeLayout(const opj_image_t* img, Layout& out) {
  const uint32_t code[4] = {0, 1, 2, 3};
  return ComputeLayout(img, uint64_t(img->x1) - img->x0, uint64_t(img->y1) - img->y0, code,
                       std::min<uint32_t>(img->numcomps, 4), out);
}

// The area of the reference grid a load decodes, at its reduction, and the components it
// decodes (empty: all of them).
struct Area {
  uint64_t imageX0 = 0, imageY0 = 0, imageX1 = 0, imageY1 = 0;  // the image's own
  uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t reduce = 0;
  std::vector<uint32_t> components;
};

// Refuses images whose memory the codestream cannot plausibly stand for: the decoder's
// planes of the area and the bitmap of the part.
int CheckPlausible(const opj_image_t* img, const Area& area, const Layout& lay, uint64_t length) {
  uint64_t samples = 0;
  const uint32_t n = area.components.empty() ? img->numcomps : uint32_t(area.components.size());
  for (uint32_t k = 0; k < n; ++k) {
    const opj_image_comp_t& comp = img->comps[area.components.empty() ? k : area.components[k]];
    samples += filelib::SamplesOver(area.x0, area.x1, comp.dx, area.reduce) *
               filelib::SamplesOver(area.y0, area.y1, comp.dy, area.reduce);
    if (samples > (uint64_t(1) << 40)) return QZF_ERR_DECODE;
  }
  uint64_t bytes = samples * 4;
  uint64_t bpl = uint64_t(QzK_BytesPerLine(lay.width, lay.form.bitsPerPixel));
  bytes += bpl * uint64_t(lay.height);
  if (bytes > kMaxDecodeBytes) return QZ_ERR_OUT_OF_MEMORY;
  if (bytes > kFreeDecodeBytes && bytes / kMaxRatio > length) return QZF_ERR_DECODE;
  return QZ_SUCCESS;
}

void FillInfo(FILEINFO* info, const Layout& lay, const char* name) {
  std::memset(info, 0, sizeof *info);
  info->uStructSize = sizeof(FILEINFO);
  info->Format = QZF_FORMAT_J2K;
  info->Width = lay.width;
  info->Height = lay.height;
  info->BitsPerPixel = lay.form.bitsPerPixel;
  info->BytesPerLine = QzK_BytesPerLine(lay.width, lay.form.bitsPerPixel);
  info->Order = lay.form.channels == 1 ? QZK_ORDER_GRAY : QZK_ORDER_BGR;
  info->PageNumber = 1;
  info->TotalPages = 1;
  info->ViewPerspective = 1;
  info->SizeMem = int64_t(info->BytesPerLine) * lay.height;
  std::strncpy(info->Compression, "JPEG2000", sizeof info->Compression - 1);
  if (name) std::strncpy(info->Name, name, sizeof info->Name - 1);
}

// One component's way into a channel: clamp to its range, drop bits beyond 16, keep its
// two's complement pattern and left-align it in the channel.
struct Placement {
  const int32_t* data;
  uint32_t w, h, dx, dy;
  // A part of the image: its first column and row in the whole image at the reduction, the
  // index in the whole component of the first sample held, and the whole component's
  // samples. Pixel x takes sample (x0 + x) / dx of the whole component (its last beyond it).
  uint32_t x0 = 0, y0 = 0, bx = 0, by = 0, ww = 0, wh = 0;
  int32_t lo, hi;
  uint32_t down, mask, up;
  uint32_t offset;  // channel position in the pixel
};

// Whether pixel (x, y) of the part takes sample (x, y) of the held data.
inline bool OneToOne(const Placement& p) { return p.dx == 1 && p.dy == 1 && p.x0 == p.bx && p.y0 == p.by; }

// src[c]: the decoded image's component of placed channel c; the part starts at (x0, y0) of
// the whole image at the reduction of `area`.
int BuildPlacements(const opj_image_t* img, const Layout& lay, int32_t order, const uint32_t* src,
                    const Area& area, uint32_t x0, uint32_t y0, Placement* pl) {
  for (uint32_t c = 0; c < lay.placed; ++c) {
    const opj_image_comp_t& comp = img->comps[src[c]];
    if (!comp.data || comp.w == 0 || comp.h == 0) return QZF_ERR_DECODE;
    Placement& p = pl[c];
    p.data = comp.data;
    p.w = comp.w;
    p.h = comp.h;
    p.dx = comp.dx;
    p.dy = comp.dy;
    p.x0 = x0;
    p.y0 = y0;
    p.bx = uint32_t(filelib::SamplesOver(area.imageX0, area.x0, comp.dx, area.reduce));
    p.by = uint32_t(filelib::SamplesOver(area.imageY0, area.y0, comp.dy, area.reduce));
    p.ww = uint32_t(filelib::SamplesOver(area.imageX0, area.imageX1, comp.dx, area.reduce));
    p.wh = uint32_t(filelib::SamplesOver(area.imageY0, area.imageY1, comp.dy, area.reduce));
    if (p.ww == 0 || p.wh == 0 || p.bx >= p.ww || p.by >= p.wh) return QZF_ERR_DECODE;
    uint32_t prec = std::min<uint32_t>(comp.prec, 31);
    if (comp.sgnd) {
      p.lo = int32_t(-(int64_t(1) << (prec - 1)));
      p.hi = int32_t((int64_t(1) << (prec - 1)) - 1);
    } else {
      p.lo = 0;
      p.hi = int32_t((int64_t(1) << prec) - 1);
    }
    p.down = prec > 16 ? prec - 16 : 0;
    uint32_t kept = prec - p.down;
    p.mask = uint32_t((uint64_t(1) << kept) - 1);
    p.up = uint32_t(lay.form.channelBits) - kept;
    if (lay.form.channels == 1 || order == QZK_ORDER_RGB)
      p.offset = c;
    else
      p.offset = c < 3 ? 2 - c : 3;  // stored blue, green, red, fourth
  }
  return QZ_SUCCESS;
}

// The index in the held data of the sample that pixel i (column or row) of the part takes.
inline uint32_t HeldIndex(uint32_t i, uint32_t origin, uint32_t factor, uint32_t whole, uint32_t first,
                          uint32_t held) {
  uint32_t k = uint32_t((uint64_t(origin) + i) / factor);
  if (k >= whole) k = whole - 1;
  k = k > first ? k - first : 0;
  return k < held ? k : held - 1;
}

inline uint32_t SampleAt(const Placement& p, uint32_t x, const int32_t* row) {
  const uint32_t cx = HeldIndex(x, p.x0, p.dx, p.ww, p.bx, p.w);
  int32_t v = row[cx];
  v = v < p.lo ? p.lo : v > p.hi ? p.hi : v;
  v >>= p.down;
  return (uint32_t(v) & p.mask) << p.up;
}

void PlaceRow(const Layout& lay, const Placement* pl, uint32_t y, uint8_t* out) {
  const uint32_t width = uint32_t(lay.width);
  const uint32_t ch = uint32_t(lay.form.channels);
  for (uint32_t c = 0; c < lay.placed; ++c) {
    const Placement& p = pl[c];
    const uint32_t cy = HeldIndex(y, p.y0, p.dy, p.wh, p.by, p.h);
    const int32_t* row = p.data + size_t(cy) * p.w;
    if (lay.form.channelBits == 8 && p.dx == 1 && p.x0 == p.bx && p.w >= width && p.down == 0) {
      // The common case: a full-width component of at most 8 bits.
      uint8_t* o = out + p.offset;
      const int32_t lo = p.lo, hi = p.hi;
      const uint32_t mask = p.mask, up = p.up;
      for (uint32_t x = 0; x < width; ++x, o += ch) {
        int32_t v = row[x];
        v = v < lo ? lo : v > hi ? hi : v;
        *o = uint8_t((uint32_t(v) & mask) << up);
      }
    } else if (lay.form.channelBits == 8) {
      uint8_t* o = out + p.offset;
      for (uint32_t x = 0; x < width; ++x, o += ch) *o = uint8_t(SampleAt(p, x, row));
    } else if (lay.form.channelBits == 12) {
      // Two grey pixels in three bytes, most significant bits first.
      uint8_t* o = out;
      for (uint32_t x = 0; x < width; x += 2, o += 3) {
        uint32_t a = SampleAt(p, x, row);
        uint32_t b = x + 1 < width ? SampleAt(p, x + 1, row) : 0;
        o[0] = uint8_t(a >> 4);
        o[1] = uint8_t(((a & 15) << 4) | (b >> 8));
        if (x + 1 < width) o[2] = uint8_t(b);
      }
    } else {
      uint16_t* o = reinterpret_cast<uint16_t*>(out) + p.offset;
      for (uint32_t x = 0; x < width; ++x, o += ch) *o = uint16_t(SampleAt(p, x, row));
    }
  }
}

// Colour images whose components all cover the grid one to one and fit 8-bit channels:
// the common case by far. Such a row is written pixel by pixel in one pass, every channel
// of a pixel at once, instead of one strided pass per component.
bool Interleavable8(const Layout& lay, const Placement* pl) {
  if (lay.form.channelBits != 8 || lay.form.channels < 3 || lay.placed != uint32_t(lay.form.channels)) return false;
  for (uint32_t c = 0; c < lay.placed; ++c) {
    const Placement& p = pl[c];
    if (!OneToOne(p) || p.w < uint32_t(lay.width) || p.h < uint32_t(lay.height) || p.down != 0)
      return false;
  }
  return true;
}

// One channel's clamp and alignment, held in registers: the byte stores of the row may
// alias anything, so nothing the loop needs is read back from memory.
struct Channel8 {
  const int32_t* row;
  int32_t lo, hi;
  uint32_t mask, up;
  Channel8(const Placement& p, uint32_t y)
      : row(p.data + size_t(y) * p.w), lo(p.lo), hi(p.hi), mask(p.mask), up(p.up) {}
  uint8_t operator()(uint32_t x) const {
    int32_t v = row[x];
    v = v < lo ? lo : v > hi ? hi : v;
    return uint8_t((uint32_t(v) & mask) << up);
  }
};

// Stored blue, green, red(, fourth), or red, green, blue(, fourth) for an RGB request.
template <uint32_t CH, bool kRgb>
void PlaceRowInterleaved8(const Layout& lay, const Placement* pl, uint32_t y, uint8_t* out) {
  const Channel8 c0(pl[0], y), c1(pl[1], y), c2(pl[2], y), c3(pl[CH - 1], y);
  const uint32_t width = uint32_t(lay.width);
  for (uint32_t x = 0; x < width; ++x, out += CH) {
    const uint8_t v0 = c0(x), v1 = c1(x), v2 = c2(x);
    out[kRgb ? 0 : 2] = v0;
    out[1] = v1;
    out[kRgb ? 2 : 0] = v2;
    if (CH == 4) out[3] = c3(x);
  }
}

using PlaceFn = void (*)(const Layout&, const Placement*, uint32_t, uint8_t*);

#if defined(__x86_64__) || defined(__i386__)
// Unsigned 8-bit components, the usual case: saturating packs clamp to 0..255 exactly as
// the scalar loop does, and one byte shuffle interleaves four pixels at a time.
bool Plain8(const Layout& lay, const Placement* pl) {
  for (uint32_t c = 0; c < lay.placed; ++c)
    if (pl[c].lo != 0 || pl[c].hi != 255 || pl[c].mask != 255 || pl[c].up != 0) return false;
  return true;
}

template <uint32_t CH, bool kRgb>
__attribute__((target("ssse3"))) void PlaceRowPlain8(const Layout& lay, const Placement* pl, uint32_t y,
                                                     uint8_t* out) {
  const int32_t* r0 = pl[0].data + size_t(y) * pl[0].w;
  const int32_t* r1 = pl[1].data + size_t(y) * pl[1].w;
  const int32_t* r2 = pl[2].data + size_t(y) * pl[2].w;
  const int32_t* r3 = pl[CH - 1].data + size_t(y) * pl[CH - 1].w;
  // Packed bytes: component 0 in 0-3, 1 in 4-7, 2 in 8-11, 3 (or nothing) in 12-15.
  const __m128i order =
      CH == 4 ? (kRgb ? _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)
                      : _mm_setr_epi8(8, 4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15))
              : (kRgb ? _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1)
                      : _mm_setr_epi8(8, 4, 0, 9, 5, 1, 10, 6, 2, 11, 7, 3, -1, -1, -1, -1));
  const uint32_t width = uint32_t(lay.width);
  uint32_t x = 0;
  // Three-channel stores write 16 bytes for 12: stop while 16 fit in the row.
  const uint32_t room = CH == 4 ? 4 : 6;
  for (; x + room <= width; x += 4, out += 4 * CH) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + x));
    const __m128i d = CH == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3 + x)) : _mm_setzero_si128();
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, order));
  }
  for (; x < width; ++x, out += CH) {
    auto clamp = [](int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    out[kRgb ? 0 : 2] = clamp(r0[x]);
    out[1] = clamp(r1[x]);
    out[kRgb ? 2 : 0] = clamp(r2[x]);
    if (CH == 4) out[3] = clamp(r3[x]);
  }
}
#endif

PlaceFn ChoosePlacement(const Layout& lay, const Placement* pl, int32_t order) {
  if (!Interleavable8(lay, pl)) return PlaceRow;
  const bool rgb = order == QZK_ORDER_RGB;
#if defined(__x86_64__) || defined(__i386__)
  if (Plain8(lay, pl) && __builtin_cpu_supports("ssse3")) {
    if (lay.form.channels == 3) return rgb ? PlaceRowPlain8<3, true> : PlaceRowPlain8<3, false>;
    return rgb ? PlaceRowPlain8<4, true> : PlaceRowPlain8<4, false>;
  }
#endif
  if (lay.form.channels == 3) return rgb ? PlaceRowInterleaved8<3, true> : PlaceRowInterleaved8<3, false>;
  return rgb ? PlaceRowInterleaved8<4, true> : PlaceRowInterleaved8<4, false>;
}

// Placed rows of a plane are released in steps of this many rows.
constexpr int32_t kReleaseRows = 64;

// Whether the allocator gives a block's pages back to the system when it is freed (the
// block is a mapping of its own). A block in its heap keeps its pages for the next
// allocation: releasing them early would only make the next decode fault them in again.
bool FreedToSystem(const void* block) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !QZ_HAS_SANITIZER
  // glibc marks such a chunk in the size word before it.
  size_t head;
  std::memcpy(&head, static_cast<const uint8_t*>(block) - sizeof head, sizeof head);
  return (head & 2) != 0;
#else
  (void)block;
  return true;
#endif
}

// Planes of full-height components (a row of the bitmap reads one row of each) of 4 MiB
// and more that go back to the system when freed: smaller ones are not worth the calls.
bool PlanesWorthReleasing(const Layout& lay, const Placement* pl) {
  uint64_t bytes = 0;
  for (uint32_t c = 0; c < lay.placed; ++c) {
    if (!OneToOne(pl[c]) || pl[c].h < uint32_t(lay.height) || !FreedToSystem(pl[c].data)) return false;
    bytes += uint64_t(pl[c].w) * pl[c].h * sizeof(int32_t);
  }
  return bytes >= (uint64_t(4) << 20);
}

// Gives back the whole pages of rows [first, last) of every placed plane. The pages at the
// ends, which hold rows of other bands, stay; the freed ones read as zero if touched again.
void ReleasePlaneRows(const Layout& lay, const Placement* pl, int32_t first, int32_t last) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (uint32_t c = 0; c < lay.placed; ++c) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(pl[c].data + size_t(first) * pl[c].w);
    const uintptr_t to = reinterpret_cast<uintptr_t>(pl[c].data + size_t(last) * pl[c].w);
    const uintptr_t a = (from + page - 1) / page * page, b = to / page * page;
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
  }
}

struct LoadRequest {
  BITMAPHANDLE* bitmap;
  int32_t bitsPerPixel;
  int32_t order;
  uint32_t flags;
  QZ_LOADCALLBACK cb;
  void* user;
  FILEINFO* fileInfo;
  const char* name;
  int threads;  // 0: every core
  filelib::sWindow window;
};

// Hands every row of a finished bitmap to the load callback.
int DeliverRows(const LoadRequest& rq, BITMAPHANDLE* rows, FILEINFO* info) {
  if (!rq.cb) return QZ_SUCCESS;
  for (int32_t y = 0; y < rows->Height; ++y) {
    unsigned int f = QZF_ROW_DELIVERY;
    if (y == 0) f |= QZF_ROW_FIRST;
    if (y == rows->Height - 1) f |= QZF_ROW_LAST;
    int st = rq.cb(info, rq.bitmap, rows->pData + size_t(y) * size_t(rows->BytesPerLine), f, y, 1, rq.user);
    if (st != QZ_SUCCESS) return st;
  }
  return QZ_SUCCESS;
}

// Gives a bitmap of the natural form the requested bits per pixel and colour order.
int Reform(BITMAPHANDLE* bm, int32_t bitsPerPixel, int32_t order) {
  if (order == QZK_ORDER_GRAY && bm->Order != QZK_ORDER_GRAY) {
    int32_t depth = bm->BitsPerPixel > 32 ? 16 : 8;
    int st = QzK_BitmapToGrey(bm, depth);
    if (st != QZ_SUCCESS) return st;
  }
  if (bitsPerPixel != 0 && bitsPerPixel != bm->BitsPerPixel) {
    uint32_t f = (bitsPerPixel == 12 || bitsPerPixel == 16) ? QZK_CRF_ORDER_GRAY
                                                             : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
    int st = QzK_BitmapChangeBpp(bm, bm, sizeof(BITMAPHANDLE), bitsPerPixel, f, nullptr, nullptr, 0,
                                 nullptr, nullptr);
    if (st != QZ_SUCCESS) return st;
  }
  return QZ_SUCCESS;
}

// Holds the window against the main header (components, levels, the image's extent), sets
// the decoder's reduction, components and area, and gives the layout of the part, the
// area, the decoded image's component of each placed channel and the part's place in
// the whole image at the reduction.
int PlanDecode(Decoder& dec, const filelib::sWindow& w, Layout& lay, Area& area, uint32_t* src,
               filelib::sAxisPlan& px, filelib::sAxisPlan& py) {
  const opj_image_t* img = dec.image;
  const uint32_t numcomps = img->numcomps;
  for (uint32_t k = 0; k < w.componentCount; ++k)
    if (w.components[k] >= numcomps) return QZF_ERR_COMPONENT;
  uint32_t code[4];
  const uint32_t placed = std::min<uint32_t>(w.componentCount ? w.componentCount : numcomps, 4);
  for (uint32_t k = 0; k < placed; ++k) code[k] = w.componentCount ? w.components[k] : k;

  opj_codestream_info_v2_t* ci = opj_get_cstr_info(dec.codec);
  if (!ci || !ci->m_default_tile_info.tccp_info) {
    if (ci) opj_destroy_cstr_info(&ci);
    return QZF_ERR_DECODE;
  }
  bool tooFar = false;
  for (uint32_t k = 0; k < placed; ++k)
    tooFar = tooFar || w.reduce >= ci->m_default_tile_info.tccp_info[code[k]].numresolutions;
  const bool mct = ci->m_default_tile_info.mct != 0;
  opj_destroy_cstr_info(&ci);
  if (tooFar) return QZF_ERR_REDUCE;
  if (w.reduce != 0 && !opj_set_decoded_resolution_factor(dec.codec, w.reduce)) return QZF_ERR_REDUCE;

  // The decoder gives a subset without the inverse component transform; a subset that
  // names one of the transformed components is taken from a decode of them all, so that
  // it holds the components themselves.
  area.components.clear();
  bool subset = w.componentCount != 0;
  if (subset && mct && numcomps >= 3)
    for (uint32_t k = 0; k < placed; ++k) subset = subset && code[k] >= 3;
  for (uint32_t k = 0; k < placed; ++k) {
    if (!subset) {
      src[k] = code[k];
      continue;
    }
    // The decoder refuses a component named twice: each is decoded once and placed as often
    // as asked.
    auto at = std::find(area.components.begin(), area.components.end(), code[k]);
    src[k] = uint32_t(at - area.components.begin());
    if (at == area.components.end()) area.components.push_back(code[k]);
  }

  area.reduce = w.reduce;
  area.imageX0 = img->x0;
  area.imageY0 = img->y0;
  area.imageX1 = img->x1;
  area.imageY1 = img->y1;
  uint32_t dx[4], dy[4];
  for (uint32_t k = 0; k < placed; ++k) {
    dx[k] = img->comps[code[k]].dx;
    dy[k] = img->comps[code[k]].dy;
    if (dx[k] == 0 || dy[k] == 0) return QZF_ERR_DECODE;
  }
  int st = filelib::PlanAxis(img->x0, img->x1, w.region, w.x, w.width, w.reduce, dx, placed, px);
  if (st == QZ_SUCCESS) st = filelib::PlanAxis(img->y0, img->y1, w.region, w.y, w.height, w.reduce, dy, placed, py);
  if (st != QZ_SUCCESS) return st;
  area.x0 = px.areaLo;
  area.x1 = px.areaHi;
  area.y0 = py.areaLo;
  area.y1 = py.areaHi;
  st = ComputeLayout(img, px.count, py.count, code, placed, lay);
  if (st != QZ_SUCCESS) return st;

  if (!area.components.empty() &&
      !opj_set_decoded_components(dec.codec, uint32_t(area.components.size()), area.components.data(), OPJ_FALSE))
    return QZF_ERR_DECODE;
  const bool whole = area.x0 == img->x0 && area.y0 == img->y0 && area.x1 == img->x1 && area.y1 == img->y1;
  if (!whole) {
    if (area.x1 > 0x7FFFFFFF || area.y1 > 0x7FFFFFFF) return QZF_ERR_UNSUPPORTED;
    if (!opj_set_decode_area(dec.codec, dec.image, OPJ_INT32(area.x0), OPJ_INT32(area.y0), OPJ_INT32(area.x1),
                             OPJ_INT32(area.y1)))
      return QZF_ERR_DECODE;
  }
  return QZ_SUCCESS;
}

int Decode(Input& in, const LoadRequest& rq) {
  if (!rq.bitmap) return QZ_ERR_BAD_PARAMETER;
  const uint32_t store = rq.flags & QZF_LOAD_STORE;
  const uint32_t allocate = rq.flags & QZF_LOAD_ALLOCATE;
  if (store && !allocate && (!(rq.bitmap->Flags & QZK_BMF_ALLOCATED) || !rq.bitmap->pData))
    return QZ_ERR_BAD_PARAMETER;

  Decoder dec;
  int st = ReadHeader(in, dec, &rq.window, rq.threads);
  if (st != QZ_SUCCESS) return st;
  Layout lay;
  Area area;
  uint32_t src[4] = {};
  filelib::sAxisPlan px, py;
  st = PlanDecode(dec, rq.window, lay, area, src, px, py);
  if (st != QZ_SUCCESS) return st;
  st = CheckPlausible(dec.image, area, lay, in.real);
  if (st != QZ_SUCCESS) return st;

  if (!opj_decode(dec.codec, in.stream, dec.image) || !opj_end_decompress(dec.codec, in.stream))
    return dec.tooFewLevels ? QZF_ERR_REDUCE : QZF_ERR_DECODE;
  // The codec's threads end with it, before the placement starts threads of its own.
  opj_destroy_codec(dec.codec);
  dec.codec = nullptr;
  for (uint32_t c = 0; c < lay.placed; ++c)
    if (src[c] >= dec.image->numcomps || dec.image->comps[src[c]].factor != area.reduce) return QZF_ERR_DECODE;

  Placement pl[4];
  st = BuildPlacements(dec.image, lay, rq.order, src, area, px.first, py.first, pl);
  if (st != QZ_SUCCESS) return st;

  // Decode straight into the caller's bitmap when it is to be allocated and kept as is.
  BITMAPHANDLE temp;
  std::memset(&temp, 0, sizeof temp);
  const bool direct = store && allocate;
  BITMAPHANDLE* bm = direct ? rq.bitmap : &temp;
  int32_t order = lay.form.channels == 1 ? QZK_ORDER_GRAY
                  : rq.order == QZK_ORDER_RGB ? QZK_ORDER_RGB
                                              : QZK_ORDER_BGR;
  if (direct) std::memset(bm, 0, sizeof *bm);
  const PlaceFn place = ChoosePlacement(lay, pl, rq.order);
  // The interleaving placements write every byte of every pixel, and the row padding is
  // cleared below: the pixels need not be cleared first, so they may take the pages of the
  // last image of their size as they stand.
  const bool whole = place != PlaceRow;
  st = whole ? kernel::AllocateBitmapUncleared(bm, lay.width, lay.height, lay.form.bitsPerPixel, order)
             : QzK_BitmapAllocate(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, lay.width, lay.height,
                                  lay.form.bitsPerPixel, order, nullptr, 1, nullptr, 0);
  if (st != QZ_SUCCESS) return st;
  const size_t used = size_t(lay.width) * size_t(lay.form.bitsPerPixel / 8);
  const size_t padding = whole ? size_t(bm->BytesPerLine) - used : 0;
  if (lay.form.channels == 1) {
    bm->LowBit = lay.form.channelBits - int32_t(std::min<uint32_t>(dec.image->comps[src[0]].prec, 16));
    bm->HighBit = lay.form.channelBits - 1;
    if (lay.signedGrey) bm->Flags |= QZK_BMF_SIGNED;
  } else {
    bm->LowBit = 0;
    bm->HighBit = lay.form.channelBits - 1;
  }
  // Rows of large planes are given back to the system as soon as they are placed, so that
  // the bitmap fills while the planes empty instead of the two standing side by side.
  const bool release = PlanesWorthReleasing(lay, pl);
  filelib::RunInBands(lay.width, lay.height, dec.threads, [&](int32_t first, int32_t last) {
    int32_t released = first;
    for (int32_t y = first; y < last; ++y) {
      uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
      place(lay, pl, uint32_t(y), row);
      if (padding) std::memset(row + used, 0, padding);
      if (release && (y + 1 - released >= kReleaseRows || y + 1 == last)) {
        ReleasePlaneRows(lay, pl, released, y + 1);
        released = y + 1;
      }
    }
  });
  // OpenJPEG's planes are no longer needed; free them before any conversion.
  opj_image_destroy(dec.image);
  dec.image = nullptr;

  st = Reform(bm, rq.bitsPerPixel, rq.order);

  FILEINFO local;
  FILEINFO* info = rq.fileInfo;
  if (!info) {
    FillInfo(&local, lay, rq.name);
    local.BitsPerPixel = bm->BitsPerPixel;
    local.BytesPerLine = bm->BytesPerLine;
    local.Order = bm->Order;
    info = &local;
  }
  if (st == QZ_SUCCESS && store && !allocate) {
    // Copy into the caller's bitmap, which must have the decoded form.
    BITMAPHANDLE* dst = rq.bitmap;
    if (dst->BitsPerPixel != bm->BitsPerPixel) {
      st = QZ_ERR_BAD_PARAMETER;
    } else {
      int32_t rows = std::min(dst->Height, bm->Height);
      size_t bytes = size_t(std::min(dst->BytesPerLine, bm->BytesPerLine));
      for (int32_t y = 0; y < rows; ++y)
        std::memcpy(dst->pData + size_t(y) * size_t(dst->BytesPerLine),
                    bm->pData + size_t(y) * size_t(bm->BytesPerLine), bytes);
      dst->Flags = (dst->Flags & ~QZK_BMF_SIGNED) | (bm->Flags & QZK_BMF_SIGNED);
      dst->LowBit = bm->LowBit;
      dst->HighBit = bm->HighBit;
    }
  }
  if (st == QZ_SUCCESS) st = DeliverRows(rq, bm, info);
  if (!direct) {
    QzK_BitmapFree(&temp);
  } else if (st != QZ_SUCCESS) {
    QzK_BitmapFree(rq.bitmap);
  }
  return st;
}

int Info(Input& in, FILEINFO* info, const char* name) {
  Decoder dec;
  int st = ReadHeader(in, dec);
  if (st != QZ_SUCCESS) return st;
  Layout lay;
  st = WholeLayout(dec.image, lay);
  if (st != QZ_SUCCESS) return st;
  FillInfo(info, lay, name);
  return QZ_SUCCESS;
}


}  // namespace
}  // namespace qz

using namespace qz;

extern "C" {

namespace {
thread_local uint64_t tLoads = 0;

// A load that succeeds leaves no message behind.
int KeepMessageOnFailure(int status) {
  if (status == QZ_SUCCESS) t_message[0] = 0;
  return status;
}
}

QZK_API uint64_t QzF_LoadCount(void) { return tLoads; }

QZK_API const char* QzF_LastMessage(void) { return t_message; }
QZK_API void QzF_ClearLastMessage(void) { t_message[0] = 0; }

QZK_API int QzF_LoadFile(const char* name, BITMAPHANDLE* bitmap, uint32_t structSize, int32_t bitsPerPixel,
                         int32_t order, uint32_t flags, QZ_LOADCALLBACK cb, void* user,
                         LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  ++tLoads;
  t_message[0] = 0;
  // Of the load options the threads and the decode request apply: a codestream has one page.
  const int threads = loadOptions ? loadOptions->Threads : 0;
  if (!bitmap || !name || threads < 0) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  LoadRequest rq{bitmap, bitsPerPixel, order, flags, cb, user, fileInfo, name, threads, {}};
  int st = filelib::WindowOf(loadOptions, t_reduce, t_layers, rq.window);
  if (st != QZ_SUCCESS) return st;
  Input in;
  st = OpenFileInput(name, in);
  if (st != QZ_SUCCESS) return st;
  return KeepMessageOnFailure(Decode(in, rq));
}

QZK_API int QzF_LoadMemory(const uint8_t* buffer, BITMAPHANDLE* bitmap, uint32_t structSize,
                           int32_t bitsPerPixel, int32_t order, uint32_t flags, QZ_LOADCALLBACK cb,
                           void* user, uint64_t bufferSize, LOADFILEOPTION* loadOptions,
                           FILEINFO* fileInfo) {
  ++tLoads;
  t_message[0] = 0;
  const int threads = loadOptions ? loadOptions->Threads : 0;
  if (!bitmap || !buffer || threads < 0) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  LoadRequest rq{bitmap, bitsPerPixel, order, flags, cb, user, fileInfo, nullptr, threads, {}};
  int st = filelib::WindowOf(loadOptions, t_reduce, t_layers, rq.window);
  if (st != QZ_SUCCESS) return st;
  Input in;
  st = OpenMemoryInput(buffer, bufferSize, in);
  if (st != QZ_SUCCESS) return st;
  return KeepMessageOnFailure(Decode(in, rq));
}

QZK_API int QzF_FileInfo(const char* name, FILEINFO* info, uint32_t structSize, uint32_t flags,
                         LOADFILEOPTION* loadOptions) {
  (void)flags;
  (void)loadOptions;
  if (!info || !name) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(FILEINFO)) return QZ_ERR_STRUCT_SIZE;
  Input in;
  int st = OpenFileInput(name, in);
  if (st != QZ_SUCCESS) return st;
  return Info(in, info, name);
}

QZK_API int QzF_FileInfoMemory(const uint8_t* buffer, uint64_t bufferSize, FILEINFO* info,
                               uint32_t structSize, uint32_t flags) {
  (void)flags;
  if (!info || !buffer) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(FILEINFO)) return QZ_ERR_STRUCT_SIZE;
  Input in;
  int st = OpenMemoryInput(buffer, bufferSize, in);
  if (st != QZ_SUCCESS) return st;
  return Info(in, info, nullptr);
}

QZK_API int QzF_GetSettings(int32_t format, int32_t* reduce, int32_t* layers) {
  if (format != QZF_FORMAT_J2K) return QZ_ERR_BAD_PARAMETER;
  if (reduce) *reduce = t_reduce;
  if (layers) *layers = t_layers;
  return QZ_SUCCESS;
}

QZK_API int QzF_SetSettings(int32_t format, int32_t reduce, int32_t layers) {
  if (format != QZF_FORMAT_J2K) return QZ_ERR_BAD_PARAMETER;
  if (reduce < 0 || reduce > 32 || layers < 0) return QZ_ERR_BAD_PARAMETER;
  t_reduce = reduce;
  t_layers = layers;
  return QZ_SUCCESS;
}

QZK_API int QzF_SetThreads(int32_t threads) {
  if (threads < 0 || threads > 256) return QZ_ERR_BAD_PARAMETER;
  filelib::t_threads = threads;
  return QZ_SUCCESS;
}

QZK_API int32_t QzF_GetThreads(void) { return filelib::t_threads; }

QZK_API int QzF_ReadComment(const char* name, int32_t index, unsigned char* buffer, uint32_t size,
                            LOADFILEOPTION* loadOptions) {
  (void)loadOptions;
  if (!name || index < 0) return QZ_ERR_BAD_PARAMETER;
  Input in;
  int st = OpenFileInput(name, in);
  if (st != QZ_SUCCESS) return st;
  // Walk the main header's marker segments up to the first tile-part.
  if (QzK_Seek(in.fd, 2, QZK_SEEK_SET) != 2) return QZ_ERR_READ_FAILED;
  uint64_t pos = 2;
  int32_t seen = 0;
  for (;;) {
    uint8_t m[4];
    if (pos + 4 > in.real || !KernelReadAll(in.fd, m, 4)) return QZF_ERR_DECODE;
    if (m[0] != 0xFF) return QZF_ERR_DECODE;
    if (m[1] == 0x90 || m[1] == 0xD9) return QZ_ERR_BAD_PARAMETER;  // no such comment
    uint32_t len = (uint32_t(m[2]) << 8) | m[3];
    if (len < 2 || pos + 2 + len > in.real) return QZF_ERR_DECODE;
    if (m[1] == 0x64) {
      if (len < 4) return QZF_ERR_DECODE;
      if (seen++ == index) {
        uint32_t dataLen = len - 4;
        if (!buffer) return int(dataLen);
        if (size < dataLen) return QZF_ERR_NO_ROOM;
        uint8_t rcom[2];
        if (!KernelReadAll(in.fd, rcom, 2) || (dataLen && !KernelReadAll(in.fd, buffer, dataLen))) return QZ_ERR_READ_FAILED;
        return int(dataLen);
      }
    }
    pos += 2 + len;
    if (QzK_Seek(in.fd, int64_t(pos), QZK_SEEK_SET) != int64_t(pos)) return QZ_ERR_READ_FAILED;
  }
}

QZK_API int QzF_EnumDimensions(const char* name, QZ_DIMENSIONCALLBACK cb, void* user, uint32_t flags) {
  (void)flags;
  if (!name || !cb) return QZ_ERR_BAD_PARAMETER;
  Input in;
  int st = OpenFileInput(name, in);
  if (st != QZ_SUCCESS) return st;
  Decoder dec;
  st = ReadHeader(in, dec);
  if (st != QZ_SUCCESS) return st;
  Layout lay;
  st = WholeLayout(dec.image, lay);
  if (st != QZ_SUCCESS) return st;
  int32_t levels = 0;
  opj_codestream_info_v2_t* ci = opj_get_cstr_info(dec.codec);
  if (ci) {
    if (ci->m_default_tile_info.tccp_info) levels = int32_t(ci->m_default_tile_info.tccp_info[0].numresolutions);
    opj_destroy_cstr_info(&ci);
  }
  const int32_t values[4] = {lay.width, lay.height, int32_t(dec.image->numcomps), levels};
  for (int32_t i = 0; i < 4; ++i) {
    st = cb(i, values[i], user);
    if (st != QZ_SUCCESS) return st;
  }
  return QZ_SUCCESS;
}

}  // extern "C"
