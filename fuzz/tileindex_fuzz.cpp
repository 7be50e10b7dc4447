// The tile-part index over arbitrary bytes: from the first SOC and SIZ of the input (so the
// codestreams of JP2 and JPX seeds are found), with and without TLM markers. An index that
// builds lies within the codestream, its tile-parts in order, apart and on the grid; the
// codestream of a window built from it has the size planned, begins with the header kept
// and ends with EOC; a failure keeps nothing.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "platform/redirect.h"
#include "stream/memfile.h"
#include "stream/tileindex.h"

namespace {

void CheckIndex(const qz::cTileIndex& index, uint64_t length) {
  const qz::sSizGrid& g = index.grid();
  if (g.Count() == 0 || g.Count() > 65535) qzf::Fail("a grid of no tiles or too many", g.Count());
  if (index.headerLength() < 2 || index.headerLength() > length) qzf::Fail("header length");
  if (index.partCount() == 0) qzf::Fail("an index without tile-parts");
  uint64_t end = 0;
  for (uint32_t i = 0; i < index.partCount(); ++i) {
    const qz::sTilePart& p = index.parts()[i];
    if (p.offset < end || p.length < 14 || p.offset + p.length > length)
      qzf::Fail("a tile-part out of order or outside the codestream", long(i));
    if (p.tile >= g.Count()) qzf::Fail("a tile-part off the grid", long(p.tile));
    end = p.offset + p.length;
  }
}

// Windows from the input's own bytes, each planned and, when the index takes it, read.
void TryWindows(const qz::cTileIndex& index, int fd, uint64_t start, const uint8_t* data,
                size_t size) {
  auto window = std::make_unique<qz::cWindowCodestream>();
  for (int i = 0; i < 3; ++i) {
    qz::sDecodeWindow w;
    const uint8_t* b = data + (size_t(i) * 7) % size;
    const qz::sSizGrid& g = index.grid();
    w.region = true;
    w.reduce = b[0] % 4;
    w.x = (g.x1 - g.x0) / 256 * b[size > 1 ? 1 : 0];
    w.y = (g.y1 - g.y0) / 256 * b[size > 2 ? 2 : 0];
    w.width = 1 + (g.x1 - g.x0) / 8;
    w.height = 1 + (g.y1 - g.y0) / 8;
    if (!window->Plan(index, w)) continue;
    std::vector<uint8_t> out(window->size());
    const auto read = window->Read(index, fd, start, out.data());
    if (read != qz::cWindowCodestream::eRead::kRead) continue;
    if (std::memcmp(out.data(), index.header(), size_t(index.headerLength())) != 0)
      qzf::Fail("a window's codestream without the header kept");
    if (out[out.size() - 2] != 0xFF || out[out.size() - 1] != 0xD9)
      qzf::Fail("a window's codestream without EOC");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("the tile-part index");
  size_t start = 0;
  while (start + 4 <= size && !(data[start] == 0xFF && data[start + 1] == 0x4F &&
                                data[start + 2] == 0xFF && data[start + 3] == 0x51))
    ++start;
  if (start + 4 > size) start = 0;
  qz::RunOnMemoryInput(data, size, [&] {
    const int fd = QzK_Open(qz::kRedirectedFileName, QZK_O_RDONLY, 0);
    for (bool useTlm : {true, false}) {
      qz::cTileIndex index;
      const int st = index.Build(fd, start, size - start, useTlm);
      if (st != 1) {
        if (index.built() || index.partCount() != 0) qzf::Fail("a failed index keeps parts", st);
        continue;
      }
      if (!useTlm && index.fromTlm()) qzf::Fail("TLM markers used when told not to");
      CheckIndex(index, size - start);
      TryWindows(index, fd, start, data, size);
    }
    QzK_Close(fd);
    return 1;
  });
  return 0;
}
