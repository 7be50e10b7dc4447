// Qz_Jp2GetFileInfoMemory on arbitrary files. The record is released on every path; the
// same file on the same handle describes the same way twice; describing a file costs no
// more memory than a copy of it, the reader's fixed buffer and a little.
#include "api_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("Qz_Jp2GetFileInfoMemory");
  qzf::Handle h;
  qzf::PeakBound peak(size);
  QZ_JP2_FILEINFO first{};
  first.uStructSize = sizeof first;
  int st1 = Qz_Jp2GetFileInfoMemory(h.get(), data, size, &first);
  if (st1 == QZ_ERR_NOT_SUPPORTED) {  // not built yet (for this format)
    Qz_Jp2FreeFileInfo(h.get(), &first);
    return 0;
  }
  QZ_JP2_FILEINFO second{};
  second.uStructSize = sizeof second;
  int st2 = Qz_Jp2GetFileInfoMemory(h.get(), data, size, &second);
  peak.Check("Qz_Jp2GetFileInfoMemory");
  if (st1 != st2) qzf::Fail("the same file described twice gives two statuses", st1, st2);
  if (st1 == 1) {
    if (first.uFormat != 0 && first.uFormat != 163 && first.uFormat != 323)
      qzf::Fail("unknown format", long(first.uFormat));
    qzf::CheckSameInfo(first, second);
  }
  if (Qz_Jp2FreeFileInfo(h.get(), &first) != 1) qzf::Fail("Qz_Jp2FreeFileInfo");
  if (Qz_Jp2FreeFileInfo(h.get(), &second) != 1) qzf::Fail("Qz_Jp2FreeFileInfo");
  return 0;
}
