// png_write.cpp - bitmaps and layers written as PNG files: grey, palette, RGB(A) and a
// layer's opacity plane as alpha where every colour shares it.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// Significant bits of a grey bitmap's samples, left-aligned in `container` bits.
int SignificantBits(const BITMAPHANDLE& b, int container) {
  const int bits = b.HighBit - b.LowBit + 1;
  return b.HighBit < container && b.LowBit >= 0 && bits >= 1 ? bits : container;
}

// One row of the bitmap in PNG's sample layout.
void PngRow(const BITMAPHANDLE& b, int y, std::vector<png_byte>& out) {
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  const size_t w = size_t(b.Width);
  const bool flip = (b.Flags & QZK_BMF_SIGNED) != 0;  // signed grey shown offset by half
  size_t n = 0;
  auto put16 = [&](uint32_t v) {
    out[n++] = png_byte(v >> 8);
    out[n++] = png_byte(v);
  };
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8:
      std::memcpy(out.data(), row, (w * size_t(b.BitsPerPixel) + 7) / 8);
      break;
    case 12:
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = row + (x / 2) * 3;
        uint32_t v = x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
        if (flip) v ^= 1u << (b.HighBit >= 0 && b.HighBit < 12 ? b.HighBit : 11);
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

// A PNG image of `width` x `height` written row by row at zlib level `level`: setup(png,
// info) before the header goes out, row(y, bytes) for each row. QZ_SUCCESS,
// QZ_ERR_WRITE_FAILED or QZ_ERR_OUT_OF_MEMORY.
template <class Setup, class Row>
int WritePngFile(FILE* f, int level, int width, int height, int colourType, int depth,
                 size_t rowBytes, Setup setup, Row rowOf) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(rowBytes + 8);
  int status = QZ_ERR_OUT_OF_MEMORY;
  // libpng reports its failures by a jump back here.
  if (png && info) {
    if (setjmp(png_jmpbuf(png)) != 0) {
      status = QZ_ERR_WRITE_FAILED;
    } else {
      png_init_io(png, f);
      png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colourType,
                   PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_set_compression_level(png, level);
      // Fast levels take one cheap filter (see kDefaultPngLevel); no compression, none.
      if (colourType != PNG_COLOR_TYPE_PALETTE && depth >= 8 && level <= 3)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_AVG);
      setup(png, info);
      png_write_info(png, info);
      for (int y = 0; y < height; ++y) {
        rowOf(y, row);
        png_write_row(png, row.data());
      }
      png_write_end(png, info);
      status = QZ_SUCCESS;
    }
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return status;
}

// The PNG header's palette and significant bits of the bitmap.
void SetupFor(png_structp png, png_infop info, const BITMAPHANDLE& b, int colourType, int depth) {
  png_color palette[256];
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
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
}

// Writes the bitmap: QZ_SUCCESS, QZ_ERR_WRITE_FAILED when writing fails,
// QZ_ERR_BAD_PARAMETER for a form PNG cannot hold.
int WritePngImage(const BITMAPHANDLE& b, int level, FILE* out) {
  int colourType, depth;
  size_t rowBytes;
  const size_t w = size_t(b.Width);
  const bool grey = b.Order == QZK_ORDER_GRAY;
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8:
      colourType = grey && b.BitsPerPixel == 8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE;
      depth = b.BitsPerPixel;
      rowBytes = (w * size_t(depth) + 7) / 8;
      if (colourType == PNG_COLOR_TYPE_PALETTE && (!b.pPalette || b.nColors <= 0))
        return QZ_ERR_BAD_PARAMETER;
      break;
    case 12: case 16: colourType = PNG_COLOR_TYPE_GRAY; depth = 16; rowBytes = w * 2; break;
    case 24: colourType = PNG_COLOR_TYPE_RGB; depth = 8; rowBytes = w * 3; break;
    case 32: colourType = PNG_COLOR_TYPE_RGB_ALPHA; depth = 8; rowBytes = w * 4; break;
    case 48: colourType = PNG_COLOR_TYPE_RGB; depth = 16; rowBytes = w * 6; break;
    case 64: colourType = PNG_COLOR_TYPE_RGB_ALPHA; depth = 16; rowBytes = w * 8; break;
    default: return QZ_ERR_BAD_PARAMETER;
  }
  if (b.Width <= 0 || b.Height <= 0 || !b.pData) return QZ_ERR_BAD_PARAMETER;
  return WritePngFile(
      out, level, b.Width, b.Height, colourType, depth, rowBytes,
      [&](png_structp png, png_infop info) { SetupFor(png, info, b, colourType, depth); },
      [&](int y, std::vector<png_byte>& row) { PngRow(b, y, row); });
}

// ---- a layer's image with its opacity as alpha ----

// Logical channel c (red 0, green 1, blue 2; grey 0) of pixel (x, y) as a value of `bits`
// bits, palette images through their palette.
uint32_t Channel(const BITMAPHANDLE& b, int x, int y, int c, int bits) {
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  uint32_t v = 0;
  int have = 8;
  const int at = b.Order == QZK_ORDER_RGB ? c : 2 - c;
  switch (b.BitsPerPixel) {
    case 8:
      if (b.Order == QZK_ORDER_GRAY || !b.pPalette) {
        v = row[x];
      } else {
        const RGBQUAD& q = b.pPalette[row[x]];
        v = c == 0 ? q.rgbRed : c == 1 ? q.rgbGreen : q.rgbBlue;
      }
      break;
    case 12: {
      const uint8_t* p = row + size_t(x / 2) * 3;
      v = x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
      have = 12;
      break;
    }
    case 16: v = reinterpret_cast<const uint16_t*>(row)[x]; have = 16; break;
    case 24: case 32: v = row[size_t(x) * size_t(b.BitsPerPixel / 8) + size_t(at)]; break;
    default:
      v = reinterpret_cast<const uint16_t*>(row)[size_t(x) * size_t(b.BitsPerPixel / 16) + size_t(at)];
      have = 16;
      break;
  }
  if (have == bits) return v;
  if (have > bits) return v >> (have - bits);
  return bits == 16 && have == 8 ? v * 257 : v << (bits - have);  // 8 bits fill 16
}

// Colours of a layer's image as PNG holds them: 1 grey, 3 colour; 0 for an image with a
// fourth channel of its own, which leaves no room for an alpha.
int ColoursOf(const BITMAPHANDLE& b) {
  if (b.BitsPerPixel == 32 || b.BitsPerPixel == 64) return 0;
  if (b.BitsPerPixel <= 16 && (b.Order == QZK_ORDER_GRAY || b.BitsPerPixel > 8)) return 1;
  return 3;
}

int WritePngWithAlpha(const BITMAPHANDLE& image, const BITMAPHANDLE& plane, int level, FILE* out) {
  const int colours = ColoursOf(image);
  const bool deep = image.BitsPerPixel == 12 || image.BitsPerPixel == 16 ||
                    image.BitsPerPixel == 48 || plane.BitsPerPixel == 48;
  const int depth = deep ? 16 : 8;
  const int colourType = colours == 1 ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
  const size_t samples = size_t(colours + 1);
  return WritePngFile(
      out, level, image.Width, image.Height, colourType, depth,
      size_t(image.Width) * samples * size_t(depth / 8), [](png_structp, png_infop) {},
      [&](int y, std::vector<png_byte>& row) {
        size_t n = 0;
        auto put = [&](uint32_t v) {
          if (depth == 16) row[n++] = png_byte(v >> 8);
          row[n++] = png_byte(v);
        };
        for (int x = 0; x < image.Width; ++x) {
          for (int c = 0; c < colours; ++c) put(Channel(image, x, y, c, depth));
          put(Channel(plane, x, y, 0, depth));
        }
      });
}

}  // namespace

bool SharedOpacity(const BITMAPHANDLE& image, const BITMAPHANDLE& plane) {
  const int colours = ColoursOf(image);
  if (colours == 0 || plane.Width != image.Width || plane.Height != image.Height) return false;
  if (colours == 1) return true;
  const int bits = plane.BitsPerPixel == 48 || plane.BitsPerPixel == 64 ? 16 : 8;
  for (int y = 0; y < plane.Height; ++y)
    for (int x = 0; x < plane.Width; ++x) {
      const uint32_t a = Channel(plane, x, y, 0, bits);
      if (Channel(plane, x, y, 1, bits) != a || Channel(plane, x, y, 2, bits) != a) return false;
    }
  return true;
}

int WritePng(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, int level, FILE* out) {
  return plane ? WritePngWithAlpha(image, *plane, level, out) : WritePngImage(image, level, out);
}

}  // namespace qzjp2tool
