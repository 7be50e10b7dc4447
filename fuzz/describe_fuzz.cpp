// Qz_Jp2GetCodestreamInfoMemory on arbitrary files, for each codestream the file information
// lists (the first 8). A description is the same twice, holds together (sizes that halve
// down to the levels, a grid that covers the image, per-component levels within the
// smallest and largest) and costs no more memory than the file information does.
#include "api_support.h"

namespace {

bool SameDescription(const QZ_JP2_CODESTREAMINFO& a, const QZ_JP2_CODESTREAMINFO& b) {
  if (std::memcmp(&a.uWidth, &b.uWidth,
                  offsetof(QZ_JP2_CODESTREAMINFO, pComponentLevels) -
                      offsetof(QZ_JP2_CODESTREAMINFO, uWidth)) != 0)
    return false;
  if (a.uLayers != b.uLayers || a.uProgression != b.uProgression || a.uFlags != b.uFlags ||
      std::memcmp(a.uReducedWidth, b.uReducedWidth, sizeof a.uReducedWidth) != 0 ||
      std::memcmp(a.uReducedHeight, b.uReducedHeight, sizeof a.uReducedHeight) != 0)
    return false;
  if (!a.pComponentLevels != !b.pComponentLevels) return false;
  return !a.pComponentLevels || std::memcmp(a.pComponentLevels, b.pComponentLevels,
                                            sizeof(uint32_t) * a.uComponentCount) == 0;
}

void CheckDescription(const QZ_JP2_CODESTREAMINFO& c) {
  if (c.uWidth == 0 || c.uHeight == 0 || c.uComponentCount == 0 || c.uComponentCount > 16384)
    qzf::Fail("an empty image or a component count out of range", long(c.uWidth),
              long(c.uComponentCount));
  if (c.uLevels > c.uMaxLevels || c.uMaxLevels > QZ_JP2_MAX_LEVELS)
    qzf::Fail("levels out of order", long(c.uLevels), long(c.uMaxLevels));
  if (c.uProgression > QZ_JP2_PROGRESSION_CPRL || c.uLayers == 0)
    qzf::Fail("progression or layers out of range", long(c.uProgression), long(c.uLayers));
  if (uint64_t(c.uTilesAcross) * c.uTilesDown != c.uTileCount || c.uTileCount == 0 ||
      c.uTileCount > 65535)
    qzf::Fail("a tile grid that does not add up", long(c.uTileCount));
  // The grid covers the image from its first sample to its last.
  if (c.uTileX0 > c.uX0 || uint64_t(c.uTileX0) + uint64_t(c.uTileWidth) * c.uTilesAcross <
                               uint64_t(c.uX0) + c.uWidth)
    qzf::Fail("tiles that miss the image", long(c.uTileX0), long(c.uTilesAcross));
  if (c.uReducedWidth[0] != c.uWidth || c.uReducedHeight[0] != c.uHeight)
    qzf::Fail("the size at reduction 0 is not the image's");
  for (uint32_t r = 1; r <= QZ_JP2_MAX_LEVELS; ++r) {
    const uint32_t w = c.uReducedWidth[r], h = c.uReducedHeight[r];
    if (r > c.uLevels) {
      if (w || h) qzf::Fail("a size past the levels", long(r));
      continue;
    }
    const uint32_t pw = c.uReducedWidth[r - 1], ph = c.uReducedHeight[r - 1];
    // Halving, rounded either way by the offset (a narrow image at an odd offset may
    // vanish).
    if (w > pw / 2 + 1 || h > ph / 2 + 1 || w + 1 < pw / 2 || h + 1 < ph / 2)
      qzf::Fail("a reduced size that does not halve", long(r), long(w));
  }
  if ((c.pComponentLevels != nullptr) != (c.uLevels != c.uMaxLevels))
    qzf::Fail("component levels given when they agree, or missing when they differ");
  for (uint32_t k = 0; c.pComponentLevels && k < c.uComponentCount; ++k)
    if (c.pComponentLevels[k] < c.uLevels || c.pComponentLevels[k] > c.uMaxLevels)
      qzf::Fail("a component's levels outside the smallest and largest", long(k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("Qz_Jp2GetCodestreamInfoMemory");
  qzf::Handle h;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  const int st = Qz_Jp2GetFileInfoMemory(h.get(), data, size, &info);
  const uint32_t count = st == 1 ? info.Codestreams.uCount : 0;
  Qz_Jp2FreeFileInfo(h.get(), &info);
  // One past the last is refused, like any number the file lacks.
  for (uint32_t k = 0; k <= count && k < 8; ++k) {
    qzf::PeakBound peak(size);
    QZ_JP2_CODESTREAMINFO first{}, second{};
    first.uStructSize = second.uStructSize = sizeof first;
    const int s1 = Qz_Jp2GetCodestreamInfoMemory(h.get(), data, size, k, &first);
    const int s2 = Qz_Jp2GetCodestreamInfoMemory(h.get(), data, size, k, &second);
    peak.Check("Qz_Jp2GetCodestreamInfoMemory");
    if (s1 != s2) qzf::Fail("the same codestream described twice gives two statuses", s1, s2);
    if (k == count && s1 != QZ_ERR_BAD_PARAMETER && count > 0)
      qzf::Fail("a codestream number the file lacks is not refused", long(k), s1);
    if (s1 == 1) {
      CheckDescription(first);
      if (!SameDescription(first, second)) qzf::Fail("two descriptions of one codestream differ");
    } else if (first.pComponentLevels || first.uWidth) {
      qzf::Fail("a failed description leaves fields set", s1);
    }
    if (Qz_Jp2FreeCodestreamInfo(h.get(), &first) != 1) qzf::Fail("Qz_Jp2FreeCodestreamInfo");
    if (Qz_Jp2FreeCodestreamInfo(h.get(), &second) != 1) qzf::Fail("Qz_Jp2FreeCodestreamInfo");
  }
  return 0;
}
