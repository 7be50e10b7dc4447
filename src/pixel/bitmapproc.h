// bitmapproc.h - cJp2BitmapProcessing: decoded codestream components to the toolkit's
// bitmap forms, applying depths, palette, component mapping, channel definitions and
// resolution from the header boxes.
//
// Tables hold 256 channels. A channel index that is not a component of the current buffer
// reads as 0 with depth 0. Shifts that would be negative (a component deeper than the
// channel it arrives in or leaves in) are taken as 0: the value is neither scaled up nor down.
#ifndef QZJP2_PIXEL_BITMAPPROC_H
#define QZJP2_PIXEL_BITMAPPROC_H

#include <cstdint>

#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "pixel/processdata.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// The ihdr, bpcc, pclr and cmap that describe codestream c of a JPX file: each from the
// c-th codestream header when it holds one, else the file's default in jp2h. An empty
// codestream header (a null entry) takes every box from jp2h: encoders write empty ones
// for codestreams that use the defaults. Pointers are never null; a box may be absent.
struct sCodestreamHeaders {
  const cImageHeaderBox* ihdr;
  const cBitsPerComponentBox* bpcc;
  const cPaletteBox* pclr;
  const cComponentMappingBox* cmap;
};
sCodestreamHeaders CodestreamHeadersOf(const cBoxSequence<cCodeStreamHeaderBox>& jpch,
                                       const cJP2HeaderBox& jp2h, uint32_t c);

// Where a composed layer finds the header boxes of codestream c: a read takes them from
// its box store, a description from what it kept. A pointer it gives stays valid until its
// next call.
class cCodestreamHeaderSource {
 public:
  virtual ~cCodestreamHeaderSource() = default;
  virtual sCodestreamHeaders Of(uint32_t c) const = 0;
};
// The store's own: CodestreamHeadersOf.
class cStoredHeaders final : public cCodestreamHeaderSource {
 public:
  cStoredHeaders(const cBoxSequence<cCodeStreamHeaderBox>& jpch, const cJP2HeaderBox& jp2h)
      : jpch_(jpch), jp2h_(jp2h) {}
  sCodestreamHeaders Of(uint32_t c) const override { return CodestreamHeadersOf(jpch_, jp2h_, c); }

 private:
  const cBoxSequence<cCodeStreamHeaderBox>& jpch_;
  const cJP2HeaderBox& jp2h_;
};

// What a codestream record holds when a read decodes part of it: the first sample of the
// part and the whole codestream's size, both at the read's reduction.
struct sCodestreamPart {
  uint32_t firstX = 0, firstY = 0;
  uint32_t heldWidth = 0, heldHeight = 0;  // the part's samples
  uint32_t width = 0, height = 0;
};

// A read of part of a registered layer: the reduction, the part (first pixel and size in
// the layer at that reduction), the whole layer's size there, and a part record per
// codestream record.
struct sLayerPart {
  uint32_t reduce = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t layerWidth = 0, layerHeight = 0;
  const sCodestreamPart* parts = nullptr;
};

// What a conversion builds of a codestream: its status and, when it builds an image, the
// image's depth, whether it holds palette indices, and whether it is the decoded image
// itself (same form, same bytes, no opacity plane).
struct sBuiltForm {
  int status = QZ_SUCCESS;
  uint32_t bitsPerPixel = 0;
  bool palette = false;
  bool asDecoded = false;
};
// The flags a description keeps per frame of the form its read builds.
constexpr uint8_t kFormPalette = 1;    // palette indices
constexpr uint8_t kFormAsDecoded = 2;  // the decoded codestream as it stands
inline uint8_t FormFlags(const sBuiltForm& f) {
  if (f.status != QZ_SUCCESS) return 0;
  return uint8_t((f.palette ? kFormPalette : 0) | (f.asDecoded ? kFormAsDecoded : 0));
}

class cJp2BitmapProcessing {
 public:
  static constexpr uint32_t kMaxChannels = 256;

  cJp2BitmapProcessing();
  virtual ~cJp2BitmapProcessing();
  cJp2BitmapProcessing(const cJp2BitmapProcessing&) = delete;
  cJp2BitmapProcessing& operator=(const cJp2BitmapProcessing&) = delete;

  // Converts the decoded bitmap in place. Any box may be null. On success the record may
  // describe new pixel memory (the old memory is freed). When a step cannot run (a bitmap
  // without pixels, boxes that do not fit it) the bitmap stays as decoded. Running out of
  // memory gives QZ_ERR_OUT_OF_MEMORY with the bitmap valid but not converted.
  int ConvertImage(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                   const cColourSpecificationBox* colr, const cResolutionBox* res,
                   const cBitsPerComponentBox* bpcc, const cPaletteBox* pclr,
                   const cComponentMappingBox* cmap, const cChannelDefinitionBox* cdef);
  // ConvertImage for a part of the image (a region, a reduction): the image header's
  // components and depths over the decoded bitmap's own size, so that the part is
  // converted exactly as the whole is and never padded to the whole's size.
  int ConvertPart(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                  const cColourSpecificationBox* colr, const cResolutionBox* res,
                  const cBitsPerComponentBox* bpcc, const cPaletteBox* pclr,
                  const cComponentMappingBox* cmap, const cChannelDefinitionBox* cdef);
  // Whether ConvertImage would keep the decoded colour channels as they are (sRGB without
  // depths, palette or channel definitions that move them), so that the decoder may place
  // them in the caller's colour order at once. A bitmap placed so and converted otherwise
  // after all is put back in blue, green, red order first: the result is the same.
  static bool KeepsDecodedColours(const cColourSpecificationBox* colr, const cBitsPerComponentBox* bpcc,
                                  const cPaletteBox* pclr, const cChannelDefinitionBox* cdef);

  // The steps. Each works on the members; a box argument counts only when present.
  int ApplyResolution(BITMAPHANDLE* bitmap, const cResolutionBox* res);
  // The bitmap's pixels into a new current buffer: QZ_SUCCESS, QZ_ERR_OUT_OF_MEMORY without memory,
  // QZ_ERR_BAD_PARAMETER for a bitmap whose pixels cannot be read or a component count of 0 or
  // above 256.
  int ExtractComponents(BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr,
                        const cBitsPerComponentBox* bpcc);
  // The current buffer through the component mapping into a new current buffer.
  int ApplyPalette(const cPaletteBox* pclr, const cComponentMappingBox* cmap);
  // The channel tables; QZ_ERR_BOX_INCOMPLETE when a colour association exceeds the colour count.
  int MapChannels(const cChannelDefinitionBox* cdef, const cOpacityBox* opct);
  // QZ_ERR_UNSUPPORTED_CONTENT for a colour space the channels do not fit (sRGB needs 3 colours,
  // grey 1).
  int CheckColourSpace(const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                       const cColourSpecificationBox* colr, uint32_t* usePalette);
  int ChooseBitmapFormat(const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                         uint32_t* bitsPerPixel, uint32_t* order, uint32_t* channels,
                         uint32_t* usePalette);
  int BuildPalette(uint32_t indexDepth, const cPaletteBox* pclr, const cComponentMappingBox* cmap);
  // Colours (and the image opacity) of the current buffer into target, in output order.
  int ArrangeChannels(cJp2BufferProcessData* target);
  int StoreComponents(cJp2ImageProcessData* image, const cJp2BufferProcessData* source);
  // A new bitmap from the current buffer replaces the caller's. The caller's stays as it
  // was when the new one cannot be made.
  // *rebuilt, when given, says whether the bitmap was replaced (a failed reduction to
  // palette indices replaces it too and still answers the failure).
  int BuildBitmap(BITMAPHANDLE* bitmap, const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                  bool* rebuilt = nullptr);
  // With the current buffer extracted from `bitmap` and unchanged since: when BuildBitmap
  // without a palette would rebuild the bitmap's own bytes, gives the record the form the
  // new one would have and answers true; the pixels are then kept instead of rebuilt.
  bool KeepIfRebuiltSame(BITMAPHANDLE* bitmap);
  // Gives a kept 8-bit colour bitmap the record a rebuilt one of its form would have.
  static void GiveRebuiltForm(BITMAPHANDLE* bitmap);

  // Colours the enumerated colour space names: greyscale 1, sRGB and sYCC 3; 0 for any
  // other space, or for one given by a profile.
  static uint32_t ColoursOf(const cColourSpecificationBox* colr);
  static constexpr uint32_t kEnumSYCC = 18;  // the colr box's code for sYCC
  // Without channel definitions: when the image has exactly one channel more than its
  // colour space has colours, that channel is the opacity of the whole image (the form
  // writers without a cdef mean), never another colour. Runs after MapChannels.
  void TakeExtraChannelAsOpacity(const cColourSpecificationBox* colr);
  // An sYCC image of three colours becomes sRGB in the current buffer; true when the
  // components were converted.
  bool ConvertSycc(const cColourSpecificationBox* colr);

  // What ConvertImage (layer false) or ConvertLayer (layer true) builds of a codestream
  // that decodes as its image header says, known from the boxes alone
  // (bitmapproc_form.cpp). Returns out->status.
  int FormOfCodestream(bool layer, const cOpacityBox* opct, const cImageHeaderBox* ihdr,
                       const cColourSpecificationBox* colr, const cBitsPerComponentBox* bpcc,
                       const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                       const cChannelDefinitionBox* cdef, sBuiltForm* out);

  // ---- JPX layers (bitmapproc_layer.cpp) ----
  // One decoded codestream into a layer's Image, Opacity and PremultipliedOpacity. The
  // source is read, not changed, unless it is the layer's own Image, which is then
  // converted in place. ihdr and colr must be given (QZ_ERR_INVALID_DATA). Any other box may be null.
  int ConvertLayer(BITMAPHANDLE* source, QZ_JP2_JPXLAYER* layer, const cOpacityBox* opct,
                   const cImageHeaderBox* ihdr, const cColourSpecificationBox* colr,
                   const cResolutionBox* res, const cBitsPerComponentBox* bpcc,
                   const cPaletteBox* pclr, const cComponentMappingBox* cmap,
                   const cChannelDefinitionBox* cdef);
  // A layer composed through the jplh's creg from the components of several codestreams.
  // `cache` (one entry per codestream record) keeps each codestream's components for the
  // later layers of the same build.
  // With `part`, only that part of the layer is composed, from codestream records that hold
  // the parts of their codestreams it takes: the result is the crop of the whole layer.
  int ComposeLayer(cJp2BufferProcessData** cache, const QZ_JP2_JPXCOMPOSITE* codestreams,
                   const cCodestreamHeaderSource& headers, const cJP2HeaderBox& jp2h,
                   const cCompositingLayerHeaderBox* jplh, QZ_JP2_JPXLAYER* layer,
                   const sLayerPart* part = nullptr);
  int ComposeLayer(cJp2BufferProcessData** cache, const QZ_JP2_JPXCOMPOSITE* codestreams,
                   const cBoxSequence<cCodeStreamHeaderBox>& jpch, const cJP2HeaderBox& jp2h,
                   const cCompositingLayerHeaderBox* jplh, QZ_JP2_JPXLAYER* layer,
                   const sLayerPart* part = nullptr) {
    return ComposeLayer(cache, codestreams, cStoredHeaders(jpch, jp2h), jp2h, jplh, layer, part);
  }
  // What ComposeLayer builds of the layer, from a one-pixel part of it over stand-ins of
  // the decoded codestreams (`codestreams` records, all empty at first, and `cache`, both
  // of `count` entries, kept between the layers of one description; each stand-in is made
  // from its codestream's image header, which gives its size). Returns out->status.
  int FormOfComposedLayer(cJp2BufferProcessData** cache, QZ_JP2_JPXCOMPOSITE* codestreams,
                          sCodestreamPart* parts, const cCodestreamHeaderSource& headers,
                          const cJP2HeaderBox& jp2h, const cCompositingLayerHeaderBox* jplh,
                          sBuiltForm* out);
  static int AllocateCache(cJp2BufferProcessData*** table, uint32_t count);
  static int FreeCache(cJp2BufferProcessData** table, uint32_t count);

  // Planes of the current buffer, by the channel tables. Opacity values are scaled to
  // the plane's channel width by repeating their bits, so that 0 stays transparent and
  // the largest value becomes fully opaque. A plane that cannot be allocated fails with the
  // kernel's status, so that a layer never loses its opacity silently.
  int BuildOpacityPlane(BITMAPHANDLE* target);
  int BuildPremultipliedPlane(BITMAPHANDLE* target);
  int BuildChromaKeyPlane(BITMAPHANDLE* target, const cOpacityBox* opct);
  // Codestream buffer S into layer buffer L from component `first` on, S's sample
  // (x', y') = ((XO + x) / XR, (YO + y) / YR) for layer pixel (x, y); positions outside S
  // repeat the last sample read.
  static int PlaceCodestream(cJp2BufferProcessData* L, const cJp2BufferProcessData* S,
                             uint32_t first, uint32_t XR, uint32_t YR, uint32_t XO, uint32_t YO);
  // The same placement for part `part` of the layer at its reduction, S holding the part
  // `held` of the codestream: L gets what the whole placement puts there.
  // QZ_ERR_INVALID_DATA when S lacks a sample the part takes.
  static int PlaceCodestreamPart(cJp2BufferProcessData* L, const cJp2BufferProcessData* S,
                                 uint32_t first, const sRegistration& r, const sLayerPart& part,
                                 const sCodestreamPart& held);
  // Whether a composed layer is better held as 8 bits: grey, or indices of one palette.
  // Channel origins: codestream in the low 16 bits, its first layer channel in the high.
  int ChooseLayerPalette(const uint32_t* origins, const cCodestreamHeaderSource& headers,
                         cJp2BufferProcessData* const* cache, uint32_t* order,
                         uint32_t* bitsPerPixel);
  // BuildPalette with the cmap entries for red, green and blue given (a negative entry
  // or one the cmap lacks gives 0).
  int BuildLayerPalette(uint32_t indexDepth, const cPaletteBox* pclr,
                        const cComponentMappingBox* cmap, int32_t k0, int32_t k1, int32_t k2);

  // Drops the current buffer.
  void ReleaseComponents();
  // Replaces the current buffer (owned from now on); uChannels follows it.
  void SetComponents(cJp2BufferProcessData* buffer);

  uint32_t ChannelType[kMaxChannels] = {};
  int32_t ChannelAssoc[kMaxChannels] = {};
  uint32_t uChannels = 0;
  int32_t ColourChannel[kMaxChannels] = {};
  uint32_t uColourCount = 0;
  int32_t OpacityChannel[kMaxChannels] = {};
  uint32_t uOpacityCount = 0;
  int32_t PremultChannel[kMaxChannels] = {};
  uint32_t uPremultCount = 0;
  int32_t nImageOpacity = -1;
  int32_t nImagePremult = -1;
  RGBQUAD Palette[kMaxChannels] = {};  // blue, green, red, 0
  uint32_t uPaletteSize = 0;
  cJp2BufferProcessData* pComponents = nullptr;
  uint8_t SourceDepth[kMaxChannels] = {};
  uint32_t SourceSigned[kMaxChannels] = {};

  // The component of the current buffer that is colour k (1-based). Colours beyond the
  // colour count repeat colour 1; with no colour at all, or a slot that names no
  // component, the result is kZeroChannel.
  int32_t ColourSource(uint32_t k) const;
  static constexpr int32_t kZeroChannel = int32_t(kMaxChannels);

 private:
  // A four-channel decoded bitmap is kept as decoded only when its fourth component,
  // an opacity, fills its channel: a narrower opacity must be scaled.
  static bool OpacityFillsItsChannel(const BITMAPHANDLE* bitmap, const cImageHeaderBox* ihdr);
  uint32_t DepthOf(int32_t channel) const;
  uint32_t SignedOf(int32_t channel) const;
  // Component buffers may not outgrow the decoded image by more than kBufferGrowth times:
  // a header or mapping that claims hundreds of components over a small codestream must
  // not make a few bytes of a file allocate gigabytes.
  bool BufferFits(uint64_t width, uint64_t height, uint64_t components, bool wide) const;
  // The same bound against a given number of decoded bytes.
  static bool FitsGrowth(uint64_t width, uint64_t height, uint64_t components, bool wide,
                         uint64_t decodedBytes);
  int BuildPlane(BITMAPHANDLE* target, const int32_t* channels, uint32_t count);
  // The planes of step 4 of a layer's conversion: by the opacity box, else by the
  // channel definitions.
  int BuildPlanes(QZ_JP2_JPXLAYER* layer, const cOpacityBox* opct, const cChannelDefinitionBox* cdef);
  // MapChannels, the extra-channel rule when nothing defines the channels, then BuildPlanes.
  int PlaceChannels(QZ_JP2_JPXLAYER* layer, const cColourSpecificationBox* colr,
                    const cChannelDefinitionBox* cdef, const cOpacityBox* opct);
  static constexpr uint64_t kBufferGrowth = 16;
  uint64_t uDecodedBytes = 0;  // pixel bytes of the image the last extraction read
};

}  // namespace qz

#endif
