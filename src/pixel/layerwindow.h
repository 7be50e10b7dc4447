// layerwindow.h - a part of a registered JPX layer at a reduction: which samples of each
// codestream it takes, so that a read of the part gives the crop of the whole read.
//
// At reduction r the layer grid shrinks as a codestream's does (ceil(x / 2^r)), and layer
// pixel g takes codestream sample (offset + g * 2^r) / (step * 2^r) of the codestream at
// that reduction: the registration's full-resolution placement, seen at the lower
// resolution. Past the codestream's last sample the layer repeats the last sample read
// (the whole read's placement), which a part must reproduce without the rest.
#ifndef QZJP2_PIXEL_LAYERWINDOW_H
#define QZJP2_PIXEL_LAYERWINDOW_H

#include <algorithm>
#include <cstdint>

#include "box/jp2header.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// ceil(v / 2^r), the size or position v of the full grid at reduction r.
inline uint64_t ReducedExtent(uint64_t v, uint32_t r) {
  if (r >= 63) return v ? 1 : 0;
  return (v + (uint64_t(1) << r) - 1) >> r;
}

// One direction of a codestream's registration on its layer, at reduction `reduce`.
struct sRegisteredAxis {
  uint64_t offset = 0;   // XO (YO)
  uint64_t step = 1;     // XR (YR); 0 is taken as 1
  uint32_t reduce = 0;
  uint64_t layer = 0;    // layer pixels at the reduction
  uint64_t samples = 0;  // codestream samples at the reduction

  uint64_t SampleOf(uint64_t g) const {
    const unsigned __int128 at = (unsigned __int128)offset + ((unsigned __int128)g << reduce);
    return uint64_t(at / ((unsigned __int128)Step() << reduce));
  }
  // Layer pixels [0, Reach()) each take a sample of their own; the rest repeat the last.
  uint64_t Reach() const {
    const unsigned __int128 span = ((unsigned __int128)samples * Step()) << reduce;
    if (span <= offset) return 0;
    const unsigned __int128 m = span - offset;
    const unsigned __int128 unit = (unsigned __int128)1 << reduce;
    return uint64_t(std::min<unsigned __int128>(layer, (m + unit - 1) / unit));
  }
  uint64_t Step() const { return step ? step : 1; }
};

// Codestream samples [first, end) at the reduction; empty when end <= first.
struct sSampleSpan {
  uint64_t first = 0, end = 0;
  bool Empty() const { return end <= first; }
  void Add(uint64_t s) {
    if (Empty()) {
      first = s;
      end = s + 1;
    } else {
      first = std::min(first, s);
      end = std::max(end, s + 1);
    }
  }
  void Add(const sSampleSpan& o) {
    if (o.Empty()) return;
    Add(o.first);
    Add(o.end - 1);
  }
};

// The samples that layer pixels [a, b) x [c, d) (at the reduction) take from a codestream
// registered by x and y: rows below its reach repeat the last sample of the last row it
// reaches. Empty in both directions when the codestream reaches no layer pixel.
inline void SamplesTaken(const sRegisteredAxis& x, const sRegisteredAxis& y, uint64_t a,
                         uint64_t b, uint64_t c, uint64_t d, sSampleSpan* cols,
                         sSampleSpan* rows) {
  *cols = sSampleSpan();
  *rows = sSampleSpan();
  const uint64_t xr = x.Reach(), yr = y.Reach();
  if (xr == 0 || yr == 0 || a >= b || c >= d) return;
  rows->Add(y.SampleOf(std::min(c, yr - 1)));
  rows->Add(y.SampleOf(std::min(d - 1, yr - 1)));
  if (c < yr) {
    cols->Add(x.SampleOf(std::min(a, xr - 1)));
    cols->Add(x.SampleOf(std::min(b - 1, xr - 1)));
  }
  if (d > yr) cols->Add(x.SampleOf(xr - 1));
}

// The image header of a decoded part: the header's components and depths over the part's
// own size, so that the part converts as the whole does and is never padded to its size.
inline void PartHeaderOf(const cImageHeaderBox& ihdr, const BITMAPHANDLE& part,
                         cImageHeaderBox* out) {
  out->bPresent = ihdr.bPresent;
  out->uWidth = part.Width > 0 ? uint32_t(part.Width) : 0;
  out->uHeight = part.Height > 0 ? uint32_t(part.Height) : 0;
  out->NC = ihdr.NC;
  out->BPC = ihdr.BPC;
  out->C = ihdr.C;
  out->UnkC = ihdr.UnkC;
  out->IPR = ihdr.IPR;
}

}  // namespace qz

#endif
