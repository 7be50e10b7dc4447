// bitmapproc.cpp - conversion driver, component extraction, palette mapping and the
// channel tables.
#include "pixel/bitmapproc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "pixel/pixelrows.h"
#include "pixel/pixelrules.h"
#include "platform/memory.h"

namespace qz {

namespace {

constexpr uint32_t kSRGB = cColourSpecificationBox::kEnumSRGB;
constexpr uint32_t kGreyscale = cColourSpecificationBox::kEnumGreyscale;
constexpr uint32_t kSYCC = cJp2BitmapProcessing::kEnumSYCC;

inline bool Given(const cBox* box) { return box && box->bPresent; }

// A coded depth: bit 7 signed, bits 0-6 depth - 1.
inline uint32_t CodedDepth(uint8_t b) { return (b & 0x7Fu) + 1u; }
inline uint32_t CodedSigned(uint8_t b) { return (b & 0x80u) ? 1u : 0u; }

// Palette columns: byte offset and size of each column inside an entry.
struct PaletteLayout {
  uint32_t offset[256];
  uint32_t bytes[256];
  uint32_t entrySize;
};

uint8_t ColumnCode(const cPaletteBox& pclr, uint32_t column) {
  return column < pclr.uColumns && column < 256 ? pclr.B[column] : 0;
}

void LayoutOf(const cPaletteBox& pclr, PaletteLayout* layout) {
  uint32_t at = 0;
  for (uint32_t j = 0; j < pclr.NPC; ++j) {
    uint32_t bytes = (CodedDepth(ColumnCode(pclr, j)) + 7) / 8;
    layout->offset[j] = at;
    layout->bytes[j] = bytes;
    at += bytes;
  }
  layout->entrySize = at;
}

// The value of column `column` of palette entry `index`, most significant byte first. An
// index past the last entry takes the last entry; bytes the entries array does not hold,
// and columns beyond NPC, read as 0.
uint32_t PaletteValue(const cPaletteBox& pclr, const PaletteLayout& layout, uint32_t index,
                      uint32_t column) {
  if (column >= pclr.NPC || pclr.NE == 0 || !pclr.pEntries) return 0;
  if (index >= pclr.NE) index = pclr.NE - 1u;
  uint64_t at = uint64_t(index) * layout.entrySize + layout.offset[column];
  uint32_t value = 0;
  for (uint32_t i = 0; i < layout.bytes[column]; ++i, ++at) {
    uint32_t byte = at < pclr.uEntriesLength ? pclr.pEntries[at] : 0u;
    value = (value << 8) | byte;
  }
  return value;
}

// A channel definition that says what the decoder's layout already is: components 0, 1
// and 2 the colours in order, component 3 the opacity of the whole image.
bool DefinesDecodedRgba(const cChannelDefinitionBox& cdef) {
  if (cdef.N != 4 || !cdef.pEntries) return false;
  unsigned seen = 0;
  for (uint32_t e = 0; e < 4; ++e) {
    const auto& d = cdef.pEntries[e];
    if (d.Cn >= 4 || (seen & (1u << d.Cn))) return false;
    seen |= 1u << d.Cn;
    const bool ok = d.Cn < 3 ? d.Typ == 0 && d.Asoc == d.Cn + 1 : d.Typ == 1 && d.Asoc == 0;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool cJp2BitmapProcessing::KeepsDecodedColours(const cColourSpecificationBox* colr,
                                               const cBitsPerComponentBox* bpcc,
                                               const cPaletteBox* pclr,
                                               const cChannelDefinitionBox* cdef) {
  return Given(colr) && colr->METH == 1 && colr->EnumCS == kSRGB && !Given(bpcc) && !Given(pclr) &&
         (!Given(cdef) || DefinesDecodedRgba(*cdef));
}

cJp2BitmapProcessing::cJp2BitmapProcessing() {
  std::fill(std::begin(ChannelAssoc), std::end(ChannelAssoc), -1);
  std::fill(std::begin(ColourChannel), std::end(ColourChannel), -1);
  std::fill(std::begin(OpacityChannel), std::end(OpacityChannel), -1);
  std::fill(std::begin(PremultChannel), std::end(PremultChannel), -1);
}

cJp2BitmapProcessing::~cJp2BitmapProcessing() { ReleaseComponents(); }

void cJp2BitmapProcessing::ReleaseComponents() {
  QZ_DELETE(pComponents);
  pComponents = nullptr;
}

void cJp2BitmapProcessing::SetComponents(cJp2BufferProcessData* buffer) {
  if (buffer != pComponents) ReleaseComponents();
  pComponents = buffer;
  uChannels = buffer ? buffer->uComponents : 0;
}

bool cJp2BitmapProcessing::BufferFits(uint64_t width, uint64_t height, uint64_t components,
                                      bool wide) const {
  return FitsGrowth(width, height, components, wide, uDecodedBytes);
}

bool cJp2BitmapProcessing::FitsGrowth(uint64_t width, uint64_t height, uint64_t components,
                                      bool wide, uint64_t decodedBytes) {
  const uint64_t floor = uint64_t(1) << 16;  // small images are never refused
  const uint64_t limit = kBufferGrowth * std::max(decodedBytes, floor);
  if (width == 0 || height == 0 || components == 0) return true;
  const uint64_t perPixel = components * (wide ? 2 : 1);
  return width <= limit / height / perPixel;
}

uint32_t cJp2BitmapProcessing::DepthOf(int32_t channel) const {
  if (!pComponents || channel < 0 || uint32_t(channel) >= pComponents->uComponents) return 0;
  return pComponents->Depth[channel];
}

uint32_t cJp2BitmapProcessing::SignedOf(int32_t channel) const {
  if (!pComponents || channel < 0 || uint32_t(channel) >= pComponents->uComponents) return 0;
  return pComponents->Signed[channel];
}

int32_t cJp2BitmapProcessing::ColourSource(uint32_t k) const {
  if (uColourCount == 0 || k == 0) return kZeroChannel;
  if (k > uColourCount || k > kMaxChannels) k = 1;
  int32_t channel = ColourChannel[k - 1];
  if (!pComponents || channel < 0 || uint32_t(channel) >= pComponents->uComponents)
    return kZeroChannel;
  return channel;
}

int cJp2BitmapProcessing::ConvertImage(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                                       const cColourSpecificationBox* colr,
                                       const cResolutionBox* res, const cBitsPerComponentBox* bpcc,
                                       const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                                       const cChannelDefinitionBox* cdef) {
  ReleaseComponents();
  if (!bitmap) return QZ_ERR_BAD_PARAMETER;
  if ((ihdr && !ihdr->bPresent) || !Given(colr)) return QZ_ERR_INVALID_DATA;
  if (Given(res)) ApplyResolution(bitmap, res);

  // The colours may have been placed in red, green, blue order already (see
  // KeepsDecodedColours); the steps below take them in blue, green, red order.
  const bool colourOrder = bitmap->Order == QZK_ORDER_BGR || bitmap->Order == QZK_ORDER_RGB;
  if (!Given(bpcc) && !Given(pclr) && !Given(cdef) &&
      ((colr->EnumCS == kSRGB && colourOrder && OpacityFillsItsChannel(bitmap, ihdr)) ||
       (colr->EnumCS == kGreyscale && bitmap->Order == QZK_ORDER_GRAY)))
    return QZ_SUCCESS;
  // Colours with the image's opacity, defined in the order they were decoded in: the
  // conversion would rebuild the same pixels.
  if (!Given(bpcc) && !Given(pclr) && Given(cdef) && DefinesDecodedRgba(*cdef) && colr->EnumCS == kSRGB &&
      colourOrder && bitmap->BitsPerPixel == 32 && (bitmap->Flags & QZK_BMF_ALLOCATED) &&
      !bitmap->pPalette && bitmap->Width > 0 && bitmap->BytesPerLine == QzK_BytesPerLine(bitmap->Width, 32) &&
      bitmap->uDataSize == uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height > 0 ? bitmap->Height : 0) &&
      ihdr && ihdr->NC == 4 && CodedDepth(ihdr->BPC) == 8) {
    GiveRebuiltForm(bitmap);
    return QZ_SUCCESS;
  }
  if (bitmap->Order == QZK_ORDER_RGB) {
    const int status = ApplyColourOrder(bitmap, QZK_ORDER_BGR);
    if (status != QZ_SUCCESS) return status;
  }
  // sYCC decoded as three full-depth channels is converted where it lies.
  if (!Given(bpcc) && !Given(pclr) && !Given(cdef) && colr->METH == 1 && colr->EnumCS == kSYCC &&
      bitmap->Order == QZK_ORDER_BGR && (bitmap->BitsPerPixel == 24 || bitmap->BitsPerPixel == 48) &&
      (!ihdr || (ihdr->NC == 3 && ihdr->BPC == (bitmap->BitsPerPixel == 24 ? 7 : 15) &&
                 int64_t(ihdr->uWidth) == bitmap->Width &&
                 int64_t(ihdr->uHeight) == bitmap->Height)) &&
      SyccBitmapToSrgb(bitmap) == QZ_SUCCESS)
    return QZ_SUCCESS;

  // A step that cannot make sense of the bitmap or the boxes leaves the bitmap as decoded.
  // A step that runs out of memory says so: the decoded bitmap is not what the boxes
  // describe (its colours may be sYCC, its opacity in another channel or unscaled), so it
  // must not pass for the converted image.
  int status = ExtractComponents(bitmap, ihdr, Given(bpcc) ? bpcc : nullptr);
  if (status == QZ_SUCCESS && Given(pclr) && Given(cmap)) status = ApplyPalette(pclr, cmap);
  if (status != QZ_SUCCESS) {
    ReleaseComponents();
    return status == QZ_ERR_OUT_OF_MEMORY ? status : QZ_SUCCESS;
  }
  status = MapChannels(Given(cdef) ? cdef : nullptr, nullptr);
  if (status != QZ_SUCCESS) {
    ReleaseComponents();
    return status;
  }
  if (!Given(cdef)) TakeExtraChannelAsOpacity(colr);
  uint32_t usePalette = 0;
  CheckColourSpace(Given(pclr) ? pclr : nullptr, Given(cmap) ? cmap : nullptr, colr, &usePalette);
  // Unless the palette or the colour conversion changed them, the components are the
  // bitmap's own pixels.
  bool extracted = !(Given(pclr) && Given(cmap));
  if (!usePalette && ConvertSycc(colr)) extracted = false;
  status = QZ_SUCCESS;
  if (usePalette || !extracted || !KeepIfRebuiltSame(bitmap))
    status = BuildBitmap(bitmap, usePalette ? pclr : nullptr, usePalette ? cmap : nullptr);
  ReleaseComponents();
  return status;
}

int cJp2BitmapProcessing::ConvertPart(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                                      const cColourSpecificationBox* colr,
                                      const cResolutionBox* res, const cBitsPerComponentBox* bpcc,
                                      const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                                      const cChannelDefinitionBox* cdef) {
  if (!bitmap || !ihdr || !ihdr->bPresent) return ConvertImage(bitmap, ihdr, colr, res, bpcc, pclr, cmap, cdef);
  cImageHeaderBox part;
  part.bPresent = true;
  part.uWidth = bitmap->Width > 0 ? uint32_t(bitmap->Width) : 0;
  part.uHeight = bitmap->Height > 0 ? uint32_t(bitmap->Height) : 0;
  part.NC = ihdr->NC;
  part.BPC = ihdr->BPC;
  part.C = ihdr->C;
  part.UnkC = ihdr->UnkC;
  part.IPR = ihdr->IPR;
  return ConvertImage(bitmap, &part, colr, res, bpcc, pclr, cmap, cdef);
}

bool cJp2BitmapProcessing::OpacityFillsItsChannel(const BITMAPHANDLE* bitmap,
                                                  const cImageHeaderBox* ihdr) {
  if (!ihdr || ihdr->NC < 4 || (bitmap->BitsPerPixel != 32 && bitmap->BitsPerPixel != 64))
    return true;
  return CodedDepth(ihdr->BPC) == (bitmap->BitsPerPixel == 64 ? 16u : 8u);
}

uint32_t cJp2BitmapProcessing::ColoursOf(const cColourSpecificationBox* colr) {
  if (!Given(colr) || colr->METH != 1) return 0;
  if (colr->EnumCS == kGreyscale) return 1;
  if (colr->EnumCS == kSRGB || colr->EnumCS == kSYCC) return 3;
  return 0;
}

void cJp2BitmapProcessing::TakeExtraChannelAsOpacity(const cColourSpecificationBox* colr) {
  const uint32_t colours = ColoursOf(colr);
  if (colours == 0 || uChannels != colours + 1) return;
  uColourCount = colours;
  ColourChannel[colours] = -1;
  ChannelType[colours] = 1;
  ChannelAssoc[colours] = 0;
  nImageOpacity = int32_t(colours);
}

bool cJp2BitmapProcessing::ConvertSycc(const cColourSpecificationBox* colr) {
  if (!Given(colr) || colr->METH != 1 || colr->EnumCS != kSYCC || uColourCount != 3 ||
      !pComponents)
    return false;
  const int32_t y = ColourSource(1), cb = ColourSource(2), cr = ColourSource(3);
  if (y == kZeroChannel || cb == kZeroChannel || cr == kZeroChannel) return false;
  return SyccToSrgb(pComponents, uint32_t(y), uint32_t(cb), uint32_t(cr)) == QZ_SUCCESS;
}

int cJp2BitmapProcessing::ApplyResolution(BITMAPHANDLE* bitmap, const cResolutionBox* res) {
  if (!bitmap || !Given(res)) return QZ_ERR_BAD_PARAMETER;
  uint32_t h = res->uDisplayHorizontal ? res->uDisplayHorizontal : res->uCaptureHorizontal;
  uint32_t v = res->uDisplayVertical ? res->uDisplayVertical : res->uCaptureVertical;
  bitmap->XResolution = int32_t(h);
  bitmap->YResolution = int32_t(v);
  return QZ_SUCCESS;
}

int cJp2BitmapProcessing::ExtractComponents(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                                            const cBitsPerComponentBox* bpcc) {
  if (!bitmap) return QZ_ERR_BAD_PARAMETER;
  cJp2ImageProcessData* image = QZ_NEW(cJp2ImageProcessData, bitmap);
  if (!image) return QZ_ERR_OUT_OF_MEMORY;

  // Without an image header the bitmap's own form stands for it.
  uint32_t width, height, NC;
  uint8_t BPC;
  if (ihdr) {
    width = ihdr->uWidth;
    height = ihdr->uHeight;
    NC = ihdr->NC;
    BPC = ihdr->BPC;
    // A header a little larger than the decoded image pads it with zeros; one that claims
    // more than twice its width or height is not believed, so that a few header bytes
    // cannot make the conversion allocate gigabytes for a small codestream.
    const uint64_t decodedWidth = bitmap->Width > 0 ? uint64_t(bitmap->Width) : 0;
    const uint64_t decodedHeight = bitmap->Height > 0 ? uint64_t(bitmap->Height) : 0;
    if (width > 2 * decodedWidth) width = uint32_t(decodedWidth);
    if (height > 2 * decodedHeight) height = uint32_t(decodedHeight);
  } else {
    width = bitmap->Width > 0 ? uint32_t(bitmap->Width) : 0;
    height = bitmap->Height > 0 ? uint32_t(bitmap->Height) : 0;
    int bpp = bitmap->BitsPerPixel;
    if (bpp == 48 || bpp == 64) {
      NC = bpp == 48 ? 3 : 4;
      BPC = 15;
    } else if ((bpp == 12 || bpp == 16) && bitmap->Order == QZK_ORDER_GRAY) {
      NC = 1;
      BPC = bpp == 12 ? 11 : 15;
    } else if (bpp == 32) {
      NC = 4;
      BPC = 7;
    } else {
      NC = 3;
      BPC = 7;
    }
  }
  const uint32_t bpccCount = Given(bpcc) && bpcc->BPC ? bpcc->uLength : 0;

  bool wide = uint32_t(BPC) + 1 > 8;
  for (uint32_t c = 0; c < NC && c < bpccCount; ++c) wide = wide || CodedDepth(bpcc->BPC[c]) > 8;

  if (!image->Reader || !bitmap->pData) {
    QZ_DELETE(image);
    return QZ_ERR_BAD_PARAMETER;
  }
  uDecodedBytes = uint64_t(bitmap->BytesPerLine > 0 ? bitmap->BytesPerLine : 0) *
                  uint64_t(bitmap->Height > 0 ? bitmap->Height : 0);
  if (!BufferFits(width, height, NC, wide)) {
    QZ_DELETE(image);
    return QZ_ERR_INVALID_DATA;
  }
  cJp2BufferProcessData* buffer = QZ_NEW(cJp2BufferProcessData, width, height, NC, wide ? 16u : 8u);
  if (!buffer || !buffer->pSamples) {
    // No components, more than the tables hold, or no memory.
    int status = buffer && buffer->uSampleBits == 0 ? QZ_ERR_BAD_PARAMETER : QZ_ERR_OUT_OF_MEMORY;
    QZ_DELETE(buffer);
    QZ_DELETE(image);
    return status;
  }
  for (uint32_t c = 0; c < NC; ++c) {
    buffer->Depth[c] = uint8_t(CodedDepth(BPC));
    buffer->Signed[c] = CodedSigned(BPC);
  }
  for (uint32_t c = 0; c < NC && c < bpccCount; ++c) {
    buffer->Depth[c] = uint8_t(CodedDepth(bpcc->BPC[c]));
    buffer->Signed[c] = CodedSigned(bpcc->BPC[c]);
  }

  // Samples arrive left-aligned in their channel, blue and red stored exchanged; each
  // component is scaled by its own depth against the channel it comes from, so that
  // components of different depths keep their values. A component deeper than its
  // channel is taken as it stands.
  const bool swap = bitmap->Order == QZK_ORDER_BGR &&
                    (image->uChannelCount == 3 || image->uChannelCount == 4);
  uint32_t shift[kMaxChannels] = {};
  for (uint32_t c = 0; c < NC; ++c) {
    const uint32_t from = swap && (c == 0 || c == 2) ? 2 - c : c;
    int32_t s = int32_t(image->ChannelBits[from]) - int32_t(buffer->Depth[c]);
    shift[c] = s > 0 ? uint32_t(s) : 0u;
  }
  const uint32_t W = std::min(width, bitmap->Width > 0 ? uint32_t(bitmap->Width) : 0u);
  const uint32_t H = std::min(height, bitmap->Height > 0 ? uint32_t(bitmap->Height) : 0u);

  if (!pixelrows::Extract(bitmap, buffer, NC, shift, swap, W, H)) {
    // Values past the bitmap's channels are never written by its reader and stay 0.
    uint32_t values[kMaxChannels + 1] = {};
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        image->Read(x, y, values);
        if (swap) std::swap(values[0], values[2]);
        for (uint32_t c = 0; c < NC; ++c)
          values[c] = shift[c] >= 32 ? 0u : values[c] >> shift[c];
        buffer->Write(x, y, values);
      }
    }
  }

  std::memcpy(SourceDepth, buffer->Depth, sizeof SourceDepth);
  std::memcpy(SourceSigned, buffer->Signed, sizeof SourceSigned);
  SetComponents(buffer);
  QZ_DELETE(image);
  return QZ_SUCCESS;
}

int cJp2BitmapProcessing::ApplyPalette(const cPaletteBox* pclr, const cComponentMappingBox* cmap) {
  if (!Given(pclr) || !Given(cmap) || !cmap->pEntries || !pComponents || !pComponents->pSamples)
    return QZ_ERR_BAD_PARAMETER;
  const cPaletteBox& p = *pclr;
  PaletteLayout layout;
  LayoutOf(p, &layout);

  const uint32_t count = cmap->uCount;
  const uint32_t sourceCount = pComponents->uComponents;
  uint32_t deepest = 0;
  uint8_t depth[kMaxChannels];
  uint32_t isSigned[kMaxChannels];
  for (uint32_t i = 0; i < count && i < kMaxChannels; ++i) {
    const cComponentMappingBox::sEntry& e = cmap->pEntries[i];
    if (e.MTYP != 0) {
      depth[i] = uint8_t(CodedDepth(ColumnCode(p, e.PCOL)));
      isSigned[i] = CodedSigned(ColumnCode(p, e.PCOL));
    } else {
      depth[i] = uint8_t(DepthOf(e.CMP));
      isSigned[i] = SignedOf(e.CMP);
    }
    deepest = std::max<uint32_t>(deepest, depth[i]);
  }
  if (!BufferFits(pComponents->uBufferWidth, pComponents->uBufferHeight, count, deepest > 8))
    return QZ_ERR_INVALID_DATA;
  cJp2BufferProcessData* buffer =
      QZ_NEW(cJp2BufferProcessData, pComponents->uBufferWidth, pComponents->uBufferHeight, count,
             deepest > 8 ? 16u : 8u);
  if (!buffer || !buffer->pSamples) {
    int status = buffer && buffer->uSampleBits == 0 ? QZ_ERR_BAD_PARAMETER : QZ_ERR_OUT_OF_MEMORY;
    QZ_DELETE(buffer);
    return status;
  }
  std::memcpy(buffer->Depth, depth, count);
  std::memcpy(buffer->Signed, isSigned, count * sizeof(uint32_t));

  uint32_t in[kMaxChannels + 1] = {};
  uint32_t out[kMaxChannels];
  for (uint32_t y = 0; y < buffer->uBufferHeight; ++y) {
    for (uint32_t x = 0; x < buffer->uBufferWidth; ++x) {
      pComponents->Read(x, y, in);
      for (uint32_t i = 0; i < count; ++i) {
        const cComponentMappingBox::sEntry& e = cmap->pEntries[i];
        // A mapping from a component the image does not have reads 0.
        if (e.CMP >= sourceCount)
          out[i] = 0;
        else if (e.MTYP == 0)
          out[i] = in[e.CMP];
        else
          out[i] = PaletteValue(p, layout, in[e.CMP], e.PCOL);
      }
      buffer->Write(x, y, out);
    }
  }
  SetComponents(buffer);
  return QZ_SUCCESS;
}

int cJp2BitmapProcessing::MapChannels(const cChannelDefinitionBox* cdef, const cOpacityBox* opct) {
  const uint32_t N = std::min(uChannels, kMaxChannels);
  nImageOpacity = -1;
  nImagePremult = -1;

  if (Given(opct) && (opct->OTYP == cOpacityBox::kLastChannel ||
                      opct->OTYP == cOpacityBox::kPremultiplied)) {
    // The last channel is the opacity of every colour before it.
    const bool premult = opct->OTYP == cOpacityBox::kPremultiplied;
    const uint32_t colours = N > 0 ? N - 1 : 0;
    uColourCount = colours;
    uOpacityCount = premult ? 0 : colours;
    uPremultCount = premult ? colours : 0;
    if (N > 0) ChannelType[N - 1] = premult ? 2 : 1;
    for (uint32_t i = 0; i < colours; ++i) {
      ColourChannel[i] = int32_t(i);
      ChannelType[i] = 0;
      ChannelAssoc[i] = int32_t(i + 1);
      OpacityChannel[i] = premult ? -1 : int32_t(N - 1);
      PremultChannel[i] = premult ? int32_t(N - 1) : -1;
    }
    return QZ_SUCCESS;
  }

  if (Given(opct) || !Given(cdef)) {
    for (uint32_t i = 0; i < N; ++i) {
      ColourChannel[i] = int32_t(i);
      ChannelType[i] = 0;
      ChannelAssoc[i] = int32_t(i + 1);
      OpacityChannel[i] = -1;
      PremultChannel[i] = -1;
    }
    uColourCount = N;
    uOpacityCount = 0;
    uPremultCount = 0;
    return QZ_SUCCESS;
  }

  for (uint32_t i = 0; i < N; ++i) {
    ChannelType[i] = 0;
    ChannelAssoc[i] = -1;
  }
  std::fill(std::begin(ColourChannel), std::end(ColourChannel), -1);
  std::fill(std::begin(OpacityChannel), std::end(OpacityChannel), -1);
  std::fill(std::begin(PremultChannel), std::end(PremultChannel), -1);
  uColourCount = 0;
  uOpacityCount = 0;
  uPremultCount = 0;

  // Entries for channels the image does not have, or for colours the tables cannot hold,
  // are ignored (65535, "no colour", stays meaningful).
  if (cdef->pEntries) {
    for (uint32_t e = 0; e < cdef->N; ++e) {
      const cChannelDefinitionBox::sEntry& d = cdef->pEntries[e];
      if (d.Cn >= N || (d.Asoc > kMaxChannels && d.Asoc != 65535)) continue;
      ChannelType[d.Cn] = d.Typ;
      ChannelAssoc[d.Cn] = d.Asoc;
    }
  }

  int32_t highest = 0;
  for (uint32_t i = 0; i < N; ++i) {
    const int32_t A = ChannelAssoc[i];
    if (A == -1 || A == 65535) continue;
    switch (ChannelType[i]) {
      case 0:
        if (A > 0) {
          ColourChannel[A - 1] = int32_t(i);
          ++uColourCount;
          highest = std::max(highest, A);
        }
        break;
      case 1:
        if (A == 0) {
          if (nImageOpacity < 0) nImageOpacity = int32_t(i);
        } else {
          OpacityChannel[A - 1] = int32_t(i);
          ++uOpacityCount;
        }
        break;
      case 2:
        if (A == 0) {
          if (nImagePremult < 0) nImagePremult = int32_t(i);
        } else {
          PremultChannel[A - 1] = int32_t(i);
          ++uPremultCount;
        }
        break;
      default:
        break;
    }
  }
  for (uint32_t i = 0; i < N; ++i)
    if (ChannelAssoc[i] == -1) ++uColourCount;
  if (uint32_t(highest) > uColourCount) return QZ_ERR_BOX_INCOMPLETE;

  // Undefined channels fill the colours nobody claimed, in channel order.
  uint32_t scan = 0;
  for (uint32_t k = 0; k < uColourCount && k < kMaxChannels; ++k) {
    if (ColourChannel[k] != -1) continue;
    while (scan < N && ChannelAssoc[scan] != -1) ++scan;
    if (scan < N) {
      ColourChannel[k] = int32_t(scan);
      ChannelAssoc[scan] = int32_t(k + 1);
      ++scan;
    } else {
      ColourChannel[k] = int32_t(N);  // reads as 0
    }
  }
  return QZ_SUCCESS;
}

}  // namespace qz
