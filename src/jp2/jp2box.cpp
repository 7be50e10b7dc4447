// jp2box.cpp - one user box of a JP2 file, read alone.
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"

namespace qz {

int cJp2Format::ReadJp2Box(cReaderEngine& rd, const QZ_JP2_FILEINFO& info, void** records,
                           int type, unsigned index) {
  *records = nullptr;
  Reset();
  const QZ_JP2_BOX_LOCATIONS* table;
  switch (type) {
    case JP2_RESOLUTION_BOX:
      // The resolution is part of the header box; it is not fetched on its own.
      return QZ_ERR_UNSUPPORTED_CONTENT;
    case JP2_IPR_BOX: table = &info.Ipr; break;
    case JP2_XML_BOX: table = &info.Xml; break;
    case JP2_UUID_BOX: table = &info.Uuids; break;
    case JP2_UUID_INFO_BOX: table = &info.UuidInfos; break;
    default:
      return QZ_ERR_BAD_PARAMETER;
  }
  if (index >= table->uCount) return QZ_ERR_BAD_PARAMETER;
  uint32_t count = 0;
  int status = rd.ReadAt(table->pDataLengths[index], table->pDataOffsets[index], &count);
  if (status == QZ_SUCCESS) {
    switch (type) {
      case JP2_IPR_BOX: status = userBoxes.ipr.Read(rd, count); break;
      case JP2_XML_BOX: status = ReadBoxInto(userBoxes.xml, rd, count); break;
      case JP2_UUID_BOX: status = ReadBoxInto(userBoxes.uuid, rd, count); break;
      default: status = ReadBoxInto(userBoxes.uuidInfo, rd, count); break;
    }
  }
  unsigned got = 0;
  if (status == QZ_SUCCESS) {
    switch (type) {
      case JP2_IPR_BOX: status = GetUserRecords(userBoxes.ipr, records, &got); break;
      case JP2_XML_BOX: status = GetUserRecords(userBoxes.xml, records, &got); break;
      case JP2_UUID_BOX: status = GetUserRecords(userBoxes.uuid, records, &got); break;
      default: status = GetUserRecords(userBoxes.uuidInfo, records, &got); break;
    }
  }
  return status;
}

}  // namespace qz
