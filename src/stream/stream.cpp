#include "stream/stream.h"

#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "platform/filecopy.h"
#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

constexpr uint64_t kGrowMargin = 0x1000000;  // 16 MiB
constexpr uint64_t kMaxCapacity = 0xFFFFFFFFu;

int OutOfMemory(uint64_t size) {
  int code = QzK_ReportOutOfMemory(5, size_t(size), 0, 0);
  return code == QZ_SUCCESS ? QZ_ERR_OUT_OF_MEMORY : code;
}

uint32_t ReadFully(cFile& file, uint8_t* dst, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    uint32_t r = file.Read(dst + got, n - got);
    if (r == 0 || r > n - got) break;
    got += r;
  }
  return got;
}

// Bytes the file still holds from its current position; false when it cannot tell.
bool BytesLeft(cFile& file, uint64_t* left) {
  int64_t here = file.Tell();
  if (here < 0) return false;
  int64_t end = file.Seek(0, QZK_SEEK_END);
  if (file.Seek(here, QZK_SEEK_SET) != here || end < 0) return false;
  *left = end > here ? uint64_t(end - here) : 0;
  return true;
}

// Reads up to n bytes from the file's position to the start of buf, growing the block
// only as far as the file can fill it. Returns the bytes read; *grew is false when the
// block had to grow and could not.
uint32_t FillFromFile(cFile& file, cBuffer& buf, uint32_t n, bool* grew) {
  *grew = true;
  // A block that already holds n bytes needs no size of the file: a short read is the end.
  if (buf.capacity >= n) return ReadFully(file, buf.data, n);
  uint64_t left = 0;
  if (BytesLeft(file, &left)) {
    uint32_t want = left < n ? uint32_t(left) : n;
    if (buf.capacity < want) {
      uint64_t cap = uint64_t(buf.capacity) + want;
      if (cap > left) cap = left;
      if (buf.Grow(uint32_t(cap)) != QZ_SUCCESS) {
        *grew = false;
        return 0;
      }
    }
    return ReadFully(file, buf.data, want);
  }
  // The size is unknown: grow in steps as the bytes actually arrive.
  uint32_t got = 0;
  while (got < n) {
    if (got == buf.capacity) {
      uint64_t step = buf.capacity < 0x100000 ? 0x100000 : buf.capacity;
      uint64_t cap = uint64_t(buf.capacity) + step;
      if (cap > n) cap = n;
      if (buf.Grow(uint32_t(cap)) != QZ_SUCCESS) {
        *grew = false;
        return got;
      }
    }
    uint32_t chunk = buf.capacity - got;
    if (chunk > n - got) chunk = n - got;
    uint32_t r = ReadFully(file, buf.data + got, chunk);
    got += r;
    if (r < chunk) break;
  }
  return got;
}

uint32_t FillFrom(cFile& file, cBuffer& buf, uint32_t n, bool* grew) {
  uint32_t got = FillFromFile(file, buf, n, grew);
  buf.Wrote(got);
  return got;
}

void PutBE(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

}  // namespace

// ---- cFile ----

namespace {
// Reads of up to this many bytes go through the read-ahead block; a refill asks for
// kFirstStep bytes, twice as many each time the reads run on past the block's end, up to
// kMaxStep, and kFirstStep again after a jump (over a large payload). A walk over many
// boxes then costs a call per 256 KiB; a block that size still comes from the heap.
constexpr uint32_t kSmallRead = 4096;
constexpr uint32_t kFirstStep = 4096;
constexpr uint32_t kMaxStep = 256 << 10;
}  // namespace

cFile::~cFile() { Close(); }

int cFile::Open(const char* name, int flags, int mode) {
  Close();
  if (!name) return QZ_ERR_OPEN_FAILED;
  const bool plain = PlainFileIO();
  int fd = QzK_Open(name, flags, mode);
  if (fd == -1) return QZ_ERR_OPEN_FAILED;
  descriptor = fd;
  plain_ = plain;
  return QZ_SUCCESS;
}

void cFile::Close() {
  if (descriptor != -1) QzK_Close(descriptor);
  descriptor = -1;
  if (block_) QZ_FREE(block_);
  block_ = nullptr;
  blockCapacity_ = blockLength_ = step_ = 0;
  ++blockGeneration_;
  blockStart_ = pos_ = 0;
  size_ = -1;
  ahead_ = false;
  plain_ = false;
}

int cFile::EnableReadAhead() {
  if (descriptor == -1) return QZ_ERR_READ_FAILED;
  if (ahead_) return QZ_SUCCESS;
  // The size is learnt now, so that no refill reads past the end only to find it.
  const int64_t here = QzK_Seek(descriptor, 0, QZK_SEEK_CUR);
  const int64_t end = here < 0 ? -1 : QzK_Seek(descriptor, 0, QZK_SEEK_END);
  if (end < 0) return QZ_ERR_READ_FAILED;
  // A small file needs a block of its own size only.
  const int64_t left = end > here ? end - here : 1;
  const uint32_t capacity = left < int64_t(kMaxStep) ? uint32_t(left) : kMaxStep;
  void* block = QZ_GROW(nullptr, capacity);  // only bytes read into it are used
  if (!block) return OutOfMemory(capacity);
  block_ = static_cast<uint8_t*>(block);
  blockCapacity_ = capacity;
  pos_ = here;
  size_ = end;
  step_ = kFirstStep;
  ahead_ = true;
  return QZ_SUCCESS;
}

// A read at `at` of a file read ahead: one positioned read where the descriptor is the
// kernel's own (the position of the descriptor is not the file's), else a read through the
// redirection after the seek the caller made. Walks of many small files make a call or two
// per file, so the seek saved is a good part of each.
uint32_t cFile::ReadAtPosition(void* dst, uint32_t n, int64_t at) {
  if (!plain_) return QzK_Read(descriptor, dst, n);
  for (;;) {
    const ssize_t r = pread(descriptor, dst, n, off_t(at));
    if (r >= 0) return uint32_t(r);
    if (errno != EINTR) return 0;
  }
}

uint32_t cFile::ReadThrough(void* dst, uint32_t n) {
  if (!plain_ && QzK_Seek(descriptor, pos_, QZK_SEEK_SET) != pos_) return 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t got = 0;
  while (got < n) {
    uint32_t r = ReadAtPosition(out + got, n - got, pos_ + got);
    if (r == 0 || r > n - got) {
      // A read stops short only at the end of the file; one that reads nothing may have
      // started past it.
      if (got > 0) size_ = pos_ + got;
      break;
    }
    got += r;
  }
  pos_ += got;
  return got;
}

bool cFile::Refill(int64_t at) {
  // Reads that run on past the block - within less than a step of its end, as boxes that
  // straddle it leave them - grow the step; a jump over a large payload starts small again.
  const int64_t end = blockStart_ + int64_t(blockLength_);
  const bool runsOn = blockLength_ > 0 && at >= blockStart_ && at - end < int64_t(step_);
  step_ = runsOn ? (step_ < kMaxStep ? step_ * 2 : kMaxStep) : kFirstStep;
  uint32_t want = step_;
  if (size_ >= 0) {
    if (at >= size_) return false;
    if (uint64_t(size_ - at) < want) want = uint32_t(size_ - at);
  }
  if (want > blockCapacity_) want = blockCapacity_;
  blockLength_ = 0;
  ++blockGeneration_;
  if (!plain_ && QzK_Seek(descriptor, at, QZK_SEEK_SET) != at) return false;
  uint32_t got = 0;
  while (got < want) {
    uint32_t r = ReadAtPosition(block_ + got, want - got, at + got);
    if (r == 0 || r > want - got) {
      if (got > 0) size_ = at + got;  // as in ReadThrough
      break;
    }
    got += r;
  }
  blockStart_ = at;
  blockLength_ = got;
  return got > 0;
}

uint32_t cFile::Read(void* dst, uint32_t n) {
  if (descriptor == -1 || n == 0) return 0;
  if (!ahead_) return QzK_Read(descriptor, dst, n);
  auto held = [&]() -> uint32_t {
    if (blockLength_ == 0 || pos_ < blockStart_ || pos_ >= blockStart_ + blockLength_) return 0;
    return uint32_t(blockStart_ + blockLength_ - pos_);
  };
  uint32_t have = held();
  if (have < n && n <= kSmallRead && Refill(pos_)) have = held();
  uint32_t done = have < n ? have : n;
  if (done) {
    std::memcpy(dst, block_ + (pos_ - blockStart_), done);
    pos_ += done;
  }
  if (done < n && (size_ < 0 || pos_ < size_)) done += ReadThrough(static_cast<uint8_t*>(dst) + done, n - done);
  return done;
}

uint32_t cFile::Write(const void* src, uint32_t n) {
  if (descriptor == -1 || n == 0) return 0;
  if (!ahead_) return QzK_Write(descriptor, src, n);
  // A file read ahead is an input; a write puts the descriptor at the position first and
  // forgets what was read.
  blockLength_ = 0;
  ++blockGeneration_;
  size_ = -1;
  if (QzK_Seek(descriptor, pos_, QZK_SEEK_SET) != pos_) return 0;
  uint32_t w = QzK_Write(descriptor, src, n);
  pos_ += w;
  return w;
}

int64_t cFile::SeekThrough(int64_t offset, int origin) {
  if (descriptor == -1) return -1;
  if (!ahead_) return QzK_Seek(descriptor, offset, origin);
  int64_t base = 0;
  if (origin == QZK_SEEK_CUR) {
    base = pos_;
  } else if (origin == QZK_SEEK_END) {
    base = Size();
    if (base < 0) return -1;
  } else if (origin != QZK_SEEK_SET) {
    return -1;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  const int64_t target = base + offset;
  // Within the file the move is only recorded; past its end (or before its size is
  // known) the descriptor answers, as it would have.
  if (size_ >= 0 && target <= size_) return pos_ = target;
  const int64_t r = QzK_Seek(descriptor, target, QZK_SEEK_SET);
  if (r >= 0) pos_ = r;
  return r;
}

const uint8_t* cFile::PeekThrough(uint32_t n) {
  if (!ahead_ || n > kSmallRead || !Refill(pos_) || pos_ + n > blockStart_ + int64_t(blockLength_)) return nullptr;
  return block_ + (pos_ - blockStart_);
}

int64_t cFile::Size() {
  if (ahead_) {
    if (size_ < 0 && descriptor != -1) size_ = QzK_Seek(descriptor, 0, QZK_SEEK_END);
    return size_;
  }
  int64_t here = Tell();
  if (here < 0) return -1;
  int64_t end = Seek(0, QZK_SEEK_END);
  Seek(here, QZK_SEEK_SET);
  return end;
}

// ---- cBuffer ----

cBuffer::~cBuffer() { Free(); }

int cBuffer::Allocate(uint32_t size) {
  Free();
  if (size == 0) return QZ_SUCCESS;
  void* block = QZ_ALLOC(1, size);
  if (!block) return OutOfMemory(size);
  data = static_cast<uint8_t*>(block);
  capacity = size;
  return QZ_SUCCESS;
}

void cBuffer::Free() {
  if (data) QZ_FREE(data);
  data = nullptr;
  position = length = capacity = written = 0;
  status = QZ_SUCCESS;
}

void cBuffer::FreeWritten() {
  if (data) QzK_FreeWritten(data, written, __LINE__, __FILE__);
  data = nullptr;
  position = length = capacity = written = 0;
  status = QZ_SUCCESS;
}

int cBuffer::Grow(uint32_t newCapacity) {
  if (newCapacity <= capacity) return QZ_SUCCESS;
  void* block = data ? QZ_REALLOC(data, newCapacity) : QZ_ALLOC(1, newCapacity);
  if (!block) return OutOfMemory(newCapacity);
  data = static_cast<uint8_t*>(block);
  capacity = newCapacity;
  return QZ_SUCCESS;
}

int cBuffer::Append(const void* bytes, uint32_t n) {
  // Once a write into the sink failed, later ones would only leave holes in the output.
  if (status != QZ_SUCCESS) return status;
  if (n == 0) {
    position = length;
    return QZ_SUCCESS;
  }
  if (capacity - length < n) {
    uint64_t cap = uint64_t(capacity) + n + kGrowMargin;
    if (uint64_t(length) + n > kMaxCapacity) return status = OutOfMemory(uint64_t(length) + n);
    if (cap > kMaxCapacity) cap = kMaxCapacity;
    int grown = Grow(uint32_t(cap));
    if (grown != QZ_SUCCESS) return status = grown;
  }
  std::memcpy(data + length, bytes, n);
  length += n;
  position = length;
  Wrote(length);
  return QZ_SUCCESS;
}

int cBuffer::Overwrite(uint32_t offset, const uint8_t four[4]) {
  if (status != QZ_SUCCESS) return status;
  if (offset >= capacity) return status = QZ_ERR_BAD_HANDLE;
  if (uint64_t(offset) + 4 > capacity) {
    // A block cannot pass 4 GiB: four bytes that would cross that end cannot be held.
    if (uint64_t(offset) + 4 > kMaxCapacity) return status = OutOfMemory(uint64_t(offset) + 4);
    uint64_t cap = uint64_t(offset) + 4 + kGrowMargin;
    if (cap > kMaxCapacity) cap = kMaxCapacity;
    int grown = Grow(uint32_t(cap));
    if (grown != QZ_SUCCESS) return status = grown;
  }
  // A gap between the valid bytes and the patch is cleared, not left stale.
  if (offset > length) std::memset(data + length, 0, offset - length);
  std::memcpy(data + offset, four, 4);
  if (offset + 4 > length) length = offset + 4;
  position = length;
  Wrote(length);
  return QZ_SUCCESS;
}

uint32_t PayloadLength(uint32_t lbox, uint64_t xlbox) {
  if (lbox == 1) return xlbox < 16 ? 0 : uint32_t(xlbox - 16);
  if (lbox >= 8) return lbox - 8;
  return 0;
}

// ---- cReaderEngine ----

cReaderEngine::cReaderEngine() : buffer(&embeddedBuffer), file(&embeddedFile) {}

cReaderEngine::~cReaderEngine() { Close(); }

uint32_t cReaderEngine::Fill(uint32_t n) {
  if (!buffer) return 0;
  buffer->position = buffer->length = 0;
  if (!file || n == 0) return 0;
  // Most payloads of a walk are in the read-ahead block already: copied straight from it.
  const uint8_t* held = n <= buffer->capacity ? file->HeldHere(n) : nullptr;
  if (held) {
    std::memcpy(buffer->data, held, n);
    buffer->length = n;
    buffer->Wrote(n);
    file->Advance(n);
    return n;
  }
  bool grew;
  uint32_t got = FillFrom(*file, *buffer, n, &grew);
  buffer->length = got;
  return got;
}

uint32_t cReaderEngine::FillToEnd() {
  if (!buffer) return 0;
  uint64_t left = 0;
  if (!file || !BytesLeft(*file, &left) || left > kMaxCapacity) {
    buffer->position = buffer->length = 0;
    return 0;
  }
  uint32_t got = Fill(uint32_t(left));
  return got == left ? got : 0;
}

int cReaderEngine::ReadPayload(uint32_t n, uint32_t* count) {
  uint32_t got;
  int status = QZ_SUCCESS;
  if (n == 0) {
    got = FillToEnd();
  } else {
    got = Fill(n);
    if (got != n) status = QZ_ERR_READ_FAILED;
  }
  if (count) *count = got;
  return status;
}

int cReaderEngine::ReadAt(uint32_t n, uint64_t offset, uint32_t* count) {
  if (count) *count = 0;
  if (n == 0) return QZ_ERR_BAD_PARAMETER;
  if (!buffer || !file) return QZ_ERR_READ_FAILED;
  buffer->position = buffer->length = 0;
  int64_t here = file->Tell();
  if (here < 0 || offset > uint64_t(INT64_MAX)) return QZ_ERR_READ_FAILED;
  uint32_t got = 0;
  bool grew = true;
  if (file->Seek(int64_t(offset), QZK_SEEK_SET) == int64_t(offset))
    got = FillFrom(*file, *buffer, n, &grew);
  file->Seek(here, QZK_SEEK_SET);
  buffer->length = got;
  if (count) *count = got;
  return got == n ? QZ_SUCCESS : QZ_ERR_READ_FAILED;
}

void cReaderEngine::Close() {
  // Every write into the reader's buffer is a fill of this engine's.
  embeddedBuffer.FreeWritten();
  embeddedFile.Close();
  QZ_FREE(directory);
  directory = nullptr;
  buffer = nullptr;
  file = nullptr;
}

uint32_t cReaderEngine::ReadBytes(void* dst, uint32_t n) {
  if (!buffer || n == 0 || uint64_t(buffer->position) + n > buffer->length) return 0;
  std::memcpy(dst, buffer->data + buffer->position, n);
  buffer->position += n;
  return n;
}

void cReaderEngine::SetPosition(uint32_t p) {
  if (buffer) buffer->position = p < buffer->length ? p : buffer->length;
}

int cReaderEngine::ReadBoxHeader(uint32_t* lbox, uint32_t* tbox, uint64_t* xlbox,
                                 uint32_t* payload) {
  uint32_t l = 0, t = 0;
  uint64_t xl = 0;
  if (lbox) *lbox = 0;
  if (tbox) *tbox = 0;
  if (xlbox) *xlbox = 0;
  if (payload) *payload = 0;
  if (!ReadU32(&l)) return QZ_ERR_READ_FAILED;
  if (lbox) *lbox = l;
  if (!ReadU32(&t)) return QZ_ERR_READ_FAILED;
  if (tbox) *tbox = t;
  if (l == 1) {
    if (!ReadU64(&xl)) return QZ_ERR_READ_FAILED;
    if (xlbox) *xlbox = xl;
  }
  if (payload) *payload = PayloadLength(l, xl);
  return QZ_SUCCESS;
}

int cReaderEngine::ReadBoxHeaderFromSource(uint32_t* lbox, uint32_t* tbox, uint64_t* xlbox,
                                           uint32_t* payload) {
  if (lbox) *lbox = 0;
  if (tbox) *tbox = 0;
  if (xlbox) *xlbox = 0;
  if (payload) *payload = 0;
  // Headers come from the file's read-ahead block in place when it has one: the buffer
  // is left as Fill(8) would leave it.
  uint32_t l = 0, t = 0;
  uint64_t xl = 0;
  const uint8_t* ahead = file && buffer && buffer->capacity >= 8 ? file->Peek(8) : nullptr;
  if (ahead) {
    std::memcpy(buffer->data, ahead, 8);
    buffer->position = buffer->length = 8;
    buffer->Wrote(8);
    file->Advance(8);
    l = Be32(ahead);
    t = Be32(ahead + 4);
  } else {
    if (Fill(8) != 8) return QZ_ERR_NO_BOX_HEADER;
    ReadU32(&l);
    ReadU32(&t);
  }
  if (lbox) *lbox = l;
  if (tbox) *tbox = t;
  if (l == 1) {
    // A file that ends inside the XLBox field is damaged, not merely at its end.
    if (Fill(8) != 8 || !ReadU64(&xl)) return QZ_ERR_READ_FAILED;
    if (xlbox) *xlbox = xl;
  }
  if (payload) *payload = PayloadLength(l, xl);
  return QZ_SUCCESS;
}

// ---- cWriterEngine ----

cWriterEngine::cWriterEngine() : target(&embeddedBuffer), targetFile(&embeddedFile) {}

cWriterEngine::cWriterEngine(const cWriterEngine& parent, int)
    : target(parent.target), targetFile(parent.targetFile) {}

cWriterEngine::~cWriterEngine() = default;

int cWriterEngine::BeginBox(uint32_t type) {
  boxStart = target->length;
  boxClosed = 0;
  boxType = type;
  uint8_t header[8] = {0, 0, 0, 0};
  PutBE(header + 4, type, 4);
  return target->Append(header, 8);
}

int cWriterEngine::EndBox() {
  if (boxClosed) return QZ_SUCCESS;
  boxClosed = 1;
  if (noPatch) return QZ_SUCCESS;
  uint8_t four[4];
  PutBE(four, target->length - boxStart, 4);
  return target->Overwrite(boxStart, four);
}

int cWriterEngine::Flush() {
  if (!target) return QZ_ERR_WRITE_FAILED;
  if (target->status != QZ_SUCCESS) return target->status;
  if (target->length > 0) {
    if (!targetFile) return QZ_ERR_WRITE_FAILED;
    uint32_t done = 0;
    while (done < target->length) {
      uint32_t w = targetFile->Write(target->data + done, target->length - done);
      if (w == 0 || w > target->length - done) return QZ_ERR_WRITE_FAILED;
      done += w;
    }
  }
  target->position = target->length = 0;
  return QZ_SUCCESS;
}

void cWriterEngine::Close() {
  embeddedBuffer.Free();
  embeddedFile.Close();
  target = &embeddedBuffer;
  targetFile = &embeddedFile;
}

int cWriterEngine::PutU8(uint8_t v) { return target->Append(&v, 1); }

int cWriterEngine::PutU16(uint16_t v) {
  uint8_t b[2];
  PutBE(b, v, 2);
  return target->Append(b, 2);
}

int cWriterEngine::PutU32(uint32_t v) {
  uint8_t b[4];
  PutBE(b, v, 4);
  return target->Append(b, 4);
}

int cWriterEngine::PutU64(uint64_t v) {
  uint8_t b[8];
  PutBE(b, v, 8);
  return target->Append(b, 8);
}

uint32_t ReadFileAt(cFile& file, uint64_t offset, void* dst, uint32_t n) {
  if (n == 0 || offset > uint64_t(INT64_MAX)) return 0;
  int64_t here = file.Tell();
  if (here < 0) return 0;
  uint32_t got = 0;
  if (file.Seek(int64_t(offset), QZK_SEEK_SET) == int64_t(offset))
    got = ReadFully(file, static_cast<uint8_t*>(dst), n);
  file.Seek(here, QZK_SEEK_SET);
  return got;
}

}  // namespace qz
