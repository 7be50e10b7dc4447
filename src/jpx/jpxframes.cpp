// jpxframes.cpp - reading chosen frames of a JPX file: the walk keeps only the header
// boxes and decodes only the codestreams those frames use, then only those layers are
// built, in the order asked for.
#include "jpx/jpxformat.h"

namespace qz {

int cJpxFormat::ReadFramesJpx(cReaderEngine& rd, QZ_JP2_JPXCOMPOSITE* composite,
                              const uint32_t* frames, uint32_t frameCount, const uint8_t* marks,
                              uint32_t markCount, const sDecodeRequest& request) {
  sJpxFramesRead chosen;
  chosen.frames = frames;
  chosen.frameCount = frameCount;
  chosen.marks = marks;
  chosen.markCount = markCount;
  sJpxRead read(request, &chosen);
  const int64_t start = rd.file->Tell();
  int status = WalkForRequest(rd, read);
  // Which codestreams the frames need is known for certain only at the end of the file;
  // the walk guessed from the boxes before each codestream. A file whose guess was wrong
  // (its reader requirements or layer headers after its codestreams) is walked again.
  if (status == QZ_SUCCESS) {
    const bool firstOnly = ShowsFirstCodestreamOnly();
    const bool missed = firstOnly ? read.codestreams.Count() > 0 &&
                                        !(read.codestreams[0].Image.Flags & QZK_BMF_ALLOCATED)
                                  : chosen.skippedMarked;
    if (missed) {
      chosen.walk = firstOnly ? sJpxFramesRead::eWalk::kFirstOnly : sJpxFramesRead::eWalk::kMarked;
      status = rd.file->Seek(start, QZK_SEEK_SET) == start ? WalkJpxBoxes(rd, read)
                                                           : int(QZ_ERR_READ_FAILED);
    }
  }
  if (status == QZ_SUCCESS) status = BuildLayers(read);
  if (status == QZ_SUCCESS) status = HandOverComposite(read, composite);
  return status;
}

}  // namespace qz
