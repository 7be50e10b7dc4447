// kernel_bpp.cpp - changing a bitmap between its forms (1, 2, 4, 8, 12, 16, 24, 32, 48,
// 64 bits per pixel) and the grey conversion built on it.
//
// Every pixel goes through 16-bit red, green, blue and fourth channels, so widening
// replicates the high bits (8 -> 16 is v * 257, 12 -> 16 is v << 4 | v >> 8) and
// narrowing rounds back; round trips through a wider form are exact.
#include <cstring>

#include "platform/kernel_internal.h"
#include "platform/memory.h"

namespace qz {
namespace kernel {
namespace {

// Converts a bitmap to another depth, row by row, through an intermediate row of 16-bit channels.
// QzK_BitmapChangeBpp checks the source, settles the palette, channel order and flags of the
// result, and then either copies the rows or runs DecodeRow and EncodeRow over each. InitSource
// prepares what DecodeRow needs, while the Sink tells EncodeRow how to write and carries the
// Nearest search for palettes that are not grey. The result is built in a separate record, so
// source and destination may be the same bitmap, whose old memory is freed only at the end.
struct Px {
  uint16_t r, g, b, a;
};

// Multiplying by 257 repeats the byte: 0xAB becomes 0xABAB, and 255 reaches the full 65535.
uint16_t Widen8(uint32_t v) { return uint16_t(v * 257u); }
// The top four bits fill the gap below: 0xABC becomes 0xABCA, and the shift by 4 in EncodeRow
// gives 0xABC back.
uint16_t Widen12(uint32_t v) { return uint16_t((v << 4) | (v >> 8)); }
// Rounds to the nearest level: 32896, which is 128 widened, gives (32896 * 255 + 32767) / 65535 =
// 128. The largest product stays well inside 32 bits.
uint8_t Narrow8(uint32_t v16) { return uint8_t((v16 * 255u + 32767u) / 65535u); }

// Standard (BT.601) luminance; equal channels give their own value back.
uint16_t Luma(const Px& p) {
  // The weights add up to 1000, so white stays 65535 and the sum fits 32 bits. Full red alone
  // gives (299 * 65535 + 500) / 1000 = 19595.
  return uint16_t((299u * p.r + 587u * p.g + 114u * p.b + 500u) / 1000u);
}

bool IsColourBpp(int32_t b) { return b == 24 || b == 32 || b == 48 || b == 64; }

// How a source bitmap's rows are read.
struct Source {
  const BITMAPHANDLE* bm;
  Px palette[256];  // indexed forms
  bool grey;        // every pixel has equal channels
  bool ramp;        // indexed: the indices are grey levels (identity grey ramp)
  uint16_t signFlip;  // signed grey: offset to unsigned
};

// Works out once per bitmap what DecodeRow would otherwise decide for each pixel. Only the indexed
// forms fill the palette table.
void InitSource(Source& s, const BITMAPHANDLE* bm) {
  s.bm = bm;
  s.signFlip = 0;
  s.ramp = false;
  int32_t b = bm->BitsPerPixel;
  int n = PaletteSize(b);
  if (n) {
    std::memset(s.palette, 0, sizeof s.palette);
    if (bm->pPalette && bm->nColors > 0) {
      int k = bm->nColors < 256 ? bm->nColors : 256;
      bool grey = true;
      for (int i = 0; i < k; ++i) {
        const RGBQUAD& e = bm->pPalette[i];
        s.palette[i] = Px{Widen8(e.rgbRed), Widen8(e.rgbGreen), Widen8(e.rgbBlue), 0xFFFF};
        grey = grey && e.rgbRed == e.rgbGreen && e.rgbGreen == e.rgbBlue;
      }
      // Indices past a short palette decode as opaque black, so no pixel value reads an unset
      // entry.
      for (int i = k; i < 256; ++i) s.palette[i].a = 0xFFFF;
      s.grey = grey;
      // A shorter palette never counts as a ramp, even if its own entries are evenly spaced,
      // because the indices would then not span the full range of the depth.
      s.ramp = bm->nColors == n && QzK_IsGreyPalette(bm->pPalette, n);
    } else {
      // No palette: the indices are grey levels.
      for (int i = 0; i < 256; ++i) {
        // Spreads the n levels over 16 bits: index 5 of a 4-bit form gives 5 * 65535 / 15 = 21845.
        // Entries past the last level repeat white.
        uint16_t v = uint16_t(n > 1 ? (i < n ? i : n - 1) * 65535 / (n - 1) : 0);
        s.palette[i] = Px{v, v, v, 0xFFFF};
      }
      s.grey = s.ramp = true;
    }
  } else {
    s.grey = !IsColourBpp(b);
    // Flipping the top bit maps signed values to unsigned ones in the same order: for 16 bits,
    // -32768 becomes 0, 0 becomes 0x8000 and 32767 becomes 65535.
    if ((b == 12 || b == 16) && (bm->Flags & QZK_BMF_SIGNED)) s.signFlip = b == 12 ? 0x800 : 0x8000;
  }
}

void DecodeRow(const Source& s, const uint8_t* row, Px* out, int32_t width) {
  const BITMAPHANDLE* bm = s.bm;
  int32_t b = bm->BitsPerPixel;
  bool rgb = bm->Order == QZK_ORDER_RGB;
  switch (b) {
    case 1: case 2: case 4: case 8: {
      int perByte = 8 / b;
      uint32_t mask = (1u << b) - 1;
      for (int32_t x = 0; x < width; ++x) {
        // The leftmost pixel sits in the highest bits. At 2 bits, pixel 5 is the second one of
        // byte 1, and the shift is 8 - 2 * 2 = 4.
        int shift = 8 - b * (x % perByte + 1);
        out[x] = s.palette[(row[x / perByte] >> shift) & mask];
      }
      break;
    }
    case 12:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* q = row + size_t(x / 2) * 3;
        // Bytes AB CD EF hold the pixels ABC and DEF: the even pixel takes the first byte and a
        // high nibble, the odd one the low nibble and the last byte.
        uint32_t raw = (x & 1) ? (uint32_t(q[1] & 15u) << 8) | q[2] : (uint32_t(q[0]) << 4) | (q[1] >> 4);
        uint16_t v = Widen12((raw ^ s.signFlip) & 0x0FFFu);
        out[x] = Px{v, v, v, 0xFFFF};
      }
      break;
    case 16:
      for (int32_t x = 0; x < width; ++x) {
        uint16_t raw;
        std::memcpy(&raw, row + 2 * size_t(x), 2);
        uint16_t v = uint16_t(raw ^ s.signFlip);
        out[x] = Px{v, v, v, 0xFFFF};
      }
      break;
    case 24: case 32: {
      int step = b / 8;
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* q = row + size_t(x) * step;
        uint16_t c0 = Widen8(q[0]), c1 = Widen8(q[1]), c2 = Widen8(q[2]);
        // Sources without a fourth channel decode as opaque, so widening 24 to 32 bits writes 255
        // there.
        uint16_t a = step == 4 ? Widen8(q[3]) : 0xFFFF;
        out[x] = rgb ? Px{c0, c1, c2, a} : Px{c2, c1, c0, a};
      }
      break;
    }
    default: {  // 48, 64
      int step = b / 16;
      for (int32_t x = 0; x < width; ++x) {
        // At 48 bits the copy fills only three channels, and the preset 0xFFFF remains as the
        // fourth.
        uint16_t c[4] = {0, 0, 0, 0xFFFF};
        std::memcpy(c, row + size_t(x) * step * 2, size_t(step) * 2);
        out[x] = rgb ? Px{c[0], c[1], c[2], c[3]} : Px{c[2], c[1], c[0], c[3]};
      }
      break;
    }
  }
}

// Nearest palette entry by squared distance (the lowest index among equals). The entries
// are searched outward from the query's green level in green order, which stops as soon as
// the green distance alone exceeds the best; a small cache keeps colours already seen.
struct Nearest {
  static constexpr int kSlots = 4096;
  const RGBQUAD* pal;
  int n;
  uint8_t byGreen[256];  // entry indices sorted by green
  uint16_t start[257];   // start[g]: first position in byGreen with green >= g
  uint32_t keys[kSlots];
  uint8_t vals[kSlots];

  // A counting sort by green that keeps entries of equal green in index order. It takes at most
  // 256 entries, since indices are stored in bytes. The cache keys are not reset here, so the
  // structure must come zeroed and serve a single palette.
  void Init(const RGBQUAD* palette, int count) {
    pal = palette;
    n = count;
    int counts[256] = {};
    for (int i = 0; i < n; ++i) ++counts[pal[i].rgbGreen];
    int pos = 0;
    for (int g = 0; g < 256; ++g) {
      start[g] = uint16_t(pos);
      pos += counts[g];
    }
    start[256] = uint16_t(pos);
    uint16_t fill[256];
    std::memcpy(fill, start, sizeof fill);
    for (int i = 0; i < n; ++i) byGreen[fill[pal[i].rgbGreen]++] = uint8_t(i);
  }

  // The tie rule has to look at the index because the search visits entries in green order, not in
  // index order.
  void Consider(int i, int r, int g, int b, int& best, int32_t& bestD) const {
    int32_t dr = int32_t(pal[i].rgbRed) - r, dg = int32_t(pal[i].rgbGreen) - g,
            db = int32_t(pal[i].rgbBlue) - b;
    int32_t d = dr * dr + dg * dg + db * db;
    if (d < bestD || (d == bestD && i < best)) {
      bestD = d;
      best = i;
    }
  }

  int Find(uint8_t r, uint8_t g, uint8_t b) {
    // The extra bit above the 24 colour bits makes every key nonzero, so black does not match an
    // empty, zeroed slot.
    uint32_t key = 0x1000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    // The top 12 bits of the 32-bit product select one of the 4096 slots. Colours that share a
    // slot simply replace each other, which costs a new search but never a wrong answer.
    uint32_t h = (key * 2654435761u) >> 20;
    if (keys[h] == key) return vals[h];
    int best = 0;
    int32_t bestD = INT32_MAX;
    // The upward side starts at the first entry whose green is at least the query's, the downward
    // side just below it. Either may be empty from the start.
    int up = start[g], down = up - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        int32_t dg = int32_t(pal[byGreen[up]].rgbGreen) - g;
        // The comparison is strict so that ties are still seen: with a best of 25, an entry 5 away
        // in green may match it with a lower index, while one 6 away (36) ends this side.
        if (dg * dg > bestD) up = n;
        else Consider(byGreen[up++], r, g, b, best, bestD);
      }
      if (down >= 0) {
        int32_t dg = int32_t(pal[byGreen[down]].rgbGreen) - g;
        if (dg * dg > bestD) down = -1;
        else Consider(byGreen[down--], r, g, b, best, bestD);
      }
    }
    keys[h] = key;
    vals[h] = uint8_t(best);
    return best;
  }
};

enum class Target { Indexed, Grey12, Grey16, Colour };

// For an indexed target, either greyIndex is set or nearest must point to an initialised search.
struct Sink {
  Target kind;
  int32_t bpp;
  bool rgb;          // colour: red first
  bool greyIndex;    // indexed: index from luminance over a grey ramp
  Nearest* nearest;  // indexed, otherwise
};

// The output row must be zero on entry, because forms below 8 bits only OR their indices into it.
// Each indexed pixel also needs its index to fit the depth.
void EncodeRow(Sink& k, const Px* in, uint8_t* row, int32_t width) {
  switch (k.kind) {
    case Target::Indexed: {
      int32_t b = k.bpp;
      uint32_t levels = (1u << b) - 1;
      int perByte = 8 / b;
      for (int32_t x = 0; x < width; ++x) {
        uint32_t idx;
        // The grey index is the luminance rounded to the nearest level: at 4 bits, 32768 gives
        // (32768 * 15 + 32767) / 65535 = 8, and 32767 gives 7.
        if (k.greyIndex)
          idx = (uint32_t(Luma(in[x])) * levels + 32767u) / 65535u;
        else
          idx = uint32_t(k.nearest->Find(Narrow8(in[x].r), Narrow8(in[x].g), Narrow8(in[x].b)));
        if (b == 8) {
          row[x] = uint8_t(idx);
        } else {
          int shift = 8 - b * (x % perByte + 1);
          row[x / perByte] = uint8_t(row[x / perByte] | (idx & levels) << shift);
        }
      }
      break;
    }
    case Target::Grey12:
      // Two pixels in three bytes, most significant bits first.
      for (int32_t x = 0; x < width; ++x) {
        uint32_t v = uint32_t(Luma(in[x])) >> 4;
        uint8_t* q = row + size_t(x / 2) * 3;
        if ((x & 1) == 0) {
          q[0] = uint8_t(v >> 4);
          // The middle byte is shared by two pixels, so each write keeps the other's nibble.
          q[1] = uint8_t((q[1] & 0x0Fu) | ((v & 15u) << 4));
        } else {
          q[1] = uint8_t((q[1] & 0xF0u) | (v >> 8));
          q[2] = uint8_t(v);
        }
      }
      break;
    case Target::Grey16:
      for (int32_t x = 0; x < width; ++x) {
        uint16_t v = Luma(in[x]);
        std::memcpy(row + 2 * size_t(x), &v, 2);
      }
      break;
    case Target::Colour: {
      int32_t b = k.bpp;
      bool four = b == 32 || b == 64;
      for (int32_t x = 0; x < width; ++x) {
        const Px& p = in[x];
        // Puts the channels in stored order. The fourth is always last and is dropped for 24 and
        // 48 bits.
        uint16_t c[4] = {k.rgb ? p.r : p.b, p.g, k.rgb ? p.b : p.r, p.a};
        int n = four ? 4 : 3;
        if (b <= 32) {
          uint8_t* q = row + size_t(x) * n;
          for (int i = 0; i < n; ++i) q[i] = Narrow8(c[i]);
        } else {
          std::memcpy(row + size_t(x) * n * 2, c, size_t(n) * 2);
        }
      }
      break;
    }
  }
}

}  // namespace
}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

extern "C" {

// On any error both records stay as they were. With a separate destination, its former contents
// are overwritten and not released, so the caller must free them beforehand.
int QzK_BitmapChangeBpp(BITMAPHANDLE* src, BITMAPHANDLE* dst, uint32_t structSize, int32_t bpp,
                        uint32_t flags, const RGBQUAD* palette, void*, int32_t colors, void*, void*) {
  if (!src || !dst) return QZ_ERR_BAD_PARAMETER;
  if (structSize != sizeof(BITMAPHANDLE)) return QZ_ERR_STRUCT_SIZE;
  if (!ValidBpp(bpp) || !ValidBpp(src->BitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  if (!src->pData) return QZ_ERR_BITMAP_MISSING;
  const int32_t width = src->Width, height = src->Height;
  // A line may be longer than the width needs but not shorter, and a nonzero data size must cover
  // all rows. DecodeRow and the plain copy rely on this and check nothing themselves.
  if (width <= 0 || height <= 0 ||
      src->BytesPerLine < QzK_BytesPerLine(width, src->BitsPerPixel) ||
      (src->uDataSize && src->uDataSize < uint64_t(src->BytesPerLine) * uint64_t(height)))
    return QZ_ERR_BAD_PARAMETER;

  Source source;
  InitSource(source, src);
  const int targetColors = PaletteSize(bpp);
  const bool wantGrey = (flags & QZK_CRF_ORDER_GRAY) != 0;
  const bool userPalette = targetColors && palette;
  // For indexed targets a caller's palette wins over everything, then the grey request, then the
  // fixed palette flag. Without any of these, a source whose colours are all grey gets a grey
  // ramp.
  const bool greyResult =
      bpp == 12 || bpp == 16 ||
      (targetColors && !userPalette &&
       (wantGrey || (source.grey && !(flags & QZK_CRF_FIXEDPALETTE))));

  // Same indexed form with nothing to remap, or the same grey form: the pixels stay.
  bool keep = bpp == src->BitsPerPixel && !userPalette &&
              ((targetColors && (!wantGrey || source.ramp) && !(flags & QZK_CRF_FIXEDPALETTE)) ||
               ((bpp == 12 || bpp == 16) && !source.signFlip));

  BITMAPHANDLE r = *src;
  r.uStructSize = structSize;
  r.nLocked = 0;
  // Signed grey becomes unsigned while decoding, so the flag must go with it; that is also why
  // signed 12 or 16-bit grey is converted even when the depth stays the same.
  r.Flags = (src->Flags | QZK_BMF_ALLOCATED) & ~(keep ? 0u : QZK_BMF_SIGNED);
  r.BitsPerPixel = bpp;
  r.BytesPerLine = QzK_BytesPerLine(width, bpp);
  r.uDataSize = uint64_t(r.BytesPerLine) * uint64_t(height);
  r.pPalette = nullptr;
  r.nColors = 0;

  if (targetColors) {
    r.pPalette = static_cast<RGBQUAD*>(QZ_ALLOC(size_t(targetColors), sizeof(RGBQUAD)));
    if (!r.pPalette) return QzK_ReportOutOfMemory(5, size_t(targetColors) * sizeof(RGBQUAD), 0, 0);
    r.nColors = targetColors;
    if (keep && src->pPalette && src->nColors > 0) {
      int k = src->nColors < targetColors ? src->nColors : targetColors;
      std::memcpy(r.pPalette, src->pPalette, size_t(k) * sizeof(RGBQUAD));
    } else if (keep) {
      GreyRamp(r.pPalette, targetColors);
    } else if (userPalette) {
      // A count of 0 or one beyond the depth means a full palette, so the caller must then supply
      // every entry. With a smaller count the rest stays zero, and the search below is given only
      // the supplied entries.
      int k = colors > 0 && colors < targetColors ? colors : targetColors;
      std::memcpy(r.pPalette, palette, size_t(k) * sizeof(RGBQUAD));
    } else if (greyResult) {
      GreyRamp(r.pPalette, targetColors);
    } else {
      FixedPalette(r.pPalette, bpp);
    }
  }
  // Colour results keep the source's order unless blue first is asked for; sources that are not
  // colour give blue first.
  if (keep)
    r.Order = wantGrey || bpp == 12 || bpp == 16 ? QZK_ORDER_GRAY : src->Order;
  else if (greyResult)
    r.Order = QZK_ORDER_GRAY;
  else if (IsColourBpp(bpp))
    r.Order = (flags & QZK_CRF_ORDER_BGR) || !IsColourBpp(src->BitsPerPixel) ? QZK_ORDER_BGR
                                                                            : src->Order;
  else if (!keep)
    r.Order = QZK_ORDER_BGR;
  if (!keep) {
    r.LowBit = 0;
    // The highest bit of one sample: 11 for 12 bits, 15 for 16, 48 and 64, 7 for 24 and 32, and 3
    // for 4. Kept pixels retain the source's range.
    r.HighBit = (bpp == 12 ? 12 : bpp == 16 || bpp > 32 ? 16 : bpp > 8 ? 8 : bpp) - 1;
  }

  r.pData = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(r.uDataSize)));
  if (!r.pData) {
    QZ_FREE(r.pPalette);
    return QzK_ReportOutOfMemory(5, size_t(r.uDataSize), 0, 0);
  }

  const size_t srcLine = size_t(src->BytesPerLine), dstLine = size_t(r.BytesPerLine);
  if (keep) {
    // Goes row by row because the source's lines may carry extra padding, which the result drops.
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(r.pData + y * dstLine, src->pData + y * srcLine, dstLine);
  } else {
    // One decoded row serves the whole image, so the scratch memory grows with the width and not
    // with the height.
    Px* px = static_cast<Px*>(QZ_ALLOC(size_t(width), sizeof(Px)));
    Nearest* nearest = nullptr;
    Sink sink{};
    sink.bpp = bpp;
    sink.rgb = r.Order == QZK_ORDER_RGB;
    if (targetColors) {
      sink.kind = Target::Indexed;
      sink.greyIndex = greyResult;
      if (!greyResult) {
        nearest = static_cast<Nearest*>(QZ_ALLOC(1, sizeof(Nearest)));
        if (nearest)
          nearest->Init(r.pPalette,
                        userPalette && colors > 0 && colors < targetColors ? colors : targetColors);
      }
      sink.nearest = nearest;
    } else {
      sink.kind = bpp == 12 ? Target::Grey12 : bpp == 16 ? Target::Grey16 : Target::Colour;
    }
    // Both scratch allocations are checked together, and everything made so far is released before
    // returning.
    if (!px || (targetColors && !greyResult && !nearest)) {
      QZ_FREE(px);
      QZ_FREE(nearest);
      QZ_FREE(r.pData);
      QZ_FREE(r.pPalette);
      return QzK_ReportOutOfMemory(5, size_t(width) * sizeof(Px), 0, 0);
    }
    for (int32_t y = 0; y < height; ++y) {
      DecodeRow(source, src->pData + y * srcLine, px, width);
      EncodeRow(sink, px, r.pData + y * dstLine, width);
    }
    QZ_FREE(px);
    QZ_FREE(nearest);
  }

  // Runs only after the last source row has been read, since the conversion in place needs the old
  // pixels until then. The count drops here and rises below, so it stays level.
  if (src == dst) {
    // The old pixels go only when the record owned them.
    if (src->Flags & QZK_BMF_ALLOCATED) {
      if (src->pData) {
        QZ_FREE(src->pData);
        CountBitmap(-1);
      }
      QZ_FREE(src->pPalette);
    }
  }
  *dst = r;
  CountBitmap(1);
  return QZ_SUCCESS;
}

// Converts in place, so a bitmap that only borrowed its pixels owns new ones afterwards. At 8 bits
// the result has a grey ramp as its palette.
int QzK_BitmapToGrey(BITMAPHANDLE* bitmap, int32_t bitsPerPixel) {
  if (bitsPerPixel != 8 && bitsPerPixel != 12 && bitsPerPixel != 16)
    return QZ_ERR_BAD_BITS_PER_PIXEL;
  return QzK_BitmapChangeBpp(bitmap, bitmap, sizeof(BITMAPHANDLE), bitsPerPixel, QZK_CRF_ORDER_GRAY,
                             nullptr, nullptr, 0, nullptr, nullptr);
}

}  // extern "C"
