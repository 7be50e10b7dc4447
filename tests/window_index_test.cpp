// Windows through the tile-part index: the index against OpenJPEG's own codestream index,
// the codestream of a window's tiles against OpenJPEG's decode of the whole, many windows
// from one handle, a file changed on disk, TLM markers that lie.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/jp2fileformat.h"
#include "platform/qzfile.h"
#include "platform/window.h"
#include "qzjp2/qzjp2.h"
#include "stream/tileindex.h"
#include "support.h"

namespace {

using qzt::Bytes;
using qzt::TempFile;

// How OpenJPEG's encoder codes a test image.
struct Coding {
  const char* name;
  uint32_t width, height, components;
  uint32_t tile;
  bool tlm;
  char tileParts;  // 0, or 'R', 'L', 'C': a tile-part per resolution, layer or component
  bool lossy;
  int resolutions;
  OPJ_PROG_ORDER order;
  int layers;
  uint32_t origin;  // the image's and the tile grid's offset on the reference grid
  uint32_t subsampling = 1;  // of every component but the first, both ways
  int32_t seed = 0;          // changes the picture
};

// A picture with edges and texture, so that tiles and levels differ.
int32_t Sample(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t v = x * 3 + y * 5 + c * 70 + ((x / 7) ^ (y / 5)) * 11 + ((x * y) >> 6);
  return int32_t(v & 255);
}

Bytes Encode(const Coding& k, OPJ_CODEC_FORMAT format) {
  std::vector<opj_image_cmptparm_t> parms(k.components);
  for (uint32_t c = 0; c < k.components; ++c) {
    opj_image_cmptparm_t& p = parms[c];
    p = opj_image_cmptparm_t{};
    p.dx = p.dy = c == 0 ? 1 : k.subsampling;
    p.w = (k.origin + k.width + p.dx - 1) / p.dx - (k.origin + p.dx - 1) / p.dx;
    p.h = (k.origin + k.height + p.dy - 1) / p.dy - (k.origin + p.dy - 1) / p.dy;
    p.x0 = k.origin;
    p.y0 = k.origin;
    p.prec = 8;
  }
  opj_image_t* im = opj_image_create(k.components, parms.data(),
                                     k.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!im) return {};
  im->x0 = im->y0 = k.origin;
  im->x1 = k.origin + k.width;
  im->y1 = k.origin + k.height;
  for (uint32_t c = 0; c < k.components; ++c)
    for (uint32_t y = 0; y < im->comps[c].h; ++y)
      for (uint32_t x = 0; x < im->comps[c].w; ++x)
        im->comps[c].data[size_t(y) * im->comps[c].w + x] = Sample(x, y, c) ^ k.seed;
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.tile_size_on = OPJ_TRUE;
  cp.cp_tdx = int(k.tile);
  cp.cp_tdy = int(k.tile);
  cp.cp_tx0 = int(k.origin);
  cp.cp_ty0 = int(k.origin);
  cp.image_offset_x0 = int(k.origin);
  cp.image_offset_y0 = int(k.origin);
  cp.numresolution = k.resolutions;
  cp.prog_order = k.order;
  cp.tcp_numlayers = k.layers;
  for (int l = 0; l < k.layers; ++l) cp.tcp_rates[l] = k.lossy ? float(40 >> l) : 0.f;
  if (!k.lossy) cp.tcp_rates[k.layers - 1] = 0;
  cp.irreversible = k.lossy ? 1 : 0;
  cp.cp_disto_alloc = 1;
  if (k.tileParts) {
    cp.tp_on = 1;
    cp.tp_flag = k.tileParts;
  }
  TempFile f(format == OPJ_CODEC_JP2 ? ".jp2" : ".j2k");
  opj_codec_t* codec = opj_create_compress(format);
  const char* tlm[] = {"TLM=YES", nullptr};
  bool ok = opj_setup_encoder(codec, &cp, im) &&
            (!k.tlm || opj_encoder_set_extra_options(codec, tlm));
  opj_stream_t* s =
      ok ? opj_stream_create_default_file_stream(f.path().c_str(), OPJ_FALSE) : nullptr;
  ok = ok && s && opj_start_compress(codec, im, s) && opj_encode(codec, s) &&
       opj_end_compress(codec, s);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok ? f.Read() : Bytes();
}

// A window as the load options give it.
struct Window {
  uint32_t reduce;
  uint32_t x, y, width, height;
};

// OpenJPEG's decode of a file, area and reduction set: each component's samples.
struct Planes {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<std::vector<int32_t>> samples;
};

Planes OpenJpegDecode(const std::string& path, OPJ_CODEC_FORMAT format, const Window& w,
                      uint32_t origin) {
  Planes out;
  opj_codec_t* codec = opj_create_decompress(format);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  dp.cp_reduce = w.reduce;
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_image_t* im = nullptr;
  bool ok = s && opj_setup_decoder(codec, &dp) && opj_read_header(s, codec, &im) &&
            opj_set_decode_area(codec, im, int(origin + w.x), int(origin + w.y),
                                int(std::min(origin + w.x + w.width, im->x1)),
                                int(std::min(origin + w.y + w.height, im->y1))) &&
            opj_decode(codec, s, im) && opj_end_decompress(codec, s);
  if (ok) {
    out.ok = true;
    out.width = im->comps[0].w;
    out.height = im->comps[0].h;
    for (uint32_t c = 0; c < im->numcomps; ++c)
      out.samples.emplace_back(im->comps[c].data,
                               im->comps[c].data + size_t(out.width) * out.height);
  }
  if (im) opj_image_destroy(im);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  return out;
}

// The samples of a decoded 8-bit bitmap laid out as OpenJPEG's planes (channel k of a
// colour pixel is stored blue, green, red).
Planes PlanesOf(const BITMAPHANDLE& b, uint32_t components) {
  Planes out;
  out.ok = true;
  out.width = uint32_t(b.Width);
  out.height = uint32_t(b.Height);
  out.samples.assign(components, std::vector<int32_t>(size_t(out.width) * out.height));
  const uint32_t step = uint32_t(b.BitsPerPixel) / 8;
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t c = 0; c < components; ++c) {
        const uint32_t at = components == 1 ? 0 : components - 1 - c;
        out.samples[c][size_t(y) * out.width + x] =
            b.pData[size_t(y) * size_t(b.BytesPerLine) + x * step + at];
      }
  return out;
}

// A file opened for the index as the library opens it: a plain descriptor.
struct Descriptor {
  int fd;
  explicit Descriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

const Coding kCodings[] = {
    // name, width, height, components, tile, tlm, tile-parts, lossy, resolutions, order,
    // layers, origin
    {"plain", 300, 220, 3, 64, false, 0, false, 4, OPJ_LRCP, 1, 0},
    {"tlm", 300, 220, 3, 64, true, 0, false, 4, OPJ_LRCP, 1, 0},
    {"tlm_parts_by_resolution", 257, 190, 3, 48, true, 'R', true, 4, OPJ_RPCL, 1, 0},
    {"parts_by_layer", 200, 200, 1, 64, false, 'L', true, 3, OPJ_LRCP, 3, 0},
    {"tlm_parts_by_component", 180, 150, 3, 50, true, 'C', true, 3, OPJ_CPRL, 2, 0},
    {"offset_grid", 230, 170, 3, 64, true, 0, true, 3, OPJ_PCRL, 1, 37},
};

class IndexOf : public ::testing::TestWithParam<Coding> {};

// Our index and OpenJPEG's, made while it decodes the whole codestream, agree on the grid
// and on every tile-part; TLM markers are used when the file has them.
TEST_P(IndexOf, MatchesOpenJpegsCodestreamIndex) {
  const Coding& k = GetParam();
  const Bytes j2k = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(j2k.empty());
  TempFile f(".j2k");
  f.Write(j2k);

  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  opj_stream_t* s = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_TRUE);
  opj_image_t* im = nullptr;
  ASSERT_TRUE(opj_setup_decoder(codec, &dp) && opj_read_header(s, codec, &im) &&
              opj_decode(codec, s, im) && opj_end_decompress(codec, s));
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  opj_codestream_index_t* cix = opj_get_cstr_index(codec);

  qz::cTileIndex index;
  {
    Descriptor d(f.path());
    ASSERT_EQ(index.Build(d.fd, 0, j2k.size()), QZ_SUCCESS);
  }
  const qz::sSizGrid& g = index.grid();
  EXPECT_EQ(g.tileX0, info->tx0);
  EXPECT_EQ(g.tileY0, info->ty0);
  EXPECT_EQ(g.tileWidth, info->tdx);
  EXPECT_EQ(g.tileHeight, info->tdy);
  EXPECT_EQ(g.tilesAcross, info->tw);
  EXPECT_EQ(g.tilesDown, info->th);
  EXPECT_EQ(index.fromTlm(), k.tlm);
  EXPECT_FALSE(index.hasPpm());
  // The header kept lacks exactly the TLM segments.
  if (k.tlm)
    EXPECT_LT(index.headerLength(), uint64_t(cix->main_head_end));
  else
    EXPECT_EQ(index.headerLength(), uint64_t(cix->main_head_end));

  ASSERT_EQ(cix->nb_of_tiles, g.Count());
  uint32_t total = 0;
  for (uint32_t t = 0; t < cix->nb_of_tiles; ++t) {
    const opj_tile_index_t& ti = cix->tile_index[t];
    total += ti.nb_tps;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < index.partCount(); ++i) {
      const qz::sTilePart& p = index.parts()[i];
      if (p.tile != t) continue;
      ASSERT_LT(seen, ti.nb_tps) << "tile " << t;
      EXPECT_EQ(p.offset, uint64_t(ti.tp_index[seen].start_pos)) << "tile " << t;
      EXPECT_EQ(p.offset + p.length, uint64_t(ti.tp_index[seen].end_pos)) << "tile " << t;
      ++seen;
    }
    EXPECT_EQ(seen, ti.nb_tps) << "tile " << t;
  }
  EXPECT_EQ(index.partCount(), total);
  if (k.tileParts) {
    EXPECT_GT(total, g.Count());
  }

  opj_destroy_cstr_index(&cix);
  opj_destroy_cstr_info(&info);
  opj_image_destroy(im);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
}

// The codestream of the tiles a window touches decodes, by OpenJPEG's own area decode, to
// exactly what OpenJPEG gives for that window from the whole codestream.
TEST_P(IndexOf, WindowCodestreamDecodesAsTheWhole) {
  const Coding& k = GetParam();
  const Bytes j2k = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(j2k.empty());
  TempFile whole(".j2k"), part(".j2k");
  whole.Write(j2k);
  qz::cTileIndex index;
  Descriptor d(whole.path());
  ASSERT_EQ(index.Build(d.fd, 0, j2k.size()), QZ_SUCCESS);

  std::mt19937 rng(k.width * 31 + k.tile);
  int planned = 0;
  for (int i = 0; i < 12; ++i) {
    Window w;
    w.reduce = uint32_t(rng() % uint32_t(k.resolutions));
    w.x = rng() % k.width;
    w.y = rng() % k.height;
    w.width = 1 + rng() % (k.width / 2);
    w.height = 1 + rng() % (k.height / 2);
    qz::sDecodeWindow dw;
    dw.reduce = w.reduce;
    dw.region = true;
    dw.x = w.x;
    dw.y = w.y;
    dw.width = w.width;
    dw.height = w.height;
    auto window = std::make_unique<qz::cWindowCodestream>();
    if (!window->Plan(index, dw)) continue;
    ++planned;
    Bytes bytes(window->size());
    ASSERT_EQ(window->Read(index, d.fd, 0, bytes.data()), qz::cWindowCodestream::eRead::kRead);
    EXPECT_LT(bytes.size(), j2k.size());
    part.Write(bytes);
    const Planes expected = OpenJpegDecode(whole.path(), OPJ_CODEC_J2K, w, k.origin);
    const Planes got = OpenJpegDecode(part.path(), OPJ_CODEC_J2K, w, k.origin);
    // A region with no sample at this reduction is refused from either.
    EXPECT_EQ(got.ok, expected.ok) << "window " << i;
    if (!expected.ok) continue;
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_TRUE(got.samples == expected.samples) << "window " << i << " at " << w.x << "," << w.y
                                                 << " " << w.width << "x" << w.height
                                                 << " reduce " << w.reduce;
  }
  EXPECT_GT(planned, 4);
}

INSTANTIATE_TEST_SUITE_P(Codings, IndexOf, ::testing::ValuesIn(kCodings),
                         [](const ::testing::TestParamInfo<Coding>& i) {
                           return std::string(i.param.name);
                         });

// ---- reads through the handle ----------------------------------------------------------

// A JP2 (or JPX) file around a codestream: signature, file type, header (sRGB or grey),
// codestream.
Bytes Jp2Around(const Bytes& j2k, const Coding& k, const char* brand = "jp2 ") {
  using qzt::B;
  const Bytes ihdr = B().u32(k.height).u32(k.width).u16(k.components).u8(7).u8(7).u8(0).u8(0);
  const Bytes colr = B().u8(1).u8(0).u8(0).u32(k.components == 3 ? 16 : 17);
  return B()
      .raw(B().u32(12).fourcc("jP  ").u32(0x0D0A870A))
      .box("ftyp", B().fourcc(brand).u32(0).fourcc(brand).fourcc("jp2 "))
      .box("jp2h", B().box("ihdr", ihdr).box("colr", colr))
      .box("jp2c", j2k);
}

LOADFILEOPTION OptionsFor(const Window& w) {
  LOADFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.Threads = 2;
  o.Reduce = w.reduce;
  o.Flags = QZK_LOADOPT_REGION;
  o.RegionX = w.x;
  o.RegionY = w.y;
  o.RegionWidth = w.width;
  o.RegionHeight = w.height;
  return o;
}

Window RandomWindow(std::mt19937& rng, const Coding& k) {
  Window w;
  w.reduce = uint32_t(rng() % uint32_t(k.resolutions));
  w.x = rng() % k.width;
  w.y = rng() % k.height;
  w.width = 1 + rng() % (k.width / 2);
  w.height = 1 + rng() % (k.height / 2);
  return w;
}

struct Handle {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  ~Handle() { Qz_Jp2Destroy(h); }
  qz::cCodestreamCache& cache() { return qz::EngineOf(h)->codestreams; }
};

struct Bitmap {
  BITMAPHANDLE b{};
  Bitmap() { b.uStructSize = sizeof b; }
  ~Bitmap() {
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  }
};

std::string Describe(const Window& w) {
  return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
         std::to_string(w.height) + " reduce " + std::to_string(w.reduce);
}

class WindowsOf : public ::testing::TestWithParam<Coding> {};

// Random windows read one after another from one handle are OpenJPEG's area decode of the
// same codestream, and the handle keeps one index for them all.
TEST_P(WindowsOf, FromOneHandleEqualOpenJpegsAreaDecode) {
  const Coding& k = GetParam();
  const Bytes j2k = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(j2k.empty());
  TempFile raw(".j2k"), file(".jp2");
  raw.Write(j2k);
  file.Write(Jp2Around(j2k, k));
  Handle h;
  const uint64_t before = qz::WindowsThroughIndex();
  std::mt19937 rng(k.height * 17 + k.tile);
  for (int i = 0; i < 16; ++i) {
    const Window w = RandomWindow(rng, k);
    LOADFILEOPTION o = OptionsFor(w);
    Bitmap bmp;
    const int st = Qz_Jp2Read(h.h, file.c(), &bmp.b, 0, QZK_ORDER_BGR_OR_GRAY, &o, nullptr,
                              nullptr, nullptr);
    const Planes expected = OpenJpegDecode(raw.path(), OPJ_CODEC_J2K, w, k.origin);
    if (!expected.ok) {
      // No sample of the region at this reduction.
      EXPECT_EQ(st, QZF_ERR_REGION) << Describe(w);
      continue;
    }
    ASSERT_EQ(st, QZ_SUCCESS) << Describe(w);
    const Planes got = PlanesOf(bmp.b, k.components);
    EXPECT_EQ(got.width, expected.width) << Describe(w);
    EXPECT_EQ(got.height, expected.height) << Describe(w);
    EXPECT_TRUE(got.samples == expected.samples) << Describe(w);
  }
  EXPECT_EQ(h.cache().Count(), 1u);
  EXPECT_GE(qz::WindowsThroughIndex() - before, 8u);
}

INSTANTIATE_TEST_SUITE_P(Codings, WindowsOf, ::testing::ValuesIn(kCodings),
                         [](const ::testing::TestParamInfo<Coding>& i) {
                           return std::string(i.param.name);
                         });

bool SameBitmap(const BITMAPHANDLE& a, const BITMAPHANDLE& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.BitsPerPixel != b.BitsPerPixel ||
      a.BytesPerLine != b.BytesPerLine || a.Order != b.Order || a.LowBit != b.LowBit ||
      a.HighBit != b.HighBit)
    return false;
  return std::memcmp(a.pData, b.pData, size_t(a.BytesPerLine) * size_t(a.Height)) == 0;
}

// A window through the index is byte for byte the file library's plain decode of the whole
// codestream, for the file form, the memory form (an index of the call's own) and
// subsampled components, whose samples reach a little past the region.
TEST(WindowIndex, ByteForByteThePlainDecode) {
  const Coding codings[] = {
      {"tlm", 300, 220, 3, 64, true, 0, true, 4, OPJ_LRCP, 1, 0},
      {"subsampled", 301, 223, 3, 32, false, 0, true, 3, OPJ_RLCP, 1, 0, 2},
      {"subsampled_offset", 250, 190, 3, 40, true, 'R', false, 3, OPJ_LRCP, 1, 11, 2},
  };
  for (const Coding& k : codings) {
    const Bytes j2k = Encode(k, OPJ_CODEC_J2K);
    ASSERT_FALSE(j2k.empty()) << k.name;
    const Bytes jp2 = Jp2Around(j2k, k);
    TempFile raw(".j2k"), file(".jp2");
    raw.Write(j2k);
    file.Write(jp2);
    Handle h;
    std::mt19937 rng(k.width);
    int compared = 0;
    const uint64_t before = qz::WindowsThroughIndex();
    for (int i = 0; i < 12; ++i) {
      Window w = RandomWindow(rng, k);
      // Windows at a tile's edge, where a subsampled component's samples straddle tiles.
      if (i % 3 == 0) w.x = k.tile - k.origin % k.tile;
      LOADFILEOPTION o = OptionsFor(w);
      Bitmap plain, viaFile, viaMemory;
      const int expected = QzF_LoadFile(raw.c(), &plain.b, sizeof plain.b, 0, QZK_ORDER_BGR,
                                        QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, &o,
                                        nullptr);
      const int fromFile = Qz_Jp2Read(h.h, file.c(), &viaFile.b, 0, QZK_ORDER_BGR, &o, nullptr,
                                      nullptr, nullptr);
      const int fromMemory = Qz_Jp2ReadMemory(h.h, jp2.data(), jp2.size(), &viaMemory.b, 0,
                                              QZK_ORDER_BGR, &o, nullptr, nullptr, nullptr);
      ASSERT_EQ(fromFile, expected) << k.name << " " << Describe(w);
      ASSERT_EQ(fromMemory, expected) << k.name << " " << Describe(w);
      if (expected != QZ_SUCCESS) continue;
      ++compared;
      EXPECT_TRUE(SameBitmap(viaFile.b, plain.b)) << k.name << " " << Describe(w);
      EXPECT_TRUE(SameBitmap(viaMemory.b, plain.b)) << k.name << " " << Describe(w);
    }
    EXPECT_GT(compared, 6) << k.name;
    // Both forms took most windows through an index.
    EXPECT_GE(qz::WindowsThroughIndex() - before, uint64_t(compared)) << k.name;
    // The memory form has no file to know again: only the file form's index is kept.
    EXPECT_EQ(h.cache().Count(), 1u) << k.name;
  }
}

// A JPX layer's windows go through the index of its codestream as a JP2 image's do.
TEST(WindowIndex, JpxLayerWindowsUseTheIndex) {
  const Coding k = {"jpx", 280, 200, 3, 64, false, 'R', true, 3, OPJ_LRCP, 1, 0};
  const Bytes j2k = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(j2k.empty());
  TempFile raw(".j2k"), file(".jpf");
  raw.Write(j2k);
  file.Write(Jp2Around(j2k, k, "jpx "));
  Handle h;
  const uint64_t before = qz::WindowsThroughIndex();
  for (const Window& w : {Window{0, 30, 20, 90, 70}, Window{1, 150, 100, 60, 50}}) {
    LOADFILEOPTION o = OptionsFor(w);
    Bitmap bmp;
    ASSERT_EQ(Qz_Jp2Read(h.h, file.c(), &bmp.b, 0, QZK_ORDER_BGR, &o, nullptr, nullptr, nullptr),
              QZ_SUCCESS)
        << Describe(w);
    const Planes expected = OpenJpegDecode(raw.path(), OPJ_CODEC_J2K, w, 0);
    ASSERT_TRUE(expected.ok);
    EXPECT_TRUE(PlanesOf(bmp.b, 3).samples == expected.samples) << Describe(w);
  }
  EXPECT_EQ(qz::WindowsThroughIndex() - before, 2u);
  EXPECT_EQ(h.cache().Count(), 1u);
}

// The handle keeps the indexes of a few codestreams: windows of more files than that, read
// in turn, still decode through an index, with the least recently used one given up.
TEST(WindowIndex, HandleKeepsAFewIndexes) {
  const Coding k = {"few", 200, 160, 1, 40, false, 0, false, 2, OPJ_LRCP, 1, 0};
  const uint32_t files = qz::cCodestreamCache::kEntries + 2;
  std::vector<std::unique_ptr<TempFile>> made;
  for (uint32_t i = 0; i < files; ++i) {
    Coding c = k;
    c.seed = int32_t(i);
    const Bytes j2k = Encode(c, OPJ_CODEC_J2K);
    ASSERT_FALSE(j2k.empty());
    made.push_back(std::make_unique<TempFile>(".jp2"));
    made.back()->Write(Jp2Around(j2k, c));
  }
  Handle h;
  const uint64_t before = qz::WindowsThroughIndex();
  const Window w{0, 50, 50, 30, 30};
  for (int round = 0; round < 2; ++round)
    for (auto& f : made) {
      LOADFILEOPTION o = OptionsFor(w);
      Bitmap bmp;
      ASSERT_EQ(Qz_Jp2Read(h.h, f->c(), &bmp.b, 0, QZK_ORDER_BGR, &o, nullptr, nullptr, nullptr),
                QZ_SUCCESS);
      EXPECT_LE(h.cache().Count(), qz::cCodestreamCache::kEntries);
    }
  EXPECT_EQ(h.cache().Count(), qz::cCodestreamCache::kEntries);
  EXPECT_EQ(qz::WindowsThroughIndex() - before, 2u * files);
}

// A file rewritten under the same name between two windows: the second window shows the
// new content, and the old file's index is gone.
TEST(WindowIndex, FileChangedOnDiskIsReadAgain) {
  Coding k = {"before", 256, 256, 3, 64, true, 0, true, 3, OPJ_LRCP, 1, 0};
  Coding changed = k;
  changed.seed = 0x5A;
  changed.tlm = false;
  const Bytes before = Encode(k, OPJ_CODEC_J2K), after = Encode(changed, OPJ_CODEC_J2K);
  ASSERT_FALSE(before.empty() || after.empty());
  TempFile raw(".j2k"), file(".jp2");
  const Window w{0, 70, 10, 100, 60};
  Handle h;
  for (const Bytes* j2k : {&before, &after}) {
    raw.Write(*j2k);
    file.Write(Jp2Around(*j2k, k));
    if (j2k == &after) {
      // However quickly the file was rewritten, its modification time moves on.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
      ASSERT_EQ(utimensat(AT_FDCWD, file.c(), times, 0), 0);
    }
    LOADFILEOPTION o = OptionsFor(w);
    Bitmap bmp;
    ASSERT_EQ(Qz_Jp2Read(h.h, file.c(), &bmp.b, 0, QZK_ORDER_BGR, &o, nullptr, nullptr, nullptr),
              QZ_SUCCESS);
    const Planes expected = OpenJpegDecode(raw.path(), OPJ_CODEC_J2K, w, 0);
    ASSERT_TRUE(expected.ok);
    EXPECT_TRUE(PlanesOf(bmp.b, 3).samples == expected.samples)
        << (j2k == &after ? "after" : "before");
    EXPECT_EQ(h.cache().Count(), 1u);
  }
}

// Where the TLM markers of a codestream, and its first tile-parts, lie.
struct TlmPlace {
  size_t segment = 0;  // the TLM marker's offset
  size_t entries = 0;  // its first entry's
  uint32_t st = 0, sp = 0;
};

TlmPlace FindTlm(const Bytes& j2k) {
  TlmPlace t;
  size_t pos = 2;
  while (pos + 4 <= j2k.size()) {
    const uint32_t marker = (j2k[pos] << 8) | j2k[pos + 1];
    if (marker == 0xFF90) break;
    if (marker == 0xFF55) {
      t.segment = pos;
      t.entries = pos + 6;
      t.st = (j2k[pos + 5] >> 4) & 3;
      t.sp = (j2k[pos + 5] >> 6) & 1;
      break;
    }
    pos += 2 + ((j2k[pos + 2] << 8) | j2k[pos + 3]);
  }
  return t;
}

uint32_t GetBE(const Bytes& b, size_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

void PutBE(Bytes& b, size_t at, uint32_t n, uint32_t v) {
  for (uint32_t i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// TLM markers that do not add up, or that name tiles the grid lacks, are passed over for
// the walk; ones that add up but lie are caught when a window reads its tile-parts, and the
// read then indexes the codestream again by its SOT markers.
TEST(WindowIndex, DamagedTlmFallsBackToTheWalk) {
  const Coding k = {"tlm", 300, 220, 3, 64, true, 0, true, 3, OPJ_LRCP, 1, 0};
  const Bytes good = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(good.empty());
  const TlmPlace t = FindTlm(good);
  ASSERT_NE(t.segment, 0u);
  const uint32_t entry = t.st + (t.sp ? 4 : 2);
  const size_t len0 = t.entries + t.st, len1 = t.entries + entry + t.st;

  struct Damage {
    const char* name;
    bool tlmKept;  // the sums still hold: the index takes the TLM markers at their word
    void (*apply)(Bytes&, const TlmPlace&, size_t, size_t, uint32_t);
  };
  const Damage damages[] = {
      {"length_off_by_one", false,
       [](Bytes& b, const TlmPlace& p, size_t l0, size_t, uint32_t) {
         const uint32_t n = p.sp ? 4 : 2;
         PutBE(b, l0, n, GetBE(b, l0, n) + 1);
       }},
      {"tile_beyond_grid", false,
       [](Bytes& b, const TlmPlace& p, size_t, size_t, uint32_t) {
         if (p.st) PutBE(b, p.entries, p.st, (1u << (8 * p.st)) - 1);
       }},
      {"lengths_swapped", true,
       [](Bytes& b, const TlmPlace& p, size_t l0, size_t l1, uint32_t) {
         const uint32_t n = p.sp ? 4 : 2;
         const uint32_t a = GetBE(b, l0, n), c = GetBE(b, l1, n);
         PutBE(b, l0, n, c);
         PutBE(b, l1, n, a);
       }},
  };
  ASSERT_NE(t.st, 0u);  // OpenJPEG names the tile of each entry

  qz::cTileIndex walked;
  TempFile goodFile(".j2k");
  goodFile.Write(good);
  {
    Descriptor d(goodFile.path());
    ASSERT_EQ(walked.Build(d.fd, 0, good.size(), false), QZ_SUCCESS);
  }
  ASSERT_NE(GetBE(good, len0, t.sp ? 4 : 2), GetBE(good, len1, t.sp ? 4 : 2));

  for (const Damage& damage : damages) {
    Bytes bad = good;
    damage.apply(bad, t, len0, len1, entry);
    TempFile raw(".j2k"), file(".jp2");
    raw.Write(bad);
    file.Write(Jp2Around(bad, k));

    qz::cTileIndex index;
    {
      Descriptor d(raw.path());
      ASSERT_EQ(index.Build(d.fd, 0, bad.size()), QZ_SUCCESS) << damage.name;
    }
    EXPECT_EQ(index.fromTlm(), damage.tlmKept) << damage.name;
    if (!damage.tlmKept) {
      ASSERT_EQ(index.partCount(), walked.partCount()) << damage.name;
      for (uint32_t i = 0; i < index.partCount(); ++i) {
        EXPECT_EQ(index.parts()[i].offset, walked.parts()[i].offset) << damage.name;
        EXPECT_EQ(index.parts()[i].length, walked.parts()[i].length) << damage.name;
      }
    }

    // A window over the first tiles, where the lengths were changed.
    const Window w{1, 10, 10, 100, 40};
    Handle h;
    LOADFILEOPTION o = OptionsFor(w);
    Bitmap bmp;
    const uint64_t before = qz::WindowsThroughIndex();
    ASSERT_EQ(Qz_Jp2Read(h.h, file.c(), &bmp.b, 0, QZK_ORDER_BGR, &o, nullptr, nullptr, nullptr),
              QZ_SUCCESS)
        << damage.name;
    // Still through an index: the one of the walk.
    EXPECT_EQ(qz::WindowsThroughIndex() - before, 1u) << damage.name;
    const Planes expected = OpenJpegDecode(goodFile.path(), OPJ_CODEC_J2K, w, 0);
    ASSERT_TRUE(expected.ok);
    EXPECT_TRUE(PlanesOf(bmp.b, 3).samples == expected.samples) << damage.name;
  }
}

// Codestreams the index refuses, so that the plain decode runs and answers for them, and
// the forms it takes as they are: PPM packet headers (indexed, never cut), a last
// tile-part whose length is left to the end of the codestream, no EOC.
TEST(WindowIndex, CodestreamsItRefusesOrTakes) {
  const Coding k = {"plain", 200, 150, 1, 64, false, 0, false, 3, OPJ_LRCP, 1, 0};
  const Bytes good = Encode(k, OPJ_CODEC_J2K);
  ASSERT_FALSE(good.empty());
  size_t firstSot = 2;
  while (GetBE(good, firstSot, 2) != 0xFF90) firstSot += 2 + GetBE(good, firstSot + 2, 2);
  const size_t lastSot = [&] {
    size_t at = firstSot, last = firstSot;
    while (GetBE(good, at, 2) == 0xFF90) {
      last = at;
      at += GetBE(good, at + 6, 4);
    }
    return last;
  }();

  struct Case {
    const char* name;
    int status;
    bool ppm;
    uint32_t parts;  // 0: as many as the good codestream's
    Bytes bytes;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, int status, auto change) {
    Bytes b = good;
    change(b);
    cases.push_back(Case{name, status, false, 0, b});
  };
  with("cut_inside_a_tile_part", QZ_ERR_INVALID_DATA, [&](Bytes& b) { b.resize(lastSot + 20); });
  with("tile_part_longer_than_the_codestream", QZ_ERR_INVALID_DATA,
       [&](Bytes& b) { PutBE(b, firstSot + 6, 4, uint32_t(b.size())); });
  with("tile_beyond_the_grid", QZ_ERR_INVALID_DATA,
       [&](Bytes& b) { PutBE(b, firstSot + 4, 2, 12); });
  with("zero_tile_width", QZ_ERR_INVALID_DATA, [&](Bytes& b) { PutBE(b, 24, 4, 0); });
  with("no_soc", QZ_ERR_INVALID_DATA, [&](Bytes& b) { b[1] = 0x4E; });
  with("segment_past_the_end", QZ_ERR_INVALID_DATA,
       [&](Bytes& b) { PutBE(b, 6 + GetBE(b, 4, 2), 2, 0xFFF0); });
  with("last_length_left_to_eoc", QZ_SUCCESS, [&](Bytes& b) { PutBE(b, lastSot + 6, 4, 0); });
  with("no_eoc", QZ_SUCCESS, [&](Bytes& b) { b.resize(b.size() - 2); });
  {
    Bytes b(good.begin(), good.begin() + long(firstSot));
    const Bytes ppm = {0xFF, 0x60, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), ppm.begin(), ppm.end());
    b.insert(b.end(), good.begin() + long(firstSot), good.end());
    cases.push_back(Case{"ppm", QZ_SUCCESS, true, 0, b});
  }
  qz::cTileIndex reference;
  TempFile goodFile(".j2k");
  goodFile.Write(good);
  {
    Descriptor d(goodFile.path());
    ASSERT_EQ(reference.Build(d.fd, 0, good.size()), QZ_SUCCESS);
  }
  for (const Case& c : cases) {
    TempFile f(".j2k");
    f.Write(c.bytes);
    Descriptor d(f.path());
    qz::cTileIndex index;
    EXPECT_EQ(index.Build(d.fd, 0, qz::kWindowToEnd), c.status) << c.name;
    EXPECT_EQ(index.built(), c.status == QZ_SUCCESS) << c.name;
    if (c.status != QZ_SUCCESS) continue;
    EXPECT_EQ(index.hasPpm(), c.ppm) << c.name;
    ASSERT_EQ(index.partCount(), reference.partCount()) << c.name;
    const uint64_t shift = c.ppm ? 9 : 0;
    for (uint32_t i = 0; i < index.partCount(); ++i) {
      EXPECT_EQ(index.parts()[i].offset, reference.parts()[i].offset + shift) << c.name;
      EXPECT_EQ(index.parts()[i].length, reference.parts()[i].length) << c.name;
    }
    qz::sDecodeWindow w;
    w.region = true;
    w.width = w.height = 10;
    auto window = std::make_unique<qz::cWindowCodestream>();
    EXPECT_EQ(window->Plan(index, w), !c.ppm) << c.name;
  }
}

}  // namespace
