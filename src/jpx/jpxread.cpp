// jpxread.cpp - reading a JPX file: the walk over its top-level boxes, every codestream
// decoded in file order, the compositing layers built from them, and what the three read
// operations hand back.
#include <algorithm>
#include <cstring>

#include "box/box.h"
#include "box/boxkinds.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "jpx/jpxformat.h"
#include "jpx/jpxuserboxes.h"
#include "jpx/jpxwindow.h"
#include "platform/memory.h"
#include "pixel/layerwindow.h"
#include "platform/qzfile.h"

namespace qz {

namespace {

bool Allocated(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// Composed layers together may hold this many times the decoded codestreams' bytes, the
// bound a single composed layer or component buffer keeps.
constexpr uint64_t kComposedGrowth = 16;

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

}  // namespace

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

bool cJpxBoxStore::ShowsFirstCodestreamOnly() const {
  if (jplh.Count() == 0 || !RequiresFirstCodestreamOnly(rreq)) return false;
  for (cCompositingLayerHeaderBox* l : jplh)
    if (l && l->creg.bPresent) return false;
  return true;
}

// ---- layer records and sets ------------------------------------------------------------

void FreeLayerSlots(QZ_JP2_JPXLAYER& layer) {
  for (BITMAPHANDLE* b : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity})
    if (Allocated(*b)) QzK_BitmapFree(b);
  layer = QZ_JP2_JPXLAYER();
}

void FreeComposite(QZ_JP2_JPXCOMPOSITE& composite) {
  for (uint32_t i = 0; composite.pLayers && i < composite.uLayerCount; ++i)
    FreeLayerSlots(composite.pLayers[i]);
  QZ_FREE(composite.pLayers);
  composite.pLayers = nullptr;
  composite.uLayerCount = 0;
}

int sJpxLayerSet::Allocate(uint32_t count) {
  Release();
  const size_t n = count ? count : 1;
  records.pLayers = static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(n, sizeof(QZ_JP2_JPXLAYER)));
  pStatus = static_cast<int32_t*>(QZ_ALLOC(n, sizeof(int32_t)));
  pParts = static_cast<sCodestreamPart*>(QZ_ALLOC(n, sizeof(sCodestreamPart)));
  if (!records.pLayers || !pStatus || !pParts) {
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
  void* p = QZ_REALLOC(pParts, size_t(grown) * sizeof(sCodestreamPart));
  if (!p) return QZ_ERR_OUT_OF_MEMORY;
  pParts = static_cast<sCodestreamPart*>(p);
  for (uint32_t k = uCapacity; k < grown; ++k) pParts[k] = sCodestreamPart();
  uCapacity = grown;
  return QZ_SUCCESS;
}

void sJpxLayerSet::Release() {
  for (uint32_t i = 0; records.pLayers && i < uCapacity; ++i) FreeLayerSlots(records.pLayers[i]);
  QZ_FREE(records.pLayers);
  QZ_FREE(pStatus);
  QZ_FREE(pParts);
  records.pLayers = nullptr;
  records.uLayerCount = 0;
  pStatus = nullptr;
  pParts = nullptr;
  uCapacity = 0;
}

int cJpxFormat::AllocateComposite(QZ_JP2_JPXCOMPOSITE* composite, uint32_t count) {
  FreeComposite(*composite);
  composite->pLayers =
      static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(count ? count : 1, sizeof(QZ_JP2_JPXLAYER)));
  return composite->pLayers ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
}

// ---- the walk ----------------------------------------------------------------------------

namespace {

// The decoder's part of a read's request for codestream c: the coded form in blue, green,
// red order, no rows (they go to the caller from the built layers).
sDecodeRequest CodecRequest(const sDecodeRequest& request, uint32_t c) {
  sDecodeRequest codec = request;
  codec.codestream = c;
  codec.bitsPerPixel = 0;
  codec.order = QZK_ORDER_BGR_OR_GRAY;
  codec.callback = nullptr;
  codec.user = nullptr;
  return codec;
}

// The next codestream decoded into the next record, which counts only when it holds an
// image.
template <class Decode>
int DecodeNext(sJpxLayerSet& codestreams, Decode decode) {
  int made = codestreams.MakeRoom();
  if (made != QZ_SUCCESS) return made;
  const uint32_t i = codestreams.Count();
  BITMAPHANDLE* image = &codestreams[i].Image;
  made = decode(i, image);
  if (made == QZ_SUCCESS && !Allocated(*image)) made = QZ_ERR_NO_IMAGE;
  if (made == QZ_SUCCESS)
    codestreams.records.uLayerCount = i + 1;
  else
    FreeLayerSlots(codestreams[i]);
  return made;
}

// A codestream the read does not decode keeps its place, empty.
int KeepPlace(sJpxLayerSet& codestreams) {
  const int status = codestreams.MakeRoom();
  if (status == QZ_SUCCESS) codestreams.records.uLayerCount += 1;
  return status;
}

// Whether a frames read leaves codestream i out. While the file may still turn out to
// show its first codestream alone, that one is decoded too.
bool Unwanted(const cJpxBoxStore& store, sJpxFramesRead& frames, uint32_t i) {
  using eWalk = sJpxFramesRead::eWalk;
  const bool marked = i < frames.markCount && frames.marks[i];
  const bool firstOnly = frames.walk == eWalk::kFirstOnly ||
                         (frames.walk == eWalk::kDecide && store.ShowsFirstCodestreamOnly());
  if (firstOnly) {
    frames.skippedMarked = frames.skippedMarked || (i != 0 && marked);
    return i != 0;
  }
  if (i == 0 && frames.walk == eWalk::kDecide && RequiresFirstCodestreamOnly(store.rreq))
    return false;
  return !marked;
}

// The registered layers a read builds, by layer header number: the frames asked for, or
// every layer.
uint32_t BuiltLayerCount(const cJpxBoxStore& store, const sJpxRead& read) {
  return read.frames && read.frames->frames ? read.frames->frameCount : store.jplh.Count();
}
uint32_t BuiltLayer(const sJpxRead& read, uint32_t k) {
  return read.frames && read.frames->frames ? read.frames->frames[k] : k;
}

// Whether a layer the read builds names codestream c.
bool NamedByBuiltLayer(const cJpxBoxStore& store, const sJpxRead& read, uint32_t c) {
  for (uint32_t k = 0, n = BuiltLayerCount(store, read); k < n; ++k) {
    const uint32_t f = BuiltLayer(read, k);
    const cCompositingLayerHeaderBox* l = f < store.jplh.Count() ? store.jplh[f] : nullptr;
    for (uint32_t e = 0; l && l->creg.pEntries && e < l->creg.uCount; ++e)
      if (l->creg.pEntries[e].CDN == c) return true;
  }
  return false;
}

// Chooses the part of codestream c that the built layers' parts take, and records where
// it lies.
class cLayerPartPlanner final : public cCodestreamPlanner {
 public:
  cLayerPartPlanner(const cJpxBoxStore& store, sJpxRead& read, uint32_t c)
      : store_(store), read_(read), c_(c) {}

  int Plan(const uint8_t* head, uint64_t held, sDecodeRequest* request) const override {
    sCodestreamGrid grid;
    if (!ReadCodestreamGrid(head, held, &grid)) return QZ_ERR_INVALID_DATA;
    uint32_t count = 0;
    ForEachEntry(request->window, [&](const sRegistration&, const sLayerPart&) { ++count; });
    auto* named = static_cast<sNamedEntry*>(QZ_ALLOC(count ? count : 1, sizeof(sNamedEntry)));
    auto* parts = static_cast<sLayerPart*>(QZ_ALLOC(count ? count : 1, sizeof(sLayerPart)));
    if (!named || !parts) {
      QZ_FREE(named);
      QZ_FREE(parts);
      return QZ_ERR_OUT_OF_MEMORY;
    }
    uint32_t k = 0;
    ForEachEntry(request->window, [&](const sRegistration& e, const sLayerPart& part) {
      parts[k] = part;
      named[k] = {&e, &parts[k]};
      ++k;
    });
    PlanCodestreamPart(grid, request->window.reduce, named, count, &read_.codestreams.pParts[c_],
                       &request->window);
    QZ_FREE(named);
    QZ_FREE(parts);
    return QZ_SUCCESS;
  }

 private:
  // visit(entry, layer part) for each registration entry of a built layer naming c.
  template <class Visit>
  void ForEachEntry(const sDecodeWindow& w, Visit visit) const {
    for (uint32_t k = 0, n = BuiltLayerCount(store_, read_); k < n; ++k) {
      const uint32_t f = BuiltLayer(read_, k);
      const cCompositingLayerHeaderBox* l = f < store_.jplh.Count() ? store_.jplh[f] : nullptr;
      sLayerPart part;
      if (!l || !l->creg.pEntries || LayerPartOf(w, l->creg.XS, l->creg.YS, &part) != QZ_SUCCESS)
        continue;
      for (uint32_t e = 0; e < l->creg.uCount; ++e)
        if (l->creg.pEntries[e].CDN == c_) visit(l->creg.pEntries[e], part);
    }
  }

  const cJpxBoxStore& store_;
  sJpxRead& read_;
  uint32_t c_;
};

// Codestream i of a read that places layer parts: its part planned from its first bytes,
// decoded, and checked (a decoder that gave other samples would have them placed wrong);
// a codestream no built layer names is not decoded.
int DecodeCodestreamPart(const cJpxBoxStore& store, cTopLevelWalk& walk, const sTopBox& box,
                         cReaderEngine& rd, sJpxRead& read) {
  const uint32_t c = read.codestreams.Count();
  if (!NamedByBuiltLayer(store, read, c)) return KeepPlace(read.codestreams);
  const cLayerPartPlanner planner(store, read, c);
  return DecodeNext(read.codestreams, [&](uint32_t i, BITMAPHANDLE* image) {
    const sDecodeRequest request = CodecRequest(read.request, i);
    int status;
    if (box.tbox == boxtype::kCodestream) {
      uint8_t head[kGridBytes] = {};
      const uint32_t n = box.payload < kGridBytes ? uint32_t(box.payload) : uint32_t(kGridBytes);
      const int64_t at = int64_t(box.dataOffset);
      const bool got = rd.file->Seek(at, QZK_SEEK_SET) == at && rd.file->Read(head, n) == n;
      sDecodeRequest planned = request;
      status = got ? planner.Plan(head, n, &planned) : int(QZ_ERR_READ_FAILED);
      if (status == QZ_SUCCESS)
        status = DecodeFromFile(planned, rd.file->descriptor, box.dataOffset, box.payload, image);
    } else {
      status = ReadAndParse(walk, box, [&](uint32_t n) {
        return DecodeFragmentTable(read.ftbl, rd, n, &store.dtbl, request, image, &planner);
      });
    }
    const sCodestreamPart& part = read.codestreams.pParts[i];
    if (status == QZ_SUCCESS && (image->Flags & QZK_BMF_ALLOCATED) &&
        (uint32_t(image->Width) != part.heldWidth || uint32_t(image->Height) != part.heldHeight))
      status = QZ_ERR_INVALID_DATA;
    return status;
  });
}

// A contiguous or fragmented codestream decoded into the read's next record.
int DecodeCodestreamBox(const cJpxBoxStore& store, cTopLevelWalk& walk, const sTopBox& box,
                        cReaderEngine& rd, sJpxRead& read) {
  if (read.placed) return DecodeCodestreamPart(store, walk, box, rd, read);
  if (box.tbox == boxtype::kCodestream) {
    // The decoder reads the codestream in place through a window on the input.
    return DecodeNext(read.codestreams, [&](uint32_t i, BITMAPHANDLE* image) {
      return DecodeFromFile(CodecRequest(read.request, i), rd.file->descriptor, box.dataOffset,
                            box.payload, image);
    });
  }
  // Gathered into memory from its fragments, then decoded as a contiguous codestream is,
  // so that how a codestream is stored never changes what it gives.
  return DecodeNext(read.codestreams, [&](uint32_t i, BITMAPHANDLE* image) {
    return ReadAndParse(walk, box, [&](uint32_t n) {
      return DecodeFragmentTable(read.ftbl, rd, n, &store.dtbl, CodecRequest(read.request, i),
                                 image);
    });
  });
}

// Any other box the store keeps, read into it; a single box only the first time.
int ReadStoreBox(cJpxBoxStore& s, cTopLevelWalk& walk, const sTopBox& box, cReaderEngine& rd) {
  auto once = [&](bool taken, auto& single) {
    if (taken) return int(QZ_SUCCESS);
    return ReadAndParse(walk, box, [&](uint32_t n) { return single.Read(rd, n); });
  };
  switch (box.tbox) {
    case boxtype::kJP2Header: return once(s.jp2h.colr.bPresent != 0, s.jp2h);
    case boxtype::kIntellectualProperty: return once(s.jp2i.bPresent != 0, s.jp2i);
    case boxtype::kDesiredReproduction: return once(s.drep.gtso.bPresent != 0, s.drep);
    case boxtype::kComposition:
      return once(s.comp.copt.bPresent && s.comp.inst.Count() > 0, s.comp);
    case boxtype::kDataReference: return once(s.dtbl.urls.Count() > 0, s.dtbl);
    case boxtype::kReaderRequirements: return once(false, s.rreq);
    case boxtype::kCodestreamHeader: return ReadHeaderInto(s.jpch, walk, box, rd, s.dtbl);
    case boxtype::kCompositingLayerHeader: return ReadHeaderInto(s.jplh, walk, box, rd, s.dtbl);
    default: {
      // The user boxes the store keeps in lists, each appended to its kind's.
      const sBoxKind* kind = FindBoxKind(box.tbox);
      if (!kind || !kind->user || kind->user->one) return int(QZ_SUCCESS);
      return ReadAndParse(walk, box, [&](uint32_t n) {
        return kind->user->read(UserBoxesOf(s), rd, n);
      });
    }
  }
}

}  // namespace

int cJpxFormat::WalkJpxBoxes(cReaderEngine& rd, sJpxRead& read) {
  using ePass = sJpxRead::ePass;
  // The codestream pass keeps the boxes the header pass read.
  if (read.pass != ePass::kCodestreams) ResetJpx();
  // Most files hold a few codestreams: the set starts small (a set of kStep records is half
  // a megabyte, cleared and touched again at its release) and grows as more come.
  int status = read.codestreams.Allocate(16);
  if (status != QZ_SUCCESS) return status;
  cTopLevelWalk walk(rd);
  sTopBox box;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    if (read.frames && !KeptForFrames(box.tbox)) {
      walk.Skip(box);
      continue;
    }
    if (box.tbox == boxtype::kCodestream || box.tbox == boxtype::kFragmentTable)
      status = read.pass == ePass::kHeaders ||
                       (read.frames && Unwanted(*this, *read.frames, read.codestreams.Count()))
                   ? KeepPlace(read.codestreams)
                   : DecodeCodestreamBox(*this, walk, box, rd, read);
    else if (read.pass != ePass::kCodestreams)
      status = ReadStoreBox(*this, walk, box, rd);
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  return status;
}

// ---- building the layers -----------------------------------------------------------------
// A layer the file's boxes do not let us build keeps its place, empty, with its status;
// running out of memory is not the file's doing and ends the read.

namespace {

// A built layer's rows to the caller's callback, top-down; a callback that answers
// anything but QZ_SUCCESS gets no more rows of that layer.
void DeliverRows(const sDecodeRequest& request, BITMAPHANDLE* bitmap) {
  if (!request.callback) return;
  if (bitmap->BytesPerLine <= 0 || bitmap->Height <= 0) return;
  auto* row = static_cast<uint8_t*>(QZ_ALLOC(size_t(bitmap->BytesPerLine), 1));
  if (!row) return;
  for (int32_t y = 0; y < bitmap->Height; ++y) {
    QzK_BitmapGetRow(bitmap, row, y, uint32_t(bitmap->BytesPerLine));
    uint32_t flags = QZF_ROW_DELIVERY;
    if (y == 0) flags |= QZF_ROW_FIRST;
    if (y == bitmap->Height - 1) flags |= QZF_ROW_LAST;
    if (request.callback(nullptr, bitmap, row, flags, y, 1, request.user) != QZ_SUCCESS) break;
  }
  QZ_FREE(row);
}

// The end of every layer's build, with the status of its conversion: record i of `set`
// takes its status and counts, a built one goes to the row callback and a failed one is
// emptied. QZ_SUCCESS, or QZ_ERR_OUT_OF_MEMORY to end the read.
int EndLayer(sJpxRead& read, sJpxLayerSet& set, uint32_t i, int status) {
  QZ_JP2_JPXLAYER& r = set[i];
  if (status != QZ_SUCCESS) FreeLayerSlots(r);
  if (status == QZ_ERR_OUT_OF_MEMORY) return status;
  set.pStatus[i] = status;
  set.records.uLayerCount = std::max(set.records.uLayerCount, i + 1);
  if (status == QZ_SUCCESS) DeliverRows(read.request, &r.Image);
  return QZ_SUCCESS;
}

// The frames a read builds; null when it builds the file's own layers (a frames read
// that names none builds those too).
const uint32_t* ChosenFrames(const sJpxRead& read) {
  return read.frames ? read.frames->frames : nullptr;
}

// Whether the read decodes parts (a region, a reduction) rather than whole codestreams.
bool ReadsParts(const sJpxRead& read) {
  return read.request.window.region || read.request.window.reduce != 0;
}

// A component subset is given as decoded, as a JP2 file's is: the header boxes describe
// the whole set of components, not the chosen ones. Only the resolution applies.
bool KeepsSubset(cJpxFormat& store, const sJpxRead& read, BITMAPHANDLE* image,
                 const cResolutionBox* res) {
  if (read.request.window.componentCount == 0) return false;
  if (res && res->bPresent) store.bitmapProcessing.ApplyResolution(image, res);
  return true;
}

// Every codestream is a layer, converted as a JP2 file's image is; chosen frames move
// into the layer set in the order asked for.
int BuildCodestreamLayers(cJpxFormat& store, sJpxRead& read) {
  const uint32_t* frames = ChosenFrames(read);
  const uint32_t C = read.codestreams.Count();
  sJpxLayerSet& set = frames ? read.layers : read.codestreams;
  const uint32_t n = frames ? read.frames->frameCount : C;
  if (frames) {
    const int status = read.layers.Allocate(n);
    if (status != QZ_SUCCESS) return status;
  }
  read.output = &set;
  const cJP2HeaderBox& jp2h = store.jp2h;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t f = frames ? frames[i] : i;
    if (frames && f < C) {
      read.layers[i] = read.codestreams[f];
      read.codestreams[f] = QZ_JP2_JPXLAYER();
    }
    QZ_JP2_JPXLAYER& r = set[i];
    int status = QZ_ERR_BITMAP_MISSING;
    if (Allocated(r.Image)) {
      const sCodestreamHeaders h = CodestreamHeadersOf(store.jpch, jp2h, f);
      cJp2BitmapProcessing& p = store.bitmapProcessing;
      status = KeepsSubset(store, read, &r.Image, &jp2h.res) ? int(QZ_SUCCESS)
             : ReadsParts(read) ? p.ConvertPart(&r.Image, h.ihdr, &jp2h.colr, &jp2h.res, h.bpcc,
                                                h.pclr, h.cmap, &jp2h.cdef)
                                : p.ConvertImage(&r.Image, h.ihdr, &jp2h.colr, &jp2h.res, h.bpcc,
                                                 h.pclr, h.cmap, &jp2h.cdef);
    }
    status = EndLayer(read, set, i, status);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

// One layer: the first codestream with the file's default header boxes. Nothing else
// uses that record, so its image moves rather than being copied. A failure ends the read.
int BuildFirstCodestreamLayer(cJpxFormat& store, sJpxRead& read) {
  int status = read.layers.Allocate(store.jplh.Count());
  if (status != QZ_SUCCESS) return status;
  sJpxLayerSet& codestreams = read.codestreams;
  if (codestreams.Count() == 0 || !Allocated(codestreams[0].Image)) return QZ_ERR_BITMAP_MISSING;
  QZ_JP2_JPXLAYER& r = read.layers[0];
  r.Image = codestreams[0].Image;
  codestreams[0].Image = BITMAPHANDLE();
  const cJP2HeaderBox& h = store.jp2h;
  cJp2BitmapProcessing& p = store.bitmapProcessing;
  status = KeepsSubset(store, read, &r.Image, &h.res) ? int(QZ_SUCCESS)
           : ReadsParts(read)
               ? p.ConvertPart(&r.Image, &h.ihdr, &h.colr, &h.res, &h.bpcc, &h.pclr, &h.cmap, &h.cdef)
               : p.ConvertImage(&r.Image, &h.ihdr, &h.colr, &h.res, &h.bpcc, &h.pclr, &h.cmap,
                                &h.cdef);
  if (status != QZ_SUCCESS) {
    FreeLayerSlots(r);
    return status;
  }
  return EndLayer(read, read.layers, 0, QZ_SUCCESS);
}

// Every layer composed through its registration from the codestreams it names.
int BuildRegisteredLayers(cJpxFormat& store, sJpxRead& read) {
  const uint32_t* frames = ChosenFrames(read);
  const uint32_t C = read.codestreams.Count(), N = store.jplh.Count();
  const uint32_t n = frames ? read.frames->frameCount : N;
  int status = read.layers.Allocate(n);
  cJp2BufferProcessData** cache = nullptr;
  if (status == QZ_SUCCESS) status = cJp2BitmapProcessing::AllocateCache(&cache, C);
  if (status != QZ_SUCCESS) return status;
  // Layers composed from the same few codestreams may together hold no more than the
  // bound each composed layer keeps: many small layer headers over one small codestream
  // must not add up to gigabytes.
  uint64_t decoded = 0, held = 0;
  for (uint32_t c = 0; c < C; ++c) decoded += read.codestreams[c].Image.uDataSize;
  const uint64_t budget = kComposedGrowth * std::max<uint64_t>(decoded, uint64_t(1) << 16);
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    QZ_JP2_JPXLAYER& r = read.layers[i];
    const uint32_t f = frames ? frames[i] : i;
    // A read of parts composes the part of each layer its request names.
    sLayerPart part;
    const cCompositingLayerHeaderBox* l = f < N ? store.jplh[f] : nullptr;
    int built = QZ_ERR_INVALID_DATA;
    if (read.placed && l)
      built = LayerPartOf(read.request.window, l->creg.XS, l->creg.YS, &part);
    part.parts = read.codestreams.pParts;
    if (held <= budget && l && (!read.placed || built == QZ_SUCCESS))
      built = store.bitmapProcessing.ComposeLayer(cache, &read.codestreams.records, store.jpch,
                                                  store.jp2h, l, &r,
                                                  read.placed ? &part : nullptr);
    else if (built == QZ_SUCCESS)
      built = QZ_ERR_INVALID_DATA;
    if (built == QZ_SUCCESS)
      held += r.Image.uDataSize + r.Opacity.uDataSize + r.PremultipliedOpacity.uDataSize;
    status = EndLayer(read, read.layers, i, built);
  }
  cJp2BitmapProcessing::FreeCache(cache, C);
  return status;
}

// Layer f from codestream f, whose image moves into the layer's record and is converted
// there through the layer's own boxes where it has them.
int ConvertPairedLayer(cJpxFormat& store, sJpxRead& read, uint32_t f, QZ_JP2_JPXLAYER& r) {
  const cJP2HeaderBox& jp2h = store.jp2h;
  const cCompositingLayerHeaderBox* l = store.jplh[f];
  const sCodestreamHeaders h = CodestreamHeadersOf(store.jpch, jp2h, f);
  const cColourSpecificationBox* colr = l && l->cgrp.colr.bPresent ? &l->cgrp.colr : &jp2h.colr;
  const cResolutionBox* res = l && l->res.bPresent ? &l->res : &jp2h.res;
  const cChannelDefinitionBox* cdef = l && l->cdef.bPresent ? &l->cdef : &jp2h.cdef;
  const cOpacityBox* opct = l && l->opct.bPresent ? &l->opct : nullptr;
  r.Image = read.codestreams[f].Image;
  read.codestreams[f].Image = BITMAPHANDLE();
  if (KeepsSubset(store, read, &r.Image, res)) return QZ_SUCCESS;
  // A part converts over its own size.
  cImageHeaderBox sized;
  if (ReadsParts(read) && h.ihdr) PartHeaderOf(*h.ihdr, r.Image, &sized);
  return store.bitmapProcessing.ConvertLayer(&r.Image, &r, opct,
                                             ReadsParts(read) && h.ihdr ? &sized : h.ihdr, colr,
                                             res, h.bpcc, h.pclr, h.cmap, cdef);
}

// Layer i takes codestream i, which no other layer uses.
int BuildPairedLayers(cJpxFormat& store, sJpxRead& read) {
  const uint32_t* frames = ChosenFrames(read);
  const uint32_t natural = std::min(store.jplh.Count(), read.codestreams.Count());
  const uint32_t n = frames ? read.frames->frameCount : natural;
  int status = read.layers.Allocate(n);
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    const uint32_t f = frames ? frames[i] : i;
    int built = QZ_ERR_BITMAP_MISSING;
    if (f < natural && Allocated(read.codestreams[f].Image))
      built = ConvertPairedLayer(store, read, f, read.layers[i]);
    status = EndLayer(read, read.layers, i, built);
  }
  return status;
}

}  // namespace

int cJpxFormat::BuildLayers(sJpxRead& read) {
  // A frames read leaves the codestreams it does not want empty: it needs one decoded.
  const uint32_t C = read.codestreams.Count();
  bool decodedAny = !ChosenFrames(read) && C > 0;
  for (uint32_t c = 0; ChosenFrames(read) && c < C && !decodedAny; ++c)
    decodedAny = Allocated(read.codestreams[c].Image);
  if (!decodedAny) return QZ_ERR_BITMAP_MISSING;
  if (jplh.Count() == 0) return BuildCodestreamLayers(*this, read);

  bool anyCreg = false, allCreg = true;
  for (cCompositingLayerHeaderBox* l : jplh) {
    const bool has = l && l->creg.bPresent;
    anyCreg = anyCreg || has;
    allCreg = allCreg && has;
  }
  if (anyCreg != allCreg) return QZ_ERR_INVALID_DATA;
  read.output = &read.layers;
  if (ChosenFrames(read) && ShowsFirstCodestreamOnly())
    return BuildFirstCodestreamLayer(*this, read);
  return allCreg ? BuildRegisteredLayers(*this, read) : BuildPairedLayers(*this, read);
}

// ---- what the reads hand back ------------------------------------------------------------

namespace {

bool ApplyOpacity(const LOADFILEOPTION* loadOptions) {
  return !(loadOptions && (loadOptions->Flags & QZK_LOADOPT_NO_OPACITY));
}

// Layer r's image into *out, the read's slot emptied, its opacity plane applied.
int HandOver(QZ_JP2_JPXLAYER& r, BITMAPHANDLE* out, const LOADFILEOPTION* loadOptions) {
  *out = r.Image;
  r.Image = BITMAPHANDLE();
  if (!ApplyOpacity(loadOptions) || !Allocated(r.Opacity)) return QZ_SUCCESS;
  return QzE_Combine(out, 0, 0, out->Width, out->Height, &r.Opacity, 0, 0,
                     QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK, 0);
}

}  // namespace

int cJpxFormat::WalkAndBuild(cReaderEngine& rd, sJpxRead& read) {
  const int status = WalkForRequest(rd, read);
  return status == QZ_SUCCESS ? BuildLayers(read) : status;
}

int cJpxFormat::WalkForRequest(cReaderEngine& rd, sJpxRead& read) {
  sDecodeWindow& w = read.request.window;
  // A reduction this thread's codestream settings make is the read's own: the layers
  // follow their codestreams onto the reduced grid.
  int32_t threadReduce = 0;
  if (w.reduce == 0 && QzF_GetSettings(QZF_FORMAT_J2K, &threadReduce, nullptr) == QZ_SUCCESS &&
      threadReduce > 0)
    w.reduce = uint32_t(threadReduce);
  if (!w.region && w.reduce == 0 && w.componentCount == 0) return WalkJpxBoxes(rd, read);
  // Each codestream's part depends on the layers that name it, whose headers may follow
  // it in the file: they are read first.
  const int64_t start = rd.file->Tell();
  read.pass = sJpxRead::ePass::kHeaders;
  int status = WalkJpxBoxes(rd, read);
  if (status == QZ_SUCCESS) status = PlanLayerParts(read);
  if (status == QZ_SUCCESS && rd.file->Seek(start, QZK_SEEK_SET) != start)
    status = QZ_ERR_READ_FAILED;
  read.pass = sJpxRead::ePass::kCodestreams;
  return status == QZ_SUCCESS ? WalkJpxBoxes(rd, read) : status;
}

int cJpxFormat::PlanLayerParts(sJpxRead& read) {
  read.placed = false;
  if (jplh.Count() == 0) return QZ_SUCCESS;
  for (cCompositingLayerHeaderBox* l : jplh)
    if (!l || !l->creg.bPresent) return QZ_SUCCESS;  // layers of one codestream each
  // A composed layer has no one codestream whose components a subset could name.
  if (read.request.window.componentCount != 0) return QZ_ERR_NOT_SUPPORTED;
  // The request must fit every layer the read builds, before anything is decoded.
  for (uint32_t k = 0, n = BuiltLayerCount(*this, read); k < n; ++k) {
    const uint32_t f = BuiltLayer(read, k);
    if (f >= jplh.Count()) continue;
    sLayerPart part;
    const int status = LayerPartOf(read.request.window, jplh[f]->creg.XS, jplh[f]->creg.YS, &part);
    if (status != QZ_SUCCESS) return status;
  }
  read.placed = true;
  return QZ_SUCCESS;
}

int cJpxFormat::ReadJpx(cReaderEngine& rd, BITMAPHANDLE* bitmap, const sDecodeRequest& request) {
  sJpxRead read(request);
  int status = WalkAndBuild(rd, read);
  if (status != QZ_SUCCESS) return status;
  // No layer, or a first layer that could not be built: nothing to give.
  const sJpxLayerSet& output = *read.output;
  if (output.Count() == 0) return QZ_ERR_BITMAP_MISSING;
  if (output.pStatus[0] != QZ_SUCCESS) return output.pStatus[0];
  BITMAPHANDLE image{};
  status = HandOver(output[0], &image, request.loadOptions);
  if (status != QZ_SUCCESS) {
    QzK_BitmapFree(&image);
    return status;
  }
  *bitmap = image;
  return QZ_SUCCESS;
}

int cJpxFormat::ReadJpxList(cReaderEngine& rd, HBITMAPLIST* list, const sDecodeRequest& request) {
  sJpxRead read(request);
  int status = WalkAndBuild(rd, read);
  if (status != QZ_SUCCESS) return status;
  const sJpxLayerSet& output = *read.output;
  const uint32_t count = output.Count();
  if (count == 0) return QZ_ERR_BITMAP_MISSING;
  // A list has no place for a layer that could not be built: the read fails rather than
  // let the layers after it move up.
  for (uint32_t i = 0; i < count; ++i)
    if (output.pStatus[i] != QZ_SUCCESS) return output.pStatus[i];
  HBITMAPLIST made = nullptr;
  status = QzK_ListCreate(&made);
  for (uint32_t i = 0; i < count && status == QZ_SUCCESS; ++i) {
    BITMAPHANDLE image{};
    status = HandOver(output[i], &image, request.loadOptions);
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

int cJpxFormat::ReadJpxComposite(cReaderEngine& rd, QZ_JP2_JPXCOMPOSITE* composite,
                                 const sDecodeRequest& request) {
  sJpxRead read(request);
  const int status = WalkAndBuild(rd, read);
  return status == QZ_SUCCESS ? HandOverComposite(read, composite) : status;
}

int cJpxFormat::HandOverComposite(sJpxRead& read, QZ_JP2_JPXCOMPOSITE* composite) {
  const sJpxLayerSet& output = *read.output;
  const uint32_t count = output.Count();
  if (count == 0) return QZ_ERR_BITMAP_MISSING;
  // A layer that could not be built keeps its place with empty slots; a file none of
  // whose layers can be built gives the first one's status.
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) any = any || output.pStatus[i] == QZ_SUCCESS;
  if (!any) return output.pStatus[0];
  int status = AllocateComposite(composite, count);
  if (status != QZ_SUCCESS) return status;
  for (uint32_t i = 0; i < count; ++i) {
    composite->pLayers[i] = output[i];
    output[i] = QZ_JP2_JPXLAYER();
  }
  composite->uLayerCount = count;
  return QZ_SUCCESS;
}

}  // namespace qz
