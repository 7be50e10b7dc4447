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

// A walk over the top-level boxes from the reader's current file position.
class cTopLevelWalk {
 public:
  explicit cTopLevelWalk(cReaderEngine& reader);

  // The next box header: 1, or the header's failure (QZ_ERR_NO_BOX_HEADER at the end of the file,
  // QZ_ERR_READ_FAILED for a header cut inside its XLBox), which ends the walk.
  int Next(sTopBox* box);
  // The payload of the current box into the reader's buffer, parsed from its start.
  // 1 with *count bytes held, QZ_ERR_READ_FAILED when fewer arrive than the box claims (or it
  // cannot be held in one buffer).
  int ReadPayload(const sTopBox& box, uint32_t* count);
  // Moves to the end of the current box. A box that reaches the end of the file ends the
  // walk: the next Next answers QZ_ERR_NO_BOX_HEADER. The next Next starts where Skip left the
  // file, so nothing may move the file in between.
  void Skip(const sTopBox& box);

  uint64_t fileSize() const { return fileSize_; }

 private:
  cReaderEngine& reader_;
  uint64_t fileSize_ = 0;
  bool atEnd_ = false;
  int64_t next_ = -1;  // file position Skip left, saving Next a seek to ask for it
};

// The walk from the reader's file position: visit(walk, box) for each top-level box until a
// visit answers other than 1; a box is stepped over after a visit that answered 1. The last
// visit's status, 1 when the walk ran to the end.
template <class Visit>
int VisitTopLevel(cReaderEngine& reader, Visit visit) {
  cTopLevelWalk walk(reader);
  sTopBox box;
  int status = 1;
  while (status == 1 && walk.Next(&box) == 1) {
    status = visit(walk, box);
    if (status == 1) walk.Skip(box);
  }
  return status;
}

// A new box of the sequence's kind parsed from the reader's buffer and appended to the
// sequence; a box that fails to parse is not kept. 1, the parse's status or QZ_ERR_OUT_OF_MEMORY.
template <class Box>
int ReadBoxInto(cBoxSequence<Box>& list, cReaderEngine& reader, uint32_t payload) {
  Box* box = QZ_NEW(Box);
  if (!box) return QZ_ERR_OUT_OF_MEMORY;
  int status = box->Read(reader, payload);
  if (status == 1) status = list.Append(box);
  if (status != 1) QZ_DELETE(box);
  return status;
}

// Appends one entry for `box` to a box-location table: offsets and lengths as 32-bit
// values (a box that runs to the end of the file records the bytes it actually has).
// The arrays grow geometrically. 1 or QZ_ERR_OUT_OF_MEMORY.
int AppendLocation(QZ_JP2_BOX_LOCATIONS& table, const sTopBox& box);
// An entry of explicit values (the file head). 1 or QZ_ERR_OUT_OF_MEMORY.
int AppendLocation(QZ_JP2_BOX_LOCATIONS& table, uint32_t boxOffset, uint32_t boxLength,
                   uint32_t dataOffset, uint32_t dataLength);

// The sixteen tables of a file information record, in record order.
constexpr unsigned kLocationTables = 16;
QZ_JP2_BOX_LOCATIONS* LocationTable(QZ_JP2_FILEINFO& info, unsigned i);

// Releases every array the record points to: 1, QZ_ERR_NULL_POINTER or QZ_ERR_STRUCT_SIZE (nothing
// freed).
int FreeFileInfoArrays(QZ_JP2_FILEINFO* info);

}  // namespace qz

#endif
