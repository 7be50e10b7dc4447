#include "stream/bytecopy.h"

#include "platform/filecopy.h"
#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// Runs of the copy through the reader's buffer. Runs of 1 to 4 MiB stay in the processor's
// caches between the read and the write; runs of 16 MiB copied a third slower.
constexpr uint32_t kRun = 4u << 20;

bool WriteAll(cFile& file, const uint8_t* bytes, uint64_t n) {
  while (n > 0) {
    const uint32_t ask = n < kRun ? uint32_t(n) : kRun;
    const uint32_t w = file.Write(bytes, ask);
    if (w == 0 || w > ask) return false;
    bytes += w;
    n -= w;
  }
  return true;
}

// The kernel's own file-to-file copy moves the bytes page by page through the page cache
// on file systems that have no copy of their own (ext4, tmpfs). Measured on ext4, it took a
// fifth longer than the buffered copy for runs that lie at the same place in a page of both
// files, and two thirds longer for the others. Where a file system can share or clone
// blocks, it moves nothing at all, but only for runs that start on a block boundary in both
// files. So the kernel copies exactly those runs, between plain regular files.
bool KernelCopies(cFile& in, uint64_t offset, cFile& out) {
  if (!in.IsPlain() || !out.IsPlain() || !PlainFileIO()) return false;
  const uint32_t block = RegularFileBlockSize(out.descriptor);
  if (block == 0 || RegularFileBlockSize(in.descriptor) == 0 || offset % block != 0) return false;
  // The output's own position is where the kernel writes: it must be where our writes go.
  const int64_t at = QzK_Seek(out.descriptor, 0, QZK_SEEK_CUR);
  return at >= 0 && at == out.Tell() && uint64_t(at) % block == 0;
}

// One run of data: through the kernel where it copies for less, else through the buffer.
int CopyRun(cReaderEngine& reader, uint64_t offset, uint64_t length, cFile& out) {
  if (KernelCopies(*reader.file, offset, out)) {
    const uint64_t moved = CopyInKernel(reader.file->descriptor, offset, out.descriptor, length);
    offset += moved;
    length -= moved;
  }
  while (length > 0) {
    const uint32_t n = length < kRun ? uint32_t(length) : kRun;
    uint32_t got = 0;
    if (reader.ReadAt(n, offset, &got) != QZ_SUCCESS || got != n) return QZ_ERR_READ_FAILED;
    if (!WriteAll(out, reader.buffer->data, n)) return QZ_ERR_WRITE_FAILED;
    offset += n;
    length -= n;
  }
  return QZ_SUCCESS;
}

// Holes of a sparse source can stay holes: both plain regular files, and the output
// written at its end, so that what a skip passes over reads as zeros.
bool KeepsHoles(cFile& in, cFile& out) {
  if (!in.IsPlain() || !out.IsPlain() || !PlainFileIO()) return false;
  if (RegularFileBlockSize(in.descriptor) == 0 || RegularFileBlockSize(out.descriptor) == 0)
    return false;
  const int64_t at = out.Tell();
  return at >= 0 && at == out.Size();
}

}  // namespace

int CopyFileBytes(cReaderEngine& reader, uint64_t offset, uint64_t length, cWriterEngine& writer) {
  int status = writer.Flush();
  if (status != QZ_SUCCESS || length == 0) return status;
  if (!reader.file || !reader.buffer) return QZ_ERR_READ_FAILED;
  if (!writer.targetFile) return QZ_ERR_WRITE_FAILED;
  // All or nothing: a run the file cannot fill writes no part of itself.
  const int64_t size = reader.file->Size();
  if (size < 0 || offset > uint64_t(size) || length > uint64_t(size) - offset) return QZ_ERR_READ_FAILED;
  cFile& out = *writer.targetFile;
  // A sparse source (a large free box, say) is copied without writing its holes out.
  const bool holes = KeepsHoles(*reader.file, out);
  bool endsInHole = false;
  while (length > 0) {
    uint64_t run = length;
    uint64_t data = 0, end = 0;
    if (holes && NextDataRun(reader.file->descriptor, offset, &data, &end)) {
      if (data > offset) {
        const uint64_t hole = data - offset < length ? data - offset : length;
        if (out.Seek(int64_t(hole), QZK_SEEK_CUR) < 0) return QZ_ERR_WRITE_FAILED;
        offset += hole;
        length -= hole;
        endsInHole = true;
        continue;
      }
      if (end > offset && end - offset < length) run = end - offset;
    }
    status = CopyRun(reader, offset, run, out);
    if (status != QZ_SUCCESS) return status;
    offset += run;
    length -= run;
    endsInHole = false;
  }
  // A hole at the end is only a position until the file is made that long.
  if (endsInHole) {
    const int64_t at = out.Tell();
    if (at < 0 || !ExtendFile(out.descriptor, uint64_t(at))) return QZ_ERR_WRITE_FAILED;
  }
  return QZ_SUCCESS;
}

int WriteFileBytes(cWriterEngine& writer, const void* bytes, uint64_t n) {
  int status = writer.Flush();
  if (status != QZ_SUCCESS || n == 0) return status;
  if (!writer.targetFile) return QZ_ERR_WRITE_FAILED;
  return WriteAll(*writer.targetFile, static_cast<const uint8_t*>(bytes), n) ? QZ_SUCCESS : QZ_ERR_WRITE_FAILED;
}

}  // namespace qz
