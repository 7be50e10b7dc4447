// png_read.cpp - PNG files read into bitmaps and layers. Grey PNGs become grey bitmaps
// (16-bit ones whose sBIT says 12 or fewer significant bits become 12-bit bitmaps), palette
// PNGs palette bitmaps, RGB(A) of 8 or 16 bits 24, 32, 48 or 64 bits per pixel.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"

namespace qzjp2tool {

namespace {

// What a PNG decodes to before it becomes a bitmap.
struct sPngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitsPerPixel = 0;  // 8 (grey or palette), 12, 16, 24, 32, 48, 64
  bool palette = false;
  std::vector<RGBQUAD> colours;
  int xDpi = 0;
  int yDpi = 0;
  // Rows of rowBytes, as libpng gives them. Left uninitialised: a header claiming a huge
  // image costs only the pages its data actually fills.
  std::unique_ptr<uint8_t[]> pixels;
  size_t rowBytes = 0;
  int channels = 0;
  int depth = 0;        // 8 or 16 bits per channel
  int significant = 0;  // sBIT of a grey image, 0 when not given
  char error[160] = {};  // libpng's reason when reading failed
  bool outOfMemory = false;  // the image claimed more than can be held
};

// libpng's messages go into the one error line of the tool, not to stderr on their own.
void PngError(png_structp png, png_const_charp message) {
  auto* img = static_cast<sPngImage*>(png_get_error_ptr(png));
  std::snprintf(img->error, sizeof img->error, "%s", message ? message : "");
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Reads the whole PNG. libpng reports errors by longjmp: nothing with a destructor is
// created between setjmp and the end of the reading.
bool ReadPng(FILE* f, sPngImage& img) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &img, &PngError, &PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colourType = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colourType, nullptr, nullptr, nullptr);
  png_uint_32 resUnit = 0, resX = 0, resY = 0;
  if (png_get_pHYs(png, info, &resX, &resY, reinterpret_cast<int*>(&resUnit)) &&
      resUnit == PNG_RESOLUTION_METER) {
    img.xDpi = int(resX * 0.0254 + 0.5);
    img.yDpi = int(resY * 0.0254 + 0.5);
  }
  png_color_8p sbit = nullptr;
  if ((colourType == PNG_COLOR_TYPE_GRAY) && png_get_sBIT(png, info, &sbit) && sbit)
    img.significant = sbit->gray;

  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    img.palette = true;
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &entries, &count);
    img.colours.assign(256, RGBQUAD{0, 0, 0, 0});
    for (int k = 0; k < count && k < 256; ++k)
      img.colours[size_t(k)] = RGBQUAD{entries[k].blue, entries[k].green, entries[k].red, 0};
    if (depth < 8) png_set_packing(png);  // one index per byte
  } else {
    if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA ||
        (colourType == PNG_COLOR_TYPE_GRAY && png_get_valid(png, info, PNG_INFO_tRNS)))
      png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  img.width = w;
  img.height = h;
  img.channels = png_get_channels(png, info);
  img.depth = png_get_bit_depth(png, info);
  img.rowBytes = png_get_rowbytes(png, info);
  img.pixels.reset(new (std::nothrow) uint8_t[img.rowBytes * h]);
  if (!img.pixels) {
    img.outOfMemory = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  rows.resize(h);  // libpng's limits keep h to a million rows
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.pixels.get() + img.rowBytes * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The bitmap of the decoded PNG; QZ_SUCCESS or a kernel status.
int MakeBitmap(const sPngImage& img, BITMAPHANDLE* bm) {
  int bpp, order = QZK_ORDER_BGR;
  const bool wide = img.depth == 16;
  if (img.palette) {
    bpp = 8;
  } else if (img.channels == 1) {
    bpp = wide ? (img.significant > 0 && img.significant <= 12 ? 12 : 16) : 8;
    order = QZK_ORDER_GRAY;
  } else if (img.channels == 3) {
    bpp = wide ? 48 : 24;
  } else if (img.channels == 4) {
    bpp = wide ? 64 : 32;
  } else {
    return QZ_ERR_UNSUPPORTED_CONTENT;
  }
  int status = QzK_BitmapAllocate(bm, sizeof *bm, QZK_MEM_CONVENTIONAL, int32_t(img.width),
                                  int32_t(img.height), bpp, order,
                                  img.palette ? img.colours.data() : nullptr, 1, nullptr, 0);
  if (status != QZ_SUCCESS) return status;
  bm->XResolution = img.xDpi;
  bm->YResolution = img.yDpi;
  const int shift12 = 16 - 12;
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* in = img.pixels.get() + img.rowBytes * y;
    uint8_t* out = bm->pData + size_t(bm->BytesPerLine) * y;
    if (bpp == 8) {
      std::memcpy(out, in, img.width);
    } else if (bpp == 12) {
      // Two samples in three bytes, most significant bits first.
      for (uint32_t x = 0; x < img.width; ++x) {
        const uint32_t v = uint32_t(Be16(in + 2 * x) >> shift12);
        uint8_t* p = out + size_t(x / 2) * 3;
        if (x & 1) {
          p[1] = uint8_t((p[1] & 0xF0) | (v >> 8));
          p[2] = uint8_t(v);
        } else {
          p[0] = uint8_t(v >> 4);
          p[1] = uint8_t((p[1] & 0x0F) | ((v & 15) << 4));
        }
      }
    } else if (bpp == 16) {
      uint16_t* o = reinterpret_cast<uint16_t*>(out);
      for (uint32_t x = 0; x < img.width; ++x) o[x] = Be16(in + 2 * x);
    } else {
      // Channels stored blue, green, red(, alpha).
      const uint32_t n = uint32_t(img.channels);
      for (uint32_t x = 0; x < img.width; ++x)
        for (uint32_t c = 0; c < n; ++c) {
          const uint32_t to = c < 3 ? 2 - c : c;
          if (wide)
            reinterpret_cast<uint16_t*>(out)[x * n + to] = Be16(in + 2 * (x * n + c));
          else
            out[x * n + to] = in[x * n + c];
        }
    }
  }
  return QZ_SUCCESS;
}

// The bitmap of one PNG file; with `split`, an alpha channel becomes a grey plane of
// its own (8 or 16 bits) and the image keeps its colours. QZ_SUCCESS, or a status with a message.
int LoadPng(const char* path, bool split, BITMAPHANDLE* image, BITMAPHANDLE* alpha,
            std::string* what) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *what = std::string("cannot open the PNG image ") + path;
    return QZ_ERR_OPEN_FAILED;
  }
  sPngImage img;
  const bool read = ReadPng(f, img);
  std::fclose(f);
  if (!read && img.outOfMemory) {
    *what = std::string("the PNG image is too large to hold: ") + path;
    return QZ_ERR_OUT_OF_MEMORY;
  }
  if (!read) {
    *what = std::string("cannot read the PNG image ") + path +
            (img.error[0] ? std::string(": ") + img.error : std::string());
    return QZ_ERR_READ_FAILED;
  }
  BITMAPHANDLE whole;
  std::memset(&whole, 0, sizeof whole);
  int status = MakeBitmap(img, &whole);
  if (status != QZ_SUCCESS) {
    *what = std::string("cannot make a bitmap of the PNG image ") + path;
    return status;
  }
  img.pixels.reset();
  if (!split || (whole.BitsPerPixel != 32 && whole.BitsPerPixel != 64)) {
    *image = whole;
    return QZ_SUCCESS;
  }
  // Channels are stored blue, green, red, alpha; the plane takes the fourth.
  const bool wide = whole.BitsPerPixel == 64;
  status = QzK_BitmapAllocate(image, sizeof *image, QZK_MEM_CONVENTIONAL, whole.Width, whole.Height,
                              wide ? 48 : 24, QZK_ORDER_BGR, nullptr, 1, nullptr, 0);
  if (status == QZ_SUCCESS)
    status = QzK_BitmapAllocate(alpha, sizeof *alpha, QZK_MEM_CONVENTIONAL, whole.Width,
                                whole.Height, wide ? 16 : 8, QZK_ORDER_GRAY, nullptr, 1, nullptr, 0);
  if (status != QZ_SUCCESS) {
    QzK_BitmapFree(image);
    QzK_BitmapFree(&whole);
    *what = std::string("cannot split the alpha channel of ") + path;
    return status;
  }
  image->XResolution = alpha->XResolution = whole.XResolution;
  image->YResolution = alpha->YResolution = whole.YResolution;
  for (int32_t y = 0; y < whole.Height; ++y) {
    const uint8_t* in = whole.pData + size_t(whole.BytesPerLine) * size_t(y);
    uint8_t* rgb = image->pData + size_t(image->BytesPerLine) * size_t(y);
    uint8_t* a = alpha->pData + size_t(alpha->BytesPerLine) * size_t(y);
    const size_t sample = wide ? 2 : 1;
    for (int32_t x = 0; x < whole.Width; ++x) {
      std::memcpy(rgb + size_t(x) * 3 * sample, in + size_t(x) * 4 * sample, 3 * sample);
      std::memcpy(a + size_t(x) * sample, in + size_t(x) * 4 * sample + 3 * sample, sample);
    }
  }
  QzK_BitmapFree(&whole);
  return QZ_SUCCESS;
}

}  // namespace

sLoaded::~sLoaded() {
  for (QZ_JP2_JPXLAYER& l : layers) {
    QzK_BitmapFree(&l.Image);
    QzK_BitmapFree(&l.Opacity);
  }
}

int sLoaded::Load(const std::vector<const char*>& paths, bool split, std::string* what) {
  for (const char* p : paths) {
    layers.push_back(QZ_JP2_JPXLAYER());
    QZ_JP2_JPXLAYER& l = layers.back();
    const int status = LoadPng(p, split, &l.Image, &l.Opacity, what);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

uint32_t sLoaded::TallestHeight() const {
  uint32_t h = 0;
  for (const QZ_JP2_JPXLAYER& l : layers) h = std::max(h, uint32_t(l.Image.Height));
  return h;
}

}  // namespace qzjp2tool
