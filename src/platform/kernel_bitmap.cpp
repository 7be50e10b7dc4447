// kernel_bitmap.cpp - bitmap records: allocation, copies, rows and palettes.
#include <cstring>

#include "platform/kernel_internal.h"
#include "platform/memory.h"

namespace qz {
namespace kernel {

// Builds, copies, reads and frees bitmap records whose rows are padded to 4 bytes. ValidBpp,
// QzK_BytesPerLine and PaletteSize settle the layout, then AllocateBitmap allocates palette and
// pixels and writes the caller's record last. The QZK_BMF_ALLOCATED flag marks a record that owns
// its memory: freeing and palette changes obey it, and CountBitmap keeps the live count in step
// with the pixel blocks gained and released. Allocation and copying overwrite the target record
// without releasing what it held before.
bool ValidBpp(int32_t b) {
  switch (b) {
    case 1: case 2: case 4: case 8: case 12: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

// A result of 0 is how callers recognise a form without a palette; 4 bits give 16 entries and 8
// bits give 256.
int PaletteSize(int32_t b) { return b >= 1 && b <= 8 ? 1 << b : 0; }

// The division is exact for 2, 4, 16 and 256 entries: four colours give 0, 85, 170 and 255.
// QzK_IsGreyPalette uses the same formula, so a ramp written here passes its test. A single entry
// is black, which avoids dividing by zero.
void GreyRamp(RGBQUAD* out, int32_t colors) {
  for (int32_t i = 0; i < colors; ++i) {
    uint8_t v = colors > 1 ? uint8_t(i * 255 / (colors - 1)) : 0;
    out[i] = RGBQUAD{v, v, v, 0};
  }
}

// The output needs room for 1 << b entries. Forms of 1 and 2 bits get a grey ramp, and any depth
// not handled before the cube is filled as 256 entries.
void FixedPalette(RGBQUAD* out, int32_t b) {
  if (b <= 2) return GreyRamp(out, 1 << b);
  if (b == 4) {
    // The sixteen classic display colours, stored blue, green, red.
    static const uint8_t rgb[16][3] = {
        {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
        {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
        {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
        {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 16; ++i) out[i] = RGBQUAD{rgb[i][2], rgb[i][1], rgb[i][0], 0};
    return;
  }
  // 8 bits: a 6x6x6 colour cube, then 40 greys between its levels.
  int n = 0;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int bl = 0; bl < 6; ++bl)
        out[n++] = RGBQUAD{uint8_t(bl * 51), uint8_t(g * 51), uint8_t(r * 51), 0};
  // The cube takes 216 entries and these 40 complete the 256. They run from 6 (255 / 41) to 248
  // (10200 / 41), as black and white are already in the cube.
  for (int i = 1; i <= 40; ++i) {
    uint8_t v = uint8_t(i * 255 / 41);
    out[n++] = RGBQUAD{v, v, v, 0};
  }
}

namespace {

// Bits per pixel of one sample's significant range, for LowBit/HighBit.
int32_t SampleBits(int32_t b) {
  // Colour forms answer for one channel, not for the whole pixel. The caller stores HighBit as
  // this value minus one, so 48 bits give 15 and 24 bits give 7.
  switch (b) {
    case 12: return 12;
    case 16: case 48: case 64: return 16;
    case 24: case 32: return 8;
    default: return b;
  }
}

// Leaves the pointers in the record as they were, so the caller must clear or replace them. A
// record without the flag only borrows its memory, and nothing of it is freed or counted.
void ReleasePixels(BITMAPHANDLE* bm) {
  if (bm->Flags & QZK_BMF_ALLOCATED) {
    if (bm->pData) {
      QZ_FREE(bm->pData);
      CountBitmap(-1);
    }
    QZ_FREE(bm->pPalette);
  }
}

}  // namespace
}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

extern "C" {

// Rows round up to whole 32-bit words: 3 pixels of 12 bits are 36 bits, and (36 + 31) / 32 * 4
// gives 8 bytes. The product is taken in 64 bits so that a wide row cannot wrap. The answer is 0
// for a bad width, a bad depth or a line longer than INT32_MAX.
int32_t QzK_BytesPerLine(int32_t width, int32_t bitsPerPixel) {
  if (width <= 0 || !ValidBpp(bitsPerPixel)) return 0;
  // 12-bit grey is packed: two pixels in three bytes.
  int64_t bytes = (int64_t(width) * bitsPerPixel + 31) / 32 * 4;
  return bytes > INT32_MAX ? 0 : int32_t(bytes);
}

int QzK_BitmapAllocate(BITMAPHANDLE* bm, uint32_t structSize, uint32_t memoryKind, int32_t width,
                       int32_t height, int32_t bitsPerPixel, int32_t order, const RGBQUAD* palette,
                       int32_t viewPerspective, uint8_t* data, uint64_t dataSize) {
  return qz::kernel::AllocateBitmap(bm, structSize, memoryKind, width, height, bitsPerPixel, order, palette,
                                    viewPerspective, data, dataSize, true);
}

}  // extern "C"

namespace qz {
namespace kernel {

// The pixels start with arbitrary contents, so the owner must write them before anything reads
// them. An indexed form still gets its default palette.
int AllocateBitmapUncleared(BITMAPHANDLE* bm, int32_t width, int32_t height, int32_t bitsPerPixel,
                            int32_t order) {
  return AllocateBitmap(bm, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, width, height, bitsPerPixel, order,
                        nullptr, 1, nullptr, 0, false);
}

// The record passed in is only written on success, so it may be uninitialised and a failure leaves
// it unchanged. A given palette must hold all the entries of the depth, since that many are
// copied.
int AllocateBitmap(BITMAPHANDLE* bm, uint32_t structSize, uint32_t memoryKind, int32_t width, int32_t height,
                   int32_t bitsPerPixel, int32_t order, const RGBQUAD* palette, int32_t viewPerspective,
                   uint8_t* data, uint64_t dataSize, bool cleared) {
  if (!bm) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  if (!ValidBpp(bitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  if (width <= 0 || height <= 0 || (order != QZK_ORDER_RGB && order != QZK_ORDER_BGR &&
                                    order != QZK_ORDER_GRAY))
    return QZ_ERR_BAD_PARAMETER;
  int32_t bpl = QzK_BytesPerLine(width, bitsPerPixel);
  if (bpl <= 0) return QZ_ERR_BAD_PARAMETER;
  uint64_t size = uint64_t(bpl) * uint64_t(height);

  int colors = PaletteSize(bitsPerPixel);
  RGBQUAD* pal = nullptr;
  if (colors) {
    pal = static_cast<RGBQUAD*>(QZ_ALLOC(size_t(colors), sizeof(RGBQUAD)));
    if (!pal) return QzK_ReportOutOfMemory(5, size_t(colors) * sizeof(RGBQUAD), 0, 0);
    if (palette)
      std::memcpy(pal, palette, size_t(colors) * sizeof(RGBQUAD));
    else if (order == QZK_ORDER_GRAY)
      GreyRamp(pal, colors);
    else
      FixedPalette(pal, bitsPerPixel);
  }
  // The size is computed in 64 bits, and one that does not fit size_t is treated like a failed
  // allocation.
  uint8_t* pixels = size > SIZE_MAX ? nullptr
                   : cleared        ? static_cast<uint8_t*>(QZ_ALLOC(1, size_t(size)))
                                    : static_cast<uint8_t*>(AllocateUncleared(size_t(size)));
  if (!pixels) {
    QZ_FREE(pal);
    return QzK_ReportOutOfMemory(5, size_t(size), 0, 0);
  }
  // Copies no more than either side holds. Pixels beyond a short input stay zero in a cleared
  // bitmap.
  if (data && dataSize) std::memcpy(pixels, data, size_t(dataSize < size ? dataSize : size));

  BITMAPHANDLE r{};
  r.uStructSize = structSize;
  r.Width = width;
  r.Height = height;
  r.BitsPerPixel = bitsPerPixel;
  r.BytesPerLine = bpl;
  r.Order = order;
  r.Flags = QZK_BMF_ALLOCATED;
  r.MemoryKind = memoryKind;
  r.ViewPerspective = viewPerspective;
  r.pPalette = pal;
  r.nColors = colors;
  r.LowBit = 0;
  r.HighBit = SampleBits(bitsPerPixel) - 1;
  r.pData = pixels;
  r.uDataSize = size;
  *bm = r;
  CountBitmap(1);
  return QZ_SUCCESS;
}

}  // namespace kernel
}  // namespace qz

extern "C" {

void QzK_BitmapFree(BITMAPHANDLE* bm) {
  if (!bm) return;
  ReleasePixels(bm);
  // Zeroing drops the ownership flag too, so freeing the same record again does nothing.
  std::memset(bm, 0, sizeof *bm);
}

// A shallow copy: both records point to the same pixels and palette and carry the same ownership
// flag, so only one of them may be freed.
int QzK_BitmapCopyHandle(BITMAPHANDLE* dst, const BITMAPHANDLE* src, uint32_t structSize) {
  if (!dst || !src) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  if (dst != src) std::memmove(dst, src, sizeof *dst);
  dst->uStructSize = structSize;
  return QZ_SUCCESS;
}

// A deep copy that owns its memory even when the source only borrowed its own. The lock count
// starts at zero, and a source without a usable palette gives a copy without one.
int QzK_BitmapCopy(BITMAPHANDLE* dst, const BITMAPHANDLE* src, uint32_t structSize) {
  if (!dst || !src || dst == src) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  if (!src->pData) return QZ_ERR_BITMAP_MISSING;
  BITMAPHANDLE r = *src;
  r.uStructSize = structSize;
  r.nLocked = 0;
  r.pPalette = nullptr;
  if (src->pPalette && src->nColors > 0) {
    r.pPalette = static_cast<RGBQUAD*>(QZ_ALLOC(size_t(src->nColors), sizeof(RGBQUAD)));
    if (!r.pPalette) return QzK_ReportOutOfMemory(5, size_t(src->nColors) * sizeof(RGBQUAD), 0, 0);
    std::memcpy(r.pPalette, src->pPalette, size_t(src->nColors) * sizeof(RGBQUAD));
  } else {
    r.nColors = 0;
  }
  uint64_t size = uint64_t(src->BytesPerLine) * uint64_t(src->Height > 0 ? src->Height : 0);
  // A nonzero uDataSize below the full rows limits the copy, so nothing is read past the source's
  // pixels; 0 means that the size is not known.
  if (src->uDataSize && src->uDataSize < size) size = src->uDataSize;
  r.pData = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(size)));
  if (!r.pData) {
    QZ_FREE(r.pPalette);
    return QzK_ReportOutOfMemory(5, size_t(size), 0, 0);
  }
  std::memcpy(r.pData, src->pData, size_t(size));
  r.uDataSize = size;
  r.Flags |= QZK_BMF_ALLOCATED;
  *dst = r;
  CountBitmap(1);
  return QZ_SUCCESS;
}

int QzK_BitmapLock(BITMAPHANDLE* bm, int) {
  if (!bm) return QZ_ERR_BAD_PARAMETER;
  ++bm->nLocked;
  return QZ_SUCCESS;
}

int QzK_BitmapUnlock(BITMAPHANDLE* bm, int, int) {
  if (!bm) return QZ_ERR_BAD_PARAMETER;
  // An unlock without a matching lock is accepted and leaves the count at 0.
  if (bm->nLocked > 0) --bm->nLocked;
  return QZ_SUCCESS;
}

int64_t QzK_BitmapGetRow(const BITMAPHANDLE* bm, uint8_t* buffer, int32_t row, uint32_t bytes) {
  if (!bm || !buffer) return QZ_ERR_BAD_PARAMETER;
  if (!bm->pData) return QZ_ERR_BITMAP_MISSING;
  if (row < 0 || row >= bm->Height || bm->BytesPerLine <= 0) return QZ_ERR_BAD_PARAMETER;
  // A request longer than the line is cut to the line, padding included, and the answer is the
  // number of bytes actually copied.
  uint32_t n = bytes < uint32_t(bm->BytesPerLine) ? bytes : uint32_t(bm->BytesPerLine);
  std::memcpy(buffer, bm->pData + size_t(row) * size_t(bm->BytesPerLine), n);
  return n;
}

int64_t QzK_BitmapPutRow(BITMAPHANDLE* bm, const uint8_t* buffer, int32_t row, uint32_t bytes) {
  if (!bm || !buffer) return QZ_ERR_BAD_PARAMETER;
  if (!bm->pData) return QZ_ERR_BITMAP_MISSING;
  if (row < 0 || row >= bm->Height || bm->BytesPerLine <= 0) return QZ_ERR_BAD_PARAMETER;
  uint32_t n = bytes < uint32_t(bm->BytesPerLine) ? bytes : uint32_t(bm->BytesPerLine);
  std::memcpy(bm->pData + size_t(row) * size_t(bm->BytesPerLine), buffer, n);
  return n;
}

// A source without a palette removes the destination's. Pixels are not remapped, so the indices
// take on the new colours.
int QzK_BitmapCopyPalette(BITMAPHANDLE* dst, const BITMAPHANDLE* src) {
  if (!dst || !src) return QZ_ERR_BAD_PARAMETER;
  if (dst == src) return QZ_SUCCESS;
  // A record without pixels of its own cannot own a palette either.
  if (!(dst->Flags & QZK_BMF_ALLOCATED)) return QZ_ERR_BITMAP_MISSING;
  RGBQUAD* pal = nullptr;
  int32_t colors = src->pPalette && src->nColors > 0 ? src->nColors : 0;
  if (colors) {
    pal = static_cast<RGBQUAD*>(QZ_ALLOC(size_t(colors), sizeof(RGBQUAD)));
    if (!pal) return QzK_ReportOutOfMemory(5, size_t(colors) * sizeof(RGBQUAD), 0, 0);
    std::memcpy(pal, src->pPalette, size_t(colors) * sizeof(RGBQUAD));
  }
  // The old palette goes only after the new one is ready, so a failed allocation leaves the
  // destination intact.
  QZ_FREE(dst->pPalette);
  dst->pPalette = pal;
  dst->nColors = colors;
  return QZ_SUCCESS;
}

// Answers QZ_SUCCESS for a full black to white ramp and 0 otherwise; InitSource uses the result as
// a truth value. Grey entries in another order or spacing do not pass.
int QzK_IsGreyPalette(const RGBQUAD* palette, int32_t colors) {
  if (!palette || colors < 2 || colors > 256) return 0;
  for (int32_t i = 0; i < colors; ++i) {
    uint8_t v = uint8_t(i * 255 / (colors - 1));
    const RGBQUAD& e = palette[i];
    if (e.rgbRed != v || e.rgbGreen != v || e.rgbBlue != v) return 0;
  }
  return QZ_SUCCESS;
}

int QzK_BitmapSetGreyPalette(BITMAPHANDLE* bm) {
  if (!bm) return QZ_ERR_BAD_PARAMETER;
  if (!(bm->Flags & QZK_BMF_ALLOCATED)) return QZ_ERR_BITMAP_MISSING;
  int colors = PaletteSize(bm->BitsPerPixel);
  if (!colors) return QZ_ERR_BAD_BITS_PER_PIXEL;
  // A palette of the right size is overwritten in place. The indices stay as they are, so this
  // relabels the pixels as grey levels and does not convert their colours.
  if (!bm->pPalette || bm->nColors != colors) {
    auto* pal = static_cast<RGBQUAD*>(QZ_ALLOC(size_t(colors), sizeof(RGBQUAD)));
    if (!pal) return QzK_ReportOutOfMemory(5, size_t(colors) * sizeof(RGBQUAD), 0, 0);
    QZ_FREE(bm->pPalette);
    bm->pPalette = pal;
    bm->nColors = colors;
  }
  GreyRamp(bm->pPalette, colors);
  bm->Order = QZK_ORDER_GRAY;
  return QZ_SUCCESS;
}

}  // extern "C"
