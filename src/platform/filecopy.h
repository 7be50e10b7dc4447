// filecopy.h - moving bytes between two open files inside the kernel.
#ifndef QZJP2_PLATFORM_FILECOPY_H
#define QZJP2_PLATFORM_FILECOPY_H

#include <cstdint>

namespace qz {

// This thread's file I/O reaches the kernel's own descriptors: no redirection is installed.
bool PlainFileIO();

// The block size of the file system holding fd when fd is a regular file, else 0.
uint32_t RegularFileBlockSize(int fd);

// Moves n bytes of `in` from `offset` to `out` at its position (which moves past them), the
// bytes never passing through this process. Answers the bytes moved: fewer than n when the
// kernel cannot move the rest or `in` ends first; the caller copies what is left itself.
uint64_t CopyInKernel(int in, uint64_t offset, int out, uint64_t n);

// The next run of data of regular file fd at or after `offset`: [*data, *end), *end being
// where the hole after it starts. A run past the file's end (none left) gives both as the
// file's size. The descriptor's position is kept. False when the file system cannot tell,
// which is then read as data throughout.
bool NextDataRun(int fd, uint64_t offset, uint64_t* data, uint64_t* end);

// Makes regular file fd at least `size` bytes long; the bytes added read as zeros and take
// no room. False when it cannot.
bool ExtendFile(int fd, uint64_t size);

}  // namespace qz

#endif
