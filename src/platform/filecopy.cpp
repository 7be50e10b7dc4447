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

}  // namespace qz
