// jpxwrite_save.cpp - the handle's saves of bitmap lists and composites, as JPX files or
// (their first image) as JP2 files, each with its memory form.
#include <cstring>

#include "api/jp2fileformat.h"
#include "jpx/jpxwrite.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

// The arguments every save refuses before its output is touched: an existing file named
// as the output must not be emptied by a call that cannot succeed.
int CheckSaveArguments(eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                       const SAVEFILEOPTION* saveOptions) {
  if (format != JP2_FORMAT_JP2 && format != JP2_FORMAT_JPX) return QZ_ERR_WRONG_FORMAT;
  if (saveOptions && saveOptions->uStructSize != sizeof(SAVEFILEOPTION)) return QZ_ERR_STRUCT_SIZE;
  if (bitsPerPixel != 0 && !IsSaveDepth(bitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  // The encoder takes no negative quality factor.
  if (quality < 0) return QZ_ERR_BAD_PARAMETER;
  return QZ_SUCCESS;
}

}  // namespace

int SaveJpxImages(cJp2FileFormat& e, const char* file, const QZ_JP2_JPXCOMPOSITE& images,
                  bool asList, int quality, const SAVEFILEOPTION* saveOptions,
                  QZ_SAVECALLBACK callback, void* user) {
  cJpxFormat& jpx = e.jpx;
  int status = OpenOutput(e.writer, file, cJpxFormat::FindLargestBitmap(images));
  if (status != QZ_SUCCESS) return status;
  jpx.saveCallback = callback;
  jpx.saveUserData = user;
  jpx.holdFlushes = false;
  bool noPlanes = false;
  status = asList ? jpx.BuildJpxHeaderFromList(e.writer, images, quality)
                  : jpx.BuildJpxHeaderFromComposite(e.writer, images, false, 0, true, &noPlanes,
                                                    quality);
  if (status == QZ_SUCCESS) status = jpx.WriteJpxHead();
  if (status == QZ_SUCCESS)
    status = asList ? jpx.WriteListCodestreams(images, quality, saveOptions)
                    : jpx.WriteCompositeCodestreams(images, quality, saveOptions, noPlanes);
  if (status == QZ_SUCCESS) status = jpx.WriteJpxTail();
  jpx.saveWriter = nullptr;
  jpx.saveCallback = nullptr;
  jpx.saveUserData = nullptr;
  e.writer.Close();
  return status;
}

int cJp2FileFormat::SaveList(const char* file, HBITMAPLIST list, eJP2FILEFORMAT format,
                             int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                             QZ_SAVECALLBACK callback, void* user) {
  int status = CheckSaveArguments(format, bitsPerPixel, quality, saveOptions);
  if (status != QZ_SUCCESS) return status;
  cJpxWorkingSet set;
  status = set.FromList(list, bitsPerPixel, quality);
  if (status != QZ_SUCCESS) return status;
  if (format == JP2_FORMAT_JP2)
    return Save(file, &set.images.pLayers[0].Image, format, 0, quality, saveOptions, callback,
                user);
  return SaveJpxImages(*this, file, set.images, true, quality, saveOptions, callback, user);
}

int cJp2FileFormat::SaveListMemory(unsigned char** buffer, unsigned long* size, HBITMAPLIST list,
                                   eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                                   SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                                   void* user) {
  return RunOnMemoryOutput(buffer, size, [&]() {
    return SaveList(kRedirectedFileName, list, format, bitsPerPixel, quality, saveOptions,
                    callback, user);
  });
}

int cJp2FileFormat::SaveComposite(const char* file, QZ_JP2_JPXCOMPOSITE* composite,
                                  eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                                  SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                                  void* user) {
  if (!composite) return QZ_ERR_NULL_POINTER;
  if (composite->uLayerCount == 0) return QZ_ERR_BITMAP_MISSING;
  int status = CheckSaveArguments(format, bitsPerPixel, quality, saveOptions);
  if (status != QZ_SUCCESS) return status;
  if (!composite->pLayers) return QZ_ERR_NULL_POINTER;
  // Planes that cannot be registered are refused before anything is changed or written.
  if (format == JP2_FORMAT_JPX) {
    for (uint32_t i = 0; i < composite->uLayerCount; ++i)
      if (!IsFilled(composite->pLayers[i].Image)) return QZ_ERR_BITMAP_MISSING;
    status = CheckRegistration(*composite);
    if (status != QZ_SUCCESS) return status;
  }
  cJpxWorkingSet set;
  status = set.FromComposite(*composite, bitsPerPixel, quality);
  if (status != QZ_SUCCESS) return status;
  if (format == JP2_FORMAT_JP2)
    return Save(file, &set.images.pLayers[0].Image, format, 0, quality, saveOptions, callback,
                user);
  return SaveJpxImages(*this, file, set.images, false, quality, saveOptions, callback, user);
}

int cJp2FileFormat::SaveCompositeMemory(unsigned char** buffer, unsigned long* size,
                                        QZ_JP2_JPXCOMPOSITE* composite, eJP2FILEFORMAT format,
                                        int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                                        QZ_SAVECALLBACK callback, void* user) {
  return RunOnMemoryOutput(buffer, size, [&]() {
    return SaveComposite(kRedirectedFileName, composite, format, bitsPerPixel, quality, saveOptions,
                         callback, user);
  });
}

}  // namespace qz
