// mainheader.cpp - the main header and the first tile-part header of a codestream, read
// for what they say can be asked of it.
#include "stream/mainheader.h"

#include <cstring>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

constexpr uint16_t kSOC = 0xFF4F, kSIZ = 0xFF51, kCOD = 0xFF52, kCOC = 0xFF53, kTLM = 0xFF55,
                   kPOC = 0xFF5F, kSOT = 0xFF90, kSOD = 0xFF93, kEOC = 0xFFD9;
constexpr uint8_t kUnset = 0xFF;
constexpr uint32_t kMaxComponents = 16384;
constexpr uint64_t kMaxTiles = 65535;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t CeilDiv(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) + b - 1) / b); }

}  // namespace

bool ParseSizSegment(const uint8_t* siz, uint64_t held, sSizGrid* g) {
  if (held < 6) return false;
  const uint32_t length = Be16(siz + 2);
  if (length < 41 || held < 2 + uint64_t(length)) return false;
  const uint8_t* p = siz + 2;  // at Lsiz
  g->x1 = Be32(p + 4);
  g->y1 = Be32(p + 8);
  g->x0 = Be32(p + 12);
  g->y0 = Be32(p + 16);
  g->tileWidth = Be32(p + 20);
  g->tileHeight = Be32(p + 24);
  g->tileX0 = Be32(p + 28);
  g->tileY0 = Be32(p + 32);
  g->components = Be16(p + 36);
  if (g->components == 0 || g->components > kMaxComponents || length != 38 + 3 * g->components)
    return false;
  g->dx = g->dy = 1;
  for (uint32_t c = 0; c < g->components; ++c) {
    const uint8_t* k = p + 38 + 3 * c;
    if ((k[0] & 0x7F) > 37 || k[1] == 0 || k[2] == 0) return false;
    if (k[1] > g->dx) g->dx = k[1];
    if (k[2] > g->dy) g->dy = k[2];
  }
  // The image is not empty, and the first tile covers its first sample.
  if (g->x1 <= g->x0 || g->y1 <= g->y0 || g->tileWidth == 0 || g->tileHeight == 0 ||
      g->tileX0 > g->x0 || g->tileY0 > g->y0 || uint64_t(g->tileX0) + g->tileWidth <= g->x0 ||
      uint64_t(g->tileY0) + g->tileHeight <= g->y0)
    return false;
  g->tilesAcross = CeilDiv(g->x1 - g->tileX0, g->tileWidth);
  g->tilesDown = CeilDiv(g->y1 - g->tileY0, g->tileHeight);
  return uint64_t(g->tilesAcross) * g->tilesDown <= kMaxTiles;
}

namespace {

// The levels each header gives: the main header's COD and COC, the first tile-part's.
struct sLevels {
  uint8_t mainCod = kUnset, tileCod = kUnset;
  uint8_t* mainCoc = nullptr;  // per component, kUnset where no COC names it
  uint8_t* tileCoc = nullptr;
};

class cHeaderReader {
 public:
  cHeaderReader(const uint8_t* data, uint64_t held, bool whole, sMainHeader& out,
                uint64_t* needed)
      : d_(data), held_(held), whole_(whole), out_(out), needed_(needed) {}

  int Run();

 private:
  // QZ_SUCCESS when the bytes up to `end` are held; otherwise the status to answer.
  int Want(uint64_t end) {
    if (end <= held_) return QZ_SUCCESS;
    if (whole_) return QZF_ERR_DECODE;
    // Room for the cut segment and a little more, so that a header of many segments
    // comes in a few steps.
    uint64_t next = held_ * 2;
    if (next < end + 4096) next = end + 4096;
    *needed_ = next;
    return kHeaderNeedsMore;
  }
  int ReadSiz();
  // One header's marker segments from pos_ up to the marker that ends it (SOT for the
  // main header, SOD for a tile-part's), at most to `limit`.
  int ReadSegments(bool tilePart, uint64_t limit);
  int ReadCod(const uint8_t* p, uint32_t length, bool tilePart);
  int ReadCoc(const uint8_t* p, uint32_t length, bool tilePart);
  int ReadFirstTilePart();
  void Finish();

  const uint8_t* d_;
  uint64_t held_;
  bool whole_;
  sMainHeader& out_;
  uint64_t* needed_;
  uint64_t pos_ = 0;
  uint64_t tiles_ = 0;
  sLevels levels_;
  bool mainPoc_ = false;  // POC in the main header
};

int cHeaderReader::Run() {
  if (held_ < 4) {
    if (!whole_) return Want(4);
    return held_ >= 2 && Be16(d_) == kSOC ? QZF_ERR_DECODE : QZF_ERR_FORMAT;
  }
  if (Be16(d_) != kSOC || Be16(d_ + 2) != kSIZ) return QZF_ERR_FORMAT;
  int status = ReadSiz();
  if (status != QZ_SUCCESS) return status;
  // One block for the result and the COC levels of both headers.
  const uint32_t n = out_.components;
  out_.levels = static_cast<uint8_t*>(QZ_ALLOC(3, n));
  if (!out_.levels) return QZ_ERR_OUT_OF_MEMORY;
  levels_.mainCoc = out_.levels + n;
  levels_.tileCoc = out_.levels + 2 * n;
  std::memset(levels_.mainCoc, kUnset, 2 * size_t(n));
  status = ReadSegments(false, ~uint64_t(0));
  if (status == QZ_SUCCESS && levels_.mainCod == kUnset) status = QZF_ERR_DECODE;
  if (status != QZ_SUCCESS) return status;
  // A damaged first tile-part leaves the main header's word standing: that tile fails
  // when it is decoded, whatever is asked.
  status = ReadFirstTilePart();
  if (status == QZF_ERR_DECODE) {
    std::memset(levels_.tileCoc, kUnset, n);
    levels_.tileCod = kUnset;
    out_.tileCoding = false;
    out_.progressionChanges = mainPoc_;
    status = QZ_SUCCESS;
  }
  if (status == QZ_SUCCESS) Finish();
  return status;
}

int cHeaderReader::ReadSiz() {
  int status = Want(6);
  if (status != QZ_SUCCESS) return status;
  const uint32_t length = Be16(d_ + 4);
  if (length < 41) return QZF_ERR_DECODE;
  status = Want(4 + uint64_t(length));
  if (status != QZ_SUCCESS) return status;
  if (!ParseSizSegment(d_ + 2, 2 + uint64_t(length), &out_)) return QZF_ERR_DECODE;
  tiles_ = uint64_t(out_.tilesAcross) * out_.tilesDown;
  pos_ = 4 + uint64_t(length);
  return QZ_SUCCESS;
}

int cHeaderReader::ReadSegments(bool tilePart, uint64_t limit) {
  const uint16_t end = tilePart ? kSOD : kSOT;
  for (;;) {
    if (pos_ + 2 > limit) return QZF_ERR_DECODE;
    int status = Want(pos_ + 2);
    if (status != QZ_SUCCESS) return status;
    const uint16_t marker = Be16(d_ + pos_);
    if (marker == end) return QZ_SUCCESS;
    if ((marker >> 8) != 0xFF || marker < 0xFF30) return QZF_ERR_DECODE;
    // These stand alone, without a segment.
    if (marker <= 0xFF3F) {
      pos_ += 2;
      continue;
    }
    if (marker == kSOC || marker == kSIZ || marker == kSOT || marker == kSOD || marker == kEOC)
      return QZF_ERR_DECODE;
    status = Want(pos_ + 4);
    if (status != QZ_SUCCESS) return status;
    const uint32_t length = Be16(d_ + pos_ + 2);
    const uint64_t next = pos_ + 2 + length;
    if (length < 2 || next > limit) return QZF_ERR_DECODE;
    status = Want(next);
    if (status != QZ_SUCCESS) return status;
    const uint8_t* p = d_ + pos_ + 2;
    switch (marker) {
      case kCOD: status = ReadCod(p, length, tilePart); break;
      case kCOC: status = ReadCoc(p, length, tilePart); break;
      case kPOC: out_.progressionChanges = true; break;
      case kTLM:
        if (!tilePart) out_.tileLengths = true;
        break;
      default: break;
    }
    if (status != QZ_SUCCESS) return status;
    pos_ = next;
  }
}

// Lcod, Scod, progression, layers, colour transform, then the first field of SPcod, the
// levels; precinct sizes follow (one byte per resolution) when Scod asks for them.
int cHeaderReader::ReadCod(const uint8_t* p, uint32_t length, bool tilePart) {
  if (length < 12) return QZF_ERR_DECODE;
  const uint8_t scod = p[2], progression = p[3], levels = p[7];
  const uint16_t layers = Be16(p + 4);
  if (progression > 4 || layers == 0 || levels > kMaxDecompositionLevels ||
      ((scod & 1) && length < 12u + levels + 1))
    return QZF_ERR_DECODE;
  if (tilePart) {
    levels_.tileCod = levels;
    out_.tileCoding = true;
  } else {
    levels_.mainCod = levels;
    out_.layers = layers;
    out_.progression = progression;
  }
  return QZ_SUCCESS;
}

// Lcoc, the component (one byte, two when the codestream has more than 256), Scoc, then
// SPcoc from its levels.
int cHeaderReader::ReadCoc(const uint8_t* p, uint32_t length, bool tilePart) {
  const uint32_t wide = out_.components > 256 ? 1 : 0;
  if (length < 9 + wide) return QZF_ERR_DECODE;
  const uint32_t component = wide ? Be16(p + 2) : p[2];
  const uint8_t scoc = p[3 + wide], levels = p[4 + wide];
  if (component >= out_.components || levels > kMaxDecompositionLevels ||
      ((scoc & 1) && length < 9u + wide + levels + 1))
    return QZF_ERR_DECODE;
  if (tilePart) {
    levels_.tileCoc[component] = levels;
    out_.tileCoding = true;
  } else {
    levels_.mainCoc[component] = levels;
  }
  return QZ_SUCCESS;
}

// SOT: Lsot (10), the tile, the tile-part's length (0: to the end of the codestream), its
// index and count; then its header up to SOD.
int cHeaderReader::ReadFirstTilePart() {
  mainPoc_ = out_.progressionChanges;
  const uint64_t start = pos_;
  int status = Want(start + 12);
  if (status != QZ_SUCCESS) return status;
  const uint8_t* p = d_ + start + 2;
  const uint32_t psot = Be32(p + 4);
  if (Be16(p) != 10 || Be16(p + 2) >= tiles_ || (psot != 0 && psot < 14)) return QZF_ERR_DECODE;
  pos_ = start + 12;
  return ReadSegments(true, psot ? start + psot : ~uint64_t(0));
}

void cHeaderReader::Finish() {
  uint32_t lo = kMaxDecompositionLevels, hi = 0;
  for (uint32_t c = 0; c < out_.components; ++c) {
    const uint8_t main = levels_.mainCoc[c] != kUnset ? levels_.mainCoc[c] : levels_.mainCod;
    // In a tile-part, its own COD outranks the main header's COC.
    uint8_t tile = levels_.tileCoc[c];
    if (tile == kUnset) tile = levels_.tileCod != kUnset ? levels_.tileCod : main;
    const uint8_t levels = tile < main ? tile : main;
    out_.levels[c] = levels;
    if (levels < lo) lo = levels;
    if (levels > hi) hi = levels;
  }
  out_.minLevels = lo;
  out_.maxLevels = hi;
}

}  // namespace

sMainHeader::~sMainHeader() { Reset(); }

void sMainHeader::Reset() {
  QZ_FREE(levels);
  levels = nullptr;
  x0 = y0 = x1 = y1 = 0;
  tileX0 = tileY0 = tileWidth = tileHeight = tilesAcross = tilesDown = 0;
  components = layers = progression = minLevels = maxLevels = 0;
  tileLengths = progressionChanges = tileCoding = false;
}

int ParseMainHeader(const uint8_t* data, uint64_t held, bool whole, sMainHeader* out,
                    uint64_t* needed) {
  out->Reset();
  *needed = 0;
  cHeaderReader reader(data, held, whole, *out, needed);
  const int status = reader.Run();
  if (status != QZ_SUCCESS) out->Reset();
  return status;
}

}  // namespace qz
