// jpxwrite.h - pieces shared by the JPX save and the append of frames: how one bitmap is
// described and coded, and the working set of images a save writes.
#ifndef QZJP2_JPX_JPXWRITE_H
#define QZJP2_JPX_JPXWRITE_H

#include <cstdint>

#include "box/jp2header.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/stream.h"

namespace qz {

class cJp2FileFormat;

// How one bitmap becomes a codestream and the header boxes that describe it. The header
// must describe what the encoder codes: an 8-bit bitmap with a colour palette is coded as
// its indices (lossless) or expanded to its colours (lossy, where indices would be
// meaningless); one with no palette or the grey ramp is coded as grey levels.
struct sSlotForm {
  uint32_t headerBpp;  // the form ihdr and colr are built for: 8, 12, 16, 24, 32, 48, 64
  bool isSigned;       // signed grey samples
  bool palette;        // indices: pclr and cmap from the bitmap's palette
  bool expand;         // the encoder codes the palette's colours
  uint32_t enumCS;     // kEnumSRGB or kEnumGreyscale
  uint32_t channels;   // channels after the palette: 1, 3 or 4
  bool alpha;          // the fourth channel is opacity
};
sSlotForm SlotForm(const BITMAPHANDLE& bitmap, bool lossy);
// An opacity plane is coded losslessly, and one of 8 bits through a palette (its own, or
// the grey ramp): its three palette channels give each colour its opacity, where a single
// channel could only be the whole image's, which a reader takes as the image's alpha.
sSlotForm PlaneForm(const BITMAPHANDLE& plane);

// A filled slot: it owns pixels.
inline bool IsFilled(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// The checks a bitmap passes before anything is written: pixels the record describes
// (QZ_ERR_BITMAP_MISSING, QZ_ERR_BAD_PARAMETER) and, unless it is to be changed to
// another depth, a depth the header boxes describe (QZ_ERR_BAD_BITS_PER_PIXEL).
int CheckSaveBitmap(const BITMAPHANDLE& bitmap, int bitsPerPixel);

// pclr (three 8-bit columns) and cmap (component 0 through each column) of an 8-bit
// bitmap's palette; entries it lacks are black. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY (both cleared).
int BuildPaletteBoxesOf(const BITMAPHANDLE& bitmap, cPaletteBox& pclr, cComponentMappingBox& cmap);

// The images of one save or append: a composite whose slots are the caller's bitmaps
// (records copied, pixels shared) or copies changed to the requested depth, owned here.
class cJpxWorkingSet {
 public:
  cJpxWorkingSet() = default;
  ~cJpxWorkingSet();
  cJpxWorkingSet(const cJpxWorkingSet&) = delete;
  cJpxWorkingSet& operator=(const cJpxWorkingSet&) = delete;

  // Each filled slot checked (CheckSaveBitmap) and, with bitsPerPixel above 0, changed
  // to it where it differs (12 and 16 bits: to grey). Every layer must have an Image.
  int FromComposite(const QZ_JP2_JPXCOMPOSITE& composite, int bitsPerPixel, int quality);
  // The bitmaps of a list as layers with an Image only; QZ_ERR_BITMAP_MISSING when empty.
  int FromList(HBITMAPLIST list, int bitsPerPixel, int quality);
  // One bitmap as a list of one (the caller has checked and changed it).
  int FromBitmap(const BITMAPHANDLE& bitmap);

  QZ_JP2_JPXCOMPOSITE images = {sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};

 private:
  int Allocate(uint32_t layers);
  int Take(BITMAPHANDLE& slot, const BITMAPHANDLE& source, int bitsPerPixel, int quality,
           uint32_t index);
  uint8_t* owned_ = nullptr;  // per slot: 1 when the slot is a changed copy of ours
};

// The JPX save of the images (already checked and changed): opens the output, builds and
// writes every box, closes the output. `asList` takes the list path, else the composite's.
int SaveJpxImages(cJp2FileFormat& engine, const char* file, const QZ_JP2_JPXCOMPOSITE& images,
                  bool asList, int quality, const SAVEFILEOPTION* saveOptions,
                  QZ_SAVECALLBACK callback, void* user);

// Every plane of every layer can be registered on its image's grid: the grid fits in 16
// bits and a plane sample covers at most 255 grid points each way. QZ_SUCCESS or QZ_ERR_BAD_PARAMETER.
int CheckRegistration(const QZ_JP2_JPXCOMPOSITE& composite);

// The bits per pixel a save may ask for (0 keeps each bitmap's own).
bool IsSaveDepth(int bitsPerPixel);

}  // namespace qz

#endif
