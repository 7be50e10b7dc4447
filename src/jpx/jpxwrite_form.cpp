// jpxwrite_form.cpp - how a bitmap is described and coded in a JPX file, the working set
// of images a save writes, and the codestream box encoded in place.
#include <cstring>

#include "jp2/jp2format.h"
#include "jpx/jpxwrite.h"
#include "platform/memory.h"

namespace qz {

// 0 is not in this set, so a caller that accepts 0 as "keep the depth" tests for it first.
// CheckSaveDepth also applies this to a bitmap's own depth.
bool IsSaveDepth(int bpp) {
  switch (bpp) {
    case 8: case 12: case 16: case 24: case 32: case 48: case 64: return true;
    default: return false;
  }
}

// Expects a depth that IsSaveDepth accepts. The default case then covers 24 and 48, both plain
// three-channel colour.
sSlotForm SlotForm(const BITMAPHANDLE& b, bool lossy) {
  const bool isSigned = (b.Flags & QZK_BMF_SIGNED) != 0;
  const uint32_t srgb = cColourSpecificationBox::kEnumSRGB;
  const uint32_t grey = cColourSpecificationBox::kEnumGreyscale;
  switch (b.BitsPerPixel) {
    case 8:
      // Grey levels as one grey component, as the JP2 save writes them; any other palette
      // maps the coded indices through a pclr, which keeps every palette exact.
      if (!cJp2Format::SavesIndices(&b)) return {8, isSigned, false, false, grey, 1, false};
      // The header says 24 bits although the bitmap has 8, because the encoder is handed the
      // expanded colours.
      if (lossy) return {24, false, false, true, srgb, 3, false};
      // Each sample stays an 8-bit index. The three channels counted here come out of the palette,
      // not out of the codestream.
      return {8, false, true, false, srgb, 3, false};
    case 12: case 16: return {uint32_t(b.BitsPerPixel), isSigned, false, false, grey, 1, false};
    case 32: case 64: return {uint32_t(b.BitsPerPixel), false, false, false, srgb, 4, true};
    default: return {uint32_t(b.BitsPerPixel), false, false, false, srgb, 3, false};
  }
}

sSlotForm PlaneForm(const BITMAPHANDLE& b) {
  const bool isSigned = (b.Flags & QZK_BMF_SIGNED) != 0;
  if (b.BitsPerPixel == 8 && !isSigned)
    return {8, false, true, false, cColourSpecificationBox::kEnumSRGB, 3, false};
  // Passing false keeps the plane lossless. A 16-bit plane, for example, comes back as one grey
  // channel of 16 bits.
  return SlotForm(b, false);
}

// The size product is taken in 64 bits so that large bitmaps cannot wrap it. With 32 bytes per
// line and 10 rows, a uDataSize of 300 is refused, being under 320, while a uDataSize of 0 skips
// that test.
int CheckSavePixels(const BITMAPHANDLE& b) {
  if (!(b.Flags & QZK_BMF_ALLOCATED) || !b.pData) return QZ_ERR_BITMAP_MISSING;
  // The encoder walks the rows the record describes: they must lie in its pixel memory.
  if (b.Width <= 0 || b.Height <= 0 || b.BytesPerLine < QzK_BytesPerLine(b.Width, b.BitsPerPixel) ||
      (b.uDataSize && b.uDataSize < uint64_t(b.BytesPerLine) * uint64_t(b.Height)))
    return QZ_ERR_BAD_PARAMETER;
  return QZ_SUCCESS;
}

// SlotForm describes every 12 or 16 bit bitmap as grey, so one in another order would get a header
// that contradicts its pixels.
int CheckSaveDepth(const BITMAPHANDLE& b) {
  if (!IsSaveDepth(b.BitsPerPixel) || (IsGreyDepth(b.BitsPerPixel) && b.Order != QZK_ORDER_GRAY))
    return QZ_ERR_BAD_BITS_PER_PIXEL;
  return QZ_SUCCESS;
}

// With a target depth the source's own depth is not tested: a 4-bit bitmap passes when 8 is asked
// for and fails when 0 is.
int CheckSaveBitmap(const BITMAPHANDLE& b, int bitsPerPixel) {
  const int status = CheckSavePixels(b);
  if (status != QZ_SUCCESS || bitsPerPixel > 0) return status;
  return CheckSaveDepth(b);
}

// Equal depths can still need a change: a 16-bit colour bitmap saved at 16 bits has to become
// grey.
bool ChangesDepth(const BITMAPHANDLE& b, int bpp) {
  return bpp > 0 && (bpp != b.BitsPerPixel || (IsGreyDepth(bpp) && b.Order != QZK_ORDER_GRAY));
}

int BuildPaletteBoxesOf(const BITMAPHANDLE& b, cPaletteBox& pclr, cComponentMappingBox& cmap) {
  constexpr uint32_t kEntries = 256;
  // Only the colours the bitmap counts are taken, none for a count of 0.
  const uint32_t held = b.pPalette && b.nColors > 0
                            ? (uint32_t(b.nColors) < kEntries ? uint32_t(b.nColors) : kEntries)
                            : 0;
  return BuildPaletteBoxes(b.pPalette, held, kEntries, pclr, cmap);
}

// ---- the working set ----

cJpxWorkingSet::~cJpxWorkingSet() {
  // Runs over the layers counted so far, which after a failed fill may be fewer than were
  // allocated. Slots without an owned_ mark share the caller's pixels and are left alone.
  for (uint32_t i = 0; i < images.uLayerCount; ++i) {
    BITMAPHANDLE* slots[3] = {&images.pLayers[i].Image, &images.pLayers[i].Opacity,
                              &images.pLayers[i].PremultipliedOpacity};
    for (uint32_t s = 0; s < 3; ++s)
      if (owned_[i * 3 + s]) QzK_BitmapFree(slots[s]);
  }
  QZ_FREE(images.pLayers);
  QZ_FREE(owned_);
}

// Leaves both arrays set or both null. The layer count stays untouched, so the caller raises it as
// it fills. Call it on an empty set only, since it overwrites the pointers without freeing what
// they held.
int cJpxWorkingSet::Allocate(uint32_t layers) {
  images.pLayers = static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(layers, sizeof(QZ_JP2_JPXLAYER)));
  owned_ = static_cast<uint8_t*>(QZ_ALLOC(layers, 3));
  if (!images.pLayers || !owned_) {
    QZ_FREE(images.pLayers);
    QZ_FREE(owned_);
    images.pLayers = nullptr;
    owned_ = nullptr;
    return QZ_ERR_OUT_OF_MEMORY;
  }
  return QZ_SUCCESS;
}

int cJpxWorkingSet::Take(BITMAPHANDLE& slot, const BITMAPHANDLE& source, int bpp,
                         uint32_t index) {
  int status = CheckSaveBitmap(source, bpp);
  if (status != QZ_SUCCESS) return status;
  if (!ChangesDepth(source, bpp)) {
    // Only the record is copied, so the caller's bitmap must outlive this set.
    slot = source;
    return QZ_SUCCESS;
  }
  const uint32_t flags =
      IsGreyDepth(bpp) ? QZK_CRF_ORDER_GRAY : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
  // The conversion goes into a local record, so a failure leaves the slot and its ownership mark
  // as they were.
  BITMAPHANDLE changed;
  std::memset(&changed, 0, sizeof changed);
  status = QzK_BitmapChangeBpp(const_cast<BITMAPHANDLE*>(&source), &changed, sizeof(BITMAPHANDLE),
                               bpp, flags, nullptr, nullptr, 0, nullptr, nullptr);
  if (status != QZ_SUCCESS) return status;
  slot = changed;
  // The index is layer * 3 plus 0 for Image, 1 for Opacity or 2 for PremultipliedOpacity, the
  // order the destructor reads. The opacity of layer 2 is marked at 7.
  owned_[index] = 1;
  return QZ_SUCCESS;
}

int cJpxWorkingSet::FromComposite(const QZ_JP2_JPXCOMPOSITE& composite, int bpp) {
  if (composite.uLayerCount == 0) return QZ_ERR_BITMAP_MISSING;
  if (!composite.pLayers) return QZ_ERR_NULL_POINTER;
  // Every layer is checked before any is changed, so that a refusal costs no conversion.
  for (uint32_t i = 0; i < composite.uLayerCount; ++i) {
    const QZ_JP2_JPXLAYER& layer = composite.pLayers[i];
    if (!IsFilled(layer.Image)) return QZ_ERR_BITMAP_MISSING;
    for (const BITMAPHANDLE* slot : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity}) {
      if (!IsFilled(*slot)) continue;
      const int status = CheckSaveBitmap(*slot, bpp);
      if (status != QZ_SUCCESS) return status;
    }
  }
  int status = Allocate(composite.uLayerCount);
  if (status != QZ_SUCCESS) return status;
  images.uStructSize = composite.uStructSize;
  for (uint32_t i = 0; i < composite.uLayerCount && status == QZ_SUCCESS; ++i) {
    const QZ_JP2_JPXLAYER& from = composite.pLayers[i];
    QZ_JP2_JPXLAYER& to = images.pLayers[i];
    // Counted before its slots are taken: if the image is converted and a plane then fails, the
    // destructor still reaches the converted image.
    images.uLayerCount = i + 1;
    status = Take(to.Image, from.Image, bpp, i * 3);
    if (status == QZ_SUCCESS && IsFilled(from.Opacity))
      status = Take(to.Opacity, from.Opacity, bpp, i * 3 + 1);
    if (status == QZ_SUCCESS && IsFilled(from.PremultipliedOpacity))
      status = Take(to.PremultipliedOpacity, from.PremultipliedOpacity, bpp, i * 3 + 2);
  }
  return status;
}

int cJpxWorkingSet::FromList(HBITMAPLIST list, int bpp) {
  uint32_t count = 0;
  int status = list ? QzK_ListCount(list, &count) : QZ_ERR_NULL_POINTER;
  if (status != QZ_SUCCESS) return status;
  if (count == 0) return QZ_ERR_BITMAP_MISSING;
  // A first pass over the whole list, so a bad last bitmap is refused before anything is allocated
  // or converted.
  for (uint32_t i = 0; i < count; ++i) {
    BITMAPHANDLE b;
    std::memset(&b, 0, sizeof b);
    status = QzK_ListGet(list, i, &b, sizeof b);
    if (status == QZ_SUCCESS) status = CheckSaveBitmap(b, bpp);
    if (status != QZ_SUCCESS) return status;
  }
  status = Allocate(count);
  for (uint32_t i = 0; i < count && status == QZ_SUCCESS; ++i) {
    BITMAPHANDLE b;
    std::memset(&b, 0, sizeof b);
    status = QzK_ListGet(list, i, &b, sizeof b);
    // Raised even when the fetch failed; the loop then ends and the error is returned.
    images.uLayerCount = i + 1;
    if (status == QZ_SUCCESS) status = Take(images.pLayers[i].Image, b, bpp, i * 3);
  }
  return status;
}

// No ownership mark is set, so the pixels stay with the caller, even those of a copy it converted
// itself.
int cJpxWorkingSet::FromBitmap(const BITMAPHANDLE& bitmap) {
  int status = Allocate(1);
  if (status != QZ_SUCCESS) return status;
  images.pLayers[0].Image = bitmap;
  images.uLayerCount = 1;
  return QZ_SUCCESS;
}

}  // namespace qz
