// The tool's image files: decode writes PGM, PPM and PAM as OpenJPEG's opj_decompress writes
// them (byte for byte, its comment line aside), the same with a reduction, a region, quality
// layers and components as opj_decompress -r, -d, -l and -c give; PNG at the level asked;
// usage errors and refusals. Expected images come from opj_decompress, never from this
// library's output.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "png_support.h"
#include "support.h"
#include "tool_run.h"

namespace {

using qzt::Bytes;
using qzt::TempFile;
using qzt::ToolRun;

// A netpbm image: P5 and P6 (comments skipped) or P7.
struct Pnm {
  std::string magic, tuple;
  uint32_t w = 0, h = 0, depth = 0, maxval = 0;
  Bytes raster;
};

bool ParsePnm(const Bytes& d, Pnm* p) {
  *p = Pnm();
  if (d.size() < 3 || d[0] != 'P') return false;
  p->magic.assign(d.begin(), d.begin() + 2);
  size_t i = 2;
  if (p->magic == "P7") {
    const std::string text(d.begin(), d.end());
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return false;
    char tuple[64] = {};
    for (size_t at = 3; at < end;) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      unsigned v = 0;
      if (std::sscanf(line.c_str(), "WIDTH %u", &v) == 1) p->w = v;
      if (std::sscanf(line.c_str(), "HEIGHT %u", &v) == 1) p->h = v;
      if (std::sscanf(line.c_str(), "DEPTH %u", &v) == 1) p->depth = v;
      if (std::sscanf(line.c_str(), "MAXVAL %u", &v) == 1) p->maxval = v;
      if (std::sscanf(line.c_str(), "TUPLTYPE %63s", tuple) == 1) p->tuple = tuple;
      at = nl + 1;
    }
    p->raster.assign(d.begin() + long(end + 7), d.end());
    return true;
  }
  uint32_t fields[3];
  for (uint32_t& f : fields) {
    for (;;) {
      while (i < d.size() && std::isspace(d[i])) ++i;
      if (i < d.size() && d[i] == '#') {
        while (i < d.size() && d[i] != '\n') ++i;
        continue;
      }
      break;
    }
    if (i >= d.size() || !std::isdigit(d[i])) return false;
    f = 0;
    while (i < d.size() && std::isdigit(d[i])) f = f * 10 + uint32_t(d[i++] - '0');
  }
  ++i;  // the one whitespace before the samples
  p->w = fields[0], p->h = fields[1], p->maxval = fields[2];
  p->depth = p->magic == "P6" ? 3 : 1;
  if (i > d.size()) return false;
  p->raster.assign(d.begin() + long(i), d.end());
  return true;
}

// The file without its comment line (opj_decompress names itself in one, after the magic).
Bytes WithoutComment(Bytes d) {
  if (d.size() > 3 && d[2] == '\n' && d[3] == '#') {
    const auto nl = std::find(d.begin() + 3, d.end(), uint8_t('\n'));
    if (nl != d.end()) d.erase(d.begin() + 3, nl + 1);
  }
  return d;
}

// The same file byte for byte, comment line aside; the header fields when they differ.
void ExpectSamePnm(const std::string& ours, const std::string& theirs) {
  const Bytes mine = qzt::ReadFile(ours), other = WithoutComment(qzt::ReadFile(theirs));
  if (!mine.empty() && mine == other) return;
  Pnm a, b;
  ASSERT_TRUE(ParsePnm(mine, &a)) << ours;
  ASSERT_TRUE(ParsePnm(other, &b)) << theirs;
  ADD_FAILURE() << "the files differ, comment line aside";
  EXPECT_EQ(a.magic, b.magic);
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.maxval, b.maxval);
  EXPECT_EQ(a.tuple, b.tuple);
  ASSERT_EQ(a.raster.size(), b.raster.size());
  EXPECT_TRUE(a.raster == b.raster) << "samples differ";
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// opj_decompress of `in` into `out` (its format by extension), with its own options.
bool OpjDecompress(const std::string& in, const std::string& out, const std::string& options = "") {
  std::remove(out.c_str());
  const qzt::CommandRun r = qzt::RunCommand("opj_decompress -quiet -i " + Quoted(in) + " -o " +
                                            Quoted(out) + " " + options + " >/dev/null 2>&1");
  return r.started && r.status == 0;
}

// The codestream of a JP2 file, as a bare codestream file opj_decompress reads without the
// colour profile it would apply.
bool WriteCodestream(const std::string& jp2, const std::string& j2k) {
  const Bytes d = qzt::ReadFile(jp2);
  for (size_t i = 0; i + 8 <= d.size();) {
    uint64_t len = uint64_t(d[i]) << 24 | uint64_t(d[i + 1]) << 16 | uint64_t(d[i + 2]) << 8 | d[i + 3];
    const bool code = std::string(d.begin() + long(i + 4), d.begin() + long(i + 8)) == "jp2c";
    if (len == 0) len = d.size() - i;
    if (len < 8 || i + len > d.size()) return false;
    if (code) {
      FILE* f = std::fopen(j2k.c_str(), "wb");
      if (!f) return false;
      const bool ok = std::fwrite(d.data() + i + 8, 1, size_t(len - 8), f) == size_t(len - 8);
      return std::fclose(f) == 0 && ok;
    }
    i += size_t(len);
  }
  return false;
}

ToolRun Tool(std::vector<std::string> args) { return qzt::RunTool(std::move(args)); }

// `qzjp2 decode FILE OUT ours...` against `opj_decompress -i oracle -o OUT theirs` (the
// same file, or its bare codestream), into files of extension `ext`.
void ExpectDecodesLikeOpenJpeg(const std::string& file, const std::string& oracle, const char* ext,
                               const std::vector<std::string>& ours = {},
                               const std::string& theirs = "") {
  TempFile mine(ext), other(ext);
  ASSERT_TRUE(OpjDecompress(oracle, other.path(), theirs));
  std::vector<std::string> args = {"decode", file, mine.path()};
  args.insert(args.end(), ours.begin(), ours.end());
  const ToolRun run = Tool(args);
  ASSERT_EQ(run.exit, 0) << run.err;
  ExpectSamePnm(mine.path(), other.path());
}

// The conformance files decode as opj_decompress decodes them. Files with an ICC profile
// (which opj_decompress applies and a JP2 reader leaves to the application) are held
// against opj_decompress of their bare codestream. Files 2 and 3 (sYCC with subsampled
// chroma) are left out: opj_decompress converts them to RGB its own way.
struct Conformance {
  const char* file;
  bool profile;  // decode the oracle from the bare codestream
  const char* ext;
  uint32_t w, h;
};
const Conformance kConformance[] = {
    {"file1.jp2", false, ".ppm", 768, 512},  // RGB
    {"file4.jp2", false, ".pgm", 768, 512},  // grey
    {"file5.jp2", true, ".ppm", 768, 512},   // RGB, restricted ICC
    {"file6.jp2", false, ".pgm", 768, 512},  // 12-bit grey: maxval 4095, two bytes
    {"file7.jp2", true, ".ppm", 480, 640},   // 16-bit RGB, ICC
    {"file8.jp2", true, ".pgm", 700, 400},   // grey, ICC
    {"file9.jp2", false, ".ppm", 768, 512},  // palette
};

TEST(ToolImageFiles, ConformanceFilesAsOpenJpegWritesThem) {
  for (const Conformance& c : kConformance) {
    SCOPED_TRACE(c.file);
    const std::string file = qzt::Corpus(std::string("conformance/") + c.file);
    TempFile j2k(".j2k");
    if (c.profile) {
      ASSERT_TRUE(WriteCodestream(file, j2k.path()));
    }
    ExpectDecodesLikeOpenJpeg(file, c.profile ? j2k.path() : file, c.ext);
  }
}

// A JP2 file OpenJPEG writes of w x h samples of `comps` components of `prec` bits (the
// last the alpha when `alpha`), each component a pattern of its own.
bool WriteOpjJp2(const std::string& path, uint32_t comps, uint32_t prec, bool sgnd, bool alpha,
                 uint32_t w, uint32_t h) {
  std::vector<opj_image_cmptparm_t> parms(comps);
  for (opj_image_cmptparm_t& p : parms) {
    p = opj_image_cmptparm_t{};
    p.dx = p.dy = 1, p.w = w, p.h = h, p.prec = prec, p.sgnd = sgnd;
  }
  opj_image_t* im = opj_image_create(comps, parms.data(), comps <= 2 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!im) return false;
  im->x1 = w, im->y1 = h;
  for (uint32_t k = 0; k < comps; ++k) {
    for (uint32_t i = 0; i < w * h; ++i) {
      const int32_t v = int32_t((i * (31 + 12 * k) + 7 * k + i / w) & ((1u << prec) - 1));
      im->comps[k].data[i] = sgnd ? v - int32_t(1u << (prec - 1)) : v;
    }
    im->comps[k].alpha = alpha && k + 1 == comps;
  }
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool ok = s && opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok;
}

// Grey samples keep their own precision: maxval 2^prec - 1, the sample as it stands (signed
// ones offset by half), two bytes from 9 bits on.
TEST(ToolImageFiles, GreyAtItsOwnPrecision) {
  struct Case {
    uint32_t prec;
    bool sgnd;
  } cases[] = {{1, false}, {4, false}, {8, true}, {10, false}, {12, true}, {16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prec) + (c.sgnd ? " signed" : ""));
    TempFile jp2(".jp2");
    ASSERT_TRUE(WriteOpjJp2(jp2.path(), 1, c.prec, c.sgnd, false, 29, 17));
    ExpectDecodesLikeOpenJpeg(jp2.path(), jp2.path(), ".pgm");
  }
}

// A four-channel image is PAM with alpha: RGB_ALPHA for colour, GRAYSCALE_ALPHA for grey
// with alpha, as opj_decompress writes them (it writes PAM under a .ppm name).
TEST(ToolImageFiles, PamCarriesTheAlpha) {
  struct Case {
    const char* name;
    uint32_t comps, prec;
    const char* tuple;
  } cases[] = {{"rgba8", 4, 8, "RGB_ALPHA"}, {"grey_alpha8", 2, 8, "GRAYSCALE_ALPHA"},
               {"rgba16", 4, 16, "RGB_ALPHA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile jp2(".jp2"), ours(".pam"), theirs(".ppm"), ppm(".ppm");
    ASSERT_TRUE(WriteOpjJp2(jp2.path(), c.comps, c.prec, false, true, 37, 23));
    ASSERT_TRUE(OpjDecompress(jp2.path(), theirs.path()));
    ToolRun r = Tool({"decode", jp2.path(), ours.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    ExpectSamePnm(ours.path(), theirs.path());
    Pnm pam;
    ASSERT_TRUE(ParsePnm(ours.Read(), &pam));
    EXPECT_EQ(pam.tuple, c.tuple);
    // PPM has no room for the alpha: the colours alone, and a note that it was left out.
    r = Tool({"decode", jp2.path(), ppm.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("alpha is left out"), std::string::npos) << r.err;
    Pnm colours;
    ASSERT_TRUE(ParsePnm(ppm.Read(), &colours));
    EXPECT_EQ(colours.magic, c.comps == 4 ? "P6" : "P5");
    const size_t n = c.comps - 1, bytes = c.prec > 8 ? 2 : 1;
    ASSERT_EQ(colours.raster.size(), size_t(37) * 23 * n * bytes);
    bool same = true;
    for (size_t px = 0; px < size_t(37) * 23; ++px)
      for (size_t b = 0; b < n * bytes; ++b)
        same = same && colours.raster[px * n * bytes + b] == pam.raster[px * (n + 1) * bytes + b];
    EXPECT_TRUE(same);
  }
}

// Headers of the image files: PAM without alpha names its tuple type; "-" writes the same
// bytes to standard output; PGM refuses colour.
TEST(ToolImageFiles, HeadersAndStandardOutput) {
  const std::string rgb = qzt::Corpus("conformance/file1.jp2"), grey = qzt::Corpus("conformance/file6.jp2");
  struct Case {
    std::string file;
    const char* ext;
    std::string header;
  } cases[] = {
      {rgb, ".ppm", "P6\n768 512\n255\n"},
      {rgb, ".pam", "P7\nWIDTH 768\nHEIGHT 512\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"},
      {grey, ".pgm", "P5\n768 512\n4095\n"},
      {grey, ".ppm", "P5\n768 512\n4095\n"},  // a grey image stays grey, as opj_decompress keeps it
      {grey, ".pam", "P7\nWIDTH 768\nHEIGHT 512\nDEPTH 1\nMAXVAL 4095\nTUPLTYPE GRAYSCALE\nENDHDR\n"},
      {rgb, ".png", std::string("\x89PNG\r\n\x1a\n", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext + c.header);
    TempFile out(c.ext);
    ToolRun r = Tool({"decode", c.file, out.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Bytes file = out.Read();
    ASSERT_GE(file.size(), c.header.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + long(c.header.size())), c.header);
    const std::string format = std::string(c.ext).substr(1);
    r = Tool({"decode", c.file, "-", "--format", format});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == file);
  }
  TempFile pgm(".pgm");
  ToolRun r = Tool({"decode", rgb, pgm.path()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("PGM holds grey images"), std::string::npos) << r.err;
  EXPECT_TRUE(pgm.Read().empty());
  // --format wins over the extension.
  TempFile named(".png");
  ASSERT_EQ(Tool({"decode", grey, named.path(), "--format", "pgm"}).exit, 0);
  const Bytes named5 = named.Read();
  EXPECT_EQ(std::string(named5.begin(), named5.begin() + std::min<long>(3, long(named5.size()))), "P5\n");
}

// --png-compression sets zlib's level: the samples are the same at every level, the files
// smaller as the level rises.
TEST(ToolImageFiles, PngCompressionLevel) {
  const std::string photo = qzt::Corpus("conformance/file1.jp2");
  TempFile none(".png"), fast(".png"), best(".png");
  ASSERT_EQ(Tool({"decode", photo, none.path(), "--png-compression", "0"}).exit, 0);
  ASSERT_EQ(Tool({"decode", photo, fast.path()}).exit, 0);
  ASSERT_EQ(Tool({"decode", photo, best.path(), "--png-compression", "9"}).exit, 0);
  qzt::Png a, b, c;
  ASSERT_TRUE(qzt::ReadPng(none.path(), a));
  ASSERT_TRUE(qzt::ReadPng(fast.path(), b));
  ASSERT_TRUE(qzt::ReadPng(best.path(), c));
  EXPECT_TRUE(a.rows == b.rows && b.rows == c.rows);
  EXPECT_GT(none.Read().size(), 768u * 512u * 3u);  // stored, not compressed
  EXPECT_LT(best.Read().size(), fast.Read().size());
  EXPECT_LT(fast.Read().size(), none.Read().size() * 4 / 5);
}

// ---- generated files ----

struct Generated {
  const char* name;
  uint32_t w, h, comps, prec;
  uint32_t tile;  // 0: untiled
  int resolutions;
  OPJ_PROG_ORDER order;
  uint32_t precinct;  // 0: the default
  int layers;         // quality layers (more than one: lossy below the last)
  bool mct = true;    // colour transform of three components
};

// A JP2 file OpenJPEG writes for the case, its samples a pattern with edges in it.
bool WriteGenerated(const Generated& g, const std::string& path) {
  std::vector<opj_image_cmptparm_t> parms(g.comps);
  for (opj_image_cmptparm_t& p : parms) {
    p = opj_image_cmptparm_t{};
    p.dx = p.dy = 1;
    p.w = g.w;
    p.h = g.h;
    p.prec = g.prec;
  }
  opj_image_t* im =
      opj_image_create(g.comps, parms.data(), g.comps == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!im) return false;
  im->x1 = g.w;
  im->y1 = g.h;
  const uint32_t mask = (1u << g.prec) - 1;
  for (uint32_t c = 0; c < g.comps; ++c)
    for (uint32_t y = 0; y < g.h; ++y)
      for (uint32_t x = 0; x < g.w; ++x)
        im->comps[c].data[y * g.w + x] =
            int32_t((x * (3 + c) + y * 5 + ((x / 7) ^ (y / 5)) * 97 + (x * y) % 23) & mask);
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = g.resolutions;
  cp.prog_order = g.order;
  if (g.tile) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = int(g.tile);
    cp.cp_tdy = int(g.tile);
  }
  if (g.precinct) {
    cp.csty |= 0x01;
    cp.res_spec = g.resolutions;
    for (int r = 0; r < g.resolutions; ++r) cp.prcw_init[r] = cp.prch_init[r] = int(g.precinct);
  }
  cp.tcp_numlayers = g.layers;
  for (int l = 0; l < g.layers; ++l) cp.tcp_rates[l] = l + 1 == g.layers ? 0.f : float(40 >> (2 * l));
  cp.cp_disto_alloc = 1;
  cp.tcp_mct = g.mct && g.comps == 3 ? 1 : 0;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool ok = s && opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok;
}

const Generated kGenerated[] = {
    {"rgb8_untiled", 203, 151, 3, 8, 0, 4, OPJ_LRCP, 0, 1},
    {"rgb8_tiled64_rpcl_precincts", 300, 200, 3, 8, 64, 4, OPJ_RPCL, 32, 1},
    {"grey12_tiled48_cprl", 190, 130, 1, 12, 48, 3, OPJ_CPRL, 0, 1},
    {"rgb8_tiled80_layers", 250, 170, 3, 8, 80, 4, OPJ_LRCP, 0, 3},
};

// A request as decode's options and as opj_decompress's: a region X,Y,W,H is the area
// X,Y,X+W,Y+H clipped to the image. Negative x or y count from the right or bottom edge.
struct Request {
  const char* name;
  int reduce;
  int x, y, w, h;  // w 0: no region
  int layers;      // 0: all
};

const Request kRequests[] = {
    {"reduce 1", 1, 0, 0, 0, 0, 0},
    {"reduce 2", 2, 0, 0, 0, 0, 0},
    {"region", 0, 37, 29, 101, 77, 0},
    {"region at reduce 1", 1, 21, 14, 130, 91, 0},
    {"region at reduce 2, odd corners", 2, 13, 7, 45, 33, 0},
    {"region across the bottom right edge", 1, -40, -30, 200, 200, 0},
    {"one sample", 0, 63, 64, 1, 1, 0},
};

void RequestOptions(const Request& r, uint32_t w, uint32_t h, std::vector<std::string>* ours,
                    std::string* theirs) {
  ours->clear();
  theirs->clear();
  if (r.reduce) {
    ours->insert(ours->end(), {"--reduce", std::to_string(r.reduce)});
    *theirs += " -r " + std::to_string(r.reduce);
  }
  if (r.w) {
    const uint32_t x = r.x < 0 ? w - uint32_t(-r.x) : uint32_t(r.x);
    const uint32_t y = r.y < 0 ? h - uint32_t(-r.y) : uint32_t(r.y);
    ours->insert(ours->end(), {"--region", std::to_string(x) + "," + std::to_string(y) + "," +
                                               std::to_string(r.w) + "," + std::to_string(r.h)});
    *theirs += " -d " + std::to_string(x) + "," + std::to_string(y) + "," +
               std::to_string(std::min(w, x + uint32_t(r.w))) + "," +
               std::to_string(std::min(h, y + uint32_t(r.h)));
  }
  if (r.layers) {
    ours->insert(ours->end(), {"--quality-layers", std::to_string(r.layers)});
    *theirs += " -l " + std::to_string(r.layers);
  }
}

void ExpectRequestsLikeOpenJpeg(const std::string& file, const std::string& oracle, const char* ext,
                                uint32_t w, uint32_t h, const std::vector<Request>& requests) {
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> ours;
    std::string theirs;
    RequestOptions(r, w, h, &ours, &theirs);
    ExpectDecodesLikeOpenJpeg(file, oracle, ext, ours, theirs);
  }
}

// decode --reduce and --region give what opj_decompress -r and -d give.
TEST(ToolWindows, ConformanceFilesReducedAndCropped) {
  for (const Conformance& c : kConformance) {
    SCOPED_TRACE(c.file);
    const std::string file = qzt::Corpus(std::string("conformance/") + c.file);
    TempFile j2k(".j2k");
    if (c.profile) {
      ASSERT_TRUE(WriteCodestream(file, j2k.path()));
    }
    ExpectRequestsLikeOpenJpeg(file, c.profile ? j2k.path() : file, c.ext, c.w, c.h,
                               std::vector<Request>(std::begin(kRequests), std::end(kRequests)));
  }
}

// decode --reduce, --region and --quality-layers give what opj_decompress -r, -d and -l give,
// over tiled and untiled files, precincts and progression orders.
TEST(ToolWindows, GeneratedFilesReducedAndCropped) {
  std::vector<Request> requests(std::begin(kRequests), std::end(kRequests));
  requests.push_back({"region across tiles", 0, 40, 50, 150, 90, 0});
  for (const Generated& g : kGenerated) {
    SCOPED_TRACE(g.name);
    TempFile jp2(".jp2");
    ASSERT_TRUE(WriteGenerated(g, jp2.path()));
    std::vector<Request> asked = requests;
    if (g.layers > 1) {
      asked.push_back({"first quality layer", 0, 0, 0, 0, 0, 1});
      asked.push_back({"two quality layers, a region at reduce 1", 1, 30, 20, 120, 100, 2});
    }
    ExpectRequestsLikeOpenJpeg(jp2.path(), jp2.path(), g.comps == 1 ? ".pgm" : ".ppm", g.w, g.h, asked);
  }
}

// frames read and decode --all take the same options.
TEST(ToolWindows, FramesReadAndAllTakeTheOptions) {
  const Generated& g = kGenerated[1];
  TempFile jp2(".jp2"), theirs(".ppm"), out(".ppm");
  ASSERT_TRUE(WriteGenerated(g, jp2.path()));
  ASSERT_TRUE(OpjDecompress(jp2.path(), theirs.path(), "-r 1 -d 70,30,230,190"));
  const std::string frame = out.path().substr(0, out.path().size() - 4) + "-0.ppm";
  ToolRun r = Tool({"frames", "read", jp2.path(), out.path(), "0", "--reduce", "1", "--region",
                    "70,30,160,160"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSamePnm(frame, theirs.path());
  std::remove(frame.c_str());
  r = Tool({"decode", jp2.path(), out.path(), "--all", "--reduce", "1", "--region", "70,30,160,160"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSamePnm(frame, theirs.path());
  std::remove(frame.c_str());
}

// Channel k of a P6 image as a P5 one.
Bytes ChannelOf(const Pnm& p, size_t k) {
  Bytes out(size_t(p.w) * p.h);
  for (size_t i = 0; i < out.size(); ++i) out[i] = p.raster[i * 3 + k];
  return out;
}

// --components decodes those components, in the order given. Without a colour transform
// opj_decompress -c decodes the same; with one (which opj_decompress then leaves undone,
// since it needs all three) the component is the channel of the whole decode.
TEST(ToolWindows, ComponentSubsets) {
  Generated g = kGenerated[1];
  g.mct = false;
  TempFile jp2(".jp2");
  ASSERT_TRUE(WriteGenerated(g, jp2.path()));
  struct Case {
    std::vector<std::string> ours;
    const char* theirs;
    const char* ext;
  } cases[] = {
      {{"--components", "1"}, "-c 1", ".pgm"},
      {{"--components", "2,0,1"}, "-c 2,0,1", ".ppm"},
      {{"--components", "2", "--reduce", "1", "--region", "50,40,170,120"}, "-c 2 -r 1 -d 50,40,220,160", ".pgm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theirs);
    ExpectDecodesLikeOpenJpeg(jp2.path(), jp2.path(), c.ext, c.ours, c.theirs);
  }
  const std::string photo = qzt::Corpus("conformance/file1.jp2");  // colour transformed
  for (const char* reduce : {"0", "1"}) {
    SCOPED_TRACE(reduce);
    TempFile whole(".ppm"), green(".pgm");
    ASSERT_TRUE(OpjDecompress(photo, whole.path(), std::string("-r ") + reduce));
    const ToolRun r = Tool({"decode", photo, green.path(), "--components", "1", "--reduce", reduce});
    ASSERT_EQ(r.exit, 0) << r.err;
    Pnm all, one;
    ASSERT_TRUE(ParsePnm(whole.Read(), &all));
    ASSERT_TRUE(ParsePnm(green.Read(), &one));
    EXPECT_EQ(one.magic, "P5");
    EXPECT_EQ(one.w, all.w);
    EXPECT_EQ(one.h, all.h);
    EXPECT_TRUE(one.raster == ChannelOf(all, 1));
  }
}

// Requests the file cannot answer: exit 1 with the status's name, before anything is written.
TEST(ToolWindows, Refusals) {
  const std::string f = qzt::Corpus("conformance/file1.jp2");  // 768 x 512, five levels, RGB
  struct Case {
    std::vector<std::string> options;
    const char* err;
  } cases[] = {
      {{"--region", "768,0,10,10"}, "qzjp2: QZF_ERR_REGION (-2006): decoding "},
      {{"--region", "0,512,10,10"}, "qzjp2: QZF_ERR_REGION (-2006): decoding "},
      {{"--reduce", "6"}, "qzjp2: QZF_ERR_REDUCE (-2007): decoding "},
      {{"--components", "3"}, "qzjp2: QZF_ERR_COMPONENT (-2008): decoding "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    TempFile out(".ppm");
    std::remove(out.path().c_str());
    std::vector<std::string> args = {"decode", f, out.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    Bytes written;
    EXPECT_FALSE(qzt::ReadFile(out.path(), written)) << "an output was written";
  }
}

TEST(ToolImageFiles, UsageErrors) {
  const std::string f = qzt::Corpus("conformance/file1.jp2");
  struct Case {
    std::vector<std::string> args;
    const char* err;  // the start of the line
  } cases[] = {
      {{"decode", f, "o.ppm", "--reduce", "x"}, "qzjp2: decode: --reduce takes 0 to 32, not 'x'"},
      {{"decode", f, "o.ppm", "--reduce", "33"}, "qzjp2: decode: --reduce takes 0 to 32, not '33'"},
      {{"decode", f, "o.ppm", "--region", "1,2,3"}, "qzjp2: decode: --region takes X,Y,W,H, not '1,2,3'"},
      {{"decode", f, "o.ppm", "--region", "1,2,3,4,5"}, "qzjp2: decode: --region takes X,Y,W,H"},
      {{"decode", f, "o.ppm", "--region", "1,-2,3,4"}, "qzjp2: decode: --region takes X,Y,W,H"},
      {{"decode", f, "o.ppm", "--region", "1,2,,4"}, "qzjp2: decode: --region takes X,Y,W,H"},
      {{"decode", f, "o.ppm", "--region", "1,2,0,4"},
       "qzjp2: decode: --region needs a width and a height of at least 1"},
      {{"decode", f, "o.ppm", "--region", "1,2,4,0"},
       "qzjp2: decode: --region needs a width and a height of at least 1"},
      {{"decode", f, "o.ppm", "--region"}, "qzjp2: decode: --region needs X,Y,W,H"},
      {{"decode", f, "o.ppm", "--components", ""}, "qzjp2: decode: --components takes one to four"},
      {{"decode", f, "o.ppm", "--components", "0,1,2,0,1"}, "qzjp2: decode: --components takes one to four"},
      {{"decode", f, "o.ppm", "--components", "16384"}, "qzjp2: decode: --components takes one to four"},
      {{"decode", f, "o.ppm", "--quality-layers", "-1"}, "qzjp2: decode: --quality-layers takes 0 (all)"},
      {{"decode", f, "o.png", "--png-compression", "10"}, "qzjp2: decode: --png-compression takes 0"},
      {{"decode", f, "o.ppm", "--format", "jpg"}, "qzjp2: decode: --format takes png, pgm, ppm or pam"},
      {{"decode", f, "-"}, "qzjp2: decode: OUT '-' (standard output) needs --format"},
      {{"decode", f, "-", "--format", "ppm", "--all"}, "qzjp2: decode: OUT '-' (standard output) takes one image"},
      {{"frames", "read", f, "-", "0", "0", "--format", "ppm"},
       "qzjp2: frames read: OUT '-' (standard output) takes one image"},
      {{"frames", "read", f, "o.ppm", "0", "--reduce", "-1"}, "qzjp2: frames read: --reduce takes 0 to 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
