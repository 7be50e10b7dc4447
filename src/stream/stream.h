// stream.h - bytes between files and memory: cFile, cBuffer, cReaderEngine, cWriterEngine.
//
// All parsing works on a reader's memory buffer; all writing appends to a writer's
// memory buffer that is flushed to the file after each group of boxes. Reads from memory
// never go past the valid bytes of the buffer (`length`), so bytes left in the block by
// an earlier fill are never parsed.
//
// Sink failures: Append and Overwrite store their first failure in cBuffer::status and
// refuse every later write into that block (a later success would only leave a hole in
// the output). Box writers answer the stored failure too, but need not examine the
// results of their parts; the file-level writer learns of the failure from the next Flush,
// which answers the stored status before it writes anything, then QZ_ERR_WRITE_FAILED for
// a short write. Allocate and Free clear it.
#ifndef QZJP2_STREAM_STREAM_H
#define QZJP2_STREAM_STREAM_H

#include <cstddef>
#include <cstdint>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// A kernel file descriptor; -1 when closed.
//
// Read-ahead (input files): small reads - box headers, small payloads - are served from a
// block of the file read ahead in one call, and seeks only move the file's position, so
// walking many boxes costs a call per block rather than two per box. The position is then
// the object's own: the descriptor's position is not the file's, and code that uses the
// descriptor directly (a codestream window) seeks where it reads. Bytes and size are the
// file's as they were when read; a file changed meanwhile through another descriptor is
// seen afresh after reopening.
class cFile {
 public:
  cFile() = default;
  virtual ~cFile();
  cFile(const cFile&) = delete;
  cFile& operator=(const cFile&) = delete;

  int Open(const char* name, int flags, int mode);  // QZ_SUCCESS, or QZ_ERR_OPEN_FAILED
  void Close();
  bool IsOpen() const { return descriptor != -1; }
  // Opened while no redirection was installed: the descriptor is the kernel's own.
  bool IsPlain() const { return descriptor != -1 && plain_; }
  uint32_t Read(void* dst, uint32_t n);
  uint32_t Write(const void* src, uint32_t n);
  int64_t Seek(int64_t offset, int origin) {
    // The walk's move to the next box: a position within the file, recorded only.
    if (ahead_ && origin == QZK_SEEK_SET && offset >= 0 && offset <= size_) return pos_ = offset;
    return SeekThrough(offset, origin);
  }
  int64_t Tell() { return ahead_ ? pos_ : SeekThrough(0, QZK_SEEK_CUR); }
  int64_t Size();  // the end, the position restored

  // With read-ahead: the n (at most 4096) bytes at the position, in place in the block
  // (read when not held); null when the file holds fewer or read-ahead is off. The position
  // does not move: Advance moves it past bytes used.
  const uint8_t* Peek(uint32_t n) {
    if (ahead_ && pos_ >= blockStart_ && pos_ + n <= blockStart_ + int64_t(blockLength_))
      return block_ + (pos_ - blockStart_);
    return PeekThrough(n);
  }
  void Advance(uint32_t n) { pos_ += n; }
  // Moves to a position HeldAt has just answered for (inside the block, so inside the file).
  void SetHeldPosition(int64_t at) { pos_ = at; }
  // The block's bytes and where they lie (null without read-ahead), valid while the
  // generation stays the same: it changes whenever the block is read anew or dropped.
  const uint8_t* Block(int64_t* start, uint32_t* length) const {
    *start = blockStart_;
    *length = ahead_ ? blockLength_ : 0;
    return ahead_ ? block_ : nullptr;
  }
  const uint64_t& BlockGeneration() const { return blockGeneration_; }
  // HeldAt the position: Advance then moves past the bytes used.
  const uint8_t* HeldHere(uint32_t n) const { return HeldAt(pos_, n); }
  // With read-ahead: the n bytes at `at` when the block holds them, else null. Reads
  // nothing and leaves the position: a walk steps through headers in place with it.
  const uint8_t* HeldAt(int64_t at, uint32_t n) const {
    if (ahead_ && at >= blockStart_ && at + int64_t(n) <= blockStart_ + int64_t(blockLength_))
      return block_ + (at - blockStart_);
    return nullptr;
  }

  // Turns read-ahead on for the open file, from its current position: QZ_SUCCESS, QZ_ERR_READ_FAILED when the
  // position cannot be told, or the out-of-memory code for the block.
  int EnableReadAhead();

  int32_t descriptor = -1;

 private:
  int64_t SeekThrough(int64_t offset, int origin);
  const uint8_t* PeekThrough(uint32_t n);
  uint32_t ReadThrough(void* dst, uint32_t n);  // the descriptor, from the position
  uint32_t ReadAtPosition(void* dst, uint32_t n, int64_t at);
  bool Refill(int64_t at);                     // the block at `at`; false when none

  bool plain_ = false;
  bool ahead_ = false;     // read-ahead on
  int64_t pos_ = 0;        // the file's position while read-ahead is on
  int64_t size_ = -1;      // the file's size once known
  uint8_t* block_ = nullptr;
  uint32_t blockCapacity_ = 0;
  uint32_t blockLength_ = 0;  // valid bytes of the block
  int64_t blockStart_ = 0;
  uint32_t step_ = 0;         // bytes the next refill asks for
  uint64_t blockGeneration_ = 0;
};

// A growable block from the kernel's allocator.
class cBuffer {
 public:
  cBuffer() = default;
  virtual ~cBuffer();
  cBuffer(const cBuffer&) = delete;
  cBuffer& operator=(const cBuffer&) = delete;

  int Allocate(uint32_t size);  // frees the old block; a zeroed block of size bytes
  void Free();
  // Grows the block to at least newCapacity, keeping the contents; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int Grow(uint32_t newCapacity);
  // Grows by n + 16 MiB when short of room; QZ_SUCCESS, or the out-of-memory code.
  int Append(const void* bytes, uint32_t n);
  // Stores four bytes as given; QZ_ERR_BAD_HANDLE at or past the capacity; grows by 4 + 16 MiB when
  // the four bytes cross the end. A gap between the valid bytes and offset is zeroed.
  int Overwrite(uint32_t offset, const uint8_t four[4]);
  uint32_t Remaining() const { return position < length ? length - position : 0; }
  // Limits the valid bytes to the next n from the position (never past the present
  // limit) and answers the present limit, which Restore takes back.
  uint32_t Narrow(uint32_t n) {
    const uint32_t saved = length;
    if (position <= length && n < length - position) length = position + n;
    return saved;
  }
  void Restore(uint32_t savedLength) { length = savedLength; }

  // Records that bytes before `end` were written (see `written`).
  void Wrote(uint32_t end) {
    if (end > written) written = end;
  }
  // Free for a block whose writes all went through Wrote: its pages need not be given
  // back, only the bytes written cleared.
  void FreeWritten();

  uint8_t* data = nullptr;
  uint32_t position = 0;
  uint32_t length = 0;
  uint32_t capacity = 0;
  // Bytes from the start that may have been written since Allocate: the fills and appends
  // of this class and of the reader engine record theirs; code that writes into data itself
  // stays within bytes they wrote.
  uint32_t written = 0;
  // First failure of an append or overwrite into this block (1 while none): a failure
  // deep inside nested box writers surfaces at the next Flush of the same block.
  int status = QZ_SUCCESS;
};

// A big-endian 32-bit value at p.
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Payload length of a box header: 0 means "to the end of the enclosing data".
uint32_t PayloadLength(uint32_t lbox, uint64_t xlbox);

class cReaderEngine {
 public:
  cReaderEngine();
  virtual ~cReaderEngine();
  cReaderEngine(const cReaderEngine&) = delete;
  cReaderEngine& operator=(const cReaderEngine&) = delete;

  // Byte source operations. The buffer never grows past the bytes the file still holds
  // from the read position, whatever length is asked for.
  uint32_t Fill(uint32_t n);        // reads up to n bytes to the start of the buffer
  uint32_t FillToEnd();             // the rest of the file; the count when all arrived, else 0
  int ReadPayload(uint32_t n, uint32_t* count);
  int ReadAt(uint32_t n, uint64_t offset, uint32_t* count);
  void Close();

  // Memory operations, bounded by the valid length of the active buffer
  uint32_t ReadBytes(void* dst, uint32_t n);  // n, or 0 (nothing copied)
  // Every box field is read through these: they are inlined.
  bool ReadU8(uint8_t* v) { return ReadInt(v); }
  bool ReadU16(uint16_t* v) { return ReadInt(v); }
  bool ReadU32(uint32_t* v) { return ReadInt(v); }
  bool ReadU64(uint64_t* v) { return ReadInt(v); }
  bool Skip(uint32_t n) {           // false (position unchanged) past the valid bytes
    if (!buffer || uint64_t(buffer->position) + n > buffer->length) return false;
    buffer->position += n;
    return true;
  }
  uint32_t Position() const { return buffer ? buffer->position : 0; }
  void SetPosition(uint32_t p);     // clamped to the valid length
  uint32_t Remaining() const { return buffer ? buffer->Remaining() : 0; }
  const uint8_t* Here() const { return buffer ? buffer->data + buffer->position : nullptr; }

  // Box headers. Memory form: from the buffer (QZ_ERR_READ_FAILED when a field is not held). Source
  // form: 8 bytes (then 8 more for XLBox) read from the file into the buffer (QZ_ERR_NO_BOX_HEADER
  // when fewer than 8 arrive).
  int ReadBoxHeader(uint32_t* lbox, uint32_t* tbox, uint64_t* xlbox, uint32_t* payload);
  int ReadBoxHeaderFromSource(uint32_t* lbox, uint32_t* tbox, uint64_t* xlbox, uint32_t* payload);

  // Use an outside block as the active buffer (not owned), for parsing bytes in place.
  void AttachBuffer(cBuffer* other) { buffer = other; }

  cBuffer* buffer = nullptr;  // active buffer; the embedded one after construction, null after Close
  cFile* file = nullptr;      // active file; likewise
  // Directory of the file OpenInput opened, with its final '/' (null for memory input and
  // for a name without one): relative locations the file names resolve against it.
  char* directory = nullptr;
  cBuffer embeddedBuffer;
  cFile embeddedFile;

 private:
  // A big-endian integer at the position, which moves past it; false when it is not held.
  template <class T>
  bool ReadInt(T* v) {
    constexpr uint32_t w = sizeof(T);
    if (!buffer || uint64_t(buffer->position) + w > buffer->length) return false;
    const uint8_t* p = buffer->data + buffer->position;
    uint64_t value = 0;
    for (uint32_t i = 0; i < w; ++i) value = value << 8 | p[i];
    buffer->position += w;
    if (v) *v = T(value);
    return true;
  }
};

// Closes a reader when the operation that opened it ends, on every path.
struct sCloseReader {
  cReaderEngine& reader;
  ~sCloseReader() { reader.Close(); }
};

class cWriterEngine {
 public:
  cWriterEngine();
  // A box writer appending to the same sink as its parent.
  explicit cWriterEngine(const cWriterEngine& parent, int /*child*/);
  virtual ~cWriterEngine();
  cWriterEngine(const cWriterEngine&) = delete;
  cWriterEngine& operator=(const cWriterEngine&) = delete;

  int BeginBox(uint32_t type);
  int EndBox();
  int Flush();          // the sink's first failure, QZ_ERR_WRITE_FAILED on a short write, else QZ_SUCCESS
  void Close();         // frees the embedded buffer and closes the embedded file

  int Append(const void* bytes, uint32_t n) { return target->Append(bytes, n); }
  int PutU8(uint8_t v);
  int PutU16(uint16_t v);
  int PutU32(uint32_t v);
  int PutU64(uint64_t v);

  cBuffer* target = nullptr;    // target buffer; the embedded one unless copied from a parent
  cFile* targetFile = nullptr;  // target file; likewise
  cBuffer embeddedBuffer;
  cFile embeddedFile;
  uint32_t boxClosed = 1;
  uint32_t boxType = 0;
  uint32_t noPatch = 0;
  uint32_t boxStart = 0;
};

// Positioned read on an open file; the position is restored. Returns the bytes read.
uint32_t ReadFileAt(cFile& file, uint64_t offset, void* dst, uint32_t n);

// Byte ranges of locations: a URL (http, https, ftp, file) or a local file name. One
// reader keeps its connection and its last local file open between calls, so the pieces
// of one codestream cost one connection. Offsets use all 64 bits.
class cLocationReader {
 public:
  cLocationReader() = default;
  virtual ~cLocationReader();
  cLocationReader(const cLocationReader&) = delete;
  cLocationReader& operator=(const cLocationReader&) = delete;

  // Every operation first asks the call's external-data policy (stream/callstate.h):
  // QZ_ERR_EXTERNAL_REFUSED or QZ_ERR_EXTERNAL_LIMIT before anything is opened, and
  // QZ_ERR_EXTERNAL_LIMIT when a transfer passes the call's bytes or time. A location that
  // cannot be opened or fetched in full answers QZ_ERR_OPEN_FAILED, noted with the
  // system's or the transfer's words; an empty location QZ_ERR_INVALID_DATA.
  //
  // What the location holds: a regular file's size, or the size a server announces
  // (the total of a Content-Range answer, the length of a whole-body answer); a server
  // that announces none cannot be read.
  int Size(const char* location, uint64_t* size);
  // Bytes [offset, offset + n); 1 when all n bytes arrived.
  int Read(const char* location, uint64_t offset, void* dst, uint32_t n);

  // Several ranges of one location, sorted here by offset. A server that ignores ranges
  // sends its body once for all of them, each taken as it passes; other locations are
  // read range by range. QZ_SUCCESS when every byte arrived.
  struct sSpan {
    uint64_t offset;
    uint8_t* dst;
    uint32_t n;
  };
  int ReadSpans(const char* location, sSpan* spans, uint32_t count);

 private:
  void* Curl();
  void CloseLocal();
  int ReadUrl(const char* url, sSpan* spans, uint32_t count, uint32_t* done);
  int ReadLocal(const char* name, uint64_t offset, void* dst, uint32_t n);

  void* curl_ = nullptr;
  int fd_ = -1;
  char* fdName_ = nullptr;
};

// The location names a URL of a scheme we read (http, https, ftp, file).
bool IsUrl(const char* location);

// The local file a location names: a name as it stands, or the path of a file URL
// (file:///path or file://localhost/path, percent-decoded), read like any local name.
// A kernel string (QZ_FREE); null for other URLs, file URLs of other hosts, malformed
// escapes, and when memory is short.
char* LocalFileName(const char* location);

// Bytes [offset, offset + n) of a location, through a reader of its own.
int ReadLocation(const char* location, uint64_t offset, void* dst, uint32_t n);

// Seconds before a connection attempt, or a transfer that stalls (below one byte a
// second), is given up; 10 and 60 by default. For tests of dead servers.
void SetLocationTimeouts(long connectSeconds, long stallSeconds);

}  // namespace qz

#endif
