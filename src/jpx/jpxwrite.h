// jpxwrite.h - pieces shared by the JPX save and the append of frames: how one bitmap is
// described and coded, the working set of images a save writes, the checks before
// anything is written, and the JPX steps of an append.
#ifndef QZJP2_JPX_JPXWRITE_H
#define QZJP2_JPX_JPXWRITE_H

#include <cstdint>

#include "box/jp2header.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/stream.h"

namespace qz {

class cJpxFormat;
struct sSaveJob;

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

// Where the layers of a composite go: a new file, or the end of one that holds
// codestreams already.
struct sLayerTarget {
  bool append = false;
  uint32_t firstCodestream = 0;  // the number the first codestream written gets
  bool layered = true;           // the file holds layer headers
  bool registered = true;        // and they register their codestreams
  // An append to a file without layer headers adds codestreams only: their layers are
  // the codestreams themselves.
  bool LayerHeaders() const { return !append || layered; }
  // Planes there would become layers of their own; and layer headers without
  // registration pair each layer with the codestream of its number, so planes have no
  // place there either.
  bool Planes() const { return !append || (layered && registered); }
};

// The depths that are grey whatever the bitmap's order.
inline bool IsGreyDepth(int bpp) { return bpp == 12 || bpp == 16; }

// A filled slot: it owns pixels.
inline bool IsFilled(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// The checks a bitmap passes before anything is written: pixels the record describes
// (QZ_ERR_BITMAP_MISSING, QZ_ERR_BAD_PARAMETER) and, unless it is to be changed to
// another depth, a depth the header boxes describe (QZ_ERR_BAD_BITS_PER_PIXEL); each
// half alone.
int CheckSaveBitmap(const BITMAPHANDLE& bitmap, int bitsPerPixel);
int CheckSavePixels(const BITMAPHANDLE& bitmap);
int CheckSaveDepth(const BITMAPHANDLE& bitmap);
// A save asking for bitsPerPixel codes a changed copy of the bitmap (12 and 16 bits: grey).
bool ChangesDepth(const BITMAPHANDLE& bitmap, int bitsPerPixel);

// pclr and cmap of the 256 entries of an 8-bit bitmap's palette (BuildPaletteBoxes); the
// entries beyond its colour count are black.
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
  int FromComposite(const QZ_JP2_JPXCOMPOSITE& composite, int bitsPerPixel);
  // The bitmaps of a list as layers with an Image only; QZ_ERR_BITMAP_MISSING when empty.
  int FromList(HBITMAPLIST list, int bitsPerPixel);
  // One bitmap as a list of one (the caller has checked and changed it).
  int FromBitmap(const BITMAPHANDLE& bitmap);

  QZ_JP2_JPXCOMPOSITE images = {sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};

 private:
  int Allocate(uint32_t layers);
  int Take(BITMAPHANDLE& slot, const BITMAPHANDLE& source, int bitsPerPixel, uint32_t index);
  uint8_t* owned_ = nullptr;  // per slot: 1 when the slot is a changed copy of ours
};

// The JPX save of the images (already checked and changed): opens the output in the
// job's writer, builds and writes every box, closes the output. `asList` takes the list
// path, else the composite's.
int SaveJpxImages(cJpxFormat& jpx, sSaveJob& job, const char* file,
                  const QZ_JP2_JPXCOMPOSITE& images, bool asList);

// Every layer of the composite has an Image.
bool EveryLayerHasImage(const QZ_JP2_JPXCOMPOSITE& composite);

// ---- appending frames (jpxappend.cpp) ----
// What an append needs to know of the file before it touches it.
struct sAppendSurvey {
  uint32_t format = 0;       // JP2_FORMAT_JP2, JP2_FORMAT_JPX, or 0 (neither)
  uint32_t codestreams = 0;  // jp2c and ftbl boxes
  uint32_t headers = 0;      // jpch boxes, empty ones included
  uint32_t layers = 0;       // jplh boxes that are not empty
  uint32_t registered = 0;   // of those, the ones holding a creg
  bool hasHeader = false;    // a jp2h box
  cJP2HeaderBox header;      // the first jp2h: the default of codestreams without a jpch

  // The appended layers follow the file's: a reader refuses layer headers that disagree
  // on registration.
  sLayerTarget Target() const {
    return {true, codestreams, layers > 0, registered == layers};
  }
};
// The boxes of the file from the reader's position (right after ftyp) on, counted into
// the survey (format is the caller's).
int SurveyForAppend(cReaderEngine& reader, sAppendSurvey& survey);
// The files an append refuses (QZ_ERR_UNSUPPORTED_CONTENT, QZ_ERR_WRONG_FORMAT for a JP2
// file with an image), and planes the file's registration cannot take.
int CheckAppendTarget(const sAppendSurvey& survey, const QZ_JP2_JPXCOMPOSITE& composite);
// The boxes of the appended layers of a JPX file after the writer's end, held until all
// are built and then written at once.
int AppendJpxFrames(cJpxFormat& jpx, sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images,
                    sAppendSurvey& survey);

// Every plane of every layer can be registered on its image's grid: the grid fits in 16
// bits and a plane sample covers at most 255 grid points each way. QZ_SUCCESS or
// QZ_ERR_BAD_PARAMETER.
int CheckRegistration(const QZ_JP2_JPXCOMPOSITE& composite);

// The bits per pixel a save may ask for (0 keeps each bitmap's own).
bool IsSaveDepth(int bitsPerPixel);

// The arguments every save and append refuses before its output is touched, so that an
// existing file named as the output is not emptied by a call that cannot succeed: the
// format, the options record, the depth asked for, a negative quality factor.
int CheckSaveArguments(eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                       const SAVEFILEOPTION* saveOptions);

}  // namespace qz

#endif
