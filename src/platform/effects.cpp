// effects.cpp - image effects: applying an opacity plane to an image.
#include <algorithm>
#include <cstdint>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qz {
namespace {

// The channels of a bitmap as the combine sees them: where channel k (logical, red first)
// sits in a pixel, and how wide samples are.
struct Channels {
  int32_t count = 0;  // 1, 3 or 4
  int32_t bits = 0;   // 8, 12 or 16
  int32_t stride = 0; // samples per pixel
  int32_t at[4] = {0, 0, 0, 0};
};

bool Describe(const BITMAPHANDLE* bm, Channels& ch) {
  if (!bm || !bm->pData || bm->Width <= 0 || bm->Height <= 0) return false;
  switch (bm->BitsPerPixel) {
    case 8:
      // Indices of a colour palette cannot be scaled.
      if (bm->Order != QZK_ORDER_GRAY && bm->pPalette && QzK_IsGreyPalette(bm->pPalette, bm->nColors) != 1)
        return false;
      ch.count = 1, ch.bits = 8;
      break;
    case 12: ch.count = 1, ch.bits = 12; break;
    case 16: ch.count = 1, ch.bits = 16; break;
    case 24: ch.count = 3, ch.bits = 8; break;
    case 32: ch.count = 4, ch.bits = 8; break;
    case 48: ch.count = 3, ch.bits = 16; break;
    case 64: ch.count = 4, ch.bits = 16; break;
    default: return false;
  }
  ch.stride = ch.count;
  for (int32_t k = 0; k < ch.count; ++k)
    ch.at[k] = (ch.count == 1 || bm->Order == QZK_ORDER_RGB || k == 3) ? k : 2 - k;
  return true;
}

// 12-bit grey: two pixels in three bytes, most significant bits first.
inline uint32_t Get12(const uint8_t* row, int32_t x) {
  const uint8_t* b = row + size_t(x / 2) * 3;
  return (x & 1) ? (uint32_t(b[1] & 15) << 8) | b[2] : (uint32_t(b[0]) << 4) | (b[1] >> 4);
}

inline void Put12(uint8_t* row, int32_t x, uint32_t v) {
  uint8_t* b = row + size_t(x / 2) * 3;
  if (x & 1) {
    b[1] = uint8_t((b[1] & 0xF0) | ((v >> 8) & 15));
    b[2] = uint8_t(v);
  } else {
    b[0] = uint8_t(v >> 4);
    b[1] = uint8_t((b[1] & 0x0F) | ((v & 15) << 4));
  }
}

inline uint32_t Get(const uint8_t* row, const Channels& ch, int32_t x, int32_t k) {
  if (ch.bits == 12) return Get12(row, x);
  size_t i = size_t(x) * size_t(ch.stride) + size_t(ch.at[k]);
  return ch.bits == 8 ? row[i] : reinterpret_cast<const uint16_t*>(row)[i];
}

inline void Put(uint8_t* row, const Channels& ch, int32_t x, int32_t k, uint32_t v) {
  if (ch.bits == 12) return Put12(row, x, v);
  size_t i = size_t(x) * size_t(ch.stride) + size_t(ch.at[k]);
  if (ch.bits == 8)
    row[i] = uint8_t(v);
  else
    reinterpret_cast<uint16_t*>(row)[i] = uint16_t(v);
}

}  // namespace
}  // namespace qz

using namespace qz;

extern "C" {

QZK_API int QzE_Combine(BITMAPHANDLE* dst, int32_t x, int32_t y, int32_t width, int32_t height,
                        const BITMAPHANDLE* src, int32_t sx, int32_t sy, uint32_t flags, uint32_t reserved) {
  (void)reserved;
  if (!dst || !src) return QZ_ERR_BAD_PARAMETER;
  // Opacity alone already takes transparent parts to black; nothing else is offered.
  if (!(flags & QZE_COMBINE_OPACITY) || (flags & ~(QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK)))
    return QZ_ERR_BAD_PARAMETER;
  Channels dc, sc;
  if (!Describe(dst, dc) || !Describe(src, sc)) return QZ_ERR_BAD_PARAMETER;
  if (width < 0 || height < 0) return QZ_ERR_BAD_PARAMETER;

  // Clip the rectangle to both bitmaps.
  int64_t x0 = x, y0 = y, sx0 = sx, sy0 = sy, w = width, h = height;
  if (x0 < 0) { sx0 -= x0; w += x0; x0 = 0; }
  if (y0 < 0) { sy0 -= y0; h += y0; y0 = 0; }
  if (sx0 < 0) { x0 -= sx0; w += sx0; sx0 = 0; }
  if (sy0 < 0) { y0 -= sy0; h += sy0; sy0 = 0; }
  w = std::min({w, int64_t(dst->Width) - x0, int64_t(src->Width) - sx0});
  h = std::min({h, int64_t(dst->Height) - y0, int64_t(src->Height) - sy0});
  if (w <= 0 || h <= 0) return QZ_SUCCESS;

  const uint32_t smax = (uint32_t(1) << sc.bits) - 1;
  for (int64_t r = 0; r < h; ++r) {
    uint8_t* drow = dst->pData + size_t(y0 + r) * size_t(dst->BytesPerLine);
    const uint8_t* srow = src->pData + size_t(sy0 + r) * size_t(src->BytesPerLine);
    for (int64_t c = 0; c < w; ++c) {
      int32_t dxp = int32_t(x0 + c), sxp = int32_t(sx0 + c);
      for (int32_t k = 0; k < dc.count; ++k) {
        // A grey plane covers every channel; a plane of channels covers its own.
        uint32_t a;
        if (sc.count == 1)
          a = Get(srow, sc, sxp, 0);
        else if (k < sc.count)
          a = Get(srow, sc, sxp, k);
        else
          continue;
        a = std::min(a, smax);
        uint32_t v = Get(drow, dc, dxp, k);
        Put(drow, dc, dxp, k, uint32_t((uint64_t(v) * a + smax / 2) / smax));
      }
    }
  }
  return QZ_SUCCESS;
}

}  // extern "C"
