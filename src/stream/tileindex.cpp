// tileindex.cpp - the tile-part index of a codestream, the handle's cache of them, and the
// decode of a window from a codestream holding only the tiles it touches.
#include "stream/tileindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/memory.h"
#include "platform/window.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

constexpr uint16_t kSoc = 0xFF4F, kSiz = 0xFF51, kTlm = 0xFF55, kPlm = 0xFF57, kPpm = 0xFF60;
constexpr uint16_t kSot = 0xFF90, kEoc = 0xFFD9;
// SOT's segment with its marker (12) and the SOD marker that ends a tile-part header.
constexpr uint64_t kSotBytes = 12, kMinTilePart = 14;
// A window's codestream is read into memory; past this the plain decode runs.
constexpr uint64_t kMaxWindowCodestream = uint64_t(1) << 31;
constexpr uint64_t kMaxWindowPlanes = uint64_t(256) << 20;

uint16_t U16(const uint8_t* b) { return uint16_t((b[0] << 8) | b[1]); }
uint32_t U32(const uint8_t* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool Redirected() {
  QZK_REDIRECTIO io;
  QzK_GetRedirectIO(&io);
  return io.pfnOpen || io.pfnRead || io.pfnWrite || io.pfnSeek || io.pfnClose;
}

// n bytes at `at` of fd, through this thread's file I/O; a plain file in one call.
bool ReadAt(int fd, uint64_t at, uint8_t* out, uint64_t n) {
  if (at > uint64_t(INT64_MAX)) return false;
  if (!Redirected()) return QzK_SysReadAt(fd, at, out, n) == int64_t(n);
  if (QzK_Seek(fd, int64_t(at), QZK_SEEK_SET) != int64_t(at)) return false;
  while (n > 0) {
    const uint32_t want = uint32_t(n > (uint64_t(1) << 30) ? (uint64_t(1) << 30) : n);
    const uint32_t got = QzK_Read(fd, out, want);
    if (got == 0 || got > want) return false;
    out += got;
    n -= got;
  }
  return true;
}

// Grows an array of kernel memory to hold at least `need` items.
template <class T>
bool GrowArray(T*& items, uint32_t& capacity, uint64_t need) {
  if (need <= capacity) return true;
  if (need > UINT32_MAX) return false;
  uint64_t next = capacity ? uint64_t(capacity) * 2 : 64;
  if (next < need) next = need;
  if (next > UINT32_MAX) next = UINT32_MAX;
  void* grown = QZ_GROW(items, size_t(next) * sizeof(T));
  if (!grown) return false;
  items = static_cast<T*>(grown);
  capacity = uint32_t(next);
  return true;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// ---- the index ------------------------------------------------------------------

cTileIndex::~cTileIndex() { Reset(); }

void cTileIndex::Reset() {
  QZ_FREE(header_);
  QZ_FREE(parts_);
  QZ_FREE(tlm_);
  header_ = nullptr;
  parts_ = nullptr;
  tlm_ = nullptr;
  headerLength_ = headerCapacity_ = 0;
  partCount_ = partCapacity_ = 0;
  tlmCount_ = tlmCapacity_ = 0;
  tlmSegments_ = 0;
  tlmBroken_ = tlmImplicitTiles_ = false;
  ppm_ = fromTlm_ = false;
  grid_ = sSizGrid();
  length_ = 0;
}

int cTileIndex::AppendHeader(const uint8_t* bytes, uint64_t n) {
  if (headerLength_ + n > headerCapacity_) {
    uint64_t next = headerCapacity_ ? headerCapacity_ * 2 : 512;
    if (next < headerLength_ + n) next = headerLength_ + n;
    void* grown = QZ_GROW(header_, size_t(next));
    if (!grown) return QZ_ERR_OUT_OF_MEMORY;
    header_ = static_cast<uint8_t*>(grown);
    headerCapacity_ = next;
  }
  std::memcpy(header_ + headerLength_, bytes, size_t(n));
  headerLength_ += n;
  return QZ_SUCCESS;
}

int cTileIndex::AppendPart(uint64_t offset, uint64_t length, uint32_t tile) {
  if (!GrowArray(parts_, partCapacity_, uint64_t(partCount_) + 1)) return QZ_ERR_OUT_OF_MEMORY;
  parts_[partCount_++] = sTilePart{offset, length, tile};
  return QZ_SUCCESS;
}

// Reads SOC, SIZ and the main header's segments up to the first SOT, keeping all but TLM
// and PLM; the TLM entries are gathered on the way.
int cTileIndex::BuildHeader(int fd, uint64_t start, bool useTlm, uint64_t* firstTilePart) {
  uint8_t head[4];
  if (length_ < 6 || !ReadAt(fd, start, head, 4)) return QZ_ERR_INVALID_DATA;
  if (U16(head) != kSoc || U16(head + 2) != kSiz) return QZ_ERR_INVALID_DATA;
  uint64_t pos = 2;
  bool first = true;
  uint8_t* segment = nullptr;
  uint64_t segmentCapacity = 0;
  int status = QZ_SUCCESS;
  for (;;) {
    uint8_t m[4];
    if (pos + 4 > length_ || !ReadAt(fd, start + pos, m, 4)) {
      status = QZ_ERR_INVALID_DATA;
      break;
    }
    const uint16_t marker = U16(m);
    if (marker == kSot && !first) {
      *firstTilePart = pos;
      break;
    }
    const uint64_t n = 2 + uint64_t(U16(m + 2));
    // A marker segment of the main header: FF30 and up, with its length.
    if (marker < 0xFF30 || n < 4 || pos + n > length_ || (first != (marker == kSiz))) {
      status = QZ_ERR_INVALID_DATA;
      break;
    }
    const bool skipped = marker == kPlm || (marker == kTlm && !useTlm);
    if (!skipped) {
      if (n > segmentCapacity) {
        void* grown = QZ_GROW(segment, size_t(n));
        if (!grown) {
          status = QZ_ERR_OUT_OF_MEMORY;
          break;
        }
        segment = static_cast<uint8_t*>(grown);
        segmentCapacity = n;
      }
      if (!ReadAt(fd, start + pos, segment, n)) {
        status = QZ_ERR_READ_FAILED;
        break;
      }
    }
    if (first) {
      if (!ParseSizSegment(segment, n, &grid_)) {
        status = QZ_ERR_INVALID_DATA;
        break;
      }
      const uint8_t soc[2] = {0xFF, 0x4F};
      status = AppendHeader(soc, 2);
    }
    if (status == QZ_SUCCESS) {
      if (marker == kTlm) {
        if (!skipped) status = ReadTlm(segment, n);
      } else if (!skipped) {
        if (marker == kPpm) ppm_ = true;
        status = AppendHeader(segment, n);
      }
    }
    if (status != QZ_SUCCESS) break;
    first = false;
    pos += n;
  }
  QZ_FREE(segment);
  return status;
}

// Gathers the (tile, length) entries of one TLM segment (marker included). A segment that
// cannot be read marks the TLM markers broken: the tile-parts then come from the walk.
int cTileIndex::ReadTlm(const uint8_t* s, uint64_t n) {
  if (tlmBroken_) return QZ_SUCCESS;
  const uint8_t z = s[4];
  const uint8_t stlm = n > 5 ? s[5] : 0;
  const uint32_t st = (stlm >> 4) & 3, sp = (stlm >> 6) & 1;
  const uint64_t entry = st + (sp ? 4 : 2);
  // Segments in the order of their index, each a whole number of entries.
  if (n < 6 || st == 3 || (n - 6) % entry != 0 || z != tlmSegments_ ||
      (tlmSegments_ > 0 && tlmImplicitTiles_ != (st == 0))) {
    tlmBroken_ = true;
    return QZ_SUCCESS;
  }
  ++tlmSegments_;
  tlmImplicitTiles_ = st == 0;
  const uint64_t count = (n - 6) / entry;
  if (!GrowArray(tlm_, tlmCapacity_, 2 * (uint64_t(tlmCount_) / 2 + count)))
    return QZ_ERR_OUT_OF_MEMORY;
  const uint8_t* p = s + 6;
  for (uint64_t i = 0; i < count; ++i, p += entry) {
    const uint32_t tile = st == 0 ? tlmCount_ / 2 : st == 1 ? p[0] : U16(p);
    const uint32_t length = sp ? U32(p + st) : U16(p + st);
    tlm_[tlmCount_++] = tile;
    tlm_[tlmCount_++] = length;
  }
  return QZ_SUCCESS;
}

// The tile-parts the TLM entries give, when they run from the first SOT exactly to the
// end of the codestream (with or without its EOC); false, with no part kept, otherwise.
bool cTileIndex::PartsFromTlm(int fd, uint64_t start, uint64_t firstTilePart) {
  if (tlmBroken_ || tlmCount_ == 0) return false;
  const uint32_t entries = tlmCount_ / 2;
  // Without tile numbers each tile has one tile-part, in order.
  if (tlmImplicitTiles_ && entries != grid_.Count()) return false;
  uint64_t pos = firstTilePart;
  bool ok = true;
  for (uint32_t i = 0; i < entries && ok; ++i) {
    const uint64_t tile = tlm_[2 * i], length = tlm_[2 * i + 1];
    ok = tile < grid_.Count() && length >= kMinTilePart && length <= length_ - pos &&
         AppendPart(pos, length, uint32_t(tile)) == QZ_SUCCESS;
    pos += length;
  }
  if (ok && pos != length_) {
    uint8_t eoc[2];
    ok = pos + 2 == length_ && ReadAt(fd, start + pos, eoc, 2) && U16(eoc) == kEoc;
  }
  if (!ok) partCount_ = 0;
  return ok;
}

// The tile-parts found by stepping from SOT to SOT by their lengths, up to EOC or the end.
int cTileIndex::PartsFromWalk(int fd, uint64_t start, uint64_t firstTilePart) {
  uint64_t pos = firstTilePart;
  while (pos < length_) {
    uint8_t sot[kSotBytes];
    const uint64_t n = length_ - pos < kSotBytes ? length_ - pos : kSotBytes;
    if (n < 2 || !ReadAt(fd, start + pos, sot, n)) return QZ_ERR_INVALID_DATA;
    if (U16(sot) == kEoc) break;
    if (n < kSotBytes || U16(sot) != kSot || U16(sot + 2) != 10) return QZ_ERR_INVALID_DATA;
    const uint32_t tile = U16(sot + 4);
    uint64_t length = U32(sot + 6);
    if (length == 0) {
      // The last tile-part runs to the EOC.
      uint8_t eoc[2];
      length = length_ - pos;
      if (length >= kMinTilePart + 2 && ReadAt(fd, start + length_ - 2, eoc, 2) && U16(eoc) == kEoc)
        length -= 2;
    }
    if (tile >= grid_.Count() || length < kMinTilePart || length > length_ - pos)
      return QZ_ERR_INVALID_DATA;
    const int status = AppendPart(pos, length, tile);
    if (status != QZ_SUCCESS) return status;
    pos += length;
  }
  return partCount_ ? QZ_SUCCESS : QZ_ERR_INVALID_DATA;
}

int cTileIndex::Build(int fd, uint64_t start, uint64_t length, bool useTlm) {
  Reset();
  if (start > uint64_t(INT64_MAX)) return QZ_ERR_INVALID_DATA;
  if (length == kWindowToEnd) {
    const int64_t end = QzK_Seek(fd, 0, QZK_SEEK_END);
    if (end < 0 || uint64_t(end) < start) return QZ_ERR_READ_FAILED;
    length = uint64_t(end) - start;
  }
  if (length > uint64_t(INT64_MAX) - start) return QZ_ERR_INVALID_DATA;
  length_ = length;
  uint64_t firstTilePart = 0;
  int status = BuildHeader(fd, start, useTlm, &firstTilePart);
  if (status == QZ_SUCCESS) {
    fromTlm_ = PartsFromTlm(fd, start, firstTilePart);
    if (!fromTlm_) status = PartsFromWalk(fd, start, firstTilePart);
  }
  QZ_FREE(tlm_);
  tlm_ = nullptr;
  tlmCount_ = tlmCapacity_ = 0;
  if (status != QZ_SUCCESS) Reset();
  return status;
}

// ---- the cache -------------------------------------------------------------------

cCodestreamCache::~cCodestreamCache() {
  Clear();
  QZ_FREE(buffer_);
}

void cCodestreamCache::Clear() {
  for (sEntry& e : entries_) {
    e.index.Reset();
    e.used = 0;
  }
}

uint32_t cCodestreamCache::Count() const {
  uint32_t n = 0;
  for (const sEntry& e : entries_) n += e.used != 0;
  return n;
}

cTileIndex* cCodestreamCache::Find(const sFileIdentity& id, int fd, uint64_t start,
                                   uint64_t length) {
  sEntry* found = nullptr;
  sEntry* victim = &entries_[0];
  for (sEntry& e : entries_) {
    if (e.used && e.id.device == id.device && e.id.inode == id.inode &&
        (e.id.size != id.size || e.id.modified != id.modified)) {
      // The file changed on disk: what was read of it no longer holds.
      e.index.Reset();
      e.used = 0;
    }
    if (e.used && e.id.device == id.device && e.id.inode == id.inode && e.start == start &&
        e.length == length)
      found = &e;
    if (e.used < victim->used) victim = &e;
  }
  if (!found) {
    found = victim;
    found->used = 0;
    if (found->index.Build(fd, start, length) != QZ_SUCCESS) return nullptr;
    found->id = id;
    found->start = start;
    found->length = length;
  }
  found->used = ++clock_;
  return &found->index;
}

void cCodestreamCache::Drop(const cTileIndex* index) {
  for (sEntry& e : entries_)
    if (&e.index == index) {
      e.index.Reset();
      e.used = 0;
    }
}

uint8_t* cCodestreamCache::Buffer(uint64_t n) {
  if (n > bufferCapacity_) {
    // The old contents are not needed: a fresh block avoids copying them.
    QZ_FREE(buffer_);
    buffer_ = static_cast<uint8_t*>(QZ_GROW(nullptr, size_t(n)));
    bufferCapacity_ = buffer_ ? n : 0;
  }
  return buffer_;
}

void cCodestreamCache::Trim() {
  if (bufferCapacity_ <= kKeptBuffer) return;
  QZ_FREE(buffer_);
  buffer_ = nullptr;
  bufferCapacity_ = 0;
}

bool IdentityOf(int fd, sFileIdentity* id) {
  if (Redirected()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->device = uint64_t(st.st_dev);
  id->inode = uint64_t(st.st_ino);
  id->size = uint64_t(st.st_size);
  id->modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// ---- a window through the index -----------------------------------------------------

bool TouchedTiles(const sSizGrid& g, const sDecodeWindow& w, uint32_t* c0, uint32_t* c1,
                  uint32_t* r0, uint32_t* r1) {
  uint64_t x0 = g.x0, x1 = g.x1, y0 = g.y0, y1 = g.y1;
  // No codestream has more levels than this; the decoder refuses the request.
  if (w.reduce > 32) return false;
  if (w.region) {
    if (w.width == 0 || w.height == 0) return false;
    x0 = uint64_t(g.x0) + w.x;
    y0 = uint64_t(g.y0) + w.y;
    if (x0 >= g.x1 || y0 >= g.y1) return false;
    x1 = x0 + w.width < g.x1 ? x0 + w.width : g.x1;
    y1 = y0 + w.height < g.y1 ? y0 + w.height : g.y1;
    // The samples of a subsampled component that the region's pixels take may lie a
    // little outside it: a margin of two such samples covers them.
    const uint64_t mx = (uint64_t(g.dx) << w.reduce) * 2, my = (uint64_t(g.dy) << w.reduce) * 2;
    if (g.dx > 1) {
      x0 = x0 > g.x0 + mx ? x0 - mx : g.x0;
      x1 = x1 + mx < g.x1 ? x1 + mx : g.x1;
    }
    if (g.dy > 1) {
      y0 = y0 > g.y0 + my ? y0 - my : g.y0;
      y1 = y1 + my < g.y1 ? y1 + my : g.y1;
    }
  }
  *c0 = uint32_t((x0 - g.tileX0) / g.tileWidth);
  *c1 = uint32_t(CeilDiv(x1 - g.tileX0, g.tileWidth));
  *r0 = uint32_t((y0 - g.tileY0) / g.tileHeight);
  *r1 = uint32_t(CeilDiv(y1 - g.tileY0, g.tileHeight));
  return true;
}

bool cWindowCodestream::Plan(const cTileIndex& index, const sDecodeWindow& window) {
  const sSizGrid& g = index.grid();
  uint32_t c0, c1, r0, r1;
  size_ = 0;
  if (!index.built() || g.Count() <= 1 || index.hasPpm() ||
      !TouchedTiles(g, window, &c0, &c1, &r0, &r1))
    return false;
  if (uint64_t(c1 - c0) * (r1 - r0) >= g.Count()) return false;
  // Beside the decode of a window this large the walk costs little, and the decoder
  // judges the memory it asks for against the whole codestream.
  const uint64_t width = std::min<uint64_t>(window.width, uint64_t(g.x1 - g.x0) - window.x);
  const uint64_t height = std::min<uint64_t>(window.height, uint64_t(g.y1 - g.y0) - window.y);
  if ((width >> window.reduce) * (height >> window.reduce) * g.components * 4 > kMaxWindowPlanes)
    return false;
  std::memset(marks_, 0, g.Count());
  for (uint32_t r = r0; r < r1; ++r)
    for (uint32_t c = c0; c < c1; ++c) marks_[r * g.tilesAcross + c] = 1;
  uint64_t size = index.headerLength() + 2;
  for (uint32_t i = 0; i < index.partCount(); ++i)
    if (marks_[index.parts()[i].tile]) size += index.parts()[i].length;
  // The decoder takes a codestream of fewer bytes than its tiles could be coded in (a
  // tile-part has at least kMinTilePart) for a damaged one.
  if (size > kMaxWindowCodestream || size < uint64_t(g.Count()) * kMinTilePart) return false;
  size_ = size;
  return true;
}

cWindowCodestream::eRead cWindowCodestream::Read(const cTileIndex& index, int fd,
                                                 uint64_t start, uint8_t* out) const {
  std::memcpy(out, index.header(), size_t(index.headerLength()));
  uint64_t at = index.headerLength();
  const sTilePart* parts = index.parts();
  const uint32_t count = index.partCount();
  for (uint32_t i = 0; i < count;) {
    if (!marks_[parts[i].tile]) {
      ++i;
      continue;
    }
    // Adjacent touched tile-parts are read in one go.
    uint32_t j = i + 1;
    uint64_t run = parts[i].length;
    while (j < count && marks_[parts[j].tile] && parts[j].offset == parts[i].offset + run)
      run += parts[j++].length;
    if (at + run + 2 > size_ || !ReadAt(fd, start + parts[i].offset, out + at, run))
      return eRead::kFailed;
    for (uint32_t k = i; k < j; ++k) {
      const uint8_t* sot = out + at + (parts[k].offset - parts[i].offset);
      const uint32_t psot = U32(sot + 6);
      const bool last = parts[k].offset + parts[k].length + 2 >= index.length();
      if (U16(sot) != kSot || U16(sot + 2) != 10 || U16(sot + 4) != parts[k].tile ||
          (psot != parts[k].length && !(psot == 0 && last)))
        return eRead::kMismatch;
    }
    at += run;
    i = j;
  }
  out[at++] = 0xFF;
  out[at++] = 0xD9;
  return at == size_ ? eRead::kRead : eRead::kFailed;
}

namespace {

// A buffer of the call's own when the handle keeps none.
struct sOwnBuffer {
  uint8_t* block = nullptr;
  ~sOwnBuffer() { QZ_FREE(block); }
};

thread_local uint64_t t_windows = 0;

enum class eTried { kDecoded, kNotWorth, kMismatch, kFailed };

// The window decoded from the codestream of the tiles it touches, built from the index.
eTried DecodeTouched(const sDecodeRequest& request, const cTileIndex& index,
                     cCodestreamCache* cache, int fd, uint64_t start, BITMAPHANDLE* image,
                     int* status) {
  // Too large for the stack: its marks cover every tile a grid may have.
  cWindowCodestream* window = QZ_NEW(cWindowCodestream);
  if (!window) return eTried::kNotWorth;
  struct sDelete {
    cWindowCodestream* p;
    ~sDelete() { QZ_DELETE(p); }
  } deleteWindow{window};
  if (!window->Plan(index, request.window)) return eTried::kNotWorth;
  sOwnBuffer own;
  if (!cache) own.block = static_cast<uint8_t*>(QZ_GROW(nullptr, size_t(window->size())));
  uint8_t* block = cache ? cache->Buffer(window->size()) : own.block;
  if (!block) return eTried::kNotWorth;
  const cWindowCodestream::eRead read = window->Read(index, fd, start, block);
  if (read == cWindowCodestream::eRead::kRead)
    *status = DecodeFromMemory(request, block, window->size(), image);
  if (cache) cache->Trim();
  switch (read) {
    case cWindowCodestream::eRead::kRead: return eTried::kDecoded;
    case cWindowCodestream::eRead::kMismatch: return eTried::kMismatch;
    default: return eTried::kFailed;
  }
}

}  // namespace

bool DecodeThroughIndex(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                        BITMAPHANDLE* image, int* status) {
  // Only a region leaves tiles out: a reduction alone touches every tile.
  if (!request.window.region) return false;
  cCodestreamCache* cache = request.cache;
  sFileIdentity id;
  if (cache && !IdentityOf(fd, &id)) cache = nullptr;
  cTileIndex own;
  cTileIndex* index = nullptr;
  if (cache)
    index = cache->Find(id, fd, start, length);
  else if (own.Build(fd, start, length) == QZ_SUCCESS)
    index = &own;
  if (!index) return false;
  eTried tried = DecodeTouched(request, *index, cache, fd, start, image, status);
  if (tried == eTried::kMismatch && index->fromTlm()) {
    // TLM markers that lie: the SOT markers alone tell where the tile-parts are.
    if (index->Build(fd, start, length, false) == QZ_SUCCESS)
      tried = DecodeTouched(request, *index, cache, fd, start, image, status);
  }
  if (tried == eTried::kDecoded) {
    ++t_windows;
    return true;
  }
  // An index the codestream does not match is not kept.
  if (cache && tried != eTried::kNotWorth) cache->Drop(index);
  return false;
}

uint64_t WindowsThroughIndex() { return t_windows; }

}  // namespace qz
