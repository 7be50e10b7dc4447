// filewalk.cpp - the file head, the top-level walk and the box-location tables.
#include "jp2/filewalk.h"

#include "box/box.h"
#include "box/boxkinds.h"
#include "box/filetype.h"
#include "platform/memory.h"

namespace qz {

namespace {

constexpr uint32_t kSignatureLength = 12;
constexpr uint32_t kSignatureContent = 0x0D0A870A;
constexpr uint64_t kMaxHeld = 0xFFFFFFFFu;

// Entries past the count are never read: the room gained is not cleared.
int GrowArray(uint32_t** array, uint32_t capacity) {
  void* grown = QZ_GROW(*array, size_t(capacity) * sizeof(uint32_t));
  if (!grown) return QZ_ERR_OUT_OF_MEMORY;
  *array = static_cast<uint32_t*>(grown);
  return QZ_SUCCESS;
}

}  // namespace

int ReadFileHead(cReaderEngine& reader, cFileTypeBox& fileType) {
  uint32_t value = 0, content = 0;
  if (reader.Fill(4) != 4 || !reader.ReadU32(&value) || value != kSignatureLength)
    return QZ_ERR_NOT_JP2_FILE;
  if (reader.Fill(8) != 8 || !reader.ReadU32(&value) || !reader.ReadU32(&content) ||
      value != boxtype::kSignature || content != kSignatureContent)
    return QZ_ERR_NOT_JP2_FILE;

  uint32_t lbox = 0, tbox = 0;
  uint64_t xlbox = 0;
  // A header that cannot be read leaves the type 0, refused just below.
  reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, nullptr);
  if (tbox != boxtype::kFileType) return QZ_ERR_NOT_JP2_FILE;
  bool toEnd;
  uint64_t payload;
  ClaimedPayload(lbox, xlbox, &toEnd, &payload);
  uint32_t held;
  if (toEnd) {
    reader.FillToEnd();
    held = reader.buffer ? reader.buffer->length : 0;
  } else {
    if (payload > kMaxHeld) return QZ_ERR_NOT_JP2_FILE;
    held = reader.Fill(uint32_t(payload));
    if (held != payload) return QZ_ERR_NOT_JP2_FILE;
  }
  int status = fileType.Read(reader, held);
  if (status == QZ_ERR_OUT_OF_MEMORY) return status;
  return status == QZ_SUCCESS ? QZ_SUCCESS : QZ_ERR_NOT_JP2_FILE;
}

// ---- cTopLevelWalk ----

cTopLevelWalk::cTopLevelWalk(cReaderEngine& reader) : reader_(reader) {
  int64_t size = reader.file ? reader.file->Size() : -1;
  fileSize_ = size > 0 ? uint64_t(size) : 0;
  static const uint64_t kNever = 0;
  generation_ = reader.file ? &reader.file->BlockGeneration() : &kNever;
  winGeneration_ = *generation_ + 1;  // no window yet
}

int cTopLevelWalk::NextThrough(sTopBox* box) {
  *box = sTopBox();
  if (call_) call_->WalkEnded();
  if (atEnd_ || !reader_.file) return QZ_ERR_NO_BOX_HEADER;
  int64_t here = next_ >= 0 ? next_ : reader_.file->Tell();
  // After a Skip the file is moved only now, when the header is read from it.
  if (next_ >= 0 && reader_.file->Seek(here, QZK_SEEK_SET) != here) atEnd_ = true;
  next_ = -1;
  if (here < 0 || atEnd_) return QZ_ERR_NO_BOX_HEADER;
  int status = reader_.ReadBoxHeaderFromSource(&box->lbox, &box->tbox, &box->xlbox, nullptr);
  if (status != QZ_SUCCESS) return status;
  Place(box, uint64_t(here), box->lbox == 1 ? 16 : 8);
  if (call_) call_->InBox(box->tbox, box->boxOffset);
  // Nothing of the header is parsed as payload.
  if (reader_.buffer) reader_.buffer->position = reader_.buffer->length = 0;
  // The block the header came from serves the headers after it.
  uint32_t length = 0;
  window_ = reader_.file->Block(&winStart_, &length);
  winEnd_ = window_ ? winStart_ + int64_t(length) : 0;
  winGeneration_ = *generation_;
  return QZ_SUCCESS;
}

int cTopLevelWalk::ReadPayload(const sTopBox& box, uint32_t* count) {
  *count = 0;
  if (box.payload > kMaxHeld) {
    reader_.Fill(0);
    return QZ_ERR_READ_FAILED;
  }
  if (box.payload == 0) {
    reader_.Fill(0);  // an empty buffer: nothing of an earlier box is parsed
    return QZ_SUCCESS;
  }
  return reader_.ReadPayload(uint32_t(box.payload), count);
}

// ---- box-location tables ----

int GrowLocations(QZ_JP2_BOX_LOCATIONS& table) {
  const uint32_t n = table.uCount;
  if (n >= 0x80000000u) return QZ_ERR_OUT_OF_MEMORY;
  const uint32_t capacity = n ? n * 2 : 1;
  uint32_t** arrays[] = {&table.pBoxOffsets, &table.pBoxLengths, &table.pDataOffsets,
                         &table.pDataLengths};
  for (uint32_t** a : arrays)
    if (GrowArray(a, capacity) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
  return QZ_SUCCESS;
}

QZ_JP2_BOX_LOCATIONS* LocationTable(QZ_JP2_FILEINFO& info, unsigned i) {
  static_assert(kLocationTables == kFileInfoTableCount, "one table per row");
  return i < kLocationTables ? &(info.*kFileInfoTables[i].table) : nullptr;
}

int FreeFileInfoArrays(QZ_JP2_FILEINFO* info) {
  if (!info) return QZ_ERR_NULL_POINTER;
  if (info->uStructSize != sizeof(QZ_JP2_FILEINFO)) return QZ_ERR_STRUCT_SIZE;
  for (unsigned i = 0; i < kLocationTables; ++i) {
    QZ_JP2_BOX_LOCATIONS* t = LocationTable(*info, i);
    uint32_t** arrays[] = {&t->pBoxOffsets, &t->pBoxLengths, &t->pDataOffsets, &t->pDataLengths};
    for (uint32_t** a : arrays) {
      QZ_FREE(*a);
      *a = nullptr;
    }
  }
  if (info->pFrames) {
    // The frames' codestream lists share one block, which the first list starts.
    for (uint32_t i = 0; i < info->uFrameCount; ++i) {
      if (info->pFrames[i].pCodestreams) {
        QZ_FREE(info->pFrames[i].pCodestreams);
        break;
      }
    }
    QZ_FREE(info->pFrames);
  }
  info->uFrameCount = 0;
  info->pFrames = nullptr;
  return QZ_SUCCESS;
}

}  // namespace qz
