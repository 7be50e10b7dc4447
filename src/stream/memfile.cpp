/*
 * Runs an operation's file reads and writes against a block of memory. RunWithMemoryFile installs
 * the callbacks with a cMemoryFile as their user pointer, runs the operation and puts the previous
 * redirection back; the wrappers at the end prepare the block and, for output and append, hand the
 * result to the caller. The callbacks share the block, its size and the position, and copy through
 * a pointer that SetCurrent has to refresh after a change to them.
 */
#include "stream/memfile.h"

#include <unistd.h>

#include <cstring>

#include "platform/filecopy.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// Positions past 4 GiB are a block's like any other; the kernel allocates up to 1 TiB.
constexpr uint64_t kMaxSize = uint64_t(1) << 40;

cMemoryFile& Rec(void* user) { return *static_cast<cMemoryFile*>(user); }

void SetCurrent(cMemoryFile& f) {
  if (!f.data) {
    f.current = nullptr;
    return;
  }
  // The position may lie past the end, the pointer may not: size 10 and position 15 give data +
  // 10.
  f.current = f.data + (f.position < f.size ? f.position : f.size);
}

// The block goes to the caller: no longer tracked as the library's, it stays a live
// caller block until the caller's QzK_CallerFree.
void HandBack(cMemoryFile& f, unsigned char** out, unsigned long* outSize) {
  if (f.data) QzK_Untrack(QZK_TRACK_CALLERBLOCK, f.data, __LINE__, __FILE__);
  *out = f.data;
  *outSize = f.data ? f.size : 0;
  f.data = f.current = nullptr;
  f.size = f.position = 0;
}

}  // namespace

// Opening rewinds but keeps the contents, whatever the mode. The other callbacks ignore the
// descriptor and find the file through `user`.
int MemFileOpen(const char*, int, int, void* user) {
  cMemoryFile& f = Rec(user);
  f.position = 0;
  SetCurrent(f);
  return 5;
}

uint32_t MemFileRead(int, void* buffer, uint32_t count, void* user) {
  cMemoryFile& f = Rec(user);
  if (f.position >= f.size || count == 0) return 0;
  uint32_t n = count;
  // A short read at the end: size 10, position 8 and count 4 give 2 bytes.
  if (f.position + count > f.size) n = uint32_t(f.size - f.position);
  std::memcpy(buffer, f.current, n);
  f.position += n;
  SetCurrent(f);
  return n;
}

uint32_t MemFileWrite(int, const void* buffer, uint32_t count, void* user) {
  cMemoryFile& f = Rec(user);
  if (count == 0) return 0;
  const uint64_t end = f.position + count;
  if (end > kMaxSize) return 0;
  if (end > f.size) {
    void* block = f.data ? QzK_CallerRealloc(f.data, size_t(end), __LINE__, __FILE__)
                         : QzK_CallerAlloc(1, size_t(end), __LINE__, __FILE__);
    // Size and position change only once the block is there, so a refused write leaves both as
    // they were.
    if (!block) return 0;
    f.data = static_cast<unsigned char*>(block);
    // A seek past the end leaves a gap; like a file, it reads as zeros.
    if (f.position > f.size) std::memset(f.data + f.size, 0, size_t(f.position - f.size));
    f.size = end;
  }
  // The block may have moved, and the old pointer was held at the old size.
  SetCurrent(f);
  std::memcpy(f.current, buffer, count);
  f.position += count;
  SetCurrent(f);
  return count;
}

uint32_t MemFileWriteRefused(int, const void*, uint32_t, void*) { return 0; }

int64_t MemFileSeek(int, int64_t offset, int origin, void* user) {
  cMemoryFile& f = Rec(user);
  int64_t p;
  switch (origin) {
    case QZK_SEEK_SET: p = offset; break;
    case QZK_SEEK_CUR:
      // Any offset a caller hands in, without overflowing the sum.
      if (offset > int64_t(kMaxSize)) return -1;
      p = int64_t(f.position) + offset;
      break;
    case QZK_SEEK_END: p = offset < 0 ? int64_t(f.size) + offset : int64_t(f.size); break;
    default: return f.position;
  }
  // A position past the end is allowed: reads there return 0, and a write fills the gap. A refused
  // seek leaves the position alone.
  if (p < 0 || uint64_t(p) > kMaxSize) return -1;
  f.position = uint64_t(p);
  SetCurrent(f);
  return p;
}

// The block outlives the close, so it can be reopened or handed back.
int MemFileClose(int, void* user) {
  cMemoryFile& f = Rec(user);
  f.position = 0;
  SetCurrent(f);
  return QZ_SUCCESS;
}

bool OutputSeeks(int descriptor) {
  if (!PlainFileIO()) return QzK_Seek(descriptor, 0, QZK_SEEK_CUR) >= 0;
  return RegularFileBlockSize(descriptor) != 0;
}

// A memory file is known by its write callback, so one opened for input only does not match.
bool OutputCuts(int descriptor) {
  QZK_REDIRECTIO io{};
  QzK_GetRedirectIO(&io);
  if (io.pfnWrite == &MemFileWrite && io.pUser) return true;
  return PlainFileIO() && RegularFileBlockSize(descriptor) != 0;
}

bool CutOutput(int descriptor, uint64_t length) {
  QZK_REDIRECTIO io{};
  QzK_GetRedirectIO(&io);
  if (io.pfnWrite == &MemFileWrite && io.pUser) {
    cMemoryFile& f = Rec(io.pUser);
    // Only the size drops, the allocation stays; a length past the end changes nothing. Size 100,
    // position 80 and length 60 leave both at 60.
    if (length < f.size) f.size = length;
    if (f.position > f.size) f.position = f.size;
    SetCurrent(f);
    return true;
  }
  if (!PlainFileIO() || descriptor < 0 || length > uint64_t(INT64_MAX)) return false;
  return ftruncate(descriptor, off_t(length)) == 0;
}

int RunWithMemoryFile(cMemoryFile& file, bool writable, cStatusFn op) {
  QZK_REDIRECTIO previous{};
  QzK_GetRedirectIO(&previous);
  QzK_RedirectIO(&MemFileOpen, &MemFileRead, writable ? &MemFileWrite : &MemFileWriteRefused,
                 &MemFileSeek, &MemFileClose, &file);
  int status = op();
  QzK_SetRedirectIO(&previous);
  return status;
}

int RunOnMemoryInput(const unsigned char* buf, unsigned long size, cStatusFn op) {
  if ((!buf && size != 0) || size > kMaxSize) return QZ_ERR_BAD_PARAMETER;
  cMemoryFile file;
  file.size = size;
  // The cast is for the field's type only: this run installs MemFileWriteRefused, so no write
  // reaches the caller's bytes.
  file.data = size ? const_cast<unsigned char*>(buf) : nullptr;
  file.current = file.data;
  return RunWithMemoryFile(file, false, op);
}

int RunOnMemoryOutput(unsigned char** out, unsigned long* outSize, cStatusFn op) {
  if (!out || !outSize) return QZ_ERR_BAD_PARAMETER;
  *out = nullptr;
  *outSize = 0;
  cMemoryFile file;
  int status = RunWithMemoryFile(file, true, op);
  // Done whatever the status: after a failed operation the caller may still receive a block to
  // free.
  HandBack(file, out, outSize);
  return status;
}

int RunOnMemoryAppend(const unsigned char* in, unsigned long size, unsigned char** out,
                      unsigned long* outSize, cStatusFn op) {
  if (!out || !outSize) return QZ_ERR_BAD_PARAMETER;
  *out = nullptr;
  *outSize = 0;
  if ((!in && size != 0) || size > kMaxSize) return QZ_ERR_BAD_PARAMETER;
  cMemoryFile file;
  if (size) {
    // Writes may reallocate the block, so they work on a copy. Opening starts at 0; to append, the
    // operation must seek to the end.
    void* copy = QzK_CallerAlloc(1, size_t(size), __LINE__, __FILE__);
    if (!copy) return QZ_ERR_OUT_OF_MEMORY;
    std::memcpy(copy, in, size_t(size));
    file.data = static_cast<unsigned char*>(copy);
    file.size = size;
    file.current = file.data;
  }
  int status = RunWithMemoryFile(file, true, op);
  HandBack(file, out, outSize);
  return status;
}

}  // namespace qz
