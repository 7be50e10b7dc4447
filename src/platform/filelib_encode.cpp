// filelib_encode.cpp - codestream encoding on OpenJPEG straight into a caller's memory block
// or out through a caller's output.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "platform/filelib_private.h"
#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {
namespace {

// The encoder's output. Memory form: written straight into the caller's block while it
// has room; a codestream that outgrows it goes on in a growing block of our own, only so
// that its size is known for the caller's next attempt. Stream form: handed to the
// caller's output as it is produced, nothing kept.
struct Sink {
  uint8_t* room = nullptr;  // the caller's block
  uint64_t roomSize = 0;
  uint8_t* grown = nullptr;  // our block, once the caller's is too small
  // Size in bytes of the grown block; it says nothing about roomSize, which stays as the caller
  // gave it.
  uint64_t capacity = 0;
  const QZF_OUTPUT* output = nullptr;
  uint64_t outputPos = 0;  // where the output stands
  // High-water mark of the bytes written. It never shrinks when pos moves back, so at the end it
  // is the length of the codestream.
  uint64_t size = 0;
  // Where the next write goes. Skips and seeks change it alone, and it may lie below size or
  // beyond it.
  uint64_t pos = 0;
  bool failed = false;  // out of memory
  int status = QZ_SUCCESS;       // the output's first failure

  // With no block the room counts as 0, so the first bytes written already go to the grown block
  // and the call merely measures.
  Sink(uint8_t* dst, uint64_t dstSize) : room(dst), roomSize(dst ? dstSize : 0) {}
  explicit Sink(const QZF_OUTPUT* out) : output(out) {}
  // The destructor frees grown, so a copy would free the same block twice.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { QZ_FREE(grown); }

  bool Overflowed() const { return grown != nullptr; }
  uint8_t* Data() { return grown ? grown : room; }

  // Makes Data() good for `need` bytes, counted from the start of the codestream. Once grown is
  // set, the caller's block is not written again, and Data() may change with each call, so fetch
  // it afterwards.
  bool Reserve(uint64_t need) {
    if (!grown && need <= roomSize) return true;
    if (grown && need <= capacity) return true;
    // Doubling keeps the number of reallocations low. With a room of 1000 and a need of 1500 the
    // block gets 65536 bytes; a later need of 70000 makes it 131072.
    uint64_t cap = std::max<uint64_t>({need, capacity * 2, roomSize * 2, 64 * 1024});
    // The result is held in p first: if the allocation fails, grown keeps its old value for the
    // destructor to free.
    void* p = QZ_REALLOC(grown, size_t(cap));
    if (!p) {
      failed = true;
      return false;
    }
    // Only the move out of the caller's block needs this copy, as reallocation carries the bytes
    // of a grown block along. It has to run before grown is set, since that is what tells the two
    // cases apart.
    if (!grown && size) std::memcpy(p, room, size_t(size));
    grown = static_cast<uint8_t*>(p);
    capacity = cap;
    return true;
  }

  bool Pass(const void* buffer, uint64_t count) {
    // The first failure sticks: the encoder may call again, but the output is not touched any more
    // and its status is kept for Encode to return.
    if (status != QZ_SUCCESS) return false;
    // Skips and seeks only move pos; the output is asked to seek here, when bytes really have to
    // land elsewhere. As outputPos starts at 0, the caller's output must stand at its position 0
    // at the beginning.
    if (pos != outputPos) {
      status = output->seek(pos, output->user);
      if (status != QZ_SUCCESS) return false;
      outputPos = pos;
    }
    status = output->write(static_cast<const uint8_t*>(buffer), count, output->user);
    if (status != QZ_SUCCESS) return false;
    outputPos += count;
    return true;
  }
};

// Write callback for OpenJPEG, which takes a count of -1 as failure. The cause stays in the sink,
// in failed or status, because the library passes on no more than a false.
OPJ_SIZE_T SinkWrite(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->output) {
    if (!s->Pass(buffer, count)) return OPJ_SIZE_T(-1);
  } else {
    if (!s->Reserve(s->pos + count)) return OPJ_SIZE_T(-1);
    uint8_t* data = s->Data();
    // A skip or seek may have left a gap past the end. With size 100 and pos 120, bytes 100 to 119
    // are zeroed, so that no stale memory shows up in the codestream.
    if (s->pos > s->size) std::memset(data + s->size, 0, size_t(s->pos - s->size));
    std::memcpy(data + s->pos, buffer, count);
  }
  s->pos += count;
  s->size = std::max(s->size, s->pos);
  return count;
}

OPJ_OFF_T SinkSkip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<Sink*>(user);
  // A move to before the start is refused: from pos 10, a count of -20 gives -1 and leaves pos
  // alone.
  if (count < 0 && uint64_t(-count) > s->pos) return -1;
  s->pos = uint64_t(int64_t(s->pos) + count);
  return count;
}

OPJ_BOOL SinkSeek(OPJ_OFF_T pos, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (pos < 0) return OPJ_FALSE;
  s->pos = uint64_t(pos);
  return OPJ_TRUE;
}

// Owns what one encoding allocates, so that Encode can return from any step without cleaning up.
// Members not yet set are null and are passed over.
struct Encoder {
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  opj_stream_t* stream = nullptr;
  BITMAPHANDLE converted{};
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    if (stream) opj_stream_destroy(stream);
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    // The flag is set only if a conversion allocated pixels; the caller's own bitmap is never held
    // here, so it is never freed.
    if (converted.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&converted);
  }
};

// How the bitmap's channels become components.
enum class Source { Grey8, Indices, Palette, Grey12, Grey16, Colour8, Colour16 };

// MakePlan's decision: source and sgnd steer how FillRow reads the pixels, while components, prec
// and sgnd describe the image to the encoder.
struct Plan {
  Source source;
  uint32_t components;
  uint32_t prec;
  bool sgnd;
};

bool IsGreyBitmap(const BITMAPHANDLE* bm) {
  return bm->Order == QZK_ORDER_GRAY || !bm->pPalette || QzK_IsGreyPalette(bm->pPalette, bm->nColors) == 1;
}

// Chooses by bit depth, and for 8 bits by palette too. Only grey sources can be signed; the signed
// flag is ignored for colour and palette bitmaps. An unlisted depth is refused before anything is
// allocated for the image.
int MakePlan(const BITMAPHANDLE* bm, uint32_t flags, const SAVEFILEOPTION* opts, Plan& plan) {
  const bool sgnd = (bm->Flags & QZK_BMF_SIGNED) != 0;
  switch (bm->BitsPerPixel) {
    case 8: {
      // Keeping the indices wins over the flag that expands the palette. Without either, a colour
      // palette bitmap is still stored as bare indices in one component.
      const bool keepIndices = opts && (opts->Flags & QZK_SAVEOPT_KEEP_INDICES);
      if (IsGreyBitmap(bm))
        plan = {Source::Grey8, 1, 8, sgnd};
      else if ((flags & QZF_SAVE_EXPAND_PALETTE) && !keepIndices)
        plan = {Source::Palette, 3, 8, false};
      else
        plan = {Source::Indices, 1, 8, false};
      return QZ_SUCCESS;
    }
    case 12: plan = {Source::Grey12, 1, 12, sgnd}; return QZ_SUCCESS;
    case 16: plan = {Source::Grey16, 1, 16, sgnd}; return QZ_SUCCESS;
    case 24: plan = {Source::Colour8, 3, 8, false}; return QZ_SUCCESS;
    case 32: plan = {Source::Colour8, 4, 8, false}; return QZ_SUCCESS;
    case 48: plan = {Source::Colour16, 3, 16, false}; return QZ_SUCCESS;
    case 64: plan = {Source::Colour16, 4, 16, false}; return QZ_SUCCESS;
    default: return QZF_ERR_UNSUPPORTED;
  }
}

// Flips the sign bit and subtracts its weight. For 12 bits m is 2048: 0xFFF becomes 2047 - 2048 =
// -1, and 0x7FF becomes 4095 - 2048 = 2047.
inline int32_t SignExtend(uint32_t v, uint32_t bits) {
  uint32_t m = uint32_t(1) << (bits - 1);
  v &= (m << 1) - 1;
  return int32_t(v ^ m) - int32_t(m);
}

// Copies row y of the bitmap into the components.
void FillRow(const BITMAPHANDLE* bm, const Plan& plan, opj_image_t* img, uint32_t y) {
  const uint8_t* row = bm->pData + size_t(y) * size_t(bm->BytesPerLine);
  const uint32_t w = uint32_t(bm->Width);
  // Component planes are packed at w samples a row, whereas bitmap rows are BytesPerLine apart.
  // Rows therefore never overlap in the planes, and several threads can fill different ones at
  // once.
  const size_t base = size_t(y) * w;
  int32_t* c0 = img->comps[0].data + base;
  switch (plan.source) {
    case Source::Grey8:
      for (uint32_t x = 0; x < w; ++x) c0[x] = plan.sgnd ? int32_t(int8_t(row[x])) : int32_t(row[x]);
      break;
    case Source::Indices:
      for (uint32_t x = 0; x < w; ++x) c0[x] = row[x];
      break;
    case Source::Palette: {
      int32_t* c1 = img->comps[1].data + base;
      int32_t* c2 = img->comps[2].data + base;
      for (uint32_t x = 0; x < w; ++x) {
        RGBQUAD q{0, 0, 0, 0};
        // An index beyond the palette gives black instead of a read past its end.
        if (int32_t(row[x]) < bm->nColors) q = bm->pPalette[row[x]];
        c0[x] = q.rgbRed;
        c1[x] = q.rgbGreen;
        c2[x] = q.rgbBlue;
      }
      break;
    }
    case Source::Grey12:
      for (uint32_t x = 0; x < w; ++x) {
        // Two pixels share three bytes, high bits first: bytes 12 34 56 (hex) hold 0x123 for the
        // even pixel and 0x456 for the odd one.
        const uint8_t* b = row + size_t(x / 2) * 3;
        uint32_t v = (x & 1) ? (uint32_t(b[1] & 15) << 8) | b[2] : (uint32_t(b[0]) << 4) | (b[1] >> 4);
        c0[x] = plan.sgnd ? SignExtend(v, 12) : int32_t(v);
      }
      break;
    case Source::Grey16: {
      const uint16_t* r16 = reinterpret_cast<const uint16_t*>(row);
      for (uint32_t x = 0; x < w; ++x)
        c0[x] = plan.sgnd ? int32_t(int16_t(r16[x])) : int32_t(r16[x]);
      break;
    }
    case Source::Colour8:
    case Source::Colour16: {
      const uint32_t n = plan.components;
      const bool rgb = bm->Order == QZK_ORDER_RGB;
      for (uint32_t c = 0; c < n; ++c) {
        int32_t* out = img->comps[c].data + base;
        // In a BGR bitmap component 0, red, is read at offset 2 and component 2, blue, at offset
        // 0. The fourth channel is at offset 3 in either order.
        const uint32_t at = (rgb || c == 3) ? c : 2 - c;  // component c is logical channel c
        if (plan.source == Source::Colour8) {
          const uint8_t* p = row + at;
          for (uint32_t x = 0; x < w; ++x, p += n) out[x] = *p;
        } else {
          const uint16_t* p = reinterpret_cast<const uint16_t*>(row) + at;
          for (uint32_t x = 0; x < w; ++x, p += n) out[x] = *p;
        }
      }
      break;
    }
  }
}

// Converts the depth if asked, copies the pixels into planes, then sets up the codec and runs it
// into the sink. A codestream that outgrows the caller's block still counts as success here; the
// caller of Encode has to look at Overflowed().
int Encode(Sink& sink, BITMAPHANDLE* bm, int32_t bitsPerPixel, int32_t quality, uint32_t flags,
           QZ_SAVECALLBACK cb, void* user, const SAVEFILEOPTION* opts) {
  Encoder enc;
  // A depth of 0 keeps the bitmap's own. After a conversion bm points at the converted copy, so
  // the plan, the callback and the row copying all use that one.
  if (bitsPerPixel != 0 && bitsPerPixel != bm->BitsPerPixel) {
    uint32_t f = (bitsPerPixel == 12 || bitsPerPixel == 16) ? QZK_CRF_ORDER_GRAY
                                                             : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
    int st = QzK_BitmapChangeBpp(bm, &enc.converted, sizeof(BITMAPHANDLE), bitsPerPixel, f, nullptr, nullptr,
                                 0, nullptr, nullptr);
    if (st != QZ_SUCCESS) return st;
    bm = &enc.converted;
  }
  Plan plan;
  int st = MakePlan(bm, flags, opts, plan);
  if (st != QZ_SUCCESS) return st;

  const uint32_t w = uint32_t(bm->Width), h = uint32_t(bm->Height);
  opj_image_cmptparm_t parms[4];
  std::memset(parms, 0, sizeof parms);
  for (uint32_t c = 0; c < plan.components; ++c) {
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = w;
    parms[c].h = h;
    parms[c].prec = plan.prec;
    parms[c].sgnd = plan.sgnd ? 1 : 0;
  }
  OPJ_COLOR_SPACE space = plan.components >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
  // Every sample is written below, so the planes are not cleared first.
  enc.image = opj_image_tile_create(plan.components, parms, space);
  if (!enc.image) return QZ_ERR_OUT_OF_MEMORY;
  // The planes are attached one by one; if one allocation fails, destroying the image releases
  // those already attached.
  for (uint32_t c = 0; c < plan.components; ++c) {
    enc.image->comps[c].data = static_cast<OPJ_INT32*>(opj_image_data_alloc(size_t(w) * h * sizeof(OPJ_INT32)));
    if (!enc.image->comps[c].data) return QZ_ERR_OUT_OF_MEMORY;
  }
  // The image area on the reference grid, with exclusive ends. It must be set before
  // opj_setup_encoder, which reads it.
  enc.image->x0 = 0;
  enc.image->y0 = 0;
  enc.image->x1 = w;
  enc.image->y1 = h;
  const int threads = filelib::CodingThreads(uint64_t(w) * h * plan.components, opts ? opts->Threads : 0);

  if (cb) {
    // The callback sees the rows in order, each before it is coded.
    for (uint32_t y = 0; y < h; ++y) {
      // A status other than success stops the save and is returned as it is. All rows pass through
      // here before coding starts, so a callback that stops it leaves the sink without a byte.
      st = cb(bm, bm->pData + size_t(y) * size_t(bm->BytesPerLine), y, 1, user);
      if (st != QZ_SUCCESS) return st;
      FillRow(bm, plan, enc.image, y);
    }
  } else {
    filelib::RunInBands(int32_t(w), int32_t(h), threads, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y < last; ++y) FillRow(bm, plan, enc.image, uint32_t(y));
    });
  }

  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  // Zero passes, as in the default options, means one layer.
  int layers = opts ? std::clamp(opts->Passes, 1, 20) : 1;
  params.tcp_numlayers = layers;
  params.cp_disto_alloc = 1;
  // Quality layers: each earlier layer at twice the ratio of the next; the last one is the
  // requested ratio (0: lossless).
  float last = quality > 0 ? float(quality) : 0.0f;
  // For quality 10 and three layers the rates are 40, 20 and 10; for lossless they are 4, 2 and 0.
  float step = quality > 0 ? float(quality) : 1.0f;
  for (int i = 0; i < layers; ++i)
    params.tcp_rates[i] = i == layers - 1 ? last : step * float(1 << std::min(layers - 1 - i, 20));
  // Lossy coding uses the irreversible wavelet; lossless needs the reversible one to restore each
  // sample exactly.
  params.irreversible = quality > 0 ? 1 : 0;
  // The colour transform mixes the first three components only; a fourth is coded as it is.
  params.tcp_mct = plan.components >= 3 ? 1 : 0;
  // Resolutions are dropped until the shorter side still has a sample at the lowest one: for 20 by
  // 100 pixels, 20 >> 5 is 0 but 20 >> 4 is 1, so 5 remain.
  int res = 6;
  while (res > 1 && ((w >> (res - 1)) == 0 || (h >> (res - 1)) == 0)) --res;
  params.numresolution = res;

  enc.codec = opj_create_compress(OPJ_CODEC_J2K);
  if (!enc.codec) return QZ_ERR_OUT_OF_MEMORY;
  filelib::SilenceCodec(enc.codec);
  if (!opj_setup_encoder(enc.codec, &params, enc.image)) return QZF_ERR_ENCODE;
  // One thread is this one: a pool of one would add a thread that works while this waits.
  opj_codec_set_threads(enc.codec, threads > 1 ? threads : 0);

  // The stream's buffer need not exceed the raw image: a small image's codestream passes
  // through a small one (at least 64 KiB), a large one's through the codec's usual 1 MiB.
  const uint64_t raw = uint64_t(w) * h * plan.components * ((plan.prec + 7) / 8);
  const OPJ_SIZE_T chunk = OPJ_SIZE_T(std::clamp<uint64_t>(raw, 64 << 10, OPJ_J2K_STREAM_CHUNK_SIZE));
  enc.stream = opj_stream_create(chunk, OPJ_FALSE);
  if (!enc.stream) return QZ_ERR_OUT_OF_MEMORY;
  // No free function is given: the sink belongs to the caller of Encode and outlives the stream.
  opj_stream_set_user_data(enc.stream, &sink, nullptr);
  opj_stream_set_write_function(enc.stream, SinkWrite);
  opj_stream_set_skip_function(enc.stream, SinkSkip);
  opj_stream_set_seek_function(enc.stream, SinkSeek);
  bool ok = opj_start_compress(enc.codec, enc.image, enc.stream) && opj_encode(enc.codec, enc.stream) &&
            opj_end_compress(enc.codec, enc.stream);
  // The sink's own reasons come first, since the codec would turn both into a plain encoding
  // error.
  if (sink.failed) return QZ_ERR_OUT_OF_MEMORY;
  if (sink.status != QZ_SUCCESS) return sink.status;
  return ok ? QZ_SUCCESS : QZF_ERR_ENCODE;
}

}  // namespace
}  // namespace qz

using namespace qz;

extern "C" {

namespace {

int CheckSave(const BITMAPHANDLE* bitmap, int32_t format, int32_t quality, const SAVEFILEOPTION* saveOptions) {
  if (!bitmap || quality < 0) return QZ_ERR_BAD_PARAMETER;
  if (format != QZF_FORMAT_J2K) return QZF_ERR_FORMAT;
  if (!bitmap->pData || bitmap->Width <= 0 || bitmap->Height <= 0) return QZ_ERR_BAD_PARAMETER;
  // The sizes must match exactly, so that no option is read beyond the caller's structure.
  if (saveOptions && saveOptions->uStructSize != sizeof(SAVEFILEOPTION)) return QZ_ERR_STRUCT_SIZE;
  if (saveOptions && saveOptions->Threads < 0) return QZ_ERR_BAD_PARAMETER;
  return QZ_SUCCESS;
}

}  // namespace

// With a null dst and a room of 0 this measures: it returns QZF_ERR_NO_ROOM and the size needed in
// *written. A block too small does the same and may already hold the first part of the codestream.
// After any other failure *written is 0.
QZK_API int QzF_SaveMemory(uint8_t* dst, uint64_t room, uint64_t* written, BITMAPHANDLE* bitmap,
                           int32_t format, int32_t bitsPerPixel, int32_t quality, uint32_t flags,
                           QZ_SAVECALLBACK cb, void* reserved, void* user, SAVEFILEOPTION* saveOptions) {
  (void)reserved;
  if (written) *written = 0;
  if (!written || (!dst && room > 0)) return QZ_ERR_BAD_PARAMETER;
  int st = CheckSave(bitmap, format, quality, saveOptions);
  if (st != QZ_SUCCESS) return st;
  Sink sink(dst, room);
  st = Encode(sink, bitmap, bitsPerPixel, quality, flags, cb, user, saveOptions);
  if (st != QZ_SUCCESS) return st;
  *written = sink.size;
  return sink.Overflowed() ? QZF_ERR_NO_ROOM : QZ_SUCCESS;
}

QZK_API int QzF_SaveStream(const QZF_OUTPUT* output, uint64_t* written, BITMAPHANDLE* bitmap, int32_t format,
                           int32_t bitsPerPixel, int32_t quality, uint32_t flags, QZ_SAVECALLBACK cb,
                           void* reserved, void* user, SAVEFILEOPTION* saveOptions) {
  (void)reserved;
  if (written) *written = 0;
  if (!written || !output || !output->write || !output->seek) return QZ_ERR_BAD_PARAMETER;
  int st = CheckSave(bitmap, format, quality, saveOptions);
  if (st != QZ_SUCCESS) return st;
  Sink sink(output);
  // The size is reported on failure too: it is how far the output had been written, and those
  // bytes are not taken back.
  st = Encode(sink, bitmap, bitsPerPixel, quality, flags, cb, user, saveOptions);
  *written = sink.size;
  return st;
}

QZK_API int QzF_GetDefaultSaveOptions(SAVEFILEOPTION* options, uint32_t structSize) {
  if (!options) return QZ_ERR_BAD_PARAMETER;
  // Checked before the clearing below, which would otherwise run past a smaller structure.
  if (structSize != sizeof(SAVEFILEOPTION)) return QZ_ERR_STRUCT_SIZE;
  // Zeros are usable defaults: Encode takes 0 passes as one layer, and 0 threads leaves the number
  // to CodingThreads.
  std::memset(options, 0, sizeof *options);
  options->uStructSize = sizeof(SAVEFILEOPTION);
  options->PageNumber = 1;
  return QZ_SUCCESS;
}

}  // extern "C"
