// `qzjp2 dump` on arbitrary files: the walk reads nothing outside the file, answers one of
// its statuses, and both forms of the output agree on it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file in memory for the whole run; the printed tree goes nowhere.
  static const int fd = [] {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return memfd_create("dump_fuzz", 0);
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      (size && pwrite(fd, data, size, 0) != ssize_t(size)))
    std::abort();
  std::string what[2];
  int st[2];
  for (int json = 0; json < 2; ++json) st[json] = qzjp2tool::DumpBoxes(path.c_str(), json, &what[json]);
  for (int s : st)
    if (s != 1 && s != QZ_ERR_READ_FAILED && s != QZ_ERR_INVALID_DATA) qzf::Fail("unexpected status", s);
  if (st[0] != st[1] || what[0] != what[1]) qzf::Fail("the text and JSON walks differ", st[0], st[1]);
  return 0;
}
