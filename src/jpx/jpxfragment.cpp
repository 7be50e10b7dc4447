// jpxfragment.cpp - rewriting a JPX file so that chosen codestreams live elsewhere: each
// becomes a fragment table naming a location of the new data reference box.
#include <algorithm>
#include <cstring>

#include "jpx/jpxformat.h"
#include "platform/memory.h"
#include "stream/bytecopy.h"

namespace qz {

namespace {

struct sMove {
  uint32_t codestream;
  uint32_t location;  // the data reference index written: 0 this file, else 1..n
  uint32_t offset;
};

}  // namespace

int cJpxFormat::FragmentJpx(cReaderEngine& reader, cWriterEngine& writer,
                            const QZ_JP2_FILEINFO& info, const QZ_JP2_UUID_URL_BOX* locations,
                            uint32_t locationCount, const QZ_JP2_FRAGMENT* fragments,
                            uint32_t fragmentCount) {
  ResetJpx();
  // The moves in codestream order (the caller has refused two for one codestream).
  sMove* moves = nullptr;
  if (fragmentCount) {
    moves = static_cast<sMove*>(QZ_ALLOC(fragmentCount, sizeof(sMove)));
    if (!moves) return QZ_ERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < fragmentCount; ++i)
      moves[i] = {fragments[i].uCodeStreamIndex, fragments[i].uUrlIndex, fragments[i].uOffset};
    std::sort(moves, moves + fragmentCount,
              [](const sMove& a, const sMove& b) { return a.codestream < b.codestream; });
  }
  int status = QZ_SUCCESS;
  for (uint32_t i = 0; status == QZ_SUCCESS && i < locationCount; ++i)
    status = dtbl.AddLocation(locations[i].pLocation, locations[i].uLocationSize);
  if (status == QZ_SUCCESS && locationCount == 0) dtbl.bPresent = 1;  // an empty table still says so

  const QZ_JP2_BOX_LOCATIONS& cs = info.Codestreams;
  uint64_t fileSize = 0;
  if (status == QZ_SUCCESS) {
    const int64_t size = reader.file->Size();
    if (size < 0) status = QZ_ERR_READ_FAILED;
    fileSize = uint64_t(size);
  }
  // Everything before the first codestream (the end of the file when there is none).
  const uint64_t first = cs.uCount ? cs.pBoxOffsets[0] : fileSize;
  if (status == QZ_SUCCESS) status = CopyFileBytes(reader, 0, first, writer);
  if (status == QZ_SUCCESS) status = dtbl.Write(writer);
  if (status == QZ_SUCCESS) status = writer.Flush();

  uint32_t next = 0;
  for (uint32_t c = 0; status == QZ_SUCCESS && c < cs.uCount; ++c) {
    const uint64_t start = cs.pBoxOffsets[c];
    const uint64_t end = start + cs.pBoxLengths[c];
    if (next < fragmentCount && moves[next].codestream == c) {
      const sFragment f{moves[next].offset, cs.pDataLengths[c], uint16_t(moves[next].location)};
      ftbl.Reset();
      status = ftbl.flst.Build(&f, 1);
      if (status == QZ_SUCCESS) status = ftbl.Write(writer);
      if (status == QZ_SUCCESS) status = writer.Flush();
      ++next;
    } else {
      status = CopyFileBytes(reader, start, end - start, writer);
    }
    const uint64_t until = c + 1 < cs.uCount ? cs.pBoxOffsets[c + 1] : fileSize;
    if (status == QZ_SUCCESS && until > end) status = CopyFileBytes(reader, end, until - end, writer);
  }
  if (moves) QZ_FREE(moves);
  ResetJpx();
  return status;
}

}  // namespace qz
