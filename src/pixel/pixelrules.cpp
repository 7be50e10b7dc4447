// pixelrules.cpp - colour order, opacity scaling and sYCC conversion.
#include "pixel/pixelrules.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// Exchanges channels 0 and 2 of the pixels from `x` on of a row of `channels` words of
// type T.
template <class T>
void SwapRedBlueFrom(uint8_t* row, uint32_t x, uint32_t width, uint32_t channels) {
  // The start is found from x because a vector pass may already have exchanged the first pixels;
  // exchanging them again would undo its work. At least three channels per pixel are assumed.
  T* p = reinterpret_cast<T*>(row) + size_t(x) * channels;
  for (; x < width; ++x, p += channels) std::swap(p[0], p[2]);
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen bytes at a time: `step` whole pixels of `pixelBytes`, the bytes past them kept
// in place. Stops while sixteen bytes still lie inside the row.
__attribute__((target("ssse3"))) uint32_t SwapRedBlueSsse3(uint8_t* row, uint32_t width,
                                                            uint32_t pixelBytes, uint32_t step,
                                                            __m128i mask) {
  uint32_t x = 0;
  // Each round writes back all sixteen bytes but advances by whole pixels only, so the next load
  // starts inside the last one. At 24 bits and width 7 the row has 21 bytes: x = 0 fits, x = 5
  // would need 31, so 5 is returned and the caller finishes pixels 5 and 6.
  for (; size_t(x) * pixelBytes + 16 <= size_t(width) * pixelBytes; x += step) {
    __m128i* at = reinterpret_cast<__m128i*>(row + size_t(x) * pixelBytes);
    _mm_storeu_si128(at, _mm_shuffle_epi8(_mm_loadu_si128(at), mask));
  }
  return x;
}
#endif

// Exchanges channels 0 and 2 of every pixel of a 24, 32, 48 or 64-bit bitmap.
void SwapRedBlue(BITMAPHANDLE* bm) {
  const size_t stride = size_t(uint32_t(bm->BytesPerLine));
  const uint32_t width = uint32_t(bm->Width);
  const int bpp = bm->BitsPerPixel;
  const uint32_t pixelBytes = uint32_t(bpp / 8);
  // Above 32 bits per pixel the channels are 16-bit words: 48 bits give 6 bytes and 3 channels, 64
  // give 8 and 4. At 24 and 32 bits a channel is one byte.
  const bool wide = bpp > 32;
  const uint32_t channels = wide ? pixelBytes / 2 : pixelBytes;
#if defined(__x86_64__) || defined(__i386__)
  // The vector routine is compiled for SSSE3 whatever the rest of the build targets, so the
  // processor has to be asked at run time; without the instructions x stays 0 and the scalar loop
  // does the whole row.
  const bool simd = __builtin_cpu_supports("ssse3");
  __m128i mask = _mm_setzero_si128();
  uint32_t step = 0;
  switch (bpp) {
    case 24:
      // Byte 15 belongs to the sixth pixel, which the next round handles, so it maps to itself.
      mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
      step = 5;
      break;
    case 32:
      mask = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
      step = 4;
      break;
    case 48:
      // Bytes move in pairs, so each 16-bit word keeps its own byte order. Bytes 12 to 15 start
      // the third pixel and stay put.
      mask = _mm_setr_epi8(4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15);
      step = 2;
      break;
    default:
      mask = _mm_setr_epi8(4, 5, 2, 3, 0, 1, 6, 7, 12, 13, 10, 11, 8, 9, 14, 15);
      step = 2;
      break;
  }
#endif
  for (int32_t y = 0; y < bm->Height; ++y) {
    uint8_t* row = bm->pData + size_t(y) * stride;
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (simd) x = SwapRedBlueSsse3(row, width, pixelBytes, step, mask);
#endif
    if (wide)
      SwapRedBlueFrom<uint16_t>(row, x, width, channels);
    else
      SwapRedBlueFrom<uint8_t>(row, x, width, channels);
  }
}

// Reads the low `bits` bits of v as two's complement; bits must be at least 1. With 8 bits, 0xFF ^
// 0x80 is 127, and less 128 gives -1.
inline int32_t SignExtend(uint32_t v, uint32_t bits) {
  const uint32_t m = uint32_t(1) << (bits - 1);
  v &= (m << 1) - 1;
  return int32_t(v ^ m) - int32_t(m);
}

// The conversion of one image's rows: n samples of type T per pixel, Y, Cb and Cr at
// positions y, cb and cr, overwritten by red, green and blue. Fixed point of kFraction
// bits; a chroma depth other than luma's is folded into its coefficients.
struct SyccForm {
  uint32_t y, cb, cr;
  uint32_t depth[3];  // of Y, Cb, Cr
  bool isSigned[3];
};

// Works in place, so y, cb and cr must be distinct positions below n, and each depth must lie
// between 1 and the width of T. Other channels of the pixel are left alone.
template <class T>
void SyccRows(uint8_t* base, size_t rowStride, uint32_t width, uint32_t height, uint32_t n,
              const SyccForm& f) {
  constexpr int kFraction = 20;
  const int dy = int(f.depth[0]), dcb = int(f.depth[1]), dcr = int(f.depth[2]);
  auto coefficient = [](double k, int shift) { return int64_t(std::llround(std::ldexp(k, shift))); };
  // The exponent carries the depth difference: with 8-bit luma and 10-bit Cr the shift is 18, not
  // 20, which divides the four times larger chroma values by four.
  const int64_t kR = coefficient(1.402, kFraction + dy - dcr);
  const int64_t kGb = coefficient(0.344136, kFraction + dy - dcb);
  const int64_t kGr = coefficient(0.714136, kFraction + dy - dcr);
  const int64_t kB = coefficient(1.772, kFraction + dy - dcb);
  constexpr int64_t half = int64_t(1) << (kFraction - 1);
  const int64_t top = (int64_t(1) << dy) - 1;
  // Signed luma is raised by half its range to start at 0, while unsigned chroma is lowered by
  // half its range to centre on 0. At 8 bits both offsets are 128.
  const int32_t yOffset = f.isSigned[0] ? int32_t(1) << (dy - 1) : 0;
  const int32_t cbOffset = f.isSigned[1] ? 0 : int32_t(1) << (dcb - 1);
  const int32_t crOffset = f.isSigned[2] ? 0 : int32_t(1) << (dcr - 1);
  auto level = [top](int64_t v) {
    // Adding half before the shift rounds to nearest. The clamp must precede the cast to T, or an
    // 8-bit result of 256 would wrap to 0.
    v = (v + half) >> kFraction;
    return T(v < 0 ? 0 : v > top ? top : v);
  };
  auto value = [](T v, uint32_t depth, bool isSigned) {
    return isSigned ? SignExtend(v, depth) : int32_t(v);
  };
  for (uint32_t row = 0; row < height; ++row) {
    T* p = reinterpret_cast<T*>(base + size_t(row) * rowStride);
    for (uint32_t x = 0; x < width; ++x, p += n) {
      // All three inputs are read before any output is stored, since the outputs overwrite them.
      // At 8 bits unsigned, Y 100, Cb 128, Cr 228 give chroma 0 and 100, hence red 240, green 29,
      // blue 100.
      const int64_t Y = int64_t(value(p[f.y], f.depth[0], f.isSigned[0]) + yOffset) << kFraction;
      const int64_t Cb = value(p[f.cb], f.depth[1], f.isSigned[1]) - cbOffset;
      const int64_t Cr = value(p[f.cr], f.depth[2], f.isSigned[2]) - crOffset;
      p[f.y] = level(Y + kR * Cr);
      p[f.cb] = level(Y - kGb * Cb - kGr * Cr);
      p[f.cr] = level(Y + kB * Cb);
    }
  }
}

// Rewrites one component and steps over the others; uRowStride counts bytes, so it is added before
// the pointer becomes a T pointer.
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

// An unknown order is an error even without a bitmap. A bitmap to which the exchange does not
// apply, or which already has the order, is left as it is and reported as success.
int ApplyColourOrder(BITMAPHANDLE* bitmap, int order) {
  if (!IsColourOrderRequest(order)) return QZ_ERR_BAD_PARAMETER;
  if (!bitmap || order == QZK_ORDER_BGR_OR_GRAY) return QZ_SUCCESS;
  if (!(bitmap->Flags & QZK_BMF_ALLOCATED) || !bitmap->pData) return QZ_SUCCESS;
  if (bitmap->Order != QZK_ORDER_RGB && bitmap->Order != QZK_ORDER_BGR) return QZ_SUCCESS;
  if (bitmap->Order == order) return QZ_SUCCESS;
  const int bpp = bitmap->BitsPerPixel;
  if (bpp != 24 && bpp != 32 && bpp != 48 && bpp != 64) return QZ_SUCCESS;
  // The exchange walks Height rows of BytesPerLine bytes, so the geometry is checked first. The
  // data size is compared only when it is nonzero.
  if (bitmap->Width <= 0 || bitmap->Height <= 0 ||
      bitmap->BytesPerLine < QzK_BytesPerLine(bitmap->Width, bpp) ||
      (bitmap->uDataSize &&
       bitmap->uDataSize < uint64_t(uint32_t(bitmap->BytesPerLine)) * uint64_t(bitmap->Height)))
    return QZ_ERR_BAD_PARAMETER;
  SwapRedBlue(bitmap);
  // Recording the new order makes a second call with the same request do nothing instead of
  // swapping back.
  bitmap->Order = order;
  return QZ_SUCCESS;
}

// Widens by repeating the bit pattern, so 0 stays 0 and full scale stays full scale; narrowing
// keeps the high bits. A depth or width of 0 gives 0.
uint32_t RepeatBits(uint32_t value, uint32_t depth, uint32_t width) {
  if (depth == 0 || width == 0) return 0;
  depth = std::min<uint32_t>(depth, 32);
  width = std::min<uint32_t>(width, 32);
  if (depth < 32) value &= (uint32_t(1) << depth) - 1;
  if (depth >= width) return value >> (depth - width);
  uint32_t out = 0;
  // s is signed because the last copy may be cut off on the right. Value 5 (101) from depth 3 to
  // width 8 takes s = 5, 2, -1: 160 | 20 | 2 = 182, or 10110110.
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
  // Later steps read the depth from here, and a repeated call with the same width then leaves the
  // samples alone.
  buffer->Depth[component] = uint8_t(width);
  return QZ_SUCCESS;
}

// The three components must differ because the conversion overwrites them in place. Every check
// comes before the first write, so a refused buffer is unchanged.
int SyccToSrgb(cJp2BufferProcessData* buffer, uint32_t y, uint32_t cb, uint32_t cr) {
  if (!buffer || !buffer->pSamples) return QZ_ERR_BAD_PARAMETER;
  const uint32_t n = buffer->uComponents;
  if (y >= n || cb >= n || cr >= n || y == cb || y == cr || cb == cr) return QZ_ERR_BAD_PARAMETER;
  // Depths the samples cannot hold describe no sYCC image this buffer carries.
  for (uint32_t c : {y, cb, cr})
    if (buffer->Depth[c] < 1 || buffer->Depth[c] > buffer->uSampleBits) return QZ_ERR_BAD_PARAMETER;
  // Depths and signs are copied before the loop at the end replaces them in the buffer.
  const SyccForm form{y, cb, cr, {buffer->Depth[y], buffer->Depth[cb], buffer->Depth[cr]},
                      {buffer->Signed[y] != 0, buffer->Signed[cb] != 0, buffer->Signed[cr] != 0}};
  if (buffer->uSampleBits == 8)
    SyccRows<uint8_t>(buffer->pSamples, buffer->uRowStride, buffer->uBufferWidth,
                      buffer->uBufferHeight, n, form);
  else
    SyccRows<uint16_t>(buffer->pSamples, buffer->uRowStride, buffer->uBufferWidth,
                       buffer->uBufferHeight, n, form);
  // Results are clamped to luma's range, so all three components take luma's depth and become
  // unsigned, even where chroma had another depth.
  const uint8_t depth = buffer->Depth[y];
  for (uint32_t c : {y, cb, cr}) {
    buffer->Depth[c] = depth;
    buffer->Signed[c] = 0;
  }
  return QZ_SUCCESS;
}

int SyccBitmapToSrgb(BITMAPHANDLE* bitmap) {
  if (!bitmap || !(bitmap->Flags & QZK_BMF_ALLOCATED) || !bitmap->pData ||
      bitmap->Order != QZK_ORDER_BGR || (bitmap->BitsPerPixel != 24 && bitmap->BitsPerPixel != 48) ||
      bitmap->Width <= 0 || bitmap->Height <= 0 ||
      bitmap->BytesPerLine < QzK_BytesPerLine(bitmap->Width, bitmap->BitsPerPixel))
    return QZ_ERR_BAD_PARAMETER;
  // Stored blue, green, red: Cr, Cb, Y as decoded; red, green, blue after.
  const uint32_t depth = bitmap->BitsPerPixel == 24 ? 8 : 16;
  // Red lands at position 2, green at 1 and blue at 0, which is still blue, green, red, so the
  // bitmap's Order needs no change.
  const SyccForm form{2, 1, 0, {depth, depth, depth}, {false, false, false}};
  const size_t stride = size_t(uint32_t(bitmap->BytesPerLine));
  if (depth == 8)
    SyccRows<uint8_t>(bitmap->pData, stride, uint32_t(bitmap->Width), uint32_t(bitmap->Height), 3, form);
  else
    SyccRows<uint16_t>(bitmap->pData, stride, uint32_t(bitmap->Width), uint32_t(bitmap->Height), 3, form);
  return QZ_SUCCESS;
}

}  // namespace qz
