// progress.cpp - the progress of a long save on a terminal, from the row callback.
#include <unistd.h>

#include <cstdio>

#include "tool.h"

namespace qzjp2tool {

sSaveProgress::sSaveProgress(uint32_t rows) : show(isatty(2) != 0), height(rows) {}

void sSaveProgress::Finish() const {
  if (show && shown >= 0 && shown < 100) std::fputc('\n', stderr);
}

int ShowSaveProgress(BITMAPHANDLE*, unsigned char*, unsigned int row, unsigned int lines,
                     void* user) {
  auto* p = static_cast<sSaveProgress*>(user);
  if (p->show && p->height) {
    const int percent = int(uint64_t(row + lines) * 100 / p->height);
    if (percent != p->shown) {
      p->shown = percent;
      std::fprintf(stderr, "\rencoding: %3d%%", percent);
      if (row + lines >= p->height) std::fputc('\n', stderr);
    }
  }
  return QZ_SUCCESS;
}

}  // namespace qzjp2tool
