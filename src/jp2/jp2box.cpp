// jp2box.cpp - one user box of a JP2 file, read alone.
#include "box/boxkinds.h"
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"

namespace qz {

int cJp2Format::ReadJp2Box(cReaderEngine& rd, const QZ_JP2_FILEINFO& info, void** records,
                           int type, unsigned index) {
  *records = nullptr;
  Reset();
  // The resolution is part of the header box; it is not fetched on its own.
  if (type == JP2_RESOLUTION_BOX) return QZ_ERR_UNSUPPORTED_CONTENT;
  const sBoxKind* kind = FindRecordKind(type);
  if (!kind || kind->jp2Record != type) return QZ_ERR_BAD_PARAMETER;
  const QZ_JP2_BOX_LOCATIONS& table = info.*kind->table;
  if (index >= table.uCount) return QZ_ERR_BAD_PARAMETER;
  uint32_t count = 0;
  int status = rd.ReadAt(table.pDataLengths[index], table.pDataOffsets[index], &count);
  const sUserBoxes boxes = userBoxes.Lend(header.res);
  if (status == QZ_SUCCESS) status = kind->user->read(boxes, rd, count);
  unsigned got = 0;
  if (status == QZ_SUCCESS) status = kind->user->get(boxes, records, &got);
  return status;
}

}  // namespace qz
