// The file description against the reads on arbitrary files: every frame that
// Qz_Jp2GetFileInfoMemory and fltInfo describe is built by Qz_Jp2Read, ReadList and
// ReadComposite at the size, depth and palette described, and a page loaded through
// fltLoad has the rows of the engine's read of it. Nothing the file names elsewhere is
// opened or fetched, and nothing stays live. Files that describe more pixels than the
// decoding targets' budget are left to the description's own target: a reduced read is
// a part of the image, not what is described.
#include <cstdio>
#include <string>

#include "../tests/describe_agree.h"
#include "api_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (qzf::BudgetReduction(data, size) > 0) return 0;
  qzf::LiveCountGuard guard("the description against the reads");
  // The filter entries take a file name.
  static const std::string path = qzf::ScratchFile("agree.jpx");
  qzf::WriteFile(path, data, size);
  std::string why;
  {
    // Codestreams of fuzzed files may fail to decode: only what is built is compared.
    qzagree::cAgreement agreement(data, size, path.c_str(), false);
    why = agreement.Check();
  }
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    qzf::Fail("the description and the reads disagree");
  }
  return 0;
}
