// jpxwrite.cpp - the JPX engine's save steps: header boxes from a list or a composite,
// the head of the file, the codestreams in place, the trailing boxes.
#include <cstring>

#include "jp2/jp2format.h"
#include "jpx/jpxformat.h"
#include "jpx/jpxuserboxes.h"
#include "jpx/jpxwrite.h"
#include "platform/memory.h"
#include "platform/qzfile.h"
#include "stream/memfile.h"

namespace qz {

namespace {

constexpr uint8_t kSignaturePayload[4] = {0x0D, 0x0A, 0x87, 0x0A};
constexpr uint32_t kBrandJpx = FourCC("jpx ");
constexpr uint32_t kBrandJp2 = FourCC("jp2 ");
constexpr uint16_t kFeatureMultipleLayers = 12;
constexpr uint32_t kMaxGrid = 0xFFFF;
constexpr uint32_t kMaxStep = 255;

// Capture resolution from the bitmap, display 0; left absent when either direction is 0,
// which a resolution box cannot code.
void FillResolution(cResolutionBox& res, const BITMAPHANDLE& b) {
  if (b.XResolution <= 0 || b.YResolution <= 0) return;
  res.uCaptureHorizontal = uint32_t(b.XResolution);
  res.uCaptureVertical = uint32_t(b.YResolution);
  res.uDisplayHorizontal = 0;
  res.uDisplayVertical = 0;
  res.bPresent = 1;
}

int BuildColour(cColourSpecificationBox& colr, const sSlotForm& form) {
  int status = colr.Build(form.headerBpp);
  if (status == QZ_SUCCESS) colr.EnumCS = form.enumCS;
  return status;
}

// A new jpch describing one codestream, appended to the sequence.
int AddCodestreamHeader(cBoxSequence<cCodeStreamHeaderBox>& jpch, const BITMAPHANDLE& b,
                        const sSlotForm& form) {
  cCodeStreamHeaderBox* box = QZ_NEW(cCodeStreamHeaderBox);
  if (!box) return QZ_ERR_OUT_OF_MEMORY;
  int status =
      box->ihdr.Build(uint32_t(b.Width), uint32_t(b.Height), form.headerBpp, form.isSigned);
  if (status == QZ_SUCCESS && form.palette) status = BuildPaletteBoxesOf(b, box->pclr, box->cmap);
  if (status == QZ_SUCCESS) {
    box->bPresent = 1;
    status = jpch.Append(box);
  }
  if (status != QZ_SUCCESS) QZ_DELETE(box);
  return status;
}

// The reader requirements of every JPX file written: feature 12, fully understood and
// decoded completely.
int BuildRequirements(cReaderRequirementsBox& rreq) {
  rreq.Reset();
  rreq.ML = 1;
  int status = rreq.AllocateMasks();
  if (status != QZ_SUCCESS) return status;
  rreq.FUAM[0] = 0x01;
  rreq.DCM[0] = 0x01;
  rreq.NSF = 1;
  status = rreq.AllocateStandardFeatures();
  if (status != QZ_SUCCESS) {
    rreq.Reset();
    return status;
  }
  rreq.pStandardFeatures[0].SF = kFeatureMultipleLayers;
  rreq.pStandardFeatures[0].SM[0] = 0x01;
  rreq.NVF = 0;
  return QZ_SUCCESS;
}

// Ceiling of grid / size: how many grid points one plane sample covers.
uint32_t Step(uint32_t grid, uint32_t size) { return (grid + size - 1) / size; }

// Channel entries of one codestream of a layer: `count` channels of type `typ` from
// channel `first` on. Colours go to their own colour; an opacity of one channel applies
// to the whole image, one of several channels to colour j + 1 (65535: to none).
void AddChannels(cChannelDefinitionBox::sEntry* e, uint32_t* n, uint32_t first, uint32_t count,
                 uint16_t typ, uint32_t colours, bool alphaLast) {
  for (uint32_t j = 0; j < count; ++j) {
    uint16_t asoc;
    uint16_t t = typ;
    if (typ == 0) {
      asoc = uint16_t(j + 1);
      if (alphaLast && j == 3) {
        t = 1;
        asoc = 0;
      }
    } else if (count == 1) {
      asoc = 0;
    } else {
      asoc = j < colours ? uint16_t(j + 1) : uint16_t(0xFFFF);
    }
    e[(*n)++] = {uint16_t(first + j), t, asoc};
  }
}

}  // namespace

bool EveryLayerHasImage(const QZ_JP2_JPXCOMPOSITE& composite) {
  for (uint32_t i = 0; i < composite.uLayerCount; ++i)
    if (!IsFilled(composite.pLayers[i].Image)) return false;
  return true;
}

int CheckRegistration(const QZ_JP2_JPXCOMPOSITE& composite) {
  for (uint32_t i = 0; i < composite.uLayerCount; ++i) {
    const QZ_JP2_JPXLAYER& layer = composite.pLayers[i];
    const uint32_t xs = uint32_t(layer.Image.Width), ys = uint32_t(layer.Image.Height);
    // The registration grid is coded in 16 bits.
    if (xs > kMaxGrid || ys > kMaxGrid) return QZ_ERR_BAD_PARAMETER;
    for (const BITMAPHANDLE* plane : {&layer.Opacity, &layer.PremultipliedOpacity}) {
      if (!IsFilled(*plane)) continue;
      if (Step(xs, uint32_t(plane->Width)) > kMaxStep ||
          Step(ys, uint32_t(plane->Height)) > kMaxStep)
        return QZ_ERR_BAD_PARAMETER;
    }
  }
  return QZ_SUCCESS;
}

const BITMAPHANDLE* cJpxFormat::FindLargestBitmap(const QZ_JP2_JPXCOMPOSITE& composite) {
  if (!composite.pLayers || composite.uLayerCount == 0) return nullptr;
  const BITMAPHANDLE* largest = &composite.pLayers[0].Image;
  auto area = [](const BITMAPHANDLE& b) {
    return uint64_t(uint32_t(b.Width)) * uint32_t(b.Height);
  };
  for (uint32_t i = 0; i < composite.uLayerCount; ++i) {
    const QZ_JP2_JPXLAYER& layer = composite.pLayers[i];
    for (const BITMAPHANDLE* slot : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity})
      if (IsFilled(*slot) && area(*slot) > area(*largest)) largest = slot;
  }
  return largest;
}

// The file-level header from the first image. Its palette goes into jp2h only when every
// codestream of the file is coded through a palette of its own: jp2h's boxes are the
// default of every jpch that lacks them, and a palette inherited by a codestream of
// colours or grey levels would garble it.
static int BuildDefaultHeader(cJpxFormat& jpx, sSaveJob& job, const BITMAPHANDLE& first,
                              const sSlotForm& form, bool everyCodestreamPalette) {
  cJP2HeaderBox& h = jpx.jp2h;
  if (!h.res.bPresent) FillResolution(h.res, first);
  int status = h.ihdr.Build(uint32_t(first.Width), uint32_t(first.Height), form.headerBpp,
                            form.isSigned);
  if (status == QZ_SUCCESS) status = BuildColour(h.colr, form);
  if (status != QZ_SUCCESS) return status;
  // Boxes describing the components are rebuilt for this image or dropped.
  h.bpcc.Reset();
  if (form.palette && everyCodestreamPalette) {
    status = BuildPaletteBoxesOf(first, h.pclr, h.cmap);
  } else {
    h.pclr.Reset();
    h.cmap.Reset();
  }
  if (status != QZ_SUCCESS) return status;
  if (form.alpha)
    status = h.cdef.Build(4, true);
  else
    h.cdef.Reset();
  job.firstReadableAsJp2 = !form.palette || h.pclr.bPresent;
  return status;
}

namespace {

// A layer header of a list's bitmap: its colour space, and its channels where it or the
// first bitmap has opacity.
int AddListLayerHeader(cBoxSequence<cCompositingLayerHeaderBox>& jplh, const BITMAPHANDLE& b,
                       const sSlotForm& form, bool firstAlpha) {
  cCompositingLayerHeaderBox* layer = QZ_NEW(cCompositingLayerHeaderBox);
  if (!layer) return QZ_ERR_OUT_OF_MEMORY;
  FillResolution(layer->res, b);
  int status = BuildColour(layer->cgrp.colr, form);
  if (status == QZ_SUCCESS) layer->cgrp.bPresent = 1;
  if (status == QZ_SUCCESS && (form.alpha || firstAlpha))
    status = layer->cdef.Build(form.channels, form.alpha);
  if (status == QZ_SUCCESS) {
    layer->bPresent = 1;
    status = jplh.Append(layer);
  }
  if (status != QZ_SUCCESS) QZ_DELETE(layer);
  return status;
}

// Whether every codestream of a composite, planes included, is coded through a palette.
bool EveryCodestreamPalette(const QZ_JP2_JPXCOMPOSITE& composite, bool lossy) {
  bool every = true;
  for (uint32_t i = 0; i < composite.uLayerCount; ++i) {
    const QZ_JP2_JPXLAYER& l = composite.pLayers[i];
    every = every && SlotForm(l.Image, lossy).palette;
    for (const BITMAPHANDLE* p : {&l.Opacity, &l.PremultipliedOpacity})
      if (IsFilled(*p)) every = every && PlaneForm(*p).palette;
  }
  return every;
}

// The channels of a layer: the image's colours (and opacity), then the channels of its
// opacity plane and of its premultiplied plane, if written.
int BuildLayerChannels(cChannelDefinitionBox& cdef, const sSlotForm& image, uint32_t opacity,
                       uint32_t premultiplied) {
  const uint32_t channels = image.channels + opacity + premultiplied;
  cdef.Reset();
  cdef.pEntries = static_cast<cChannelDefinitionBox::sEntry*>(
      QZ_ALLOC(channels, sizeof(cChannelDefinitionBox::sEntry)));
  if (!cdef.pEntries) return QZ_ERR_OUT_OF_MEMORY;
  uint32_t k = 0;
  AddChannels(cdef.pEntries, &k, 0, image.channels, 0, image.channels, image.alpha);
  AddChannels(cdef.pEntries, &k, image.channels, opacity, 1, image.channels, false);
  AddChannels(cdef.pEntries, &k, image.channels + opacity, premultiplied, 2, image.channels,
              false);
  cdef.N = uint16_t(k);
  cdef.bPresent = 1;
  return QZ_SUCCESS;
}

// The registration of a layer on its image's grid: the image from codestream *number on,
// then each plane written, a sample covering as many grid points as the plane is smaller.
int BuildLayerRegistration(cCodeStreamRegistrationBox& creg, const QZ_JP2_JPXLAYER& l,
                           bool planes, bool registered, uint32_t* number) {
  const uint32_t xs = uint32_t(l.Image.Width), ys = uint32_t(l.Image.Height);
  sRegistration entries[3];
  uint32_t count = 0;
  entries[count++] = {uint16_t((*number)++), 1, 1, 0, 0};
  for (const BITMAPHANDLE* p : {&l.Opacity, &l.PremultipliedOpacity}) {
    if (!planes || !IsFilled(*p)) continue;
    entries[count++] = {uint16_t((*number)++), uint8_t(Step(xs, uint32_t(p->Width))),
                        uint8_t(Step(ys, uint32_t(p->Height))), 0, 0};
  }
  return registered ? creg.Build(uint16_t(xs), uint16_t(ys), entries, count) : QZ_SUCCESS;
}

// The layer header of one layer of a composite, its codestreams numbered from *number.
int AddCompositeLayerHeader(cBoxSequence<cCompositingLayerHeaderBox>& jplh,
                            const QZ_JP2_JPXLAYER& l, bool lossy, const sLayerTarget& target,
                            uint32_t* number) {
  const bool planes = target.Planes();
  const sSlotForm image = SlotForm(l.Image, lossy);
  const uint32_t opacity = planes && IsFilled(l.Opacity) ? PlaneForm(l.Opacity).channels : 0;
  const uint32_t premultiplied =
      planes && IsFilled(l.PremultipliedOpacity) ? PlaneForm(l.PremultipliedOpacity).channels : 0;
  if (*number + 3 > 0xFFFF) return QZ_ERR_BAD_PARAMETER;  // codestream numbers are 16 bits

  cCompositingLayerHeaderBox* layer = QZ_NEW(cCompositingLayerHeaderBox);
  if (!layer) return QZ_ERR_OUT_OF_MEMORY;
  FillResolution(layer->res, l.Image);
  int status = BuildColour(layer->cgrp.colr, image);
  if (status == QZ_SUCCESS) layer->cgrp.bPresent = 1;
  if (status == QZ_SUCCESS)
    status = BuildLayerRegistration(layer->creg, l, planes, target.registered, number);
  if (status == QZ_SUCCESS) status = BuildLayerChannels(layer->cdef, image, opacity, premultiplied);
  if (status == QZ_SUCCESS) {
    layer->bPresent = 1;
    status = jplh.Append(layer);
  }
  if (status != QZ_SUCCESS) QZ_DELETE(layer);
  return status;
}

}  // namespace

int cJpxFormat::BuildJpxHeaderFromList(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images) {
  const uint32_t n = images.uLayerCount;
  if (n == 0 || !images.pLayers) return QZ_ERR_BITMAP_MISSING;
  jpch.Clear();
  jplh.Clear();
  const bool lossy = job.quality > 0;
  const BITMAPHANDLE& first = images.pLayers[0].Image;
  const sSlotForm firstForm = SlotForm(first, lossy);
  bool everyPalette = true, sameLayout = true;
  for (uint32_t i = 0; i < n; ++i) {
    const sSlotForm f = SlotForm(images.pLayers[i].Image, lossy);
    everyPalette = everyPalette && f.palette;
    sameLayout = sameLayout && f.enumCS == firstForm.enumCS && f.alpha == firstForm.alpha;
  }
  int status = BuildDefaultHeader(*this, job, first, firstForm, everyPalette);
  if (status != QZ_SUCCESS) return status;

  // A lone bitmap of 8 bits saved losslessly is described by jp2h alone.
  const bool lone = n == 1 && first.BitsPerPixel <= 8 && job.quality == 0;
  for (uint32_t i = 0; i < n && !lone && status == QZ_SUCCESS; ++i) {
    const BITMAPHANDLE& b = images.pLayers[i].Image;
    status = AddCodestreamHeader(jpch, b, SlotForm(b, lossy));
  }
  // Without layer headers every codestream takes jp2h's colour space and channels: bitmaps
  // that differ from the first in those get a layer header each, which the reader pairs
  // with the codestream of the same number.
  for (uint32_t i = 0; i < n && !sameLayout && status == QZ_SUCCESS; ++i) {
    const BITMAPHANDLE& b = images.pLayers[i].Image;
    status = AddListLayerHeader(jplh, b, SlotForm(b, lossy), firstForm.alpha);
  }
  if (status == QZ_SUCCESS) status = BuildRequirements(rreq);
  return status;
}

int cJpxFormat::BuildJpxHeaderFromComposite(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& composite,
                                            const sLayerTarget& target) {
  const uint32_t n = composite.uLayerCount;
  if (n == 0 || !composite.pLayers || !EveryLayerHasImage(composite))
    return QZ_ERR_BITMAP_MISSING;
  jpch.Clear();
  jplh.Clear();
  const bool lossy = job.quality > 0;
  const bool planes = target.Planes();
  int status = planes ? CheckRegistration(composite) : QZ_SUCCESS;
  if (status != QZ_SUCCESS) return status;

  if (!target.append) {
    const BITMAPHANDLE& first = composite.pLayers[0].Image;
    status = BuildDefaultHeader(*this, job, first, SlotForm(first, lossy),
                                EveryCodestreamPalette(composite, lossy));
    if (status != QZ_SUCCESS) return status;
  }
  // A jpch per codestream: each layer's image, then its planes.
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    const QZ_JP2_JPXLAYER& l = composite.pLayers[i];
    status = AddCodestreamHeader(jpch, l.Image, SlotForm(l.Image, lossy));
    for (const BITMAPHANDLE* p : {&l.Opacity, &l.PremultipliedOpacity})
      if (status == QZ_SUCCESS && planes && IsFilled(*p))
        status = AddCodestreamHeader(jpch, *p, PlaneForm(*p));
  }
  uint32_t number = target.firstCodestream;
  for (uint32_t i = 0; i < n && target.LayerHeaders() && status == QZ_SUCCESS; ++i)
    status = AddCompositeLayerHeader(jplh, composite.pLayers[i], lossy, target, &number);
  if (status == QZ_SUCCESS && !target.append) status = BuildRequirements(rreq);
  return status;
}

// Codestreams go to the file as they are encoded, unless an append holds them because it
// could not cut the file back after a failure.
static bool StreamsCodestreams(const sSaveJob& job) {
  return !job.holdFlushes || (job.writer.targetFile &&
                              OutputCuts(job.writer.targetFile->descriptor));
}

// A flush after a group of boxes; an append holds everything until its end and only
// learns of a failure of the buffer.
static int FlushGroup(sSaveJob& job) {
  cWriterEngine& w = job.writer;
  if (job.holdFlushes) return w.target ? w.target->status : QZ_ERR_WRITE_FAILED;
  return w.Flush();
}

int cJpxFormat::WriteJpxHead(sSaveJob& job) {
  cWriterEngine& writer = job.writer;
  WriteBox(writer, boxtype::kSignature,
           [](cWriterEngine& w) { return w.Append(kSignaturePayload, sizeof kSignaturePayload); });
  // "jp2 " as well where a JP2 reader, which skips the JPX boxes, gets the first image.
  const uint32_t brands[2] = {kBrandJpx, kBrandJp2};
  cFileTypeBox ftyp;
  int status = ftyp.Build(kBrandJpx, 0, brands, job.firstReadableAsJp2 ? 2 : 1);
  if (status != QZ_SUCCESS) return status;
  ftyp.Write(writer);
  status = rreq.Write(writer);
  if (status != QZ_SUCCESS) return status;
  jp2h.Write(writer);
  return WriteJpxHeaderBoxes(job);
}

int cJpxFormat::WriteJpxHeaderBoxes(sSaveJob& job) {
  cWriterEngine& writer = job.writer;
  for (cCodeStreamHeaderBox* b : jpch) b->Write(writer);
  for (cCompositingLayerHeaderBox* b : jplh) b->Write(writer);
  if (dtbl.NDR > 0) {
    int status = dtbl.Write(writer);
    if (status != QZ_SUCCESS) return status;
  }
  return FlushGroup(job);
}

int cJpxFormat::WriteListCodestreams(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images) {
  const int quality = job.quality;
  for (uint32_t i = 0; i < images.uLayerCount; ++i) {
    BITMAPHANDLE* b = &images.pLayers[i].Image;
    const sSlotForm form = SlotForm(*b, quality > 0);
    uint32_t flags = form.expand ? QZF_SAVE_EXPAND_PALETTE : QZF_SAVE_PLAIN;
    if (quality > 0) flags |= QZF_SAVE_IRREVERSIBLE;
    int status = WriteEncodedCodestreamBox(
        job, b, {b->BitsPerPixel, quality, flags, form.palette, true, StreamsCodestreams(job)});
    if (status == QZ_SUCCESS) status = FlushGroup(job);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

int cJpxFormat::WriteCompositeCodestreams(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& composite,
                                          bool planes) {
  const int quality = job.quality;
  for (uint32_t i = 0; i < composite.uLayerCount; ++i) {
    QZ_JP2_JPXLAYER& l = composite.pLayers[i];
    const sSlotForm form = SlotForm(l.Image, quality > 0);
    const uint32_t flags = form.expand ? QZF_SAVE_EXPAND_PALETTE : QZF_SAVE_PLAIN;
    int status = WriteEncodedCodestreamBox(job, &l.Image,
                                           {l.Image.BitsPerPixel, quality, flags, form.palette,
                                            true, StreamsCodestreams(job)});
    if (status == QZ_SUCCESS) status = FlushGroup(job);
    // Planes are coded losslessly, indices kept, their rows not shown.
    for (BITMAPHANDLE* p : {&l.Opacity, &l.PremultipliedOpacity}) {
      if (status != QZ_SUCCESS || !planes || !IsFilled(*p)) continue;
      status = WriteEncodedCodestreamBox(
          job, p, {p->BitsPerPixel, 0, 0, true, false, StreamsCodestreams(job)});
      if (status == QZ_SUCCESS) status = FlushGroup(job);
    }
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

int cJpxFormat::WriteJpxTail(sSaveJob& job) {
  // The user boxes after the codestreams, each flushed, in the order saves have always
  // written them.
  static constexpr uint32_t kOrder[] = {
      boxtype::kIntellectualProperty, boxtype::kComposition, boxtype::kDesiredReproduction,
      boxtype::kXML,                  boxtype::kUUID,        boxtype::kUUIDInfo,
      boxtype::kMPEG7,                boxtype::kMediaData,   boxtype::kFree,
      boxtype::kROI,                  boxtype::kAssociation, boxtype::kDigitalSignature};
  const sUserBoxes boxes = UserBoxesOf(*this);
  for (uint32_t type : kOrder) {
    const int status = FindBoxKind(type)->user->write(boxes, [](cBox& box, void* context) {
      sSaveJob& save = *static_cast<sSaveJob*>(context);
      const int status = box.Write(save.writer);
      return status == QZ_SUCCESS ? FlushGroup(save) : status;
    }, &job);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

}  // namespace qz
