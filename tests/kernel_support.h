// Test support over the kernel: its counters as they stand, and an input file opened
// through its I/O.
#ifndef QZJP2_TESTS_KERNEL_SUPPORT_H
#define QZJP2_TESTS_KERNEL_SUPPORT_H

#include "qzjp2/qzkernel.h"
#include "support.h"

namespace qzt {

inline QZK_STATS Stats() {
  QZK_STATS s{};
  QzK_GetStats(&s);
  return s;
}

// An input file opened through the kernel, closed at the end of the test.
class KernelInput {
 public:
  explicit KernelInput(const Bytes& bytes) { file_.Write(bytes); fd_ = QzK_Open(file_.c(), QZK_O_RDONLY, 0); }
  ~KernelInput() { if (fd_ >= 0) QzK_Close(fd_); }
  int fd() const { return fd_; }

 private:
  TempFile file_;
  int fd_ = -1;
};

}  // namespace qzt

#endif
