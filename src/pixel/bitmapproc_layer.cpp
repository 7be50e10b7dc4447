// bitmapproc_layer.cpp - JPX compositing layers: one codestream into a layer with its
// opacity planes, layers composed from several codestreams through their registration,
// and the cache of codestream components shared by the layers of one build.
#include <algorithm>
#include <cstring>

#include "pixel/bitmapproc.h"
#include "pixel/layerwindow.h"
#include "pixel/pixelrules.h"
#include "platform/memory.h"

namespace qz {

namespace {

// Makes JPX layers: bitmaps with optional opacity planes beside them. ConvertLayer serves one
// codestream: it extracts the components, expands a palette, maps the channels, builds the planes
// and then the image. ComposeLayer extracts the codestreams a registration names into a cache that
// later calls reuse, places them side by side as channels of one buffer, and sends that through
// the same channel, plane and image steps. The buffer being worked on sits in pComponents; cached
// buffers belong to their table until FreeCache. A layer's slots must be zeroed or valid on entry,
// since their flags decide what is freed.
constexpr int kOk = 1;
constexpr uint32_t kMemoryKind = QZK_MEM_CONVENTIONAL | QZK_MEM_NOCLEAR | QZK_MEM_ONEBLOCK;

inline bool Given(const cBox* box) { return box && box->bPresent; }
template <class T>
inline const T* IfGiven(const T* box) {
  return Given(box) ? box : nullptr;
}
inline bool Allocated(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }
inline uint32_t CodedDepth(uint8_t b) { return (b & 0x7Fu) + 1u; }

void FreeSlot(BITMAPHANDLE* b) {
  if (Allocated(*b)) QzK_BitmapFree(b);
}

// A plane bitmap of the given size and depth with a writer on it; on failure neither.
int NewPlane(BITMAPHANDLE* made, cJp2ImageProcessData** image, uint32_t width, uint32_t height,
             uint32_t bits) {
  int status = QzK_BitmapAllocate(made, sizeof(BITMAPHANDLE), kMemoryKind, int32_t(width),
                                  int32_t(height), int32_t(bits), QZK_ORDER_BGR, nullptr, 1,
                                  nullptr, 0);
  if (status != kOk) return status;
  *image = QZ_NEW(cJp2ImageProcessData, made);
  if (!*image || !(*image)->Writer) {
    QZ_DELETE(*image);
    QzK_BitmapFree(made);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  return kOk;
}

// Whether S holds samples and its components fit L's from `first` on.
bool Placeable(const cJp2BufferProcessData* L, const cJp2BufferProcessData* S, uint32_t first) {
  return L && S && L->pSamples && S->pSamples && first < L->uComponents &&
         S->uComponents <= L->uComponents - first;
}

// L's components from `first` on take the depths and signs of S's, placed there.
void TakeDepths(cJp2BufferProcessData* L, const cJp2BufferProcessData* S, uint32_t first) {
  for (uint32_t c = 0; c < S->uComponents; ++c) {
    L->Depth[first + c] = S->Depth[c];
    L->Signed[first + c] = S->Signed[c];
  }
}

}  // namespace

// Starts from the file-wide boxes and lets each box present in the codestream's own header replace
// its counterpart alone. The result holds pointers into jpch and jp2h, which must outlive it, and
// they may name a box that is absent, so callers test with Given.
sCodestreamHeaders CodestreamHeadersOf(const cBoxSequence<cCodeStreamHeaderBox>& jpch,
                                       const cJP2HeaderBox& jp2h, uint32_t c) {
  sCodestreamHeaders h{&jp2h.ihdr, &jp2h.bpcc, &jp2h.pclr, &jp2h.cmap};
  const cCodeStreamHeaderBox* own = c < jpch.Count() ? jpch[c] : nullptr;
  if (own) {
    if (own->ihdr.bPresent) h.ihdr = &own->ihdr;
    if (own->bpcc.bPresent) h.bpcc = &own->bpcc;
    if (own->pclr.bPresent) h.pclr = &own->pclr;
    if (own->cmap.bPresent) h.cmap = &own->cmap;
  }
  return h;
}

// ---- planes ------------------------------------------------------------------------------

int cJp2BitmapProcessing::BuildPlane(BITMAPHANDLE* target, const int32_t* channels,
                                     uint32_t count) {
  // Having no opacity channels is success, not failure, and target is left as it is. channels[j]
  // names the component that carries the opacity of colour j + 1; a negative one means that colour
  // has none.
  if (count == 0 || !target || !pComponents || !pComponents->pSamples) return kOk;
  const uint32_t n = std::min<uint32_t>(uColourCount, 4);
  uint32_t D = 0;
  for (uint32_t j = 0; j < n; ++j)
    if (channels[j] >= 0) D = std::max(D, DepthOf(channels[j]));
  // The deepest channel sets the sample width for the whole plane: three colours with a 12-bit
  // opacity make a 48-bit plane, with 8 bits a 24-bit one.
  const uint32_t W = D > 8 ? 16 : 8;
  const uint32_t width = pComponents->uBufferWidth, height = pComponents->uBufferHeight;
  if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) return kOk;
  BITMAPHANDLE made{};
  cJp2ImageProcessData* image = nullptr;
  // A plane that cannot be had fails the layer: a layer without the opacity it has would
  // pass for one that has none.
  const int status = NewPlane(&made, &image, width, height, W * (uColourCount < 4 ? 3 : 4));
  if (status != kOk) return status;
  uint32_t depth[4] = {}, slot[4] = {};
  for (uint32_t j = 0; j < n; ++j) {
    depth[j] = channels[j] >= 0 ? DepthOf(channels[j]) : 0;
    slot[j] = j < 3 ? 2 - j : 3;  // colour 1 where an image keeps red, colour 4 fourth
  }
  uint32_t in[kMaxChannels + 1] = {};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      pComponents->Read(x, y, in);
      uint32_t out[4] = {};
      // Repeating the bits keeps full opacity full: a 4-bit 15 becomes 255 in an 8-bit plane,
      // where a shift would give 240.
      for (uint32_t j = 0; j < n; ++j)
        if (channels[j] >= 0 && uint32_t(channels[j]) < pComponents->uComponents)
          out[slot[j]] = RepeatBits(in[channels[j]], depth[j], W);
      image->Write(x, y, out);
    }
  }
  QZ_DELETE(image);
  // The old plane is freed after the new one is complete, and copying the record passes the memory
  // to target.
  FreeSlot(target);
  *target = made;
  return kOk;
}

int cJp2BitmapProcessing::BuildOpacityPlane(BITMAPHANDLE* target) {
  return BuildPlane(target, OpacityChannel, uOpacityCount);
}

int cJp2BitmapProcessing::BuildPremultipliedPlane(BITMAPHANDLE* target) {
  return BuildPlane(target, PremultChannel, uPremultCount);
}

// Makes a plane that is 0 where a pixel equals the key in all compared components and 255
// elsewhere. The comparison is on the values as they stand in pComponents, so it has to run before
// a colour conversion changes them.
int cJp2BitmapProcessing::BuildChromaKeyPlane(BITMAPHANDLE* target, const cOpacityBox* opct) {
  if (!target || !Given(opct) || !pComponents || !pComponents->pSamples) return kOk;
  const uint32_t width = pComponents->uBufferWidth, height = pComponents->uBufferHeight;
  if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) return kOk;
  const uint32_t components = pComponents->uComponents;
  BITMAPHANDLE made{};
  cJp2ImageProcessData* image = nullptr;
  const int status = NewPlane(&made, &image, width, height, components < 4 ? 24 : 32);
  if (status != kOk) return status;
  // Keys lie one after the other, each as many bytes as its component's depth needs,
  // most significant byte first; bytes the box does not hold read as 0.
  const uint32_t m = std::min<uint32_t>(opct->NCH, std::min(components, kMaxChannels));
  uint32_t key[kMaxChannels] = {};
  uint64_t at = 0;
  for (uint32_t c = 0; c < m; ++c) {
    const uint32_t bytes = (DepthOf(int32_t(c)) + 7) / 8;
    // A 12-bit component takes two bytes, so 0x0A and 0xBC make the key 0xABC.
    for (uint32_t i = 0; i < bytes; ++i, ++at)
      key[c] = (key[c] << 8) | (at < opct->uValuesSize && opct->pValues ? opct->pValues[at] : 0u);
  }
  const uint32_t outputs = components < 4 ? 3 : 4;
  uint32_t in[kMaxChannels + 1] = {};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      pComponents->Read(x, y, in);
      bool keyed = true;
      for (uint32_t c = 0; c < m && keyed; ++c) keyed = in[c] == key[c];
      const uint32_t v = keyed ? 0 : 255;
      uint32_t out[4] = {};
      for (uint32_t c = 0; c < m && c < outputs; ++c) out[c] = v;
      image->Write(x, y, out);
    }
  }
  QZ_DELETE(image);
  FreeSlot(target);
  *target = made;
  return kOk;
}

int cJp2BitmapProcessing::BuildPlanes(QZ_JP2_JPXLAYER* layer, const cOpacityBox* opct,
                                      const cChannelDefinitionBox* cdef) {
  // An opacity box overrules the channel definition and asks for one plane; a channel definition
  // alone can give both. With neither, no plane is built.
  if (opct) {
    if (opct->OTYP == cOpacityBox::kLastChannel) return BuildOpacityPlane(&layer->Opacity);
    if (opct->OTYP == cOpacityBox::kPremultiplied)
      return BuildPremultipliedPlane(&layer->PremultipliedOpacity);
    return BuildChromaKeyPlane(&layer->Opacity, opct);
  }
  if (!cdef) return kOk;
  const int status = BuildOpacityPlane(&layer->Opacity);
  return status == kOk ? BuildPremultipliedPlane(&layer->PremultipliedOpacity) : status;
}

// ---- one codestream ----------------------------------------------------------------------

int cJp2BitmapProcessing::PlaceChannels(QZ_JP2_JPXLAYER* layer,
                                        const cColourSpecificationBox* colr,
                                        const cChannelDefinitionBox* cdef,
                                        const cOpacityBox* opct) {
  // The mapping comes first because the planes read uColourCount and the channel tables it sets.
  int status = MapChannels(cdef, opct);
  if (status != kOk) return status;
  // An extra channel is taken for opacity just when no box says what the channels are.
  if (!cdef && !opct) TakeExtraChannelAsOpacity(colr);
  return BuildPlanes(layer, opct, cdef);
}

// source may be layer->Image itself, which allows two shortcuts that keep its memory. A failure
// can come after the planes were built and leaves them in layer, so the caller frees the allocated
// slots whatever the status, as FormOfCodestream does.
int cJp2BitmapProcessing::ConvertLayer(BITMAPHANDLE* source, QZ_JP2_JPXLAYER* layer,
                                       const cOpacityBox* opct, const cImageHeaderBox* ihdr,
                                       const cColourSpecificationBox* colr,
                                       const cResolutionBox* res, const cBitsPerComponentBox* bpcc,
                                       const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                                       const cChannelDefinitionBox* cdef) {
  ReleaseComponents();
  if (!source || !layer) return QZ_ERR_BAD_PARAMETER;
  if (!Given(ihdr) || !Given(colr)) return QZ_ERR_INVALID_DATA;
  opct = IfGiven(opct);
  bpcc = IfGiven(bpcc);
  pclr = IfGiven(pclr);
  cmap = IfGiven(cmap);
  cdef = IfGiven(cdef);
  const bool inPlace = source == &layer->Image;

  // A decoded image that the conversion would give back as it stands is kept.
  if (inPlace && !opct && !bpcc && !pclr && !cdef &&
      ((colr->EnumCS == cColourSpecificationBox::kEnumSRGB && source->Order == QZK_ORDER_BGR &&
        OpacityFillsItsChannel(source, ihdr)) ||
       (colr->EnumCS == cColourSpecificationBox::kEnumGreyscale &&
        source->Order == QZK_ORDER_GRAY))) {
    if (Given(res)) ApplyResolution(&layer->Image, res);
    return kOk;
  }

  int status = ExtractComponents(source, ihdr, bpcc);
  if (status == kOk && pclr && cmap) status = ApplyPalette(pclr, cmap);
  if (status == kOk) status = PlaceChannels(layer, colr, cdef, opct);
  if (status != kOk) {
    ReleaseComponents();
    return status;
  }

  // A layer with an opacity plane is not reduced to palette indices, which the plane
  // could not be applied to.
  const bool plane = Allocated(layer->Opacity) || Allocated(layer->PremultipliedOpacity);
  uint32_t usePalette = 0;
  // Called for usePalette alone. Null boxes keep ChooseBitmapFormat from choosing a palette when a
  // plane exists; with METH other than 1 the answer is 0 as well.
  CheckColourSpace(plane ? nullptr : pclr, plane ? nullptr : cmap, colr, &usePalette);
  // Tells whether the components still are the source's samples, which KeepIfRebuiltSame relies on
  // and cannot check itself.
  bool extracted = !(pclr && cmap);
  // Palette output skips the colour conversion, because BuildPalette takes its entries from the
  // box unconverted and the pixels have to match them.
  if (!usePalette && ConvertSycc(colr)) extracted = false;
  // KeepIfRebuiltSame comes last since it alters the record when it says yes; the earlier terms
  // stop it from being asked about an image that differs.
  if (usePalette || !inPlace || !extracted || !KeepIfRebuiltSame(&layer->Image)) {
    // Whether the slot was rebuilt is asked, not read from its address: a new block may
    // well take the address of the one just freed.
    bool rebuilt = false;
    // The boxes are passed just when a palette was chosen, so BuildBitmap comes to the same form.
    // A failed reduction still sets rebuilt, and the 24-bit image it leaves is accepted.
    status = BuildBitmap(&layer->Image, usePalette ? pclr : nullptr, usePalette ? cmap : nullptr,
                         &rebuilt);
    // Not rebuilt: what the slot holds, if anything, is the decoder's layout.
    if (!Allocated(layer->Image) || !rebuilt) {
      ReleaseComponents();
      return status != kOk ? status : QZ_ERR_OUT_OF_MEMORY;
    }
  }
  ReleaseComponents();

  if (Given(res))
    for (BITMAPHANDLE* b : {&layer->Image, &layer->Opacity, &layer->PremultipliedOpacity})
      if (Allocated(*b)) ApplyResolution(b, res);
  return kOk;
}

// ---- composing -------------------------------------------------------------------------

int cJp2BitmapProcessing::AllocateCache(cJp2BufferProcessData*** table, uint32_t count) {
  // A count of 0 still gets one slot, so that an empty table is not taken for a failed allocation.
  // Slots have to start null: ComposeLayer takes a non-null one as already extracted, and
  // FreeCache deletes it.
  if (!table) return QZ_ERR_BAD_PARAMETER;
  *table = static_cast<cJp2BufferProcessData**>(
      QZ_ALLOC(count ? count : 1, sizeof(cJp2BufferProcessData*)));
  if (!*table) return QZ_ERR_OUT_OF_MEMORY;
  return kOk;
}

// count is the one given to AllocateCache. The components of all cached codestreams go with the
// table, so this comes after the last layer composed from it.
int cJp2BitmapProcessing::FreeCache(cJp2BufferProcessData** table, uint32_t count) {
  if (!table) return kOk;
  for (uint32_t i = 0; i < count; ++i) {
    QZ_DELETE(table[i]);
    table[i] = nullptr;
  }
  QZ_FREE(table);
  return kOk;
}

// Copies S into L's components from first on, stretched by the registration: layer pixel x takes
// sample (XO + x) / XR. With XR 2 and XO 1, pixels 0 to 3 take samples 0, 1, 1 and 2.
int cJp2BitmapProcessing::PlaceCodestream(cJp2BufferProcessData* L,
                                          const cJp2BufferProcessData* S, uint32_t first,
                                          uint32_t XR, uint32_t YR, uint32_t XO, uint32_t YO) {
  if (!Placeable(L, S, first)) return QZ_ERR_BAD_PARAMETER;
  // A step of 0 counts as 1, which also avoids a division by zero.
  const uint32_t xr = XR ? XR : 1, yr = YR ? YR : 1;
  const uint32_t n = S->uComponents;
  uint32_t lv[kMaxChannels + 1] = {};
  uint32_t sv[kMaxChannels + 1] = {};  // the last sample read; zeros before the first
  for (uint32_t y = 0; y < L->uBufferHeight; ++y) {
    const uint64_t sy = (uint64_t(YO) + y) / yr;
    for (uint32_t x = 0; x < L->uBufferWidth; ++x) {
      const uint64_t sx = (uint64_t(XO) + x) / xr;
      // The pixel is read whole and written back so that components of codestreams already placed
      // survive.
      L->Read(x, y, lv);
      // Outside S the last sample read stays in sv: it repeats the right edge along a row, and
      // rows below S are filled with the last sample of the last row read.
      if (sx < S->uBufferWidth && sy < S->uBufferHeight) S->Read(uint32_t(sx), uint32_t(sy), sv);
      std::memcpy(lv + first, sv, n * sizeof(uint32_t));
      L->Write(x, y, lv);
    }
  }
  TakeDepths(L, S, first);
  return kOk;
}

namespace {

sRegisteredAxis AxisOf(uint8_t offset, uint8_t step, uint32_t reduce, uint32_t layer,
                       uint32_t samples) {
  sRegisteredAxis a;
  a.offset = offset;
  a.step = step;
  a.reduce = reduce;
  a.layer = layer;
  a.samples = samples;
  return a;
}

// Where S's sample for layer pixel g lies in the part S holds; false outside it.
bool HeldAt(const sRegisteredAxis& a, uint64_t g, uint32_t firstHeld, uint32_t count,
            uint32_t* at) {
  const uint64_t s = a.SampleOf(g);
  // The order of the two tests keeps the subtraction from wrapping. With firstHeld 100 and count
  // 50, sample 120 lies at 20 and sample 150 is outside.
  if (s < firstHeld || s - firstHeld >= count) return false;
  *at = uint32_t(s - firstHeld);
  return true;
}

}  // namespace

// Does the work of PlaceCodestream for a window of the layer when S may hold just a piece of its
// codestream. Positions are worked out on the whole layer and the whole codestream and then moved
// into the piece, so the window shows what the full layer would show there. A needed sample that S
// lacks ends in QZ_ERR_INVALID_DATA, with L possibly partly written.
int cJp2BitmapProcessing::PlaceCodestreamPart(cJp2BufferProcessData* L,
                                              const cJp2BufferProcessData* S, uint32_t first,
                                              const sRegistration& r, const sLayerPart& part,
                                              const sCodestreamPart& held) {
  if (!Placeable(L, S, first)) return QZ_ERR_BAD_PARAMETER;
  const uint32_t n = S->uComponents;
  const sRegisteredAxis ax = AxisOf(r.XO, r.XR, part.reduce, part.layerWidth, held.width);
  const sRegisteredAxis ay = AxisOf(r.YO, r.YR, part.reduce, part.layerHeight, held.height);
  const uint64_t xr = ax.Reach(), yr = ay.Reach();
  uint32_t lv[kMaxChannels + 1] = {};
  uint32_t sv[kMaxChannels + 1] = {};
  // A codestream that reaches no layer pixel is never read: its channels stay zero, as in
  // the whole placement.
  const bool reaches = xr > 0 && yr > 0;
  for (uint32_t y = 0; y < L->uBufferHeight; ++y) {
    const uint64_t gy = uint64_t(part.y) + y;
    const bool below = reaches && gy >= yr;
    uint32_t sy = 0;
    if (below) {
      // Rows past the codestream repeat the last sample the whole placement read.
      uint32_t cx = 0, cy = 0;
      // For rows below the codestream the piece must hold the last sample it covers, even when the
      // window lies far from it.
      if (!HeldAt(ax, xr - 1, held.firstX, S->uBufferWidth, &cx) ||
          !HeldAt(ay, yr - 1, held.firstY, S->uBufferHeight, &cy))
        return QZ_ERR_INVALID_DATA;
      S->Read(cx, cy, sv);
    } else if (reaches && !HeldAt(ay, gy, held.firstY, S->uBufferHeight, &sy)) {
      return QZ_ERR_INVALID_DATA;
    }
    for (uint32_t x = 0; x < L->uBufferWidth; ++x) {
      L->Read(x, y, lv);
      if (reaches && !below) {
        // Columns past the reach repeat the last covered one: with xr 10 and part.x 8 the columns
        // are 8, 9, 9 and so on.
        const uint64_t gx = std::min<uint64_t>(uint64_t(part.x) + x, xr - 1);
        uint32_t sx = 0;
        if (!HeldAt(ax, gx, held.firstX, S->uBufferWidth, &sx)) return QZ_ERR_INVALID_DATA;
        S->Read(sx, sy, sv);
      }
      std::memcpy(lv + first, sv, n * sizeof(uint32_t));
      L->Write(x, y, lv);
    }
  }
  TakeDepths(L, S, first);
  return kOk;
}

// Decides whether a composed layer can be reduced to 8 bits; for two or three colours it also
// fills Palette. A result of 0 means no and is not an error: the layer then keeps its form.
int cJp2BitmapProcessing::ChooseLayerPalette(const uint32_t* origins,
                                             const cCodestreamHeaderSource& headers,
                                             cJp2BufferProcessData* const* cache,
                                             uint32_t* order, uint32_t* bitsPerPixel) {
  if (uOpacityCount != 0 || nImageOpacity != -1 || uColourCount < 1 || uColourCount > 3)
    return 0;
  if (ColourChannel[0] < 0 || uint32_t(ColourChannel[0]) >= uChannels) return 0;
  // origins packs the codestream in the low 16 bits and its first layer component in the high 16:
  // 0x00030002 is codestream 2 placed from component 3.
  const uint32_t origin = origins[ColourChannel[0]];
  const uint32_t c = origin & 0xFFFFu, f = origin >> 16;
  const cJp2BufferProcessData* S = cache[c];
  if (!S) return 0;
  // Gives the channel's place within its own codestream: layer channel 4 of a codestream placed
  // from 3 is its component 1. That number is later the index of the mapping entry.
  auto depthIn = [&](int32_t channel, int32_t* k) {
    // Every colour must come from codestream c.
    if (channel < 0 || uint32_t(channel) >= uChannels || (origins[channel] & 0xFFFFu) != c)
      return false;
    *k = channel - int32_t(f);
    return *k >= 0 && uint32_t(*k) < S->uComponents && S->Depth[*k] <= 8;
  };
  int32_t k[3] = {};
  if (uColourCount == 1) {
    if (!depthIn(ColourChannel[0], &k[0])) return 0;
    *order = QZK_ORDER_GRAY;
    *bitsPerPixel = 8;
    return QZ_SUCCESS;
  }
  const sCodestreamHeaders h = headers.Of(c);
  if (!Given(h.pclr) || !Given(h.cmap) || !h.cmap->pEntries) return 0;
  for (uint32_t j = 0; j < uColourCount; ++j)
    if (!depthIn(ColourChannel[j], &k[j]) || uint32_t(k[j]) >= h.cmap->uCount) return 0;
  const uint32_t P = h.cmap->pEntries[k[0]].CMP;
  // The cached depths are those of the expanded colours, so the depth of the index component P has
  // to come from the headers.
  uint32_t d;
  if (Given(h.bpcc))
    d = P < h.bpcc->uLength && h.bpcc->BPC ? CodedDepth(h.bpcc->BPC[P]) : CodedDepth(0);
  else
    d = CodedDepth(h.ihdr->BPC);
  if (d > 8) return 0;
  for (uint32_t j = 0; j < uColourCount; ++j)
    if (h.cmap->pEntries[k[j]].CMP != P) return 0;
  // Two colours leave blue to repeat colour 1, as the image's own channels do.
  if (uColourCount == 2) k[2] = k[0];
  *order = QZK_ORDER_BGR;
  *bitsPerPixel = 8;
  // This cannot be refused here: d is 1 to 8 and both boxes are present.
  BuildLayerPalette(d, h.pclr, h.cmap, k[0], k[1], k[2]);
  return QZ_SUCCESS;
}

// Runs over the registration twice. The first pass extracts what the cache lacks and adds up
// sizes, so that a bad registration is refused before the layer buffer is allocated; the second
// places the codestreams. With part given, just that window is built. cache must have a slot for
// each codestream in codestreams.
int cJp2BitmapProcessing::ComposeLayer(cJp2BufferProcessData** cache,
                                       const QZ_JP2_JPXCOMPOSITE* codestreams,
                                       const cCodestreamHeaderSource& headers,
                                       const cJP2HeaderBox& jp2h,
                                       const cCompositingLayerHeaderBox* jplh,
                                       QZ_JP2_JPXLAYER* layer, const sLayerPart* part) {
  ReleaseComponents();
  if (!cache || !codestreams || !layer) return QZ_ERR_BAD_PARAMETER;
  if (!jplh || !jplh->creg.bPresent || !jplh->creg.pEntries || jplh->creg.uCount == 0)
    return QZ_ERR_INVALID_DATA;
  const cCodeStreamRegistrationBox& creg = jplh->creg;
  const uint32_t C = codestreams->uLayerCount;

  uint32_t total = 0;
  int32_t deepest = 0;
  uint64_t decoded = 0, coveredX = 0, coveredY = 0;
  for (uint32_t e = 0; e < creg.uCount; ++e) {
    const sRegistration& r = creg.pEntries[e];
    const uint32_t c = r.CDN;
    if (c >= C) return QZ_ERR_INVALID_DATA;
    // An extracted codestream is kept across layers, so it must not be changed afterwards; later
    // steps work on the copy in L.
    if (!cache[c]) {
      const sCodestreamHeaders h = headers.Of(c);
      if (!Given(h.ihdr)) return QZ_ERR_INVALID_DATA;
      BITMAPHANDLE* image = &codestreams->pLayers[c].Image;
      cImageHeaderBox sized;
      // The header names the whole codestream's size, so for a part it is first fitted to the
      // image that is held.
      if (part) PartHeaderOf(*h.ihdr, *image, &sized);
      int status = ExtractComponents(image, part ? &sized : h.ihdr, IfGiven(h.bpcc));
      if (status == kOk && Given(h.pclr) && Given(h.cmap)) status = ApplyPalette(h.pclr, h.cmap);
      if (status != kOk) {
        ReleaseComponents();
        return status;
      }
      // Ownership passes to the cache. pComponents is cleared so that ReleaseComponents does not
      // delete the buffer the cache now holds.
      cache[c] = pComponents;
      pComponents = nullptr;
      uChannels = 0;
    }
    const cJp2BufferProcessData* S = cache[c];
    // A codestream registered twice counts twice, as it will be placed twice.
    total += S->uComponents;
    if (total > kMaxChannels) return QZ_ERR_INVALID_DATA;  // beyond the channel tables
    for (uint32_t k = 0; k < S->uComponents; ++k) deepest = std::max<int32_t>(deepest, int8_t(S->Depth[k]));
    // A part is judged as the whole would be: by the whole codestream's size.
    const uint64_t sw = part ? part->parts[c].width : S->uBufferWidth;
    const uint64_t sh = part ? part->parts[c].height : S->uBufferHeight;
    decoded += sw * sh * S->uComponents * (S->uSampleBits / 8);
    const uint64_t xr = r.XR ? r.XR : 1, yr = r.YR ? r.YR : 1;
    const uint32_t scale = part ? part->reduce : 0;
    // The extent covered on the full grid: 100 samples at a step of 2 with an offset of 10 cover
    // 190, so a grid wider than 380 is refused below. An offset past the samples gives 0 and does
    // not wrap.
    const uint64_t cx = (sw * xr) << scale, cy = (sh * yr) << scale;
    coveredX = std::max(coveredX, cx > r.XO ? cx - r.XO : 0);
    coveredY = std::max(coveredY, cy > r.YO ? cy - r.YO : 0);
  }
  // A grid far larger than what its codestreams cover, or than their samples could fill,
  // is not believed: a few bytes of registration must not allocate gigabytes.
  const bool wide = deepest > 8;
  const uint64_t gridW = part ? part->layerWidth : creg.XS;
  const uint64_t gridH = part ? part->layerHeight : creg.YS;
  if (creg.XS > 2 * coveredX || creg.YS > 2 * coveredY ||
      !FitsGrowth(gridW, gridH, total, wide, decoded))
    return QZ_ERR_INVALID_DATA;

  const uint32_t width = part ? part->width : creg.XS, height = part ? part->height : creg.YS;
  cJp2BufferProcessData* L = QZ_NEW(cJp2BufferProcessData, width, height, total, wide ? 16u : 8u);
  if (!L || !L->pSamples) {
    const int status = L && L->uSampleBits == 0 ? QZ_ERR_INVALID_DATA : QZ_ERR_OUT_OF_MEMORY;
    QZ_DELETE(L);
    return status;
  }
  uint32_t origins[kMaxChannels] = {};
  uint32_t f = 0;
  for (uint32_t e = 0; e < creg.uCount; ++e) {
    const sRegistration& r = creg.pEntries[e];
    const cJp2BufferProcessData* S = cache[r.CDN];
    if (part) {
      const int placed = PlaceCodestreamPart(L, S, f, r, *part, part->parts[r.CDN]);
      if (placed != kOk) {
        QZ_DELETE(L);
        return placed;
      }
    } else {
      PlaceCodestream(L, S, f, r.XR, r.YR, r.XO, r.YO);
    }
    for (uint32_t k = 0; k < S->uComponents; ++k) origins[f + k] = ((f << 16) | r.CDN);
    f += S->uComponents;
  }
  // The depth tables must describe the layer's channels, not those of the codestream extracted
  // last, before the channels are mapped.
  std::memcpy(SourceDepth, L->Depth, sizeof SourceDepth);
  std::memcpy(SourceSigned, L->Signed, sizeof SourceSigned);

  const cOpacityBox* opct = IfGiven(&jplh->opct);
  // The layer's own boxes win over the file's. An opacity box rules out channel definitions
  // altogether, the file's as well.
  const cChannelDefinitionBox* cdef =
      opct ? nullptr : Given(&jplh->cdef) ? &jplh->cdef : IfGiven(&jp2h.cdef);
  const cResolutionBox* res = Given(&jplh->res) ? &jplh->res : IfGiven(&jp2h.res);
  const cColourSpecificationBox* colr =
      Given(&jplh->cgrp.colr) ? &jplh->cgrp.colr : IfGiven(&jp2h.colr);

  // From here L belongs to pComponents and is freed by ReleaseComponents, not on its own.
  SetComponents(L);
  // The colour rules of a single image hold for a composed one too.
  int status = PlaceChannels(layer, colr, cdef, opct);
  if (status != kOk) {
    ReleaseComponents();
    return status;
  }
  const bool converted = ConvertSycc(colr);
  status = BuildBitmap(&layer->Image, nullptr, nullptr);
  if (status == kOk && Allocated(layer->Image)) {
    if (res)
      for (BITMAPHANDLE* b : {&layer->Image, &layer->Opacity, &layer->PremultipliedOpacity})
        if (Allocated(*b)) ApplyResolution(b, res);
    // Converted colours would no longer match the palette entries, which come from the box
    // unconverted. An image that has 8 bits already needs no reduction.
    uint32_t order = 0, bpp = 0;
    // A layer with an opacity plane keeps its colours, which the plane applies to.
    if (!converted && !Allocated(layer->Opacity) && !Allocated(layer->PremultipliedOpacity) &&
        ChooseLayerPalette(origins, headers, cache, &order, &bpp) == QZ_SUCCESS &&
        layer->Image.BitsPerPixel != 8)
      status = QzK_BitmapChangeBpp(&layer->Image, &layer->Image, sizeof(BITMAPHANDLE), 8,
                                   order == QZK_ORDER_GRAY ? QZK_CRF_OPTIMIZEDPALETTE
                                                           : QZK_CRF_USERPALETTE,
                                   Palette, nullptr, 256, nullptr, nullptr);
  }
  ReleaseComponents();
  if (status == kOk && !Allocated(layer->Image)) status = QZ_ERR_OUT_OF_MEMORY;
  // Unlike in ConvertLayer, the status of a failed reduction is passed on to the caller.
  return status;
}

}  // namespace qz
