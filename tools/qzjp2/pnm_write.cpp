// pnm_write.cpp - bitmaps written as PGM, PPM and PAM images: samples at their own
// precision (maxval 2^bits - 1, two bytes big-endian above 8 bits), palettes through their
// colours, alpha from a fourth channel or an opacity plane. Rows are converted one at a time
// as they are written.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"

namespace qzjp2tool {

namespace {

// Turns a bitmap into a PGM, PPM or PAM stream. FormOf comes first: it checks the image and
// optional opacity plane and records the channel count and sample precision in an sImageForm.
// WritePnm takes that form, writes a text header, then has RowValues unpack each row into 32-bit
// values, which Rescale brings to one common maxval before they are packed into bytes. The small
// helpers on palettes, containers, significant bits and shifts are shared by both stages, so the
// precision FormOf announces is the one RowValues delivers.
bool Palette(const BITMAPHANDLE& b) {
  return b.BitsPerPixel <= 8 && b.Order != QZK_ORDER_GRAY && b.pPalette && b.nColors > 0;
}

// Bits a sample of the bitmap takes in its row.
int Container(const BITMAPHANDLE& b) {
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8: return b.BitsPerPixel;
    case 24: case 32: return 8;
    case 12: return 12;
    default: return 16;
  }
}

// Significant bits of the bitmap's samples: HighBit..LowBit where they fit the container.
int Significant(const BITMAPHANDLE& b) {
  if (Palette(b)) return 8;
  const int container = Container(b);
  const int bits = b.HighBit - b.LowBit + 1;
  return b.HighBit < container && b.LowBit >= 0 && bits >= 1 ? bits : container;
}

// How far samples move right to drop the bits below LowBit. It is 0 whenever Significant gave the
// whole container, so unusable HighBit and LowBit values never shift anything. With 16 bits,
// HighBit 15 and LowBit 4, Significant is 12 and the shift is 4.
int Shift(const BITMAPHANDLE& b) {
  return Palette(b) || Significant(b) == Container(b) ? 0 : b.LowBit;
}

// Row y as values of the bitmap's significant bits: the first `colours` logical channels
// (red, green, blue; grey) of each pixel, then its fourth channel when `fourth`, at
// out[x * stride + k].
void RowValues(const BITMAPHANDLE& b, int y, int colours, bool fourth, size_t stride, uint32_t* out) {
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  const size_t w = size_t(b.Width);
  const int shift = Shift(b);
  if (Palette(b)) {
    const int bpp = b.BitsPerPixel;
    for (size_t x = 0; x < w; ++x) {
      const size_t bit = x * size_t(bpp);
      // Pixels are packed from the high bit down. At 2 bits per pixel, x = 5 starts at bit 10:
      // byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
      const unsigned i = (row[bit / 8] >> (8 - bpp - int(bit % 8))) & ((1u << bpp) - 1);
      // An index past the palette's end gives black instead of reading beyond the table.
      const RGBQUAD q = int(i) < b.nColors ? b.pPalette[i] : RGBQUAD{};
      uint32_t* o = out + x * stride;
      if (colours == 1) {
        o[0] = q.rgbRed;
      } else {
        o[0] = q.rgbRed, o[1] = q.rgbGreen, o[2] = q.rgbBlue;
      }
    }
    return;
  }
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: {  // grey without a palette
      const int bpp = b.BitsPerPixel;
      for (size_t x = 0; x < w; ++x) {
        const size_t bit = x * size_t(bpp);
        out[x * stride] = (row[bit / 8] >> (8 - bpp - int(bit % 8))) & ((1u << bpp) - 1);
      }
      return;
    }
    case 8: case 12: case 16: {
      const bool flip = (b.Flags & QZK_BMF_SIGNED) != 0;  // signed grey offset by half
      // The sign bit sits at HighBit, or at the container's top bit when HighBit is out of range.
      const int top = b.HighBit >= 0 && b.HighBit < Container(b) ? b.HighBit : Container(b) - 1;
      const uint32_t sign = flip ? 1u << top : 0;
      const auto* s16 = reinterpret_cast<const uint16_t*>(row);
      for (size_t x = 0; x < w; ++x) {
        uint32_t v;
        if (b.BitsPerPixel == 8) {
          v = row[x];
        } else if (b.BitsPerPixel == 16) {
          v = s16[x];
        } else {
          const uint8_t* p = row + (x / 2) * 3;
          v = x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
        }
        // The sign is flipped before the shift because its position is counted in the container.
        // With HighBit 15 and LowBit 4, a signed 0 becomes 0x8000 and then 2048, the middle of
        // 0..4095.
        out[x * stride] = (v ^ sign) >> shift;
      }
      return;
    }
    default: {  // 24, 32, 48, 64
      const size_t c = size_t(b.BitsPerPixel) / size_t(Container(b));
      const size_t r = b.Order == QZK_ORDER_RGB ? 0 : 2;  // where red is
      // Maps logical channels to their places in the pixel: {0, 1, 2, 3} for RGB order, {2, 1, 0,
      // 3} otherwise.
      const size_t at[4] = {r, 1, 2 - r, 3};
      const size_t n = size_t(colours);
      if (Container(b) == 8) {
        for (size_t x = 0; x < w; ++x) {
          const uint8_t* p = row + x * c;
          uint32_t* o = out + x * stride;
          for (size_t k = 0; k < n; ++k) o[k] = uint32_t(p[at[k]]) >> shift;
          // The fourth channel is left unshifted, matching the full container width FormOf gives
          // as its alphaBits.
          if (fourth) o[n] = p[3];
        }
      } else {
        const auto* s = reinterpret_cast<const uint16_t*>(row);
        for (size_t x = 0; x < w; ++x) {
          const uint16_t* p = s + x * c;
          uint32_t* o = out + x * stride;
          for (size_t k = 0; k < n; ++k) o[k] = uint32_t(p[at[k]]) >> shift;
          if (fourth) o[n] = p[3];
        }
      }
      return;
    }
  }
}

// Whether every pixel of a 32- or 64-bit bitmap has red, green and blue alike: the form two
// components (grey and alpha) are decoded into.
bool GreyWithAlpha(const BITMAPHANDLE& b) {
  const size_t w = size_t(b.Width);
  for (int y = 0; y < b.Height; ++y) {
    const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
    if (b.BitsPerPixel == 32) {
      for (size_t x = 0; x < w; ++x)
        if (row[4 * x] != row[4 * x + 1] || row[4 * x] != row[4 * x + 2]) return false;
    } else {
      const auto* s = reinterpret_cast<const uint16_t*>(row);
      for (size_t x = 0; x < w; ++x)
        if (s[4 * x] != s[4 * x + 1] || s[4 * x] != s[4 * x + 2]) return false;
    }
  }
  return true;
}

// Maps 0..2^from - 1 onto 0..2^to - 1, rounding to nearest, so that full scale stays full scale.
// From 5 to 8 bits, 16 gives (16 * 255 + 15) / 31 = 132 and 31 gives 255. `from` must be at least
// 1, or the divisor is zero.
uint32_t Rescale(uint32_t v, int from, int to) {
  if (from == to) return v;
  const uint64_t inMax = (1u << from) - 1, outMax = (1u << to) - 1;
  return uint32_t((v * outMax + inMax / 2) / inMax);
}

}  // namespace

// On false the form may already be partly filled, so its contents count only on true.
bool FormOf(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, sImageForm* form) {
  if (image.Width <= 0 || image.Height <= 0 || !image.pData) return false;
  switch (image.BitsPerPixel) {
    case 1: case 2: case 4: case 8: case 12: case 16: case 24: case 32: case 48: case 64: break;
    default: return false;
  }
  const bool colour = Palette(image) || image.BitsPerPixel >= 24;
  form->colours = colour ? 3 : 1;
  form->colourBits = Significant(image);
  form->fourth = image.BitsPerPixel == 32 || image.BitsPerPixel == 64;
  // Such an image goes out as one grey channel, for which RowValues then reads only red.
  if (form->fourth && GreyWithAlpha(image)) form->colours = 1;
  form->alpha = form->fourth || plane;
  form->alphaBits = form->fourth ? Container(image) : form->colourBits;
  if (plane) {
    // The plane is read at the image's coordinates, so the sizes must match, and an image with its
    // own fourth channel has no room for a second alpha.
    if (plane->Width != image.Width || plane->Height != image.Height || !plane->pData ||
        form->fourth)
      return false;
    form->alphaBits = Significant(*plane);
  }
  return true;
}

// `form` must be what FormOf gave for this same image and plane: the buffer sizes, the stride and
// maxval all follow from it.
int WritePnm(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, const sImageForm& form,
             eFormat format, FILE* out) {
  const bool alpha = form.alpha && format == eFormat::kPam;
  // One maxval covers every channel, so the wider precision wins: 8-bit colours with a 12-bit
  // alpha are written with maxval 4095. Alpha that is left out has no say.
  const int bits = alpha && form.alphaBits > form.colourBits ? form.alphaBits : form.colourBits;
  const size_t depth = size_t(form.colours) + (alpha ? 1 : 0);
  const uint32_t maxval = (1u << bits) - 1;
  int n;
  if (format == eFormat::kPam) {
    static const char* const kTuples[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    const char* tuple = kTuples[(form.colours == 3 ? 2 : 0) + (alpha ? 1 : 0)];
    n = std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %zu\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                     image.Width, image.Height, depth, maxval, tuple);
  } else {
    // The magic number follows the colours in the form: P6 for three, P5 for one.
    n = std::fprintf(out, "P%c\n%d %d\n%u\n", form.colours == 3 ? '6' : '5', image.Width,
                     image.Height, maxval);
  }
  if (n < 0) return QZ_ERR_WRITE_FAILED;
  const size_t w = size_t(image.Width);
  const size_t bytes = bits > 8 ? 2 : 1;
  std::vector<uint32_t> values(w * depth);
  std::vector<uint8_t> row(w * depth * bytes);
  const bool fromPlane = alpha && plane;
  const bool rescale = form.colourBits != bits || (alpha && form.alphaBits != bits);
  for (int y = 0; y < image.Height; ++y) {
    RowValues(image, y, form.colours, alpha && form.fourth, depth, values.data());
    // Alpha goes into the slot after the colours, with the same stride as the image. For RGB that
    // is values[4 * x + 3], which the image pass left alone.
    if (fromPlane) RowValues(*plane, y, 1, false, depth, values.data() + form.colours);
    if (rescale)
      for (size_t i = 0; i < values.size(); i += depth) {
        for (size_t k = 0; k < size_t(form.colours); ++k)
          values[i + k] = Rescale(values[i + k], form.colourBits, bits);
        if (alpha) values[i + depth - 1] = Rescale(values[i + depth - 1], form.alphaBits, bits);
      }
    if (bytes == 2) {
      for (size_t i = 0; i < values.size(); ++i) {
        row[2 * i] = uint8_t(values[i] >> 8);
        row[2 * i + 1] = uint8_t(values[i]);
      }
    } else {
      for (size_t i = 0; i < values.size(); ++i) row[i] = uint8_t(values[i]);
    }
    // A short write ends the work at once, leaving the rows already written in the stream. Closing
    // the stream is left to the caller.
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return QZ_ERR_WRITE_FAILED;
  }
  return QZ_SUCCESS;
}

}  // namespace qzjp2tool
