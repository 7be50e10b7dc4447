// Reading part of a JPX layer at a reduction: the samples each registered codestream gives
// the part, their placement, and the JPX reads with a decode request, held against the
// crop of the whole read and against OpenJPEG's own reduced area decode.
#include <gtest/gtest.h>

#include <memory>

#include "jpx/jpxwindow.h"
#include "pixel/bitmapproc.h"
#include "pixel/layerwindow.h"

namespace {

using qz::cJp2BitmapProcessing;
using qz::cJp2BufferProcessData;
using qz::sCodestreamPart;
using qz::sLayerPart;
using qz::sRegistration;

constexpr int kOk = 1;

// A one-component buffer whose sample at (x, y) is 1 + x + 100 y: every position its own.
std::unique_ptr<cJp2BufferProcessData> Numbered(uint32_t w, uint32_t h, uint32_t x0 = 0,
                                                uint32_t y0 = 0) {
  auto b = std::make_unique<cJp2BufferProcessData>(w, h, 1, 16);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = 1 + (x + x0) + 100 * (y + y0);
      b->Write(x, y, &v);
    }
  b->Depth[0] = 16;
  return b;
}

std::vector<uint32_t> Samples(const cJp2BufferProcessData& b) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < b.uBufferHeight; ++y)
    for (uint32_t x = 0; x < b.uBufferWidth; ++x) {
      uint32_t v = 0;
      b.Read(x, y, &v);
      out.push_back(v);
    }
  return out;
}

std::vector<uint32_t> Crop(const std::vector<uint32_t>& whole, uint32_t wholeWidth, uint32_t x,
                           uint32_t y, uint32_t w, uint32_t h) {
  std::vector<uint32_t> out;
  for (uint32_t j = y; j < y + h; ++j)
    for (uint32_t i = x; i < x + w; ++i) out.push_back(whole[size_t(j) * wholeWidth + i]);
  return out;
}

qz::sRegisteredAxis Axis(uint8_t offset, uint8_t step, uint32_t r, uint32_t layer, uint32_t samples) {
  qz::sRegisteredAxis a;
  a.offset = offset;
  a.step = step;
  a.reduce = r;
  a.layer = layer;
  a.samples = samples;
  return a;
}

// The part [x, x + w) x [y, y + h) of a layer at reduction r composed from the samples the
// plan says it takes, cut out of the whole codestream S.
std::vector<uint32_t> PlacePart(const cJp2BufferProcessData& S, const sRegistration& reg,
                                uint32_t layerW, uint32_t layerH, uint32_t r, uint32_t x,
                                uint32_t y, uint32_t w, uint32_t h) {
  qz::sSampleSpan cols, rows;
  qz::SamplesTaken(Axis(reg.XO, reg.XR, r, layerW, S.uBufferWidth),
                   Axis(reg.YO, reg.YR, r, layerH, S.uBufferHeight), x, x + w, y, y + h, &cols, &rows);
  if (cols.Empty() || rows.Empty()) {  // it reaches no layer pixel: any sample will do
    cols = rows = qz::sSampleSpan();
    cols.Add(0);
    rows.Add(0);
  }
  EXPECT_LE(cols.end, S.uBufferWidth);
  EXPECT_LE(rows.end, S.uBufferHeight);
  auto held = Numbered(uint32_t(cols.end - cols.first), uint32_t(rows.end - rows.first),
                       uint32_t(cols.first), uint32_t(rows.first));
  sLayerPart part;
  part.reduce = r;
  part.x = x;
  part.y = y;
  part.width = w;
  part.height = h;
  part.layerWidth = layerW;
  part.layerHeight = layerH;
  sCodestreamPart where;
  where.firstX = uint32_t(cols.first);
  where.firstY = uint32_t(rows.first);
  where.width = S.uBufferWidth;
  where.height = S.uBufferHeight;
  cJp2BufferProcessData L(w, h, 1, 16);
  EXPECT_EQ(cJp2BitmapProcessing::PlaceCodestreamPart(&L, held.get(), 0, reg, part, where), kOk);
  return Samples(L);
}

struct PlacementCase {
  sRegistration reg;
  uint32_t sw, sh;  // the codestream
  uint32_t xs, ys;  // the layer grid
};

// Offsets, scales and layers larger than their codestream, so that the repeat of the last
// sample read past the codestream's right and bottom edges is reached.
const PlacementCase kPlacements[] = {
    {{0, 1, 1, 0, 0}, 9, 7, 9, 7},   {{0, 2, 2, 0, 0}, 5, 4, 10, 8},
    {{0, 3, 2, 2, 1}, 3, 3, 12, 9},  {{0, 1, 1, 3, 2}, 6, 5, 8, 8},
    {{0, 2, 1, 5, 0}, 4, 6, 11, 7},  {{0, 1, 3, 0, 7}, 7, 3, 7, 12},
    {{0, 0, 0, 0, 0}, 4, 4, 6, 6},   {{0, 4, 4, 200, 0}, 3, 3, 16, 16},
};

TEST(JpxWindowPlacement, PartsAtFullSizeEqualTheCropOfTheWholePlacement) {
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(testing::Message() << "XR " << int(c.reg.XR) << " YR " << int(c.reg.YR) << " XO "
                                    << int(c.reg.XO) << " YO " << int(c.reg.YO));
    auto S = Numbered(c.sw, c.sh);
    cJp2BufferProcessData whole(c.xs, c.ys, 1, 16);
    ASSERT_EQ(cJp2BitmapProcessing::PlaceCodestream(&whole, S.get(), 0, c.reg.XR, c.reg.YR,
                                                     c.reg.XO, c.reg.YO),
              kOk);
    const std::vector<uint32_t> all = Samples(whole);
    for (uint32_t y = 0; y < c.ys; y += 2)
      for (uint32_t x = 0; x < c.xs; x += 3)
        for (uint32_t w : {1u, 2u, 5u})
          for (uint32_t h : {1u, 3u}) {
            const uint32_t pw = std::min(w, c.xs - x), ph = std::min(h, c.ys - y);
            ASSERT_EQ(PlacePart(*S, c.reg, c.xs, c.ys, 0, x, y, pw, ph),
                      Crop(all, c.xs, x, y, pw, ph))
                << "part " << x << "," << y << " " << pw << "x" << ph;
          }
  }
}

TEST(JpxWindowPlacement, ReducedPartsEqualTheCropOfTheReducedWhole) {
  for (const PlacementCase& c : kPlacements)
    for (uint32_t r : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "R " << r << " XR " << int(c.reg.XR) << " XO " << int(c.reg.XO));
      const uint32_t sw = uint32_t(qz::ReducedExtent(c.sw, r)), sh = uint32_t(qz::ReducedExtent(c.sh, r));
      const uint32_t lw = uint32_t(qz::ReducedExtent(c.xs, r)), lh = uint32_t(qz::ReducedExtent(c.ys, r));
      auto S = Numbered(sw, sh);
      const std::vector<uint32_t> all = PlacePart(*S, c.reg, lw, lh, r, 0, 0, lw, lh);
      for (uint32_t y = 0; y < lh; ++y)
        for (uint32_t x = 0; x < lw; ++x)
          ASSERT_EQ(PlacePart(*S, c.reg, lw, lh, r, x, y, std::min(2u, lw - x), 1),
                    Crop(all, lw, x, y, std::min(2u, lw - x), 1));
    }
}

// At a reduction the registration keeps its full-resolution meaning: layer pixel g of the
// reduced grid takes the codestream sample under full-resolution pixel g * 2^r.
TEST(JpxWindowPlacement, ReducedPlacementSamplesUnderTheFullResolutionPixel) {
  const sRegistration reg{0, 2, 1, 3, 1};
  auto S = Numbered(8, 8);  // the codestream at reduction 1
  const std::vector<uint32_t> got = PlacePart(*S, reg, 8, 8, 1, 0, 0, 8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // full-resolution layer (2x, 2y) -> full codestream ((3 + 2x) / 2, 1 + 2y) -> / 2
      const uint32_t sx = std::min<uint32_t>((3 + 2 * x) / 2 / 2, 7), sy = std::min<uint32_t>((1 + 2 * y) / 2, 7);
      EXPECT_EQ(got[size_t(y) * 8 + x], 1 + sx + 100 * sy) << x << "," << y;
    }
}

TEST(JpxWindowPlacement, APartMissingASampleItTakesIsRefused) {
  const sRegistration reg{0, 1, 1, 0, 0};
  auto held = Numbered(2, 2);
  sLayerPart part;
  part.width = part.height = 3;
  part.layerWidth = part.layerHeight = 8;
  sCodestreamPart where;
  where.width = where.height = 8;
  cJp2BufferProcessData L(3, 3, 1, 16);
  EXPECT_EQ(cJp2BitmapProcessing::PlaceCodestreamPart(&L, held.get(), 0, reg, part, where),
            QZ_ERR_INVALID_DATA);
}

// ---- the window each codestream is decoded with ------------------------------------------

// The decoder's reading of a region: samples [ceil((x0 + at) / 2^r), ceil((x0 + at + size) / 2^r))
// of the reduced grid, counted from the image's first.
std::pair<uint64_t, uint64_t> DecodedSpan(uint32_t lo, uint32_t hi, uint32_t r, uint32_t at, uint32_t size) {
  const uint64_t origin = qz::ReducedExtent(lo, r);
  const uint64_t end = std::min<uint64_t>(uint64_t(lo) + at + size, hi);
  return {qz::ReducedExtent(uint64_t(lo) + at, r) - origin, qz::ReducedExtent(end, r) - origin};
}

TEST(JpxWindowPlan, TheRegionAskedForGivesBackThePlannedSamples) {
  struct Grid {
    uint32_t x0, x1;
  };
  for (const Grid g : {Grid{0, 37}, Grid{5, 40}, Grid{3, 16}, Grid{1, 2000}})
    for (uint32_t r : {0u, 1u, 2u, 3u})
      for (uint32_t lx : {0u, 1u, 6u, 13u}) {
        qz::sCodestreamGrid grid;
        grid.x0 = g.x0;
        grid.x1 = g.x1;
        grid.y0 = 0;
        grid.y1 = 64;
        const sRegistration reg{0, 1, 1, 2, 0};
        sLayerPart layer;
        layer.reduce = r;
        layer.layerWidth = uint32_t(qz::ReducedExtent(g.x1 - g.x0, r));
        layer.layerHeight = uint32_t(qz::ReducedExtent(64, r));
        if (lx >= layer.layerWidth) continue;
        layer.x = lx;
        layer.width = std::min(3u, layer.layerWidth - lx);
        layer.height = 1;
        const qz::sNamedEntry named{&reg, &layer};
        sCodestreamPart held;
        qz::sDecodeWindow w;
        qz::PlanCodestreamPart(grid, r, &named, 1, &held, &w);
        SCOPED_TRACE(testing::Message() << "grid " << g.x0 << ".." << g.x1 << " r " << r << " x " << lx);
        ASSERT_TRUE(w.region);
        const auto span = DecodedSpan(g.x0, g.x1, r, w.x, w.width);
        EXPECT_EQ(span.first, held.firstX);
        EXPECT_EQ(span.second - span.first, held.heldWidth);
        EXPECT_EQ(held.width, qz::ReducedExtent(g.x1, r) - qz::ReducedExtent(g.x0, r));
      }
}

TEST(JpxWindowPlan, LayerPartsAndRefusals) {
  struct Case {
    uint32_t r, x, y, w, h;
    int status;
    uint32_t px, py, pw, ph;
  };
  const Case cases[] = {
      {0, 2, 3, 4, 5, QZ_SUCCESS, 2, 3, 4, 5},
      {0, 8, 6, 100, 100, QZ_SUCCESS, 8, 6, 2, 4},  // clipped at the edges
      {1, 3, 3, 2, 2, QZ_SUCCESS, 2, 2, 1, 1},      // ceil(3/2) .. ceil(5/2)
      {2, 0, 0, 10, 10, QZ_SUCCESS, 0, 0, 3, 3},
      {0, 10, 0, 1, 1, QZF_ERR_REGION, 0, 0, 0, 0},
      {0, 0, 10, 1, 1, QZF_ERR_REGION, 0, 0, 0, 0},
      {2, 1, 1, 2, 2, QZF_ERR_REGION, 0, 0, 0, 0},  // between two samples at the reduction
      {0, 0, 0, 0, 4, QZ_ERR_BAD_PARAMETER, 0, 0, 0, 0},
      {33, 0, 0, 4, 4, QZF_ERR_REDUCE, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    qz::sDecodeWindow w;
    w.reduce = c.r;
    w.region = true;
    w.x = c.x;
    w.y = c.y;
    w.width = c.w;
    w.height = c.h;
    sLayerPart part;
    ASSERT_EQ(qz::LayerPartOf(w, 10, 10, &part), c.status) << c.x << "," << c.y << " r " << c.r;
    if (c.status != QZ_SUCCESS) continue;
    EXPECT_EQ(part.x, c.px);
    EXPECT_EQ(part.y, c.py);
    EXPECT_EQ(part.width, c.pw);
    EXPECT_EQ(part.height, c.ph);
  }
}

}  // namespace
