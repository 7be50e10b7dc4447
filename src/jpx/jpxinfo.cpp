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

// The fields of a codestream's header boxes the rules need; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
int Keep(sJpxDescription& d, const cImageHeaderBox& ihdr, const cBitsPerComponentBox& bpcc,
         const cPaletteBox& pclr, const cComponentMappingBox& cmap, sCodestreamHeader* out) {
  *out = sCodestreamHeader();
  out->ihdr = {ihdr.uWidth, ihdr.uHeight, ihdr.NC, ihdr.BPC, ihdr.bPresent != 0};
  if (bpcc.bPresent) {
    out->bpcc = true;
    out->depths = {d.bytes.Count(), bpcc.uLength};
    if (d.bytes.Append(bpcc.BPC, bpcc.uLength) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
  }
  if (pclr.bPresent && cmap.bPresent) {
    out->palette = true;
    out->mapped = {d.words.Count(), cmap.uCount};
    for (uint32_t i = 0; i < cmap.uCount; ++i)
      if (d.words.Append(cmap.pEntries[i].CMP) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
  }
  return QZ_SUCCESS;
}

int KeepChannels(sJpxDescription& d, const cChannelDefinitionBox& cdef, sRun* out) {
  *out = {d.entries.Count(), cdef.N};
  for (uint32_t i = 0; i < cdef.N; ++i) {
    const sChannelEntry e = {cdef.pEntries[i].Cn, cdef.pEntries[i].Typ, cdef.pEntries[i].Asoc};
    if (d.entries.Append(e) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
  }
  return QZ_SUCCESS;
}

int KeepCodestreamHeader(sJpxDescription& d, const cCodeStreamHeaderBox& h) {
  sCodestreamHeader kept;
  int status = Keep(d, h.ihdr, h.bpcc, h.pclr, h.cmap, &kept);
  kept.kept = true;
  if (status == QZ_SUCCESS) status = d.jpch.Append(kept);
  return status;
}

int KeepLayerHeader(sJpxDescription& d, const cCompositingLayerHeaderBox& h) {
  sLayerHeader kept;
  int status = QZ_SUCCESS;
  if (h.cdef.bPresent) {
    kept.cdef = true;
    status = KeepChannels(d, h.cdef, &kept.channels);
  }
  if (status == QZ_SUCCESS && h.creg.bPresent) {
    kept.creg = true;
    kept.XS = h.creg.XS;
    kept.YS = h.creg.YS;
    kept.registered = {d.words.Count(), h.creg.uCount};
    for (uint32_t i = 0; i < h.creg.uCount && status == QZ_SUCCESS; ++i)
      status = d.words.Append(h.creg.pEntries[i].CDN) == QZ_SUCCESS ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
  }
  if (status == QZ_SUCCESS) status = d.AddLayer(kept);
  return status;
}

// Header boxes of the plainest shapes are read in place from the file's bytes held in
// memory: their fields are all the description takes, and what reading them as box
// objects would check holds for them by their shape (lengths exact, no cross-references).
// Any other header box goes through the box objects.

// A jpch of one image header and nothing else.
bool PlainCodestreamHeader(const uint8_t* p, uint64_t payload) {
  constexpr uint32_t kIhdr = 8 + 14;
  return payload == kIhdr && LoadBe32(p) == kIhdr && LoadBe32(p + 4) == boxtype::kImageHeader;
}

// Its fields, as Keep takes them, into a new entry of the jpch list. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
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

// A jplh of one cgrp holding one enumerated colr box (no Lab or Jab
// parameters): nothing of it enters the description but its place.
bool PlainLayerHeader(const uint8_t* p, uint64_t payload) {
  constexpr uint32_t kColr = 8 + 7, kCgrp = 8 + kColr;
  if (payload != kCgrp || LoadBe32(p) != kCgrp || LoadBe32(p + 4) != boxtype::kColourGroup ||
      LoadBe32(p + 8) != kColr || LoadBe32(p + 12) != boxtype::kColourSpecification)
    return false;
  const uint32_t enumCS = LoadBe32(p + 19);
  return p[16] == 1 && enumCS != cColourSpecificationBox::kEnumCIELab &&
         enumCS != cColourSpecificationBox::kEnumCIEJab;
}

// ---- bits per pixel ------------------------------------------------------------------

// Both rules hold at most this many components or channels; a codestream or layer of more
// is described as one without a channel definition.
constexpr uint32_t kMaxChannels = 256;

uint32_t Depth(uint8_t coded) { return (coded & 0x7Fu) + 1; }

// The header boxes that size and code codestream c.
struct sHeaders {
  const sImageHeader* ihdr;
  bool bpcc;
  const uint8_t* BPC;
  uint32_t length;
  const sCodestreamHeader* own;  // the codestream's own non-empty jpch, or null
};

inline __attribute__((always_inline)) sHeaders HeadersOf(const sJpxDescription& d, uint32_t c) {
  const sCodestreamHeader* own = c < d.jpch.Count() && d.jpch[c].kept ? d.jpch.At(c) : nullptr;
  const sCodestreamHeader& src = own && own->ihdr.present ? *own : d.defaults;
  return {&src.ihdr, src.bpcc, src.bpcc ? d.bytes.At(src.depths.at) : nullptr, src.depths.count,
          own};
}

// A channel definition: its entries, or none.
struct sChannels {
  bool present;
  const sChannelEntry* e;
  uint32_t N;
};

sChannels ChannelsOf(const sJpxDescription& d, bool present, const sRun& run) {
  return {present, present ? d.entries.At(run.at) : nullptr, present ? run.count : 0};
}

// A component's depth: its bpcc byte when the bpcc is present (a missing byte counting as
// 0), else the ihdr's.
uint32_t ComponentDepth(const sHeaders& h, uint32_t q) {
  if (h.bpcc) return q < h.length ? Depth(h.BPC[q]) : 0;
  return h.ihdr->present ? Depth(h.ihdr->BPC) : 0;
}

bool IsColour(uint16_t asoc) { return asoc != 0 && asoc != 0xFFFF; }

// One codestream decoded alone through its ihdr, bpcc and a channel definition.
uint32_t SingleCodestreamBpp(const sHeaders& h, const sChannels& cdef) {
  const uint32_t n = h.bpcc ? h.length : h.ihdr->present ? h.ihdr->NC : 0;
  uint32_t deepest = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const uint32_t d = ComponentDepth(h, c);
    if (d > deepest) deepest = d;
    if (!h.bpcc) break;  // every component has the ihdr's depth
  }
  if (!cdef.present || n > kMaxChannels) {
    return BitmapForm(n, deepest);
  }
  uint16_t type[kMaxChannels] = {};
  for (uint32_t e = 0; e < cdef.N; ++e)
    if (cdef.e[e].Cn < n) type[cdef.e[e].Cn] = cdef.e[e].Typ;
  uint32_t colours = 0, colourDepth = 0;
  bool opacity = false;
  // A component takes its type from the entry naming it, its association from the entry
  // at its own position.
  for (uint32_t c = 0; c < n && c < cdef.N; ++c) {
    const uint16_t asoc = cdef.e[c].Asoc;
    if (type[c] == 0 && IsColour(asoc)) {
      ++colours;
      const uint32_t d = ComponentDepth(h, c);
      if (d > colourDepth) colourDepth = d;
    } else if (type[c] == 1 && asoc == 0) {
      opacity = true;
    }
  }
  if (opacity) return colourDepth <= 8 ? 32 : 64;
  return BitmapForm(colours, colourDepth);
}

struct sChannel {
  uint16_t type;
  uint32_t codestream;
  uint32_t q;  // position within its codestream's channels
  uint32_t depth;
};

// Channels a codestream gives a composed layer: the mapped channels of its own palette,
// else its components.
uint32_t ChannelCount(const sHeaders& h) {
  if (h.own && h.own->palette) return h.own->mapped.count;
  if (h.bpcc) return h.length;
  return h.ihdr->present ? h.ihdr->NC : 0;
}

// The depth of every channel of a codestream without a bpcc; 0 when it varies.
uint32_t UniformDepth(const sHeaders& h) {
  return h.ihdr->present && h.ihdr->BPC != 0xFF ? Depth(h.ihdr->BPC) : 0;
}

// The deepest of the first m channels of a codestream.
uint32_t EntryDepth(const sHeaders& h, uint32_t m) {
  if (!h.bpcc) return UniformDepth(h);
  uint32_t deepest = 0;
  for (uint32_t q = 0; q < m && q < h.length; ++q)
    if (Depth(h.BPC[q]) > deepest) deepest = Depth(h.BPC[q]);
  return deepest;
}

// 8 when every colour channel of the layer comes through one palette column set of one
// codestream, indexed by one component of at most 8 bits; else 24.
uint32_t PaletteTest(const sJpxDescription& d, const sChannel* ch, uint32_t count) {
  const sChannel* first = nullptr;
  for (uint32_t k = 0; k < count && !first; ++k)
    if (ch[k].type == 0) first = &ch[k];
  if (!first) return 24;
  const sHeaders h = HeadersOf(d, first->codestream);
  if (!h.own || !h.own->palette) return 24;
  const uint16_t* cmp = d.words.At(h.own->mapped.at);
  uint32_t component = 0;
  bool named = false;
  for (uint32_t k = 0; k < count; ++k) {
    if (ch[k].type != 0) continue;
    if (ch[k].codestream != first->codestream || ch[k].q >= h.own->mapped.count) return 24;
    const uint32_t p = cmp[ch[k].q];
    if (named && p != component) return 24;
    component = p;
    named = true;
  }
  return ComponentDepth(h, component) <= 8 ? 8 : 24;
}

// A layer composed of the codestreams its creg registers.
uint32_t ComposedLayerBpp(const sJpxDescription& d, const sLayerHeader& layer) {
  const uint16_t* cdn = d.words.At(layer.registered.at);
  const uint32_t entries = layer.registered.count;
  sChannel ch[kMaxChannels];
  uint64_t total = 0;
  for (uint32_t r = 0; r < entries; ++r) {
    const uint32_t c = cdn[r];
    const sHeaders h = HeadersOf(d, c);
    const uint32_t m = ChannelCount(h);
    const uint32_t depth = UniformDepth(h);
    for (uint32_t q = 0; q < m && total + q < kMaxChannels; ++q)
      ch[total + q] = {0, c, q, h.bpcc ? ComponentDepth(h, q) : depth};
    total += m;
  }
  // The layer's depth is that of its last codestream.
  uint32_t lastDepth = 0;
  if (entries > 0) {
    const sHeaders h = HeadersOf(d, cdn[entries - 1]);
    lastDepth = EntryDepth(h, ChannelCount(h));
  }
  if (total > kMaxChannels) return lastDepth <= 8 ? 32 : 64;
  const uint32_t count = uint32_t(total);

  const sChannels cdef = layer.cdef ? ChannelsOf(d, true, layer.channels)
                                    : ChannelsOf(d, d.defaultCdef, d.defaultChannels);
  uint32_t shown = count, depth = lastDepth, premultiplied = 0;
  if (cdef.present) {
    for (uint32_t i = 0; i < cdef.N; ++i)
      if (cdef.e[i].Cn < count) ch[cdef.e[i].Cn].type = cdef.e[i].Typ;
    uint32_t colours = 0, colourDepth = 0;
    bool opacity = false;
    for (uint32_t k = 0; k < count; ++k) {
      const bool entry = k < cdef.N;
      const uint16_t asoc = entry ? cdef.e[k].Asoc : 0;
      if (ch[k].type == 0 && entry && IsColour(asoc)) {
        ++colours;
        if (ch[k].depth > colourDepth) colourDepth = ch[k].depth;
      } else if (ch[k].type == 1 && entry && asoc == 0) {
        opacity = true;
      } else if (ch[k].type == 1 && (!entry || IsColour(asoc))) {
        ++premultiplied;
      }
    }
    if (opacity) return colourDepth <= 8 ? 32 : 64;
    shown = colours;
    depth = colourDepth;
  }
  if (shown == 1) return depth > 12 ? 16 : depth > 8 ? 12 : premultiplied ? 24 : 8;
  if (shown >= 4) return depth <= 8 ? 32 : 64;
  if (depth > 8) return 48;
  if (premultiplied) return 24;
  return PaletteTest(d, ch, count);
}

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
      room_ = static_cast<uint32_t*>(QZ_GROW(nullptr, size_t(lists) * sizeof(uint32_t)));
      if (!room_) return QZ_ERR_OUT_OF_MEMORY;
    }
    const size_t bytes = size_t(count) * sizeof(QZ_JP2_FRAME_INFO);
    frames_ = static_cast<QZ_JP2_FRAME_INFO*>(QZ_GROW(nullptr, bytes));
    if (!frames_) {
      QZ_FREE(room_);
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
  // Every entry set: the record owns them from here on.
  void HandTo(QZ_JP2_FILEINFO* info) {
    info->pFrames = frames_;
    info->uFrameCount = count_;
  }

 private:
  QZ_JP2_FRAME_INFO* frames_ = nullptr;
  uint32_t* room_ = nullptr;
  uint32_t count_ = 0;
};

// Layer i made of codestream i alone, with the channel definition its read takes: that of
// its layer header when it holds one, else the default.
inline __attribute__((always_inline)) void DescribeSingle(const sJpxDescription& d, uint32_t i,
                                                          cFrameMaker& frames) {
  const sHeaders h = HeadersOf(d, i);
  const sLayerHeader* layer = i < d.layers ? &d.Layer(i) : nullptr;
  const uint32_t bpp = SingleCodestreamBpp(
      h, layer && layer->cdef ? ChannelsOf(d, true, layer->channels)
                              : ChannelsOf(d, d.defaultCdef, d.defaultChannels));
  *frames.Set(i, h.ihdr->width, h.ihdr->height, bpp, 1) = i;
}

// Layers 0 to n - 1, each of its own codestream.
int DescribeSingles(const sJpxDescription& d, uint32_t n, QZ_JP2_FILEINFO* info) {
  cFrameMaker frames;
  int status = frames.Allocate(n, n);
  if (status != QZ_SUCCESS) return status;
  for (uint32_t i = 0; i < n; ++i) DescribeSingle(d, i, frames);
  frames.HandTo(info);
  return QZ_SUCCESS;
}

// ---- the description --------------------------------------------------------------------

// One description of a JPX file, from the reader's position right after ftyp. Only the
// header superboxes (and the data references their cross-references name) are read, into
// the store's jp2h and dtbl and one working object per kind of header box, and only what
// the layers need of them is kept; every other box is recorded from its header and passed
// over.
class cJpxDescription {
 public:
  cJpxDescription(cReaderEngine& rd, cJP2HeaderBox& jp2h, cDataReferenceBox& dtbl,
                  QZ_JP2_FILEINFO* info)
      : rd_(rd), walk_(rd), jp2h_(jp2h), dtbl_(dtbl), info_(info) {}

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
  // What the layers need of jp2h, the defaults of every codestream and layer.
  int KeepDefaults() {
    int status = Keep(kept_, jp2h_.ihdr, jp2h_.bpcc, jp2h_.pclr, jp2h_.cmap, &kept_.defaults);
    if (status == QZ_SUCCESS && jp2h_.cdef.bPresent) {
      kept_.defaultCdef = true;
      status = KeepChannels(kept_, jp2h_.cdef, &kept_.defaultChannels);
    }
    return status;
  }
  // The frame entries of the layers the kept header boxes describe, one per layer:
  // QZ_SUCCESS, QZ_ERR_INVALID_DATA when the layer headers disagree on registration, or
  // QZ_ERR_OUT_OF_MEMORY.
  int DescribeLayers();
  // The file holds a compositing layer header box.
  bool Layered() const { return layered_; }

 private:
  int Visit(const sTopBox& box);
  int ReadPayload(const sTopBox& box, uint32_t* held) { return walk_.ReadPayload(box, held); }
  int VisitJp2Header(const sTopBox& box);
  int VisitCodestreamHeader(const sTopBox& box);
  int VisitLayerHeader(const sTopBox& box);
  int VisitDataReference(const sTopBox& box);

  cReaderEngine& rd_;
  cTopLevelWalk walk_;
  cJP2HeaderBox& jp2h_;
  cDataReferenceBox& dtbl_;
  QZ_JP2_FILEINFO* info_;
  sJpxDescription kept_;
  cCodeStreamHeaderBox codestreamHeader_;
  cCompositingLayerHeaderBox layerHeader_;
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
  uint32_t held = 0;
  status = ReadPayload(box, &held);
  if (status == QZ_SUCCESS)
    status = codestreamHeader_.Read(rd_, held, &dtbl_, &ResolveCrossReference);
  return status == QZ_SUCCESS ? KeepCodestreamHeader(kept_, codestreamHeader_) : status;
}

int cJpxDescription::VisitLayerHeader(const sTopBox& box) {
  // An empty one is a layer of the file's defaults: it keeps its place too.
  int status = AppendLocation(info_->Headers, box);
  if (status != QZ_SUCCESS) return status;
  if (const uint8_t* p = walk_.HeldPayload(box); p && PlainLayerHeader(p, box.payload)) {
    status = kept_.AddPlainLayer();
  } else {
    uint32_t held = 0;
    status = ReadPayload(box, &held);
    if (status == QZ_SUCCESS)
      status = layerHeader_.Read(rd_, held, &dtbl_, &ResolveCrossReference);
    if (status == QZ_SUCCESS) status = KeepLayerHeader(kept_, layerHeader_);
  }
  if (status == QZ_SUCCESS) layered_ = true;
  return status;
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

int cJpxDescription::DescribeLayers() {
  const sJpxDescription& d = kept_;
  QZ_JP2_FILEINFO* info = info_;
  const uint32_t C = info->Codestreams.uCount;
  const uint32_t H = d.jpch.Count();
  const uint32_t N = d.layers;
  if (C == 0) return QZ_SUCCESS;
  if (N == 0) {
    // Without the default colr box only the codestreams with a jpch make
    // layers, as the read builds them, and no layer names a codestream the file lacks.
    return DescribeSingles(d, jp2h_.colr.bPresent || H > C ? C : H, info);
  }
  const bool registered = d.Layer(0).creg;
  for (uint32_t i = 1; i < N; ++i)
    if (d.Layer(i).creg != registered) return QZ_ERR_INVALID_DATA;
  if (!registered) return DescribeSingles(d, N < C ? N : C, info);
  uint64_t lists = 0;
  for (uint32_t i = 0; i < N; ++i) lists += d.Layer(i).registered.count;
  cFrameMaker frames;
  int status = frames.Allocate(N, lists);
  if (status != QZ_SUCCESS) return status;
  for (uint32_t i = 0; i < N; ++i) {
    const sLayerHeader& layer = d.Layer(i);
    uint32_t* list =
        frames.Set(i, layer.XS, layer.YS, ComposedLayerBpp(d, layer), layer.registered.count);
    const uint16_t* cdn = d.words.At(layer.registered.at);
    for (uint32_t r = 0; r < layer.registered.count; ++r) list[r] = cdn[r];
  }
  frames.HandTo(info);
  return QZ_SUCCESS;
}

}  // namespace

// ---- cJpxFormat ------------------------------------------------------------------------

int cJpxFormat::DescribeJpx(cReaderEngine& rd, QZ_JP2_FILEINFO* info, uint32_t* layered) {
  ResetJpx();
  cJpxDescription description(rd, jp2h, dtbl, info);
  int status = description.Walk();
  if (status == QZ_SUCCESS) status = description.KeepDefaults();
  if (status == QZ_SUCCESS) status = description.DescribeLayers();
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
