// Support for the writer tests: bitmaps of every form filled with noise, a walk over
// the boxes of written bytes, and OpenJPEG's own JP2 decoding as the oracle.
#ifndef QZJP2_TESTS_JP2_WRITER_SUPPORT_H
#define QZJP2_TESTS_JP2_WRITER_SUPPORT_H

#include <gtest/gtest.h>
#include <openjpeg.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "box/box.h"
#include "box/jp2header.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace qzt {

using qz::FourCC;

class Handle {
 public:
  Handle() : h_(Qz_Jp2Create()) {}
  ~Handle() { Qz_Jp2Destroy(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HJP2FILEFORMAT() const { return h_; }

 private:
  HJP2FILEFORMAT h_;
};

// A kernel bitmap of the form asked for, its pixel bytes (and palette) noise from `seed`.
class Bitmap {
 public:
  Bitmap(int w, int h, int bpp, int order, uint32_t seed) {
    std::memset(&bm, 0, sizeof bm);
    uint32_t s = seed * 2654435761u + 12345u;
    auto next = [&s]() { s = s * 1664525u + 1013904223u; return uint8_t(s >> 24); };
    std::vector<RGBQUAD> palette;
    const RGBQUAD* pal = nullptr;
    if (bpp <= 8 && order != QZK_ORDER_GRAY) {
      palette.resize(size_t(1) << bpp);
      for (RGBQUAD& q : palette) q = {next(), next(), next(), 0};
      pal = palette.data();
    }
    ok = QzK_BitmapAllocate(&bm, sizeof bm, QZK_MEM_CONVENTIONAL, w, h, bpp, order, pal, 1,
                            nullptr, 0) == 1;
    if (!ok) return;
    for (uint64_t i = 0; i < bm.uDataSize; ++i) bm.pData[i] = next();
  }
  ~Bitmap() { QzK_BitmapFree(&bm); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  BITMAPHANDLE bm;
  bool ok = false;
};

struct BoxRef {
  uint32_t type;
  size_t offset;   // of the header
  uint32_t lbox;
  size_t payload;  // offset of the payload
  size_t size;     // payload length (to the end for LBox 0)
};

// The boxes of bytes [from, to); stops at a header that does not fit.
inline std::vector<BoxRef> TopBoxes(const Bytes& b, size_t from = 0, size_t to = size_t(-1)) {
  std::vector<BoxRef> out;
  if (to > b.size()) to = b.size();
  size_t at = from;
  while (at + 8 <= to) {
    uint32_t l = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    uint32_t t = uint32_t(b[at + 4]) << 24 | uint32_t(b[at + 5]) << 16 | uint32_t(b[at + 6]) << 8 | b[at + 7];
    size_t len = l == 0 ? to - at : l;
    if (l != 0 && (l < 8 || at + len > to)) break;
    out.push_back({t, at, l, at + 8, len - 8});
    at += len;
  }
  return out;
}

inline std::vector<uint32_t> TypesOf(const std::vector<BoxRef>& boxes) {
  std::vector<uint32_t> t;
  for (const BoxRef& r : boxes) t.push_back(r.type);
  return t;
}

inline std::vector<uint32_t> Types(std::initializer_list<const char*> names) {
  std::vector<uint32_t> t;
  for (const char* n : names)
    t.push_back(uint32_t(uint8_t(n[0])) << 24 | uint32_t(uint8_t(n[1])) << 16 |
                uint32_t(uint8_t(n[2])) << 8 | uint8_t(n[3]));
  return t;
}

inline Bytes Payload(const Bytes& b, const BoxRef& r) {
  return Bytes(b.begin() + long(r.payload), b.begin() + long(r.payload + r.size));
}

inline uint32_t Be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
inline uint32_t Be32(const Bytes& b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }

// (vertical, horizontal) dots per inch of the resc/resd child whose header is at `at` of
// a res payload.
inline std::pair<uint32_t, uint32_t> ResolutionPair(const Bytes& res, size_t at) {
  const size_t p = at + 8;
  return {qz::cResolutionBox::Decode(uint16_t(Be16(res, p)), uint16_t(Be16(res, p + 2)), int8_t(res[p + 8])),
          qz::cResolutionBox::Decode(uint16_t(Be16(res, p + 4)), uint16_t(Be16(res, p + 6)), int8_t(res[p + 9]))};
}

// Number of quality layers in the COD marker of the codestream at [at, at + n).
inline uint32_t CodestreamLayers(const Bytes& b, size_t at, size_t n) {
  size_t p = at + 2;  // after SOC
  while (p + 4 <= at + n) {
    uint32_t marker = Be16(b, p), len = Be16(b, p + 2);
    if (marker == 0xFF52) return Be16(b, p + 6);
    p += 2 + len;
  }
  return 0;
}

inline Bytes SaveToMemory(HJP2FILEFORMAT h, BITMAPHANDLE& bm, int bpp, int quality) {
  unsigned char* block = nullptr;
  unsigned long size = 0;
  int st = Qz_Jp2SaveMemory(h, &block, &size, &bm, JP2_FORMAT_JP2, bpp, quality, nullptr, nullptr,
                            nullptr);
  EXPECT_EQ(1, st);
  Bytes out;
  if (block) out.assign(block, block + size);
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  return out;
}

struct OpjComponent {
  uint32_t w, h, prec;
  bool sgnd;
  std::vector<int32_t> data;
};

struct OpjImage {
  bool ok = false;
  std::string error;
  OPJ_COLOR_SPACE space = OPJ_CLRSPC_UNKNOWN;
  std::vector<OpjComponent> comps;
};

struct OpjSource {
  const Bytes* b;
  size_t pos;
};

inline OPJ_SIZE_T OpjRead(void* dst, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<OpjSource*>(user);
  if (s->pos >= s->b->size()) return OPJ_SIZE_T(-1);
  size_t k = std::min<size_t>(n, s->b->size() - s->pos);
  std::memcpy(dst, s->b->data() + s->pos, k);
  s->pos += k;
  return k;
}
inline OPJ_OFF_T OpjSkip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<OpjSource*>(user);
  s->pos = size_t(OPJ_OFF_T(s->pos) + n);
  return n;
}
inline OPJ_BOOL OpjSeek(OPJ_OFF_T n, void* user) {
  static_cast<OpjSource*>(user)->pos = size_t(n);
  return OPJ_TRUE;
}

// OpenJPEG's JP2 decoding of a whole file: palette and channel definitions applied, no
// colour conversion. With OPJ_CODEC_J2K: the decoding of a bare codestream.
inline OpjImage DecodeWithOpenJpeg(const Bytes& file, OPJ_CODEC_FORMAT format = OPJ_CODEC_JP2) {
  OpjImage out;
  OpjSource src{&file, 0};
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(stream, &src, nullptr);
  opj_stream_set_user_data_length(stream, file.size());
  opj_stream_set_read_function(stream, OpjRead);
  opj_stream_set_skip_function(stream, OpjSkip);
  opj_stream_set_seek_function(stream, OpjSeek);
  opj_codec_t* codec = opj_create_decompress(format);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* img = nullptr;
  if (!opj_setup_decoder(codec, &params)) out.error = "setup";
  else if (!opj_read_header(stream, codec, &img)) out.error = "header";
  else if (!opj_decode(codec, stream, img) || !opj_end_decompress(codec, stream)) out.error = "decode";
  else {
    out.ok = true;
    out.space = img->color_space;
    for (uint32_t c = 0; c < img->numcomps; ++c) {
      const opj_image_comp_t& k = img->comps[c];
      out.comps.push_back({k.w, k.h, k.prec, k.sgnd != 0,
                           std::vector<int32_t>(k.data, k.data + size_t(k.w) * k.h)});
    }
  }
  if (img) opj_image_destroy(img);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return out;
}

// Logical channel c (red, green, blue, fourth; or grey) of pixel (x, y) as the file
// should code it; palette bitmaps give the palette's colours.
inline int32_t Sample(const BITMAPHANDLE& bm, int x, int y, int c) {
  const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
  const int n = bm.BitsPerPixel / (bm.BitsPerPixel >= 48 ? 16 : 8);
  const int at = (bm.Order == QZK_ORDER_RGB || c == 3) ? c : 2 - c;
  switch (bm.BitsPerPixel) {
    case 1: case 2: case 4: case 8: {
      const int b = bm.BitsPerPixel;
      const int bit = x * b;
      const int idx = (row[bit / 8] >> (8 - b - bit % 8)) & ((1 << b) - 1);
      if (!bm.pPalette) return idx;
      const RGBQUAD& q = bm.pPalette[idx];
      return c == 0 ? q.rgbRed : c == 1 ? q.rgbGreen : q.rgbBlue;
    }
    case 12: {
      const uint8_t* p = row + size_t(x / 2) * 3;
      return (x & 1) ? ((p[1] & 15) << 8) | p[2] : (p[0] << 4) | (p[1] >> 4);
    }
    case 16: return reinterpret_cast<const uint16_t*>(row)[x];
    case 24: case 32: return row[x * n + at];
    default: return reinterpret_cast<const uint16_t*>(row)[x * n + at];
  }
}

// An 8-bit bitmap whose samples are grey levels: no palette, or the 256-level grey ramp.
// Such a bitmap is saved as one grey component; any other palette as indices.
inline bool GreyLevels(const BITMAPHANDLE& bm) {
  if (bm.BitsPerPixel != 8) return false;
  if (!bm.pPalette) return true;
  if (bm.nColors < 256) return false;
  for (int k = 0; k < 256; ++k) {
    const RGBQUAD& q = bm.pPalette[k];
    if (q.rgbRed != k || q.rgbGreen != k || q.rgbBlue != k) return false;
  }
  return true;
}

inline void ExpectSamplesEqual(const BITMAPHANDLE& bm, const OpjImage& img) {
  const int bpp = bm.BitsPerPixel;
  const size_t channels = GreyLevels(bm) ? 1
                          : bpp <= 8     ? 3
                          : bpp <= 16    ? 1
                          : (bpp == 32 || bpp == 64) ? 4 : 3;
  const uint32_t prec = bpp <= 8 || bpp == 24 || bpp == 32 ? 8 : bpp == 12 ? 12 : 16;
  ASSERT_EQ(channels, img.comps.size());
  for (size_t c = 0; c < channels; ++c) {
    const OpjComponent& k = img.comps[c];
    ASSERT_EQ(uint32_t(bm.Width), k.w);
    ASSERT_EQ(uint32_t(bm.Height), k.h);
    ASSERT_EQ(prec, k.prec) << "component " << c;
    for (int y = 0; y < bm.Height; ++y)
      for (int x = 0; x < bm.Width; ++x)
        ASSERT_EQ(Sample(bm, x, y, int(c)), k.data[size_t(y) * k.w + size_t(x)])
            << "component " << c << " at " << x << "," << y;
  }
}

// The same image: equal size and depth, and every pixel's channels (colours for palette
// bitmaps) equal.
inline void ExpectSameImage(const BITMAPHANDLE& want, const BITMAPHANDLE& got) {
  ASSERT_EQ(want.Width, got.Width);
  ASSERT_EQ(want.Height, got.Height);
  ASSERT_EQ(want.BitsPerPixel, got.BitsPerPixel);
  const int bpp = want.BitsPerPixel;
  const int channels = bpp <= 8 ? 3 : bpp <= 16 ? 1 : (bpp == 32 || bpp == 64) ? 4 : 3;
  for (int y = 0; y < want.Height; ++y)
    for (int x = 0; x < want.Width; ++x)
      for (int c = 0; c < channels; ++c)
        ASSERT_EQ(Sample(want, x, y, c), Sample(got, x, y, c))
            << "channel " << c << " at " << x << "," << y;
}

// The library's own reading of a whole file, at its own depth.
inline void ExpectReadsBackAs(const Bytes& file, const BITMAPHANDLE& want) {
  Handle h;
  BITMAPHANDLE got;
  std::memset(&got, 0, sizeof got);
  got.uStructSize = sizeof got;
  ASSERT_EQ(1, Qz_Jp2ReadMemory(h, file.data(), file.size(), &got, 0, QZK_ORDER_BGR_OR_GRAY,
                                nullptr, nullptr, nullptr, nullptr));
  ExpectSameImage(want, got);
  EXPECT_EQ(want.XResolution, got.XResolution);
  EXPECT_EQ(want.YResolution, got.YResolution);
  QzK_BitmapFree(&got);
}

}  // namespace qzt

#endif
