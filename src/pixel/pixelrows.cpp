// pixelrows.cpp - direct row loops for interleaved 8- and 16-bit layouts.
#include "pixel/pixelrows.h"

namespace qz {
namespace pixelrows {

namespace {

// Bounds the per-component tables that Extract and Arrange keep on the stack. Usable turns away a
// buffer with more components, so a component number is a valid index into those tables.
constexpr uint32_t kMaxComponents = 4;

// Channels and channel width of a bitmap whose pixels are plain words; false otherwise.
bool WordLayout(const BITMAPHANDLE* bm, uint32_t* channels, uint32_t* bits) {
  // The row loops cast BytesPerLine to an unsigned stride, where a negative value would turn into
  // a huge offset, so it must be positive here.
  if (!bm || !bm->pData || bm->BytesPerLine <= 0) return false;
  switch (bm->BitsPerPixel) {
    case 8: *channels = 1; *bits = 8; return true;
    case 16:
      // With bit 1 of Order set, the 16 bits are one grey word. Otherwise they pack four channels
      // into two bytes, which a loop over whole words cannot split.
      if ((bm->Order & 2) == 0) return false;  // 5-5-5-1 colour
      *channels = 1;
      *bits = 16;
      return true;
    case 24: *channels = 3; *bits = 8; return true;
    case 32: *channels = 4; *bits = 8; return true;
    case 48: *channels = 3; *bits = 16; return true;
    case 64: *channels = 4; *bits = 16; return true;
    default: return false;
  }
}

bool Usable(const cJp2BufferProcessData* b) {
  // Dispatch treats a width other than 8 as 16, so the widths have to be settled here first.
  return b && b->pSamples && (b->uSampleBits == 8 || b->uSampleBits == 16) && b->uComponents >= 1 &&
         b->uComponents <= kMaxComponents;
}

template <class T>
const T* Row(const uint8_t* base, size_t stride, uint32_t y) {
  // The stride counts bytes, so it is added before the cast; adding it to a T pointer would scale
  // it by the size of T.
  return reinterpret_cast<const T*>(base + size_t(y) * stride);
}
template <class T>
T* Row(uint8_t* base, size_t stride, uint32_t y) {
  return reinterpret_cast<T*>(base + size_t(y) * stride);
}

template <class In, class Out>
void ExtractRows(const BITMAPHANDLE* bm, uint32_t channels, cJp2BufferProcessData* buf, const uint32_t* src,
                 const uint32_t* shift, uint32_t W, uint32_t H) {
  const uint32_t n = buf->uComponents;
  for (uint32_t y = 0; y < H; ++y) {
    const In* in = Row<In>(bm->pData, size_t(uint32_t(bm->BytesPerLine)), y);
    Out* out = Row<Out>(buf->pSamples, buf->uRowStride, y);
    for (uint32_t x = 0; x < W; ++x, in += channels, out += n)
      for (uint32_t c = 0; c < n; ++c) {
        const uint32_t s = src[c];
        // A component past the bitmap's channels reads as 0, for example the fourth component
        // taken from a 24-bit bitmap.
        const uint32_t v = s < channels ? uint32_t(in[s]) : 0u;
        // Shifting a 32-bit value by 32 or more is undefined in C++, hence the test. The cast
        // keeps the low bits: 0xABCD shifted by 4 is 0xABC, which an 8-bit sample stores as 0xBC.
        out[c] = Out(shift[c] >= 32 ? 0u : v >> shift[c]);
      }
  }
}

template <class In, class Out>
void ArrangeRows(const cJp2BufferProcessData* s, cJp2BufferProcessData* t, const int32_t* from, uint32_t W,
                 uint32_t H) {
  const uint32_t ni = s->uComponents, no = t->uComponents;
  for (uint32_t y = 0; y < H; ++y) {
    const In* in = Row<In>(s->pSamples, s->uRowStride, y);
    Out* out = Row<Out>(t->pSamples, t->uRowStride, y);
    for (uint32_t x = 0; x < W; ++x, in += ni, out += no)
      for (uint32_t c = 0; c < no; ++c) out[c] = from[c] >= 0 ? Out(in[from[c]]) : Out(0);
  }
}

template <class In, class Out>
void StoreRows(const cJp2BufferProcessData* s, BITMAPHANDLE* bm, uint32_t channels, const uint32_t* shift,
               uint32_t W, uint32_t H) {
  const uint32_t ni = s->uComponents;
  for (uint32_t y = 0; y < H; ++y) {
    const In* in = Row<In>(s->pSamples, s->uRowStride, y);
    Out* out = Row<Out>(bm->pData, size_t(uint32_t(bm->BytesPerLine)), y);
    // The test c < ni guards both in[c] and shift[c], as Store checks shifts for source components
    // alone. A 16-bit sample shifted by the permitted 16 still fits 32 bits before the cast cuts
    // it to the channel: 0x1FF shifted by 4 is 0x1FF0, stored in 8 bits as 0xF0.
    for (uint32_t x = 0; x < W; ++x, in += ni, out += channels)
      for (uint32_t c = 0; c < channels; ++c) out[c] = c < ni ? Out(uint32_t(in[c]) << shift[c]) : Out(0);
  }
}

// Calls f.template operator()<In, Out>() for the two word widths.
template <class F>
void Dispatch(uint32_t inBits, uint32_t outBits, F f) {
  // The zero arguments carry only their types, which the lambdas recover with decltype. The widths
  // are thus chosen once per image, not once per sample.
  if (inBits == 8 && outBits == 8) f(uint8_t(), uint8_t());
  else if (inBits == 8) f(uint8_t(), uint16_t());
  else if (outBits == 8) f(uint16_t(), uint8_t());
  else f(uint16_t(), uint16_t());
}

}  // namespace

bool Extract(const BITMAPHANDLE* bitmap, cJp2BufferProcessData* buffer, uint32_t NC, const uint32_t* shift,
             bool swap, uint32_t W, uint32_t H) {
  uint32_t channels, bits;
  // NC must equal the buffer's own count because the loops run over uComponents while the tables
  // below are filled up to NC.
  if (!WordLayout(bitmap, &channels, &bits) || !Usable(buffer) || buffer->uComponents != NC) return false;
  if (W > buffer->uBufferWidth || H > buffer->uBufferHeight) return false;
  uint32_t src[kMaxComponents], eff[kMaxComponents];
  for (uint32_t c = 0; c < NC; ++c) {
    // 2 - c turns 0 into 2 and 2 into 0; components 1 and 3 keep their channel.
    src[c] = swap && (c == 0 || c == 2) ? 2 - c : c;
    eff[c] = shift[c];
  }
  Dispatch(bits, buffer->uSampleBits, [&](auto in, auto out) {
    ExtractRows<decltype(in), decltype(out)>(bitmap, channels, buffer, src, eff, W, H);
  });
  return true;
}

bool Arrange(const cJp2BufferProcessData* source, cJp2BufferProcessData* target, const int32_t* from, uint32_t W,
             uint32_t H) {
  if (!Usable(source) || !Usable(target)) return false;
  if (W > source->uBufferWidth || W > target->uBufferWidth || H > source->uBufferHeight ||
      H > target->uBufferHeight)
    return false;
  int32_t index[kMaxComponents];
  // Folding each unusable index into -1 leaves the row loop a single sign test. With three source
  // components, an index of 3 becomes -1 and that target component is filled with 0.
  for (uint32_t c = 0; c < target->uComponents; ++c)
    index[c] = from[c] >= 0 && uint32_t(from[c]) < source->uComponents ? from[c] : -1;
  Dispatch(source->uSampleBits, target->uSampleBits, [&](auto in, auto out) {
    ArrangeRows<decltype(in), decltype(out)>(source, target, index, W, H);
  });
  return true;
}

bool Store(const cJp2BufferProcessData* source, BITMAPHANDLE* bitmap, const uint32_t* shift, uint32_t W,
           uint32_t H) {
  uint32_t channels, bits;
  if (!WordLayout(bitmap, &channels, &bits) || !Usable(source)) return false;
  if (W > source->uBufferWidth || W > uint32_t(bitmap->Width) || H > source->uBufferHeight ||
      H > uint32_t(bitmap->Height))
    return false;
  // Shifts are at most 16 (a channel's width less a depth); anything else is not ours.
  for (uint32_t c = 0; c < source->uComponents; ++c)
    if (shift[c] > 16) return false;
  // The buffer is the input here and the bitmap the output, so the two widths are passed the other
  // way round from Extract.
  Dispatch(source->uSampleBits, bits, [&](auto in, auto out) {
    StoreRows<decltype(in), decltype(out)>(source, bitmap, channels, shift, W, H);
  });
  return true;
}

}  // namespace pixelrows
}  // namespace qz
