/*
 * Turns a requested window of a layer into the smallest rectangle of each codestream that has to
 * be decoded for it. LayerPartOf scales the request to the reduced layer, and PlanCodestreamPart
 * carries such parts through the registration entries into codestream samples, then back to
 * full-resolution grid units for the decoder. The grid it needs has the form that
 * ReadCodestreamGrid takes from a codestream's first bytes. Nothing is kept between calls; results
 * go out through the pointer arguments.
 */
#include "jpx/jpxwindow.h"

#include <algorithm>

#include "pixel/layerwindow.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One direction of the region to decode: samples [first, end) at reduction r of an image
// over [lo, hi) of the grid. The region starts on the grid point where sample `first`
// begins, so that the decoder's ceil(x / 2^r) gives back exactly those samples.
void RegionAlong(uint64_t lo, uint64_t hi, uint32_t r, uint64_t first, uint64_t end,
                 uint32_t* at, uint32_t* size) {
  // With lo = 5, hi = 21, r = 2, the origin is 2; samples [1, 3) give start 12 and stop 20, so *at
  // = 7 and *size = 8.
  const uint64_t origin = ReducedExtent(lo, r);
  const uint64_t start = (first + origin) << r;
  // The last sample may cover a cut-off cell, so the stop is held to the image's edge.
  const uint64_t stop = std::min((end + origin) << r, hi);
  *at = uint32_t(start - lo);
  *size = uint32_t(stop - start);
}

}  // namespace

bool ReadCodestreamGrid(const uint8_t* head, uint64_t held, sCodestreamGrid* grid) {
  if (!head || held < kGridBytes) return false;
  // The SOC marker must be followed directly by SIZ, which puts the four big-endian grid fields at
  // fixed offsets 8 to 23.
  if (head[0] != 0xFF || head[1] != 0x4F || head[2] != 0xFF || head[3] != 0x51) return false;
  grid->x1 = Be32(head + 8);
  grid->y1 = Be32(head + 12);
  grid->x0 = Be32(head + 16);
  grid->y0 = Be32(head + 20);
  return grid->x0 < grid->x1 && grid->y0 < grid->y1;
}

int LayerPartOf(const sDecodeWindow& w, uint32_t XS, uint32_t YS, sLayerPart* part) {
  if (w.reduce > kMaxReduce) return QZF_ERR_REDUCE;
  *part = sLayerPart();
  part->reduce = w.reduce;
  part->layerWidth = uint32_t(ReducedExtent(XS, w.reduce));
  part->layerHeight = uint32_t(ReducedExtent(YS, w.reduce));
  if (!w.region) {
    part->width = part->layerWidth;
    part->height = part->layerHeight;
    return QZ_SUCCESS;
  }
  if (w.width == 0 || w.height == 0) return QZ_ERR_BAD_PARAMETER;
  if (w.x >= XS || w.y >= YS) return QZF_ERR_REGION;
  // Both edges round up: x = 5, width = 2 at reduce 3 gives [1, 1), which is refused below.
  const uint64_t x0 = ReducedExtent(w.x, w.reduce), y0 = ReducedExtent(w.y, w.reduce);
  // The sum is taken in 64 bits so that a large width cannot wrap before it is clipped to the
  // layer.
  const uint64_t x1 = ReducedExtent(std::min<uint64_t>(uint64_t(w.x) + w.width, XS), w.reduce);
  const uint64_t y1 = ReducedExtent(std::min<uint64_t>(uint64_t(w.y) + w.height, YS), w.reduce);
  // A region between two samples of the reduced grid holds none.
  if (x1 <= x0 || y1 <= y0) return QZF_ERR_REGION;
  part->x = uint32_t(x0);
  part->y = uint32_t(y0);
  part->width = uint32_t(x1 - x0);
  part->height = uint32_t(y1 - y0);
  return QZ_SUCCESS;
}

void PlanCodestreamPart(const sCodestreamGrid& g, uint32_t r, const sNamedEntry* entries,
                        uint32_t count, sCodestreamPart* held, sDecodeWindow* window) {
  const uint64_t W = ReducedExtent(g.x1, r) - ReducedExtent(g.x0, r);
  const uint64_t H = ReducedExtent(g.y1, r) - ReducedExtent(g.y0, r);
  sSampleSpan cols, rows;
  for (uint32_t i = 0; i < count; ++i) {
    const sRegistration& e = *entries[i].entry;
    const sLayerPart& l = *entries[i].layer;
    sRegisteredAxis ax, ay;
    ax.offset = e.XO;
    ax.step = e.XR;
    ax.reduce = r;
    ax.layer = l.layerWidth;
    ax.samples = W;
    ay.offset = e.YO;
    ay.step = e.YR;
    ay.reduce = r;
    ay.layer = l.layerHeight;
    ay.samples = H;
    sSampleSpan c, w;
    SamplesTaken(ax, ay, l.x, uint64_t(l.x) + l.width, l.y, uint64_t(l.y) + l.height, &c, &w);
    // An entry that misses in one direction takes no samples, so its span in the other must not
    // widen the result.
    if (c.Empty() || w.Empty()) continue;
    cols.Add(c);
    rows.Add(w);
  }
  if (cols.Empty() || rows.Empty()) {
    cols = sSampleSpan();
    rows = sSampleSpan();
    cols.Add(0);
    rows.Add(0);
  }
  held->firstX = uint32_t(cols.first);
  held->firstY = uint32_t(rows.first);
  held->heldWidth = uint32_t(std::min<uint64_t>(cols.end, W) - cols.first);
  held->heldHeight = uint32_t(std::min<uint64_t>(rows.end, H) - rows.first);
  held->width = uint32_t(W);
  held->height = uint32_t(H);
  window->reduce = r;
  // Span ends may pass W or H, hence >= here and the clamps above.
  window->region = !(cols.first == 0 && cols.end >= W && rows.first == 0 && rows.end >= H);
  if (!window->region) {
    window->x = window->y = window->width = window->height = 0;
    return;
  }
  RegionAlong(g.x0, g.x1, r, cols.first, cols.end, &window->x, &window->width);
  RegionAlong(g.y0, g.y1, r, rows.first, rows.end, &window->y, &window->height);
}

}  // namespace qz
