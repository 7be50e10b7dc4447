#include "platform/filelib_window.h"

#include <algorithm>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

namespace qz {
namespace filelib {

int WindowOf(const LOADFILEOPTION* options, int32_t threadReduce, int32_t threadLayers, sWindow& out) {
  out = sWindow{};
  out.reduce = uint32_t(std::max(threadReduce, 0));
  out.layers = uint32_t(std::max(threadLayers, 0));
  if (!options || options->uStructSize < sizeof(LOADFILEOPTION)) return QZ_SUCCESS;
  if (options->Reduce != 0) out.reduce = options->Reduce;
  if (options->QualityLayers != 0) out.layers = options->QualityLayers;
  if (options->Flags & QZK_LOADOPT_REGION) {
    if (options->RegionWidth == 0 || options->RegionHeight == 0) return QZ_ERR_BAD_PARAMETER;
    out.region = true;
    out.x = options->RegionX;
    out.y = options->RegionY;
    out.width = options->RegionWidth;
    out.height = options->RegionHeight;
  }
  if (options->ComponentCount != 0) {
    if (!options->pComponents || options->ComponentCount > kMaxRequestComponents) return QZ_ERR_BAD_PARAMETER;
    out.componentCount = options->ComponentCount;
    out.components = options->pComponents;
  }
  return QZ_SUCCESS;
}

int PlanAxis(uint64_t lo, uint64_t hi, bool region, uint64_t at, uint64_t size, uint32_t r, const uint32_t* f,
             uint32_t n, sAxisPlan& out) {
  const uint64_t extent = hi - lo;
  if (!region) {
    at = 0;
    size = extent;
  } else {
    if (at >= extent) return QZF_ERR_REGION;
    size = std::min(size, extent - at);
  }
  const uint64_t first = SamplesOver(lo, lo + at, 1, r);
  const uint64_t end = SamplesOver(lo, lo + at + size, 1, r);
  // A region narrower than one sample at the reduction, between two of them, has none; so
  // has an image one sample wide with an odd offset, reduced.
  if (end <= first) return region ? QZF_ERR_REGION : QZF_ERR_REDUCE;
  out.first = uint32_t(first);
  out.count = uint32_t(end - first);
  out.areaLo = lo + at;
  out.areaHi = lo + at + size;
  if (!region) return QZ_SUCCESS;
  // A subsampled component's samples reach past the part: pixel x takes sample x / f of
  // the whole component (the last one beyond its end), so the area grows to hold those.
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t step = uint64_t(f[c]) << r;
    const uint64_t whole = SamplesOver(lo, hi, f[c], r);
    if (whole == 0) continue;
    const uint64_t origin = (lo + step - 1) / step;
    const uint64_t kmin = std::min(first / f[c], whole - 1);
    const uint64_t kmax = std::min((end - 1) / f[c], whole - 1);
    out.areaLo = std::min(out.areaLo, (origin + kmin) * step);
    out.areaHi = std::max(out.areaHi, (origin + kmax) * step + 1);
  }
  out.areaLo = std::max(out.areaLo, lo);
  out.areaHi = std::min(out.areaHi, hi);
  return QZ_SUCCESS;
}

}  // namespace filelib
}  // namespace qz
