// jpxfragment.cpp - rewriting a JPX file so that chosen codestreams live elsewhere: each
// becomes a fragment table naming a location of the new data reference box.
#include <algorithm>
#include <cstring>

#include "jp2/filewalk.h"
#include "jpx/jpxformat.h"
#include "platform/memory.h"
#include "stream/bytecopy.h"
#include "stream/openers.h"

namespace qz {

namespace {

struct sMove {
  uint32_t codestream;
  uint32_t location;  // the data reference index written: 0 this file, else 1..n
  uint32_t offset;
};

// A fragment's length field is 32 bits: a longer codestream is described by several
// fragments that follow each other in its location.
constexpr uint64_t kFragmentMax = 0xFFFFFFFFu;
// The ftyp payload read to rewrite its list; a real one holds a handful of brands.
constexpr uint64_t kFileTypeMax = 1u << 20;

// One rewrite in progress: the moves in codestream order, the data reference box of the
// new locations, and the fragment table written for each codestream moved. Places come
// from a walk of the source, so they hold past 4 GiB.
class cFragmenting {
 public:
  cFragmenting(cReaderEngine& reader, cWriterEngine& writer) : reader_(reader), writer_(writer) {}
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
  // Where the file type box and the codestream boxes lie, and the file type box itself.
  int Locate() {
    const int64_t size = reader_.file->Size();
    if (size < 0 || reader_.file->Seek(0, QZK_SEEK_SET) != 0) return QZ_ERR_READ_FAILED;
    fileSize_ = uint64_t(size);
    cTopLevelWalk walk(reader_);
    sTopBox box;
    int status = QZ_SUCCESS;
    while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
      if (box.tbox == boxtype::kFileType && !fileType_.bPresent) {
        ftypBox_ = box;
        if (box.payload > kFileTypeMax) return QZ_ERR_INVALID_DATA;
        uint32_t held = 0;
        status = walk.ReadPayload(box, &held);
        if (status == QZ_SUCCESS) status = fileType_.Read(reader_, held);
      } else if (box.tbox == boxtype::kCodestream) {
        status = codestreams_.Append(box);
      }
      if (status == QZ_SUCCESS) walk.Skip(box);
    }
    if (status != QZ_SUCCESS) return status;
    if (!fileType_.bPresent) return QZ_ERR_NOT_JP2_FILE;
    for (uint32_t i = 0; i < moveCount_; ++i) {
      if (moves_[i].codestream >= codestreams_.Count()) return QZ_ERR_BAD_PARAMETER;
      // A table holds at most 65535 fragments: known now, before anything is written.
      if (Pieces(codestreams_[moves_[i].codestream].payload) > 0xFFFFu) return QZ_ERR_NOT_SUPPORTED;
    }
    return QZ_SUCCESS;
  }
  // Everything before the first codestream (the end of the file when there is none), then
  // the data reference box. When codestream 0 moves out, ftyp stops naming "jp2 ": a
  // reader of that brand reads the first codestream box, which is then another's.
  int WriteHead() {
    const uint64_t first = codestreams_.Count() ? codestreams_[0].boxOffset : fileSize_;
    int status;
    if (moveCount_ > 0 && moves_[0].codestream == 0 && fileType_.IsCompatible(kBrandJp2) &&
        ftypBox_.End() <= first) {
      status = CopyFileBytes(reader_, 0, ftypBox_.boxOffset, writer_);
      if (status == QZ_SUCCESS) status = WriteFileTypeWithoutJp2();
      if (status == QZ_SUCCESS) status = CopyFileBytes(reader_, ftypBox_.End(), first - ftypBox_.End(), writer_);
    } else {
      status = CopyFileBytes(reader_, 0, first, writer_);
    }
    if (status == QZ_SUCCESS) status = dtbl_.Write(writer_);
    return status == QZ_SUCCESS ? writer_.Flush() : status;
  }
  // Each codestream box, a fragment table in its place when it moves, with the bytes
  // after it up to the next one copied unchanged.
  int WriteCodestreams() {
    uint32_t next = 0;
    int status = QZ_SUCCESS;
    const uint32_t n = codestreams_.Count();
    for (uint32_t c = 0; status == QZ_SUCCESS && c < n; ++c) {
      const sTopBox& box = codestreams_[c];
      const uint64_t end = box.End();
      if (next < moveCount_ && moves_[next].codestream == c)
        status = WriteTable(moves_[next++], box.payload);
      else
        status = CopyFileBytes(reader_, box.boxOffset, end - box.boxOffset, writer_);
      const uint64_t until = c + 1 < n ? codestreams_[c + 1].boxOffset : fileSize_;
      if (status == QZ_SUCCESS && until > end)
        status = CopyFileBytes(reader_, end, until - end, writer_);
    }
    return status;
  }

 private:
  int WriteFileTypeWithoutJp2() {
    cFileTypeBox kept;
    int status = kept.Build(fileType_.BR == kBrandJp2 ? kBrandJpx : fileType_.BR, fileType_.MinV,
                            nullptr, 0);
    uint32_t* list = fileType_.CL;
    uint32_t count = 0;
    for (uint32_t i = 0; i < fileType_.NCL; ++i)
      if (list[i] != kBrandJp2) list[count++] = list[i];
    if (status == QZ_SUCCESS) status = kept.Build(kept.BR, kept.MinV, list, count);
    if (status == QZ_SUCCESS) status = kept.Write(writer_);
    return status == QZ_SUCCESS ? writer_.Flush() : status;
  }

  // The table naming where a moved codestream of `length` bytes now lies.
  static uint64_t Pieces(uint64_t length) {
    return length == 0 ? 1 : (length + kFragmentMax - 1) / kFragmentMax;
  }
  int WriteTable(const sMove& move, uint64_t length) {
    const uint64_t pieces = Pieces(length);
    if (pieces > 0xFFFFu) return QZ_ERR_NOT_SUPPORTED;
    sFragment* f = static_cast<sFragment*>(QZ_ALLOC(size_t(pieces), sizeof(sFragment)));
    if (!f) return QZ_ERR_OUT_OF_MEMORY;
    for (uint64_t k = 0, at = move.offset; k < pieces; ++k) {
      const uint64_t n = std::min(length - k * kFragmentMax, kFragmentMax);
      f[k] = {at, uint32_t(n), uint16_t(move.location)};
      at += n;
    }
    ftbl_.Reset();
    int status = ftbl_.flst.Build(f, uint16_t(pieces));
    QZ_FREE(f);
    if (status == QZ_SUCCESS) status = ftbl_.Write(writer_);
    return status == QZ_SUCCESS ? writer_.Flush() : status;
  }

  cReaderEngine& reader_;
  cWriterEngine& writer_;
  uint64_t fileSize_ = 0;
  sMove* moves_ = nullptr;
  uint32_t moveCount_ = 0;
  cFileTypeBox fileType_;
  sTopBox ftypBox_;
  cArray<sTopBox, 16> codestreams_;
  cDataReferenceBox dtbl_;
  cFragmentTableBox ftbl_;
};

}  // namespace

int cJpxFormat::FragmentJpx(cReaderEngine& reader, cWriterEngine& writer, const char* outFile,
                            const QZ_JP2_UUID_URL_BOX* locations, uint32_t locationCount,
                            const QZ_JP2_FRAGMENT* fragments, uint32_t fragmentCount) {
  ResetJpx();
  cFragmenting fragmenting(reader, writer);
  int status = fragmenting.Plan(fragments, fragmentCount);
  if (status == QZ_SUCCESS) status = fragmenting.AddLocations(locations, locationCount);
  if (status == QZ_SUCCESS) status = fragmenting.Locate();
  // Created only now: a file the walk refuses leaves an existing output as it was.
  if (status == QZ_SUCCESS) status = OpenOutput(writer, outFile, nullptr);
  if (status == QZ_SUCCESS) status = fragmenting.WriteHead();
  if (status == QZ_SUCCESS) status = fragmenting.WriteCodestreams();
  return status;
}

}  // namespace qz
