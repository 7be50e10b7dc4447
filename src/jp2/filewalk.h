// filewalk.h - the top level of a JP2 or JPX file: the signature and file type boxes, a
// walk over the boxes after them, and the box-location tables of the file information.
//
// Top-level lengths come from the file and are not trusted: a payload is read only as far
// as the file holds it, and a box that claims more than is left is the file's last box.
#ifndef QZJP2_JP2_FILEWALK_H
#define QZJP2_JP2_FILEWALK_H

#include <cstdint>

#include "box/box.h"
#include "box/filetype.h"
#include "box/metadata.h"
#include "platform/memory.h"
#include "qzjp2/qzjp2.h"
#include "stream/callstate.h"
#include "stream/stream.h"

namespace qz {

// Brands a compatibility list can name that decide the engine.
constexpr uint32_t kBrandJp2 = 0x6A703220;  // "jp2 "
constexpr uint32_t kBrandJpx = 0x6A707820;  // "jpx "

// What the file type box makes of a file, the one place that decides: JP2_FORMAT_JPX when
// it lists the JPX brand (a JPX file may list "jp2 " too, for readers of JP2 alone), else
// JP2_FORMAT_JP2 when it lists the JP2 brand, else 0 (neither: a JPM file, for instance).
inline uint32_t FormatOf(const cFileTypeBox& fileType) {
  if (fileType.IsCompatible(kBrandJpx)) return JP2_FORMAT_JPX;
  if (fileType.IsCompatible(kBrandJp2)) return JP2_FORMAT_JP2;
  return 0;
}

// The signature box and the file type box, read from the reader's file position (the
// start of the file) into fileType. 1; QZ_ERR_NOT_JP2_FILE when either is missing, wrong or cut;
// QZ_ERR_OUT_OF_MEMORY when the compatibility list cannot be held. Leaves the file right after the
// file type box.
int ReadFileHead(cReaderEngine& reader, cFileTypeBox& fileType);

// One top-level box header with its place in the file.
struct sTopBox {
  uint32_t lbox = 0;
  uint32_t tbox = 0;
  uint64_t xlbox = 0;
  uint64_t boxOffset = 0;
  uint64_t dataOffset = 0;
  // Bytes of payload the header claims; for a box that runs to the end of the file, the
  // bytes left after its header.
  uint64_t payload = 0;
  // LBox 0 (and the damaged headers that cannot say a length) run to the end of the file;
  // an empty box (LBox 8) does not.
  bool toEnd = false;
  uint64_t End() const { return dataOffset + payload; }
  uint32_t HeaderSize() const { return uint32_t(dataOffset - boxOffset); }
};

// The payload a header claims. LBox 0 runs to the end of the file, and so do the damaged
// lengths that cannot even cover their own header; LBox 8 (XLBox 16) is an empty box.
inline void ClaimedPayload(uint32_t lbox, uint64_t xlbox, bool* toEnd, uint64_t* payload) {
  *toEnd = lbox < 8 && (lbox != 1 || xlbox < 16);
  *payload = *toEnd ? 0 : lbox == 1 ? xlbox - 16 : lbox - 8;
}

// A walk over the top-level boxes from the reader's current file position. Headers are
// taken in place from the file's read-ahead block where it holds them, so that walking
// many boxes costs little more than stepping through them in memory.
class cTopLevelWalk {
 public:
  explicit cTopLevelWalk(cReaderEngine& reader);

  // The next box header: QZ_SUCCESS, or the header's failure (QZ_ERR_NO_BOX_HEADER at the end of the file,
  // QZ_ERR_READ_FAILED for a header cut inside its XLBox), which ends the walk. Leaves the
  // file at the payload; the reader's buffer holds nothing of the box until ReadPayload.
  // Inlined into each walk: it is most of a walk's work per box.
  __attribute__((always_inline)) int Next(sTopBox* box) {
    // The window on the block is the walk's own copy, checked against the block's
    // generation: a visitor's reads may have moved the block meanwhile.
    if (next_ >= winStart_ && next_ + 16 <= winEnd_ && *generation_ == winGeneration_ && !atEnd_) {
      const uint8_t* h = window_ + (next_ - winStart_);
      const uint32_t lbox = LoadBe32(h);
      if (lbox != 1) return Found(box, lbox, LoadBe32(h + 4), 0, 8);
      return Found(box, 1, LoadBe32(h + 4), uint64_t(LoadBe32(h + 8)) << 32 | LoadBe32(h + 12), 16);
    }
    return NextThrough(box);
  }
  // The payload of the current box into the reader's buffer, parsed from its start.
  // 1 with *count bytes held, QZ_ERR_READ_FAILED when fewer arrive than the box claims (or it
  // cannot be held in one buffer).
  int ReadPayload(const sTopBox& box, uint32_t* count);
  // Steps past the current box: the next Next reads the header at its end. A box that
  // reaches the end of the file ends the walk: the next Next answers QZ_ERR_NO_BOX_HEADER.
  void Skip(const sTopBox& box) {
    if (box.payload >= Left(box.dataOffset))
      atEnd_ = true;
    else
      next_ = int64_t(box.dataOffset + box.payload);
  }

  uint64_t fileSize() const { return fileSize_; }

  // The payload of the box Next just gave, in place in the walk's window when the window
  // holds all of it (a view, valid until the file is read again); else null.
  const uint8_t* HeldPayload(const sTopBox& box) const {
    const int64_t at = int64_t(box.dataOffset);
    if (!window_ || *generation_ != winGeneration_ || at < winStart_ || at > winEnd_ ||
        box.payload > uint64_t(winEnd_ - at))
      return nullptr;
    return window_ + (at - winStart_);
  }

 private:
  // The header read at next_, of `size` bytes.
  int Found(sTopBox* box, uint32_t lbox, uint32_t tbox, uint64_t xlbox, uint32_t size) {
    box->lbox = lbox;
    box->tbox = tbox;
    box->xlbox = xlbox;
    Place(box, uint64_t(next_), size);
    if (call_) call_->InBox(tbox, box->boxOffset);
    next_ = -1;
    // Within the held block: the move is only recorded.
    reader_.file->SetHeldPosition(int64_t(box->dataOffset));
    return QZ_SUCCESS;
  }
  int NextThrough(sTopBox* box);  // a header the window does not hold
  // Where the box read at `at`, its header `size` bytes, lies and what it claims.
  void Place(sTopBox* box, uint64_t at, uint32_t size) const {
    box->boxOffset = at;
    box->dataOffset = at + size;
    ClaimedPayload(box->lbox, box->xlbox, &box->toEnd, &box->payload);
    if (box->toEnd) box->payload = Left(box->dataOffset);
  }
  // The bytes of the file from offset to its end.
  uint64_t Left(uint64_t offset) const { return fileSize_ > offset ? fileSize_ - offset : 0; }

  cReaderEngine& reader_;
  // The operation this walk serves: a failure names the box the walk was in.
  sCallState* call_ = CurrentCall();
  // The read-ahead block as the last header read through the file left it: bytes
  // [winStart_, winEnd_) of the file, valid while the block's generation is winGeneration_.
  const uint8_t* window_ = nullptr;
  int64_t winStart_ = 0, winEnd_ = 0;
  const uint64_t* generation_;
  uint64_t winGeneration_ = 0;
  uint64_t fileSize_ = 0;
  bool atEnd_ = false;
  int64_t next_ = -1;  // the header Skip stepped to; -1: the file's position
};

// The walk from the reader's file position: visit(walk, box) for each top-level box until a
// visit answers other than 1; a box is stepped over after a visit that answered 1. The last
// visit's status, 1 when the walk ran to the end.
template <class Visit>
int VisitTopLevel(cReaderEngine& reader, Visit visit) {
  cTopLevelWalk walk(reader);
  sTopBox box;
  int status = QZ_SUCCESS;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    status = visit(walk, box);
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  return status;
}

// Reads the payload of the walk's current box and parses it with parse(held bytes): the
// payload read's failure, or what parse answers.
template <class Parse>
int ReadAndParse(cTopLevelWalk& walk, const sTopBox& box, Parse parse) {
  uint32_t held = 0;
  const int status = walk.ReadPayload(box, &held);
  return status == QZ_SUCCESS ? parse(held) : status;
}

// Room for one more entry in a box-location table whose count has reached its capacity
// (a power of two): the arrays double. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
int GrowLocations(QZ_JP2_BOX_LOCATIONS& table);

// An entry of explicit values (the file head). QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
inline int AppendLocation(QZ_JP2_BOX_LOCATIONS& table, uint32_t boxOffset, uint32_t boxLength,
                          uint32_t dataOffset, uint32_t dataLength) {
  const uint32_t n = table.uCount;
  // The capacity is the count rounded up to a power of two: full when the count is one.
  if ((n & (n - 1)) == 0 && GrowLocations(table) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
  table.pBoxOffsets[n] = boxOffset;
  table.pBoxLengths[n] = boxLength;
  table.pDataOffsets[n] = dataOffset;
  table.pDataLengths[n] = dataLength;
  table.uCount = n + 1;
  return QZ_SUCCESS;
}

// Appends one entry for `box` to a box-location table: offsets and lengths as 32-bit
// values (a box that runs to the end of the file records the bytes it actually has).
// QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
inline int AppendLocation(QZ_JP2_BOX_LOCATIONS& table, const sTopBox& box) {
  const uint32_t boxLength = box.toEnd ? uint32_t(box.payload + box.HeaderSize())
                             : box.lbox == 1 ? uint32_t(box.xlbox)
                                             : box.lbox;
  return AppendLocation(table, uint32_t(box.boxOffset), boxLength, uint32_t(box.dataOffset),
                        uint32_t(box.payload));
}

// The sixteen tables of a file information record, in record order.
constexpr unsigned kLocationTables = 16;
QZ_JP2_BOX_LOCATIONS* LocationTable(QZ_JP2_FILEINFO& info, unsigned i);

// Releases every array the record points to: QZ_SUCCESS, QZ_ERR_NULL_POINTER or QZ_ERR_STRUCT_SIZE (nothing
// freed).
int FreeFileInfoArrays(QZ_JP2_FILEINFO* info);

}  // namespace qz

#endif
