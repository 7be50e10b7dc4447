// jpxexternal.cpp - fragment tables and cross-references: assembly of their bytes from
// this file, other files and URLs, decoding of fragmented codestreams, and reading of
// cross-referenced header boxes into their codestream or layer header.
#include "jpx/jpxexternal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stream/callstate.h"

namespace qz {

namespace {

// Neighbouring fragments of one source are read in one go, up to this much at a time.
constexpr uint64_t kMaxRun = uint64_t(1) << 30;

// One source of fragments: what it holds and what the list has claimed of it so far.
// References that name one file or URL share the claims of the first of them (`claims`),
// so that naming a file many times does not let a list claim it many times over.
struct cSource {
  bool known = false;
  uint64_t size = 0;
  uint64_t claimed = 0;
  uint32_t claims = 0;       // the source whose `claimed` counts for this one
  char* location = nullptr;  // DR >= 1: the name it is opened by
  char* key = nullptr;       // DR >= 1: what it is, whatever its name
};

class cSources {
 public:
  ~cSources() {
    for (uint32_t i = 0; i < count_; ++i) {
      QZ_FREE(items_[i].location);
      QZ_FREE(items_[i].key);
    }
    QZ_FREE(items_);
  }
  bool Allocate(uint32_t count) {
    items_ = static_cast<cSource*>(QZ_ALLOC(count, sizeof(cSource)));
    count_ = items_ ? count : 0;
    return items_ != nullptr;
  }
  cSource& operator[](uint32_t i) { return items_[i]; }

 private:
  cSource* items_ = nullptr;
  uint32_t count_ = 0;
};

// A URL is itself; a file is its device and inode, whatever name or file URL reaches it.
char* SourceKey(const char* location) {
  char file[64];
  const char* text = location;
  char* local = LocalFileName(location);
  if (local) {
    struct stat st;
    const int rc = ::stat(local, &st);
    QZ_FREE(local);
    if (rc != 0) return nullptr;
    std::snprintf(file, sizeof file, "%llx:%llx", (unsigned long long)st.st_dev,
                  (unsigned long long)st.st_ino);
    text = file;
  }
  const size_t len = std::strlen(text);
  char* key = static_cast<char*>(QZ_ALLOC(len + 2, 1));
  if (!key) return nullptr;
  key[0] = text == location ? 'u' : 'f';
  std::memcpy(key + 1, text, len);
  return key;
}

int LearnSource(cSource& source, uint16_t dr, const cDataReferenceBox* dataReference,
                cReaderEngine& reader, cLocationReader& locations) {
  source.claims = dr;
  if (dr == 0) {
    const int64_t size = reader.file && reader.file->IsOpen() ? reader.file->Size() : -1;
    if (size < 0) return QZ_ERR_INVALID_DATA;
    source.size = uint64_t(size);
  } else {
    const cDataEntryURLBox* url = dataReference ? dataReference->Entry(dr) : nullptr;
    if (!url || !*url->Location()) {
      NoteFailure("assembling fragments", nullptr, "a data reference entry is empty");
      return QZ_ERR_INVALID_DATA;
    }
    source.location = ResolveLocation(url->Location(), reader.directory);
    if (!source.location) return QZ_ERR_OUT_OF_MEMORY;
    const int status = locations.Size(source.location, &source.size);
    if (status != QZ_SUCCESS) return status;
    source.key = SourceKey(source.location);
    if (!source.key) return QZ_ERR_INVALID_DATA;
  }
  source.known = true;
  return QZ_SUCCESS;
}

// Every reference of the same key claims through the first one of them.
int ShareClaims(cSources& sources, uint32_t maxDr) {
  uint32_t* order = static_cast<uint32_t*>(QZ_ALLOC(maxDr ? maxDr : 1, sizeof(uint32_t)));
  if (!order) return QZ_ERR_OUT_OF_MEMORY;
  uint32_t n = 0;
  for (uint32_t dr = 1; dr <= maxDr; ++dr)
    if (sources[dr].known) order[n++] = dr;
  std::stable_sort(order, order + n, [&](uint32_t a, uint32_t b) {
    return std::strcmp(sources[a].key, sources[b].key) < 0;
  });
  for (uint32_t i = 1; i < n; ++i) {
    cSource& prev = sources[order[i - 1]];
    if (std::strcmp(prev.key, sources[order[i]].key) == 0) sources[order[i]].claims = prev.claims;
  }
  QZ_FREE(order);
  return QZ_SUCCESS;
}

// Reads the fragments into `out` in list order. Neighbouring fragments of one source are
// read as one run; the runs of another file or URL are read together, so that a server
// ignoring ranges sends its body once for all of them.
int ReadRuns(const sFragment* f, uint32_t nf, cSources& sources, cReaderEngine& reader,
             cLocationReader& locations, uint8_t* out) {
  using sSpan = cLocationReader::sSpan;
  struct cRun {
    uint16_t dr;
    sSpan span;
  };
  cRun* runs = static_cast<cRun*>(QZ_ALLOC(nf, sizeof(cRun)));
  sSpan* spans = static_cast<sSpan*>(QZ_ALLOC(nf, sizeof(sSpan)));
  if (!runs || !spans) {
    QZ_FREE(runs);
    QZ_FREE(spans);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  uint32_t count = 0;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < nf;) {
    const uint16_t dr = f[i].DR;
    const uint64_t start = f[i].OFF;
    uint64_t run = f[i].LEN;
    uint32_t j = i + 1;
    while (j < nf && f[j].DR == dr && f[j].OFF == start + run && run + f[j].LEN <= kMaxRun)
      run += f[j++].LEN;
    if (run != 0) runs[count++] = {dr, {start, out + pos, uint32_t(run)}};
    pos += run;
    i = j;
  }
  std::stable_sort(runs, runs + count, [](const cRun& a, const cRun& b) { return a.dr < b.dr; });
  int status = QZ_SUCCESS;
  for (uint32_t i = 0; status == QZ_SUCCESS && i < count;) {
    const uint16_t dr = runs[i].dr;
    uint32_t k = 0;
    for (; i < count && runs[i].dr == dr; ++i) spans[k++] = runs[i].span;
    if (dr == 0) {
      for (uint32_t r = 0; status == QZ_SUCCESS && r < k; ++r)
        if (ReadFileAt(*reader.file, spans[r].offset, spans[r].dst, spans[r].n) != spans[r].n)
          status = QZ_ERR_INVALID_DATA;
    } else {
      status = locations.ReadSpans(sources[dr].location, spans, k);
    }
  }
  QZ_FREE(runs);
  QZ_FREE(spans);
  return status;
}

}  // namespace

char* ResolveLocation(const char* location, const char* directory) {
  const bool relative = !IsUrl(location) && location[0] != '/';
  const size_t dirLen = relative && directory ? std::strlen(directory) : 0;
  const size_t len = std::strlen(location);
  char* name = static_cast<char*>(QZ_ALLOC(dirLen + len + 1, 1));
  if (!name) return nullptr;
  if (dirLen) std::memcpy(name, directory, dirLen);
  std::memcpy(name + dirLen, location, len);
  return name;
}

int AssembleFragments(const cFragmentListBox& list, const cDataReferenceBox* dataReference,
                      cReaderEngine& reader, uint8_t** block, uint64_t* length) {
  *block = nullptr;
  *length = 0;
  if (!list.bPresent || list.NF == 0 || !list.pFragments) return QZ_ERR_INVALID_DATA;
  const sFragment* f = list.pFragments;
  const uint32_t nf = list.NF;

  uint32_t maxDr = 0;
  for (uint32_t i = 0; i < nf; ++i)
    if (f[i].DR > maxDr) maxDr = f[i].DR;
  // A reference the table does not hold fails before the sources are sized.
  if (maxDr > (dataReference ? dataReference->NDR : 0u)) {
    NoteFailure("assembling fragments", nullptr,
                "a fragment names a data reference entry the file lacks");
    return QZ_ERR_INVALID_DATA;
  }
  cSources sources;
  if (!sources.Allocate(maxDr + 1)) return QZ_ERR_OUT_OF_MEMORY;
  cLocationReader locations;

  // Every fragment is checked against what its source holds before anything is allocated
  // for it, so a list claiming terabytes of a small file costs nothing.
  for (uint32_t i = 0; i < nf; ++i) {
    cSource& s = sources[f[i].DR];
    if (s.known) continue;
    const int status = LearnSource(s, f[i].DR, dataReference, reader, locations);
    if (status != QZ_SUCCESS) return status;
  }
  const int shared = ShareClaims(sources, maxDr);
  if (shared != QZ_SUCCESS) return shared;
  uint64_t total = 0;
  for (uint32_t i = 0; i < nf; ++i) {
    const cSource& s = sources[f[i].DR];
    cSource& c = sources[s.claims];
    // Within its source, and within what is left of the file or URL it names.
    if (f[i].LEN > s.size || f[i].OFF > s.size - f[i].LEN || f[i].LEN > c.size - c.claimed) {
      NoteFailure("assembling fragments", f[i].DR ? s.location : nullptr,
                  "a fragment lies beyond the data its source holds");
      return QZ_ERR_INVALID_DATA;
    }
    c.claimed += f[i].LEN;
    total += f[i].LEN;
  }
  if (total == 0) return QZ_ERR_INVALID_DATA;

  uint8_t* out = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(total)));
  if (!out) {
    QzK_ReportOutOfMemory(0, size_t(total), 0, 0);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  const int status = ReadRuns(f, nf, sources, reader, locations, out);
  if (status != QZ_SUCCESS) {
    QZ_FREE(out);
    return status;
  }
  *block = out;
  *length = total;
  return QZ_SUCCESS;
}

// ---- ftbl --------------------------------------------------------------------------------

int DecodeFragmentTable(cFragmentTableBox& table, cReaderEngine& reader, uint32_t payload,
                        const cDataReferenceBox* dataReference, const sDecodeRequest& request,
                        BITMAPHANDLE* bitmap, const cCodestreamPlanner* planner) {
  int status = table.Read(reader, payload);
  if (status != QZ_SUCCESS) return status;
  uint8_t* block = nullptr;
  uint64_t length = 0;
  status = AssembleFragments(table.flst, dataReference, reader, &block, &length);
  sDecodeRequest planned = request;
  if (status == QZ_SUCCESS && planner) status = planner->Plan(block, length, &planned);
  if (status == QZ_SUCCESS) status = DecodeFromMemory(planned, block, length, bitmap);
  QZ_FREE(block);
  return status;
}

// ---- cref --------------------------------------------------------------------------------

namespace {

// How a header takes a box a cross-reference stands for: its rule, and the member whose
// presence means the header holds one already (null: the box may repeat).
struct cTarget {
  ChildReadFn read = nullptr;
  const cBox* held = nullptr;
};

// A cross-reference never stands for a superbox that could hold another one, so
// resolving cannot recurse, whatever the fragments point at.
cTarget CodestreamHeaderTarget(cCodeStreamHeaderBox& h, uint32_t type) {
  using H = cCodeStreamHeaderBox;
  switch (type) {
    case boxtype::kImageHeader: return {&ReadOnce<H, cImageHeaderBox, &H::ihdr>, &h.ihdr};
    case boxtype::kBitsPerComponent:
      return {&ReadBpccAfterHeader<H, &H::ihdr, &H::bpcc>, &h.bpcc};
    case boxtype::kPalette: return {&ReadOnce<H, cPaletteBox, &H::pclr>, &h.pclr};
    case boxtype::kComponentMapping: return {&ReadOnce<H, cComponentMappingBox, &H::cmap>, &h.cmap};
    case boxtype::kLabel: return {&ReadOnce<H, cLabelBox, &H::lbl>, &h.lbl};
    case boxtype::kROI: return {&ReadRepeat<H, cROIBox, &H::roid>, nullptr};
    default: return {};
  }
}

cTarget LayerHeaderTarget(cCompositingLayerHeaderBox& h, uint32_t type) {
  using L = cCompositingLayerHeaderBox;
  switch (type) {
    case boxtype::kColourGroup: return {&L::ReadColorGroup, &h.cgrp.colr};
    case boxtype::kOpacity: return {&ReadOnce<L, cOpacityBox, &L::opct>, &h.opct};
    case boxtype::kResolution: return {&ReadOnce<L, cResolutionBox, &L::res>, &h.res};
    case boxtype::kChannelDefinition:
      return {&ReadOnce<L, cChannelDefinitionBox, &L::cdef>, &h.cdef};
    case boxtype::kCodestreamRegistration:
      return {&ReadOnce<L, cCodeStreamRegistrationBox, &L::creg>, &h.creg};
    case boxtype::kLabel: return {&ReadOnce<L, cLabelBox, &L::lbl>, &h.lbl};
    default: return {};
  }
}

}  // namespace

int ResolveCrossReference(cCrossReferenceBox& cref, cBox& owner, uint32_t ownerType,
                          const cDataReferenceBox* dataReference, cReaderEngine& reader,
                          uint32_t payload) {
  int status = cref.Read(reader, payload);
  if (status != QZ_SUCCESS) return status;
  cTarget target;
  if (ownerType == boxtype::kCodestreamHeader)
    target = CodestreamHeaderTarget(static_cast<cCodeStreamHeaderBox&>(owner), cref.Tcref);
  else if (ownerType == boxtype::kCompositingLayerHeader)
    target = LayerHeaderTarget(static_cast<cCompositingLayerHeaderBox&>(owner), cref.Tcref);
  // Nothing is fetched for a box the header would not take: each fetch may cost a whole
  // source, and a header can hold thousands of cross-references.
  if (!target.read || (target.held && target.held->bPresent)) return QZ_SUCCESS;

  uint8_t* block = nullptr;
  uint64_t length = 0;
  status = AssembleFragments(cref.flst, dataReference, reader, &block, &length);
  // The assembled bytes are one box payload, which a box header bounds by 4 GiB.
  if (status == QZ_SUCCESS && length > UINT32_MAX) status = QZ_ERR_INVALID_DATA;
  if (status == QZ_SUCCESS) {
    cBuffer held;
    held.data = block;
    held.length = held.capacity = uint32_t(length);
    cReaderEngine inner;
    inner.AttachBuffer(&held);
    const cChildResult read = target.read(owner, inner, uint32_t(length));
    status = read.Skipped() ? QZ_SUCCESS : read.Status();
    held.data = nullptr;  // the block is ours, not the buffer's
    held.length = held.capacity = 0;
  }
  QZ_FREE(block);
  if (status != QZ_SUCCESS) {
    cref.bPresent = 0;
    return status;
  }
  return QZ_SUCCESS;
}

}  // namespace qz
