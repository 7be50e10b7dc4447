// filelib_window.h - which part of a codestream a load decodes: the request of the load
// options, and the decoder's area on the reference grid that holds that part.
#ifndef QZJP2_PLATFORM_FILELIB_WINDOW_H
#define QZJP2_PLATFORM_FILELIB_WINDOW_H

#include <cstdint>

#include "qzjp2/qzkernel.h"

namespace qz {
namespace filelib {

// The most components a request may name (a codestream has at most this many).
constexpr uint32_t kMaxRequestComponents = 16384;

// Which part of a codestream to decode: the load options' decode request, or the part of a
// JPX layer's request that falls on one of its codestreams.
struct sWindow {
  uint32_t reduce = 0;
  uint32_t layers = 0;  // quality layers; 0: all
  bool region = false;  // x, y, width, height: full-resolution image coordinates
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t componentCount = 0;  // components asked for, in their order; 0: the image's own
  const uint32_t* components = nullptr;
  // Whether anything short of the whole image at full resolution is asked for.
  bool Partial() const { return reduce != 0 || region || layers != 0 || componentCount != 0; }
};

// The request of the load options when their size covers it, over this thread's reduction
// and layers (the request's values win when nonzero). QZ_ERR_BAD_PARAMETER for a request
// that no image could answer: an empty region, or a component list that is missing or
// longer than any codestream's.
int WindowOf(const LOADFILEOPTION* options, int32_t threadReduce, int32_t threadLayers, sWindow& out);

// Samples of a component of subsampling factor f at reduction r over [lo, hi) of the
// reference grid. With lo the image's start and hi an area's, it is the index in the whole
// component of the first sample that a decode of that area gives.
inline uint64_t SamplesOver(uint64_t lo, uint64_t hi, uint64_t f, uint32_t r) {
  const uint64_t step = f << r;
  return (hi + step - 1) / step - (lo + step - 1) / step;
}

// One direction of a window. The image covers [lo, hi) of the reference grid.
struct sAxisPlan {
  uint32_t first = 0;  // the part's first sample in the whole image at the reduction
  uint32_t count = 0;  // and its samples
  uint64_t areaLo = 0, areaHi = 0;  // the area of the reference grid the decoder must give
};

// Plans the part [at, at + size) of the image (size clipped at its edge; region false:
// all of it) at reduction r for components of subsampling factors f[0..n). The area holds,
// for each component, every sample that the part's pixels take from it when the whole
// image is placed on its grid by replication. QZF_ERR_REGION when the part lies outside
// the image or has no sample at the reduction; QZF_ERR_REDUCE when the whole image has none.
int PlanAxis(uint64_t lo, uint64_t hi, bool region, uint64_t at, uint64_t size, uint32_t r, const uint32_t* f,
             uint32_t n, sAxisPlan& out);

}  // namespace filelib
}  // namespace qz

#endif
