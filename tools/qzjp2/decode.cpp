// decode.cpp - `qzjp2 decode FILE OUT.png [--bpp N]`: the image Qz_Jp2Read gives, as PNG.
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// Progress of a long decode on a terminal, from the row callback.
struct sProgress {
  // Set once something has been printed, so that RunDecode knows there is a line to erase.
  bool shown = false;
  // No real percentage equals -1, so the first call prints even at 0%.
  int percent = -1;
};

// That is 1048576 pixels: a 1024 x 1024 image just reaches it.
constexpr int64_t kLargeImage = 1 << 20;  // pixels from which a decode shows progress

int OnRows(FILEINFO*, BITMAPHANDLE* bitmap, unsigned char*, unsigned, int row, int lines,
           void* user) {
  auto* p = static_cast<sProgress*>(user);
  // The product is taken in 64 bits, because width times height can overflow an int.
  if (!bitmap || bitmap->Height <= 0 || int64_t(bitmap->Width) * bitmap->Height < kLargeImage)
    return 1;
  // Counts through the end of the rows just delivered: row 240 with 16 lines of 1000 gives 25600 /
  // 1000 = 25. The next test prints only when this number changes, not for each block of rows.
  const int done = int(int64_t(row + lines) * 100 / bitmap->Height);
  if (done != p->percent) {
    p->percent = done;
    p->shown = true;
    // The carriage return rewrites the same terminal line. As no newline follows, the line is
    // erased at the end by RunDecode.
    std::fprintf(stderr, "\rdecoding: %3d%%", done > 100 ? 100 : done);
    std::fflush(stderr);
  }
  return 1;
}

// Significant bits of a grey bitmap's samples, left-aligned in `container` bits.
int SignificantBits(const BITMAPHANDLE& b, int container) {
  // With HighBit 11 and LowBit 0 this gives 12. Bounds that do not fit the container fall back to
  // its full width, so the result stays between 1 and `container`.
  const int bits = b.HighBit - b.LowBit + 1;
  return b.HighBit < container && b.LowBit >= 0 && bits >= 1 ? bits : container;
}

// One row of the bitmap in PNG's sample layout.
void PngRow(const BITMAPHANDLE& b, int y, std::vector<png_byte>& out) {
  // Rows are found by BytesPerLine, not by width, since a row may end in padding.
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  const size_t w = size_t(b.Width);
  const bool flip = (b.Flags & QZK_BMF_SIGNED) != 0;  // signed grey shown offset by half
  size_t n = 0;
  // PNG stores 16-bit samples high byte first, so the bytes are split by hand whatever the
  // machine's order.
  auto put16 = [&](uint32_t v) {
    out[n++] = png_byte(v >> 8);
    out[n++] = png_byte(v);
  };
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8:
      // Packed samples are copied as they lie, rounded up to whole bytes: 10 pixels of 1 bit take
      // 2 bytes.
      std::memcpy(out.data(), row, (w * size_t(b.BitsPerPixel) + 7) / 8);
      break;
    case 12:
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = row + (x / 2) * 3;
        // Two pixels share three bytes: AB CD EF holds ABC for the even pixel and DEF for the odd
        // one.
        uint32_t v = x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
        // Flipping the sign bit moves signed values into unsigned order: with HighBit 11, 0x800
        // (-2048) becomes 0 and 0 becomes 0x800.
        if (flip) v ^= 1u << (b.HighBit >= 0 && b.HighBit < 12 ? b.HighBit : 11);
        // Moves the 12 bits to the top of the 16-bit sample, so 0xABC is written as 0xABC0.
        put16(v << 4);
      }
      break;
    case 16: {
      const auto* s = reinterpret_cast<const uint16_t*>(row);
      for (size_t x = 0; x < w; ++x) {
        uint32_t v = s[x];
        if (flip) v ^= 1u << (b.HighBit >= 0 && b.HighBit < 16 ? b.HighBit : 15);
        put16(v);
      }
      break;
    }
    case 24: case 32: {
      const size_t c = size_t(b.BitsPerPixel) / 8;
      // Red and blue swap ends, so blue is at 2 - r: offset 2 for RGB, 0 otherwise. Green stays at
      // 1.
      const size_t r = b.Order == QZK_ORDER_RGB ? 0 : 2;  // where red is
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = row + x * c;
        out[n++] = p[r];
        out[n++] = p[1];
        out[n++] = p[2 - r];
        if (c == 4) out[n++] = p[3];
      }
      break;
    }
    default: {  // 48, 64
      const size_t c = size_t(b.BitsPerPixel) / 16;
      const auto* s = reinterpret_cast<const uint16_t*>(row);
      const size_t r = b.Order == QZK_ORDER_RGB ? 0 : 2;
      for (size_t x = 0; x < w; ++x) {
        const uint16_t* p = s + x * c;
        put16(p[r]);
        put16(p[1]);
        put16(p[2 - r]);
        if (c == 4) put16(p[3]);
      }
      break;
    }
  }
}

// The PNG stream of the bitmap; libpng reports its failures by a jump back here.
int WriteImage(png_structp png, png_infop info, FILE* f, const BITMAPHANDLE& b, int colourType,
               int depth, std::vector<png_byte>& row) {
  // The jump skips C++ destructors, so objects that own memory must live in the caller; that is
  // why `row` is passed in.
  if (setjmp(png_jmpbuf(png)) != 0) return QZ_ERR_WRITE_FAILED;
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(b.Width), png_uint_32(b.Height), depth, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    // The palette may not hold more entries than the depth can index, so 4-bit images stop at 16.
    const int n = b.nColors < (1 << depth) ? b.nColors : (1 << depth);
    for (int i = 0; i < n; ++i)
      palette[i] = {b.pPalette[i].rgbRed, b.pPalette[i].rgbGreen, b.pPalette[i].rgbBlue};
    png_set_PLTE(png, info, palette, n);
  }
  if (b.BitsPerPixel == 12 || b.BitsPerPixel == 16) {
    png_color_8 sig{};
    sig.gray = png_byte(SignificantBits(b, b.BitsPerPixel));
    png_set_sBIT(png, info, &sig);
  }
  // Writes the header chunks, so the palette and significant bits must be set before this call.
  png_write_info(png, info);
  for (int y = 0; y < b.Height; ++y) {
    PngRow(b, y, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  return 1;
}

// Writes the bitmap; 1, -14 when the file cannot be created, -5 when writing fails, -13
// for a form PNG cannot hold.
int WritePng(const BITMAPHANDLE& b, const char* path) {
  // The form is settled before the file is opened, so a bitmap refused here leaves an existing
  // file at `path` untouched.
  int colourType, depth;
  size_t rowBytes;
  const size_t w = size_t(b.Width);
  const bool grey = b.Order == QZK_ORDER_GRAY;
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8:
      // Only 8-bit grey goes out as grey; the smaller depths use their palette whatever their
      // order.
      colourType = grey && b.BitsPerPixel == 8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE;
      depth = b.BitsPerPixel;
      rowBytes = (w * size_t(depth) + 7) / 8;
      if (colourType == PNG_COLOR_TYPE_PALETTE && (!b.pPalette || b.nColors <= 0))
        return QZ_ERR_BAD_PARAMETER;
      break;
    // A 12-bit sample widens to two bytes, so 100 pixels need 200 bytes, not 150.
    case 12: case 16: colourType = PNG_COLOR_TYPE_GRAY; depth = 16; rowBytes = w * 2; break;
    case 24: colourType = PNG_COLOR_TYPE_RGB; depth = 8; rowBytes = w * 3; break;
    case 32: colourType = PNG_COLOR_TYPE_RGB_ALPHA; depth = 8; rowBytes = w * 4; break;
    case 48: colourType = PNG_COLOR_TYPE_RGB; depth = 16; rowBytes = w * 6; break;
    case 64: colourType = PNG_COLOR_TYPE_RGB_ALPHA; depth = 16; rowBytes = w * 8; break;
    default: return QZ_ERR_BAD_PARAMETER;
  }
  if (b.Width <= 0 || b.Height <= 0 || !b.pData) return QZ_ERR_BAD_PARAMETER;

  FILE* f = std::fopen(path, "wb");
  if (!f) return QZ_ERR_OPEN_FAILED;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(rowBytes + 8);
  int status = png && info ? WriteImage(png, info, f, b, colourType, depth, row)
                           : QZ_ERR_OUT_OF_MEMORY;
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // Closing writes out what is still buffered and can fail even after libpng succeeded. Any
  // failure then removes the partial file.
  if (std::fclose(f) != 0) status = QZ_ERR_WRITE_FAILED;
  if (status != 1) std::remove(path);
  return status;
}

}  // namespace

int RunDecode(int argc, char** argv) {
  const char* paths[2] = {nullptr, nullptr};
  int npaths = 0;
  unsigned long bpp = 0;
  // Cleared by "--", after which words starting with a dash count as paths. A lone "-" is a path
  // in either case.
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0) {
      options = false;
    } else if (options && std::strcmp(argv[i], "--bpp") == 0) {
      if (i + 1 >= argc) return UsageError("decode: --bpp needs a value");
      static const unsigned long kForms[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
      bool known = false;
      // The increment consumes the value, and the message below then shows it. Without the option
      // `bpp` stays 0 and goes to Qz_Jp2Read as such; an explicit 0 is refused, as it is not in
      // the list.
      if (ParseCount(argv[++i], 64, &bpp))
        for (unsigned long f : kForms) known = known || f == bpp;
      if (!known)
        return UsageError("decode: --bpp takes 1, 2, 4, 8, 12, 16, 24, 32, 48 or 64, not '%s'",
                          argv[i]);
    } else if (options && argv[i][0] == '-' && argv[i][1]) {
      return UsageError("decode: unknown option '%s'", argv[i]);
    } else if (npaths < 2) {
      paths[npaths++] = argv[i];
    } else {
      return UsageError("decode: unexpected argument '%s'", argv[i]);
    }
  }
  if (npaths < 2) return UsageError("decode: FILE and OUT.png are needed");

  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  sProgress progress;
  // Descriptor 2 is standard error, where progress goes, so redirected logs get no progress lines.
  const bool terminal = isatty(2) == 1;
  BITMAPHANDLE bitmap{};
  bitmap.uStructSize = sizeof bitmap;
  // PNG rows are red, green, blue.
  int status = Qz_Jp2Read(h, paths[0], &bitmap, int(bpp), QZK_ORDER_RGB, nullptr, nullptr,
                          terminal ? &OnRows : nullptr, &progress);
  // Blanks cover the 14 characters of the progress text, and the second return leaves the cursor
  // at the start for any error message.
  if (progress.shown) std::fputs("\r                \r", stderr);
  // The bitmap outlives the handle and is released separately, once the PNG has been written.
  Qz_Jp2Destroy(h);
  if (status != 1) return Fail(status, (std::string("decoding ") + paths[0]).c_str());
  status = WritePng(bitmap, paths[1]);
  QzK_BitmapFree(&bitmap);
  if (status != 1) return Fail(status, (std::string("writing ") + paths[1]).c_str());
  return kExitOk;
}

}  // namespace qzjp2tool
