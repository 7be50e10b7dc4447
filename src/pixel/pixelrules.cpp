// pixelrules.cpp - colour order, opacity scaling and sYCC conversion.
#include "pixel/pixelrules.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// Exchanges channels 0 and 2 of every pixel of rows of `channels` words of type T.
template <class T>
void SwapRedBlue(BITMAPHANDLE* bm, uint32_t channels) {
  const size_t stride = size_t(uint32_t(bm->BytesPerLine));
  const uint32_t width = uint32_t(bm->Width);
  for (int32_t y = 0; y < bm->Height; ++y) {
    T* p = reinterpret_cast<T*>(bm->pData + size_t(y) * stride);
    for (uint32_t x = 0; x < width; ++x, p += channels) std::swap(p[0], p[2]);
  }
}

inline int32_t SignExtend(uint32_t v, uint32_t bits) {
  const uint32_t m = uint32_t(1) << (bits - 1);
  v &= (m << 1) - 1;
  return int32_t(v ^ m) - int32_t(m);
}

// A sample of `depth` bits as a signed offset from the middle of its range (chroma) or as
// an unsigned level (luma).
inline double Centred(uint32_t v, uint32_t depth, bool isSigned) {
  return isSigned ? double(SignExtend(v, depth)) : double(v) - double(uint32_t(1) << (depth - 1));
}

template <class T>
void SyccRows(cJp2BufferProcessData* b, uint32_t y, uint32_t cb, uint32_t cr) {
  const uint32_t dy = b->Depth[y], dcb = b->Depth[cb], dcr = b->Depth[cr];
  const bool sy = b->Signed[y] != 0, scb = b->Signed[cb] != 0, scr = b->Signed[cr] != 0;
  const double half = double(uint32_t(1) << (dy - 1));
  const double top = double((uint32_t(1) << dy) - 1);
  // Chroma of another depth is brought to the depth of luma.
  const double kcb = std::ldexp(1.0, int(dy) - int(dcb));
  const double kcr = std::ldexp(1.0, int(dy) - int(dcr));
  const uint32_t n = b->uComponents;
  auto level = [top](double v) {
    v = std::floor(v + 0.5);
    return T(v < 0 ? 0 : v > top ? top : v);
  };
  for (uint32_t row = 0; row < b->uBufferHeight; ++row) {
    T* p = reinterpret_cast<T*>(b->pSamples + size_t(row) * b->uRowStride);
    for (uint32_t x = 0; x < b->uBufferWidth; ++x, p += n) {
      const double Y = Centred(p[y], dy, sy) + half;
      const double Cb = Centred(p[cb], dcb, scb) * kcb;
      const double Cr = Centred(p[cr], dcr, scr) * kcr;
      p[y] = level(Y + 1.402 * Cr);
      p[cb] = level(Y - 0.344136 * Cb - 0.714136 * Cr);
      p[cr] = level(Y + 1.772 * Cb);
    }
  }
}

template <class T>
void OpacityRows(cJp2BufferProcessData* b, uint32_t component, uint32_t depth, uint32_t width) {
  const uint32_t n = b->uComponents;
  for (uint32_t row = 0; row < b->uBufferHeight; ++row) {
    T* p = reinterpret_cast<T*>(b->pSamples + size_t(row) * b->uRowStride) + component;
    for (uint32_t x = 0; x < b->uBufferWidth; ++x, p += n) *p = T(RepeatBits(*p, depth, width));
  }
}

}  // namespace

bool IsColourOrderRequest(int order) {
  return order == QZK_ORDER_RGB || order == QZK_ORDER_BGR || order == QZK_ORDER_BGR_OR_GRAY;
}

int ApplyColourOrder(BITMAPHANDLE* bitmap, int order) {
  if (!IsColourOrderRequest(order)) return QZ_ERR_BAD_PARAMETER;
  if (!bitmap || order == QZK_ORDER_BGR_OR_GRAY) return 1;
  if (!(bitmap->Flags & QZK_BMF_ALLOCATED) || !bitmap->pData) return 1;
  if (bitmap->Order != QZK_ORDER_RGB && bitmap->Order != QZK_ORDER_BGR) return 1;
  if (bitmap->Order == order) return 1;
  const int bpp = bitmap->BitsPerPixel;
  if (bpp != 24 && bpp != 32 && bpp != 48 && bpp != 64) return 1;
  if (bitmap->Width <= 0 || bitmap->Height <= 0 ||
      bitmap->BytesPerLine < QzK_BytesPerLine(bitmap->Width, bpp) ||
      (bitmap->uDataSize &&
       bitmap->uDataSize < uint64_t(uint32_t(bitmap->BytesPerLine)) * uint64_t(bitmap->Height)))
    return QZ_ERR_BAD_PARAMETER;
  if (bpp <= 32)
    SwapRedBlue<uint8_t>(bitmap, uint32_t(bpp / 8));
  else
    SwapRedBlue<uint16_t>(bitmap, uint32_t(bpp / 16));
  bitmap->Order = order;
  return 1;
}

uint32_t RepeatBits(uint32_t value, uint32_t depth, uint32_t width) {
  if (depth == 0 || width == 0) return 0;
  depth = std::min<uint32_t>(depth, 32);
  width = std::min<uint32_t>(width, 32);
  if (depth < 32) value &= (uint32_t(1) << depth) - 1;
  if (depth >= width) return value >> (depth - width);
  uint32_t out = 0;
  for (int32_t s = int32_t(width - depth); s > -int32_t(depth); s -= int32_t(depth))
    out |= s >= 0 ? value << s : value >> -s;
  return width < 32 ? out & ((uint32_t(1) << width) - 1) : out;
}

int ScaleOpacity(cJp2BufferProcessData* buffer, uint32_t component, uint32_t width) {
  if (!buffer || !buffer->pSamples || component >= buffer->uComponents || width == 0 ||
      width > buffer->uSampleBits)
    return QZ_ERR_BAD_PARAMETER;
  const uint32_t depth = buffer->Depth[component];
  if (depth != width) {
    if (buffer->uSampleBits == 8)
      OpacityRows<uint8_t>(buffer, component, depth, width);
    else
      OpacityRows<uint16_t>(buffer, component, depth, width);
  }
  buffer->Depth[component] = uint8_t(width);
  return 1;
}

int SyccToSrgb(cJp2BufferProcessData* buffer, uint32_t y, uint32_t cb, uint32_t cr) {
  if (!buffer || !buffer->pSamples) return QZ_ERR_BAD_PARAMETER;
  const uint32_t n = buffer->uComponents;
  if (y >= n || cb >= n || cr >= n || y == cb || y == cr || cb == cr) return QZ_ERR_BAD_PARAMETER;
  // Depths the samples cannot hold describe no sYCC image this buffer carries.
  for (uint32_t c : {y, cb, cr})
    if (buffer->Depth[c] < 1 || buffer->Depth[c] > buffer->uSampleBits) return QZ_ERR_BAD_PARAMETER;
  if (buffer->uSampleBits == 8)
    SyccRows<uint8_t>(buffer, y, cb, cr);
  else
    SyccRows<uint16_t>(buffer, y, cb, cr);
  const uint8_t depth = buffer->Depth[y];
  for (uint32_t c : {y, cb, cr}) {
    buffer->Depth[c] = depth;
    buffer->Signed[c] = 0;
  }
  return 1;
}

}  // namespace qz
