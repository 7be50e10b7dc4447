// bitmapproc_form.cpp - what a conversion builds of a codestream, known before anything is
// decoded: the conversion itself run on a one-pixel stand-in of the decoded image, so that
// a description of a file and its read cannot tell different stories.
#include "pixel/bitmapproc.h"

#include <algorithm>
#include <cstring>

#include "pixel/layerwindow.h"
#include "platform/memory.h"

namespace qz {

namespace {

inline bool Given(const cBox* box) { return box && box->bPresent; }
inline uint32_t CodedDepth(uint8_t b) { return (b & 0x7Fu) + 1u; }
inline bool Allocated(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// The stand-in of a decoded codestream: a few pixels of the decoded form.
constexpr int32_t kStandInWidth = 3, kStandInHeight = 2;
constexpr size_t kStandInBytes = kStandInWidth * 8;  // 64 bits per pixel at most

// The form the decoder gives a codestream of these components: one is grey, three are
// colours, any other count fills a four-channel form; channels of 8 or 16 bits.
bool DecodedForm(const cImageHeaderBox& ihdr, const cBitsPerComponentBox* bpcc, int32_t* bpp,
                 int32_t* order) {
  const uint32_t n = ihdr.NC;
  if (n == 0) return false;
  const uint32_t placed = std::min<uint32_t>(n, 4);
  uint32_t prec = 0;
  for (uint32_t c = 0; c < placed; ++c) {
    const bool own = Given(bpcc) && bpcc->BPC && c < bpcc->uLength;
    prec = std::max(prec, std::min<uint32_t>(CodedDepth(own ? bpcc->BPC[c] : ihdr.BPC), 16));
  }
  if (placed == 1) {
    *bpp = prec <= 8 ? 8 : prec <= 12 ? 12 : 16;
    *order = QZK_ORDER_GRAY;
  } else {
    *bpp = (placed == 3 ? 3 : 4) * (prec <= 8 ? 8 : 16);
    *order = QZK_ORDER_BGR;
  }
  return true;
}

void FormOfImage(const BITMAPHANDLE& image, sBuiltForm* out) {
  out->bitsPerPixel = image.BitsPerPixel > 0 ? uint32_t(image.BitsPerPixel) : 0;
  out->palette = image.BitsPerPixel == 8 && image.Order != QZK_ORDER_GRAY && image.pPalette;
}

}  // namespace

int cJp2BitmapProcessing::FormOfCodestream(bool layer, const cOpacityBox* opct,
                                           const cImageHeaderBox* ihdr,
                                           const cColourSpecificationBox* colr,
                                           const cBitsPerComponentBox* bpcc,
                                           const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                                           const cChannelDefinitionBox* cdef, sBuiltForm* out) {
  *out = sBuiltForm();
  // Both conversions refuse a codestream without its image header or colour space.
  if (!Given(ihdr) || !Given(colr)) return out->status = QZ_ERR_INVALID_DATA;
  int32_t bpp = 0, order = 0;
  if (!DecodedForm(*ihdr, bpcc, &bpp, &order)) return out->status = QZ_ERR_INVALID_DATA;
  QZ_JP2_JPXLAYER made{};
  int status = QzK_BitmapAllocate(&made.Image, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL,
                                  kStandInWidth, kStandInHeight, bpp, order, nullptr, 1, nullptr, 0);
  if (status != QZ_SUCCESS) return out->status = status;
  // Samples that differ in every channel and pixel, so that a conversion that moves,
  // scales or recolours them shows.
  uint8_t decoded[kStandInHeight][kStandInBytes] = {};
  const size_t used = (size_t(kStandInWidth) * size_t(bpp) + 7) / 8;
  for (int32_t y = 0; y < kStandInHeight; ++y) {
    uint8_t* row = made.Image.pData + size_t(y) * size_t(made.Image.BytesPerLine);
    for (size_t i = 0; i < used; ++i) row[i] = uint8_t(37 * (i + 7 * size_t(y)) + 11);
    std::memcpy(decoded[y], row, used);
  }
  const BITMAPHANDLE before = made.Image;
  cImageHeaderBox sized;
  PartHeaderOf(*ihdr, made.Image, &sized);
  status = layer ? ConvertLayer(&made.Image, &made, opct, &sized, colr, nullptr, bpcc, pclr, cmap, cdef)
                 : ConvertImage(&made.Image, &sized, colr, nullptr, bpcc, pclr, cmap, cdef);
  out->status = status;
  if (status == QZ_SUCCESS && Allocated(made.Image)) {
    FormOfImage(made.Image, out);
    const BITMAPHANDLE& after = made.Image;
    bool same = after.BitsPerPixel == before.BitsPerPixel && after.Order == before.Order &&
                after.Width == before.Width && after.Height == before.Height &&
                !Allocated(made.Opacity) && !Allocated(made.PremultipliedOpacity) &&
                !out->palette;
    for (int32_t y = 0; same && y < kStandInHeight; ++y)
      same = std::memcmp(after.pData + size_t(y) * size_t(after.BytesPerLine), decoded[y], used) == 0;
    out->asDecoded = same;
  }
  for (BITMAPHANDLE* b : {&made.Image, &made.Opacity, &made.PremultipliedOpacity})
    if (Allocated(*b)) QzK_BitmapFree(b);
  return status;
}

}  // namespace qz

namespace qz {

namespace {

// A stand-in for every sample a one-pixel part at the layer's origin can take: a creg
// offset is at most 255 samples.
constexpr uint32_t kStandInSide = 256;

}  // namespace

int cJp2BitmapProcessing::FormOfComposedLayer(cJp2BufferProcessData** cache,
                                              QZ_JP2_JPXCOMPOSITE* codestreams,
                                              sCodestreamPart* parts,
                                              const cCodestreamHeaderSource& headers,
                                              const cJP2HeaderBox& jp2h,
                                              const cCompositingLayerHeaderBox* jplh,
                                              sBuiltForm* out) {
  *out = sBuiltForm();
  if (!jplh || !jplh->creg.bPresent || !jplh->creg.pEntries || jplh->creg.uCount == 0 ||
      jplh->creg.XS == 0 || jplh->creg.YS == 0)
    return out->status = QZ_ERR_INVALID_DATA;
  const uint32_t C = codestreams->uLayerCount;
  for (uint32_t e = 0; e < jplh->creg.uCount; ++e) {
    const uint32_t c = jplh->creg.pEntries[e].CDN;
    BITMAPHANDLE& image = codestreams->pLayers[c < C ? c : 0].Image;
    if (c >= C || Allocated(image)) continue;
    const sCodestreamHeaders h = headers.Of(c);
    int32_t bpp = 0, order = 0;
    // Without an image header (or components) there is nothing to stand in for: the
    // composition refuses it as the read's does.
    if (!Given(h.ihdr) || !DecodedForm(*h.ihdr, h.bpcc, &bpp, &order) || h.ihdr->uWidth == 0 ||
        h.ihdr->uHeight == 0)
      continue;
    const uint32_t w = std::min(h.ihdr->uWidth, kStandInSide);
    const uint32_t ht = std::min(h.ihdr->uHeight, kStandInSide);
    const int status = QzK_BitmapAllocate(&image, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL,
                                          int32_t(w), int32_t(ht), bpp, order, nullptr, 1,
                                          nullptr, 0);
    if (status != QZ_SUCCESS) return out->status = status;
    parts[c] = sCodestreamPart();
    parts[c].heldWidth = w;
    parts[c].heldHeight = ht;
    parts[c].width = h.ihdr->uWidth;
    parts[c].height = h.ihdr->uHeight;
  }
  sLayerPart part;
  part.width = part.height = 1;
  part.layerWidth = jplh->creg.XS;
  part.layerHeight = jplh->creg.YS;
  part.parts = parts;
  QZ_JP2_JPXLAYER made{};
  const int status = ComposeLayer(cache, codestreams, headers, jp2h, jplh, &made, &part);
  out->status = status;
  if (status == QZ_SUCCESS && Allocated(made.Image)) FormOfImage(made.Image, out);
  for (BITMAPHANDLE* b : {&made.Image, &made.Opacity, &made.PremultipliedOpacity})
    if (Allocated(*b)) QzK_BitmapFree(b);
  return status;
}

}  // namespace qz
