// kernel_io.cpp - file I/O on POSIX descriptors with a per-thread redirection.
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/kernel_internal.h"

namespace qz {
namespace kernel {
namespace {

// Each thread has its own redirection, so handles on different threads never see
// each other's memory files or codestream windows.
thread_local QZK_REDIRECTIO t_io{};
// True only while t_io holds at least one callback. QzK_SetRedirectIO changes both together, so
// Current can use this flag alone to choose between the record and plain descriptors.
thread_local bool t_ioOn = false;

// pUser is left out of the test: a record with user data but no callback counts as no redirection.
bool AllNull(const QZK_REDIRECTIO& r) {
  return !r.pfnOpen && !r.pfnRead && !r.pfnWrite && !r.pfnSeek && !r.pfnClose;
}

const QZK_REDIRECTIO* Current() { return t_ioOn ? &t_io : nullptr; }

int OwnOpen(const char* name, int flags, int mode) {
  if (!name || !*name || std::strlen(name) >= PATH_MAX) return -1;
  int f = O_CLOEXEC;
  // QZK_O_RDWR is tested before the write-only bit, so flags carrying both open for reading and
  // writing.
  f |= (flags & QZK_O_RDWR) ? O_RDWR : (flags & 0x0001) ? O_WRONLY : O_RDONLY;
  if (flags & QZK_O_CREAT) f |= O_CREAT;
  if (flags & QZK_O_TRUNC) f |= O_TRUNC;
  int fd;
  do {
    fd = ::open(name, f, mode_t(mode & 0777));
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : fd;
}

// Loops because one read may deliver fewer bytes than asked. End of file and an error both just
// end the loop, so a short count is all the caller learns.
uint32_t OwnRead(int fd, void* buffer, uint32_t count) {
  if (fd < 0 || (!buffer && count)) return 0;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint32_t(n);
  }
  return done;
}

// A partial write is continued from where it stopped; a result below count means an error or a
// write that made no progress.
uint32_t OwnWrite(int fd, const void* buffer, uint32_t count) {
  if (fd < 0 || (!buffer && count)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint32_t(n);
  }
  return done;
}

int64_t OwnSeek(int fd, int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case QZK_SEEK_SET: whence = SEEK_SET; break;
    case QZK_SEEK_CUR: whence = SEEK_CUR; break;
    case QZK_SEEK_END: whence = SEEK_END; break;
    default: return -1;
  }
  off_t r = ::lseek(fd, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

int OwnClose(int fd) {
  if (fd < 0) return -1;
  // Linux releases the descriptor even when close is interrupted: never retry.
  return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace
}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

extern "C" {

// The fallback is per callback: a record that sets only pfnRead reads through it but still opens,
// seeks and closes on POSIX descriptors.
int QzK_OpenVia(const QZK_REDIRECTIO* io, const char* name, int flags, int mode) {
  if (io && io->pfnOpen) return io->pfnOpen(name, flags, mode, io->pUser);
  return OwnOpen(name, flags, mode);
}

uint32_t QzK_ReadVia(const QZK_REDIRECTIO* io, int fd, void* buffer, uint32_t count) {
  if (io && io->pfnRead) return io->pfnRead(fd, buffer, count, io->pUser);
  return OwnRead(fd, buffer, count);
}

uint32_t QzK_WriteVia(const QZK_REDIRECTIO* io, int fd, const void* buffer, uint32_t count) {
  if (io && io->pfnWrite) return io->pfnWrite(fd, buffer, count, io->pUser);
  return OwnWrite(fd, buffer, count);
}

int64_t QzK_SeekVia(const QZK_REDIRECTIO* io, int fd, int64_t offset, int origin) {
  if (io && io->pfnSeek) return io->pfnSeek(fd, offset, origin, io->pUser);
  return OwnSeek(fd, offset, origin);
}

int QzK_CloseVia(const QZK_REDIRECTIO* io, int fd) {
  if (io && io->pfnClose) return io->pfnClose(fd, io->pUser);
  return OwnClose(fd);
}

// The record is looked up on each call, not remembered with the descriptor, so a handle opened
// under a redirection must be used and closed while that redirection is in force.
int QzK_Open(const char* name, int flags, int mode) { return QzK_OpenVia(Current(), name, flags, mode); }
uint32_t QzK_Read(int fd, void* buffer, uint32_t count) { return QzK_ReadVia(Current(), fd, buffer, count); }
uint32_t QzK_Write(int fd, const void* buffer, uint32_t count) {
  return QzK_WriteVia(Current(), fd, buffer, count);
}
int64_t QzK_Seek(int fd, int64_t offset, int origin) { return QzK_SeekVia(Current(), fd, offset, origin); }
int QzK_Close(int fd) { return QzK_CloseVia(Current(), fd); }

int QzK_RedirectIO(QZK_OPENFN pfnOpen, QZK_READFN pfnRead, QZK_WRITEFN pfnWrite, QZK_SEEKFN pfnSeek,
                   QZK_CLOSEFN pfnClose, void* pUser) {
  QZK_REDIRECTIO r{pfnOpen, pfnRead, pfnWrite, pfnSeek, pfnClose, pUser};
  QzK_SetRedirectIO(&r);
  return QZ_SUCCESS;
}

// Without a redirection the caller gets an empty record, which QzK_SetRedirectIO takes as "off",
// so a saved state can be put back without a special case.
void QzK_GetRedirectIO(QZK_REDIRECTIO* current) {
  if (!current) return;
  if (t_ioOn)
    *current = t_io;
  else
    *current = QZK_REDIRECTIO{};
}

void QzK_SetRedirectIO(const QZK_REDIRECTIO* record) {
  if (!record || AllNull(*record)) {
    t_io = QZK_REDIRECTIO{};
    t_ioOn = false;
    return;
  }
  // The record is copied, so the caller's may go away; what pUser points to must outlive the
  // redirection.
  t_io = *record;
  t_ioOn = true;
}

// Calls OwnOpen directly, so this thread's redirection has no effect here.
int QzK_SysOpenRead(const char* name, int line, const char* file) {
  int fd = OwnOpen(name, QZK_O_RDONLY, 0);
  // The tracker key is the descriptor plus 1, so descriptor 0 gives 1 and not a null pointer.
  // QzK_SysClose must build the same key.
  if (fd >= 0) QzK_Track(QZK_TRACK_SYSFILE, reinterpret_cast<const void*>(intptr_t(fd) + 1), line, file);
  return fd;
}

// pread takes its own offset and leaves the descriptor's position alone. The result is below count
// at end of file.
int64_t QzK_SysReadAt(int fd, uint64_t offset, void* buffer, uint64_t count) {
  if (fd < 0 || (!buffer && count) || offset > uint64_t(INT64_MAX)) return -1;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    if (offset + done > uint64_t(INT64_MAX)) break;
    // One call asks for at most 1 GiB: 2.5 GiB takes requests of 1, 1 and 0.5 GiB when each is
    // filled.
    size_t want = size_t(count - done > (1u << 30) ? (1u << 30) : count - done);
    ssize_t n = ::pread(fd, p + done, want, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read outrank the error: -1 comes back only when nothing was read.
    if (n < 0) return done ? int64_t(done) : -1;
    if (n == 0) break;
    done += uint64_t(n);
  }
  return int64_t(done);
}

void QzK_SysClose(int fd, int line, const char* file) {
  if (fd < 0) return;
  // A descriptor that was not open is not ours to untrack.
  if (::close(fd) != 0 && errno == EBADF) return;
  // Other close errors, such as EINTR, still get here, because the descriptor is gone all the
  // same.
  QzK_Untrack(QZK_TRACK_SYSFILE, reinterpret_cast<const void*>(intptr_t(fd) + 1), line, file);
}

}  // extern "C"
