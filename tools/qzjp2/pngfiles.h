// pngfiles.h - PNG files in and out of the tool: the layers read from PNG images, and
// bitmaps and layers written as PNG images.
#ifndef QZJP2_TOOL_PNGFILES_H
#define QZJP2_TOOL_PNGFILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"

namespace qzjp2tool {

// The layers of PNG files, freed with the object (png_read.cpp).
struct sLoaded {
  std::vector<QZ_JP2_JPXLAYER> layers;
  sLoaded() = default;
  sLoaded(const sLoaded&) = delete;
  sLoaded& operator=(const sLoaded&) = delete;
  ~sLoaded();
  // One layer per file; with `split`, an alpha channel becomes the layer's opacity plane
  // (8 or 16 bits grey) and the image keeps its colours. QZ_SUCCESS, or a status with
  // `what` saying what failed.
  int Load(const std::vector<const char*>& paths, bool split, std::string* what);
  uint32_t TallestHeight() const;
};

enum class ePlane { kDefault, kImage, kOpacity, kPremultiplied };

// Writes one layer (png_write.cpp): the image (with the opacity plane as alpha where its
// colours share one), or the plane asked for. An exit status, the failure reported.
int WriteLayer(const QZ_JP2_JPXLAYER& layer, uint32_t index, ePlane plane, const char* path);

// Where layer i goes: OUT.png becomes OUT-i.png (OUT-i without the extension).
std::string LayerPath(const std::string& out, uint32_t i);

// Frees the bitmaps of the composite and the composite.
void FreeComposite(HJP2FILEFORMAT h, QZ_JP2_JPXCOMPOSITE& c);

}  // namespace qzjp2tool

#endif
