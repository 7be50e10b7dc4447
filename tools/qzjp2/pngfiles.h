// pngfiles.h - image files in and out of the tool: the layers read from PNG images, and
// bitmaps and layers written as PNG, PGM, PPM or PAM images.
#ifndef QZJP2_TOOL_PNGFILES_H
#define QZJP2_TOOL_PNGFILES_H

#include <cstdint>
#include <cstdio>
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

enum class eFormat { kPng, kPgm, kPpm, kPam };

// zlib level 2 with the Average filter on every row: on photographs it writes in about a
// quarter of the time of zlib's default level with libpng's adaptive filters (which is
// several times the decode's own time), for files about 12% larger. Level 3 gains 4% more
// for a fifth more time; choosing filters per row costs half as much again for under 1%.
constexpr int kDefaultPngLevel = 2;

// How images are written: the format and, for PNG, the zlib level (0-9).
struct sOutput {
  eFormat format = eFormat::kPng;
  int pngLevel = kDefaultPngLevel;
};

// The format named by `name` (png, pgm, ppm, pam) or by the extension of `path`, any case.
bool FormatNamed(const char* name, eFormat* format);
bool FormatOfPath(const char* path, eFormat* format);

// Writes one layer to `path` ("-": standard output): the image (with the opacity plane as
// alpha where its colours share one and the format holds alpha), or the plane asked for.
// An exit status, the failure reported.
int WriteLayer(const QZ_JP2_JPXLAYER& layer, uint32_t index, ePlane plane, const sOutput& output,
               const char* path);

// ---- under WriteLayer ----

// What an image holds, as the writers take it.
struct sImageForm {
  int colours = 1;      // 1 grey, 3 colour (a palette gives colour)
  int colourBits = 8;   // significant bits of each colour
  bool fourth = false;  // a fourth channel of its own (32 and 64 bits), its alpha
  bool alpha = false;   // a fourth channel or an opacity plane
  int alphaBits = 8;
};
// The form of `image` with the opacity plane `plane` (may be null) as its alpha; false for
// an image the writers cannot take.
bool FormOf(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, sImageForm* form);

// Whether every colour of the image takes the same opacity from the plane.
bool SharedOpacity(const BITMAPHANDLE& image, const BITMAPHANDLE& plane);

// The writers: `plane` null or an opacity plane every colour shares. A status:
// QZ_ERR_WRITE_FAILED when writing fails, QZ_ERR_BAD_PARAMETER for a form they cannot take.
int WritePng(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, int level, FILE* out);
// PGM and PPM leave the alpha out; PAM keeps it.
int WritePnm(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, const sImageForm& form,
             eFormat format, FILE* out);

// Where layer i goes: OUT.png becomes OUT-i.png (OUT-i without the extension).
std::string LayerPath(const std::string& out, uint32_t i);

// Frees the bitmaps of the composite and the composite.
void FreeComposite(HJP2FILEFORMAT h, QZ_JP2_JPXCOMPOSITE& c);

}  // namespace qzjp2tool

#endif
