// jpxinfo.cpp - the JPX side of the file information: where the boxes lie, the layers
// the header boxes describe with the bits per pixel their decoding gives, and one user box
// read alone.
#include "box/box.h"
#include "box/boxkinds.h"
#include "box/userboxes.h"
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"
#include "jpx/jpxexternal.h"
#include "jpx/jpxformat.h"
#include "jpx/jpxinfo.h"
#include "jpx/jpxuserboxes.h"
#include "platform/memory.h"

namespace qz {

namespace {

// ---- what the description keeps ------------------------------------------------------

// Header boxes of the plainest shapes are read in place from the file's bytes held in
// memory: their fields are all the description takes, and what reading them as box
// objects would check holds for them by their shape (lengths exact, no cross-references).
// Any other header box goes through the box objects, which the description keeps.

// A jpch of one image header and nothing else.
bool PlainCodestreamHeader(const uint8_t* p, uint64_t payload) {
  constexpr uint32_t kIhdr = 8 + 14;
  return payload == kIhdr && LoadBe32(p) == kIhdr && LoadBe32(p + 4) == boxtype::kImageHeader;
}

// Its fields into a new entry of the jpch list. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
int KeepPlainCodestreamHeader(sJpxDescription& d, const uint8_t* p) {
  sCodestreamHeader* kept = d.jpch.Push();
  if (!kept) return QZ_ERR_OUT_OF_MEMORY;
  kept->kept = true;
  kept->ihdr.present = true;
  kept->ihdr.height = LoadBe32(p + 8);
  kept->ihdr.width = LoadBe32(p + 12);
  kept->ihdr.NC = uint16_t(p[16] << 8 | p[17]);
  kept->ihdr.BPC = p[18];
  return QZ_SUCCESS;
}

// A jpch read as a box object, which the description takes over. QZ_SUCCESS or
// QZ_ERR_OUT_OF_MEMORY (the object deleted).
int KeepCodestreamHeader(sJpxDescription& d, cCodeStreamHeaderBox* h) {
  sCodestreamHeader kept;
  kept.kept = true;
  const cImageHeaderBox& ihdr = h->ihdr;
  kept.ihdr = {ihdr.uWidth, ihdr.uHeight, ihdr.NC, ihdr.BPC, ihdr.bPresent != 0};
  kept.box = int32_t(d.jpchBoxes.Count());
  if (d.jpchBoxes.Append(h) != QZ_SUCCESS) {
    QZ_DELETE(h);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  return d.jpch.Append(kept);
}

// A jplh read as a box object, likewise.
int KeepLayerHeader(sJpxDescription& d, cCompositingLayerHeaderBox* h) {
  sLayerHeader kept;
  kept.box = int32_t(d.jplhBoxes.Count());
  if (d.jplhBoxes.Append(h) != QZ_SUCCESS) {
    QZ_DELETE(h);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  int status = QZ_SUCCESS;
  if (h->creg.bPresent) {
    kept.creg = true;
    kept.XS = h->creg.XS;
    kept.YS = h->creg.YS;
    kept.registered = {d.words.Count(), h->creg.uCount};
    for (uint32_t i = 0; i < h->creg.uCount && status == QZ_SUCCESS; ++i)
      status = d.words.Append(h->creg.pEntries[i].CDN) == QZ_SUCCESS ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
  }
  return status == QZ_SUCCESS ? d.AddLayer(kept) : status;
}

// A jplh of one cgrp holding one enumerated colr box (no Lab or Jab parameters): its
// colour space is all the layer takes of it.
bool PlainLayerHeader(const uint8_t* p, uint64_t payload, uint32_t* enumCS) {
  constexpr uint32_t kColr = 8 + 7, kCgrp = 8 + kColr;
  if (payload != kCgrp || LoadBe32(p) != kCgrp || LoadBe32(p + 4) != boxtype::kColourGroup ||
      LoadBe32(p + 8) != kColr || LoadBe32(p + 12) != boxtype::kColourSpecification)
    return false;
  *enumCS = LoadBe32(p + 19);
  return p[16] == 1 && *enumCS != cColourSpecificationBox::kEnumCIELab &&
         *enumCS != cColourSpecificationBox::kEnumCIEJab;
}

// The header boxes of codestream c as the read takes them: each from c's own jpch when
// present there, else from jp2h; an empty jpch takes them all from jp2h.
class cKeptHeaders final : public cCodestreamHeaderSource {
 public:
  cKeptHeaders(const sJpxDescription& d, const cJP2HeaderBox& jp2h) : d_(d), jp2h_(jp2h) {}
  sCodestreamHeaders Of(uint32_t c) const override {
    sCodestreamHeaders h{&jp2h_.ihdr, &jp2h_.bpcc, &jp2h_.pclr, &jp2h_.cmap};
    if (c >= d_.jpch.Count() || !d_.jpch[c].kept) return h;
    const sCodestreamHeader& k = d_.jpch[c];
    if (k.box < 0) {
      scratch_.Reset();
      scratch_.bPresent = true;
      scratch_.uWidth = k.ihdr.width;
      scratch_.uHeight = k.ihdr.height;
      scratch_.NC = k.ihdr.NC;
      scratch_.BPC = k.ihdr.BPC;
      h.ihdr = &scratch_;
      return h;
    }
    const cCodeStreamHeaderBox* own = d_.jpchBoxes[uint32_t(k.box)];
    if (own->ihdr.bPresent) h.ihdr = &own->ihdr;
    if (own->bpcc.bPresent) h.bpcc = &own->bpcc;
    if (own->pclr.bPresent) h.pclr = &own->pclr;
    if (own->cmap.bPresent) h.cmap = &own->cmap;
    return h;
  }

 private:
  const sJpxDescription& d_;
  const cJP2HeaderBox& jp2h_;
  mutable cImageHeaderBox scratch_;
};

// ---- frames ------------------------------------------------------------------------

// The frames being described: `count` entries, each written in full by Set before the
// record owns them, and room for `lists` codestream numbers in all. The frames' lists
// share one block, which the first list starts (one allocation, not one per frame).
class cFrameMaker {
 public:
  // QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY (nothing allocated).
  int Allocate(uint32_t count, uint64_t lists) {
    if (count == 0) return QZ_SUCCESS;
    if (lists > 0) {
      room_ = start_ = static_cast<uint32_t*>(QZ_GROW(nullptr, size_t(lists) * sizeof(uint32_t)));
      if (!room_) return QZ_ERR_OUT_OF_MEMORY;
    }
    const size_t bytes = size_t(count) * sizeof(QZ_JP2_FRAME_INFO);
    frames_ = static_cast<QZ_JP2_FRAME_INFO*>(QZ_GROW(nullptr, bytes));
    if (!frames_) {
      QZ_FREE(room_);
      room_ = start_ = nullptr;
      return QZ_ERR_OUT_OF_MEMORY;
    }
    count_ = count;
    return QZ_SUCCESS;
  }
  // Frame i, with the next `codestreams` numbers of the shared block as its list: where
  // they go.
  uint32_t* Set(uint32_t i, uint32_t width, uint32_t height, uint32_t bpp, uint32_t codestreams) {
    uint32_t* list = codestreams ? room_ : nullptr;
    room_ += codestreams;
    frames_[i] = {sizeof(QZ_JP2_FRAME_INFO), width, height, bpp, codestreams, list};
    return list;
  }
  // Nothing handed over after all.
  void Release() {
    if (count_ > 0 || room_ || frames_) {
      QZ_FREE(start_);
      QZ_FREE(frames_);
    }
    frames_ = nullptr;
    room_ = start_ = nullptr;
    count_ = 0;
  }
  // Every entry set: the record owns them from here on.
  void HandTo(QZ_JP2_FILEINFO* info) {
    info->pFrames = frames_;
    info->uFrameCount = count_;
  }

 private:
  QZ_JP2_FRAME_INFO* frames_ = nullptr;
  uint32_t* room_ = nullptr;
  uint32_t* start_ = nullptr;
  uint32_t count_ = 0;
};

// ---- the description --------------------------------------------------------------------

// One description of a JPX file, from the reader's position right after ftyp. Only the
// header superboxes (and the data references their cross-references name) are read, into
// the store's jp2h and dtbl and one working object per kind of header box, and only what
// the layers need of them is kept; every other box is recorded from its header and passed
// over.
class cJpxDescription {
 public:
  cJpxDescription(cReaderEngine& rd, cJP2HeaderBox& jp2h, cDataReferenceBox& dtbl,
                  cJp2BitmapProcessing& convert, QZ_JP2_FILEINFO* info)
      : rd_(rd), walk_(rd), jp2h_(jp2h), dtbl_(dtbl), convert_(convert), info_(info) {}

  // The pass over the top-level boxes.
  int Walk() {
    int status = QZ_SUCCESS;
    sTopBox box;
    while (status == QZ_SUCCESS && walk_.Next(&box) == QZ_SUCCESS) {
      status = Visit(box);
      if (status == QZ_SUCCESS) walk_.Skip(box);
    }
    return status;
  }
  // The frame entries of the layers the kept header boxes describe, one per layer, each
  // as its read builds it, and the kForm* flags of each: QZ_SUCCESS,
  // QZ_ERR_INVALID_DATA when the layer headers disagree on registration, or
  // QZ_ERR_OUT_OF_MEMORY.
  int DescribeLayers(cFrameForms* forms);
  // The file holds a compositing layer header box.
  bool Layered() const { return layered_; }


 private:
  int Visit(const sTopBox& box);
  int ReadPayload(const sTopBox& box, uint32_t* held) { return walk_.ReadPayload(box, held); }
  int VisitJp2Header(const sTopBox& box);
  int VisitCodestreamHeader(const sTopBox& box);
  int VisitLayerHeader(const sTopBox& box);
  int VisitDataReference(const sTopBox& box);
  // Header boxes of any other shape, read as box objects the description keeps.
  __attribute__((noinline)) int KeepCodestreamHeaderBox(const sTopBox& box);
  __attribute__((noinline)) int KeepLayerHeaderBox(const sTopBox& box);
  // Layers 0 to n - 1, each of its own codestream: converted as a JP2 image is without
  // layer headers, else with its layer header's boxes.
  int DescribeSingles(uint32_t n, bool layered, cFrameForms* forms);
  int DescribeComposed(cFrameForms* forms);
  // What the read of layer i, of codestream i alone, builds (layer: its header, or null
  // without layer headers).
  void FormOfSingle(uint32_t i, const sLayerHeader* layer, sBuiltForm* form);

  cReaderEngine& rd_;
  cTopLevelWalk walk_;
  cJP2HeaderBox& jp2h_;
  cDataReferenceBox& dtbl_;
  cJp2BitmapProcessing& convert_;
  QZ_JP2_FILEINFO* info_;
  sJpxDescription kept_;
  bool layered_ = false;
};

int cJpxDescription::Visit(const sTopBox& box) {
  switch (box.tbox) {
    case boxtype::kJP2Header: return VisitJp2Header(box);
    case boxtype::kCodestreamHeader: return VisitCodestreamHeader(box);
    case boxtype::kCompositingLayerHeader: return VisitLayerHeader(box);
    case boxtype::kDataReference: return VisitDataReference(box);
    case boxtype::kFragmentTable: {
      const int status = AppendLocation(info_->Codestreams, box);
      return status == QZ_SUCCESS ? AppendLocation(info_->FragmentTables, box) : status;
    }
    default: {
      bool firstOnly = false;
      const tLocationTable table = RecordedTable(box.tbox, &firstOnly);
      if (table && (!firstOnly || (info_->*table).uCount == 0))
        return AppendLocation(info_->*table, box);
      return QZ_SUCCESS;
    }
  }
}

int cJpxDescription::VisitJp2Header(const sTopBox& box) {
  if (jp2h_.colr.bPresent) return QZ_SUCCESS;
  uint32_t held = 0;
  int status = AppendLocation(info_->Headers, box);
  if (status == QZ_SUCCESS) status = ReadPayload(box, &held);
  return status == QZ_SUCCESS ? jp2h_.Read(rd_, held) : status;
}

int cJpxDescription::VisitCodestreamHeader(const sTopBox& box) {
  int status = AppendLocation(info_->Headers, box);
  if (status != QZ_SUCCESS) return status;
  // An empty one keeps its place, so that the next one stays with its codestream.
  if (box.payload == 0) return kept_.jpch.Append(sCodestreamHeader());
  if (const uint8_t* p = walk_.HeldPayload(box); p && PlainCodestreamHeader(p, box.payload))
    return KeepPlainCodestreamHeader(kept_, p);
  return KeepCodestreamHeaderBox(box);
}

int cJpxDescription::KeepCodestreamHeaderBox(const sTopBox& box) {
  uint32_t held = 0;
  int status = ReadPayload(box, &held);
  if (status != QZ_SUCCESS) return status;
  auto* made = QZ_NEW(cCodeStreamHeaderBox);
  if (!made) return QZ_ERR_OUT_OF_MEMORY;
  status = made->Read(rd_, held, &dtbl_, &ResolveCrossReference);
  if (status != QZ_SUCCESS) {
    QZ_DELETE(made);
    return status;
  }
  return KeepCodestreamHeader(kept_, made);
}

int cJpxDescription::VisitLayerHeader(const sTopBox& box) {
  // An empty one is a layer of the file's defaults: it keeps its place too.
  int status = AppendLocation(info_->Headers, box);
  if (status != QZ_SUCCESS) return status;
  uint32_t enumCS = 0;
  if (const uint8_t* p = walk_.HeldPayload(box); p && PlainLayerHeader(p, box.payload, &enumCS)) {
    status = kept_.AddPlainLayer(enumCS);
  } else if (box.payload == 0) {
    status = kept_.AddLayer(sLayerHeader());
  } else {
    status = KeepLayerHeaderBox(box);
  }
  if (status == QZ_SUCCESS) layered_ = true;
  return status;
}

int cJpxDescription::KeepLayerHeaderBox(const sTopBox& box) {
  uint32_t held = 0;
  int status = ReadPayload(box, &held);
  if (status != QZ_SUCCESS) return status;
  auto* made = QZ_NEW(cCompositingLayerHeaderBox);
  if (!made) return QZ_ERR_OUT_OF_MEMORY;
  status = made->Read(rd_, held, &dtbl_, &ResolveCrossReference);
  if (status != QZ_SUCCESS) {
    QZ_DELETE(made);
    return status;
  }
  return KeepLayerHeader(kept_, made);
}

int cJpxDescription::VisitDataReference(const sTopBox& box) {
  if (info_->DataReferences.uCount > 0) return QZ_SUCCESS;
  uint32_t held = 0;
  int status = AppendLocation(info_->DataReferences, box);
  if (status == QZ_SUCCESS) status = ReadPayload(box, &held);
  // Cross-references of the header boxes after it resolve through it; a damaged one
  // resolves none, but leaves the rest of the file described.
  if (status == QZ_SUCCESS && dtbl_.Read(rd_, held) == QZ_ERR_OUT_OF_MEMORY)
    status = QZ_ERR_OUT_OF_MEMORY;
  return status;
}

// The form key of a single layer: what its conversion depends on. Layers of plain
// header boxes with the same components and colour space convert alike, so a file of
// many such layers runs the conversion once.
struct sSingleKey {
  uint64_t codestream;  // its box (-1 plain, -2 jp2h's boxes), components and depth
  uint64_t layer;       // its box (-1 plain, -2 none) and plain colour space
  static uint64_t Of(int32_t box, uint32_t low) { return uint64_t(uint32_t(box)) << 32 | low; }
  bool operator==(const sSingleKey& o) const { return codestream == o.codestream && layer == o.layer; }
};

void cJpxDescription::FormOfSingle(uint32_t i, const sLayerHeader* layer, sBuiltForm* form) {
  const cKeptHeaders headers(kept_, jp2h_);  // h may point into it
  const sCodestreamHeaders h = headers.Of(i);
  if (!layer) {
    convert_.FormOfCodestream(false, nullptr, h.ihdr, &jp2h_.colr, h.bpcc, h.pclr, h.cmap,
                              &jp2h_.cdef, form);
    return;
  }
  const cCompositingLayerHeaderBox* l = layer->box >= 0 ? kept_.jplhBoxes[uint32_t(layer->box)] : nullptr;
  cColourSpecificationBox plain;
  const cColourSpecificationBox* colr = &jp2h_.colr;
  if (l && l->cgrp.colr.bPresent) {
    colr = &l->cgrp.colr;
  } else if (layer->colr) {
    plain.bPresent = true;
    plain.METH = 1;
    plain.EnumCS = layer->enumCS;
    colr = &plain;
  }
  const cChannelDefinitionBox* cdef = l && l->cdef.bPresent ? &l->cdef : &jp2h_.cdef;
  const cOpacityBox* opct = l && l->opct.bPresent ? &l->opct : nullptr;
  convert_.FormOfCodestream(true, opct, h.ihdr, colr, h.bpcc, h.pclr, h.cmap, cdef, form);
}

int cJpxDescription::DescribeSingles(uint32_t n, bool layered, cFrameForms* forms) {
  cFrameMaker frames;
  int status = frames.Allocate(n, n);
  if (status != QZ_SUCCESS) return status;
  const uint32_t H = kept_.jpch.Count(), held = kept_.jplh.Count();
  const sCodestreamHeader* jpch = kept_.jpch.At(0);
  const sLayerHeader* jplh = kept_.jplh.At(0);
  const sColourRun* colours = kept_.plainColours.At(0);
  const uint32_t runs = kept_.plainColours.Count();
  const uint32_t defaultWidth = jp2h_.ihdr.uWidth, defaultHeight = jp2h_.ihdr.uHeight;
  uint32_t built = 0, run = 0;
  sSingleKey last{};
  bool known = false;
  uint32_t bpp = 0;
  uint8_t flags = 0;
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    const sCodestreamHeader* own = i < H && jpch[i].kept ? jpch + i : nullptr;
    sSingleKey key{sSingleKey::Of(-2, 0), sSingleKey::Of(-2, 0)};
    uint32_t width = defaultWidth, height = defaultHeight;
    if (own) {
      key.codestream = sSingleKey::Of(own->box, uint32_t(own->ihdr.NC) << 8 | own->ihdr.BPC);
      if (own->ihdr.present) {
        width = own->ihdr.width;
        height = own->ihdr.height;
      }
    }
    if (layered && i < held) {
      key.layer = sSingleKey::Of(jplh[i].box, jplh[i].colr ? jplh[i].enumCS : 0xFFFFFFFFu);
    } else if (layered) {
      while (run + 1 < runs && colours[run + 1].first <= i) ++run;
      key.layer = sSingleKey::Of(-1, runs && colours[run].first <= i ? colours[run].enumCS : 0xFFFFFFFFu);
    }
    if (__builtin_expect(!known || !(key == last), 0)) {
      sBuiltForm form;
      const sLayerHeader layer = layered ? kept_.Layer(i) : sLayerHeader();
      FormOfSingle(i, layered ? &layer : nullptr, &form);
      if (form.status == QZ_ERR_OUT_OF_MEMORY) status = form.status;
      bpp = form.status == QZ_SUCCESS ? form.bitsPerPixel : 0;
      flags = FormFlags(form);
      if (status == QZ_SUCCESS) status = forms->Set(i, flags);
      last = key;
      known = true;
    }
    built += bpp != 0;
    *frames.Set(i, width, height, bpp, 1) = i;
  }
  // A file none of whose layers its boxes let the read build has no frame to describe.
  if (status == QZ_SUCCESS && built > 0) {
    frames.HandTo(info_);
  } else {
    frames.Release();
    forms->Clear();
  }
  return status;
}

int cJpxDescription::DescribeComposed(cFrameForms* forms) {
  const sJpxDescription& d = kept_;
  const uint32_t N = d.Layers(), C = info_->Codestreams.uCount;
  uint64_t lists = 0;
  for (uint32_t i = 0; i < N; ++i) lists += d.Layer(i).registered.count;
  cFrameMaker frames;
  int status = frames.Allocate(N, lists);
  if (status != QZ_SUCCESS) return status;
  // Stand-ins of the codestreams the layers name, made as they are first named.
  QZ_JP2_JPXCOMPOSITE standIns{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, C};
  standIns.pLayers = static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(C, sizeof(QZ_JP2_JPXLAYER)));
  auto* parts = static_cast<sCodestreamPart*>(QZ_ALLOC(C, sizeof(sCodestreamPart)));
  cJp2BufferProcessData** cache = nullptr;
  if (!standIns.pLayers || !parts ||
      cJp2BitmapProcessing::AllocateCache(&cache, C) != QZ_SUCCESS)
    status = QZ_ERR_OUT_OF_MEMORY;
  const cKeptHeaders headers(d, jp2h_);
  for (uint32_t i = 0; i < N && status == QZ_SUCCESS; ++i) {
    const sLayerHeader& layer = d.Layer(i);
    sBuiltForm form;
    convert_.FormOfComposedLayer(cache, &standIns, parts, headers, jp2h_,
                                 kept_.jplhBoxes[uint32_t(layer.box)], &form);
    if (form.status == QZ_ERR_OUT_OF_MEMORY) status = form.status;
    const bool ok = form.status == QZ_SUCCESS;
    uint32_t* list = frames.Set(i, layer.XS, layer.YS, ok ? form.bitsPerPixel : 0,
                                layer.registered.count);
    const uint16_t* cdn = d.words.At(layer.registered.at);
    for (uint32_t r = 0; r < layer.registered.count; ++r) list[r] = cdn[r];
    if (status == QZ_SUCCESS) status = forms->Set(i, FormFlags(form));
  }
  cJp2BitmapProcessing::FreeCache(cache, C);
  for (uint32_t c = 0; standIns.pLayers && c < C; ++c) FreeLayerSlots(standIns.pLayers[c]);
  QZ_FREE(standIns.pLayers);
  QZ_FREE(parts);
  if (status == QZ_SUCCESS) {
    frames.HandTo(info_);
  } else {
    frames.Release();
    forms->Clear();
  }
  return status;
}

int cJpxDescription::DescribeLayers(cFrameForms* forms) {
  const sJpxDescription& d = kept_;
  QZ_JP2_FILEINFO* info = info_;
  const uint32_t C = info->Codestreams.uCount;
  const uint32_t N = d.Layers();
  if (C == 0) return QZ_SUCCESS;
  // Without layer headers every codestream is a layer.
  if (N == 0) return DescribeSingles(C, false, forms);
  const bool registered = d.Layer(0).creg;
  for (uint32_t i = 1; i < N; ++i)
    if (d.Layer(i).creg != registered) return QZ_ERR_INVALID_DATA;
  if (!registered) return DescribeSingles(N < C ? N : C, true, forms);
  return DescribeComposed(forms);
}

}  // namespace

// ---- cJpxFormat ------------------------------------------------------------------------

int cJpxFormat::DescribeJpx(cReaderEngine& rd, QZ_JP2_FILEINFO* info, uint32_t* layered) {
  ResetJpx();
  cJpxDescription description(rd, jp2h, dtbl, bitmapProcessing, info);
  int status = description.Walk();
  if (status == QZ_SUCCESS) status = description.DescribeLayers(&describedForms);
  *layered = description.Layered() ? 1 : 0;
  return status;
}

int cJpxFormat::ReadJpxBox(cReaderEngine& rd, const QZ_JP2_FILEINFO& info, void** records,
                           int type, unsigned index) {
  *records = nullptr;
  ResetJpx();
  // The resolution is part of the header box; it is not fetched on its own.
  if (type == JPX_RESOLUTION_BOX) return QZ_ERR_UNSUPPORTED_CONTENT;
  const sBoxKind* kind = FindRecordKind(type);
  if (!kind || kind->jpxRecord != type) return QZ_ERR_BAD_PARAMETER;
  const QZ_JP2_BOX_LOCATIONS& table = info.*kind->table;
  if (index >= table.uCount) return QZ_ERR_BAD_PARAMETER;
  uint32_t held = 0;
  int status = QZ_SUCCESS;
  // An empty box (LBox 8) is read as the empty payload it is.
  if (table.pDataLengths[index] == 0)
    rd.Fill(0);
  else
    status = rd.ReadAt(table.pDataLengths[index], table.pDataOffsets[index], &held);
  const sUserBoxes boxes = UserBoxesOf(*this);
  if (status == QZ_SUCCESS) status = kind->user->read(boxes, rd, held);
  unsigned got = 0;
  if (status == QZ_SUCCESS) status = kind->user->get(boxes, records, &got);
  return status;
}

}  // namespace qz
