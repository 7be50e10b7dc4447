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
  frameWalk = eFrameWalk::kDecide;
  frameSkippedMarked = false;
  const int64_t start = rd.file->Tell();
  int status = WalkJpxBoxes(rd, order, loadOptions, fileInfo);
  // Which codestreams the frames need is known for certain only at the end of the file;
  // the walk guessed from the boxes before each codestream. A file whose guess was wrong
  // (its reader requirements or layer headers after its codestreams) is walked again.
  if (status == QZ_SUCCESS) {
    const bool firstOnly = ShowsFirstCodestreamOnly();
    const bool missed = firstOnly ? codestreams.Count() > 0 &&
                                        !(codestreams[0].Image.Flags & QZK_BMF_ALLOCATED)
                                  : frameSkippedMarked;
    if (missed) {
      frameWalk = firstOnly ? eFrameWalk::kFirstOnly : eFrameWalk::kMarked;
      status = rd.file->Seek(start, QZK_SEEK_SET) == start
                   ? WalkJpxBoxes(rd, order, loadOptions, fileInfo)
                   : int(QZ_ERR_READ_FAILED);
    }
  }
  frameMarks = nullptr;
  frameMarkCount = 0;
  frameWalk = eFrameWalk::kDecide;
  if (status == QZ_SUCCESS) status = BuildLayers(frames, frameCount);
  if (status == QZ_SUCCESS) status = HandOverComposite(composite);
  return status;
}

}  // namespace qz
