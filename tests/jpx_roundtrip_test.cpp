// JPX files this library writes, read back by this library: lists of every form and
// composites with opacity and premultiplied planes come back as saved, and appended
// frames come back as new layers after the old ones, which are unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpx_writer_support.h"

using namespace qzt;

namespace {

// Every layer of a file, read as a list.
std::vector<BITMAPHANDLE> ReadLayers(const Bytes& file) {
  Handle h;
  HBITMAPLIST list = nullptr;
  std::vector<BITMAPHANDLE> out;
  EXPECT_EQ(1, Qz_Jp2ReadListMemory(h, file.data(), file.size(), &list, 0, QZK_ORDER_BGR_OR_GRAY,
                                    nullptr, nullptr, nullptr, nullptr));
  if (!list) return out;
  uint32_t n = 0;
  QzK_ListCount(list, &n);
  for (uint32_t i = 0; i < n; ++i) {
    BITMAPHANDLE b{};
    EXPECT_EQ(1, QzK_ListGet(list, i, &b, sizeof b));
    BITMAPHANDLE copy{};
    EXPECT_EQ(1, QzK_BitmapCopy(&copy, &b, sizeof copy));
    out.push_back(copy);
  }
  QzK_ListDestroy(list);
  return out;
}

void FreeAll(std::vector<BITMAPHANDLE>& bitmaps) {
  for (BITMAPHANDLE& b : bitmaps) QzK_BitmapFree(&b);
}

struct Composite {
  QZ_JP2_JPXCOMPOSITE c{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
  Composite() = default;
  Composite(const Composite&) = delete;
  Composite& operator=(const Composite&) = delete;
  ~Composite() {
    for (uint32_t i = 0; i < c.uLayerCount; ++i) {
      QzK_BitmapFree(&c.pLayers[i].Image);
      QzK_BitmapFree(&c.pLayers[i].Opacity);
      QzK_BitmapFree(&c.pLayers[i].PremultipliedOpacity);
    }
    if (c.pLayers) {
      HJP2FILEFORMAT h = Qz_Jp2Create();
      Qz_Jp2FreeComposite(h, &c);
      Qz_Jp2Destroy(h);
    }
  }
};

void ReadComposite(const Bytes& file, Composite& out) {
  Handle h;
  ASSERT_EQ(1, Qz_Jp2ReadCompositeMemory(h, file.data(), file.size(), &out.c, 0,
                                         QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr, nullptr));
}

// A plane read back: at layer pixel (x, y) every colour's opacity is the plane's sample at
// (x / xr, y / yr), its channel c (grey planes: their one value), widened to the plane's
// channel width.
void ExpectPlane(const BITMAPHANDLE& saved, const BITMAPHANDLE& read, int width, int height) {
  ASSERT_TRUE(read.Flags & QZK_BMF_ALLOCATED);
  ASSERT_EQ(width, read.Width);
  ASSERT_EQ(height, read.Height);
  const int xr = (width + saved.Width - 1) / saved.Width, yr = (height + saved.Height - 1) / saved.Height;
  const bool grey = saved.BitsPerPixel <= 16;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        int sx = x / xr, sy = y / yr;
        if (sx >= saved.Width) sx = saved.Width - 1;
        if (sy >= saved.Height) sy = saved.Height - 1;
        ASSERT_EQ(Sample(saved, sx, sy, grey ? 0 : c), Sample(read, x, y, c))
            << "channel " << c << " at " << x << "," << y;
      }
}

TEST(JpxRoundTrip, ListsOfEveryForm) {
  Bitmap palette(10, 6, 8, QZK_ORDER_BGR, 1), grey(10, 6, 8, QZK_ORDER_GRAY, 2),
      g12(7, 9, 12, QZK_ORDER_GRAY, 3), g16(7, 9, 16, QZK_ORDER_GRAY, 4),
      c24(5, 4, 24, QZK_ORDER_BGR, 5), c32(5, 4, 32, QZK_ORDER_BGR, 6),
      c48(6, 3, 48, QZK_ORDER_BGR, 7), c64(6, 3, 64, QZK_ORDER_BGR, 8);
  const BITMAPHANDLE* all[] = {&palette.bm, &grey.bm, &g12.bm, &g16.bm, &c24.bm, &c32.bm, &c48.bm, &c64.bm};
  Handle h;
  // Each order of first image: jp2h describes the first, the others their own.
  for (size_t first = 0; first < 8; ++first) {
    SCOPED_TRACE(first);
    List list({all[first], all[(first + 1) % 8], all[(first + 2) % 8], all[(first + 3) % 8],
               all[(first + 4) % 8], all[(first + 5) % 8], all[(first + 6) % 8], all[(first + 7) % 8]});
    const Bytes file = SaveListBytes(h, list.list);
    std::vector<BITMAPHANDLE> back = ReadLayers(file);
    ASSERT_EQ(8u, back.size());
    for (size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      ExpectSameImage(*all[(first + i) % 8], back[i]);
    }
    FreeAll(back);
  }
  // Lists of one form (no layer headers) and a lone palette image.
  for (const BITMAPHANDLE* b : all) {
    List same({b, b});
    const Bytes file = SaveListBytes(h, same.list);
    std::vector<BITMAPHANDLE> back = ReadLayers(file);
    ASSERT_EQ(2u, back.size());
    ExpectSameImage(*b, back[0]);
    ExpectSameImage(*b, back[1]);
    FreeAll(back);
    List alone({b});
    ExpectReadsBackAs(SaveListBytes(h, alone.list), *b);
  }
}

TEST(JpxRoundTrip, CompositesWithPlanes) {
  Bitmap image(12, 8, 24, QZK_ORDER_BGR, 10), opacity(12, 8, 24, QZK_ORDER_BGR, 11),
      second(20, 10, 48, QZK_ORDER_BGR, 12), small(10, 5, 8, QZK_ORDER_GRAY, 13),
      premultiplied(7, 4, 8, QZK_ORDER_GRAY, 14), third(9, 9, 8, QZK_ORDER_BGR, 15);
  Layers layers;
  layers.add(&image.bm, &opacity.bm).add(&second.bm, &small.bm, &premultiplied.bm).add(&third.bm);
  Handle h;
  const Bytes file = SaveCompositeBytes(h, layers.get());
  Composite back;
  ReadComposite(file, back);
  ASSERT_EQ(3u, back.c.uLayerCount);
  ExpectSameImage(image.bm, back.c.pLayers[0].Image);
  ExpectSameImage(opacity.bm, back.c.pLayers[0].Opacity);
  EXPECT_FALSE(back.c.pLayers[0].PremultipliedOpacity.Flags & QZK_BMF_ALLOCATED);
  ExpectSameImage(second.bm, back.c.pLayers[1].Image);
  ExpectPlane(small.bm, back.c.pLayers[1].Opacity, 20, 10);
  ExpectPlane(premultiplied.bm, back.c.pLayers[1].PremultipliedOpacity, 20, 10);
  ExpectSameImage(third.bm, back.c.pLayers[2].Image);
  EXPECT_FALSE(back.c.pLayers[2].Opacity.Flags & QZK_BMF_ALLOCATED);
}

TEST(JpxRoundTrip, AppendedFramesFollowTheOldLayers) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 16), b(8, 6, 8, QZK_ORDER_GRAY, 17), c(5, 7, 32, QZK_ORDER_BGR, 18),
      d(9, 4, 16, QZK_ORDER_GRAY, 19), op(9, 4, 8, QZK_ORDER_GRAY, 20);
  Handle h;
  // A list without layer headers, one with them (its forms differ), and a composite.
  List plain({&a.bm, &a.bm}), mixed({&a.bm, &b.bm});
  Layers saved;
  saved.add(&a.bm, &op.bm).add(&b.bm);
  const Bytes files[] = {SaveListBytes(h, plain.list), SaveListBytes(h, mixed.list),
                         SaveCompositeBytes(h, saved.get())};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Bytes& before = files[k];
    TempFile f(".jpx");
    f.Write(before);
    Layers added;
    added.add(&c.bm).add(&d.bm, &op.bm);
    ASSERT_EQ(1, Qz_Jp2AppendFrames(h, f.c(), added.get(), 0, 0, nullptr, nullptr, nullptr));
    std::vector<BITMAPHANDLE> old = ReadLayers(before), now = ReadLayers(f.Read());
    ASSERT_EQ(old.size() + 2, now.size());
    for (size_t i = 0; i < old.size(); ++i) ExpectSameImage(old[i], now[i]);
    ExpectSameImage(c.bm, now[old.size()]);
    // Only the composite's layers have a place for a plane: there the list read applies
    // it (each sample scaled by the plane's, rounded), elsewhere the image comes as saved.
    const bool placed = k == 2;
    Composite layers;
    ReadComposite(f.Read(), layers);
    ASSERT_EQ(now.size(), layers.c.uLayerCount);
    const QZ_JP2_JPXLAYER& last = layers.c.pLayers[old.size() + 1];
    ExpectSameImage(d.bm, last.Image);
    EXPECT_EQ(placed, bool(last.Opacity.Flags & QZK_BMF_ALLOCATED));
    if (placed) {
      ASSERT_EQ(d.bm.Width, last.Opacity.Width);
      ASSERT_EQ(d.bm.Height, last.Opacity.Height);
    }
    const BITMAPHANDLE& listed = now[old.size() + 1];
    ASSERT_EQ(d.bm.Width, listed.Width);
    ASSERT_EQ(d.bm.Height, listed.Height);
    ASSERT_EQ(16, listed.BitsPerPixel);
    for (int y = 0; y < d.bm.Height; ++y)
      for (int x = 0; x < d.bm.Width; ++x) {
        const uint32_t v = Sample(d.bm, x, y, 0), a = Sample(op.bm, x, y, 0);
        // The grey image's one colour: the plane's first channel.
        if (placed) {
          ASSERT_EQ(a, uint32_t(Sample(last.Opacity, x, y, 0))) << x << "," << y;
        }
        ASSERT_EQ(placed ? (v * a + 127) / 255 : v, uint32_t(Sample(listed, x, y, 0))) << x << "," << y;
      }
    FreeAll(old);
    FreeAll(now);
  }
}

}  // namespace
