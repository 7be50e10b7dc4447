// jp2describe.cpp - the description of one codestream of a file: what a decode request
// may ask of it. Its exported functions and the class's methods are here too.
#include "api/jp2describe.h"

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "box/jpxboxes.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "platform/memory.h"
#include "stream/mainheader.h"
#include "stream/memfile.h"
#include "stream/openers.h"
#include "platform/redirect.h"

namespace qz {

namespace {

// Most main headers fit in the first read; those that do not are read again longer.
constexpr uint64_t kFirstRead = 64 * 1024;

// Frees its block on scope exit, so a gathered prefix goes away with the cCodestreamPrefix that
// holds it.
struct sFreeBlock {
  uint8_t* p = nullptr;
  ~sFreeBlock() { QZ_FREE(p); }
};

// The first bytes of one codestream of the open file: a codestream box read in place, or
// the fragments of a fragment table gathered as far as needed.
class cCodestreamPrefix {
 public:
  // Keeps a reference to the reader, which must stay open while Locate and Get run.
  explicit cCodestreamPrefix(cReaderEngine& rd) : rd_(rd) {}

  // Codestream `index` of `info`: its kind and where its bytes lie.
  int Locate(const QZ_JP2_FILEINFO& info, uint32_t index);
  // Holds 0 until Locate has succeeded.
  uint64_t Total() const { return total_; }
  // The first min(want, Total()) bytes, valid until the next call.
  int Get(uint64_t want, const uint8_t** data, uint64_t* held);

 private:
  cReaderEngine& rd_;
  bool fragmented_ = false;
  uint64_t offset_ = 0;  // of a codestream box's payload
  uint64_t total_ = 0;
  cFragmentTableBox table_;
  cDataReferenceBox dtbl_;
  // Set once a data reference box was read; until then Get passes null in its place.
  bool haveDtbl_ = false;
  sFreeBlock gathered_;
};

// Expects `index` below Codestreams.uCount, which Describe checks first. Runs once per object,
// because the fragment lengths are added onto total_ without a reset.
int cCodestreamPrefix::Locate(const QZ_JP2_FILEINFO& info, uint32_t index) {
  const QZ_JP2_BOX_LOCATIONS& cs = info.Codestreams;
  uint32_t got = 0;
  // The 8 bytes are the box header: a 4-byte length, then the 4-byte type tested below. The type
  // is taken now because later reads go through the same buffer.
  int status = rd_.ReadAt(8, cs.pBoxOffsets[index], &got);
  if (status != QZ_SUCCESS) return status;
  fragmented_ = LoadBe32(rd_.buffer->data + 4) == boxtype::kFragmentTable;
  const uint32_t payload = cs.pDataLengths[index];
  if (!fragmented_) {
    offset_ = cs.pDataOffsets[index];
    total_ = payload;
    return QZ_SUCCESS;
  }
  // As the reads do, fragments resolve through a data reference box only when it comes
  // before them.
  const QZ_JP2_BOX_LOCATIONS& dr = info.DataReferences;
  if (dr.uCount > 0 && dr.pBoxOffsets[0] < cs.pBoxOffsets[index] && dr.pDataLengths[0] > 0) {
    status = rd_.ReadAt(dr.pDataLengths[0], dr.pDataOffsets[0], &got);
    if (status == QZ_SUCCESS) status = dtbl_.Read(rd_, got);
    // Running out of memory ends the call; after another failure the codestream is located without
    // data references.
    if (status == QZ_ERR_OUT_OF_MEMORY) return status;
    haveDtbl_ = status == QZ_SUCCESS;
  }
  if (payload == 0) return QZ_ERR_READ_FAILED;
  status = rd_.ReadAt(payload, cs.pDataOffsets[index], &got);
  if (status == QZ_SUCCESS) status = table_.Read(rd_, got);
  if (status != QZ_SUCCESS) return status;
  const cFragmentListBox& list = table_.flst;
  // Added up in 64 bits, since the fragments together may exceed 4 GiB.
  for (uint32_t i = 0; i < list.NF; ++i) total_ += list.pFragments[i].LEN;
  return total_ ? QZ_SUCCESS : QZ_ERR_INVALID_DATA;
}

int cCodestreamPrefix::Get(uint64_t want, const uint8_t** data, uint64_t* held) {
  if (want > total_) want = total_;
  // Reached for a codestream box with an empty payload, which Locate accepts; a fragment table
  // adding up to 0 has already failed there.
  if (want == 0) return QZF_ERR_FORMAT;
  if (!fragmented_) {
    uint32_t got = 0;
    // The cast loses nothing: want is at most total_, which came from a 32-bit length here. The
    // bytes stay in the reader's own buffer, so another read replaces them.
    const int status = rd_.ReadAt(uint32_t(want), offset_, &got);
    if (status != QZ_SUCCESS) return status;
    *data = rd_.buffer->data;
    *held = got;
    return QZ_SUCCESS;
  }
  // The fragments up to `want` bytes, the last one cut.
  const cFragmentListBox& all = table_.flst;
  // With fragments of 40000 bytes each and want = 65536, the loop stops at count = 2 and sum =
  // 80000; the second is then cut by 14464 to 25536 bytes.
  uint16_t count = 0;
  uint64_t sum = 0;
  while (count < all.NF && sum < want) sum += all.pFragments[count++].LEN;
  cFragmentListBox part;
  int status = part.Build(all.pFragments, count);
  if (status != QZ_SUCCESS) return status;
  // Before the last fragment was added sum was below want, so the cut leaves it at least one byte.
  if (sum > want) part.pFragments[count - 1].LEN -= uint32_t(sum - want);
  // The previous prefix goes first, and the pointer is nulled so that a failed gathering does not
  // leave the destructor a block already freed.
  QZ_FREE(gathered_.p);
  gathered_.p = nullptr;
  uint64_t length = 0;
  status = AssembleFragments(part, haveDtbl_ ? &dtbl_ : nullptr, rd_, &gathered_.p, &length);
  if (status != QZ_SUCCESS) return status;
  *data = gathered_.p;
  *held = length;
  return QZ_SUCCESS;
}

// Expects a header that ParseMainHeader has accepted. Width and height are differences of grid
// coordinates: x0 = 100 and x1 = 1000 give 900.
void FillRecord(const sMainHeader& h, QZ_JP2_CODESTREAMINFO* out) {
  out->uWidth = h.x1 - h.x0;
  out->uHeight = h.y1 - h.y0;
  out->uX0 = h.x0;
  out->uY0 = h.y0;
  out->uComponentCount = h.components;
  out->uTileWidth = h.tileWidth;
  out->uTileHeight = h.tileHeight;
  out->uTileX0 = h.tileX0;
  out->uTileY0 = h.tileY0;
  out->uTilesAcross = h.tilesAcross;
  out->uTilesDown = h.tilesDown;
  out->uTileCount = h.tilesAcross * h.tilesDown;
  out->uLevels = h.minLevels;
  out->uMaxLevels = h.maxLevels;
  out->uLayers = h.layers;
  out->uProgression = h.progression;
  out->uFlags = (h.tileLengths ? QZ_JP2_CSI_TILE_LENGTHS : 0u) |
                (h.progressionChanges ? QZ_JP2_CSI_POC : 0u) |
                (h.tileCoding ? QZ_JP2_CSI_TILE_CODING : 0u);
  // Runs from full size at r = 0 up to the fewest levels, so minLevels = 5 fills six entries.
  // Entries beyond stay as the caller's reset left them.
  for (uint32_t r = 0; r <= h.minLevels; ++r) {
    out->uReducedWidth[r] = ReducedExtent(h.x0, h.x1, r);
    out->uReducedHeight[r] = ReducedExtent(h.y0, h.y1, r);
  }
}

// Releases the arrays on each way out of Describe. Tables handed to Keep are emptied in the record
// first, so they are not freed here.
struct sFreeInfo {
  QZ_JP2_FILEINFO& info;
  ~sFreeInfo() { FreeFileInfoArrays(&info); }
};

// Gets the box tables from e.described or from a fresh walk, then parses a growing prefix of the
// chosen codestream. The reset drops any pComponentLevels from an earlier call, so a record being
// reused must go through FreeRecord first.
int Describe(cJp2FileFormat& e, const char* file, uint32_t index, QZ_JP2_CODESTREAMINFO* out) {
  if (!out) return QZ_ERR_NULL_POINTER;
  // Tested before the reset, which writes the full size of the structure into the caller's memory.
  if (out->uStructSize != sizeof(QZ_JP2_CODESTREAMINFO)) return QZ_ERR_STRUCT_SIZE;
  *out = QZ_JP2_CODESTREAMINFO();
  out->uStructSize = sizeof(QZ_JP2_CODESTREAMINFO);

  // The file as it stands on disk, when it has an identity: described before, its boxes
  // are not walked again.
  int status = file ? OpenInput(e.reader, file) : int(QZ_ERR_OPEN_FAILED);
  if (status != QZ_SUCCESS) return status;
  sFileIdentity id;
  const bool identified = IdentityOf(e.reader.file->descriptor, &id);
  const QZ_JP2_FILEINFO* places = identified ? e.described.Find(id) : nullptr;
  QZ_JP2_FILEINFO fresh{};
  fresh.uStructSize = sizeof fresh;
  sFreeInfo freeFresh{fresh};
  if (!places) {
    // GetFileInfoOf is given the file by name, so the reader is closed around it and opened again
    // for the prefix reads.
    e.reader.Close();
    status = GetFileInfoOf(e, file, &fresh, nullptr);
    if (status != QZ_SUCCESS) return status;
    if (fresh.uFormat == 0) return QZ_ERR_UNSUPPORTED_CONTENT;
    // The header boxes the file information read stay with the handle.
    status = OpenInput(e.reader, file);
    if (status != QZ_SUCCESS) return status;
    if (identified) {
      // Keep empties the tables in `fresh`, so the places must be looked up again from the kept
      // copy.
      e.described.Keep(id, fresh);
      places = e.described.Find(id);
    } else {
      // Without an identity nothing is kept; `fresh` lives until the function returns, so pointing
      // at it holds for the reads below.
      places = &fresh;
    }
  }
  sCloseReader closer{e.reader};
  const QZ_JP2_FILEINFO& info = *places;
  // Codestreams count from 0: with uCount = 3, the valid indexes are 0 to 2.
  if (index >= info.Codestreams.uCount) return QZ_ERR_BAD_PARAMETER;

  cCodestreamPrefix prefix(e.reader);
  status = prefix.Locate(info, index);
  sMainHeader header;
  // ParseMainHeader sets the next `want` when it needs more. That status is turned back into
  // success to go round again; a finished header or an error leaves the loop. A codestream of
  // 20000 bytes is held whole on the first pass, and the parser is told so.
  for (uint64_t want = kFirstRead; status == QZ_SUCCESS;) {
    const uint8_t* data = nullptr;
    uint64_t held = 0;
    status = prefix.Get(want, &data, &held);
    if (status != QZ_SUCCESS) break;
    status = ParseMainHeader(data, held, held >= prefix.Total(), &header, &want);
    if (status == kHeaderNeedsMore) status = QZ_SUCCESS;
    else break;
  }
  if (status != QZ_SUCCESS) return status;

  // Left null when all components share one level count, as uLevels then says it. The caller owns
  // the array and returns it through FreeRecord.
  if (header.minLevels != header.maxLevels) {
    out->pComponentLevels =
        static_cast<uint32_t*>(QZ_ALLOC(header.components, sizeof(uint32_t)));
    if (!out->pComponentLevels) return QZ_ERR_OUT_OF_MEMORY;
    for (uint32_t c = 0; c < header.components; ++c) out->pComponentLevels[c] = header.levels[c];
  }
  FillRecord(header, out);
  return QZ_SUCCESS;
}

// Nulls the pointer after freeing, so a second call on the same record does not release the block
// twice. The other fields keep their values.
int FreeRecord(QZ_JP2_CODESTREAMINFO* info) {
  if (!info) return QZ_ERR_NULL_POINTER;
  if (info->uStructSize != sizeof(QZ_JP2_CODESTREAMINFO)) return QZ_ERR_STRUCT_SIZE;
  QZ_FREE(info->pComponentLevels);
  info->pComponentLevels = nullptr;
  return QZ_SUCCESS;
}

}  // namespace

cDescribedFile::cDescribedFile() { info_.uStructSize = sizeof info_; }
cDescribedFile::~cDescribedFile() { Clear(); }

// All four values must match, so a file rewritten with another size or modification time is walked
// again. The pointer holds until the next Keep or Clear.
const QZ_JP2_FILEINFO* cDescribedFile::Find(const sFileIdentity& id) const {
  const bool same = kept_ && id.device == id_.device && id.inode == id_.inode &&
                    id.size == id_.size && id.modified == id_.modified;
  return same ? &info_ : nullptr;
}

// Clear runs first, while the old arrays can still be reached. The tables then change owner:
// copied here and emptied in `info`, they are freed once. Whatever else `info` holds remains the
// caller's to free.
void cDescribedFile::Keep(const sFileIdentity& id, QZ_JP2_FILEINFO& info) {
  Clear();
  info_.uFormat = info.uFormat;
  info_.Codestreams = info.Codestreams;
  info_.DataReferences = info.DataReferences;
  info.Codestreams = QZ_JP2_BOX_LOCATIONS();
  info.DataReferences = QZ_JP2_BOX_LOCATIONS();
  id_ = id;
  kept_ = true;
}

// The arrays are freed before the reset loses their pointers. id_ keeps its old value, but with
// kept_ false Find does not match it.
void cDescribedFile::Clear() {
  FreeFileInfoArrays(&info_);
  info_ = QZ_JP2_FILEINFO();
  info_.uStructSize = sizeof info_;
  kept_ = false;
}

}  // namespace qz

// The null handle is answered before cEngineCall, whose constructor needs the engine. A null
// pszFile yields QZ_ERR_OPEN_FAILED, once pInfo has passed its own checks.
int Qz_Jp2GetCodestreamInfo(HJP2FILEFORMAT hJp2, const char* pszFile, uint32_t uCodestream,
                            QZ_JP2_CODESTREAMINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  qz::cEngineCall call(*qz::EngineOf(hJp2));
  return call.End(qz::Describe(*qz::EngineOf(hJp2), pszFile, uCodestream, pInfo));
}

int Qz_Jp2GetCodestreamInfoMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                  unsigned long uBufferSize, uint32_t uCodestream,
                                  QZ_JP2_CODESTREAMINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  qz::cEngineCall call(*qz::EngineOf(hJp2));
  // Describe runs unchanged on the buffer, under the name that stands for redirected input.
  return call.End(qz::RunOnMemoryInput(pBuffer, uBufferSize, [&] {
    return qz::Describe(*qz::EngineOf(hJp2), qz::kRedirectedFileName, uCodestream, pInfo);
  }));
}

// The handle is tested but plays no part in the release, which depends on pInfo alone.
int Qz_Jp2FreeCodestreamInfo(HJP2FILEFORMAT hJp2, QZ_JP2_CODESTREAMINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return qz::FreeRecord(pInfo);
}

// A null m_hEngine comes back as QZ_ERR_BAD_HANDLE from the exported function, as in the two
// methods below.
int QzJp2FileFormat::GetCodestreamInfo(const char* pszFile, uint32_t uCodestream,
                                       QZ_JP2_CODESTREAMINFO* pInfo) {
  return Qz_Jp2GetCodestreamInfo(m_hEngine, pszFile, uCodestream, pInfo);
}

int QzJp2FileFormat::GetCodestreamInfoMemory(const unsigned char* pBuffer,
                                             unsigned long uBufferSize, uint32_t uCodestream,
                                             QZ_JP2_CODESTREAMINFO* pInfo) {
  return Qz_Jp2GetCodestreamInfoMemory(m_hEngine, pBuffer, uBufferSize, uCodestream, pInfo);
}

int QzJp2FileFormat::FreeCodestreamInfo(QZ_JP2_CODESTREAMINFO* pInfo) {
  return Qz_Jp2FreeCodestreamInfo(m_hEngine, pInfo);
}
