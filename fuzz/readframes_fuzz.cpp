// Qz_Jp2ReadFramesMemory and Qz_Jp2ExtractFramesBufferMemory on arbitrary files with frame
// lists taken from the input: its last byte tells how many frame numbers (up to 7) precede
// the file, one byte each, so lists with repeats, out-of-range numbers and backwards orders
// all occur. A success gives one record per frame asked for, or a new file, which the file
// form writes byte for byte between scratch files; a failure gives none; nothing stays live.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"

namespace {

// The scratch directory of this process, removed at its exit (the name is kept in a plain
// array: the handler runs after static strings are gone).
char g_dir[64];
void RemoveScratch() {
  for (const char* f : {"/source.jpx", "/extracted.jpx"}) unlink((std::string(g_dir) + f).c_str());
  rmdir(g_dir);
}
const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::snprintf(g_dir, sizeof g_dir, "/tmp/qzjp2-readframes-fuzz-XXXXXX");
    if (!mkdtemp(g_dir)) qzf::Fail("mkdtemp");
    std::atexit(RemoveScratch);
    return std::string(g_dir);
  }();
  return dir;
}

}  // namespace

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
  // The file form, between scratch files, writes the same bytes.
  if (st == 1) {
    const std::string src = ScratchDir() + "/source.jpx", out = ScratchDir() + "/extracted.jpx";
    FILE* f = std::fopen(src.c_str(), "wb");
    if (!f || (fileSize && std::fwrite(file, 1, fileSize, f) != fileSize) || std::fclose(f) != 0)
      qzf::Fail("writing a scratch file");
    const int fileStatus = Qz_Jp2ExtractFrames(h.get(), &src[0], &out[0], frames.data(), unsigned(count));
    std::vector<uint8_t> written;
    if (FILE* g = std::fopen(out.c_str(), "rb")) {
      uint8_t buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, g)) > 0;) written.insert(written.end(), buf, buf + n);
      std::fclose(g);
    }
    if (fileStatus != 1 || written.size() != outSize || std::memcmp(written.data(), block, outSize) != 0)
      qzf::Fail("the file form wrote other bytes than the memory form", fileStatus, long(written.size()));
  }
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  return 0;
}
