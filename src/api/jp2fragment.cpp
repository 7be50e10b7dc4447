// jp2fragment.cpp - the handle's fragmenting operation: a JPX file rewritten so that
// chosen codestreams are read from other locations.
#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "stream/openers.h"

namespace qz {

namespace {

// Every refusal that does not need the file: QZ_SUCCESS or the status.
int CheckRecords(const QZ_JP2_UUID_URL_BOX* locations, unsigned locationCount,
                 const QZ_JP2_FRAGMENT* fragments, unsigned fragmentCount) {
  if (!locations || !fragments) return QZ_ERR_NULL_POINTER;
  for (unsigned i = 0; i < locationCount; ++i) {
    if (locations[i].uStructSize != sizeof(QZ_JP2_UUID_URL_BOX)) return QZ_ERR_STRUCT_SIZE;
    if (locations[i].uLocationSize && !locations[i].pLocation) return QZ_ERR_NULL_POINTER;
  }
  for (unsigned i = 0; i < fragmentCount; ++i)
    if (fragments[i].uStructSize != sizeof(QZ_JP2_FRAGMENT)) return QZ_ERR_STRUCT_SIZE;
  // The data reference index is 16 bits.
  if (locationCount > 0xFFFFu) return QZ_ERR_BAD_PARAMETER;
  for (unsigned i = 0; i < fragmentCount; ++i) {
    if (fragments[i].uUrlIndex > locationCount) return QZ_ERR_BAD_PARAMETER;
    // One codestream is moved once: a second record for it would be ignored, and the
    // records after it with it.
    for (unsigned j = 0; j < i; ++j)
      if (fragments[j].uCodeStreamIndex == fragments[i].uCodeStreamIndex) return QZ_ERR_BAD_PARAMETER;
  }
  return QZ_SUCCESS;
}

}  // namespace

int cJp2FileFormat::FragmentJpxFile(const char* file, const char* outFile,
                                    QZ_JP2_UUID_URL_BOX* locations, unsigned int locationCount,
                                    QZ_JP2_FRAGMENT* fragments, unsigned int fragmentCount) {
  // Every check comes before the output is opened, so that a refused call leaves an
  // existing output as it was.
  int status = CheckRecords(locations, locationCount, fragments, fragmentCount);
  if (status != QZ_SUCCESS) return status;
  if (!file || !outFile) return QZ_ERR_OPEN_FAILED;
  if (SameFile(file, outFile)) return QZ_ERR_BAD_PARAMETER;

  QZ_JP2_FILEINFO info = QZ_JP2_FILEINFO();
  info.uStructSize = sizeof info;
  status = GetFileInfoOf(*this, file, &info, nullptr);
  if (status == QZ_SUCCESS && info.uFormat != JP2_FORMAT_JPX) status = QZ_ERR_WRONG_FORMAT;
  // A file fragmented already, or one that references data, is not rewritten.
  if (status == QZ_SUCCESS && (info.FragmentTables.uCount || info.DataReferences.uCount))
    status = QZ_ERR_BAD_PARAMETER;
  if (status == QZ_SUCCESS && fragmentCount > info.Codestreams.uCount) status = QZ_ERR_BAD_PARAMETER;
  for (unsigned i = 0; status == QZ_SUCCESS && i < fragmentCount; ++i)
    if (fragments[i].uCodeStreamIndex >= info.Codestreams.uCount) status = QZ_ERR_BAD_PARAMETER;
  if (status == QZ_SUCCESS) status = OpenInput(reader, file);
  if (status == QZ_SUCCESS) {
    status = jpx.FragmentJpx(reader, writer, outFile, locations, locationCount, fragments,
                             fragmentCount);
    if (status == QZ_SUCCESS) status = writer.Flush();
    writer.Close();
  }
  reader.Close();
  FreeFileInfoArrays(&info);
  return status;
}

}  // namespace qz
