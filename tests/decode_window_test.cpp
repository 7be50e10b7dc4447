// Decoding part of an image at a reduction: the file library against OpenJPEG's own
// reduced and area decodes of codestreams it coded here, the requests refused before
// anything is decoded, and the reads of JP2 files against the crop of their whole read.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "jpxread_support.h"
#include "openjpeg_files.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace {

using jp2t::Bmp;
using jpxr::OpjImage;
using jpxr::Sample;
using qzt::Bytes;

// ---- codestreams coded by OpenJPEG ---------------------------------------------------

struct Comp {
  uint32_t prec;
  uint32_t dx = 1, dy = 1;
};

struct Coding {
  const char* name;
  uint32_t w, h;
  std::vector<Comp> comps;
  uint32_t x0 = 0, y0 = 0;  // the image's offset on the reference grid
  uint32_t tile = 0;        // 0: one tile
  uint32_t tx0 = 0, ty0 = 0;
  int levels = 3;
  OPJ_PROG_ORDER prog = OPJ_LRCP;
  bool precincts = false;
  bool irreversible = false;
  bool mct = false;
  int layers = 1;
};

uint32_t CeilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

Bytes EncodeJ2k(const Coding& k) {
  std::vector<opj_image_cmptparm_t> parms(k.comps.size());
  for (size_t c = 0; c < k.comps.size(); ++c) {
    const Comp& m = k.comps[c];
    parms[c] = opj_image_cmptparm_t{};
    parms[c].dx = m.dx;
    parms[c].dy = m.dy;
    parms[c].x0 = CeilDiv(k.x0, m.dx);
    parms[c].y0 = CeilDiv(k.y0, m.dy);
    parms[c].w = CeilDiv(k.x0 + k.w, m.dx) - parms[c].x0;
    parms[c].h = CeilDiv(k.y0 + k.h, m.dy) - parms[c].y0;
    parms[c].prec = m.prec;
  }
  opj_image_t* im = opj_image_create(uint32_t(parms.size()), parms.data(),
                                     parms.size() >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!im) return {};
  im->x0 = k.x0;
  im->y0 = k.y0;
  im->x1 = k.x0 + k.w;
  im->y1 = k.y0 + k.h;
  for (uint32_t c = 0; c < im->numcomps; ++c) {
    const opj_image_comp_t& comp = im->comps[c];
    const uint32_t mask = (1u << comp.prec) - 1;
    for (uint32_t y = 0; y < comp.h; ++y)
      for (uint32_t x = 0; x < comp.w; ++x) {
        uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (c * 977u);
        v ^= v >> 15;
        // Smooth ramps with noise on top, so that every level carries something.
        comp.data[y * comp.w + x] = int32_t(((x * 7 + y * 3 + c * 50) + (v & 15)) & mask);
      }
  }
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = k.levels + 1;
  cp.prog_order = k.prog;
  if (k.tile) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = int(k.tile);
    cp.cp_tdy = int(k.tile);
    cp.cp_tx0 = int(k.tx0);
    cp.cp_ty0 = int(k.ty0);
  }
  if (k.precincts) {
    cp.cblockw_init = cp.cblockh_init = 16;
    cp.res_spec = 2;
    cp.prcw_init[0] = cp.prch_init[0] = 32;
    cp.prcw_init[1] = cp.prch_init[1] = 16;
    cp.csty |= 0x01;
  }
  cp.irreversible = k.irreversible ? 1 : 0;
  cp.tcp_mct = k.mct ? 1 : 0;
  cp.tcp_numlayers = k.layers;
  cp.cp_disto_alloc = 1;
  if (k.layers > 1) {
    for (int l = 0; l < k.layers; ++l) cp.tcp_rates[l] = float(4 << (2 * (k.layers - 1 - l)));
    cp.tcp_rates[k.layers - 1] = 0;  // the last one lossless
  }
  qzt::TempFile f(".j2k");
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* s = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_FALSE);
  const bool ok = s && opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok ? f.Read() : Bytes();
}

// OpenJPEG's decode of a codestream at reduction r: of the area [x0, x1) x [y0, y1) of the
// reference grid when `area` is given, of the components listed when any are.
struct OpjRequest {
  uint32_t reduce = 0;
  uint32_t layers = 0;
  bool area = false;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<uint32_t> comps;
};

bool OpjDecode(const Bytes& cs, const OpjRequest& rq, OpjImage& out) {
  qzt::TempFile f(".j2k");
  f.Write(cs);
  opj_stream_t* stream = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_TRUE);
  if (!stream) return false;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  params.cp_reduce = rq.reduce;
  params.cp_layer = rq.layers;
  bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &out.image);
  if (ok && !rq.comps.empty())
    ok = opj_set_decoded_components(codec, uint32_t(rq.comps.size()), rq.comps.data(), OPJ_FALSE);
  if (ok && rq.area) ok = opj_set_decode_area(codec, out.image, int(rq.x0), int(rq.y0), int(rq.x1), int(rq.y1));
  ok = ok && opj_decode(codec, stream, out.image) && opj_end_decompress(codec, stream);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return ok;
}

// ---- requests and our decodes --------------------------------------------------------

struct Region {
  uint32_t x, y, w, h;
};

LOADFILEOPTION Request(uint32_t reduce, const Region* region = nullptr, uint32_t layers = 0) {
  LOADFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.Reduce = reduce;
  o.QualityLayers = layers;
  if (region) {
    o.Flags |= QZK_LOADOPT_REGION;
    o.RegionX = region->x;
    o.RegionY = region->y;
    o.RegionWidth = region->w;
    o.RegionHeight = region->h;
  }
  return o;
}

int Load(const Bytes& cs, LOADFILEOPTION* o, Bmp& out) {
  return QzF_LoadMemory(cs.data(), &out.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_RGB,
                        QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, cs.size(), o, nullptr);
}

// The part of an image [x0, x0 + w) (one direction) that a region gives at reduction r,
// in samples of the whole image at that reduction: [first, end).
struct Span {
  uint32_t first, end;
};
Span PartOf(uint32_t x0, uint32_t w, uint32_t at, uint32_t size, uint32_t r) {
  const uint64_t step = uint64_t(1) << r;
  const uint64_t stop = std::min<uint64_t>(uint64_t(at) + size, w);
  return {CeilDiv(x0 + at, step) - CeilDiv(x0, step), CeilDiv(x0 + stop, step) - CeilDiv(x0, step)};
}

// The image's place on the reference grid, and the reduction of a decode of it.
struct Grid {
  uint32_t x0, y0, x1, y1, reduce;
};

// Channel k of `got` against component code[k] of `whole` (a decode of the whole image
// at the same reduction), placed on the image grid by replication and cropped at (sx, sy):
// pixel x takes sample x / dx of its component, the last one beyond its end. The end is
// the grid's: for an image with an offset, OpenJPEG's cp_reduce gives components a column
// or row more than the reduced grid holds, left at zero.
void ExpectCropOf(const opj_image_t& whole, const BITMAPHANDLE& got, uint32_t sx, uint32_t sy,
                  const std::vector<uint32_t>& code, const Grid* grid = nullptr) {
  long bad = 0;
  for (size_t k = 0; k < code.size(); ++k) {
    const opj_image_comp_t& comp = whole.comps[code[k]];
    uint32_t cw = comp.w, ch = comp.h;
    if (grid) {
      const uint64_t stepX = uint64_t(comp.dx) << grid->reduce, stepY = uint64_t(comp.dy) << grid->reduce;
      cw = CeilDiv(grid->x1, stepX) - CeilDiv(grid->x0, stepX);
      ch = CeilDiv(grid->y1, stepY) - CeilDiv(grid->y0, stepY);
    }
    for (int y = 0; y < got.Height; ++y)
      for (int x = 0; x < got.Width; ++x) {
        const uint32_t cx = std::min((sx + uint32_t(x)) / comp.dx, cw - 1);
        const uint32_t cy = std::min((sy + uint32_t(y)) / comp.dy, ch - 1);
        int bits = 0;
        const uint32_t ours = Sample(got, x, y, int(k), &bits);
        // Signed samples keep their two's complement pattern in the channel.
        const uint32_t mask = (1u << comp.prec) - 1;
        const uint32_t theirs = (uint32_t(comp.data[size_t(cy) * comp.w + cx]) & mask) << (bits - int(comp.prec));
        if (ours != theirs && bad++ < 5)
          ADD_FAILURE() << "channel " << k << " at " << x << "," << y << ": " << ours << " vs " << theirs;
      }
  }
  EXPECT_EQ(bad, 0);
}

// Every sample of `part` equals that of `whole` at (x + sx, y + sy).
void ExpectSameAsCrop(const BITMAPHANDLE& whole, const BITMAPHANDLE& part, uint32_t sx, uint32_t sy, int channels) {
  ASSERT_EQ(whole.BitsPerPixel, part.BitsPerPixel);
  ASSERT_LE(sx + uint32_t(part.Width), uint32_t(whole.Width));
  ASSERT_LE(sy + uint32_t(part.Height), uint32_t(whole.Height));
  long bad = 0;
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < part.Height; ++y)
      for (int x = 0; x < part.Width; ++x) {
        const uint32_t a = Sample(part, x, y, c), b = Sample(whole, x + int(sx), y + int(sy), c);
        if (a != b && bad++ < 5)
          ADD_FAILURE() << "channel " << c << " at " << x << "," << y << ": " << a << " vs " << b;
      }
  EXPECT_EQ(bad, 0);
}

int ChannelsOf(const BITMAPHANDLE& b) {
  if (b.BitsPerPixel == 8 && b.Order != QZK_ORDER_GRAY) return 3;  // through the palette
  return b.BitsPerPixel <= 16 ? 1 : b.BitsPerPixel == 24 || b.BitsPerPixel == 48 ? 3 : 4;
}

const Coding kCodings[] = {
    {"untiled grey", 61, 47, {{8}}},
    {"tiled colour, precincts, RPCL", 90, 70, {{8}, {8}, {8}}, 0, 0, 32, 0, 0, 3, OPJ_RPCL, true, false, true},
    {"12-bit grey, offsets, PCRL", 77, 53, {{12}}, 13, 7, 24, 5, 3, 2, OPJ_PCRL},
    {"16-bit colour, 9/7, CPRL", 50, 40, {{16}, {16}, {16}}, 0, 0, 0, 0, 0, 3, OPJ_CPRL, false, true, true},
    {"4:2:0 with an offset, tiled", 45, 37, {{8}, {8, 2, 2}, {8, 2, 2}}, 3, 5, 16, 0, 0, 2},
    {"odd subsampling, two components", 41, 29, {{10}, {6, 3, 2}}, 1, 2, 0, 0, 0, 2, OPJ_RLCP},
    {"four components, layers, RLCP", 40, 36, {{8}, {8}, {8}, {8}}, 0, 0, 20, 0, 0, 2, OPJ_RLCP, false, false, false, 3},
    {"five levels, four tiles", 130, 66, {{8}, {8}, {8}}, 0, 0, 64, 0, 0, 5, OPJ_LRCP, true},
};

// The regions tried on each coding, by the coding's size: the whole, inside, across the
// right and bottom edges, across tile boundaries, a sliver of one sample.
std::vector<Region> RegionsOf(const Coding& k) {
  return {{0, 0, k.w, k.h},
          {3, 5, k.w / 2, k.h / 3},
          {k.w - 7, k.h - 4, 100, 100},
          {k.w / 3, k.h / 4, k.w / 3 + 1, k.h / 2},
          {k.w / 2, k.h / 2, 1, 1}};
}

TEST(DecodeWindow, PartEqualsOpenJpegsReducedDecodeCropped) {
  for (const Coding& k : kCodings) {
    SCOPED_TRACE(k.name);
    const Bytes cs = EncodeJ2k(k);
    ASSERT_FALSE(cs.empty());
    bool subsampled = false;
    std::vector<uint32_t> code;
    for (uint32_t c = 0; c < std::min<size_t>(k.comps.size(), 4); ++c) {
      code.push_back(c);
      subsampled = subsampled || k.comps[c].dx != 1 || k.comps[c].dy != 1;
    }
    for (uint32_t r = 0; r <= uint32_t(k.levels); ++r) {
      OpjImage whole;
      OpjRequest wr;
      wr.reduce = r;
      ASSERT_TRUE(OpjDecode(cs, wr, whole));
      LOADFILEOPTION wo = Request(r);
      Bmp ourWhole;
      ASSERT_EQ(1, Load(cs, &wo, ourWhole));
      for (const Region& g : RegionsOf(k)) {
        const Span sx = PartOf(k.x0, k.w, g.x, g.w, r), sy = PartOf(k.y0, k.h, g.y, g.h, r);
        if (sx.end <= sx.first || sy.end <= sy.first) continue;  // no sample at r: refused below
        SCOPED_TRACE("reduce " + std::to_string(r) + " region " + std::to_string(g.x) + "," +
                     std::to_string(g.y) + " " + std::to_string(g.w) + "x" + std::to_string(g.h));
        LOADFILEOPTION o = Request(r, &g);
        Bmp part;
        ASSERT_EQ(1, Load(cs, &o, part));
        ASSERT_EQ(part.b.Width, int(sx.end - sx.first));
        ASSERT_EQ(part.b.Height, int(sy.end - sy.first));
        const Grid grid{k.x0, k.y0, k.x0 + k.w, k.y0 + k.h, r};
        ExpectCropOf(*whole.image, part.b, sx.first, sy.first, code, &grid);
        ExpectSameAsCrop(ourWhole.b, part.b, sx.first, sy.first, ChannelsOf(part.b));
        if (subsampled) continue;
        // Without subsampling the part is exactly OpenJPEG's own decode of the area.
        OpjImage area;
        OpjRequest ar = wr;
        ar.area = true;
        ar.x0 = k.x0 + g.x;
        ar.y0 = k.y0 + g.y;
        ar.x1 = k.x0 + std::min(g.x + g.w, k.w);
        ar.y1 = k.y0 + std::min(g.y + g.h, k.h);
        ASSERT_TRUE(OpjDecode(cs, ar, area));
        ASSERT_EQ(area.image->comps[0].w, uint32_t(part.b.Width));
        ASSERT_EQ(area.image->comps[0].h, uint32_t(part.b.Height));
        ExpectCropOf(*area.image, part.b, 0, 0, code);
      }
    }
  }
}

TEST(DecodeWindow, QualityLayersAsOpenJpegDecodesThem) {
  const Coding& k = kCodings[6];
  const Bytes cs = EncodeJ2k(k);
  ASSERT_FALSE(cs.empty());
  const Region g{5, 3, 22, 30};
  for (uint32_t layers : {1u, 2u}) {
    SCOPED_TRACE(layers);
    OpjImage whole;
    OpjRequest wr;
    wr.reduce = 1;
    wr.layers = layers;
    ASSERT_TRUE(OpjDecode(cs, wr, whole));
    LOADFILEOPTION o = Request(1, &g, layers);
    Bmp part;
    ASSERT_EQ(1, Load(cs, &o, part));
    const Span sx = PartOf(0, k.w, g.x, g.w, 1), sy = PartOf(0, k.h, g.y, g.h, 1);
    ExpectCropOf(*whole.image, part.b, sx.first, sy.first, {0, 1, 2, 3});
    // Fewer layers are a coarser picture: not the lossless one.
    LOADFILEOPTION all = Request(1, &g);
    Bmp full;
    ASSERT_EQ(1, Load(cs, &all, full));
    EXPECT_NE(0, std::memcmp(full.b.pData, part.b.pData, size_t(full.b.BytesPerLine) * size_t(full.b.Height)));
  }
}

// Component subsets come back in the caller's order, as the components themselves: for
// a codestream with the colour transform too (where OpenJPEG's own subset decode gives the
// components before the inverse transform), hence the whole decode as the oracle.
TEST(DecodeWindow, ComponentSubsetsInTheCallersOrder) {
  const Coding plain{"four components", 40, 36, {{8}, {12}, {8}, {8}}, 0, 0, 16};
  const Coding mct{"colour transform", 40, 36, {{8}, {8}, {8}, {8}}, 0, 0, 0, 0, 0, 3, OPJ_LRCP, false, false, true};
  const std::vector<uint32_t> cases[] = {{2}, {1}, {3, 1}, {2, 0, 1}, {3, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3, 1}};
  for (const Coding* k : {&plain, &mct}) {
    SCOPED_TRACE(k->name);
    const Bytes cs = EncodeJ2k(*k);
    ASSERT_FALSE(cs.empty());
    OpjImage whole;
    OpjRequest wr;
    wr.reduce = 1;
    ASSERT_TRUE(OpjDecode(cs, wr, whole));
    const Region g{7, 4, 20, 25};
    const Span sx = PartOf(0, k->w, g.x, g.w, 1), sy = PartOf(0, k->h, g.y, g.h, 1);
    for (const std::vector<uint32_t>& comps : cases) {
      SCOPED_TRACE(::testing::PrintToString(comps));
      LOADFILEOPTION o = Request(1, &g);
      o.ComponentCount = uint32_t(comps.size());
      o.pComponents = comps.data();
      Bmp part;
      ASSERT_EQ(1, Load(cs, &o, part));
      std::vector<uint32_t> placed(comps.begin(), comps.begin() + long(std::min<size_t>(comps.size(), 4)));
      EXPECT_EQ(ChannelsOf(part.b), placed.size() == 1 ? 1 : placed.size() == 3 ? 3 : 4);
      ExpectCropOf(*whole.image, part.b, sx.first, sy.first, placed);
      if (placed.size() == 2) {
        // Two components fill the first two of four channels; the rest stay clear.
        for (int y = 0; y < part.b.Height; ++y)
          for (int x = 0; x < part.b.Width; ++x) ASSERT_EQ(Sample(part.b, x, y, 2) | Sample(part.b, x, y, 3), 0u);
      }
      if (k == &plain && placed.size() == std::set<uint32_t>(placed.begin(), placed.end()).size()) {
        // Without the transform, OpenJPEG's own subset decode gives the same.
        OpjImage sub;
        OpjRequest sr = wr;
        sr.comps = placed;
        ASSERT_TRUE(OpjDecode(cs, sr, sub));
        std::vector<uint32_t> order(placed.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
        ExpectCropOf(*sub.image, part.b, sx.first, sy.first, order);
      }
    }
  }
}

// Each bad request is refused before anything is decoded or allocated.
TEST(DecodeWindow, BadRequestsAreRefused) {
  const Coding k{"three levels", 40, 30, {{8}, {8}, {8}}, 0, 0, 16};
  const Bytes cs = EncodeJ2k(k);
  ASSERT_FALSE(cs.empty());
  const uint32_t two[2] = {0, 2};
  const uint32_t three[1] = {3};
  std::vector<uint32_t> many(16385, 0);
  struct Case {
    const char* what;
    uint32_t reduce;
    bool region;
    Region g;
    uint32_t count;
    const uint32_t* comps;
    int status;
  } cases[] = {
      {"zero width", 0, true, {0, 0, 0, 5}, 0, nullptr, QZ_ERR_BAD_PARAMETER},
      {"zero height", 0, true, {0, 0, 5, 0}, 0, nullptr, QZ_ERR_BAD_PARAMETER},
      {"components without their list", 0, false, {}, 2, nullptr, QZ_ERR_BAD_PARAMETER},
      {"more components than a codestream has", 0, false, {}, 16385, many.data(), QZ_ERR_BAD_PARAMETER},
      {"right of the image", 0, true, {40, 0, 5, 5}, 0, nullptr, QZF_ERR_REGION},
      {"below the image", 0, true, {0, 30, 5, 5}, 0, nullptr, QZF_ERR_REGION},
      {"far outside", 0, true, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1}, 0, nullptr, QZF_ERR_REGION},
      {"no sample at the reduction", 2, true, {1, 1, 2, 2}, 0, nullptr, QZF_ERR_REGION},
      {"as many reductions as levels and one", 4, false, {}, 0, nullptr, QZF_ERR_REDUCE},
      {"a huge reduction", 0xFFFFFFFFu, true, {0, 0, 5, 5}, 0, nullptr, QZF_ERR_REDUCE},
      {"a component past the last", 0, false, {}, 1, three, QZF_ERR_COMPONENT},
      {"a component past the last, with a region", 1, true, {0, 0, 5, 5}, 1, three, QZF_ERR_COMPONENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LOADFILEOPTION o = Request(c.reduce, c.region ? &c.g : nullptr);
    o.ComponentCount = c.count;
    o.pComponents = c.comps;
    Bmp out;
    EXPECT_EQ(c.status, Load(cs, &o, out));
    EXPECT_EQ(out.b.Flags & QZK_BMF_ALLOCATED, 0u);
    EXPECT_EQ(out.b.pData, nullptr);
  }
  // An image one sample wide at an odd offset has no column once halved: one level, one
  // tile, one empty packet (the lowest resolution holds none).
  qzt::B b;
  b.u8(0xFF).u8(0x4F);
  b.u8(0xFF).u8(0x51).u16(41).u16(0).u32(2).u32(6).u32(1).u32(0).u32(2).u32(6).u32(0).u32(0);
  b.u16(1).u8(7).u8(1).u8(1);
  b.u8(0xFF).u8(0x52).u16(12).u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);
  b.u8(0xFF).u8(0x5C).u16(7).u8(0x40).u8(0x40).u8(0x48).u8(0x48).u8(0x50);
  b.u8(0xFF).u8(0x90).u16(10).u16(0).u32(15).u8(0).u8(1);
  b.u8(0xFF).u8(0x93).u8(0x00);
  b.u8(0xFF).u8(0xD9);
  const Bytes narrow = b;
  Bmp column;
  ASSERT_EQ(1, Load(narrow, nullptr, column));
  EXPECT_EQ(column.b.Width, 1);
  LOADFILEOPTION halve = Request(1);
  Bmp none;
  EXPECT_EQ(QZF_ERR_REDUCE, Load(narrow, &halve, none));
  EXPECT_EQ(none.b.pData, nullptr);
  // The last reduction the levels allow, and a valid subset, are taken.
  LOADFILEOPTION o = Request(3);
  o.ComponentCount = 2;
  o.pComponents = two;
  Bmp out;
  ASSERT_EQ(1, Load(cs, &o, out));
  EXPECT_EQ(out.b.Width, 5);
  EXPECT_EQ(out.b.Height, 4);
}

// A tile whose own coding style has fewer levels than the main header's fails its
// reduction during the decode: that too is told as a reduction refused.
TEST(DecodeWindow, TileWithFewerLevelsThanTheReduction) {
  const Coding k{"one tile", 32, 32, {{8}}, 0, 0, 0, 0, 0, 2};
  Bytes cs = EncodeJ2k(k);
  ASSERT_FALSE(cs.empty());
  // The main header's COD, copied into the tile-part header with no decomposition level.
  size_t cod = 2, sot = 0;
  while (cod + 4 <= cs.size() && !(cs[cod] == 0xFF && cs[cod + 1] == 0x52)) cod += 2 + (size_t(cs[cod + 2]) << 8 | cs[cod + 3]);
  sot = cod;
  while (sot + 4 <= cs.size() && !(cs[sot] == 0xFF && cs[sot + 1] == 0x90)) sot += 2 + (size_t(cs[sot + 2]) << 8 | cs[sot + 3]);
  ASSERT_LT(sot + 12, cs.size());
  Bytes seg(cs.begin() + long(cod), cs.begin() + long(cod) + 2 + long(size_t(cs[cod + 2]) << 8 | cs[cod + 3]));
  seg[9] = 0;
  uint32_t psot = uint32_t(cs[sot + 6]) << 24 | uint32_t(cs[sot + 7]) << 16 | uint32_t(cs[sot + 8]) << 8 | cs[sot + 9];
  psot += uint32_t(seg.size());
  for (int i = 0; i < 4; ++i) cs[sot + 6 + size_t(i)] = uint8_t(psot >> (24 - 8 * i));
  cs.insert(cs.begin() + long(sot) + 12, seg.begin(), seg.end());
  LOADFILEOPTION o = Request(1);
  Bmp out;
  EXPECT_EQ(QZF_ERR_REDUCE, Load(cs, &o, out));
  EXPECT_EQ(out.b.pData, nullptr);
}

// A record of the earlier size carries no request: the whole image at full size, whatever
// its later fields hold. The thread's own reduction gives way to a request's.
TEST(DecodeWindow, OldRecordsAndTheThreadsSettings) {
  const Coding k{"grey", 40, 30, {{8}}};
  const Bytes cs = EncodeJ2k(k);
  ASSERT_FALSE(cs.empty());
  const Region g{1, 2, 3, 4};
  LOADFILEOPTION old = Request(2, &g);
  old.ComponentCount = 7;  // not read: no list behind it
  old.uStructSize = QZK_LOADOPTION_SIZE_V1;
  Bmp whole, plain;
  ASSERT_EQ(1, Load(cs, &old, whole));
  ASSERT_EQ(1, Load(cs, nullptr, plain));
  ASSERT_EQ(whole.b.Width, 40);
  ASSERT_EQ(whole.b.Height, 30);
  EXPECT_EQ(0, std::memcmp(whole.b.pData, plain.b.pData, size_t(plain.b.BytesPerLine) * 30));

  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 1, 0));
  LOADFILEOPTION two = Request(2), none = Request(0);
  Bmp quarter, half;
  const int a = Load(cs, &two, quarter), b = Load(cs, &none, half);
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
  ASSERT_EQ(1, a);
  ASSERT_EQ(1, b);
  EXPECT_EQ(quarter.b.Width, 10);
  EXPECT_EQ(half.b.Width, 20);
}

// An 8192 x 8192 grey codestream of a few dozen bytes: one tile, no decomposition level, one
// empty packet. Its whole image is far more memory than such a codestream can stand for
// and is refused as damaged; a small part of it is judged by the part's own size.
TEST(DecodeWindow, PlausibilityJudgesThePart) {
  qzt::B b;
  b.u8(0xFF).u8(0x4F);
  b.u8(0xFF).u8(0x51).u16(41).u16(0).u32(8192).u32(8192).u32(0).u32(0).u32(8192).u32(8192).u32(0).u32(0);
  b.u16(1).u8(7).u8(1).u8(1);
  b.u8(0xFF).u8(0x52).u16(12).u8(0).u8(0).u16(1).u8(0).u8(0).u8(4).u8(4).u8(0).u8(1);
  b.u8(0xFF).u8(0x5C).u16(4).u8(0x40).u8(0x40);
  b.u8(0xFF).u8(0x90).u16(10).u16(0).u32(15).u8(0).u8(1);
  b.u8(0xFF).u8(0x93).u8(0x00);
  b.u8(0xFF).u8(0xD9);
  const Bytes cs = b;
  Bmp whole;
  EXPECT_EQ(QZF_ERR_DECODE, Load(cs, nullptr, whole));
  const Region g{100, 7000, 16, 9};
  LOADFILEOPTION o = Request(0, &g);
  Bmp part;
  ASSERT_EQ(1, Load(cs, &o, part));
  ASSERT_EQ(part.b.Width, 16);
  ASSERT_EQ(part.b.Height, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(Sample(part.b, x, y, 0), 128u);
}

// ---- JP2 files ------------------------------------------------------------------------

// The payload of the first top-level jp2c box.
bool FirstCodestream(const Bytes& file, Bytes& cs) {
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t len = uint64_t(file[at]) << 24 | uint64_t(file[at + 1]) << 16 | uint64_t(file[at + 2]) << 8 | file[at + 3];
    size_t head = 8;
    if (len == 1) {
      if (at + 16 > file.size()) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | file[at + 8 + size_t(i)];
      head = 16;
    } else if (len == 0) {
      len = file.size() - at;
    }
    if (len < head || at + len > file.size()) return false;
    if (std::memcmp(&file[at + 4], "jp2c", 4) == 0) {
      cs.assign(file.begin() + long(at + head), file.begin() + long(at + len));
      return true;
    }
    at += size_t(len);
  }
  return false;
}

// The image's place on the reference grid and its fewest decomposition levels, as
// OpenJPEG reads them from the main header.
struct MainHeader {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, comps = 0, levels = 0;
};
bool ReadMainHeader(const Bytes& cs, MainHeader& out) {
  qzt::TempFile f(".j2k");
  f.Write(cs);
  opj_stream_t* stream = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* image = nullptr;
  bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image);
  if (ok) {
    out = MainHeader{image->x0, image->y0, image->x1, image->y1, image->numcomps, 33};
    opj_codestream_info_v2_t* ci = opj_get_cstr_info(codec);
    ok = ci && ci->m_default_tile_info.tccp_info;
    for (uint32_t c = 0; ok && c < image->numcomps; ++c)
      out.levels = std::min(out.levels, ci->m_default_tile_info.tccp_info[c].numresolutions - 1);
    if (ci) opj_destroy_cstr_info(&ci);
  }
  if (image) opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return ok;
}

bool ListsJpx(const Bytes& file) {
  return file.size() > 64 && std::search(file.begin(), file.begin() + 64, std::begin("jpx "), std::begin("jpx ") + 4) !=
                                 file.begin() + 64;
}

int ReadPart(const std::string& path, LOADFILEOPTION* o, Bmp& out, int order = QZK_ORDER_RGB) {
  jp2t::Handle h;
  return Qz_Jp2Read(h, path.c_str(), &out.b, 0, order, o, nullptr, nullptr, nullptr);
}

// The crop property over one file at each reduction its levels allow (up to 3): the
// codestream's part equals OpenJPEG's reduced decode cropped; the file's part, read from
// the file and from memory, equals the crop of the whole file read at that reduction
// (palette, channel definitions, sYCC and opacity applied to the part as to the whole).
void CheckFileParts(const std::string& path) {
  const Bytes file = qzt::ReadFile(path);
  Bytes cs;
  ASSERT_TRUE(FirstCodestream(file, cs));
  MainHeader hd;
  ASSERT_TRUE(ReadMainHeader(cs, hd));
  const uint32_t W = hd.x1 - hd.x0, H = hd.y1 - hd.y0;
  const std::vector<Region> regions = {
      {W / 4, H / 3, W / 3 + 1, H / 4 + 1}, {W - W / 5, H - H / 6, W, H}, {1, 0, W, H - 1},
      {W / 2, H / 2, 1, 1}, {0, 0, 3, 2}};
  std::vector<uint32_t> code;
  for (uint32_t c = 0; c < std::min(hd.comps, 4u); ++c) code.push_back(c);
  const bool jp2 = !ListsJpx(file);
  for (uint32_t r : {0u, 1u, 3u}) {
    if (r > hd.levels) continue;
    SCOPED_TRACE("reduce " + std::to_string(r));
    OpjImage whole;
    OpjRequest wr;
    wr.reduce = r;
    ASSERT_TRUE(OpjDecode(cs, wr, whole));
    LOADFILEOPTION wo = Request(r);
    Bmp fileWhole;
    if (jp2) {
      ASSERT_EQ(1, ReadPart(path, &wo, fileWhole));
    }
    const Grid grid{hd.x0, hd.y0, hd.x1, hd.y1, r};
    for (const Region& g : regions) {
      const Span sx = PartOf(hd.x0, W, g.x, g.w, r), sy = PartOf(hd.y0, H, g.y, g.h, r);
      if (sx.end <= sx.first || sy.end <= sy.first) continue;
      SCOPED_TRACE("region " + std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.w) + "x" +
                   std::to_string(g.h));
      LOADFILEOPTION o = Request(r, &g);
      Bmp part;
      ASSERT_EQ(1, Load(cs, &o, part));
      ExpectCropOf(*whole.image, part.b, sx.first, sy.first, code, &grid);
      if (!jp2) continue;
      Bmp filePart, memoryPart;
      ASSERT_EQ(1, ReadPart(path, &o, filePart));
      ASSERT_EQ(filePart.b.Width, int(sx.end - sx.first));
      ASSERT_EQ(filePart.b.Height, int(sy.end - sy.first));
      ExpectSameAsCrop(fileWhole.b, filePart.b, sx.first, sy.first, ChannelsOf(filePart.b));
      jp2t::Handle h;
      ASSERT_EQ(1, Qz_Jp2ReadMemory(h, file.data(), file.size(), &memoryPart.b, 0, QZK_ORDER_RGB, &o, nullptr,
                                    nullptr, nullptr));
      ASSERT_EQ(memoryPart.b.BitsPerPixel, filePart.b.BitsPerPixel);
      ExpectSameAsCrop(filePart.b, memoryPart.b, 0, 0, ChannelsOf(filePart.b));
    }
  }
}

class CorpusParts : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusParts, EqualTheCropOfTheWholeAtEachReduction) { CheckFileParts(qzt::Corpus(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Files, CorpusParts,
                         ::testing::Values("conformance/file1.jp2", "conformance/file2.jp2", "conformance/file3.jp2",
                                           "conformance/file4.jp2", "conformance/file5.jp2", "conformance/file6.jp2",
                                           "conformance/file7.jp2", "conformance/file8.jp2", "conformance/file9.jp2",
                                           "valid/is_jpx.jp2", "valid/openJPEG15.jp2", "valid/palettedImage.jp2",
                                           "valid/reference.jp2", "malformed/issue411-ycc420.jp2",
                                           "malformed/issue411-ycc444.jp2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Files of OpenJPEG's JP2 writer: opacity named by a channel definition, subsampled sYCC,
// grey with opacity.
TEST(DecodeWindow, OpenJpegFilesWithOpacityAndSubsampling) {
  using qzt::OpjFileComponent;
  struct Case {
    const char* what;
    std::vector<OpjFileComponent> comps;
    OPJ_COLOR_SPACE space;
  } cases[] = {
      {"colour and opacity", {{8}, {8}, {8}, {8, 1, 1, true}}, OPJ_CLRSPC_SRGB},
      {"sYCC 4:2:0", {{8}, {8, 2, 2}, {8, 2, 2}}, OPJ_CLRSPC_SYCC},
      {"grey and opacity", {{12}, {12, 1, 1, true}}, OPJ_CLRSPC_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = qzt::OpenJpegJp2(c.comps, c.space, 37, 29);
    ASSERT_FALSE(file.empty());
    qzt::TempFile f(".jp2");
    f.Write(file);
    CheckFileParts(f.path());
  }
}

// A component subset of a JP2 file is the components themselves: a palette image's
// indices, not its colours, as the codestream's own subset decode gives them.
TEST(DecodeWindow, Jp2ComponentSubsetSkipsTheHeaderBoxes) {
  const std::string path = qzt::Corpus("valid/palettedImage.jp2");
  Bytes cs;
  ASSERT_TRUE(FirstCodestream(qzt::ReadFile(path), cs));
  const uint32_t zero[1] = {0};
  const Region g{10, 20, 30, 17};
  LOADFILEOPTION o = Request(1, &g);
  o.ComponentCount = 1;
  o.pComponents = zero;
  Bmp indices;
  ASSERT_EQ(1, ReadPart(path, &o, indices));
  EXPECT_EQ(indices.b.BitsPerPixel, 8);
  EXPECT_EQ(indices.b.Order, QZK_ORDER_GRAY);
  OpjImage whole;
  OpjRequest wr;
  wr.reduce = 1;
  ASSERT_TRUE(OpjDecode(cs, wr, whole));
  ExpectCropOf(*whole.image, indices.b, PartOf(0, whole.image->x1, g.x, g.w, 1).first,
               PartOf(0, whole.image->y1, g.y, g.h, 1).first, {0});
}

// A subset of a colour image with a resolution box: the component alone, as grey, with the
// resolution still set.
TEST(DecodeWindow, Jp2ComponentSubsetKeepsTheResolution) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 23, 17, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23 * 3; ++x) src.b.pData[size_t(y) * size_t(src.b.BytesPerLine) + size_t(x)] = uint8_t(x * 7 + y * 29);
  src.b.XResolution = 300;
  src.b.YResolution = 150;
  jp2t::Handle h;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &out, &size, &src.b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  const Bytes file(out, out + size);
  QzK_CallerFree(out, __LINE__, __FILE__);
  const uint32_t green[1] = {1};
  const Region g{4, 3, 9, 8};
  LOADFILEOPTION o = Request(0, &g);
  o.ComponentCount = 1;
  o.pComponents = green;
  Bmp part;
  ASSERT_EQ(1, Qz_Jp2ReadMemory(h, file.data(), file.size(), &part.b, 0, QZK_ORDER_RGB, &o, nullptr, nullptr,
                                nullptr));
  ASSERT_EQ(part.b.BitsPerPixel, 8);
  ASSERT_EQ(part.b.Order, QZK_ORDER_GRAY);
  EXPECT_EQ(part.b.XResolution, 300);
  EXPECT_EQ(part.b.YResolution, 150);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x)
      ASSERT_EQ(Sample(part.b, x, y, 0), Sample(src.b, x + 4, y + 3, 1)) << x << "," << y;
}

// The list, composite and frame reads of a JP2 file give the same part as its plain read.
TEST(DecodeWindow, EveryJp2ReadGivesThePart) {
  for (const char* name : {"conformance/file2.jp2", "conformance/file9.jp2"}) {
    SCOPED_TRACE(name);
    const std::string path = qzt::Corpus(name);
    const Region g{70, 40, 90, 61};
    LOADFILEOPTION o = Request(1, &g);
    Bmp want;
    ASSERT_EQ(1, ReadPart(path, &o, want));
    const int channels = ChannelsOf(want.b);
    jp2t::Handle h;
    HBITMAPLIST list = nullptr;
    ASSERT_EQ(1, Qz_Jp2ReadList(h, path.c_str(), &list, 0, QZK_ORDER_RGB, &o, nullptr, nullptr, nullptr));
    BITMAPHANDLE item{};
    ASSERT_EQ(1, QzK_ListGet(list, 0, &item, sizeof item));
    ExpectSameAsCrop(want.b, item, 0, 0, channels);
    EXPECT_EQ(item.Width, want.b.Width);
    QzK_ListDestroy(list);
    for (bool frames : {false, true}) {
      QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
      unsigned frame = 0;
      ASSERT_EQ(1, frames ? Qz_Jp2ReadFrames(h, path.c_str(), &composite, &frame, 1, 0, QZK_ORDER_RGB, &o,
                                             nullptr, nullptr, nullptr)
                          : Qz_Jp2ReadComposite(h, path.c_str(), &composite, 0, QZK_ORDER_RGB, &o, nullptr,
                                                nullptr, nullptr));
      ASSERT_EQ(composite.uLayerCount, 1u);
      EXPECT_EQ(composite.pLayers[0].Image.Width, want.b.Width);
      EXPECT_EQ(composite.pLayers[0].Image.Height, want.b.Height);
      ExpectSameAsCrop(want.b, composite.pLayers[0].Image, 0, 0, channels);
      QZ_JP2_JPXLAYER& layer = composite.pLayers[0];
      for (BITMAPHANDLE* b : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity})
        if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
      ASSERT_EQ(1, Qz_Jp2FreeComposite(h, &composite));
    }
  }
}

// This thread's own reduction makes a part as well: converted at its own size, not padded to
// the header's, the same as the request's reduction gives.
TEST(DecodeWindow, TheThreadsReductionConvertsAPart) {
  for (const char* name : {"conformance/file2.jp2", "conformance/file9.jp2"}) {
    SCOPED_TRACE(name);
    const std::string path = qzt::Corpus(name);
    LOADFILEOPTION o = Request(1);
    Bmp want, got;
    ASSERT_EQ(1, ReadPart(path, &o, want));
    ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 1, 0));
    const int st = ReadPart(path, nullptr, got);
    ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
    ASSERT_EQ(1, st);
    ASSERT_EQ(got.b.Width, want.b.Width);
    ASSERT_EQ(got.b.Height, want.b.Height);
    ExpectSameAsCrop(want.b, got.b, 0, 0, ChannelsOf(want.b));
  }
}

// The filter's load delivers the rows of the part the load options ask for, on its
// direct path (a plain codestream) and its general one (a palette).
TEST(DecodeWindow, FilterLoadDeliversThePart) {
  struct Rows {
    size_t line = 0;
    std::vector<Bytes> rows;
    static int Take(FILEINFO*, BITMAPHANDLE*, unsigned char* p, unsigned, int, int, void* user) {
      auto* self = static_cast<Rows*>(user);
      self->rows.emplace_back(p, p + self->line);
      return 1;
    }
  };
  for (const char* name : {"conformance/file1.jp2", "valid/palettedImage.jp2"}) {
    SCOPED_TRACE(name);
    const std::string path = qzt::Corpus(name);
    const Region g{33, 17, 40, 21};
    LOADFILEOPTION o = Request(1, &g);
    Bmp want;
    ASSERT_EQ(1, ReadPart(path, &o, want, QZK_ORDER_BGR));
    Rows got;
    got.line = size_t(want.b.Width) * size_t(want.b.BitsPerPixel) / 8;
    BITMAPHANDLE target{};
    target.uStructSize = sizeof target;
    QZ_FILTER_LOAD rec{path.c_str(), &target, &Rows::Take, &got, nullptr, &o};
    ASSERT_EQ(1, fltLoad(&rec));
    if (target.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&target);
    ASSERT_EQ(got.rows.size(), size_t(want.b.Height));
    const size_t used = size_t(want.b.Width) * size_t(want.b.BitsPerPixel) / 8;
    for (int y = 0; y < want.b.Height; ++y) {
      ASSERT_GE(got.rows[size_t(y)].size(), used);
      ASSERT_EQ(0, std::memcmp(got.rows[size_t(y)].data(), want.b.pData + size_t(y) * size_t(want.b.BytesPerLine), used))
          << "row " << y;
    }
  }
}

}  // namespace
