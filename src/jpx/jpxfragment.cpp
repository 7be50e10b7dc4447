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

// One rewrite in progress: the moves in codestream order, the data reference box of the
// new locations, and the fragment table written for each codestream moved.
class cFragmenting {
 public:
  cFragmenting(cReaderEngine& reader, cWriterEngine& writer, const QZ_JP2_FILEINFO& info)
      : reader_(reader), writer_(writer), cs_(info.Codestreams) {}
  ~cFragmenting() {
    if (moves_) QZ_FREE(moves_);
  }
  cFragmenting(const cFragmenting&) = delete;
  cFragmenting& operator=(const cFragmenting&) = delete;

  // The moves in codestream order (the caller has refused two for one codestream).
  int Plan(const QZ_JP2_FRAGMENT* fragments, uint32_t count) {
    if (count == 0) return QZ_SUCCESS;
    moves_ = static_cast<sMove*>(QZ_ALLOC(count, sizeof(sMove)));
    if (!moves_) return QZ_ERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < count; ++i)
      moves_[i] = {fragments[i].uCodeStreamIndex, fragments[i].uUrlIndex, fragments[i].uOffset};
    std::sort(moves_, moves_ + count,
              [](const sMove& a, const sMove& b) { return a.codestream < b.codestream; });
    moveCount_ = count;
    return QZ_SUCCESS;
  }
  int AddLocations(const QZ_JP2_UUID_URL_BOX* locations, uint32_t count) {
    int status = QZ_SUCCESS;
    for (uint32_t i = 0; status == QZ_SUCCESS && i < count; ++i)
      status = dtbl_.AddLocation(locations[i].pLocation, locations[i].uLocationSize);
    if (status == QZ_SUCCESS && count == 0) dtbl_.bPresent = 1;  // an empty table still says so
    return status;
  }
  // Everything before the first codestream (the end of the file when there is none), then
  // the data reference box.
  int WriteHead() {
    const int64_t size = reader_.file->Size();
    if (size < 0) return QZ_ERR_READ_FAILED;
    fileSize_ = uint64_t(size);
    const uint64_t first = cs_.uCount ? cs_.pBoxOffsets[0] : fileSize_;
    int status = CopyFileBytes(reader_, 0, first, writer_);
    if (status == QZ_SUCCESS) status = dtbl_.Write(writer_);
    return status == QZ_SUCCESS ? writer_.Flush() : status;
  }
  // Each codestream box, a fragment table in its place when it moves, with the bytes
  // after it up to the next one copied unchanged.
  int WriteCodestreams() {
    uint32_t next = 0;
    int status = QZ_SUCCESS;
    for (uint32_t c = 0; status == QZ_SUCCESS && c < cs_.uCount; ++c) {
      const uint64_t start = cs_.pBoxOffsets[c];
      const uint64_t end = start + cs_.pBoxLengths[c];
      if (next < moveCount_ && moves_[next].codestream == c)
        status = WriteTable(moves_[next++], cs_.pDataLengths[c]);
      else
        status = CopyFileBytes(reader_, start, end - start, writer_);
      const uint64_t until = c + 1 < cs_.uCount ? cs_.pBoxOffsets[c + 1] : fileSize_;
      if (status == QZ_SUCCESS && until > end)
        status = CopyFileBytes(reader_, end, until - end, writer_);
    }
    return status;
  }

 private:
  // The table naming where a moved codestream of `length` bytes now lies.
  int WriteTable(const sMove& move, uint32_t length) {
    const sFragment f{move.offset, length, uint16_t(move.location)};
    ftbl_.Reset();
    int status = ftbl_.flst.Build(&f, 1);
    if (status == QZ_SUCCESS) status = ftbl_.Write(writer_);
    return status == QZ_SUCCESS ? writer_.Flush() : status;
  }

  cReaderEngine& reader_;
  cWriterEngine& writer_;
  const QZ_JP2_BOX_LOCATIONS& cs_;
  uint64_t fileSize_ = 0;
  sMove* moves_ = nullptr;
  uint32_t moveCount_ = 0;
  cDataReferenceBox dtbl_;
  cFragmentTableBox ftbl_;
};

}  // namespace

int cJpxFormat::FragmentJpx(cReaderEngine& reader, cWriterEngine& writer,
                            const QZ_JP2_FILEINFO& info, const QZ_JP2_UUID_URL_BOX* locations,
                            uint32_t locationCount, const QZ_JP2_FRAGMENT* fragments,
                            uint32_t fragmentCount) {
  ResetJpx();
  cFragmenting fragmenting(reader, writer, info);
  int status = fragmenting.Plan(fragments, fragmentCount);
  if (status == QZ_SUCCESS) status = fragmenting.AddLocations(locations, locationCount);
  if (status == QZ_SUCCESS) status = fragmenting.WriteHead();
  if (status == QZ_SUCCESS) status = fragmenting.WriteCodestreams();
  return status;
}

}  // namespace qz
