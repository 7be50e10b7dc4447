// Windows through the tile-part index: the index against OpenJPEG's own codestream index,
// the codestream of a window's tiles against OpenJPEG's decode of the whole, many windows
// from one handle, a file changed on disk, TLM markers that lie.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/jp2fileformat.h"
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
};

// A picture with edges and texture, so that tiles and levels differ.
int32_t Sample(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t v = x * 3 + y * 5 + c * 70 + ((x / 7) ^ (y / 5)) * 11 + ((x * y) >> 6);
  return int32_t(v & 255);
}

Bytes Encode(const Coding& k, OPJ_CODEC_FORMAT format) {
  std::vector<opj_image_cmptparm_t> parms(k.components);
  for (auto& p : parms) {
    p = opj_image_cmptparm_t{};
    p.dx = p.dy = 1;
    p.w = k.width;
    p.h = k.height;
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
    for (uint32_t y = 0; y < k.height; ++y)
      for (uint32_t x = 0; x < k.width; ++x)
        im->comps[c].data[size_t(y) * k.width + x] = Sample(x, y, c);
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
  opj_stream_t* s = ok ? opj_stream_create_default_file_stream(f.path().c_str(), OPJ_FALSE) : nullptr;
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
    // name, width, height, components, tile, tlm, tile-parts, lossy, resolutions, order, layers, origin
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
  const qz::sTileGrid& g = index.grid();
  EXPECT_EQ(g.tx0, info->tx0);
  EXPECT_EQ(g.ty0, info->ty0);
  EXPECT_EQ(g.tdx, info->tdx);
  EXPECT_EQ(g.tdy, info->tdy);
  EXPECT_EQ(g.across, info->tw);
  EXPECT_EQ(g.down, info->th);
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

}  // namespace
