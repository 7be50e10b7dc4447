// Figures of fragmenting: a JPX file of about 1 GiB (sixteen 64 MiB codestream boxes)
// rewritten with every other codestream moved out, against copying as many bytes as the
// rewritten file holds with copy_file_range.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

namespace qzb {
namespace {

constexpr int kCodestreams = 16;
constexpr uint32_t kCodestreamBytes = 64u << 20;

// The source file (made once per run): head, the run's jp2h, the codestream boxes of
// pseudo-random bytes (fragmenting never decodes them).
bool MakeSource(Run& r, std::string& path) {
  path = r.Scratch("fragment-source.jpx");
  if (FileSize(path) > 0) return true;
  Jp2Parts parts;
  if (!SplitJp2(r.jp2Bytes, parts)) return false;
  std::vector<uint8_t> head;
  JpxHead(head);
  head.insert(head.end(), parts.jp2h.begin(), parts.jp2h.end());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size());
  ok = ok && WriteRandomCodestreams(fd, kCodestreams, kCodestreamBytes);
  return close(fd) == 0 && ok;
}

int Fragment(Run& r, const std::string& src, const std::string& out) {
  std::string location = "parts.bin";
  QZ_JP2_UUID_URL_BOX url{};
  url.uStructSize = sizeof url;
  url.pLocation = reinterpret_cast<unsigned char*>(&location[0]);
  url.uLocationSize = uint32_t(location.size() + 1);
  std::vector<QZ_JP2_FRAGMENT> moves;
  for (uint32_t c = 1; c < kCodestreams; c += 2)
    moves.push_back({sizeof(QZ_JP2_FRAGMENT), c, 1, (c / 2) * kCodestreamBytes});
  return Qz_Jp2FragmentJpxFile(r.h, src.c_str(), out.c_str(), &url, 1, moves.data(),
                               unsigned(moves.size()));
}

Measured FragmentVsCopy(Run& r) {
  std::string src;
  if (!MakeSource(r, src)) return Failed("making the 1 GiB source", -1);
  const std::string out = r.Scratch("fragmented.jpx");
  return RewriteVsCopy(r, src, out, r.Scratch("copied.jpx"), [&] { return Fragment(r, src, out); },
                       "Qz_Jp2FragmentJpxFile", "fragment_output_bytes", "fragment_vs_copy", "fragment");
}

// The rewritten file is what fragmenting promises: the kept codestreams and a table for
// each moved one, nothing more.
int CheckFragment(Run& r) {
  std::string src;
  if (!MakeSource(r, src)) return -1;
  const std::string out = r.Scratch("fragmented.jpx");
  int st = Fragment(r, src, out);
  if (st != 1) return st;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  st = Qz_Jp2GetFileInfo(r.h, out.c_str(), &info);
  const int moved = kCodestreams / 2;
  const uint64_t expected = FileSize(src) - uint64_t(moved) * (kCodestreamBytes + 8) + uint64_t(moved) * 32 +
                            (8 + 2 + 8 + 4 + sizeof "parts.bin");
  const int ok = st == 1 && info.Codestreams.uCount == kCodestreams && info.FragmentTables.uCount == uint32_t(moved) &&
                 FileSize(out) == expected;
  Qz_Jp2FreeFileInfo(r.h, &info);
  unlink(out.c_str());
  unlink(src.c_str());
  return st == 1 ? ok : st;
}

}  // namespace

QZ_BENCH_FIGURE({"fragment_vs_copy", "fragment", 900, 1.25, FragmentVsCopy, "fragment_output_is_as_promised",
                 CheckFragment});

}  // namespace qzb
