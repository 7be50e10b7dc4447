// jp2writer.cpp - the handle's write operations: saving one bitmap as a JP2 file and
// appending user boxes to an existing file, each with its memory form.
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jpx/jpxwrite.h"
#include "platform/memory.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint32_t kAppendBuffer = 0x100000;  // 1 MiB
constexpr uint32_t kPatchBuffer = 256;

bool IsGreyDepth(int bpp) { return bpp == 12 || bpp == 16; }

// The forms the header boxes can describe.
bool IsWritableDepth(int bpp) {
  switch (bpp) {
    case 8: case 12: case 16: case 24: case 32: case 48: case 64: return true;
    default: return false;
  }
}

// Writes `box` into the writer when it holds something; 1 otherwise.
int PutPresent(cWriterEngine& writer, cBox& box) { return box.bPresent ? box.Write(writer) : QZ_SUCCESS; }

template <class T>
int PutAll(cWriterEngine& writer, cBoxSequence<T>& list) {
  for (T* box : list) {
    int status = box->Write(writer);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

// The boxes an append writes for `type`, into the writer's buffer; QZ_ERR_BAD_PARAMETER for a type
// an append does not write.
int PutAppended(cJp2FileFormat& e, int type) {
  cWriterEngine& w = e.writer;
  cJp2UserBoxes& jp2 = e.jp2.userBoxes;
  cJpxFormat& jpx = e.jpx;
  switch (type) {
    case JP2_IPR_BOX: return PutPresent(w, jp2.ipr);
    case JP2_XML_BOX: return PutAll(w, jp2.xml);
    case JP2_UUID_BOX: return PutAll(w, jp2.uuid);
    case JP2_UUID_INFO_BOX: return PutAll(w, jp2.uuidInfo);
    case JPX_IPR_BOX: return PutPresent(w, jpx.jp2i);
    case JPX_XML_BOX: return PutAll(w, jpx.xml);
    case JPX_UUID_BOX: return PutAll(w, jpx.uuid);
    case JPX_UUID_INFO_BOX: return PutAll(w, jpx.uinf);
    case JPX_MPEG7_BOX: return PutAll(w, jpx.mp7b);
    case JPX_FREE_BOX: return PutAll(w, jpx.freeBoxes);
    case JPX_BINARY_FILTER_BOX: return PutAll(w, jpx.bfil);
    case JPX_DESIRED_REPRODUCTION_BOX:
      return jpx.drep.gtso.bPresent ? jpx.drep.Write(w) : QZ_SUCCESS;
    case JPX_COMPOSITION_BOX: {
      // A composition needs its options and at least one instruction set to mean anything.
      bool anySet = false;
      for (cInstructionsSetBox* set : jpx.comp.inst) anySet = anySet || set->bPresent;
      return jpx.comp.copt.bPresent && anySet ? jpx.comp.Write(w) : QZ_SUCCESS;
    }
    case JPX_DIGITAL_SIGNATURE_BOX: return PutAll(w, jpx.chck);
    case JPX_ASSOCIATION_BOX: return PutAll(w, jpx.asoc);
    case JPX_MEDIA_DATA_BOX: return PutAll(w, jpx.mdat);
    default: return QZ_ERR_BAD_PARAMETER;
  }
}

bool IsAppendedType(int type) {
  return (type >= JP2_IPR_BOX && type <= JP2_UUID_INFO_BOX) ||
         (type >= JPX_IPR_BOX && type <= JPX_MEDIA_DATA_BOX);
}

}  // namespace

int PrepareAppend(cJp2FileFormat& e, const char* file) {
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
    }
  }
  e.writer.Close();
  return status;
}

int cJp2FileFormat::Save(const char* file, BITMAPHANDLE* bitmap, eJP2FILEFORMAT format,
                         int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                         QZ_SAVECALLBACK callback, void* user) {
  if (!bitmap || !(bitmap->Flags & QZK_BMF_ALLOCATED) || !bitmap->pData)
    return QZ_ERR_BITMAP_MISSING;
  // The encoder walks the rows the record describes: they must lie in its pixel memory.
  if (bitmap->Width <= 0 || bitmap->Height <= 0 ||
      bitmap->BytesPerLine < QzK_BytesPerLine(bitmap->Width, bitmap->BitsPerPixel) ||
      (bitmap->uDataSize &&
       bitmap->uDataSize < uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height)))
    return QZ_ERR_BAD_PARAMETER;
  // Arguments are refused before the output is touched: an existing file named as the
  // output must not be emptied by a call that cannot succeed.
  if (format != JP2_FORMAT_JP2 && format != JP2_FORMAT_JPX) return QZ_ERR_WRONG_FORMAT;
  if (saveOptions && saveOptions->uStructSize != sizeof(SAVEFILEOPTION))
    return QZ_ERR_STRUCT_SIZE;
  if (bitsPerPixel != 0 && !IsWritableDepth(bitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  // A JPX file hands the quality factor to the encoder at every depth.
  if (quality < 0 && format == JP2_FORMAT_JPX) return QZ_ERR_BAD_PARAMETER;

  BITMAPHANDLE changed;
  std::memset(&changed, 0, sizeof changed);
  BITMAPHANDLE* source = bitmap;
  if (bitsPerPixel > 0 && (bitsPerPixel != bitmap->BitsPerPixel ||
                           (IsGreyDepth(bitsPerPixel) && bitmap->Order != QZK_ORDER_GRAY))) {
    const uint32_t flags = IsGreyDepth(bitsPerPixel) || (bitsPerPixel == 8 && quality > 0)
                               ? QZK_CRF_ORDER_GRAY
                               : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
    int status = QzK_BitmapChangeBpp(bitmap, &changed, sizeof(BITMAPHANDLE), bitsPerPixel, flags,
                                     nullptr, nullptr, 0, nullptr, nullptr);
    if (status != QZ_SUCCESS) return status;
    source = &changed;
  } else {
    const int own = bitmap->BitsPerPixel;
    const bool accepted = IsWritableDepth(own) && (!IsGreyDepth(own) || bitmap->Order == QZK_ORDER_GRAY);
    if (!accepted) return QZ_ERR_BAD_BITS_PER_PIXEL;
  }

  // The quality factor reaches the encoder unless palette indices are written.
  if (quality < 0 && !cJp2Format::SavesIndices(source)) {
    if (source == &changed) QzK_BitmapFree(&changed);
    return QZ_ERR_BAD_PARAMETER;
  }
  int status;
  if (format == JP2_FORMAT_JPX) {
    // A one-image JPX file: the list save with a list of this bitmap.
    cJpxWorkingSet one;
    status = one.FromBitmap(*source);
    if (status == QZ_SUCCESS)
      status = SaveJpxImages(*this, file, one.images, true, quality, saveOptions, callback, user);
    if (source == &changed) QzK_BitmapFree(&changed);
    return status;
  }
  status = OpenOutput(writer, file, source);
  if (status == QZ_SUCCESS) {
    const int depth = bitsPerPixel ? bitsPerPixel : source->BitsPerPixel;
    jp2.saveCallback = callback;
    jp2.saveUserData = user;
    status = jp2.BuildHeaderBoxes(writer, source);
    if (status == QZ_SUCCESS) status = jp2.WriteHeadBoxes();
    if (status == QZ_SUCCESS) status = jp2.WriteCodestreamBox(source, depth, quality, saveOptions);
    if (status == QZ_SUCCESS) status = jp2.WriteTrailingBoxes();
    jp2.saveWriter = nullptr;
    jp2.saveCallback = nullptr;
    jp2.saveUserData = nullptr;
    writer.Close();
  }
  if (source == &changed) QzK_BitmapFree(&changed);
  return status;
}

int cJp2FileFormat::SaveMemory(unsigned char** buffer, unsigned long* size, BITMAPHANDLE* bitmap,
                               eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                               SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user) {
  return RunOnMemoryOutput(buffer, size, [&]() {
    return Save(kRedirectedFileName, bitmap, format, bitsPerPixel, quality, saveOptions, callback,
                user);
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
