// jp2gml.cpp - the handle's GML operations: reading the documents of a file, appending
// documents to a JPX file, releasing what a read handed out; each with its memory form.
#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "jpx/jpxgml.h"
#include "platform/memory.h"
#include "platform/redirect.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint32_t kAppendBuffer = 0x100000;  // 1 MiB

int CheckRecord(const QZ_JP2_GMLDATA* gml) {
  if (!gml) return QZ_ERR_NULL_POINTER;
  if (gml->uStructSize != sizeof(QZ_JP2_GMLDATA)) return QZ_ERR_STRUCT_SIZE;
  return QZ_SUCCESS;
}

}  // namespace

int cJp2FileFormat::ReadGMLData(const char* file, QZ_JP2_GMLDATA* gml) {
  int status = CheckRecord(gml);
  if (status != QZ_SUCCESS) return status;
  gml->pEntries = nullptr;
  gml->uEntryCount = 0;
  status = OpenAndIdentify(*this, file);
  if (status != QZ_SUCCESS) return status;
  // A file that is not JPX carries no GML for this operation: the record stays empty.
  if (FormatOf(fileType) == JP2_FORMAT_JPX) status = jpx.ReadGmlJpx(reader, gml);
  reader.Close();
  return status;
}

int cJp2FileFormat::ReadGMLDataMemory(const unsigned char* buffer, unsigned long size,
                                      QZ_JP2_GMLDATA* gml) {
  return RunOnMemoryInput(buffer, size, [&] { return ReadGMLData(kRedirectedFileName, gml); });
}

int cJp2FileFormat::AppendGMLData(const char* file, QZ_JP2_GMLDATA* gml) {
  // Every refusal comes before the file is touched.
  int status = CheckRecord(gml);
  if (status != QZ_SUCCESS) return status;
  if (gml->uEntryCount && !gml->pEntries) return QZ_ERR_NULL_POINTER;
  for (uint32_t i = 0; i < gml->uEntryCount; ++i) {
    const QZ_JP2_GMLENTRY& e = gml->pEntries[i];
    if ((e.uLabelSize && !e.pLabel) || (e.uXmlSize && !e.pXml)) return QZ_ERR_NULL_POINTER;
  }
  QZ_JP2_FILEINFO info = QZ_JP2_FILEINFO();
  info.uStructSize = sizeof info;
  status = GetFileInfoOf(*this, file, &info, nullptr);
  const uint32_t format = info.uFormat;
  FreeFileInfoArrays(&info);
  if (status != QZ_SUCCESS) return status;
  if (format != JP2_FORMAT_JPX) return QZ_ERR_WRONG_FORMAT;

  // An open-ended last box (often the codestream) gets its explicit length first, or the
  // new box would be read as part of it.
  status = PrepareAppend(*this, file);
  if (status != QZ_SUCCESS) return status;
  cGMLInfo documents;
  status = documents.Build(*gml);
  if (status == QZ_SUCCESS) status = OpenForUpdate(writer, file, kAppendBuffer);
  if (status == QZ_SUCCESS && writer.targetFile->Seek(0, QZK_SEEK_END) < 0) status = QZ_ERR_WRITE_FAILED;
  if (status == QZ_SUCCESS) status = documents.Write(writer);
  if (status == QZ_SUCCESS) status = writer.Flush();
  writer.Close();
  return status;
}

int cJp2FileFormat::AppendGMLDataMemory(const unsigned char* buffer, unsigned long size,
                                        unsigned char** outBuffer, unsigned long* outSize,
                                        QZ_JP2_GMLDATA* gml) {
  return RunOnMemoryAppend(buffer, size, outBuffer, outSize,
                           [&]() { return AppendGMLData(kRedirectedFileName, gml); });
}

int cJp2FileFormat::FreeGMLData(QZ_JP2_GMLDATA* gml) {
  int status = CheckRecord(gml);
  if (status != QZ_SUCCESS) return status;
  if (gml->pEntries) {
    for (uint32_t i = 0; i < gml->uEntryCount; ++i) {
      if (gml->pEntries[i].pLabel) QZ_FREE(gml->pEntries[i].pLabel);
      if (gml->pEntries[i].pXml) QZ_FREE(gml->pEntries[i].pXml);
    }
    QZ_FREE(gml->pEntries);
  }
  gml->pEntries = nullptr;
  gml->uEntryCount = 0;
  return QZ_SUCCESS;
}

}  // namespace qz
