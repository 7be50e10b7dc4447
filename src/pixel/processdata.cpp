// processdata.cpp - pixel layouts of bitmaps and of component buffers.
#include "pixel/processdata.h"

#include <cstring>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// The row offset is computed in size_t because it can pass 32 bits: row 70000 at 65536 bytes per
// line lies more than 4 GiB in. BytesPerLine goes through uint32_t, so it has to be non-negative
// and rows run forward from pData.
inline const uint8_t* RowOf(const BITMAPHANDLE* b, uint32_t y) {
  return b->pData + size_t(y) * size_t(uint32_t(b->BytesPerLine));
}
inline uint8_t* RowOf(BITMAPHANDLE* b, uint32_t y) {
  return b->pData + size_t(y) * size_t(uint32_t(b->BytesPerLine));
}

// Byte-aligned layouts: N channels of 8 or 16 bits.
template <class T, unsigned N>
int ReadWords(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  // The x step is made after the cast, so it counts samples of T rather than bytes. 16-bit samples
  // are therefore read in machine byte order.
  const T* p = reinterpret_cast<const T*>(RowOf(b, y)) + size_t(x) * N;
  for (unsigned c = 0; c < N; ++c) v[c] = p[c];
  return QZ_SUCCESS;
}
template <class T, unsigned N>
int WriteWords(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  T* p = reinterpret_cast<T*>(RowOf(b, y)) + size_t(x) * N;
  // The cast keeps the low 8 or 16 bits and does not clamp: 256 written to an 8-bit channel is
  // stored as 0. Callers bring values into ChannelBits range first.
  for (unsigned c = 0; c < N; ++c) p[c] = T(v[c]);
  return QZ_SUCCESS;
}

// 16 bits, colour: 5, 5, 5, 1 over two bytes.
int Read5551(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  const uint8_t* p = RowOf(b, y) + size_t(x) * 2;
  uint32_t b0 = p[0], b1 = p[1];
  v[0] = b0 >> 3;
  // The second value straddles the bytes, its upper three bits ending p[0] and its lower two
  // opening p[1]. For 22 (binary 10110), p[0] ends in 101 and p[1] starts with 10, and (5 << 2) |
  // 2 gives 22 again.
  v[1] = ((b0 & 7u) << 2) | (b1 >> 6);
  v[2] = (b1 >> 1) & 0x1Fu;
  v[3] = b1 & 1u;
  return QZ_SUCCESS;
}
int Write5551(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  uint8_t* p = RowOf(b, y) + size_t(x) * 2;
  // Both bytes belong to this pixel alone, so they are assigned whole and the old contents do not
  // matter, unlike in the 12-bit and packed writers below.
  p[0] = uint8_t(((v[0] & 0x1Fu) << 3) | ((v[1] >> 2) & 7u));
  p[1] = uint8_t(((v[1] & 3u) << 6) | ((v[2] & 0x1Fu) << 1) | (v[3] & 1u));
  return QZ_SUCCESS;
}

// 12 bits, grey: two pixels in three bytes, most significant nibble first.
int ReadGrey12(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  // The division rounds down, so an odd pixel starts on the byte it shares with its left
  // neighbour: x = 2 gives offset 3 and x = 3 gives offset 4. Pixels 0xABC and 0xDEF are stored as
  // AB CD EF.
  const uint8_t* p = RowOf(b, y) + size_t(x) * 3 / 2;
  if ((x & 1u) == 0)
    v[0] = (uint32_t(p[0]) << 4) | (uint32_t(p[1]) >> 4);
  else
    v[0] = ((uint32_t(p[0]) & 0xFu) << 8) | p[1];
  return QZ_SUCCESS;
}
// The middle byte of a pair is shared, so each pixel ORs its nibble in there and assigns only the
// byte it owns. Either pixel may be written first, but the shared byte must be zero beforehand,
// and rewriting a pixel would merge old and new bits.
int WriteGrey12(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  uint8_t* p = RowOf(b, y) + size_t(x) * 3 / 2;
  uint32_t s = v[0] & 0xFFFu;
  if ((x & 1u) == 0) {
    p[0] = uint8_t(s >> 4);
    p[1] |= uint8_t((s & 0xFu) << 4);
  } else {
    p[0] |= uint8_t(s >> 8);
    p[1] = uint8_t(s);
  }
  return QZ_SUCCESS;
}

// 12 bits, colour: three 4-bit values per pixel.
int ReadColour12(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  // The addressing is that of 12-bit grey, but each nibble is a channel of its own: bytes AB CD EF
  // hold the pixels (A, B, C) and (D, E, F).
  const uint8_t* p = RowOf(b, y) + size_t(x) * 3 / 2;
  if ((x & 1u) == 0) {
    v[0] = p[0] >> 4;
    v[1] = p[0] & 0xFu;
    v[2] = p[1] >> 4;
  } else {
    v[0] = p[0] & 0xFu;
    v[1] = p[1] >> 4;
    v[2] = p[1] & 0xFu;
  }
  return QZ_SUCCESS;
}
// As with 12-bit grey, the shared middle byte is only ORed: it takes the third value of the even
// pixel and the first of the odd one. It must start at zero, and each pixel be written once.
int WriteColour12(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  uint8_t* p = RowOf(b, y) + size_t(x) * 3 / 2;
  if ((x & 1u) == 0) {
    p[0] = uint8_t(((v[0] & 0xFu) << 4) | (v[1] & 0xFu));
    p[1] |= uint8_t((v[2] & 0xFu) << 4);
  } else {
    p[0] |= uint8_t(v[0] & 0xFu);
    p[1] = uint8_t(((v[1] & 0xFu) << 4) | (v[2] & 0xFu));
  }
  return QZ_SUCCESS;
}

// Packed layouts of 1, 2 and 4 bits, most significant bits first.
template <unsigned Bits>
int ReadPacked(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  constexpr unsigned perByte = 8 / Bits;
  const uint8_t* p = RowOf(b, y) + x / perByte;
  // The shift brings the pixel's bits down to bit 0. With 2 bits and x = 5, the pixel is the
  // second one in byte 1, so the shift is 8 - 2 * 2 = 4.
  unsigned shift = 8 - Bits * (x % perByte + 1);
  v[0] = (uint32_t(*p) >> shift) & ((1u << Bits) - 1u);
  return QZ_SUCCESS;
}
// Bits are only ever set here, never cleared, which leaves neighbours in the same byte intact but
// needs a zeroed row. Writing 1 and then 2 to the same 4-bit pixel would leave 3.
template <unsigned Bits>
int WritePacked(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  constexpr unsigned perByte = 8 / Bits;
  uint8_t* p = RowOf(b, y) + x / perByte;
  unsigned shift = 8 - Bits * (x % perByte + 1);
  *p |= uint8_t((v[0] & ((1u << Bits) - 1u)) << shift);
  return QZ_SUCCESS;
}

// Any other width b: the b bits at bit b * x of the row, most significant first.
int ReadBits(const BITMAPHANDLE* b, uint32_t x, uint32_t y, uint32_t* v) {
  const uint8_t* row = RowOf(b, y);
  uint32_t bits = uint32_t(b->BitsPerPixel);
  // The bit position is 64-bit because width times x can pass 32 bits. For 10-bit pixels, x = 3
  // starts at bit 30, which is byte 3, shift 7 - 6 = 1.
  uint64_t pos = uint64_t(bits) * x;
  uint64_t value = 0;
  for (uint32_t i = 0; i < bits; ++i, ++pos) {
    uint32_t bit = (row[pos >> 3] >> (7 - (pos & 7))) & 1u;
    value = (value << 1) | bit;
  }
  // Widths above 32 bits are gathered in 64 bits, but only the lowest 32 fit the value handed
  // back.
  v[0] = uint32_t(value);
  return QZ_SUCCESS;
}
int WriteBits(BITMAPHANDLE* b, uint32_t x, uint32_t y, const uint32_t* v) {
  uint8_t* row = RowOf(b, y);
  uint32_t bits = uint32_t(b->BitsPerPixel);
  uint64_t pos = uint64_t(bits) * x;
  for (uint32_t i = 0; i < bits; ++i, ++pos) {
    uint32_t from = bits - 1 - i;  // value bit, most significant first
    // Shifting a 32-bit value by 32 or more is undefined, so the positions above bit 31 of a wider
    // pixel take zero instead. As in the packed writers, bits are ORed in and the row must start
    // zeroed.
    uint32_t bit = from < 32 ? (v[0] >> from) & 1u : 0u;
    row[pos >> 3] |= uint8_t(bit << (7 - (pos & 7)));
  }
  return QZ_SUCCESS;
}

// Both strides are in bytes, so the address is formed on the byte pointer before the cast to T.
// The caller's array needs room for every component, since whole pixels are moved.
template <class T>
int ReadSamples(uint8_t* samples, uint32_t width, uint32_t height, uint32_t pixelStride,
                uint32_t rowStride, uint32_t components, uint32_t x, uint32_t y, uint32_t* v) {
  if (!samples || x >= width || y >= height) return QZ_ERR_BAD_PARAMETER;
  const T* p = reinterpret_cast<const T*>(samples + size_t(x) * pixelStride + size_t(y) * rowStride);
  for (uint32_t c = 0; c < components; ++c) v[c] = p[c];
  return QZ_SUCCESS;
}
template <class T>
int WriteSamples(uint8_t* samples, uint32_t width, uint32_t height, uint32_t pixelStride,
                 uint32_t rowStride, uint32_t components, uint32_t x, uint32_t y, uint32_t* v) {
  if (!samples || x >= width || y >= height) return QZ_ERR_BAD_PARAMETER;
  T* p = reinterpret_cast<T*>(samples + size_t(x) * pixelStride + size_t(y) * rowStride);
  for (uint32_t c = 0; c < components; ++c) p[c] = T(v[c]);
  return QZ_SUCCESS;
}

}  // namespace

// A null bitmap or an unsupported width leaves uChannelCount at 0 and both function pointers null.
// Read and Write call those pointers unchecked, so a caller must test for this before the first
// pixel.
cJp2ImageProcessData::cJp2ImageProcessData(BITMAPHANDLE* bitmap) : pBitmap(bitmap) {
  if (!bitmap) return;
  const bool grey = (uint32_t(bitmap->Order) & 2u) != 0;
  auto set = [this](uint32_t channels, uint32_t bits, PixelReader r, PixelWriter w) {
    uChannelCount = channels;
    for (uint32_t c = 0; c < channels; ++c) ChannelBits[c] = bits;
    Reader = r;
    Writer = w;
  };
  switch (bitmap->BitsPerPixel) {
    case 24: set(3, 8, &ReadWords<uint8_t, 3>, &WriteWords<uint8_t, 3>); break;
    case 32: set(4, 8, &ReadWords<uint8_t, 4>, &WriteWords<uint8_t, 4>); break;
    case 48: set(3, 16, &ReadWords<uint16_t, 3>, &WriteWords<uint16_t, 3>); break;
    case 64: set(4, 16, &ReadWords<uint16_t, 4>, &WriteWords<uint16_t, 4>); break;
    case 16:
      // 12 and 16 bits per pixel are ambiguous by width alone, so the grey flag decides: 16 bits
      // are one grey sample or 5, 5, 5, 1.
      if (grey) {
        set(1, 16, &ReadWords<uint16_t, 1>, &WriteWords<uint16_t, 1>);
      } else {
        set(4, 5, &Read5551, &Write5551);
        // The setter gave all four channels 5 bits; the last one has a single bit.
        ChannelBits[3] = 1;
      }
      break;
    case 12:
      if (grey)
        set(1, 12, &ReadGrey12, &WriteGrey12);
      else
        set(3, 4, &ReadColour12, &WriteColour12);
      break;
    case 8: set(1, 8, &ReadWords<uint8_t, 1>, &WriteWords<uint8_t, 1>); break;
    case 4: set(1, 4, &ReadPacked<4>, &WritePacked<4>); break;
    case 2: set(1, 2, &ReadPacked<2>, &WritePacked<2>); break;
    case 1: set(1, 1, &ReadPacked<1>, &WritePacked<1>); break;
    default: {
      int b = bitmap->BitsPerPixel;
      // Widths beyond 64 bits or below 1 describe no pixel layout at all.
      if (b < 1 || b > 64) break;
      uChannelCount = b <= 8 ? 1 : (grey ? 1 : 3);
      ChannelBits[0] = uint32_t(b);
      Reader = &ReadBits;
      Writer = &WriteBits;
      break;
    }
  }
}

cJp2BufferProcessData::cJp2BufferProcessData(uint32_t width, uint32_t height, uint32_t components,
                                             uint32_t sampleBits) {
  // These three are recorded even when the request is refused below, so they do not show whether a
  // buffer exists; pSamples does.
  uComponents = components;
  uBufferWidth = width;
  uBufferHeight = height;
  if ((sampleBits != 8 && sampleBits != 16) || components == 0) return;
  // Components index 256-entry tables; strides must fit their 32-bit fields.
  if (components > 256) return;
  uint64_t pixelStride = uint64_t(components) * sampleBits / 8;
  uint64_t rowStride = pixelStride * width;
  // Both factors are widened to 64 bits first so that this test sees the true product: 256
  // components of 16 bits take 512 bytes, and a width of 8388608 then needs exactly 2^32, one too
  // many.
  if (rowStride > UINT32_MAX) return;
  uSampleBits = sampleBits;
  uPixelStride = uint32_t(pixelStride);
  uRowStride = uint32_t(rowStride);
  if (sampleBits == 8) {
    Reader = &ReadSamples<uint8_t>;
    Writer = &WriteSamples<uint8_t>;
  } else {
    Reader = &ReadSamples<uint16_t>;
    Writer = &WriteSamples<uint16_t>;
  }
  // The accessors are already set at this point, so a null pSamples is caught by their own check
  // on the sample pointer, not by the Reader and Writer tests in Read and Write.
  pSamples = static_cast<uint8_t*>(QZ_ALLOC(height, uRowStride));
}

// The object is the sole owner of the samples, which is why copying is deleted: two copies would
// free the same block.
cJp2BufferProcessData::~cJp2BufferProcessData() { QZ_FREE(pSamples); }

int cJp2BufferProcessData::Read(uint32_t x, uint32_t y, uint32_t* values) const {
  if (!Reader) return QZ_ERR_BAD_PARAMETER;
  return Reader(pSamples, uBufferWidth, uBufferHeight, uPixelStride, uRowStride, uComponents, x, y,
                values);
}

int cJp2BufferProcessData::Write(uint32_t x, uint32_t y, const uint32_t* values) {
  if (!Writer) return QZ_ERR_BAD_PARAMETER;
  // Reader and Writer share one function type with a mutable values pointer, hence the cast;
  // WriteSamples only reads through it.
  return Writer(pSamples, uBufferWidth, uBufferHeight, uPixelStride, uRowStride, uComponents, x, y,
                const_cast<uint32_t*>(values));
}

}  // namespace qz
