/*
 * Wraps Linux file calls so that a copy can stay in the kernel and keep holes in sparse files.
 * NextDataRun finds the stretches worth copying, CopyInKernel moves them, and ExtendFile can give
 * the output its full length when the input ends in a hole. The functions keep no state and report
 * failure by their result, leaving the caller to fall back on ordinary reads and writes.
 */
#include "platform/filecopy.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include "qzjp2/qzkernel.h"

namespace qz {

bool PlainFileIO() {
  QZK_REDIRECTIO io{};
  QzK_GetRedirectIO(&io);
  return !io.pfnOpen && !io.pfnRead && !io.pfnWrite && !io.pfnSeek && !io.pfnClose;
}

uint32_t RegularFileBlockSize(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_blksize <= 0) return 0;
  return st.st_blksize > INT32_MAX ? 0 : uint32_t(st.st_blksize);
}

uint64_t CopyInKernel(int in, uint64_t offset, int out, uint64_t n) {
  if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return 0;
  // The kernel advances this local offset, so the position of `in` itself does not move.
  off_t from = off_t(offset);
  uint64_t done = 0;
  while (done < n) {
    // One call moves at most about 2 GiB.
    const uint64_t left = n - done;
    const size_t ask = left < (1u << 30) ? size_t(left) : size_t(1u << 30);
    const ssize_t moved = copy_file_range(in, &from, out, nullptr, ask, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;  // the end of `in`, or a pair of files the kernel cannot copy between
    done += uint64_t(moved);
  }
  return done;
}

bool NextDataRun(int fd, uint64_t offset, uint64_t* data, uint64_t* end) {
  struct stat st;
  if (offset > uint64_t(INT64_MAX) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The SEEK_DATA and SEEK_HOLE calls move the descriptor, so its position is saved here and
  // restored before returning.
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return false;
  const uint64_t size = uint64_t(st.st_size);
  bool known = true;
  off_t from = lseek(fd, off_t(offset), SEEK_DATA);
  if (from < 0) {
    // No data after the offset: the rest is a hole.
    known = errno == ENXIO;
    *data = *end = size;
  } else {
    const off_t to = lseek(fd, from, SEEK_HOLE);
    // A failed seek gives -1, which is below any start, and so counts as unknown.
    known = to >= from;
    *data = uint64_t(from);
    *end = known ? uint64_t(to) : size;
  }
  lseek(fd, here, SEEK_SET);
  return known;
}

bool ExtendFile(int fd, uint64_t size) {
  struct stat st;
  if (size > uint64_t(INT64_MAX) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The size test comes first so that a longer file is never cut down by ftruncate.
  return uint64_t(st.st_size) >= size || ftruncate(fd, off_t(size)) == 0;
}

}  // namespace qz
