// Qz_Jp2ReadFramesMemory and Qz_Jp2ExtractFramesBufferMemory on arbitrary files with frame
// lists taken from the input: its last byte tells how many frame numbers (up to 7) precede
// the file, one byte each, so lists with repeats, out-of-range numbers and backwards orders
// all occur. A success gives one record per frame asked for, or a new file, which the file
// form writes byte for byte between scratch files; the file form answers the memory form's
// status, failures included; a failure gives none; nothing stays live.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qzf::LiveCountGuard guard("Qz_Jp2ReadFramesMemory");
  qzf::Handle h;
  const size_t count = data[size - 1] % 8;
  if (size - 1 < count) return 0;
  std::vector<unsigned> frames(data, data + count);
  const uint8_t* file = data + count;
  const size_t fileSize = size - 1 - count;

  QZ_JP2_JPXCOMPOSITE c{sizeof c, nullptr, 0};
  int st = Qz_Jp2ReadFramesMemory(h.get(), file, fileSize, &c, frames.data(), unsigned(count), 0,
                                  QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr, nullptr);
  if (st != 1 && (c.pLayers || c.uLayerCount)) qzf::Fail("a failed ReadFrames left records", st);
  if (st == 1 && c.uLayerCount != count)
    qzf::Fail("ReadFrames gave another number of records than frames asked for",
              long(c.uLayerCount));
  for (unsigned i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity,
                            &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) {
        qzf::CheckBitmap(*b, "ReadFrames slot");
        QzK_BitmapFree(b);
      }
  if (c.pLayers) Qz_Jp2FreeComposite(h.get(), &c);

  // The same frames extracted into a new file.
  unsigned char* block = nullptr;
  unsigned long outSize = 0;
  st = Qz_Jp2ExtractFramesBufferMemory(h.get(), file, fileSize, &block, &outSize, frames.data(),
                                       unsigned(count));
  if (st != 1 && block) qzf::Fail("a failed extraction handed back a block", st);
  // The file form, between scratch files, answers the same status and writes the same
  // bytes.
  static const std::string src = qzf::ScratchFile("source.jpx"), out = qzf::ScratchFile("extracted.jpx");
  qzf::WriteFile(src, file, fileSize);
  unlink(out.c_str());
  const int fileStatus = Qz_Jp2ExtractFrames(h.get(), src.c_str(), out.c_str(), frames.data(), unsigned(count));
  if (fileStatus != st) qzf::Fail("the file form answers another status than the memory form", fileStatus, st);
  if (st == 1) {
    const std::vector<uint8_t> written = qzf::ReadFile(out);
    if (written.size() != outSize || std::memcmp(written.data(), block, outSize) != 0)
      qzf::Fail("the file form wrote other bytes than the memory form", long(written.size()), long(outSize));
  }
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  return 0;
}
