// window.h - a codestream window: for the length of one call, this thread's file I/O
// sees only bytes [start, start + length) of an open input, as a file of its own that
// the file library or a codec module opens under kRedirectedFileName.
#ifndef QZJP2_PLATFORM_WINDOW_H
#define QZJP2_PLATFORM_WINDOW_H

#include <cstdint>

#include "platform/redirect.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// A window length that runs to the end of the input.
constexpr uint64_t kWindowToEnd = ~uint64_t(0);

// The window's redirection. Installing saves the thread's current redirection; the
// window's open, read, write and seek go through that saved record, so a window works
// on a plain file as well as on a memory file (a window inside a window too).
// Uninstall (or the destructor) puts the saved record back.
class cCodestreamWindow {
 public:
  cCodestreamWindow(int fd, uint64_t start, uint64_t length);
  virtual ~cCodestreamWindow();
  cCodestreamWindow(const cCodestreamWindow&) = delete;
  cCodestreamWindow& operator=(const cCodestreamWindow&) = delete;

  int Install();    // QZ_SUCCESS, or QZ_ERR_BAD_PARAMETER when start and length do not fit 63 bits
  void Uninstall();
  bool Installed() const { return installed_; }

  int fd() const { return fd_; }
  int64_t start() const { return start_; }
  bool bounded() const { return bounded_; }
  int64_t end() const { return end_; }  // start + length when bounded
  const QZK_REDIRECTIO& saved() const { return saved_; }

 private:
  static int OpenFn(const char* name, int flags, int mode, void* user);
  static uint32_t ReadFn(int fd, void* buffer, uint32_t count, void* user);
  static uint32_t WriteFn(int fd, const void* buffer, uint32_t count, void* user);
  static int64_t SeekFn(int fd, int64_t offset, int origin, void* user);
  static int CloseFn(int fd, void* user);

  int fd_;
  uint64_t rawStart_;
  uint64_t rawLength_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  bool bounded_ = false;
  bool installed_ = false;
  QZK_REDIRECTIO saved_{};
  QZK_REDIRECTIO mine_{};
};

// Runs op() (which opens kRedirectedFileName) with the window over [start, start + length) of the
// input fd installed, and restores the previous redirection on every path.
// op returns a status; a window that cannot be installed gives QZ_ERR_BAD_PARAMETER.
template <class F>
int CallThroughWindow(int fd, uint64_t start, uint64_t length, F op) {
  cCodestreamWindow window(fd, start, length);
  int status = window.Install();
  if (status != QZ_SUCCESS) return status;
  status = op();
  window.Uninstall();
  return status;
}

// After a window call: puts the input at the end of the codestream box, start + length,
// or at the end of the input when the length runs to the end. QZ_SUCCESS, or QZ_ERR_READ_FAILED.
int SeekPastWindow(int fd, uint64_t start, uint64_t length);

}  // namespace qz

#endif
