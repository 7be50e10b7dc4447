// Appending frames to whatever the input is: a status, nothing left live, and the bytes
// already there kept. A refused or failed append hands back the input as it was; one that
// succeeds hands back the input (an open-ended last box given its length, four bytes)
// followed by the new boxes, and a result still describes itself, in the input's format
// and with one frame more.
#include "api_support.h"

namespace {

// A small layer: a colour image and a grey opacity plane of half its size.
struct Layer {
  BITMAPHANDLE image{}, opacity{};
  Layer() {
    if (QzK_BitmapAllocate(&image, sizeof image, QZK_MEM_CONVENTIONAL, 6, 4, 24, QZK_ORDER_BGR,
                           nullptr, 1, nullptr, 0) != 1 ||
        QzK_BitmapAllocate(&opacity, sizeof opacity, QZK_MEM_CONVENTIONAL, 3, 2, 8, QZK_ORDER_GRAY,
                           nullptr, 1, nullptr, 0) != 1)
      qzf::Fail("allocating the layer");
    for (uint64_t i = 0; i < image.uDataSize; ++i) image.pData[i] = uint8_t(i * 7);
    for (uint64_t i = 0; i < opacity.uDataSize; ++i) opacity.pData[i] = uint8_t(i * 31);
  }
  ~Layer() {
    QzK_BitmapFree(&image);
    QzK_BitmapFree(&opacity);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Layer layer;
  qzf::LiveCountGuard guard("append frames");
  qzf::Handle h;
  QZ_JP2_JPXLAYER record{};
  record.Image = layer.image;
  record.Opacity = layer.opacity;
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), &record, 1};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int st = Qz_Jp2AppendFramesMemory(h.get(), data, size, &out, &outSize, &composite, 0, 0,
                                          nullptr, nullptr, nullptr);
  if (st == 0 || st > 1) qzf::Fail("a status that is neither 1 nor an error", st);
  if (out) {
    if (outSize < size) qzf::Fail("the result is shorter than the input", long(outSize), long(size));
    size_t differ = 0, first = size;
    for (size_t i = 0; i < size; ++i)
      if (out[i] != data[i]) {
        if (first == size) first = i;
        ++differ;
      }
    if (st != 1 && (outSize != size || differ != 0))
      qzf::Fail("a failed append changed the input", long(outSize), long(differ));
    if (st == 1) {
      if (outSize == size) qzf::Fail("an append that succeeded added nothing");
      // Only the length of one box may change, within four bytes.
      if (differ > 0 && (differ > 4 || first + 4 > size)) qzf::Fail("bytes of the input changed", long(first));
      for (size_t i = first; differ > 0 && i < size; ++i)
        if (out[i] != data[i] && i >= first + 4) qzf::Fail("bytes of the input changed", long(i));
      // A file that could be described still can, in its format, with one frame more.
      qzf::Handle reader;
      auto describe = [&](const uint8_t* bytes, size_t n, uint32_t* format, uint32_t* frames) {
        QZ_JP2_FILEINFO info{};
        info.uStructSize = sizeof info;
        const int r = Qz_Jp2GetFileInfoMemory(reader.get(), bytes, n, &info);
        *format = info.uFormat;
        *frames = info.uFrameCount;
        Qz_Jp2FreeFileInfo(reader.get(), &info);
        return r;
      };
      uint32_t before = 0, after = 0, framesBefore = 0, framesAfter = 0;
      if (describe(data, size, &before, &framesBefore) == 1) {
        if (describe(out, outSize, &after, &framesAfter) != 1)
          qzf::Fail("the result cannot be described", long(before));
        if (after != before) qzf::Fail("the append changed the file's format", long(before), long(after));
        if (framesAfter != framesBefore + 1)
          qzf::Fail("the append did not add one frame", long(framesBefore), long(framesAfter));
      }
    }
    QzK_CallerFree(out, __LINE__, __FILE__);
  }
  return 0;
}
