// The codestream description: what a decode request may ask of each codestream of a file.
// Expected values come from the parameters OpenJPEG encoded with, OpenJPEG's own decode at
// each reduction, glymur's reading of the test data and hand-built headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openjpeg.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jp2read_support.h"
#include "support.h"
#include "tool_run.h"

namespace {

using jp2t::Handle;
using jp2t::Piece;
using qzt::B;
using qzt::Bytes;
using qzt::TempFile;

// A description record released when it goes.
struct Described {
  // Zeroed so that a record no call has filled reads as empty: the tests of refused headers expect
  // a width of 0 and a null level array here.
  QZ_JP2_CODESTREAMINFO i{};
  HJP2FILEFORMAT h;
  // The size goes in before any call, because the library checks it: CallsAndRecords sets it four
  // bytes short and gets QZ_ERR_STRUCT_SIZE. The handle is kept for the release, so a Described
  // must be declared after its Handle and be destroyed before it.
  explicit Described(HJP2FILEFORMAT handle) : h(handle) { i.uStructSize = sizeof i; }
  // Runs after failed calls too, and ignores the status, so a test can leave by an ASSERT without
  // leaking the level array.
  ~Described() { Qz_Jp2FreeCodestreamInfo(h, &i); }
  QZ_JP2_CODESTREAMINFO* operator->() { return &i; }
};

// Returns the library's status untouched, 1 for success or an error code, so that callers compare
// it directly.
int DescribeMemory(HJP2FILEFORMAT h, const Bytes& file, uint32_t index, Described& d) {
  return Qz_Jp2GetCodestreamInfoMemory(h, file.data(), file.size(), index, &d.i);
}

// Wraps a codestream in a one-codestream JP2. The box header's size and component count need not
// match the codestream: the damaged-header cases keep the 16 x 16 default around a 64 x 48 SIZ,
// and a 300-component codestream goes under a 3-component header. The description must follow the
// codestream.
Bytes Jp2With(const Bytes& codestream, uint32_t w = 16, uint32_t h = 16, uint16_t nc = 1) {
  return jp2t::Jp2({jp2t::Jp2hFor(w, h, nc, 8), qzt::Box("jp2c", codestream)});
}

// ---- codestreams OpenJPEG encodes --------------------------------------------------------

struct Coding {
  uint32_t w, h;            // the image at full resolution
  uint32_t x0, y0;          // its offset
  uint32_t tile, tx0, ty0;  // tile size (0: one tile) and offset
  // Counts resolutions, not decompositions: 6 here means 5 levels, and 1 means none.
  int resolutions;
  int layers;
  OPJ_PROG_ORDER progression;
  uint32_t components;
  bool tlm;
};

// Swallows OpenJPEG's messages, since one reduction per case is meant to be refused and would
// otherwise clutter the test output.
void Quiet(const char*, void*) {}

// The codestream OpenJPEG writes for a pattern image coded so; empty when it fails.
Bytes OpenJpegCodestream(const Coding& c) {
  std::vector<opj_image_cmptparm_t> parms(c.components);
  for (opj_image_cmptparm_t& p : parms) {
    p = opj_image_cmptparm_t{};
    // No subsampling, so each component has the size of the image.
    p.dx = p.dy = 1;
    p.w = c.w;
    p.h = c.h;
    p.x0 = c.x0;
    p.y0 = c.y0;
    p.prec = 8;
  }
  opj_image_t* im = opj_image_create(c.components, parms.data(),
                                     c.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!im) return {};
  // opj_image_create leaves the image area to the caller. The far corner is exclusive and includes
  // the offset: 203 wide at x0 = 13 ends at 216.
  im->x0 = c.x0;
  im->y0 = c.y0;
  im->x1 = c.x0 + c.w;
  im->y1 = c.y0 + c.h;
  // A slope that differs by component plus 3 for each row, cut to 8 bits to fit prec. At width
  // 300, sample 301 of component 0 is 301 * 7 + 1 * 3 = 2110, stored as 62.
  for (uint32_t k = 0; k < c.components; ++k)
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
      im->comps[k].data[i] = int32_t((i * (7 + k) + i / c.w * 3) & 255);
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = c.resolutions;
  cp.prog_order = c.progression;
  cp.image_offset_x0 = int(c.x0);
  cp.image_offset_y0 = int(c.y0);
  // With tile 0 the encoder's default stays, one tile over the whole image.
  if (c.tile) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = cp.cp_tdy = int(c.tile);
    cp.cp_tx0 = int(c.tx0);
    cp.cp_ty0 = int(c.ty0);
  }
  cp.tcp_numlayers = c.layers;
  cp.cp_disto_alloc = 1;
  // Compression ratios fall from layer to layer and end at 0, which OpenJPEG takes as lossless:
  // three layers get 40, 20, 0, and a single layer gets 0.
  for (int l = 0; l < c.layers; ++l) cp.tcp_rates[l] = float((c.layers - 1 - l) * 20);
  TempFile f(".j2k");
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_stream_t* s = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_FALSE);
  // From here on ok carries the first failure past the remaining steps, so that the clean-up below
  // runs on each path.
  bool ok = s && opj_setup_encoder(codec, &cp, im);
  if (ok && c.tlm) {
    // The option list ends with a null pointer. OpenJPEG accepts extra options only between
    // opj_setup_encoder and opj_start_compress, hence the place of this block.
    const char* options[] = {"TLM=YES", nullptr};
    ok = opj_encoder_set_extra_options(codec, options);
  }
  ok = ok && opj_start_compress(codec, im, s) && opj_encode(codec, s) && opj_end_compress(codec, s);
  // Destroying the stream closes the file and flushes what is still buffered, so it must come
  // before f.Read() below or the codestream could be read short.
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok ? f.Read() : Bytes();
}

// What OpenJPEG's decode of the codestream at reduction r gives: the size of its first
// component, and its tile grid; ok false when it refuses the reduction.
struct OpjReduced {
  // Stays false unless the header, the decode area and the decode itself succeed; the sizes count
  // only when it is true.
  bool ok = false;
  uint32_t w = 0, h = 0, across = 0, down = 0;
};

OpjReduced OpenJpegDecode(const std::string& path, uint32_t r) {
  OpjReduced out;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  // The number of highest resolutions to drop: 1 halves the image. Asking for more than the
  // codestream has makes OpenJPEG fail, which the caller relies on for its last step.
  p.cp_reduce = r;
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_image_t* im = nullptr;
  // As opj_decompress does: without a decode area the reduced size of an image at an odd
  // offset comes out a sample too large.
  if (s && opj_setup_decoder(codec, &p) && opj_read_header(s, codec, &im) &&
      opj_set_decode_area(codec, im, 0, 0, 0, 0)) {
    // The grid is taken from the header, where tw and th are counts of tiles, not tile sizes. The
    // info is a separate allocation with its own release.
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
    if (info) {
      out.across = info->tw;
      out.down = info->th;
      opj_destroy_cstr_info(&info);
    }
    out.ok = opj_decode(codec, s, im) && opj_end_decompress(codec, s);
    // The component's size is read only after a successful decode, as its reduced width and height
    // are what the test compares.
    if (out.ok) {
      out.w = im->comps[0].w;
      out.h = im->comps[0].h;
    }
  }
  // The image may exist even if a later step failed, so it is released on its own check and not on
  // ok.
  if (im) opj_image_destroy(im);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  return out;
}

// Indexed by the OPJ_PROG_ORDER value, so the order must follow that enum, LRCP = 0 to CPRL = 4.
const char* kProgressionNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

TEST(DescribeCodestream, OpenJpegFilesAsTheyWereCoded) {
  // The fourth case checks the rounding. Its image spans 13 to 216 across, so at reduction 1 the
  // width is ceil(216 / 2) - ceil(13 / 2) = 108 - 7 = 101, not the 102 that halving 203 and
  // rounding up gives. Its tiles start at 5, so ceil((216 - 5) / 64) = 4 lie across.
  const Coding cases[] = {
      // w, h, x0, y0, tile, tx0, ty0, resolutions, layers, progression, components, tlm
      {300, 200, 0, 0, 0, 0, 0, 6, 1, OPJ_LRCP, 1, false},
      {300, 200, 0, 0, 64, 0, 0, 4, 3, OPJ_RLCP, 3, true},
      {257, 129, 0, 0, 100, 0, 0, 1, 2, OPJ_RPCL, 1, false},  // no decomposition at all
      {203, 117, 13, 7, 64, 5, 3, 5, 2, OPJ_PCRL, 3, false},  // odd offsets round up
      {96, 80, 0, 0, 32, 0, 0, 3, 4, OPJ_CPRL, 1, true},
  };
  for (const Coding& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " tile " +
                 std::to_string(c.tile) + " " + kProgressionNames[c.progression]);
    const Bytes cs = OpenJpegCodestream(c);
    ASSERT_FALSE(cs.empty());
    // The bare codestream is for OpenJPEG, the same bytes inside a JP2 for the library, so both
    // describe identical data.
    TempFile raw(".j2k"), file(".jp2");
    raw.Write(cs);
    file.Write(Jp2With(cs, c.w, c.h, uint16_t(c.components)));
    Handle h;
    Described d(h);
    ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, file.c(), 0, &d.i), 1);
    const uint32_t levels = uint32_t(c.resolutions - 1);
    // An untiled image has one tile reaching from the tile origin, 0 here, to the image's far
    // edge, so its size includes the image offset.
    const uint32_t tw = c.tile ? c.tile : c.x0 + c.w, th = c.tile ? c.tile : c.y0 + c.h;
    EXPECT_EQ(d->uWidth, c.w);
    EXPECT_EQ(d->uHeight, c.h);
    EXPECT_EQ(d->uX0, c.x0);
    EXPECT_EQ(d->uY0, c.y0);
    EXPECT_EQ(d->uComponentCount, c.components);
    EXPECT_EQ(d->uTileWidth, tw);
    EXPECT_EQ(d->uTileHeight, th);
    EXPECT_EQ(d->uTileX0, c.tx0);
    EXPECT_EQ(d->uTileY0, c.ty0);
    EXPECT_EQ(d->uLevels, levels);
    EXPECT_EQ(d->uMaxLevels, levels);
    // The per-component array is absent when the components agree; uLevels and uMaxLevels are then
    // equal.
    EXPECT_EQ(d->pComponentLevels, nullptr);
    EXPECT_EQ(d->uLayers, uint32_t(c.layers));
    EXPECT_EQ(d->uProgression, uint32_t(c.progression));
    EXPECT_EQ(d->uFlags, c.tlm ? QZ_JP2_CSI_TILE_LENGTHS : 0u);
    // The grid and every reduced size as OpenJPEG decodes them; one more step it refuses.
    for (uint32_t r = 0; r <= levels + 1; ++r) {
      SCOPED_TRACE("reduction " + std::to_string(r));
      const OpjReduced o = OpenJpegDecode(raw.path(), r);
      // The step past the last level must fail in OpenJPEG and read 0 in the record, so a caller
      // can find the end of the sizes by the zero.
      if (r > levels) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(d->uReducedWidth[r], 0u);
        continue;
      }
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(d->uTilesAcross, o.across);
      EXPECT_EQ(d->uTilesDown, o.down);
      EXPECT_EQ(d->uTileCount, o.across * o.down);
      EXPECT_EQ(d->uReducedWidth[r], o.w);
      EXPECT_EQ(d->uReducedHeight[r], o.h);
    }
  }
}

// ---- hand-built headers --------------------------------------------------------------------

Bytes Segment(uint16_t marker, const Bytes& body) {
  // The length field counts its own two bytes but not the marker: a two-byte body gives a length
  // of 4.
  return B().u16(marker).u16(uint32_t(body.size() + 2)).raw(body);
}

// SIZ of an image at (x0, y0) to (x1, y1), tiles of tw x th at (tx0, ty0), `nc` 8-bit
// components.
Bytes Siz(uint32_t x1, uint32_t y1, uint32_t x0, uint32_t y0, uint32_t tw, uint32_t th,
          uint32_t tx0, uint32_t ty0, uint16_t nc) {
  B b;
  b.u16(0).u32(x1).u32(y1).u32(x0).u32(y0).u32(tw).u32(th).u32(tx0).u32(ty0).u16(nc);
  // Three bytes per component: the precision less one, so 7 is 8 bits unsigned, then the
  // horizontal and vertical sampling steps. With nc = 0 the segment is well formed but has no
  // components, which a refusal case uses.
  for (uint16_t c = 0; c < nc; ++c) b.u8(7).u8(1).u8(1);
  return Segment(0xFF51, b);
}
// The header most cases share: 64 x 48 in 32 x 32 tiles makes a grid of 2 by 2, so the valid tile
// indices are 0 to 3.
Bytes Siz(uint16_t nc = 3) { return Siz(64, 48, 0, 0, 32, 32, 0, 0, nc); }

// COD: no precinct sizes unless `precincts`, 64 x 64 code-blocks, 5/3.
Bytes Cod(uint8_t levels, uint16_t layers = 1, uint8_t progression = 0, bool precincts = false) {
  B b;
  // Code-block exponents are stored less two, so 4 means 2^6 = 64. The final 1 picks the 5/3
  // transform. Values are not checked, so that tests can pass 33 levels, no layers or progression
  // 5.
  b.u8(precincts ? 1 : 0).u8(progression).u16(layers).u8(0).u8(levels).u8(4).u8(4).u8(0).u8(1);
  // One byte per resolution, which is one more than the levels: 3 levels need 4 bytes. The first
  // byte of the body announces them.
  if (precincts)
    for (int r = 0; r <= levels; ++r) b.u8(0xFF);
  return Segment(0xFF52, b);
}
Bytes Coc(uint16_t component, uint8_t levels, bool wide = false) {
  B b;
  // The index takes two bytes once the image has 257 or more components. The caller must set
  // `wide` to match its SIZ, because the field's width is not marked in the segment.
  if (wide) b.u16(component);
  else b.u8(component);
  b.u8(0).u8(levels).u8(4).u8(4).u8(0).u8(1);
  return Segment(0xFF53, b);
}
// The same two bytes serve whatever level count the COD gives, since these codestreams are
// described and not decoded.
Bytes Qcd() { return Segment(0xFF5C, B().u8(0x40).u8(0x40)); }
// The length comes to n + 4 and has 16 bits, so n may be at most 65531. A longer header needs
// several comments, as LongHeader has.
Bytes Com(size_t n) { return Segment(0xFF64, B().u16(1).fill(n, 'c')); }
// A tile-part of tile `tile` whose header holds `header`, then a few bytes of data.
Bytes TilePart(uint16_t tile, const Bytes& header) {
  const Bytes data = B().u8(0x80).u8(0x80);
  // Psot covers the tile-part from its SOT marker to the end of its data: 12 bytes of SOT, the
  // header, 2 of SOD and 2 of data. An empty header gives 16, one holding a plain 14-byte COD
  // gives 30.
  const uint32_t psot = uint32_t(12 + header.size() + 2 + data.size());
  return B().u16(0xFF90).u16(10).u16(tile).u32(psot).u8(0).u8(1).raw(header).u16(0xFF93).raw(data);
}

// Joins the segments in the order given and checks nothing, so a test can misplace, repeat or omit
// one. By default an empty tile-part of tile 0 follows, which ends the main header.
Bytes Codestream(const std::vector<Bytes>& main, const Bytes& tilePart = TilePart(0, {})) {
  B b;
  b.u16(0xFF4F);
  for (const Bytes& m : main) b.raw(m);
  return b.raw(tilePart).u16(0xFFD9);
}

TEST(DescribeCodestream, LevelsOfComponentsAndOfTheFirstTilePart) {
  struct Case {
    const char* what;
    Bytes codestream;
    uint16_t components;
    // Left empty for the 300-component case, where the loop below builds the list.
    std::vector<uint32_t> levels;  // by component
    uint32_t flags;
  };
  std::vector<Bytes> wideMain = {Siz(300), Cod(5), Coc(299, 2, true), Qcd()};
  // The rules these cases fix: a main-header COC beats the COD wherever it stands, so Coc(2, 1),
  // Cod(4), Coc(0, 6) gives 6, 4, 1. The first tile-part can lower a component's count but not
  // raise it: main counts of 5, 6, 5 under a tile COD of 2 become 2, 2, 2, while 3 under a tile
  // COD of 6 stays 3. The tile-coding flag is set in both. In the last case Psot is 16, leaving 4
  // bytes for an 11-byte COC, so that segment is ignored and no flag is set.
  const Case cases[] = {
      {"COD alone", Codestream({Siz(), Cod(4, 3, 2), Qcd()}), 3, {4, 4, 4}, 0},
      {"COC before or after COD", Codestream({Siz(), Coc(2, 1), Cod(4), Coc(0, 6), Qcd()}), 3,
       {6, 4, 1}, 0},
      {"precinct sizes", Codestream({Siz(), Cod(3, 1, 0, true), Qcd()}), 3, {3, 3, 3}, 0},
      {"two-byte component index", Codestream(wideMain), 300, {}, 0},
      {"tile-part COD lowers every component",
       Codestream({Siz(), Cod(5), Coc(1, 6), Qcd()}, TilePart(0, Cod(2))), 3, {2, 2, 2},
       QZ_JP2_CSI_TILE_CODING},
      {"tile-part COC lowers one", Codestream({Siz(), Cod(5), Qcd()}, TilePart(0, Coc(1, 3))), 3,
       {5, 3, 5}, QZ_JP2_CSI_TILE_CODING},
      {"tile-part giving more levels changes nothing",
       Codestream({Siz(), Cod(3), Qcd()}, TilePart(3, Cod(6))), 3, {3, 3, 3},
       QZ_JP2_CSI_TILE_CODING},
      {"POC and TLM", Codestream({Siz(), Cod(2), Qcd(), Segment(0xFF55, B().u8(0).u8(0x40)),
                                  Segment(0xFF5F, B().u8(0).u8(0).u16(1).u8(3).u8(3).u8(1))}),
       3, {2, 2, 2}, QZ_JP2_CSI_TILE_LENGTHS | QZ_JP2_CSI_POC},
      {"POC in the first tile-part",
       Codestream({Siz(), Cod(2), Qcd()},
                  TilePart(0, Segment(0xFF5F, B().u8(0).u8(0).u16(1).u8(3).u8(3).u8(1)))),
       3, {2, 2, 2}, QZ_JP2_CSI_POC},
      // A damaged first tile-part is that tile's fault: the main header still describes.
      {"tile index past the grid", Codestream({Siz(), Cod(4), Qcd()}, TilePart(4, Cod(1))), 3,
       {4, 4, 4}, 0},
      {"tile-part segment past its end",
       Codestream({Siz(), Cod(4), Qcd()}, B().u16(0xFF90).u16(10).u16(0).u32(16).u8(0).u8(1)
                                              .raw(Coc(0, 1))),
       3, {4, 4, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h;
    Described d(h);
    ASSERT_EQ(DescribeMemory(h, Jp2With(c.codestream, 64, 48, 3), 0, d), 1);
    EXPECT_EQ(d->uComponentCount, c.components);
    EXPECT_EQ(d->uFlags, c.flags);
    std::vector<uint32_t> want = c.levels;
    if (want.empty()) {  // 300 components of 5 levels but the last, of 2
      want.assign(300, 5);
      want[299] = 2;
    }
    // Starts above any count in the table, so the first component replaces it.
    uint32_t lo = 99, hi = 0;
    for (uint32_t v : want) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_EQ(d->uLevels, lo);
    EXPECT_EQ(d->uMaxLevels, hi);
    // The array is given only if the components differ, and then has one entry for each component
    // in index order.
    if (lo == hi) {
      EXPECT_EQ(d->pComponentLevels, nullptr);
    } else {
      ASSERT_NE(d->pComponentLevels, nullptr);
      EXPECT_EQ(std::vector<uint32_t>(d->pComponentLevels, d->pComponentLevels + want.size()),
                want);
    }
    // Sizes stop at the smallest level count.
    EXPECT_EQ(d->uReducedWidth[lo], uint32_t(std::ceil(64.0 / (1 << lo))));
    // Plain division holds because this image starts at 0, 0: with 4 levels the last size is 64 /
    // 16 by 48 / 16, 4 x 3.
    EXPECT_EQ(d->uReducedHeight[lo], uint32_t(std::ceil(48.0 / (1 << lo))));
    // At the highest level count there is no next entry to read.
    if (lo < QZ_JP2_MAX_LEVELS) {
      EXPECT_EQ(d->uReducedWidth[lo + 1], 0u);
    }
  }
}

TEST(DescribeCodestream, DamagedHeadersAreRefused) {
  const Bytes cod = Cod(3), qcd = Qcd();
  Bytes lsiz = Siz(2);
  // Byte 3 is the low byte of Lsiz, after the two marker bytes. 44 becomes 41, the length for one
  // component, and the resize drops that component's three bytes, while Csiz still says 2.
  lsiz[3] = uint8_t(lsiz[3] - 3);  // Lsiz for one component fewer
  lsiz.resize(lsiz.size() - 3);
  Bytes deep = Siz(1);
  // The components start at byte 40, after marker, length and 36 fixed bytes. Byte 40 is the first
  // one's precision less one, byte 41 its horizontal step.
  deep[40] = 38;  // 39 bits
  Bytes noDx = Siz(1);
  noDx[41] = 0;
  const Bytes siz = Siz();
  struct Case {
    const char* what;
    Bytes codestream;
    int status;
  };
  // QZF_ERR_FORMAT is for data that does not begin with SOC and then SIZ; a start that is right
  // but cut short, even after SOC alone, is QZF_ERR_DECODE like the later faults. Several cases
  // sit just past a limit: a first tile covering 0 to 8 misses an image starting at 9, 65536 tiles
  // are one too many for a 16-bit tile index count of 65535, component 3 does not exist among 0 to
  // 2, and a segment length of 1 cannot cover its own two bytes.
  const Case cases[] = {
      {"no SOC", B().u16(0xFF51).raw(Codestream({Siz(), cod, qcd})), QZF_ERR_FORMAT},
      {"SOC without SIZ", Codestream({cod, Siz(), qcd}), QZF_ERR_FORMAT},
      {"Lsiz disagrees with Csiz", Codestream({lsiz, cod, qcd}), QZF_ERR_DECODE},
      {"no components", Codestream({Siz(0), cod, qcd}), QZF_ERR_DECODE},
      {"39-bit component", Codestream({deep, cod, qcd}), QZF_ERR_DECODE},
      {"zero subsampling", Codestream({noDx, cod, qcd}), QZF_ERR_DECODE},
      {"empty image", Codestream({Siz(10, 10, 10, 0, 8, 8, 0, 0, 1), cod, qcd}), QZF_ERR_DECODE},
      {"zero tile", Codestream({Siz(10, 10, 0, 0, 0, 8, 0, 0, 1), cod, qcd}), QZF_ERR_DECODE},
      {"tile offset past the image offset",
       Codestream({Siz(10, 10, 2, 2, 8, 8, 3, 0, 1), cod, qcd}), QZF_ERR_DECODE},
      {"first tile misses the image", Codestream({Siz(20, 10, 9, 0, 8, 8, 0, 0, 1), cod, qcd}),
       QZF_ERR_DECODE},
      {"65536 tiles", Codestream({Siz(65536, 1, 0, 0, 1, 1, 0, 0, 1), cod, qcd}), QZF_ERR_DECODE},
      {"no COD", Codestream({Siz(), qcd}), QZF_ERR_DECODE},
      {"33 levels", Codestream({Siz(), Cod(33), qcd}), QZF_ERR_DECODE},
      {"no layers", Codestream({Siz(), Cod(3, 0), qcd}), QZF_ERR_DECODE},
      {"progression 5", Codestream({Siz(), Cod(3, 1, 5), qcd}), QZF_ERR_DECODE},
      {"precinct sizes cut", Codestream({Siz(), Segment(0xFF52, B().u8(1).u8(0).u16(1).u8(0)
                                                         .u8(3).u8(4).u8(4).u8(0).u8(1).u8(0xFF)),
                                         qcd}),
       QZF_ERR_DECODE},
      {"COC of a component the image lacks", Codestream({Siz(), cod, Coc(3, 1), qcd}),
       QZF_ERR_DECODE},
      {"COC without its transform", Codestream({Siz(), cod, Segment(0xFF53, B().u8(0).u8(0).u8(1)
                                                                 .u8(4).u8(4).u8(0)), qcd}),
       QZF_ERR_DECODE},
      {"segment length 1", Codestream({Siz(), cod, B().u16(0xFF64).u16(1), qcd}),
       QZF_ERR_DECODE},
      {"bytes that are no marker", Codestream({Siz(), cod, B().u16(0x1234), qcd}),
       QZF_ERR_DECODE},
      {"second SIZ", Codestream({Siz(), cod, Siz(), qcd}), QZF_ERR_DECODE},
      {"main header ends without a tile", B().u16(0xFF4F).raw(Siz()).raw(cod).raw(qcd).u16(0xFFD9),
       QZF_ERR_DECODE},
      {"cut inside SIZ", B().u16(0xFF4F).raw(Bytes(siz.begin(), siz.begin() + 20)),
       QZF_ERR_DECODE},
      {"cut inside a segment", B().u16(0xFF4F).raw(Siz()).raw(cod).u16(0xFF64).u16(40).u8(0),
       QZF_ERR_DECODE},
      {"two bytes", B().u16(0xFF4F), QZF_ERR_DECODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h;
    Described d(h);
    EXPECT_EQ(DescribeMemory(h, Jp2With(c.codestream), 0, d), c.status);
    // A refusal must leave nothing behind: neither an array to release nor fields from the part of
    // the header that was still readable.
    EXPECT_EQ(d->pComponentLevels, nullptr);
    EXPECT_EQ(d->uWidth, 0u);
  }
}

// ---- where the codestreams lie ---------------------------------------------------------------

// A main header longer than the first read: a comment of `pad` bytes before COD.
Bytes LongHeader(size_t pad) {
  // The padding goes in twice, so a pad of 60000 puts the COD more than 120000 bytes in. A reader
  // that stops early finds the size in SIZ but no levels, layers or progression.
  return Codestream({Siz(1000, 700, 0, 0, 256, 256, 0, 0, 1), Com(pad), Com(pad), Cod(4, 2, 3),
                     Qcd()});
}

// Checks fields from both ends of LongHeader. 1000 / 256 and 700 / 256 round up to 4 and 3 tiles;
// at reduction 4, 1000 / 16 = 62.5 and 700 / 16 = 43.75 round up to 63 and 44.
void ExpectLong(const Described& d) {
  EXPECT_EQ(d.i.uWidth, 1000u);
  EXPECT_EQ(d.i.uTilesAcross, 4u);
  EXPECT_EQ(d.i.uTilesDown, 3u);
  EXPECT_EQ(d.i.uLevels, 4u);
  EXPECT_EQ(d.i.uLayers, 2u);
  EXPECT_EQ(d.i.uProgression, uint32_t(QZ_JP2_PROGRESSION_PCRL));
  EXPECT_EQ(d.i.uReducedWidth[4], 63u);
  EXPECT_EQ(d.i.uReducedHeight[4], 44u);
}

Bytes JpxHead() { return jp2t::Head("jpx ", {"jpx ", "jp2 "}); }

TEST(DescribeCodestream, CodestreamsInBoxesFragmentsAndOtherFiles) {
  const Bytes first = LongHeader(60000), second = Codestream({Siz(), Cod(2, 5, 4), Qcd()});
  // JPX: a codestream box, a fragment table over this file in pieces stored last first,
  // and one over another file named relative to this one.
  TempFile other(".bin");
  // Seven filler bytes come first, so a reader that ignores the fragment's offset of 7 does not
  // land on the codestream.
  const Bytes otherBytes = B().fill(7, 0xEE).raw(second);
  other.Write(otherBytes);
  // Keeps the bare file name, which can be found only by resolving it against the directory of the
  // JPX file.
  const std::string otherName = other.path().substr(other.path().rfind('/') + 1);
  const Bytes dtbl = jp2t::Dtbl({otherName});
  B file;
  file.raw(JpxHead()).raw(jp2t::Jp2hFor(64, 48, 3, 8)).raw(dtbl).box("jp2c", second);
  // The fragmented copy of `first`: its pieces in a free box after the table, the second
  // half first; then the other file's codestream, of which only the first's header is read.
  const size_t half = first.size() / 2;
  // Offsets in the table are absolute, so the data's place must be known before the table is
  // written: 8 bytes of ftbl header, an flst of 8 + 2 + 3 * 14 bytes, then 8 of free box header,
  // 68 in all. Each fragment takes 14 bytes: offset 8, length 4, data reference 2.
  const uint64_t piecesAt = file.bytes().size() + 8 + (8 + 2 + 3 * 14) + 8;
  // Listed in reading order, not in storage order: the first half lies behind the second in the
  // free box. Reference 0 is this file and 1 the first entry of the data reference table.
  const std::vector<Piece> pieces = {{piecesAt + (first.size() - half), uint32_t(half), 0},
                                     {piecesAt, uint32_t(first.size() - half), 0},
                                     {7, uint32_t(second.size()), 1}};
  file.box("ftbl", jp2t::Flst(pieces));
  file.box("free", B().raw(Bytes(first.begin() + long(half), first.end()))
                       .raw(Bytes(first.begin(), first.begin() + long(half))));
  // Guards the hand-computed offset: if the box layout changes, this fails here instead of as a
  // puzzling decode error below.
  ASSERT_EQ(file.bytes().size(), piecesAt + first.size());
  file.box("ftbl", jp2t::Flst({{7, uint32_t(second.size()), 1}}));
  TempFile jpx(".jpx");
  jpx.Write(file);

  Handle h;
  jp2t::Info info(h);
  ASSERT_EQ(Qz_Jp2GetFileInfo(h, jpx.c(), &info.i), 1);
  ASSERT_EQ(info->Codestreams.uCount, 3u);
  // Codestreams 0 and 2 are the same bytes, one in a box and one in the other file, so both must
  // give the same description.
  for (uint32_t k : {0u, 2u}) {
    SCOPED_TRACE(k);
    Described d(h);
    ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, jpx.c(), k, &d.i), 1);
    EXPECT_EQ(d->uWidth, 64u);
    EXPECT_EQ(d->uLayers, 5u);
    EXPECT_EQ(d->uProgression, uint32_t(QZ_JP2_PROGRESSION_CPRL));
  }
  Described d(h);
  ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, jpx.c(), 1, &d.i), 1);
  ExpectLong(d);
  // Three codestreams have indices 0 to 2, so 3 is the first one refused.
  Described past(h);
  EXPECT_EQ(Qz_Jp2GetCodestreamInfo(h, jpx.c(), 3, &past.i), QZ_ERR_BAD_PARAMETER);

  // A long header in a codestream box, from a file and from memory.
  const Bytes jp2 = Jp2With(LongHeader(40000));
  TempFile plain(".jp2");
  plain.Write(jp2);
  Described fromFile(h), fromMemory(h);
  ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, plain.c(), 0, &fromFile.i), 1);
  ExpectLong(fromFile);
  ASSERT_EQ(DescribeMemory(h, jp2, 0, fromMemory), 1);
  ExpectLong(fromMemory);
}

TEST(DescribeCodestream, FragmentsThatCannotBeReached) {
  const Bytes cs = Codestream({Siz(), Cod(2), Qcd()});
  struct Case {
    const char* what;
    Bytes boxes;
    int status;
  };
  // The status tells the causes apart: offsets or references that lead nowhere are invalid data, a
  // referenced file that is absent fails to open, and a table box with no list inside fails to
  // read. A list of zero fragments is invalid data, not an empty codestream. References count only
  // if the data reference table comes before the fragment table.
  const Case cases[] = {
      {"past the end of the file",
       qzt::Box("ftbl", jp2t::Flst({{100000, uint32_t(cs.size()), 0}})), QZ_ERR_INVALID_DATA},
      {"a data reference the file lacks", qzt::Box("ftbl", jp2t::Flst({{0, 10, 1}})),
       QZ_ERR_INVALID_DATA},
      {"a data reference after the table",
       B().raw(qzt::Box("ftbl", jp2t::Flst({{0, 10, 1}}))).raw(jp2t::Dtbl({"/nonexistent"})),
       QZ_ERR_INVALID_DATA},
      {"a missing file", B().raw(jp2t::Dtbl({"/nonexistent/qzjp2"}))
                             .raw(qzt::Box("ftbl", jp2t::Flst({{0, 10, 1}}))),
       QZ_ERR_OPEN_FAILED},
      {"no fragments", qzt::Box("ftbl", jp2t::Flst({})), QZ_ERR_INVALID_DATA},
      {"an empty table", qzt::Box("ftbl", {}), QZ_ERR_READ_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h;
    Described d(h);
    const Bytes file = B().raw(JpxHead()).raw(jp2t::Jp2hFor(64, 48, 3, 8)).raw(c.boxes);
    EXPECT_EQ(DescribeMemory(h, file, 0, d), c.status);
  }
}

TEST(DescribeCodestream, CallsAndRecords) {
  // A capture resolution of 1/1 both ways, put in so that the last check of this test has exactly
  // one resolution box to find.
  const Bytes res = qzt::Box("res ", qzt::Box("resc", B().u16(1).u16(1).u16(1).u16(1).u8(0).u8(0)));
  const Bytes jp2 = jp2t::Jp2({jp2t::Jp2h({jp2t::Ihdr(64, 48, 3, 7), jp2t::ColrEnum(16), res}),
                               qzt::Box("jp2c", Codestream({Siz(), Cod(2), Qcd()}))});
  Handle h;
  Described d(h);
  EXPECT_EQ(DescribeMemory(nullptr, jp2, 0, d), QZ_ERR_BAD_HANDLE);
  EXPECT_EQ(Qz_Jp2GetCodestreamInfoMemory(h, jp2.data(), jp2.size(), 0, nullptr),
            QZ_ERR_NULL_POINTER);
  // The wrong size must be put right before the next call, or the statuses expected below would be
  // hidden by QZ_ERR_STRUCT_SIZE.
  d.i.uStructSize = sizeof d.i - 4;
  EXPECT_EQ(DescribeMemory(h, jp2, 0, d), QZ_ERR_STRUCT_SIZE);
  d.i.uStructSize = sizeof d.i;
  EXPECT_EQ(Qz_Jp2GetCodestreamInfo(h, "/nonexistent/file.jp2", 0, &d.i), QZ_ERR_OPEN_FAILED);
  EXPECT_EQ(Qz_Jp2GetCodestreamInfo(h, qzt::Corpus("malformed/is_jpm.jp2").c_str(), 0, &d.i),
            QZ_ERR_UNSUPPORTED_CONTENT);
  // The file has one codestream, so index 1 is already out of range.
  EXPECT_EQ(DescribeMemory(h, jp2, 1, d), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(Qz_Jp2FreeCodestreamInfo(h, nullptr), QZ_ERR_NULL_POINTER);
  EXPECT_EQ(Qz_Jp2FreeCodestreamInfo(nullptr, &d.i), QZ_ERR_BAD_HANDLE);

  // The class answers as the functions do, and the handle keeps the file's header boxes.
  TempFile f(".jp2");
  f.Write(jp2);
  QzJp2FileFormat object;
  QZ_JP2_CODESTREAMINFO c{};
  c.uStructSize = sizeof c;
  ASSERT_EQ(object.GetCodestreamInfoMemory(jp2.data(), jp2.size(), 0, &c), 1);
  EXPECT_EQ(c.uLevels, 2u);
  // Released before the record is filled again: c is a plain struct, with no destructor to free it
  // as Described has.
  EXPECT_EQ(object.FreeCodestreamInfo(&c), 1);
  ASSERT_EQ(object.GetCodestreamInfo(f.c(), 0, &c), 1);
  EXPECT_EQ(c.uTileCount, 4u);
  EXPECT_EQ(object.FreeCodestreamInfo(&c), 1);
  // Reads the file on h itself, because the boxes asked for next are the ones this call leaves in
  // the handle.
  ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, f.c(), 0, &d.i), 1);
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_RESOLUTION_BOX, &records, &count), 1);
  EXPECT_EQ(count, 1u);
  Qz_Jp2FreeBoxes(h, JP2_RESOLUTION_BOX, records, count);
}

// One handle describing each codestream of a file walks its boxes once; a file changed on
// disk, in size or only in its modification time, is walked again.
TEST(DescribeCodestream, AFileChangedOnDiskIsReadAgain) {
  // Codestreams of these levels, each with a comment of its own length.
  auto jpx = [](std::vector<std::pair<uint8_t, size_t>> codestreams) {
    B b;
    b.raw(JpxHead()).raw(jp2t::Jp2hFor(64, 48, 3, 8));
    for (const auto& c : codestreams)
      b.box("jp2c", Codestream({Siz(), Com(c.second), Cod(c.first), Qcd()}));
    return Bytes(b);
  };
  // Gives the level count or, on failure, the status, so one comparison checks either. The record
  // is released on each call while the handle lives on, since what the handle remembers between
  // calls is the thing under test.
  auto levelsOf = [](HJP2FILEFORMAT h, TempFile& f, uint32_t k) {
    Described d(h);
    const int status = Qz_Jp2GetCodestreamInfo(h, f.c(), k, &d.i);
    return status == 1 ? int(d->uLevels) : status;
  };
  TempFile f(".jpx");
  f.Write(jpx({{1, 10}, {2, 10}, {3, 10}}));
  Handle h;
  EXPECT_EQ(levelsOf(h, f, 0), 1);
  EXPECT_EQ(levelsOf(h, f, 2), 3);
  EXPECT_EQ(levelsOf(h, f, 3), QZ_ERR_BAD_PARAMETER);
  // A fourth codestream: the file grew.
  f.Write(jpx({{1, 10}, {2, 10}, {3, 10}, {4, 10}}));
  EXPECT_EQ(levelsOf(h, f, 3), 4);
  // The same size with the boxes elsewhere, and a later modification time.
  struct stat st;
  ASSERT_EQ(stat(f.c(), &st), 0);
  // The comments total 25 + 1 + 1 + 13 = 40 bytes like the four of 10 before, so the size is
  // unchanged, but the second box starts 15 bytes later. Offsets remembered from the old file
  // would miss it.
  f.Write(jpx({{5, 25}, {6, 1}, {7, 1}, {8, 13}}));
  // Without equal sizes the next checks would pass on the size alone and prove nothing about the
  // modification time.
  ASSERT_EQ(f.Read().size(), size_t(st.st_size));
  // The time is set outright, 5 seconds past the old one, because two quick writes could fall
  // within one tick of the file system's clock.
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c(), times, 0), 0);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(levelsOf(h, f, k), int(5 + k));
  // Another file on the same handle, then the first again.
  TempFile g(".jpx");
  g.Write(jpx({{9, 1}}));
  EXPECT_EQ(levelsOf(h, g, 0), 9);
  // Returning to f after g must give f's second codestream, of 6 levels, and not anything kept
  // from g.
  EXPECT_EQ(levelsOf(h, f, 1), 6);
}

// ---- the test data against glymur ---------------------------------------------------------

TEST(DescribeCodestream, TestDataAsGlymurReadsIt) {
  const std::vector<std::string> dirs = {"conformance", "valid", "malformed"};
  std::string command = "/usr/bin/python3 " QZ_SOURCE_DIR "/tests/describe_glymur.py";
  // The patterns are left for the shell to expand.
  for (const std::string& dir : dirs) command += " " + qzt::Corpus(dir) + "/*.jp2";
  const qzt::CommandRun run = qzt::RunCommand(command + " 2>/dev/null");
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  int compared = 0, refused = 0;
  while (std::getline(lines, line)) {
    // A line holds a path and then either one word, error, cut or invalid, or 17 numbers.
    // Splitting at spaces means a path must not contain any.
    std::istringstream words(line);
    std::string path, first;
    words >> path >> first;
    SCOPED_TRACE(line);
    if (first == "error") continue;  // glymur cannot read the file: nothing to hold us to
    Handle h;
    jp2t::Info info(h);
    // Files whose box structure the library refuses are the file reading's concern.
    if (Qz_Jp2GetFileInfo(h, path.c_str(), &info.i) != 1 || info->Codestreams.uCount == 0)
      continue;
    Described d(h);
    const int status = Qz_Jp2GetCodestreamInfo(h, path.c_str(), 0, &d.i);
    // Where glymur's script finds the codestream cut or invalid, the library must refuse it too.
    if (first == "cut" || first == "invalid") {
      EXPECT_EQ(status, QZF_ERR_DECODE);
      ++refused;
      continue;
    }
    ASSERT_EQ(status, 1);
    // The first number was already read as a word to test for the three verdicts, so it is
    // converted here and the rest follow.
    std::vector<long> want = {std::stol(first)};
    for (long v; words >> v;) want.push_back(v);
    ASSERT_EQ(want.size(), 17u);
    // The flags become 0 or 1, as the script prints them.
    const uint32_t tlm = d->uFlags & QZ_JP2_CSI_TILE_LENGTHS ? 1 : 0,
                   poc = d->uFlags & QZ_JP2_CSI_POC ? 1 : 0;
    // The order is that of the script's columns; a field added or moved in one must be changed in
    // the other.
    const std::vector<long> got = {
        d->uWidth,       d->uHeight,      d->uX0,       d->uY0,          d->uComponentCount,
        d->uTileWidth,   d->uTileHeight,  d->uTileX0,   d->uTileY0,      d->uTilesAcross,
        d->uTilesDown,   d->uLevels,      d->uMaxLevels, d->uLayers,     d->uProgression,
        tlm,             poc};
    EXPECT_EQ(got, want);
    ++compared;
  }
  // Skipped lines pass silently, so these floors keep the test from succeeding with little or
  // nothing compared.
  EXPECT_GE(compared, 40);
  EXPECT_GE(refused, 10);
}

// GDAL lists a JPEG 2000 file's reduced resolutions as its overviews and a tiled file's
// tiles as its blocks (an untiled one gets blocks of its own choosing).
TEST(DescribeCodestream, TestDataAsGdalReportsIt) {
  std::string command = "/usr/bin/python3 " QZ_SOURCE_DIR "/tests/describe_gdal.py";
  for (const char* dir : {"conformance", "valid"}) command += " " + qzt::Corpus(dir) + "/*.jp2";
  const qzt::CommandRun run = qzt::RunCommand(command + " 2>/dev/null");
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  int overviews = 0, tiled = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::string path;
    words >> path;
    // Block width and height, then a width and height for each overview.
    std::vector<uint32_t> v;
    for (uint32_t x; words >> x;) v.push_back(x);
    ASSERT_GE(v.size(), 2u);
    Handle h;
    Described d(h);
    ASSERT_EQ(Qz_Jp2GetCodestreamInfo(h, path.c_str(), 0, &d.i), 1);
    // With a single tile the block size is GDAL's own, so there is nothing to compare.
    if (d->uTileCount > 1) {
      EXPECT_EQ(v[0], d->uTileWidth);
      EXPECT_EQ(v[1], d->uTileHeight);
      ++tiled;
    }
    // Six numbers mean (6 - 2) / 2 = 2 overviews. GDAL may list fewer than the codestream has
    // levels, but not more.
    const uint32_t listed = uint32_t(v.size() - 2) / 2;
    EXPECT_LE(listed, d->uLevels);
    for (uint32_t k = 0; k < listed && k < d->uLevels; ++k) {
      // Overview 0 is the first reduction, hence k + 1: entry 0 of the record is the full size.
      EXPECT_EQ(v[2 + 2 * k], d->uReducedWidth[k + 1]) << "overview " << k;
      EXPECT_EQ(v[3 + 2 * k], d->uReducedHeight[k + 1]) << "overview " << k;
      ++overviews;
    }
  }
  EXPECT_GE(overviews, 30);
  EXPECT_GE(tiled, 1);
}

// ---- the tool -------------------------------------------------------------------------------

TEST(DescribeCodestream, ToolShowsEachCodestream) {
  // Three resolutions give 2 levels and the sizes 200 x 120, 100 x 60 and 50 x 30; tiles of 64
  // make 4 across and 2 down, 8 in all.
  const Coding coding = {200, 120, 0, 0, 64, 0, 0, 3, 2, OPJ_RPCL, 3, true};
  const Bytes cs = OpenJpegCodestream(coding);
  ASSERT_FALSE(cs.empty());
  // A JPX file of that codestream and one whose header is damaged.
  const Bytes damaged = Codestream({Siz(), Cod(40), Qcd()});
  TempFile f(".jpx");
  f.Write(B().raw(JpxHead()).raw(jp2t::Jp2hFor(200, 120, 3, 8)).box("jp2c", cs)
              .box("jp2c", damaged));
  qzt::ToolRun r = qzt::RunTool({"info", "--json", f.path()});
  // A codestream that cannot be described is reported in its place and does not make the tool
  // fail.
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string want =
      ", \"codestreams\": [{\"width\": 200, \"height\": 120, \"x0\": 0, \"y0\": 0, "
      "\"components\": 3, \"tiles\": {\"width\": 64, \"height\": 64, \"x0\": 0, \"y0\": 0, "
      "\"across\": 4, \"down\": 2, \"count\": 8}, \"levels\": 2, \"layers\": 2, "
      "\"progression\": \"RPCL\", \"sizes\": [[200, 120], [100, 60], [50, 30]], "
      "\"tile_lengths\": true, \"progression_changes\": false, \"tile_coding\": false}, "
      "{\"error\": \"QZF_ERR_DECODE\", \"status\": -2001}]}\n";
  // Must hold before the next line: with a shorter output the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GT(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;

  r = qzt::RunTool({"info", f.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("codestream 0: 200 x 120, 3 components; tiles 64 x 64, 4 across, 2 down "
                       "(8); 2 levels; 2 layers; RPCL\n  sizes: 200 x 120, 100 x 60, 50 x 30\n"
                       "  tile-part lengths in the main header\n"),
            std::string::npos)
      << r.out;
  // The second codestream still gets its line, with the error's name and number, after the first
  // was shown in full.
  EXPECT_NE(r.out.find("codestream 1: not described: QZF_ERR_DECODE (-2001)\n"), std::string::npos)
      << r.out;
}

}  // namespace
