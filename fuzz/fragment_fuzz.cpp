// Qz_Jp2FragmentJpxFile on arbitrary files, the moves chosen by the file's own last two
// bytes (bit c of the last names codestream c, bit c of the one before its location, 0 or
// 1), so files of the seeds move some of their codestreams at once; a number one past the
// last codestream occurs too. The source and output are scratch files, so the copy goes
// file to file as it does for callers.
//
// Properties: a success writes exactly what the source's file information promises:
// everything before the first codestream box (its ftyp no longer naming "jp2 " when
// codestream 0 moves out), the data reference box, then per codestream
// its fragment table or its box unchanged, each followed by the bytes up to the next one,
// then the rest; a move past the last codestream is refused; a refusal leaves an existing
// output as it was; nothing stays live.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

constexpr uint32_t kFtyp = 0x66747970, kJp2 = 0x6a703220, kJpx = 0x6a707820;

// The first top-level ftyp box of the file, found by a plain walk: where it starts and
// ends (start == end when there is none).
struct FileType {
  uint64_t start = 0, end = 0;
};
FileType FindFileType(const uint8_t* p, size_t n) {
  uint64_t at = 0;
  while (at + 8 <= n) {
    uint64_t length = Be32(p + at);
    const uint32_t type = Be32(p + at + 4);
    uint64_t header = 8;
    if (length == 1) {
      if (at + 16 > n) break;
      length = uint64_t(Be32(p + at + 8)) << 32 | Be32(p + at + 12);
      header = 16;
    } else if (length == 0) {
      length = n - at;
    }
    if (length < header || length > n - at) break;
    if (type == kFtyp) return {at, at + length};
    at += length;
  }
  return {};
}

// The ftyp a JP2 reader must not take for its own once codestream 0 has moved out: "jp2 "
// gone from the list (and from the brand, which becomes "jpx "). Empty when the box names
// no "jp2 " and stays as it is.
Bytes FileTypeWithoutJp2(const uint8_t* p, const FileType& box) {
  const uint64_t header = Be32(p + box.start) == 1 ? 16 : 8;
  const uint8_t* payload = p + box.start + header;
  const uint64_t length = box.end - box.start - header;
  if (length < 8) return {};
  bool named = false;
  Bytes list;
  for (uint64_t i = 8; i + 4 <= length; i += 4) {
    const uint32_t brand = Be32(payload + i);
    if (brand == kJp2)
      named = true;
    else
      U32(list, brand);
  }
  if (!named) return {};
  Bytes ftyp, content;
  const uint32_t brand = Be32(payload);
  U32(content, brand == kJp2 ? kJpx : brand);
  U32(content, Be32(payload + 4));
  content.insert(content.end(), list.begin(), list.end());
  Box(ftyp, "ftyp", content);
  return ftyp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* file = data;
  const size_t fileSize = size;
  static const std::string src = qzf::ScratchFile("source.jpx"), out = qzf::ScratchFile("output.jpx");
  qzf::WriteFile(src, file, fileSize);
  static const uint8_t kOld[] = "an output written before";
  qzf::WriteFile(out, kOld, sizeof kOld);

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
  const Bytes written = qzf::ReadFile(out);
  if (st < 0 && st != QZ_ERR_READ_FAILED && st != QZ_ERR_WRITE_FAILED && st != QZ_ERR_OUT_OF_MEMORY &&
      !(written.size() == sizeof kOld && std::memcmp(written.data(), kOld, sizeof kOld) == 0))
    qzf::Fail("a refused fragmenting touched the output", st);
  if (st == 1) {
    const QZ_JP2_BOX_LOCATIONS& cs = info.Codestreams;
    for (const QZ_JP2_FRAGMENT& m : moves)
      if (m.uCodeStreamIndex >= cs.uCount)
        qzf::Fail("a success ignored a move past the last codestream", long(m.uCodeStreamIndex), long(cs.uCount));
    Bytes want;
    auto copy = [&](uint64_t from, uint64_t to) {
      if (to > fileSize || from > to) qzf::Fail("a success copied bytes the source lacks", long(from), long(to));
      want.insert(want.end(), file + from, file + to);
    };
    const uint64_t first = cs.uCount ? cs.pBoxOffsets[0] : fileSize;
    const FileType ftyp = FindFileType(file, fileSize);
    const bool firstMoves = !moves.empty() && moves[0].uCodeStreamIndex == 0;
    const Bytes rewritten = firstMoves && ftyp.end > ftyp.start && ftyp.end <= first
                                ? FileTypeWithoutJp2(file, ftyp)
                                : Bytes();
    if (rewritten.empty()) {
      copy(0, first);
    } else {
      copy(0, ftyp.start);
      want.insert(want.end(), rewritten.begin(), rewritten.end());
      copy(ftyp.end, first);
    }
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
