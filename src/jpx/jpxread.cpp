// jpxread.cpp - reading a JPX file: the walk over its top-level boxes, every codestream
// decoded in file order, the compositing layers built from them, and what the three read
// operations hand back.
#include <algorithm>
#include <cstring>

#include "box/box.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "jpx/jpxformat.h"
#include "platform/memory.h"
#include "platform/qzfile.h"
#include "platform/window.h"

namespace qz {

namespace {

bool Allocated(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// Composed layers together may hold this many times the decoded codestreams' bytes, the
// bound a single composed layer or component buffer keeps.
constexpr uint64_t kComposedGrowth = 16;

void FreeSlots(QZ_JP2_JPXLAYER& r) {
  for (BITMAPHANDLE* b : {&r.Image, &r.Opacity, &r.PremultipliedOpacity})
    if (Allocated(*b)) QzK_BitmapFree(b);
  r = QZ_JP2_JPXLAYER();
}

// Reads the payload of the current box and parses it with parse(held bytes).
template <class Parse>
int ReadAndParse(cTopLevelWalk& walk, const sTopBox& box, Parse parse) {
  uint32_t held = 0;
  int status = walk.ReadPayload(box, &held);
  return status == QZ_SUCCESS ? parse(held) : status;
}

// A codestream or layer header box, read with the file's data references and appended.
// An empty jpch keeps its place as a null entry; an empty jplh is read as a box with no
// children.
template <class Box>
int ReadHeaderInto(cBoxSequence<Box>& list, cTopLevelWalk& walk, const sTopBox& box,
                   cReaderEngine& rd, const cDataReferenceBox& dtbl) {
  if (box.payload == 0 && box.tbox == boxtype::kCodestreamHeader) return list.Append(nullptr);
  return ReadAndParse(walk, box, [&](uint32_t n) {
    Box* made = QZ_NEW(Box);
    if (!made) return int(QZ_ERR_OUT_OF_MEMORY);
    int status = made->Read(rd, n, &dtbl, &ResolveCrossReference);
    if (status == QZ_SUCCESS) status = list.Append(made);
    if (status != QZ_SUCCESS) QZ_DELETE(made);
    return status;
  });
}

// The boxes a frames read acts on: the header boxes the layers are built with, and the
// codestreams.
bool KeptForFrames(uint32_t type) {
  switch (type) {
    case boxtype::kJP2Header:
    case boxtype::kDataReference:
    case boxtype::kReaderRequirements:
    case boxtype::kCodestreamHeader:
    case boxtype::kCompositingLayerHeader:
    case boxtype::kCodestream:
    case boxtype::kFragmentTable: return true;
    default: return false;
  }
}

// Reader requirements that, with layer headers that register nothing, have a file shown
// as its first codestream alone: a codestream profile (features 3 to 6) and each of
// features 12, 18, 19 and 20.
bool RequiresFirstCodestreamOnly(const cReaderRequirementsBox& rreq) {
  bool profile = false, f12 = false, f18 = false, f19 = false, f20 = false;
  for (uint16_t i = 0; rreq.pStandardFeatures && i < rreq.NSF; ++i) {
    const uint16_t sf = rreq.pStandardFeatures[i].SF;
    profile = profile || (sf >= 3 && sf <= 6);
    f12 = f12 || sf == 12;
    f18 = f18 || sf == 18;
    f19 = f19 || sf == 19;
    f20 = f20 || sf == 20;
  }
  return profile && f12 && f18 && f19 && f20;
}

}  // namespace

bool cJpxFormat::ShowsFirstCodestreamOnly() const {
  if (jplh.Count() == 0 || !RequiresFirstCodestreamOnly(rreq)) return false;
  for (cCompositingLayerHeaderBox* l : jplh)
    if (l && l->creg.bPresent) return false;
  return true;
}

// ---- layer sets ----------------------------------------------------------------------

int sJpxLayerSet::Allocate(uint32_t count) {
  Release();
  const size_t n = count ? count : 1;
  records.pLayers = static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(n, sizeof(QZ_JP2_JPXLAYER)));
  pStatus = static_cast<int32_t*>(QZ_ALLOC(n, sizeof(int32_t)));
  if (!records.pLayers || !pStatus) {
    Release();
    return QZ_ERR_OUT_OF_MEMORY;
  }
  uCapacity = uint32_t(n);
  return QZ_SUCCESS;
}

int sJpxLayerSet::MakeRoom() {
  if (records.uLayerCount < uCapacity) return QZ_SUCCESS;
  if (uCapacity > UINT32_MAX - kStep) return QZ_ERR_OUT_OF_MEMORY;
  const uint32_t grown = uCapacity + kStep;
  void* r = QZ_REALLOC(records.pLayers, size_t(grown) * sizeof(QZ_JP2_JPXLAYER));
  if (!r) return QZ_ERR_OUT_OF_MEMORY;
  records.pLayers = static_cast<QZ_JP2_JPXLAYER*>(r);
  std::memset(records.pLayers + uCapacity, 0, size_t(kStep) * sizeof(QZ_JP2_JPXLAYER));
  void* s = QZ_REALLOC(pStatus, size_t(grown) * sizeof(int32_t));
  if (!s) return QZ_ERR_OUT_OF_MEMORY;  // the records' room stays; the count decides
  pStatus = static_cast<int32_t*>(s);
  std::memset(pStatus + uCapacity, 0, size_t(kStep) * sizeof(int32_t));
  uCapacity = grown;
  return QZ_SUCCESS;
}

void sJpxLayerSet::Release() {
  for (uint32_t i = 0; records.pLayers && i < uCapacity; ++i) FreeSlots(records.pLayers[i]);
  QZ_FREE(records.pLayers);
  QZ_FREE(pStatus);
  records.pLayers = nullptr;
  records.uLayerCount = 0;
  pStatus = nullptr;
  uCapacity = 0;
}

int cJpxFormat::AllocateComposite(QZ_JP2_JPXCOMPOSITE* composite, uint32_t count) {
  if (composite->pLayers) {
    for (uint32_t i = 0; i < composite->uLayerCount; ++i) FreeSlots(composite->pLayers[i]);
    QZ_FREE(composite->pLayers);
    composite->pLayers = nullptr;
  }
  composite->uLayerCount = 0;
  composite->pLayers =
      static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(count ? count : 1, sizeof(QZ_JP2_JPXLAYER)));
  return composite->pLayers ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
}

// ---- the walk ----------------------------------------------------------------------------

int cJpxFormat::WalkJpxBoxes(cReaderEngine& rd, int /*order*/, LOADFILEOPTION* loadOptions,
                             FILEINFO* fileInfo) {
  const QZ_LOADCALLBACK callback = loadCallback;
  void* const user = loadUserData;
  ResetJpx();
  loadCallback = callback;
  loadUserData = user;
  int status = codestreams.Allocate(sJpxLayerSet::kStep);
  if (status != QZ_SUCCESS) return status;
  walkReader = &rd;

  cTopLevelWalk walk(rd);
  sTopBox box;
  auto into = [&](auto& list) {
    return ReadAndParse(walk, box, [&](uint32_t n) { return ReadBoxInto(list, rd, n); });
  };
  auto once = [&](bool taken, auto& single) {
    if (taken) return QZ_SUCCESS;
    return ReadAndParse(walk, box, [&](uint32_t n) { return single.Read(rd, n); });
  };
  // The next codestream decoded into the next record, which counts only when it holds an image.
  auto decodeNext = [&](auto decode) {
    int made = codestreams.MakeRoom();
    if (made != QZ_SUCCESS) return made;
    const uint32_t i = codestreams.Count();
    BITMAPHANDLE* image = &codestreams[i].Image;
    made = decode(image);
    if (made == QZ_SUCCESS && !Allocated(*image)) made = QZ_ERR_NO_IMAGE;
    if (made == QZ_SUCCESS)
      codestreams.records.uLayerCount = i + 1;
    else
      FreeSlots(codestreams[i]);
    return made;
  };
  // A codestream a frames read does not want keeps its place, empty. While the file may
  // still turn out to show its first codestream alone, that one is decoded too.
  auto unwanted = [&]() {
    if (!frameMarks) return false;
    const uint32_t i = codestreams.Count();
    const bool marked = i < frameMarkCount && frameMarks[i];
    const bool firstOnly = frameWalk == eFrameWalk::kFirstOnly ||
                           (frameWalk == eFrameWalk::kDecide && ShowsFirstCodestreamOnly());
    if (firstOnly) {
      frameSkippedMarked = frameSkippedMarked || (i != 0 && marked);
      return i != 0;
    }
    if (i == 0 && frameWalk == eFrameWalk::kDecide && RequiresFirstCodestreamOnly(rreq))
      return false;
    return !marked;
  };
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    if (frameMarks && !KeptForFrames(box.tbox)) {
      walk.Skip(box);
      continue;
    }
    if ((box.tbox == boxtype::kCodestream || box.tbox == boxtype::kFragmentTable) &&
        unwanted()) {
      status = codestreams.MakeRoom();
      if (status == QZ_SUCCESS) codestreams.records.uLayerCount += 1;
      if (status == QZ_SUCCESS) walk.Skip(box);
      continue;
    }
    switch (box.tbox) {
      case boxtype::kJP2Header: status = once(jp2h.colr.bPresent != 0, jp2h); break;
      case boxtype::kIntellectualProperty: status = once(jp2i.bPresent != 0, jp2i); break;
      case boxtype::kDesiredReproduction: status = once(drep.gtso.bPresent != 0, drep); break;
      case boxtype::kComposition:
        status = once(comp.copt.bPresent && comp.inst.Count() > 0, comp);
        break;
      case boxtype::kDataReference: status = once(dtbl.urls.Count() > 0, dtbl); break;
      case boxtype::kReaderRequirements: status = once(false, rreq); break;
      case boxtype::kCodestreamHeader:
        status = ReadHeaderInto(jpch, walk, box, rd, dtbl);
        break;
      case boxtype::kCompositingLayerHeader:
        status = ReadHeaderInto(jplh, walk, box, rd, dtbl);
        break;
      case boxtype::kCodestream:
        // The decoder reads the codestream in place through a window on the input.
        status = decodeNext([&](BITMAPHANDLE* image) {
          return CallThroughWindow(rd.file->descriptor, box.dataOffset, box.payload, [&]() {
            return QzF_LoadFile(kRedirectedFileName, image, sizeof(BITMAPHANDLE), 0,
                                QZK_ORDER_BGR_OR_GRAY, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE,
                                nullptr, nullptr, loadOptions, fileInfo);
          });
        });
        break;
      case boxtype::kFragmentTable:
        // Gathered into memory from its fragments, then decoded as a contiguous codestream
        // is, so that how a codestream is stored never changes what it gives.
        status = decodeNext([&](BITMAPHANDLE* image) {
          return ReadAndParse(walk, box, [&](uint32_t n) {
            return DecodeFragmentTable(ftbl, rd, n, &dtbl, image, QZK_ORDER_BGR_OR_GRAY,
                                       loadOptions, fileInfo);
          });
        });
        break;
      case boxtype::kXML: status = into(xml); break;
      case boxtype::kMPEG7: status = into(mp7b); break;
      case boxtype::kMediaData: status = into(mdat); break;
      case boxtype::kUUID: status = into(uuid); break;
      case boxtype::kUUIDInfo: status = into(uinf); break;
      case boxtype::kROI: status = into(roid); break;
      case boxtype::kFree: status = into(freeBoxes); break;
      case boxtype::kBinaryFilter: status = into(bfil); break;
      case boxtype::kDigitalSignature: status = into(chck); break;
      case boxtype::kAssociation: status = into(asoc); break;
      default: break;
    }
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  walkReader = nullptr;
  return status;
}

// ---- building the layers -----------------------------------------------------------------
// A layer the file's boxes do not let us build keeps its place, empty, with its status;
// running out of memory is not the file's doing and ends the read.

int cJpxFormat::BuildLayers(const uint32_t* frames, uint32_t frameCount) {
  const uint32_t C = codestreams.Count(), N = jplh.Count();
  // A frames read leaves the codestreams it does not want empty: it needs one decoded.
  bool decodedAny = !frames && C > 0;
  for (uint32_t c = 0; frames && c < C && !decodedAny; ++c)
    decodedAny = Allocated(codestreams[c].Image);
  if (!decodedAny) return QZ_ERR_BITMAP_MISSING;
  cJp2BitmapProcessing& p = bitmapProcessing;

  if (N == 0) {
    // Every codestream is a layer, converted as a JP2 file's image is; chosen frames move
    // into the layer set in the order asked for.
    sJpxLayerSet& set = frames ? layers : codestreams;
    const uint32_t n = frames ? frameCount : C;
    if (frames) {
      int status = layers.Allocate(n);
      if (status != QZ_SUCCESS) return status;
    }
    output = &set;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t f = frames ? frames[i] : i;
      if (frames && f < C) {
        layers[i] = codestreams[f];
        codestreams[f] = QZ_JP2_JPXLAYER();
      }
      QZ_JP2_JPXLAYER& r = set[i];
      int status = QZ_ERR_BITMAP_MISSING;
      if (Allocated(r.Image)) {
        const sCodestreamHeaders h = CodestreamHeadersOf(jpch, jp2h, f);
        status = p.ConvertImage(&r.Image, h.ihdr, &jp2h.colr, &jp2h.res, h.bpcc, h.pclr,
                                h.cmap, &jp2h.cdef);
      }
      if (status != QZ_SUCCESS) FreeSlots(r);
      if (status == QZ_ERR_OUT_OF_MEMORY) return status;
      set.pStatus[i] = status;
      if (frames) layers.records.uLayerCount = i + 1;
      if (status == QZ_SUCCESS) DeliverRows(&r.Image);
    }
    return QZ_SUCCESS;
  }

  bool anyCreg = false, allCreg = true;
  for (cCompositingLayerHeaderBox* l : jplh) {
    const bool has = l && l->creg.bPresent;
    anyCreg = anyCreg || has;
    allCreg = allCreg && has;
  }
  if (anyCreg != allCreg) return QZ_ERR_INVALID_DATA;
  output = &layers;

  if (frames && ShowsFirstCodestreamOnly()) {
    // One layer: the first codestream with the file's default header boxes. Nothing else
    // uses that record, so its image moves rather than being copied.
    int status = layers.Allocate(N);
    if (status != QZ_SUCCESS) return status;
    QZ_JP2_JPXLAYER& r = layers[0];
    if (C == 0 || !Allocated(codestreams[0].Image)) return QZ_ERR_BITMAP_MISSING;
    r.Image = codestreams[0].Image;
    codestreams[0].Image = BITMAPHANDLE();
    status = p.ConvertImage(&r.Image, &jp2h.ihdr, &jp2h.colr, &jp2h.res, &jp2h.bpcc, &jp2h.pclr,
                            &jp2h.cmap, &jp2h.cdef);
    if (status != QZ_SUCCESS) {
      FreeSlots(r);
      return status;
    }
    layers.pStatus[0] = 1;
    layers.records.uLayerCount = 1;
    DeliverRows(&r.Image);
    return QZ_SUCCESS;
  }

  if (allCreg) {
    const uint32_t n = frames ? frameCount : N;
    int status = layers.Allocate(n);
    cJp2BufferProcessData** cache = nullptr;
    if (status == QZ_SUCCESS) status = cJp2BitmapProcessing::AllocateCache(&cache, C);
    if (status != QZ_SUCCESS) return status;
    // Layers composed from the same few codestreams may together hold no more than the
    // bound each composed layer keeps: many small layer headers over one small codestream
    // must not add up to gigabytes.
    uint64_t decoded = 0, held = 0;
    for (uint32_t c = 0; c < C; ++c) decoded += codestreams[c].Image.uDataSize;
    const uint64_t budget = kComposedGrowth * std::max<uint64_t>(decoded, uint64_t(1) << 16);
    for (uint32_t i = 0; i < n; ++i) {
      QZ_JP2_JPXLAYER& r = layers[i];
      const uint32_t f = frames ? frames[i] : i;
      status = held > budget || f >= N
                   ? int(QZ_ERR_INVALID_DATA)
                   : p.ComposeLayer(cache, &codestreams.records, jpch, jp2h, jplh[f], &r);
      if (status == QZ_SUCCESS)
        held += r.Image.uDataSize + r.Opacity.uDataSize + r.PremultipliedOpacity.uDataSize;
      if (status != QZ_SUCCESS) FreeSlots(r);
      if (status == QZ_ERR_OUT_OF_MEMORY) break;
      layers.pStatus[i] = status;
      layers.records.uLayerCount = i + 1;
      if (status == QZ_SUCCESS) DeliverRows(&r.Image);
    }
    cJp2BitmapProcessing::FreeCache(cache, C);
    return status == QZ_ERR_OUT_OF_MEMORY ? status : 1;
  }

  // Layer i takes codestream i, which no other layer uses: its image moves into the layer
  // and is converted there.
  const uint32_t natural = std::min(N, C);
  const uint32_t n = frames ? frameCount : natural;
  int status = layers.Allocate(n);
  if (status != QZ_SUCCESS) return status;
  for (uint32_t i = 0; i < n; ++i) {
    QZ_JP2_JPXLAYER& r = layers[i];
    const uint32_t f = frames ? frames[i] : i;
    if (f >= natural || !Allocated(codestreams[f].Image)) {
      layers.pStatus[i] = QZ_ERR_BITMAP_MISSING;
      layers.records.uLayerCount = i + 1;
      continue;
    }
    const cCompositingLayerHeaderBox* l = jplh[f];
    const sCodestreamHeaders h = CodestreamHeadersOf(jpch, jp2h, f);
    const cColourSpecificationBox* colr = l && l->cgrp.colr.bPresent ? &l->cgrp.colr : &jp2h.colr;
    const cResolutionBox* res = l && l->res.bPresent ? &l->res : &jp2h.res;
    const cChannelDefinitionBox* cdef = l && l->cdef.bPresent ? &l->cdef : &jp2h.cdef;
    const cOpacityBox* opct = l && l->opct.bPresent ? &l->opct : nullptr;
    r.Image = codestreams[f].Image;
    codestreams[f].Image = BITMAPHANDLE();
    status = p.ConvertLayer(&r.Image, &r, opct, h.ihdr, colr, res, h.bpcc, h.pclr, h.cmap, cdef);
    if (status != QZ_SUCCESS) FreeSlots(r);
    if (status == QZ_ERR_OUT_OF_MEMORY) return status;
    layers.pStatus[i] = status;
    layers.records.uLayerCount = i + 1;
    if (status == QZ_SUCCESS) DeliverRows(&r.Image);
  }
  return QZ_SUCCESS;
}

int cJpxFormat::DeliverRows(BITMAPHANDLE* bitmap) {
  if (!loadCallback) return QZ_SUCCESS;
  if (!bitmap || bitmap->BytesPerLine <= 0 || bitmap->Height <= 0) return QZ_SUCCESS;
  auto* row = static_cast<uint8_t*>(QZ_ALLOC(size_t(bitmap->BytesPerLine), 1));
  if (!row) return QZ_ERR_OUT_OF_MEMORY;
  int result = QZ_SUCCESS;
  for (int32_t y = 0; y < bitmap->Height; ++y) {
    QzK_BitmapGetRow(bitmap, row, y, uint32_t(bitmap->BytesPerLine));
    uint32_t flags = 0x23;
    if (y == 0) flags |= 0x04;
    if (y == bitmap->Height - 1) flags |= 0x08;
    result = loadCallback(nullptr, bitmap, row, flags, y, 1, loadUserData);
    if (result != QZ_SUCCESS) break;
  }
  QZ_FREE(row);
  return result;
}

// ---- what the reads hand back ------------------------------------------------------------

namespace {

bool ApplyOpacity(const LOADFILEOPTION* loadOptions) {
  return !(loadOptions && (loadOptions->Flags & QZK_LOADOPT_NO_OPACITY));
}

// Layer r's image into *out, the engine's slot emptied, its opacity plane applied.
int HandOver(QZ_JP2_JPXLAYER& r, BITMAPHANDLE* out, const LOADFILEOPTION* loadOptions) {
  *out = r.Image;
  r.Image = BITMAPHANDLE();
  if (!ApplyOpacity(loadOptions) || !Allocated(r.Opacity)) return QZ_SUCCESS;
  return QzE_Combine(out, 0, 0, out->Width, out->Height, &r.Opacity, 0, 0,
                     QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK, 0);
}

}  // namespace

int cJpxFormat::WalkAndBuild(cReaderEngine& rd, int order, LOADFILEOPTION* loadOptions,
                             FILEINFO* fileInfo) {
  const int status = WalkJpxBoxes(rd, order, loadOptions, fileInfo);
  return status == QZ_SUCCESS ? BuildLayers() : status;
}

int cJpxFormat::ReadJpx(cReaderEngine& rd, BITMAPHANDLE* bitmap, int order,
                        LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  int status = WalkAndBuild(rd, order, loadOptions, fileInfo);
  if (status != QZ_SUCCESS) return status;
  // No layer, or a first layer that could not be built: nothing to give.
  if (output->Count() == 0) return QZ_ERR_BITMAP_MISSING;
  if (output->pStatus[0] != QZ_SUCCESS) return output->pStatus[0];
  BITMAPHANDLE image{};
  status = HandOver((*output)[0], &image, loadOptions);
  if (status != QZ_SUCCESS) {
    QzK_BitmapFree(&image);
    return status;
  }
  *bitmap = image;
  return QZ_SUCCESS;
}

int cJpxFormat::ReadJpxList(cReaderEngine& rd, HBITMAPLIST* list, int order,
                            LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  int status = WalkAndBuild(rd, order, loadOptions, fileInfo);
  if (status != QZ_SUCCESS) return status;
  const uint32_t count = output->Count();
  if (count == 0) return QZ_ERR_BITMAP_MISSING;
  // A list has no place for a layer that could not be built: the read fails rather than
  // let the layers after it move up.
  for (uint32_t i = 0; i < count; ++i)
    if (output->pStatus[i] != QZ_SUCCESS) return output->pStatus[i];
  HBITMAPLIST made = nullptr;
  status = QzK_ListCreate(&made);
  for (uint32_t i = 0; i < count && status == QZ_SUCCESS; ++i) {
    BITMAPHANDLE image{};
    status = HandOver((*output)[i], &image, loadOptions);
    if (status == QZ_SUCCESS) status = QzK_ListInsert(made, -1, &image);
    if (status != QZ_SUCCESS && Allocated(image)) QzK_BitmapFree(&image);
  }
  if (status != QZ_SUCCESS) {
    if (made) QzK_ListDestroy(made);
    return status;
  }
  *list = made;
  return QZ_SUCCESS;
}

int cJpxFormat::ReadJpxComposite(cReaderEngine& rd, QZ_JP2_JPXCOMPOSITE* composite, int order,
                                 LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  const int status = WalkAndBuild(rd, order, loadOptions, fileInfo);
  return status == QZ_SUCCESS ? HandOverComposite(composite) : status;
}

int cJpxFormat::HandOverComposite(QZ_JP2_JPXCOMPOSITE* composite) {
  const uint32_t count = output->Count();
  if (count == 0) return QZ_ERR_BITMAP_MISSING;
  // A layer that could not be built keeps its place with empty slots; a file none of
  // whose layers can be built gives the first one's status.
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) any = any || output->pStatus[i] == QZ_SUCCESS;
  if (!any) return output->pStatus[0];
  int status = AllocateComposite(composite, count);
  if (status != QZ_SUCCESS) return status;
  for (uint32_t i = 0; i < count; ++i) {
    composite->pLayers[i] = (*output)[i];
    (*output)[i] = QZ_JP2_JPXLAYER();
  }
  composite->uLayerCount = count;
  return QZ_SUCCESS;
}

}  // namespace qz
