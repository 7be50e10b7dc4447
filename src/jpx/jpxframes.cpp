// jpxframes.cpp - reading chosen frames of a JPX file: the walk keeps only the header
// boxes and decodes only the codestreams those frames use, then only those layers are
// built, in the order asked for.
#include "jpx/jpxformat.h"

namespace qz {

int cJpxFormat::ReadFramesJpx(cReaderEngine& rd, QZ_JP2_JPXCOMPOSITE* composite,
                              const uint32_t* frames, uint32_t frameCount, const uint8_t* marks,
                              uint32_t markCount, int order, LOADFILEOPTION* loadOptions,
                              FILEINFO* fileInfo) {
  frameMarks = marks;
  frameMarkCount = markCount;
  int status = WalkJpxBoxes(rd, order, loadOptions, fileInfo);
  frameMarks = nullptr;
  frameMarkCount = 0;
  if (status == 1) status = BuildLayers(frames, frameCount);
  if (status == 1) status = HandOverComposite(composite);
  return status;
}

}  // namespace qz
