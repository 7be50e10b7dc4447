#include "stream/openers.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

constexpr uint64_t kInputBuffer = 0x1000000;  // 16 MiB
// The least an input's buffer holds: box headers and small payloads of a tiny file.
constexpr uint64_t kInputBufferMin = 0x1000;  // 4 KiB
// Room an output gets beyond its size hint: as much again, between 64 KiB and 16 MiB. A
// small output needs no 16 MiB block; a larger group of boxes grows the buffer.
constexpr uint64_t kMarginMin = 0x10000;
constexpr uint64_t kMarginMax = 0x1000000;
constexpr uint64_t kDefaultHint = 0x100000;   // 1 MiB
constexpr uint64_t kMaxBuffer = 0xFFFFFFFFu;
// Permission bits for a created file; the process umask applies.
constexpr int kCreateMode = 0666;

uint32_t BufferSize(uint64_t hint) {
  const uint64_t margin = hint < kMarginMin ? kMarginMin : hint > kMarginMax ? kMarginMax : hint;
  uint64_t size = hint + margin;
  return uint32_t(size > kMaxBuffer ? kMaxBuffer : size);
}

int OpenWriter(cWriterEngine& writer, const char* name, int flags, uint64_t hint) {
  writer.Close();
  int status = writer.embeddedFile.Open(name, flags, kCreateMode);
  if (status == QZ_SUCCESS) status = writer.embeddedBuffer.Allocate(BufferSize(hint));
  if (status != QZ_SUCCESS) {
    writer.Close();
    return status;
  }
  writer.target = &writer.embeddedBuffer;
  writer.targetFile = &writer.embeddedFile;
  return QZ_SUCCESS;
}

// A redirected open (memory input) has no directory: its relative locations stay
// relative to the current one.
int RememberDirectory(cReaderEngine& reader, const char* name) {
  QZK_REDIRECTIO io{};
  QzK_GetRedirectIO(&io);
  const char* slash = std::strrchr(name, '/');
  if (io.pfnOpen || !slash) return QZ_SUCCESS;
  const size_t len = size_t(slash - name) + 1;
  reader.directory = static_cast<char*>(QZ_ALLOC(len + 1, 1));
  if (!reader.directory) {
    reader.Close();
    return QZ_ERR_OUT_OF_MEMORY;
  }
  std::memcpy(reader.directory, name, len);
  return QZ_SUCCESS;
}

}  // namespace

int OpenInput(cReaderEngine& reader, const char* name) {
  reader.Close();
  int status = reader.embeddedFile.Open(name, QZK_O_RDONLY, 0);
  // Walks of many small boxes read the file in blocks rather than a call per header.
  if (status == QZ_SUCCESS) status = reader.embeddedFile.EnableReadAhead();
  // No payload of a file is larger than the file: a small file needs no 16 MiB buffer,
  // whose allocation and release would cost more than reading it. A larger payload grows
  // the buffer as before.
  if (status == QZ_SUCCESS) {
    const int64_t size = reader.embeddedFile.Size();
    uint64_t capacity = kInputBuffer;
    if (size >= 0 && uint64_t(size) < capacity)
      capacity = uint64_t(size) < kInputBufferMin ? kInputBufferMin : uint64_t(size);
    status = reader.embeddedBuffer.Allocate(uint32_t(capacity));
  }
  if (status != QZ_SUCCESS) {
    reader.Close();
    return status;
  }
  reader.buffer = &reader.embeddedBuffer;
  reader.file = &reader.embeddedFile;
  return RememberDirectory(reader, name);
}

int OpenOutput(cWriterEngine& writer, const char* name, const BITMAPHANDLE* bitmapOrNull) {
  uint64_t hint = kDefaultHint;
  if (bitmapOrNull) {
    uint64_t w = bitmapOrNull->Width > 0 ? uint64_t(bitmapOrNull->Width) : 0;
    uint64_t h = bitmapOrNull->Height > 0 ? uint64_t(bitmapOrNull->Height) : 0;
    hint = w * h > kMaxBuffer ? kMaxBuffer : w * h * 6;
  }
  // Saving over a longer file must not leave its tail behind.
  return OpenWriter(writer, name, QZK_O_RDWR | QZK_O_CREAT | QZK_O_TRUNC, hint);
}

int OpenForUpdate(cWriterEngine& writer, const char* name, uint32_t size) {
  return OpenWriter(writer, name, QZK_O_RDWR, size);
}

bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace qz
