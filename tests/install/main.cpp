// Uses the installed headers and libraries: one handle made and destroyed.
#include <qzjp2/qzjp2.h>

#include <cstdio>

int main() {
  HJP2FILEFORMAT handle = Qz_Jp2Create();
  if (!handle) {
    std::fputs("consumer: no handle\n", stderr);
    return 1;
  }
  int destroyed = Qz_Jp2Destroy(handle);
  int refused = Qz_Jp2Destroy(nullptr);
  if (destroyed != QZ_SUCCESS || refused != QZ_ERR_BAD_HANDLE) {
    std::fprintf(stderr, "consumer: destroy gave %d, destroy(null) gave %d\n", destroyed, refused);
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
