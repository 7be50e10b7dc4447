// tileindex.h - what a handle keeps of the codestreams it decoded parts of, so that the
// next window of the same file decodes only the tiles it touches.
#ifndef QZJP2_STREAM_TILEINDEX_H
#define QZJP2_STREAM_TILEINDEX_H

#include <cstdint>

#include "stream/decoderequest.h"
#include "stream/mainheader.h"

namespace qz {

// One tile-part: where it lies, from the codestream's first byte, and its tile.
struct sTilePart {
  uint64_t offset;
  uint64_t length;
  uint32_t tile;
};

// A codestream's tile-part index: its main header as a decoder of some of its tiles needs
// it, its tile grid and every tile-part in codestream order. Every length in the
// codestream is checked against the codestream's own length before it is used.
class cTileIndex {
 public:
  cTileIndex() = default;
  virtual ~cTileIndex();
  cTileIndex(const cTileIndex&) = delete;
  cTileIndex& operator=(const cTileIndex&) = delete;

  // Indexes bytes [start, start + length) of the open input fd (through this thread's file
  // I/O; kWindowToEnd for a codestream that runs to the end). The tile-parts come from
  // the TLM markers when useTlm is set and they add up to the codestream, otherwise from
  // a walk over the SOT markers. QZ_SUCCESS; QZ_ERR_INVALID_DATA for a codestream that
  // cannot be indexed, QZ_ERR_READ_FAILED or the out-of-memory code. A failure leaves the
  // index empty.
  int Build(int fd, uint64_t start, uint64_t length, bool useTlm = true);
  void Reset();

  const sSizGrid& grid() const { return grid_; }
  // SOC, SIZ and the other main header segments except TLM and PLM, which would describe
  // tile-parts left out of a part of the codestream.
  const uint8_t* header() const { return header_; }
  uint64_t headerLength() const { return headerLength_; }
  // PPM packet headers cover every tile: no part can be cut from such a codestream.
  bool hasPpm() const { return ppm_; }
  const sTilePart* parts() const { return parts_; }
  uint32_t partCount() const { return partCount_; }
  bool fromTlm() const { return fromTlm_; }
  uint64_t length() const { return length_; }  // of the codestream
  bool built() const { return header_ != nullptr; }

 private:
  int BuildHeader(int fd, uint64_t start, bool useTlm, uint64_t* firstTilePart);
  int AppendHeader(const uint8_t* bytes, uint64_t n);
  int AppendPart(uint64_t offset, uint64_t length, uint32_t tile);
  int ReadTlm(const uint8_t* segment, uint64_t n);
  bool PartsFromTlm(int fd, uint64_t start, uint64_t firstTilePart);
  int PartsFromWalk(int fd, uint64_t start, uint64_t firstTilePart);

  sSizGrid grid_;
  uint8_t* header_ = nullptr;
  uint64_t headerLength_ = 0;
  uint64_t headerCapacity_ = 0;
  bool ppm_ = false;
  sTilePart* parts_ = nullptr;
  uint32_t partCount_ = 0;
  uint32_t partCapacity_ = 0;
  bool fromTlm_ = false;
  uint64_t length_ = 0;
  // The TLM entries while the header is read: (tile, length) pairs.
  uint64_t* tlm_ = nullptr;
  uint32_t tlmCount_ = 0;
  uint32_t tlmCapacity_ = 0;
  uint32_t tlmSegments_ = 0;
  bool tlmBroken_ = false;
  bool tlmImplicitTiles_ = false;
};

// Which file a codestream lies in, as the file system tells it.
struct sFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // ns since the epoch
};

// The indexes of the codestreams a handle read parts of, a few, the least recently used
// going first, and the buffer the codestream of a window is built in. Keyed by the file's
// identity and the codestream's place in it: a file whose size or modification time has
// changed loses its entries and is indexed again.
class cCodestreamCache {
 public:
  static constexpr uint32_t kEntries = 4;
  // A larger buffer goes when its window is decoded.
  static constexpr uint64_t kKeptBuffer = uint64_t(64) << 20;

  cCodestreamCache() = default;
  virtual ~cCodestreamCache();
  cCodestreamCache(const cCodestreamCache&) = delete;
  cCodestreamCache& operator=(const cCodestreamCache&) = delete;

  // The index of [start, start + length) of the file `id`, open as fd: the one kept, or one
  // built now (null when the codestream cannot be indexed).
  cTileIndex* Find(const sFileIdentity& id, int fd, uint64_t start, uint64_t length);
  // Forgets an index that the codestream turned out not to match.
  void Drop(const cTileIndex* index);
  void Clear();
  uint32_t Count() const;

  // A block of at least n bytes, kept for the next window; null when memory is short.
  uint8_t* Buffer(uint64_t n);
  // Lets a buffer larger than kKeptBuffer go.
  void Trim();

 private:
  struct sEntry {
    sFileIdentity id;
    uint64_t start = 0, length = 0;
    uint64_t used = 0;  // when last found; 0: a free slot
    cTileIndex index;
  };
  sEntry entries_[kEntries];
  uint64_t clock_ = 0;
  uint8_t* buffer_ = nullptr;
  uint64_t bufferCapacity_ = 0;
};

// The identity of the plain file behind fd; false for an input this thread's file I/O
// redirects (a memory file), which has none.
bool IdentityOf(int fd, sFileIdentity* id);

// The first and one-past-last tile column and row a window touches (the whole grid without
// a region); false when its region lies outside the image or is empty.
bool TouchedTiles(const sSizGrid& grid, const sDecodeWindow& window, uint32_t* c0, uint32_t* c1,
                  uint32_t* r0, uint32_t* r1);

// The codestream a window decodes from: the index's main header, the tile-parts of the
// tiles the window touches in codestream order, EOC.
class cWindowCodestream {
 public:
  enum class eRead { kRead, kMismatch, kFailed };

  // Which tiles the window touches; false when the index gains it nothing (one tile, PPM
  // packet headers, a region outside the image, every tile touched, a codestream too
  // large to hold).
  bool Plan(const cTileIndex& index, const sDecodeWindow& window);
  uint64_t size() const { return size_; }
  bool Touches(uint32_t tile) const { return marks_[tile] != 0; }
  // Reads it from the codestream at `start` of fd into out (size() bytes). kMismatch when a
  // tile-part does not begin with the SOT the index expects, kFailed when a read fails.
  eRead Read(const cTileIndex& index, int fd, uint64_t start, uint8_t* out) const;

 private:
  uint8_t marks_[65535];
  uint64_t size_ = 0;
};

// Decodes the window of `request` from the codestream held by bytes [start, start + length)
// of `fd` through the codestream's tile-part index, when that is the faster way (a tiled
// codestream of which the window touches only some tiles); answers false, leaving *status
// alone, when the plain decode should run. The index comes from request.cache when it
// has one, else it is built for this call.
bool DecodeThroughIndex(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                        BITMAPHANDLE* image, int* status);
// The windows this thread has decoded through an index: what tests and measurements count.
uint64_t WindowsThroughIndex();

}  // namespace qz

#endif
