// Qz_Jp2GetFileInfoMemory on arbitrary files, against Qz_Jp2GetFileInfo of the same bytes
// in a scratch file: both forms answer the same status and, on success, the same record.
// The record is released on every path; describing a file from memory costs no more
// memory than a copy of it, the reader's buffer and a little.
#include "api_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("Qz_Jp2GetFileInfoMemory");
  qzf::Handle h;
  qzf::PeakBound peak(size);
  QZ_JP2_FILEINFO memory{};
  memory.uStructSize = sizeof memory;
  const int st1 = Qz_Jp2GetFileInfoMemory(h.get(), data, size, &memory);
  peak.Check("Qz_Jp2GetFileInfoMemory");
  if (st1 == 0 || st1 > 1) qzf::Fail("a status that is neither 1 nor an error", st1);

  static const std::string path = qzf::ScratchFile("fileinfo.jpx");
  qzf::WriteFile(path, data, size);
  QZ_JP2_FILEINFO file{};
  file.uStructSize = sizeof file;
  const int st2 = Qz_Jp2GetFileInfo(h.get(), path.c_str(), &file);
  if (st1 != st2) qzf::Fail("the memory and the file form answer two statuses", st1, st2);
  if (st1 == 1) {
    if (memory.uFormat != 0 && memory.uFormat != 163 && memory.uFormat != 323)
      qzf::Fail("unknown format", long(memory.uFormat));
    qzf::CheckSameInfo(memory, file);
  }
  if (Qz_Jp2FreeFileInfo(h.get(), &memory) != 1) qzf::Fail("Qz_Jp2FreeFileInfo");
  if (Qz_Jp2FreeFileInfo(h.get(), &file) != 1) qzf::Fail("Qz_Jp2FreeFileInfo");
  return 0;
}
