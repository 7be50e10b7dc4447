// mainheader.h - what the headers of a codestream say can be asked of it: the image and
// tile grid, the decomposition levels of each component, the quality layers and the
// progression order. Read from the main header and the header of the first tile-part,
// without the decoder, every length checked against the bytes held.
#ifndef QZJP2_STREAM_MAINHEADER_H
#define QZJP2_STREAM_MAINHEADER_H

#include <cstdint>

namespace qz {

// Decomposition levels a coding style may give.
constexpr uint32_t kMaxDecompositionLevels = 32;

// The answer of ParseMainHeader when the headers run past the bytes held and more of the
// codestream could be had.
constexpr int kHeaderNeedsMore = 2;

// The image area, the tile grid and the components a SIZ segment gives, on the reference
// grid.
struct sSizGrid {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t tileX0 = 0, tileY0 = 0, tileWidth = 0, tileHeight = 0;
  uint32_t tilesAcross = 0, tilesDown = 0;
  uint32_t components = 0;
  uint32_t dx = 1, dy = 1;  // the largest subsampling factors of the components
  uint32_t Count() const { return tilesAcross * tilesDown; }
};

// Reads the SIZ segment at `siz` (its marker first; `held` bytes of it at hand): false when
// it is cut short or describes no image, no tile grid, or more tiles than a codestream holds.
bool ParseSizSegment(const uint8_t* siz, uint64_t held, sSizGrid* grid);

struct sMainHeader : sSizGrid {
  sMainHeader() = default;
  ~sMainHeader();
  sMainHeader(const sMainHeader&) = delete;
  sMainHeader& operator=(const sMainHeader&) = delete;

  // The main header's coding style.
  uint32_t layers = 0;
  uint32_t progression = 0;  // as coded: 0 LRCP, 1 RLCP, 2 RPCL, 3 PCRL, 4 CPRL
  // Levels per component (`components` entries, from the kernel's allocator): those of the
  // main header, lowered where the first tile-part's header gives fewer, since a reduction
  // past any tile's levels cannot be decoded.
  uint8_t* levels = nullptr;
  uint32_t minLevels = 0, maxLevels = 0;
  bool tileLengths = false;       // TLM in the main header
  bool progressionChanges = false;  // POC in the main header or the first tile-part
  bool tileCoding = false;        // COD or COC in the first tile-part's header

  void Reset();
};

// Reads the headers from the first `held` bytes of a codestream; `whole` says they are all
// of it. QZ_SUCCESS; kHeaderNeedsMore when they run past the bytes held of a codestream
// that has more (*needed then gives a length worth trying); QZF_ERR_FORMAT when the bytes
// do not start with SOC and SIZ; QZF_ERR_DECODE for a damaged or cut header;
// QZ_ERR_OUT_OF_MEMORY.
int ParseMainHeader(const uint8_t* data, uint64_t held, bool whole, sMainHeader* out,
                    uint64_t* needed);

// The image size along one axis at reduction r: ceil(end / 2^r) - ceil(start / 2^r).
inline uint32_t ReducedExtent(uint32_t start, uint32_t end, uint32_t r) {
  const uint64_t step = uint64_t(1) << r;
  return uint32_t((end + step - 1) / step - (start + step - 1) / step);
}

}  // namespace qz

#endif
