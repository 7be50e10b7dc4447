// Reading a PNG the tool wrote back as stored: rows as bytes, depth, colour type, palette and
// significant bits.
#ifndef QZJP2_TESTS_PNG_SUPPORT_H
#define QZJP2_TESTS_PNG_SUPPORT_H

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace qzt {

struct Png {
  uint32_t w = 0, h = 0;
  int depth = 0, type = -1, sbit = 0;
  std::vector<Bytes> rows;
  std::vector<png_color> palette;
};

// libpng reports its errors by a jump back to the setjmp.
inline bool ReadPngRows(png_structp png, png_infop info, FILE* f, Png& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  out.w = png_get_image_width(png, info);
  out.h = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  out.type = png_get_color_type(png, info);
  png_color_8p sig = nullptr;
  if (png_get_sBIT(png, info, &sig) && sig) out.sbit = sig->gray;
  png_colorp plte = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &plte, &n)) out.palette.assign(plte, plte + n);
  const size_t rowBytes = png_get_rowbytes(png, info);
  for (uint32_t y = 0; y < out.h; ++y) {
    Bytes row(rowBytes);
    png_read_row(png, row.data(), nullptr);
    out.rows.push_back(row);
  }
  return true;
}

inline bool ReadPng(const std::string& path, Png& out) {
  out = Png();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = ReadPngRows(png, info, f, out);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

}  // namespace qzt

#endif
