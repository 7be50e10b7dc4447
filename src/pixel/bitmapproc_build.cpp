// bitmapproc_build.cpp - choosing the output form and building the output bitmap.
#include <algorithm>
#include <cstring>

#include "pixel/bitmapproc.h"
#include "pixel/pixelrows.h"
#include "pixel/pixelrules.h"
#include "platform/memory.h"

namespace qz {

namespace {

// Picks depth, order and channel count from the current channel mapping and builds the output
// bitmap from the component buffer. BuildBitmap drives it: ChooseBitmapFormat decides the form,
// ArrangeChannels copies the components into a second buffer in output order, StoreComponents
// shifts them to the top of the bitmap's samples, and the new record then replaces the caller's.
// Palette output is first stored as 24-bit colours, then reduced with the table BuildPalette
// filled. KeepIfRebuiltSame spares this work for a bitmap it would give back unchanged. They rely
// on pComponents and the channel tables, which must be set beforehand.
constexpr uint32_t kMemoryKind = QZK_MEM_CONVENTIONAL | QZK_MEM_NOCLEAR | QZK_MEM_ONEBLOCK;

inline bool Given(const cBox* box) { return box && box->bPresent; }
inline uint32_t CodedDepth(uint8_t b) { return (b & 0x7Fu) + 1u; }

// The current-buffer component each output channel takes, in output order; false for a
// channel count the output forms do not have.
bool ArrangedSources(const cJp2BitmapProcessing& p, uint32_t count, int32_t* from) {
  constexpr int32_t kZero = cJp2BitmapProcessing::kZeroChannel;
  switch (count) {
    case 1:
      from[0] = p.ColourSource(1);
      return true;
    case 3:
    case 4:
      from[0] = p.ColourSource(3);
      from[1] = p.ColourSource(2);
      from[2] = p.ColourSource(1);
      // The fourth channel is the image opacity when there is one, colour 4 when nImageOpacity is
      // negative, and the zero channel when the opacity index lies past the components.
      if (count == 4)
        from[3] = p.nImageOpacity >= 0 && uint32_t(p.nImageOpacity) < p.pComponents->uComponents
                      ? p.nImageOpacity
                      : p.nImageOpacity >= 0 ? kZero : p.ColourSource(4);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Answers whether the mapping can be output as palette indices and whether an enumerated colour
// space (METH 1) has as many colours as the mapping. Other methods are accepted unjudged with
// usePalette 0.
int cJp2BitmapProcessing::CheckColourSpace(const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                                           const cColourSpecificationBox* colr,
                                           uint32_t* usePalette) {
  if (!colr || !usePalette) return QZ_ERR_BAD_PARAMETER;
  *usePalette = 0;
  if (colr->METH != 1) return QZ_SUCCESS;
  uint32_t bpp = 0, order = 0, channels = 0;
  ChooseBitmapFormat(pclr, cmap, &bpp, &order, &channels, usePalette);
  if (*usePalette) return QZ_SUCCESS;
  const uint32_t colours = ColoursOf(colr);
  if (colours != 0 && uColourCount == colours) return QZ_SUCCESS;
  return QZ_ERR_UNSUPPORTED_CONTENT;
}

// The depths of the colours alone decide the width of a sample; a deeper opacity does not widen
// the form and is scaled down in BuildBitmap. Three 8-bit colours give 24, three with a 10-bit one
// among them 48, and a single 10-bit colour 12.
int cJp2BitmapProcessing::ChooseBitmapFormat(const cPaletteBox* pclr,
                                             const cComponentMappingBox* cmap,
                                             uint32_t* bitsPerPixel, uint32_t* order,
                                             uint32_t* channels, uint32_t* usePalette) {
  if (!bitsPerPixel || !order || !channels || !usePalette) return QZ_ERR_BAD_PARAMETER;
  // Depths are compared as signed bytes.
  int32_t D = 0;
  for (uint32_t k = 0; k < uColourCount && k < kMaxChannels; ++k)
    D = std::max<int32_t>(D, int8_t(DepthOf(ColourChannel[k])));
  *usePalette = 0;
  *order = QZK_ORDER_BGR;

  // Tested before the rest, so one grey colour with an opacity takes a four-channel form, and an
  // image with opacity is not turned into palette indices.
  if (nImageOpacity >= 0 || uColourCount >= 4) {
    *bitsPerPixel = D <= 8 ? 32 : 64;
    *channels = 4;
    return QZ_SUCCESS;
  }
  if (uColourCount == 1) {
    *bitsPerPixel = D <= 8 ? 8 : D <= 12 ? 12 : 16;
    *order = QZK_ORDER_GRAY;
    *channels = 1;
    return QZ_SUCCESS;
  }
  *channels = 3;
  if (D > 8) {
    *bitsPerPixel = 48;
    return QZ_SUCCESS;
  }
  // Palette output: every colour comes through the mapping from one index component of
  // at most 8 bits.
  if (Given(pclr) && Given(cmap) && cmap->pEntries && uColourCount > 0) {
    bool one = true;
    uint32_t P = 0;
    for (uint32_t k = 0; k < uColourCount && one; ++k) {
      int32_t channel = ColourChannel[k];
      if (channel < 0 || uint32_t(channel) >= cmap->uCount) {
        one = false;
        break;
      }
      // The first colour sets the component P and the others must name the same one, since a
      // palette index is a single sample per pixel.
      uint32_t cmp = cmap->pEntries[channel].CMP;
      if (k == 0) P = cmp;
      one = cmp == P;
    }
    // With a palette, bitsPerPixel carries the index depth and not the bitmap's: a 4-bit index
    // component gives 4, from which BuildPalette makes 16 entries.
    if (one && P < kMaxChannels && SourceDepth[P] >= 1 && SourceDepth[P] <= 8) {
      *bitsPerPixel = SourceDepth[P];
      *usePalette = 1;
      return QZ_SUCCESS;
    }
  }
  *bitsPerPixel = 24;
  return QZ_SUCCESS;
}

// Turns colours into mapping entries for BuildLayerPalette, which takes a negative entry as an
// absent colour and fills it with 0.
int cJp2BitmapProcessing::BuildPalette(uint32_t indexDepth, const cPaletteBox* pclr,
                                       const cComponentMappingBox* cmap) {
  // Red from colour 1, green from colour 2, blue from colour 3.
  auto entry = [&](uint32_t colour) {
    const int32_t channel = ColourSource(colour);
    return channel == kZeroChannel ? int32_t(-1) : channel;
  };
  return BuildLayerPalette(indexDepth, pclr, cmap, entry(1), entry(2), entry(3));
}

int cJp2BitmapProcessing::BuildLayerPalette(uint32_t indexDepth, const cPaletteBox* pclr,
                                            const cComponentMappingBox* cmap, int32_t k0,
                                            int32_t k1, int32_t k2) {
  // Cleared before the checks, because the bitmap calls are handed all 256 entries: those past
  // uPaletteSize, and the whole table after a refusal, are black.
  std::memset(Palette, 0, sizeof Palette);
  uPaletteSize = 0;
  if (indexDepth < 1 || indexDepth > 8 || !pclr || !cmap) return QZ_ERR_BAD_PARAMETER;
  const uint32_t d = indexDepth;
  uPaletteSize = 1u << d;

  uint32_t offset[256] = {}, bytes[256] = {};
  uint32_t entrySize = 0;
  // A palette row stores its columns one after the other, each in whole bytes: depths of 8, 12 and
  // 8 bits take 1, 2 and 1 bytes, so the offsets are 0, 1 and 3 and a row is 4 bytes long.
  for (uint32_t j = 0; j < pclr->NPC; ++j) {
    uint8_t code = j < pclr->uColumns ? pclr->B[j] : 0;
    offset[j] = entrySize;
    bytes[j] = (CodedDepth(code) + 7) / 8;
    entrySize += bytes[j];
  }

  const int32_t entries[3] = {k0, k1, k2};  // red, green, blue
  for (uint32_t colour = 1; colour <= 3; ++colour) {
    const int32_t k = entries[colour - 1];
    const cComponentMappingBox::sEntry* e =
        k >= 0 && cmap->pEntries && uint32_t(k) < cmap->uCount ? &cmap->pEntries[k] : nullptr;
    for (uint32_t i = 0; i < uPaletteSize; ++i) {
      uint32_t byte = 0;
      if (!e) {
        byte = 0;
      } else if (e->MTYP == 0) {
        // Direct mapping: the index itself is the colour, moved to the top of the byte, so index 5
        // of a 4-bit component gives 80.
        byte = (i << (8 - d)) & 0xFFu;
      } else if (e->PCOL < pclr->NPC && pclr->NE > 0 && pclr->pEntries) {
        uint8_t code = e->PCOL < pclr->uColumns ? pclr->B[e->PCOL] : 0;
        int32_t shift = 8 - int32_t(CodedDepth(code));
        // Indices past the last palette row repeat that row: with NE 10 and a 4-bit index, 10 to
        // 15 take row 9. NE is above 0 here, so the subtraction cannot wrap.
        uint32_t index = std::min<uint32_t>(i, pclr->NE - 1u);
        uint64_t at = uint64_t(index) * entrySize + offset[e->PCOL];
        // The position is computed in 64 bits and tested against the bytes held, so a palette
        // shorter than its header says reads as 0 past its end.
        uint32_t first = at < pclr->uEntriesLength ? pclr->pEntries[at] : 0u;
        byte = (first << (shift > 0 ? shift : 0)) & 0xFFu;
      }
      RGBQUAD& q = Palette[i];
      if (colour == 1) q.rgbRed = uint8_t(byte);
      if (colour == 2) q.rgbGreen = uint8_t(byte);
      if (colour == 3) q.rgbBlue = uint8_t(byte);
    }
  }
  return QZ_SUCCESS;
}

// Fills target with the components in output order and gives each channel the depth and sign of
// its source, which StoreComponents reads later. The channel count of target chooses the order.
int cJp2BitmapProcessing::ArrangeChannels(cJp2BufferProcessData* target) {
  if (!target || !pComponents) return QZ_ERR_BAD_PARAMETER;
  int32_t from[4];
  const uint32_t count = target->uComponents;
  if (!ArrangedSources(*this, count, from)) return QZ_ERR_BAD_PARAMETER;
  if (!target->pSamples || !pComponents->pSamples) return QZ_ERR_BAD_PARAMETER;
  for (uint32_t c = 0; c < count; ++c) {
    target->Depth[c] = uint8_t(DepthOf(from[c]));
    target->Signed[c] = SignedOf(from[c]);
  }
  const uint32_t width = std::min(target->uBufferWidth, pComponents->uBufferWidth);
  const uint32_t height = std::min(target->uBufferHeight, pComponents->uBufferHeight);
  if (pixelrows::Arrange(pComponents, target, from, width, height)) return QZ_SUCCESS;
  // Slot kZeroChannel is never written by the reader and stays 0.
  uint32_t in[kMaxChannels + 1] = {};
  uint32_t out[4];
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      pComponents->Read(x, y, in);
      for (uint32_t c = 0; c < count; ++c) out[c] = in[from[c]];
      target->Write(x, y, out);
    }
  }
  return QZ_SUCCESS;
}

int cJp2BitmapProcessing::StoreComponents(cJp2ImageProcessData* image,
                                          const cJp2BufferProcessData* source) {
  if (!image || !image->pBitmap || !image->Writer || !source || !source->pSamples)
    return QZ_ERR_BAD_PARAMETER;
  BITMAPHANDLE* bm = image->pBitmap;
  const int bpp = bm->BitsPerPixel;
  // Bits per stored sample, not per pixel: 48 and 64 are three and four samples of 16, while 8, 24
  // and 32 use samples of 8.
  const uint32_t W = bpp == 12 ? 12u : (bpp == 16 || bpp == 48 || bpp == 64) ? 16u : 8u;
  const uint32_t count = source->uComponents;
  uint32_t shift[kMaxChannels] = {};
  for (uint32_t c = 0; c < count; ++c) {
    // A 10-bit sample in a 12-bit one shifts by 2, so 1023 is stored as 4092; a sample as deep as
    // W or deeper is left as it is.
    int32_t s = int32_t(W) - int32_t(source->Depth[c]);
    shift[c] = s > 0 ? uint32_t(s) : 0u;
  }
  const uint32_t width = std::min(source->uBufferWidth, bm->Width > 0 ? uint32_t(bm->Width) : 0u);
  const uint32_t height =
      std::min(source->uBufferHeight, bm->Height > 0 ? uint32_t(bm->Height) : 0u);
  if (!pixelrows::Store(source, bm, shift, width, height)) {
    uint32_t values[kMaxChannels + 1] = {};
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        source->Read(x, y, values);
        for (uint32_t c = 0; c < count; ++c) values[c] <<= shift[c];
        image->Write(x, y, values);
      }
    }
  }
  if (count == 1) {
    // A 10-bit grey in 12 bits has HighBit 11 and LowBit 2. The cap at W - 1 matters for a depth
    // of 0, whose shift would be W.
    bm->HighBit = int32_t(W) - 1;
    bm->LowBit = int32_t(std::min(shift[0], W - 1));
    if (source->Signed[0])
      bm->Flags |= QZK_BMF_SIGNED;
    else
      bm->Flags &= ~QZK_BMF_SIGNED;
  }
  return QZ_SUCCESS;
}

// Arranging and storing give back the bytes of a 24- or 32-bit bitmap when every channel
// was extracted unshifted as an 8-bit component (blue and red exchanged) and goes back to
// its own place unshifted. The record BuildBitmap would make differs only in memory kind.
bool cJp2BitmapProcessing::KeepIfRebuiltSame(BITMAPHANDLE* bitmapRecord) {
  // This looks at forms and depths, not at sample values, so the caller must know that the
  // components still are what was extracted; ConvertLayer asks only when no palette or colour
  // conversion has touched them.
  if (!bitmapRecord || !pComponents || !pComponents->pSamples || !bitmapRecord->pData) return false;
  const BITMAPHANDLE& bitmap = *bitmapRecord;
  uint32_t B = 0, O = 0, C = 0, usePalette = 0;
  ChooseBitmapFormat(nullptr, nullptr, &B, &O, &C, &usePalette);
  if ((B != 24 && B != 32) || int32_t(B) != bitmap.BitsPerPixel || O != QZK_ORDER_BGR ||
      bitmap.Order != QZK_ORDER_BGR || C != B / 8 || (bitmap.Flags & QZK_BMF_ALLOCATED) == 0 ||
      bitmap.pPalette || bitmap.BytesPerLine != QzK_BytesPerLine(bitmap.Width, bitmap.BitsPerPixel) ||
      bitmap.uDataSize != uint64_t(bitmap.BytesPerLine) * uint64_t(bitmap.Height))
    return false;
  const cJp2BufferProcessData& buf = *pComponents;
  if (buf.uSampleBits != 8 || buf.uComponents != C || bitmap.Width <= 0 || bitmap.Height <= 0 ||
      buf.uBufferWidth != uint32_t(bitmap.Width) || buf.uBufferHeight != uint32_t(bitmap.Height))
    return false;
  int32_t from[4];
  if (!ArrangedSources(*this, C, from)) return false;
  for (uint32_t c = 0; c < C; ++c) {
    // Component j holds channel j, blue and red exchanged.
    const int32_t home = c < 3 ? int32_t(2 - c) : int32_t(c);
    if (from[c] != home || SourceDepth[c] != 8 || buf.Depth[c] != 8) return false;
  }
  // The record is altered after the last test, so a false result leaves it as it was.
  GiveRebuiltForm(bitmapRecord);
  return true;
}

void cJp2BitmapProcessing::GiveRebuiltForm(BITMAPHANDLE* bitmapRecord) {
  // What a freshly allocated bitmap of this form has: row padding zero, and its fields.
  BITMAPHANDLE& r = *bitmapRecord;
  const size_t used = size_t(r.Width) * size_t(r.BitsPerPixel / 8), stride = size_t(r.BytesPerLine);
  if (stride > used)
    for (int32_t y = 0; y < r.Height; ++y) std::memset(r.pData + size_t(y) * stride + used, 0, stride - used);
  r.uStructSize = sizeof(BITMAPHANDLE);
  // Assigned whole, so any other flag the bitmap carried is dropped. The resolution is left alone,
  // as BuildBitmap carries it over too.
  r.Flags = QZK_BMF_ALLOCATED;
  r.MemoryKind = kMemoryKind;
  r.ViewPerspective = 1;
  r.nColors = 0;
  r.LowBit = 0;
  r.HighBit = 7;
  r.nLocked = 0;
}

// Builds the new bitmap completely before touching the caller's, so a failure up to the exchange
// leaves bitmap as it was and rebuilt false. After the exchange just the palette step can fail.
int cJp2BitmapProcessing::BuildBitmap(BITMAPHANDLE* bitmap, const cPaletteBox* pclr,
                                      const cComponentMappingBox* cmap, bool* rebuilt) {
  if (rebuilt) *rebuilt = false;
  if (!bitmap || !pComponents) return QZ_ERR_BAD_PARAMETER;
  uint32_t B = 0, O = 0, C = 0, usePalette = 0;
  ChooseBitmapFormat(pclr, cmap, &B, &O, &C, &usePalette);
  uint32_t sampleBits = 8;
  if (usePalette)
    BuildPalette(B, pclr, cmap);
  else if (B == 12 || B == 16 || B == 48 || B == 64)
    sampleBits = 16;

  const uint32_t width = pComponents->uBufferWidth, height = pComponents->uBufferHeight;
  cJp2BufferProcessData* target = QZ_NEW(cJp2BufferProcessData, width, height, C, sampleBits);
  if (!target || !target->pSamples) {
    QZ_DELETE(target);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  // The image opacity is scaled to its channel by repeating its bits, so that its largest
  // value stays fully opaque; one deeper than the channel is first brought down in place,
  // or arranging it would cut off its top bits.
  const bool opacity = C == 4 && nImageOpacity >= 0 && uint32_t(nImageOpacity) < uChannels;
  const uint32_t channelBits = sampleBits;
  if (opacity && DepthOf(nImageOpacity) > channelBits)
    ScaleOpacity(pComponents, uint32_t(nImageOpacity), channelBits);
  int status = ArrangeChannels(target);
  if (status != QZ_SUCCESS) {
    QZ_DELETE(target);
    return status;
  }
  // The opacity is now channel 3. Left to the shift in StoreComponents, an opaque 4-bit 15 would
  // end as 240 and not 255.
  if (opacity) ScaleOpacity(target, 3, channelBits);

  BITMAPHANDLE made{};
  if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) {
    QZ_DELETE(target);
    return QZ_ERR_BAD_PARAMETER;
  }
  // For palette output B is the index depth, so the bitmap is made with 24 bits and reduced at the
  // end.
  status = QzK_BitmapAllocate(&made, sizeof(BITMAPHANDLE), kMemoryKind, int32_t(width),
                              int32_t(height), usePalette ? 24 : int32_t(B), int32_t(O), nullptr, 1,
                              nullptr, 0);
  if (status != QZ_SUCCESS) {
    QZ_DELETE(target);
    return status;
  }
  cJp2ImageProcessData* image = QZ_NEW(cJp2ImageProcessData, &made);
  if (!image) {
    QzK_BitmapFree(&made);
    QZ_DELETE(target);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  StoreComponents(image, target);
  QZ_DELETE(image);
  QZ_DELETE(target);

  made.XResolution = bitmap->XResolution;
  made.YResolution = bitmap->YResolution;
  // The old samples are freed and the new record is copied over the old one; the caller then owns
  // made's memory, which is why made is not freed here.
  QzK_BitmapFree(bitmap);
  *bitmap = made;
  if (rebuilt) *rebuilt = true;

  // A failed reduction leaves a valid 24-bit bitmap; the status says so.
  status = QZ_SUCCESS;
  if (usePalette) {
    if (QzK_IsGreyPalette(Palette, 256) == 1)
      status = QzK_BitmapToGrey(bitmap, 8);
    else
      status = QzK_BitmapChangeBpp(bitmap, bitmap, sizeof(BITMAPHANDLE), 8, QZK_CRF_USERPALETTE,
                                   Palette, nullptr, 256, nullptr, nullptr);
  } else if (O == QZK_ORDER_GRAY && B == 8) {
    status = QzK_BitmapSetGreyPalette(bitmap);
  }
  return status;
}

}  // namespace qz
