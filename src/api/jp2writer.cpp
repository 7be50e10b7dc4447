// jp2writer.cpp - the handle's write operations: saving one bitmap, a list or a composite
// as a JP2 or JPX file, and appending user boxes to an existing file, each with its memory
// form.
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jpx/jpxuserboxes.h"
#include "jpx/jpxwrite.h"
#include "platform/memory.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint32_t kAppendBuffer = 0x100000;  // 1 MiB
constexpr uint32_t kPatchBuffer = 256;

// The boxes an append writes for `type`, into the writer's buffer: every box of a list, a
// single box when it holds something; QZ_ERR_BAD_PARAMETER for a type an append does not
// write.
int PutAppended(cJp2FileFormat& e, int type) {
  const sBoxKind* kind = FindRecordKind(type);
  if (!kind || kind->type == boxtype::kResolution) return QZ_ERR_BAD_PARAMETER;
  return kind->user->write(UserBoxesFor(e.jp2, e.jpx, *kind, type), [](cBox& box, void* writer) {
    return box.Write(*static_cast<cWriterEngine*>(writer));
  }, &e.writer);
}

bool IsAppendedType(int type) {
  return (type >= JP2_IPR_BOX && type <= JP2_UUID_INFO_BOX) ||
         (type >= JPX_IPR_BOX && type <= JPX_MEDIA_DATA_BOX);
}

}  // namespace

int PrepareAppend(cJp2FileFormat& e, const char* file, uint64_t* closedAt) {
  if (closedAt) *closedAt = 0;
  int status = OpenAndIdentify(e, file);
  uint64_t offset = 0;
  uint32_t lbox = 0;
  // Every file of the family shares the box structure, so the search runs whatever the
  // compatibility list names: an open-ended box would swallow the appended boxes.
  if (status == QZ_SUCCESS) status = cJp2Format::FindOpenEndedBox(e.reader, &offset, &lbox);
  e.reader.Close();
  if (status != QZ_SUCCESS || offset == 0) return status;

  status = OpenForUpdate(e.writer, file, kPatchBuffer);
  if (status == QZ_SUCCESS) {
    if (e.writer.targetFile->Seek(int64_t(offset), QZK_SEEK_SET) != int64_t(offset)) {
      status = QZ_ERR_WRITE_FAILED;
    } else {
      e.writer.PutU32(lbox);
      status = e.writer.Flush();
      if (status == QZ_SUCCESS && closedAt) *closedAt = offset;
    }
  }
  e.writer.Close();
  return status;
}

namespace {

// A copy of the caller's bitmap changed to the depth a save asks for, freed with it.
struct sChangedBitmap {
  BITMAPHANDLE bitmap;
  bool held = false;
  sChangedBitmap() { std::memset(&bitmap, 0, sizeof bitmap); }
  ~sChangedBitmap() {
    if (held) QzK_BitmapFree(&bitmap);
  }
  sChangedBitmap(const sChangedBitmap&) = delete;
  sChangedBitmap& operator=(const sChangedBitmap&) = delete;
};

// The bitmap a save codes: the caller's at a depth the header boxes describe, or a copy
// changed to bitsPerPixel. 8 bits coded lossily become grey levels, since palette indices
// are always coded losslessly.
int SourceForSave(BITMAPHANDLE* bitmap, int bitsPerPixel, int quality, sChangedBitmap& changed,
                  BITMAPHANDLE** source) {
  *source = bitmap;
  if (!ChangesDepth(*bitmap, bitsPerPixel)) return CheckSaveDepth(*bitmap);
  const uint32_t flags = IsGreyDepth(bitsPerPixel) || (bitsPerPixel == 8 && quality > 0)
                             ? QZK_CRF_ORDER_GRAY
                             : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
  const int status = QzK_BitmapChangeBpp(bitmap, &changed.bitmap, sizeof(BITMAPHANDLE),
                                         bitsPerPixel, flags, nullptr, nullptr, 0, nullptr,
                                         nullptr);
  if (status != QZ_SUCCESS) return status;
  changed.held = true;
  *source = &changed.bitmap;
  return QZ_SUCCESS;
}

// The checked and changed images of a list or composite: a JP2 file of the first, or a
// JPX file of them all.
int SaveImages(cJp2FileFormat& e, sSaveJob& job, const char* file,
               const QZ_JP2_JPXCOMPOSITE& images, eJP2FILEFORMAT format, bool asList) {
  if (format == JP2_FORMAT_JP2)
    return e.Save(file, &images.pLayers[0].Image, format, 0, job.quality, job.options,
                  job.callback, job.user);
  return SaveJpxImages(e.jpx, job, file, images, asList);
}

}  // namespace

int cJp2FileFormat::Save(const char* file, BITMAPHANDLE* bitmap, eJP2FILEFORMAT format,
                         int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                         QZ_SAVECALLBACK callback, void* user) {
  if (!bitmap) return QZ_ERR_BITMAP_MISSING;
  int status = CheckSavePixels(*bitmap);
  // A JPX file hands the quality factor to the encoder at every depth; a JP2 file only
  // where it codes no palette indices, which the depth decides.
  if (status == QZ_SUCCESS)
    status = CheckSaveArguments(format, bitsPerPixel, format == JP2_FORMAT_JPX ? quality : 0,
                                saveOptions);
  if (status != QZ_SUCCESS) return status;
  sChangedBitmap changed;
  BITMAPHANDLE* source = nullptr;
  status = SourceForSave(bitmap, bitsPerPixel, quality, changed, &source);
  if (status != QZ_SUCCESS) return status;
  if (quality < 0 && !cJp2Format::SavesIndices(source)) return QZ_ERR_BAD_PARAMETER;

  sSaveJob job{writer, quality, saveOptions, callback, user};
  if (format == JP2_FORMAT_JPX) {
    // A one-image JPX file: the list save with a list of this bitmap.
    cJpxWorkingSet one;
    status = one.FromBitmap(*source);
    return status == QZ_SUCCESS ? SaveJpxImages(jpx, job, file, one.images, true) : status;
  }
  return jp2.SaveBitmap(job, file, source, bitsPerPixel ? bitsPerPixel : source->BitsPerPixel);
}

int cJp2FileFormat::SaveMemory(unsigned char** buffer, unsigned long* size, BITMAPHANDLE* bitmap,
                               eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                               SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user) {
  return RunOnMemoryOutput(buffer, size, [&]() {
    return Save(kRedirectedFileName, bitmap, format, bitsPerPixel, quality, saveOptions, callback,
                user);
  });
}

int cJp2FileFormat::SaveList(const char* file, HBITMAPLIST list, eJP2FILEFORMAT format,
                             int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                             QZ_SAVECALLBACK callback, void* user) {
  int status = CheckSaveArguments(format, bitsPerPixel, quality, saveOptions);
  if (status != QZ_SUCCESS) return status;
  cJpxWorkingSet set;
  status = set.FromList(list, bitsPerPixel);
  if (status != QZ_SUCCESS) return status;
  sSaveJob job{writer, quality, saveOptions, callback, user};
  return SaveImages(*this, job, file, set.images, format, true);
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
    if (!EveryLayerHasImage(*composite)) return QZ_ERR_BITMAP_MISSING;
    status = CheckRegistration(*composite);
    if (status != QZ_SUCCESS) return status;
  }
  cJpxWorkingSet set;
  status = set.FromComposite(*composite, bitsPerPixel);
  if (status != QZ_SUCCESS) return status;
  sSaveJob job{writer, quality, saveOptions, callback, user};
  return SaveImages(*this, job, file, set.images, format, false);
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

int cJp2FileFormat::AppendBoxes(const char* file, eJP2BOXTYPE type, void* records,
                                unsigned int count) {
  // Refused calls leave the file as it was, the length fix included.
  if (!IsAppendedType(type)) return QZ_ERR_BAD_PARAMETER;
  if (!records) return QZ_ERR_NULL_POINTER;
  uint32_t structSize;
  std::memcpy(&structSize, records, sizeof structSize);
  if (structSize != UserRecordSize(type)) return QZ_ERR_STRUCT_SIZE;

  int status = PrepareAppend(*this, file);
  if (status != QZ_SUCCESS) return status;
  status = OpenForUpdate(writer, file, kAppendBuffer);
  if (status == QZ_SUCCESS) {
    if (writer.targetFile->Seek(0, QZK_SEEK_END) < 0) status = QZ_ERR_WRITE_FAILED;
    if (status == QZ_SUCCESS) status = SetBoxes(type, records, count);
    // All boxes are assembled before one flush, so a failure while building them leaves
    // nothing half-written after the file's end.
    if (status == QZ_SUCCESS) status = PutAppended(*this, type);
    if (status == QZ_SUCCESS) status = writer.Flush();
  }
  writer.Close();
  return status;
}

int cJp2FileFormat::AppendBoxesMemory(const unsigned char* buffer, unsigned long size,
                                      unsigned char** outBuffer, unsigned long* outSize,
                                      eJP2BOXTYPE type, void* records, unsigned int count) {
  return RunOnMemoryAppend(buffer, size, outBuffer, outSize, [&]() {
    return AppendBoxes(kRedirectedFileName, type, records, count);
  });
}

}  // namespace qz
