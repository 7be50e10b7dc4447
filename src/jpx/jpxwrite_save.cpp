// jpxwrite_save.cpp - the JPX save of a working set of images, and the arguments every save
// and append refuses first.
#include "jp2/jp2format.h"
#include "jpx/jpxformat.h"
#include "jpx/jpxwrite.h"
#include "stream/openers.h"

namespace qz {

int CheckSaveArguments(eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                       const SAVEFILEOPTION* saveOptions) {
  if (format != JP2_FORMAT_JP2 && format != JP2_FORMAT_JPX) return QZ_ERR_WRONG_FORMAT;
  if (saveOptions && saveOptions->uStructSize != sizeof(SAVEFILEOPTION)) return QZ_ERR_STRUCT_SIZE;
  if (bitsPerPixel != 0 && !IsSaveDepth(bitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  // The encoder takes no negative quality factor.
  if (quality < 0) return QZ_ERR_BAD_PARAMETER;
  return QZ_SUCCESS;
}

int SaveJpxImages(cJpxFormat& jpx, sSaveJob& job, const char* file,
                  const QZ_JP2_JPXCOMPOSITE& images, bool asList) {
  int status = OpenOutput(job.writer, file, cJpxFormat::FindLargestBitmap(images));
  if (status != QZ_SUCCESS) return status;
  const sLayerTarget newFile;
  status = asList ? jpx.BuildJpxHeaderFromList(job, images)
                  : jpx.BuildJpxHeaderFromComposite(job, images, newFile);
  if (status == QZ_SUCCESS) status = jpx.WriteJpxHead(job);
  if (status == QZ_SUCCESS)
    status = asList ? jpx.WriteListCodestreams(job, images)
                    : jpx.WriteCompositeCodestreams(job, images, newFile.Planes());
  if (status == QZ_SUCCESS) status = jpx.WriteJpxTail(job);
  job.writer.Close();
  return status;
}

}  // namespace qz
