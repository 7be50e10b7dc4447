// jpxwindow.h - a JPX read of part of its layers: the part of each registered layer a
// request names, and the part of each codestream that those layer parts take.
#ifndef QZJP2_JPX_JPXWINDOW_H
#define QZJP2_JPX_JPXWINDOW_H

#include <cstddef>
#include <cstdint>

#include "box/jpxboxes.h"
#include "pixel/bitmapproc.h"
#include "stream/decoderequest.h"

namespace qz {

// The most reductions any codestream allows; a request for more is refused at once.
constexpr uint32_t kMaxReduce = 32;

// Where a codestream's image lies on its reference grid: [x0, x1) x [y0, y1).
struct sCodestreamGrid {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// The bytes of a codestream's start that hold its grid.
constexpr size_t kGridBytes = 24;
// The grid from a codestream's first `held` bytes; false when they are not a codestream's
// start or name an empty image.
bool ReadCodestreamGrid(const uint8_t* head, uint64_t held, sCodestreamGrid* grid);

// The part of a layer of width XS and height YS that window w names, at its reduction
// (no region: the whole layer). QZ_SUCCESS; QZ_ERR_BAD_PARAMETER for an empty region;
// QZF_ERR_REGION for one outside the layer or with no pixel at the reduction;
// QZF_ERR_REDUCE beyond any codestream's reductions.
int LayerPartOf(const sDecodeWindow& w, uint32_t XS, uint32_t YS, sLayerPart* part);

// The part of a codestream with grid g that the layer parts take through the registration
// entries naming it (each with the part of its layer, at reduction r): `held` gets where
// the part lies and the whole size at r, *window the region to decode (the whole image
// when the part is all of it). A codestream that its layers take no sample from still
// gives its first sample: the layer needs its components.
struct sNamedEntry {
  const sRegistration* entry;
  const sLayerPart* layer;
};
void PlanCodestreamPart(const sCodestreamGrid& g, uint32_t r, const sNamedEntry* entries,
                        uint32_t count, sCodestreamPart* held, sDecodeWindow* window);

}  // namespace qz

#endif
