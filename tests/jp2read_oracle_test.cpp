// Decoding real JP2 files against OpenJPEG's own JP2 decoding of the same file, which
// applies palette and channel definitions but no colour conversion: channel for channel.
// What OpenJPEG leaves to its caller is computed here: sYCC turned into sRGB by the
// full-range BT.601 formula, and opacity scaled to the channel (its largest value fully
// opaque).
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cmath>

#include "jpxread_support.h"

namespace {

using namespace jp2t;

using jpxr::OpjDecodeFile;
using jpxr::OpjImage;
using jpxr::Sample;

int Channels(const BITMAPHANDLE& b) {
  if (b.BitsPerPixel == 8 && b.Order != QZK_ORDER_GRAY) return 3;  // through the palette
  if (b.BitsPerPixel <= 16) return 1;
  return b.BitsPerPixel == 32 || b.BitsPerPixel == 64 ? 4 : 3;
}

// `ourChannel[c]` is the channel of ours that holds OpenJPEG's component c (grey with
// opacity comes back as four channels).
void CompareWithOpenJpeg(const std::string& path, std::vector<int> ourChannel = {}) {
  OpjImage want;
  ASSERT_TRUE(OpjDecodeFile(path, OPJ_CODEC_JP2, want)) << "OpenJPEG cannot decode it";
  Handle h;
  Bmp got;
  ASSERT_EQ(Qz_Jp2Read(h, path.c_str(), &got.b, 0, QZK_ORDER_RGB, nullptr, nullptr, nullptr,
                       nullptr),
            1);
  const opj_image_t& img = *want.image;
  if (got.b.BitsPerPixel >= 24) {
    EXPECT_EQ(got.b.Order, QZK_ORDER_RGB);
  }
  const bool sycc = img.color_space == OPJ_CLRSPC_SYCC;
  auto at = [&](int c, int x, int y) {
    const opj_image_comp_t& comp = img.comps[c];
    const uint32_t sx = uint32_t(x) / comp.dx, sy = uint32_t(y) / comp.dy;
    return double(comp.data[size_t(sy) * comp.w + sx]);
  };
  ASSERT_EQ(got.b.Width, int(img.x1 - img.x0));
  ASSERT_EQ(got.b.Height, int(img.y1 - img.y0));
  if (ourChannel.empty()) {
    ASSERT_EQ(Channels(got.b), int(img.numcomps));
    for (int c = 0; c < int(img.numcomps); ++c) ourChannel.push_back(c);
  }
  ASSERT_EQ(ourChannel.size(), size_t(img.numcomps));
  long mismatches = 0;
  for (int c = 0; c < int(img.numcomps); ++c) {
    const opj_image_comp_t& comp = img.comps[c];
    ASSERT_EQ(comp.sgnd, 0u);
    for (int y = 0; y < got.b.Height; ++y)
      for (int x = 0; x < got.b.Width; ++x) {
        int bits = 0;
        const uint32_t ours = Sample(got.b, x, y, ourChannel[size_t(c)], &bits);
        uint32_t theirs = uint32_t(at(c, x, y));
        int tolerance = 0;
        if (sycc && c < 3) {
          const double half = double(1 << (comp.prec - 1)), top = double((1 << comp.prec) - 1);
          const double Y = at(0, x, y), Cb = at(1, x, y) - half, Cr = at(2, x, y) - half;
          const double rgb[3] = {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb};
          theirs = uint32_t(std::lround(std::min(std::max(rgb[c], 0.0), top)));
          tolerance = 1;
        }
        if (comp.alpha && int(comp.prec) != bits) {
          const uint32_t top = (1u << comp.prec) - 1, full = (1u << bits) - 1;
          const uint32_t v = theirs;
          theirs = uint32_t(std::lround(double(v) * full / top));
          if (v != 0 && v != top) tolerance = 1;  // the ends are exact
        } else if (int(comp.prec) < bits) {
          // Colour samples are left-aligned in their channel.
          theirs <<= (bits - int(comp.prec));
        }
        if (std::abs(int(ours) - int(theirs)) > tolerance && mismatches++ < 5)
          ADD_FAILURE() << "channel " << c << " at " << x << "," << y << ": " << ours << " vs "
                        << theirs;
      }
  }
  EXPECT_EQ(mismatches, 0);
}

// Files whose compatibility list names "jp2 " and not "jpx ".
bool OnlyJp2(const std::string& path) {
  Bytes b = ReadFile(path);
  if (b.size() < 32) return false;
  bool jp2 = false, jpx = false;
  uint32_t len = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
  for (size_t at = 12 + 16; at + 4 <= 12 + size_t(len) && at + 4 <= b.size(); at += 4) {
    std::string code(b.begin() + long(at), b.begin() + long(at) + 4);
    jp2 = jp2 || code == "jp2 ";
    jpx = jpx || code == "jpx ";
  }
  return jp2 && !jpx;
}

TEST(Jp2ReadOracle, ConformanceFiles) {
  int compared = 0;
  for (int i = 1; i <= 9; ++i) {
    const std::string path = qzt::Corpus("conformance/file" + std::to_string(i) + ".jp2");
    if (!OnlyJp2(path)) continue;
    SCOPED_TRACE(path);
    CompareWithOpenJpeg(path);
    ++compared;
  }
  EXPECT_EQ(compared, 7);  // all but file5 and file7, which list "jpx "
}

TEST(Jp2ReadOracle, TheSample) {
  const std::string path = std::string(QZ_SOURCE_DIR) + "/samples/sample.jp2";
  CompareWithOpenJpeg(path);
  Handle h;
  void* out = nullptr;
  ASSERT_EQ(Qz_Jp2ReadBox(h, path.c_str(), JP2_XML_BOX, &out, 0), 1);
  auto* xml = static_cast<QZ_JP2_DATA_BOX*>(out);
  EXPECT_NE(std::string((char*)xml->pData, xml->uDataSize).find("qzjp2 sample image"),
            std::string::npos);
  Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, 1);
}

// A JP2 file written by OpenJPEG of components of the given depths; `alpha` makes the
// last one the opacity of the image.
void WriteOpenJpegJp2(const std::string& path, const std::vector<int>& depths, bool alpha) {
  const int w = 13, h = 6, n = int(depths.size());
  std::vector<opj_image_cmptparm_t> parms(depths.size());
  for (int c = 0; c < n; ++c) {
    parms[size_t(c)] = opj_image_cmptparm_t{};
    parms[size_t(c)].dx = parms[size_t(c)].dy = 1;
    parms[size_t(c)].w = w;
    parms[size_t(c)].h = h;
    parms[size_t(c)].prec = uint32_t(depths[size_t(c)]);
  }
  opj_image_t* im = opj_image_create(uint32_t(n), parms.data(), n < 3 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  ASSERT_NE(im, nullptr);
  im->x1 = w;
  im->y1 = h;
  for (int c = 0; c < n; ++c)
    for (int i = 0; i < w * h; ++i)
      im->comps[c].data[i] = ((c + 1) * 37 + i * 5) & ((1 << depths[size_t(c)]) - 1);
  if (alpha) im->comps[n - 1].alpha = 1;
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool ok = opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  ASSERT_TRUE(ok);
}

// Components of different depths, and a deep grey image with its opacity, each scaled by
// its own depth.
TEST(Jp2ReadOracle, ComponentsOfDifferentDepths) {
  struct Case {
    std::vector<int> depths;
    bool alpha;
    std::vector<int> ourChannel;
  } cases[] = {
      {{8, 5, 3}, false, {}},
      {{3, 8, 12}, false, {}},
      {{12, 12}, true, {0, 3}},
      {{8, 4}, true, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depths.size() == 2 ? "grey with opacity" : "colour");
    qzt::TempFile f(".jp2");
    WriteOpenJpegJp2(f.path(), c.depths, c.alpha);
    CompareWithOpenJpeg(f.path(), c.ourChannel);
  }
}

TEST(Jp2ReadOracle, ValidFiles) {
  // Two small sYCC files of a codec's regression set, 4:4:4 and 4:2:0.
  for (const char* name : {"valid/reference.jp2", "valid/openJPEG15.jp2", "valid/palettedImage.jp2",
                           "malformed/issue411-ycc444.jp2", "malformed/issue411-ycc420.jp2"}) {
    SCOPED_TRACE(name);
    CompareWithOpenJpeg(qzt::Corpus(name));
  }
}

}  // namespace
