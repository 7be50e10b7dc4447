// Merging whatever the input is, by copy and by link, with itself as its second layer:
// a status, nothing left live, and a failed merge leaves no file. A merge that succeeds
// describes itself as a JPX file of two frames the size of the input's layer, whose
// codestreams (in the file, or where its fragment tables point) are the input's bytes.
// The handle refuses external locations: a layer whose fragments lie elsewhere is refused
// by the copy, and linked as named by the link, which opens nothing.
#include "api_support.h"

namespace {

int Merge(HJP2FILEFORMAT h, const std::string& in, const std::string& out, bool link) {
  const QZ_JP2_MERGE_INPUT inputs[2] = {{in.c_str(), 0}, {in.c_str(), 0}};
  QZ_JP2_MERGE_OPTIONS o{};
  o.uStructSize = sizeof o;
  o.uFlags = link ? QZ_JP2_MERGE_LINK : 0;
  unsigned failed = 99;
  const int st = Qz_Jp2MergeFrames(h, out.c_str(), inputs, 2, &o, &failed);
  if (st != 1 && st >= 0) qzf::Fail("merge status", st);
  if (st != 1 && failed > 2) qzf::Fail("a failed merge named no input", long(failed));
  if (st == 1 && failed != 2) qzf::Fail("a merge that succeeded named an input", long(failed));
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("merge");
  static const std::string in = qzf::ScratchFile("merge_in.jp2");
  static const std::string out = qzf::ScratchFile("merge_out.jpx");
  qzf::WriteFile(in, data, size);
  qzf::Handle h;
  for (bool link : {false, true}) {
    std::remove(out.c_str());
    const int st = Merge(h.get(), in, out, link);
    FILE* f = std::fopen(out.c_str(), "rb");
    if (f) std::fclose(f);
    if (st != 1) {
      if (f) qzf::Fail("a failed merge left a file", st);
      continue;
    }
    QZ_JP2_FILEINFO info{};
    info.uStructSize = sizeof info;
    const int described = Qz_Jp2GetFileInfo(h.get(), out.c_str(), &info);
    if (described != 1) qzf::Fail("the merged file cannot be described", described);
    if (info.uFormat != JP2_FORMAT_JPX || info.uFrameCount != 2)
      qzf::Fail("the merged file's frames", long(info.uFormat), long(info.uFrameCount));
    if (info.pFrames[0].uWidth != info.pFrames[1].uWidth ||
        info.pFrames[0].uHeight != info.pFrames[1].uHeight ||
        info.pFrames[0].uBitsPerPixel != info.pFrames[1].uBitsPerPixel)
      qzf::Fail("the two frames of one input differ");
    // Copied: two codestream boxes of one length; linked: two fragment tables.
    const QZ_JP2_BOX_LOCATIONS& table = link ? info.FragmentTables : info.Codestreams;
    if (table.uCount != 2) qzf::Fail("the merged file's codestreams", long(table.uCount));
    if (!link && table.pDataLengths[0] != table.pDataLengths[1])
      qzf::Fail("the copies of one codestream differ in length");
    if (!link) {
      const std::vector<uint8_t> merged = qzf::ReadFile(out);
      const uint32_t at0 = table.pDataOffsets[0], at1 = table.pDataOffsets[1], n = table.pDataLengths[0];
      if (uint64_t(at1) + n > merged.size() || std::memcmp(&merged[at0], &merged[at1], n) != 0)
        qzf::Fail("the copies of one codestream differ");
    }
    Qz_Jp2FreeFileInfo(h.get(), &info);
  }
  std::remove(out.c_str());
  return 0;
}
