// Qz_Jp2FragmentJpxFile on arbitrary files, the moves chosen by the file's own last two
// bytes (bit c of the last names codestream c, bit c of the one before its location, 0 or
// 1), so files of the seeds move some of their codestreams at once; a number one past the
// last codestream occurs too. The source and output are scratch files, so the copy goes
// file to file as it does for callers.
//
// Properties: a success writes exactly what the source's file information promises:
// everything before the first codestream box, the data reference box, then per codestream
// its fragment table or its box unchanged, each followed by the bytes up to the next one,
// then the rest; a refusal leaves an existing output as it was; nothing stays live.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The scratch directory of this process, removed at its exit (the name is kept in a plain
// array: the handler runs after static strings are gone).
char g_dir[64];
void RemoveScratch() {
  for (const char* f : {"/source.jpx", "/output.jpx"}) unlink((std::string(g_dir) + f).c_str());
  rmdir(g_dir);
}
const std::string& Dir() {
  static const std::string dir = [] {
    std::snprintf(g_dir, sizeof g_dir, "/tmp/qzjp2-fragment-fuzz-XXXXXX");
    if (!mkdtemp(g_dir)) qzf::Fail("mkdtemp");
    std::atexit(RemoveScratch);
    return std::string(g_dir);
  }();
  return dir;
}

void WriteFile(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (n && std::fwrite(p, 1, n, f) != n) || std::fclose(f) != 0) qzf::Fail("writing a scratch file");
}

Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void U16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void U32(Bytes& b, uint32_t v) {
  U16(b, v >> 16);
  U16(b, v);
}
void Box(Bytes& b, const char* type, const Bytes& payload) {
  U32(b, uint32_t(8 + payload.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* file = data;
  const size_t fileSize = size;
  const std::string src = Dir() + "/source.jpx", out = Dir() + "/output.jpx";
  WriteFile(src, file, fileSize);
  static const uint8_t kOld[] = "an output written before";
  WriteFile(out, kOld, sizeof kOld);

  static char location[] = "parts.bin";
  QZ_JP2_UUID_URL_BOX url{};
  url.uStructSize = sizeof url;
  url.pLocation = reinterpret_cast<unsigned char*>(location);
  url.uLocationSize = sizeof location;
  qzf::LiveCountGuard guard("Qz_Jp2FragmentJpxFile");
  qzf::Handle h;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  Qz_Jp2GetFileInfo(h.get(), src.c_str(), &info);
  std::vector<QZ_JP2_FRAGMENT> moves;
  const uint8_t pick = data[size - 1], where = data[size - 2];
  for (uint32_t c = 0; c < 8 && c <= info.Codestreams.uCount; ++c)
    if (pick >> c & 1) moves.push_back({sizeof(QZ_JP2_FRAGMENT), c, uint32_t(where >> c & 1), c << 12});
  QZ_JP2_FRAGMENT none{};
  none.uStructSize = sizeof none;
  const int st = Qz_Jp2FragmentJpxFile(h.get(), src.c_str(), out.c_str(), &url, 1,
                                       moves.empty() ? &none : moves.data(), unsigned(moves.size()));
  const Bytes written = ReadFile(out);
  if (st < 0 && st != QZ_ERR_READ_FAILED && st != QZ_ERR_WRITE_FAILED && st != QZ_ERR_OUT_OF_MEMORY &&
      !(written.size() == sizeof kOld && std::memcmp(written.data(), kOld, sizeof kOld) == 0))
    qzf::Fail("a refused fragmenting touched the output", st);
  if (st == 1) {
    const QZ_JP2_BOX_LOCATIONS& cs = info.Codestreams;
    Bytes want;
    auto copy = [&](uint64_t from, uint64_t to) {
      if (to > fileSize || from > to) qzf::Fail("a success copied bytes the source lacks", long(from), long(to));
      want.insert(want.end(), file + from, file + to);
    };
    copy(0, cs.uCount ? cs.pBoxOffsets[0] : fileSize);
    Bytes dtbl, entry;
    U16(dtbl, 1);
    U32(entry, 0);
    entry.insert(entry.end(), location, location + sizeof location);
    Box(dtbl, "url ", entry);
    Box(want, "dtbl", dtbl);
    for (uint32_t c = 0; c < cs.uCount; ++c) {
      const QZ_JP2_FRAGMENT* m = nullptr;
      for (const QZ_JP2_FRAGMENT& f : moves)
        if (f.uCodeStreamIndex == c) m = &f;
      const uint64_t start = cs.pBoxOffsets[c], end = start + cs.pBoxLengths[c];
      if (m) {
        Bytes flst, ftbl;
        U16(flst, 1);
        U32(flst, 0);
        U32(flst, m->uOffset);
        U32(flst, cs.pDataLengths[c]);
        U16(flst, m->uUrlIndex);
        Box(ftbl, "flst", flst);
        Box(want, "ftbl", ftbl);
      } else {
        copy(start, end);
      }
      const uint64_t until = c + 1 < cs.uCount ? cs.pBoxOffsets[c + 1] : fileSize;
      if (until > end) copy(end, until);
    }
    if (written != want) qzf::Fail("the fragmented file is not the promised layout", long(written.size()), long(want.size()));
  }
  Qz_Jp2FreeFileInfo(h.get(), &info);
  return 0;
}
