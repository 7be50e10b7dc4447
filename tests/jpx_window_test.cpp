// Reading part of a JPX layer at a reduction: the samples each registered codestream gives
// the part, their placement, and the JPX reads with a decode request, held against the
// crop of the whole read and against OpenJPEG's own reduced area decode.
#include <gtest/gtest.h>

#include <memory>

#include "jpx/jpxwindow.h"
#include "jpxread_support.h"
#include "pixel/bitmapproc.h"
#include "pixel/layerwindow.h"
#include "platform/qzfile.h"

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

// ---- the JPX reads ----------------------------------------------------------------------

using jpxr::Bytes;
using jpxr::Planes;
using jpxr::Reg;

// The planes coded losslessly with `levels` decompositions, in tiles of `tile` (0: none),
// the image at (ox, oy) of the reference grid.
Bytes Encode(const Planes& p, int levels, int tile = 0, uint32_t ox = 0, uint32_t oy = 0) {
  std::vector<opj_image_cmptparm_t> parms(p.count());
  for (size_t c = 0; c < p.count(); ++c) {
    parms[c] = opj_image_cmptparm_t{};
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = uint32_t(p.w);
    parms[c].h = uint32_t(p.h);
    parms[c].x0 = ox;
    parms[c].y0 = oy;
    parms[c].prec = uint32_t(p.prec[c]);
  }
  opj_image_t* im = opj_image_create(uint32_t(p.count()), parms.data(),
                                     p.count() >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  im->x0 = ox;
  im->y0 = oy;
  im->x1 = ox + uint32_t(p.w);
  im->y1 = oy + uint32_t(p.h);
  for (size_t c = 0; c < p.count(); ++c) std::copy(p.data[c].begin(), p.data[c].end(), im->comps[c].data);
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.image_offset_x0 = int(ox);
  cp.image_offset_y0 = int(oy);
  cp.numresolution = levels + 1;
  cp.tcp_mct = 0;
  if (tile) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = cp.cp_tdy = tile;
  }
  qzt::TempFile f(".j2k");
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* st = opj_stream_create_default_file_stream(f.c(), OPJ_FALSE);
  const bool ok = opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, st) &&
                  opj_encode(codec, st) && opj_end_compress(codec, st);
  opj_stream_destroy(st);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  EXPECT_TRUE(ok);
  return ok ? f.Read() : Bytes();
}

// OpenJPEG's own decode of a bare codestream at reduction r over the area [x0, x1) x [y0, y1).
Planes OpjArea(const Bytes& cs, uint32_t r, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  qzt::TempFile f(".j2k");
  f.Write(cs);
  jpxr::OpjImage img;
  opj_stream_t* st = opj_stream_create_default_file_stream(f.c(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  params.cp_reduce = r;
  const bool ok = opj_setup_decoder(codec, &params) && opj_read_header(st, codec, &img.image) &&
                  opj_set_decode_area(codec, img.image, int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)) &&
                  opj_decode(codec, st, img.image) && opj_end_decompress(codec, st);
  opj_destroy_codec(codec);
  opj_stream_destroy(st);
  EXPECT_TRUE(ok);
  return ok ? jpxr::FromOpj(*img.image) : Planes();
}

struct Request {
  uint32_t reduce = 0;
  bool region = false;
  uint32_t x = 0, y = 0, w = 0, h = 0;
};
std::ostream& operator<<(std::ostream& os, const Request& q) {
  os << "R " << q.reduce;
  if (q.region) os << " region " << q.x << "," << q.y << " " << q.w << "x" << q.h;
  return os;
}

LOADFILEOPTION Options(const Request& q) {
  LOADFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.Reduce = q.reduce;
  if (q.region) {
    o.Flags |= QZK_LOADOPT_REGION;
    o.RegionX = q.x;
    o.RegionY = q.y;
    o.RegionWidth = q.w;
    o.RegionHeight = q.h;
  }
  return o;
}

// The part of a layer of XS x YS a request names, at its reduction: the first pixel and size.
struct Rect {
  int x, y, w, h;
};
Rect PartOf(const Request& q, uint32_t xs, uint32_t ys) {
  const uint32_t r = q.reduce;
  if (!q.region) return {0, 0, int(qz::ReducedExtent(xs, r)), int(qz::ReducedExtent(ys, r))};
  const uint64_t x0 = qz::ReducedExtent(q.x, r), y0 = qz::ReducedExtent(q.y, r);
  const uint64_t x1 = qz::ReducedExtent(std::min<uint64_t>(q.x + q.w, xs), r);
  const uint64_t y1 = qz::ReducedExtent(std::min<uint64_t>(q.y + q.h, ys), r);
  return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

int Channels(const BITMAPHANDLE& b) {
  if (b.BitsPerPixel <= 16) return b.Order == QZK_ORDER_GRAY || b.BitsPerPixel != 8 ? 1 : 3;
  return b.BitsPerPixel == 24 || b.BitsPerPixel == 48 ? 3 : 4;
}

// Bitmap `part` equals the crop at `at` of `whole`, channel for channel (palettes read
// through), with the same form.
void ExpectCrop(const BITMAPHANDLE& part, const BITMAPHANDLE& whole, const Rect& at) {
  ASSERT_EQ(bool(part.Flags & QZK_BMF_ALLOCATED), bool(whole.Flags & QZK_BMF_ALLOCATED));
  if (!(whole.Flags & QZK_BMF_ALLOCATED)) return;
  ASSERT_EQ(part.BitsPerPixel, whole.BitsPerPixel);
  ASSERT_EQ(part.Order, whole.Order);
  const int n = Channels(whole);
  jpxr::ExpectPixels(part, at.w, at.h, [n] {
    std::vector<int> c;
    for (int k = 0; k < n; ++k) c.push_back(k);
    return c;
  }(), [&](int k, int x, int y, int) { return jpxr::Sample(whole, at.x + x, at.y + y, k); });
}

// A composite read of the bytes with the request (file form when `onDisk`).
int ReadWith(HJP2FILEFORMAT h, const Bytes& file, const Request& q, jpxr::Composite& out,
             bool onDisk = false) {
  LOADFILEOPTION o = Options(q);
  if (!onDisk) return jpxr::ReadComposite(h, file, &out.c, &o);
  qzt::TempFile f(".jpx");
  f.Write(file);
  return Qz_Jp2ReadComposite(h, f.c(), &out.c, 0, 0, &o, nullptr, nullptr, nullptr);
}

Bytes Jp2c(const Bytes& cs) { return qzt::Box("jp2c", cs); }
constexpr uint32_t kSRGB = 16, kGrey = 17;

// Two registered layers over one grid of 40 x 30. Layer 0: an RGB codestream with an
// opacity codestream of half its size (scale 2). Layer 1: a grey codestream of 10 x 8 through
// a palette, scaled by 3 and offset by (3, 2), so that it reaches only part of the grid and
// its last samples repeat over the rest.
struct TwoLayerFile {
  Planes rgb = jpxr::Pattern(40, 30, {8, 8, 8}, 1);
  Planes alpha = jpxr::Pattern(20, 15, {8}, 2);
  Planes index = jpxr::Pattern(10, 8, {8}, 3);
  Bytes cs0 = Encode(rgb, 3, 16), cs1 = Encode(alpha, 2), cs2 = Encode(index, 2);
  Bytes Build(bool headersAfterCodestreams = false) const {
    std::vector<std::vector<uint8_t>> rows;
    for (int i = 0; i < 256; ++i) rows.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i / 2)});
    const Bytes jpch = qzt::B()
                           .raw(jpxr::Super("jpch", {jpxr::Ihdr(rgb)}))
                           .raw(jpxr::Super("jpch", {jpxr::Ihdr(alpha)}))
                           .raw(jpxr::Super("jpch", {jpxr::Ihdr(index), jpxr::Pclr(rows),
                                                     jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})}));
    const Bytes jplh =
        qzt::B()
            .raw(jpxr::Super("jplh", {jpxr::Cgrp(kSRGB),
                                      jp2t::Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}),
                                      jpxr::Creg(40, 30, {{0, 1, 1, 0, 0}, {1, 2, 2, 0, 0}})}))
            .raw(jpxr::Super("jplh", {jpxr::Cgrp(kSRGB), jpxr::Creg(40, 30, {{2, 3, 3, 3, 2}})}));
    const Bytes head = jpxr::Super("jp2h", {jpxr::Ihdr(rgb), jp2t::ColrEnum(kSRGB)});
    const Bytes codestreams = qzt::B().raw(Jp2c(cs0)).raw(Jp2c(cs1)).raw(Jp2c(cs2));
    if (headersAfterCodestreams) return jpxr::Jpx({head, codestreams, jpch, jplh});
    return jpxr::Jpx({head, jpch, jplh, codestreams});
  }
};

const Request kRequests[] = {
    {0, true, 5, 3, 17, 11},  {0, true, 33, 25, 20, 20}, {0, true, 30, 26, 4, 3},
    {0, true, 39, 29, 1, 1},  {1, false},                {1, true, 5, 3, 17, 11},
    {1, true, 33, 25, 20, 20}, {2, false},               {2, true, 6, 10, 9, 9},
    {2, true, 35, 27, 5, 3},
};

void ExpectCompositeIsCrop(HJP2FILEFORMAT h, const Bytes& file, const Request& q, bool onDisk = false) {
  SCOPED_TRACE(testing::Message() << q);
  Request whole;
  whole.reduce = q.reduce;
  jpxr::Composite all(h), part(h);
  ASSERT_EQ(ReadWith(h, file, whole, all), QZ_SUCCESS);
  ASSERT_EQ(ReadWith(h, file, q, part, onDisk), QZ_SUCCESS);
  ASSERT_EQ(part.c.uLayerCount, all.c.uLayerCount);
  for (uint32_t i = 0; i < all.c.uLayerCount; ++i) {
    SCOPED_TRACE(testing::Message() << "layer " << i);
    const Rect at = PartOf(q, 40, 30);
    ExpectCrop(part[i].Image, all[i].Image, at);
    ExpectCrop(part[i].Opacity, all[i].Opacity, at);
    ExpectCrop(part[i].PremultipliedOpacity, all[i].PremultipliedOpacity, at);
  }
}

TEST(JpxWindowRead, RegisteredLayersGiveTheCropOfTheWholeRead) {
  jp2t::Handle h;
  const TwoLayerFile f;
  const Bytes file = f.Build();
  for (const Request& q : kRequests) ExpectCompositeIsCrop(h, file, q);
  // The whole read at full size against its own expectation: the crop property must not
  // hold of two wrong reads alike.
  jpxr::Composite all(h);
  ASSERT_EQ(ReadWith(h, file, Request(), all), QZ_SUCCESS);
  jpxr::ExpectPlanes(all[0].Image, f.rgb);
}

TEST(JpxWindowRead, LayerHeadersAfterTheCodestreamsAndFilesOnDisk) {
  jp2t::Handle h;
  const TwoLayerFile f;
  const Bytes file = f.Build(true);
  for (const Request& q : {kRequests[0], kRequests[5], kRequests[9]}) {
    ExpectCompositeIsCrop(h, file, q);
    ExpectCompositeIsCrop(h, file, q, true);
  }
}

// A layer of one codestream registered as it stands gives what OpenJPEG gives for the
// codestream's reduced area.
TEST(JpxWindowRead, SingleCodestreamLayersEqualOpenJpegsReducedAreaDecode) {
  jp2t::Handle h;
  const Planes p = jpxr::Pattern(45, 37, {8, 8, 8}, 5);
  const Bytes cs = Encode(p, 3, 16);
  const Bytes head = jpxr::Super("jp2h", {jpxr::Ihdr(p), jp2t::ColrEnum(kSRGB)});
  const Bytes registered = jpxr::Jpx(
      {head, jpxr::Super("jplh", {jpxr::Cgrp(kSRGB), jpxr::Creg(45, 37, {{0, 1, 1, 0, 0}})}), Jp2c(cs)});
  const Bytes plain = jpxr::Jpx({head, Jp2c(cs)});  // a layer per codestream, nothing registered
  const Request cases[] = {{0, true, 3, 4, 20, 9}, {1, true, 17, 16, 40, 40}, {1, false}, {2, false},
                           {0, true, 2, 2, 40, 30}, {3, true, 8, 8, 30, 20}, {3, true, 40, 32, 1, 1}};
  for (const Bytes* file : {&registered, &plain})
    for (const Request& q : cases) {
      SCOPED_TRACE(testing::Message() << q << (file == &plain ? " plain" : " registered"));
      jpxr::Composite got(h);
      ASSERT_EQ(ReadWith(h, *file, q, got), QZ_SUCCESS);
      const uint32_t x1 = q.region ? std::min(q.x + q.w, 45u) : 45, y1 = q.region ? std::min(q.y + q.h, 37u) : 37;
      const Planes want = OpjArea(cs, q.reduce, q.region ? q.x : 0, q.region ? q.y : 0, x1, y1);
      jpxr::ExpectPlanes(got[0].Image, want);
    }
}

// The list, single-image and frames reads give the same crops, opacity applied as in
// the whole read.
TEST(JpxWindowRead, ListImageAndFramesReadsGiveTheCrop) {
  jp2t::Handle h;
  const Bytes file = TwoLayerFile().Build();
  for (const Request& q : {kRequests[0], kRequests[6], kRequests[8]}) {
    SCOPED_TRACE(testing::Message() << q);
    const Rect at = PartOf(q, 40, 30);
    Request whole;
    whole.reduce = q.reduce;
    LOADFILEOPTION all = Options(whole), part = Options(q);
    HBITMAPLIST wholeList = nullptr, partList = nullptr;
    ASSERT_EQ(Qz_Jp2ReadListMemory(h, file.data(), file.size(), &wholeList, 0, 0, &all, nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    ASSERT_EQ(Qz_Jp2ReadListMemory(h, file.data(), file.size(), &partList, 0, 0, &part, nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    uint32_t n = 0, m = 0;
    QzK_ListCount(wholeList, &n);
    QzK_ListCount(partList, &m);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(m, n);
    for (uint32_t i = 0; i < n; ++i) {
      BITMAPHANDLE a{}, b{};
      QzK_ListGet(wholeList, i, &a, sizeof a);
      QzK_ListGet(partList, i, &b, sizeof b);
      ExpectCrop(b, a, at);
    }
    QzK_ListDestroy(wholeList);
    QzK_ListDestroy(partList);

    jp2t::Bmp image;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &image.b, 0, 0, &part, nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    jpxr::Composite layers(h), frames(h);
    ASSERT_EQ(ReadWith(h, file, whole, layers), QZ_SUCCESS);
    unsigned int chosen[] = {1, 0};
    ASSERT_EQ(Qz_Jp2ReadFramesMemory(h, file.data(), file.size(), &frames.c, chosen, 2, 0, 0, &part,
                                     nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    ASSERT_EQ(frames.c.uLayerCount, 2u);
    ExpectCrop(frames[0].Image, layers[1].Image, at);
    ExpectCrop(frames[1].Image, layers[0].Image, at);
    ExpectCrop(frames[1].Opacity, layers[0].Opacity, at);
    // The single image carries layer 0's opacity applied, as the whole read's does.
    jp2t::Bmp first;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &first.b, 0, 0, &all, nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    ExpectCrop(image.b, first.b, at);
  }
}

// A frames read with a region decodes only the codestreams of its frames: the others may
// be anything.
TEST(JpxWindowRead, FramesWithARegionLeaveOtherLayersCodestreamsAlone) {
  jp2t::Handle h;
  TwoLayerFile f;
  const Bytes good = f.Build();
  f.cs0 = Bytes(f.cs0.size(), 0x5A);  // no codestream at all
  const Bytes damaged = f.Build();
  const Request q{1, true, 4, 4, 30, 20};
  unsigned int chosen[] = {1};
  jpxr::Composite want(h), got(h);
  LOADFILEOPTION o = Options(q);
  ASSERT_EQ(Qz_Jp2ReadFramesMemory(h, good.data(), good.size(), &want.c, chosen, 1, 0, 0, &o, nullptr, nullptr,
                                   nullptr),
            QZ_SUCCESS);
  ASSERT_EQ(Qz_Jp2ReadFramesMemory(h, damaged.data(), damaged.size(), &got.c, chosen, 1, 0, 0, &o, nullptr,
                                   nullptr, nullptr),
            QZ_SUCCESS);
  ExpectCrop(got[0].Image, want[0].Image, {0, 0, want[0].Image.Width, want[0].Image.Height});
}

// A codestream held in fragments (here in the file itself) is cut to its part as a
// contiguous one is.
TEST(JpxWindowRead, FragmentedCodestreamsGiveTheSameParts) {
  jp2t::Handle h;
  const TwoLayerFile f;
  const Bytes plain = f.Build();
  // The same file with the first codestream moved into a free box and named by a fragment
  // table in its place.
  // Everything of the plain file after its head up to the first codestream box.
  const size_t first = [&] {
    for (size_t i = 0; i + 8 <= plain.size(); ++i)
      if (std::equal(f.cs0.begin(), f.cs0.begin() + 16, plain.begin() + long(i))) return i - 8;
    return size_t(0);
  }();
  ASSERT_GT(first, 0u);
  Bytes fragmented(plain.begin(), plain.begin() + long(first));
  const uint64_t freeData = fragmented.size() + 8;
  const Bytes freeBox = qzt::Box("free", f.cs0);
  fragmented.insert(fragmented.end(), freeBox.begin(), freeBox.end());
  const Bytes ftbl = jpxr::Super("ftbl", {jp2t::Flst({{freeData, uint32_t(f.cs0.size()), 0}})});
  fragmented.insert(fragmented.end(), ftbl.begin(), ftbl.end());
  fragmented.insert(fragmented.end(), plain.begin() + long(first + 8 + f.cs0.size()), plain.end());
  for (const Request& q : {kRequests[0], kRequests[6], kRequests[9]}) {
    SCOPED_TRACE(testing::Message() << q);
    jpxr::Composite want(h), got(h);
    ASSERT_EQ(ReadWith(h, plain, q, want), QZ_SUCCESS);
    ASSERT_EQ(ReadWith(h, fragmented, q, got), QZ_SUCCESS);
    for (uint32_t i = 0; i < 2; ++i) {
      ExpectCrop(got[i].Image, want[i].Image, {0, 0, want[i].Image.Width, want[i].Image.Height});
      ExpectCrop(got[i].Opacity, want[i].Opacity, {0, 0, want[i].Opacity.Width, want[i].Opacity.Height});
    }
  }
}

// A composite our writer made: an image and an opacity plane of half its size.
TEST(JpxWindowRead, OurWritersCompositeGivesTheCrop) {
  jp2t::Handle h;
  jp2t::Bmp image, plane;
  jp2t::MakeImage(image, 37, 26, 24);
  jp2t::MakeImage(plane, 19, 13, 24);
  QZ_JP2_JPXLAYER layer{};
  layer.Image = image.b;
  layer.Opacity = plane.b;
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), &layer, 1};
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(Qz_Jp2SaveCompositeMemory(h, &block, &size, &composite, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr,
                                      nullptr),
            QZ_SUCCESS);
  const Bytes file(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  for (const Request& q : {Request{0, true, 10, 5, 30, 30}, Request{1, false}, Request{1, true, 20, 3, 7, 9},
                           Request{2, true, 36, 24, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << q);
    Request whole;
    whole.reduce = q.reduce;
    jpxr::Composite all(h), part(h);
    ASSERT_EQ(ReadWith(h, file, whole, all), QZ_SUCCESS);
    ASSERT_EQ(ReadWith(h, file, q, part), QZ_SUCCESS);
    const Rect at = PartOf(q, 37, 26);
    ExpectCrop(part[0].Image, all[0].Image, at);
    ExpectCrop(part[0].Opacity, all[0].Opacity, at);
    ASSERT_TRUE(all[0].Opacity.Flags & QZK_BMF_ALLOCATED);
  }
}

// Bad requests are refused through every JPX read before anything is given back; a record
// of the earlier size reads the whole file.
TEST(JpxWindowRead, RefusalsThroughTheJpxReads) {
  jp2t::Handle h;
  const Bytes layered = TwoLayerFile().Build();
  const Planes p = jpxr::Pattern(20, 10, {8}, 9);
  const Bytes plain = jpxr::Jpx({jpxr::Super("jp2h", {jpxr::Ihdr(p), jp2t::ColrEnum(kGrey)}), Jp2c(Encode(p, 2))});
  struct Case {
    const Bytes* file;
    Request q;
    int status;
  };
  const Case cases[] = {
      {&layered, {0, true, 40, 0, 5, 5}, QZF_ERR_REGION},
      {&layered, {0, true, 0, 30, 5, 5}, QZF_ERR_REGION},
      {&layered, {0, true, 0, 0, 0, 5}, QZ_ERR_BAD_PARAMETER},
      {&layered, {3, false}, QZF_ERR_REDUCE},  // two of the codestreams have two levels
      {&layered, {40, false}, QZF_ERR_REDUCE},
      {&plain, {0, true, 20, 0, 5, 5}, QZF_ERR_REGION},
      {&plain, {0, true, 0, 0, 5, 0}, QZ_ERR_BAD_PARAMETER},
      {&plain, {3, false}, QZF_ERR_REDUCE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q << (c.file == &plain ? " plain" : " layered"));
    LOADFILEOPTION o = Options(c.q);
    jpxr::Composite composite(h), frames(h);
    EXPECT_EQ(jpxr::ReadComposite(h, *c.file, &composite.c, &o), c.status);
    EXPECT_EQ(composite.c.uLayerCount, 0u);
    unsigned int chosen[] = {0};
    EXPECT_EQ(Qz_Jp2ReadFramesMemory(h, c.file->data(), c.file->size(), &frames.c, chosen, 1, 0, 0, &o, nullptr,
                                     nullptr, nullptr),
              c.status);
    HBITMAPLIST list = nullptr;
    EXPECT_EQ(Qz_Jp2ReadListMemory(h, c.file->data(), c.file->size(), &list, 0, 0, &o, nullptr, nullptr, nullptr),
              c.status);
    EXPECT_EQ(list, nullptr);
    jp2t::Bmp image;
    EXPECT_EQ(Qz_Jp2ReadMemory(h, c.file->data(), c.file->size(), &image.b, 0, 0, &o, nullptr, nullptr, nullptr),
              c.status);
    EXPECT_FALSE(image.b.Flags & QZK_BMF_ALLOCATED);
  }
  LOADFILEOPTION old = Options({2, true, 1, 1, 2, 2});
  old.uStructSize = QZK_LOADOPTION_SIZE_V1;
  jpxr::Composite got(h);
  ASSERT_EQ(jpxr::ReadComposite(h, layered, &got.c, &old), QZ_SUCCESS);
  EXPECT_EQ(got[0].Image.Width, 40);
  EXPECT_EQ(got[0].Image.Height, 30);
}

// Layers of one codestream each, by their own header boxes (no registration): an RGB
// codestream with its opacity in a fourth component, and a grey one through a palette.
TEST(JpxWindowRead, UnregisteredLayersGiveTheCrop) {
  jp2t::Handle h;
  const Planes rgba = jpxr::Pattern(33, 27, {8, 8, 8, 8}, 11), grey = jpxr::Pattern(33, 27, {8}, 12);
  std::vector<std::vector<uint8_t>> rows;
  for (int i = 0; i < 256; ++i) rows.push_back({uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
  const Bytes file = jpxr::Jpx({
      jpxr::Super("jp2h", {jpxr::Ihdr(rgba), jp2t::ColrEnum(kSRGB)}),
      jpxr::Super("jpch", {jpxr::Ihdr(rgba)}),
      jpxr::Super("jpch", {jpxr::Ihdr(grey), jpxr::Pclr(rows), jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})}),
      jpxr::Super("jplh", {jpxr::Cgrp(kSRGB), jpxr::Opct(0)}),
      jpxr::Super("jplh", {jpxr::Cgrp(kSRGB)}),
      Jp2c(Encode(rgba, 3, 16)),
      Jp2c(Encode(grey, 2)),
  });
  for (const Request& q : {Request{0, true, 1, 2, 30, 20}, Request{1, false}, Request{1, true, 3, 3, 25, 25},
                           Request{2, true, 30, 20, 10, 10}}) {
    SCOPED_TRACE(testing::Message() << q);
    Request whole;
    whole.reduce = q.reduce;
    jpxr::Composite all(h), part(h);
    ASSERT_EQ(ReadWith(h, file, whole, all), QZ_SUCCESS);
    ASSERT_EQ(ReadWith(h, file, q, part), QZ_SUCCESS);
    ASSERT_EQ(part.c.uLayerCount, 2u);
    ASSERT_TRUE(all[0].Opacity.Flags & QZK_BMF_ALLOCATED);
    const Rect at = PartOf(q, 33, 27);
    for (uint32_t i = 0; i < 2; ++i) {
      ExpectCrop(part[i].Image, all[i].Image, at);
      ExpectCrop(part[i].Opacity, all[i].Opacity, at);
    }
  }
}

// A reduction made by the thread's codestream settings reads the layers as the request's
// own reduction does.
TEST(JpxWindowRead, TheThreadsReductionReducesTheLayersToo) {
  jp2t::Handle h;
  const Bytes file = TwoLayerFile().Build();
  jpxr::Composite asked(h), set(h);
  ASSERT_EQ(ReadWith(h, file, Request{1, false}, asked), QZ_SUCCESS);
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 1, 0));
  const int status = ReadWith(h, file, Request(), set);
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
  ASSERT_EQ(status, QZ_SUCCESS);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(set[i].Image.Width, 20);
    ExpectCrop(set[i].Image, asked[i].Image, {0, 0, 20, 15});
  }
}

// One channel of a layer at reduction r made from OpenJPEG's reduced decode of a codestream:
// layer pixel (x, y) takes sample ((XO + x 2^r) / (XR 2^r), (YO + y 2^r) / (YR 2^r)), read in
// row order with the last sample read standing in past the codestream's edges.
std::vector<uint32_t> PlacedChannel(const Planes& s, int c, const Reg& reg, int lw, int lh, int r) {
  std::vector<uint32_t> out(size_t(lw) * size_t(lh));
  const int xr = (reg.xr ? reg.xr : 1) << r, yr = (reg.yr ? reg.yr : 1) << r;
  uint32_t last = 0;
  for (int y = 0; y < lh; ++y)
    for (int x = 0; x < lw; ++x) {
      const int sx = (reg.xo + (x << r)) / xr, sy = (reg.yo + (y << r)) / yr;
      if (sx < s.w && sy < s.h) last = uint32_t(s.at(c, sx, sy));
      out[size_t(y) * size_t(lw) + size_t(x)] = last;
    }
  return out;
}

// The whole read at a reduction against OpenJPEG: each codestream reduced by OpenJPEG, then
// registered, the palette applied.
TEST(JpxWindowRead, ReducedLayersAreOpenJpegsReducedCodestreamsRegistered) {
  jp2t::Handle h;
  const TwoLayerFile f;
  const Bytes file = f.Build();
  for (int r : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "R " << r);
    jpxr::Composite got(h);
    ASSERT_EQ(ReadWith(h, file, Request{uint32_t(r), false}, got), QZ_SUCCESS);
    const int lw = int(qz::ReducedExtent(40, uint32_t(r))), lh = int(qz::ReducedExtent(30, uint32_t(r)));
    const Planes rgb = OpjArea(f.cs0, uint32_t(r), 0, 0, 40, 30);
    const Planes alpha = OpjArea(f.cs1, uint32_t(r), 0, 0, 20, 15);
    const Planes index = OpjArea(f.cs2, uint32_t(r), 0, 0, 10, 8);
    jpxr::ExpectPlanes(got[0].Image, rgb);
    const std::vector<uint32_t> a = PlacedChannel(alpha, 0, {1, 2, 2, 0, 0}, lw, lh, r);
    // The opacity of the whole image is the Image's fourth channel.
    jpxr::ExpectPixels(got[0].Image, lw, lh, {3}, [&](int, int x, int y, int) {
      return a[size_t(y) * size_t(lw) + size_t(x)];
    });
    const std::vector<uint32_t> k = PlacedChannel(index, 0, {2, 3, 3, 3, 2}, lw, lh, r);
    jpxr::ExpectPixels(got[1].Image, lw, lh, {0, 1, 2}, [&](int c, int x, int y, int) {
      const uint32_t i = k[size_t(y) * size_t(lw) + size_t(x)];
      return c == 0 ? uint32_t(uint8_t(i * 7)) : c == 1 ? 255 - i : i / 2;
    });
  }
}

// A component subset of a layer of one codestream is given as decoded, grey for one
// component, without the header boxes that describe the whole set; a composed layer has
// no one codestream to take components from and refuses it.
TEST(JpxWindowRead, ComponentSubsets) {
  jp2t::Handle h;
  const Planes p = jpxr::Pattern(20, 10, {8, 8, 8}, 9);
  const Bytes cs = Encode(p, 2);
  const Bytes head = jpxr::Super("jp2h", {jpxr::Ihdr(p), jp2t::ColrEnum(kSRGB)});
  const Bytes plain = jpxr::Jpx({head, Jp2c(cs)});
  const Bytes paired = jpxr::Jpx({head, jpxr::Super("jplh", {jpxr::Cgrp(kSRGB)}), Jp2c(cs)});
  uint32_t blue[] = {2}, missing[] = {3};
  for (const Bytes* file : {&plain, &paired}) {
    SCOPED_TRACE(file == &plain ? "plain" : "paired");
    LOADFILEOPTION o = Options({1, true, 4, 2, 12, 6});
    o.ComponentCount = 1;
    o.pComponents = blue;
    jpxr::Composite got(h);
    ASSERT_EQ(jpxr::ReadComposite(h, *file, &got.c, &o), QZ_SUCCESS);
    EXPECT_EQ(got[0].Image.Order, QZK_ORDER_GRAY);
    const Planes want = OpjArea(cs, 1, 4, 2, 16, 8);
    jpxr::ExpectPixels(got[0].Image, want.w, want.h, {0},
                       [&](int, int x, int y, int) { return uint32_t(want.at(2, x, y)); });
    o.pComponents = missing;
    jpxr::Composite none(h);
    EXPECT_EQ(jpxr::ReadComposite(h, *file, &none.c, &o), QZF_ERR_COMPONENT);
  }
  LOADFILEOPTION o = Options({0, false});
  o.ComponentCount = 1;
  o.pComponents = blue;
  jpxr::Composite refused(h);
  EXPECT_EQ(jpxr::ReadComposite(h, TwoLayerFile().Build(), &refused.c, &o), QZ_ERR_NOT_SUPPORTED);
  EXPECT_EQ(refused.c.uLayerCount, 0u);
}

// A read of parts decodes only the codestreams its layers name: one that no layer uses may
// be anything.
TEST(JpxWindowRead, CodestreamsNoLayerNamesAreNotDecoded) {
  jp2t::Handle h;
  const Bytes clean = TwoLayerFile().Build();
  Bytes junk = clean;
  const Bytes extra = Jp2c(Bytes(300, 0xA5));
  junk.insert(junk.end(), extra.begin(), extra.end());
  const Request q{1, true, 2, 2, 30, 20};
  jpxr::Composite want(h), got(h), whole(h);
  ASSERT_EQ(ReadWith(h, clean, q, want), QZ_SUCCESS);
  ASSERT_EQ(ReadWith(h, junk, q, got), QZ_SUCCESS);
  for (uint32_t i = 0; i < 2; ++i)
    ExpectCrop(got[i].Image, want[i].Image, {0, 0, want[i].Image.Width, want[i].Image.Height});
  // The whole read decodes every codestream of the file, as it always has.
  EXPECT_NE(ReadWith(h, junk, Request(), whole), QZ_SUCCESS);
}

// Codestreams whose image starts away from the reference grid's origin: the part decoded
// is still the one the layer part takes, at every reduction.
TEST(JpxWindowRead, CodestreamsWithAnImageOffset) {
  jp2t::Handle h;
  const Planes rgb = jpxr::Pattern(37, 29, {8, 8, 8}, 21), alpha = jpxr::Pattern(19, 15, {8}, 22);
  const Bytes cs0 = Encode(rgb, 3, 0, 5, 3), cs1 = Encode(alpha, 2, 0, 3, 7);
  ASSERT_EQ(qzt::B().u32(5).u32(3).bytes(), Bytes(cs0.begin() + 16, cs0.begin() + 24));  // XOsiz, YOsiz
  const Bytes file = jpxr::Jpx({
      jpxr::Super("jp2h", {jpxr::Ihdr(rgb), jp2t::ColrEnum(kSRGB)}),
      jpxr::Super("jpch", {jpxr::Ihdr(rgb)}), jpxr::Super("jpch", {jpxr::Ihdr(alpha)}),
      jpxr::Super("jplh", {jpxr::Cgrp(kSRGB), jp2t::Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}),
                           jpxr::Creg(37, 29, {{0, 1, 1, 0, 0}, {1, 2, 2, 1, 1}})}),
      Jp2c(cs0), Jp2c(cs1),
  });
  for (const Request& q : {Request{0, true, 3, 4, 20, 11}, Request{1, true, 7, 5, 13, 17}, Request{2, false},
                           Request{2, true, 9, 9, 28, 20}, Request{1, true, 30, 20, 7, 9}}) {
    SCOPED_TRACE(testing::Message() << q);
    Request whole;
    whole.reduce = q.reduce;
    jpxr::Composite all(h), part(h);
    ASSERT_EQ(ReadWith(h, file, whole, all), QZ_SUCCESS);
    ASSERT_EQ(ReadWith(h, file, q, part), QZ_SUCCESS);
    ExpectCrop(part[0].Image, all[0].Image, PartOf(q, 37, 29));
  }
}

}  // namespace
