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

// The boxes of the rewritten file hold what they must: the kept codestreams are the
// source's, byte for byte, in their places; each moved one is a table of one fragment at
// the offset asked for, of the codestream's length, in the one location, which the data
// reference names.
bool SameContent(const std::string& src, const std::string& out) {
  const std::vector<BoxLocation> from = BoxesOfType(src, "jp2c"), kept = BoxesOfType(out, "jp2c"),
                                 tables = BoxesOfType(out, "ftbl"), refs = BoxesOfType(out, "dtbl");
  if (from.size() != size_t(kCodestreams) || kept.size() != size_t(kCodestreams / 2) ||
      tables.size() != size_t(kCodestreams / 2) || refs.size() != 1)
    return false;
  std::vector<uint8_t> want, got;
  for (uint32_t c = 0; c < kCodestreams; ++c) {
    if (c % 2 == 0) {
      const BoxLocation &a = kept[c / 2], &b = from[c];
      // In codestream order: before the table of the next codestream.
      if (c + 1 < kCodestreams && a.boxOffset > tables[c / 2].boxOffset) return false;
      if (a.boxLength != b.boxLength || !SameBytes(out, a.boxOffset, src, b.boxOffset, a.boxLength)) return false;
      continue;
    }
    // ftbl holding flst: NF 1, then OFF (64 bits), LEN (32), DR (16).
    want.clear();
    Be32(want, 32);
    Type(want, "ftbl");
    Be32(want, 24);
    Type(want, "flst");
    const uint64_t offset = uint64_t(c / 2) * kCodestreamBytes;
    want.insert(want.end(), {0, 1});
    Be32(want, uint32_t(offset >> 32));
    Be32(want, uint32_t(offset));
    Be32(want, kCodestreamBytes);
    want.insert(want.end(), {0, 1});
    if (!ReadAt(out, tables[c / 2].boxOffset, want.size(), got) || got != want) return false;
  }
  // dtbl: NDR 1, then the url box (version and flags 0) with the location and its final zero.
  want.clear();
  const char location[] = "parts.bin";
  Be32(want, uint32_t(8 + 2 + 8 + 4 + sizeof location));
  Type(want, "dtbl");
  want.insert(want.end(), {0, 1});
  Be32(want, uint32_t(8 + 4 + sizeof location));
  Type(want, "url ");
  Be32(want, 0);
  want.insert(want.end(), location, location + sizeof location);
  return ReadAt(out, refs[0].boxOffset, want.size(), got) && got == want;
}

// The rewritten file is what fragmenting promises: the kept codestreams and a table for
// each moved one, nothing more, and each box holding what it must.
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
  int ok = st == 1 && info.Codestreams.uCount == kCodestreams && info.FragmentTables.uCount == uint32_t(moved) &&
           FileSize(out) == expected;
  Qz_Jp2FreeFileInfo(r.h, &info);
  ok = ok && SameContent(src, out);
  unlink(out.c_str());
  unlink(src.c_str());
  return st == 1 ? ok : st;
}

}  // namespace

QZ_BENCH_FIGURE({"fragment_vs_copy", "fragment", 900, 1.25, FragmentVsCopy, "fragment_output_is_as_promised",
                 CheckFragment});

}  // namespace qzb
