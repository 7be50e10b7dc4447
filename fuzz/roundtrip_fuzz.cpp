// What we read we must write, and what we write we must read to the same pixels: a file
// that Qz_Jp2ReadMemory accepts is saved losslessly with Qz_Jp2SaveMemory (JP2) and read
// again; the second image equals the first, pixel for pixel.
#include "api_support.h"

namespace {

// Colour of pixel x in a row, as a comparable value (palette entries resolved).
uint64_t Pixel(const BITMAPHANDLE& b, const uint8_t* row, int32_t x) {
  const int bpp = b.BitsPerPixel;
  if (bpp <= 8) {
    const int perByte = 8 / bpp;
    const uint32_t index = (row[x / perByte] >> ((perByte - 1 - x % perByte) * bpp)) & ((1u << bpp) - 1);
    if (!b.pPalette || int32_t(index) >= b.nColors) return 0x100000000ull | index;
    const RGBQUAD& q = b.pPalette[index];
    return uint64_t(q.rgbRed) << 16 | uint64_t(q.rgbGreen) << 8 | q.rgbBlue;
  }
  if (bpp == 12) {
    const uint8_t* p = row + (x / 2) * 3;
    return x % 2 ? uint64_t(p[1] & 15) << 8 | p[2] : uint64_t(p[0]) << 4 | p[1] >> 4;
  }
  uint64_t v = 0;
  std::memcpy(&v, row + size_t(x) * size_t(bpp / 8), size_t(bpp / 8));
  return v;
}

bool SameImage(const BITMAPHANDLE& a, const BITMAPHANDLE& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.BitsPerPixel != b.BitsPerPixel) return false;
  if ((a.Flags & QZK_BMF_SIGNED) != (b.Flags & QZK_BMF_SIGNED)) return false;
  for (int32_t y = 0; y < a.Height; ++y) {
    const uint8_t* ra = a.pData + size_t(y) * size_t(a.BytesPerLine);
    const uint8_t* rb = b.pData + size_t(y) * size_t(b.BytesPerLine);
    for (int32_t x = 0; x < a.Width; ++x)
      if (Pixel(a, ra, x) != Pixel(b, rb, x)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("read, save, read");
  qzf::Handle h;
  BITMAPHANDLE first{};
  first.uStructSize = sizeof first;
  // A large image is read reduced to the pixel budget, then saved and read back as any.
  LOADFILEOPTION reduced{};
  reduced.uStructSize = sizeof reduced;
  reduced.Reduce = qzf::BudgetReduction(data, size);
  int st = Qz_Jp2ReadMemory(h.get(), data, size, &first, 0, QZK_ORDER_BGR_OR_GRAY,
                            reduced.Reduce > 0 ? &reduced : nullptr, nullptr, nullptr, nullptr);
  if (st != 1 || !(first.Flags & QZK_BMF_ALLOCATED)) {
    if (first.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&first);
    return 0;
  }
  qzf::CheckBitmap(first, "the first read");
  // Large images only cost time here; the read target covers them.
  if (uint64_t(first.Width) * uint64_t(first.Height) > qzf::kPixelBudget) {
    QzK_BitmapFree(&first);
    return 0;
  }

  qzf::Handle saver;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  st = Qz_Jp2SaveMemory(saver.get(), &out, &outSize, &first, JP2_FORMAT_JP2, 0, 0, nullptr,
                        nullptr, nullptr);
  if (st != 1) {
    std::fprintf(stderr, "save of a %dx%d bitmap of %d bits (order %d, flags %x): %d\n",
                 first.Width, first.Height, first.BitsPerPixel, first.Order, first.Flags, st);
    qzf::Fail("a bitmap the reader returned cannot be saved", st);
  }
  BITMAPHANDLE second{};
  second.uStructSize = sizeof second;
  st = Qz_Jp2ReadMemory(h.get(), out, outSize, &second, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                        nullptr, nullptr, nullptr);
  if (st != 1) qzf::Fail("a file this library saved does not read back", st);
  qzf::CheckBitmap(second, "the second read");
  if (!SameImage(first, second)) {
    std::fprintf(stderr, "first %dx%d %d bits order %d; second %dx%d %d bits order %d\n",
                 first.Width, first.Height, first.BitsPerPixel, first.Order, second.Width,
                 second.Height, second.BitsPerPixel, second.Order);
    qzf::Fail("the saved image reads back different");
  }
  QzK_BitmapFree(&second);
  QzK_BitmapFree(&first);
  QzK_CallerFree(out, __LINE__, __FILE__);
  return 0;
}
