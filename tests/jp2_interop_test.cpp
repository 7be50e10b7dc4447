// Files of other writers read here, and files written here read by other readers: Pillow,
// glymur and GDAL (tests/peers_interop.py, run by Debian's python3), OpenJPEG's library and
// its opj_decompress. Expected values come from the peers' own samples and from the
// formulas, never from this library's output.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "jp2read_support.h"
#include "openjpeg_files.h"
#include "tool_run.h"

namespace {

using namespace jp2t;

const std::string kScript = "/usr/bin/python3 " QZ_SOURCE_DIR "/tests/peers_interop.py";

std::string Shell(const std::string& command) {
  qzt::CommandRun r = qzt::RunCommand(command + " 2>&1");
  if (r.started && r.status != 0) r.out += "\n(exit " + std::to_string(r.status) + ")";
  return r.out;
}

// A directory removed with its files when it goes.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qzjp2-interop-XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) Shell("rm -rf '" + path + "'");
  }
};

// The Pillow files, made once for the suite.
class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    made_ = Shell(kScript + " make " + dir_->path);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(made_, "") << "Pillow could not write its files"; }
  static std::string File(const std::string& name) { return dir_->path + "/" + name; }
  static TempDir* dir_;
  static std::string made_;
};
TempDir* Peers::dir_ = nullptr;
std::string Peers::made_;

constexpr int kW = 23, kH = 11;

// Channel c (red, green, blue, fourth) of pixel (x, y) of a colour bitmap, whatever its order.
int Channel(const BITMAPHANDLE& b, int x, int y, int c) {
  const int n = b.BitsPerPixel / 8;
  const int at = b.Order == QZK_ORDER_RGB || c == 3 ? c : 2 - c;
  return b.pData[size_t(y) * size_t(b.BytesPerLine) + size_t(x * n + at)];
}

bool HasBox(const Bytes& file, const char* type) {
  return std::search(file.begin(), file.end(), type, type + 4) != file.end();
}

// Full-range BT.601 sYCC to sRGB, rounded and clamped to 8 bits.
void YccToRgb(double Y, double Cb, double Cr, int rgb[3]) {
  const double v[3] = {Y + 1.402 * (Cr - 128), Y - 0.344136 * (Cb - 128) - 0.714136 * (Cr - 128),
                       Y + 1.772 * (Cb - 128)};
  for (int c = 0; c < 3; ++c) rgb[c] = int(std::lround(std::min(255.0, std::max(0.0, v[c]))));
}

// Grey with opacity and colour with opacity, as Pillow writes them (no cdef): the last
// component is the opacity.
TEST_F(Peers, OpacityWithoutChannelDefinitions) {
  struct Case { const char* name; int channels; } cases[] = {{"la", 2}, {"rgba", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = ReadFile(File(std::string(c.name) + ".jp2"));
    ASSERT_FALSE(HasBox(file, "cdef")) << "the form under test has no channel definitions";
    const Bytes raw = ReadFile(File(std::string(c.name) + ".raw"));
    ASSERT_EQ(raw.size(), size_t(kW * kH * c.channels));
    Handle h;
    Bmp got;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, QZK_ORDER_RGB, nullptr,
                               nullptr, nullptr, nullptr),
              1);
    ASSERT_EQ(got.b.BitsPerPixel, 32);
    ASSERT_EQ(got.b.Order, QZK_ORDER_RGB);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint8_t* px = &raw[size_t((y * kW + x) * c.channels)];
        for (int k = 0; k < 4; ++k) {
          // Grey repeats in red, green and blue.
          const int want = c.channels == 2 ? px[k == 3 ? 1 : 0] : px[k];
          ASSERT_EQ(Channel(got.b, x, y, k), want) << x << "," << y << " channel " << k;
        }
      }
  }
}

// The colour order asked for, against Pillow's own samples of the file it wrote.
TEST_F(Peers, ColourOrderAgainstPillowsSamples) {
  const Bytes raw = ReadFile(File("rgb.raw"));
  for (int order : {QZK_ORDER_RGB, QZK_ORDER_BGR, QZK_ORDER_BGR_OR_GRAY}) {
    SCOPED_TRACE(order);
    Handle h;
    Bmp got;
    ASSERT_EQ(Qz_Jp2Read(h, File("rgb.jp2").c_str(), &got.b, 0, order, nullptr, nullptr, nullptr,
                         nullptr),
              1);
    ASSERT_EQ(got.b.BitsPerPixel, 24);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint8_t* row = got.b.pData + size_t(y) * size_t(got.b.BytesPerLine) + size_t(x) * 3;
        const uint8_t* want = &raw[size_t((y * kW + x) * 3)];
        // As stored: red first for RGB, blue first otherwise.
        const bool rgb = order == QZK_ORDER_RGB;
        ASSERT_EQ(row[0], want[rgb ? 0 : 2]);
        ASSERT_EQ(row[1], want[1]);
        ASSERT_EQ(row[2], want[rgb ? 2 : 0]);
      }
  }
}

// Pillow's YCbCr file is sYCC: it reads as sRGB by the formula, within one level, and close
// to the RGB image Pillow converted.
TEST_F(Peers, SyccFromPillow) {
  const Bytes file = ReadFile(File("ycc.jp2"));
  const Bytes ycc = ReadFile(File("ycc.raw")), rgb = ReadFile(File("rgb.raw"));
  Handle h;
  Bmp got;
  ASSERT_EQ(Qz_Jp2ReadMemory(h, file.data(), file.size(), &got.b, 0, QZK_ORDER_RGB, nullptr,
                             nullptr, nullptr, nullptr),
            1);
  ASSERT_EQ(got.b.BitsPerPixel, 24);
  int worstToOriginal = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = &ycc[size_t((y * kW + x) * 3)];
      int want[3];
      YccToRgb(p[0], p[1], p[2], want);
      for (int c = 0; c < 3; ++c) {
        ASSERT_LE(std::abs(Channel(got.b, x, y, c) - want[c]), 1) << x << "," << y << " " << c;
        worstToOriginal =
            std::max(worstToOriginal, std::abs(Channel(got.b, x, y, c) - rgb[size_t((y * kW + x) * 3 + c)]));
      }
    }
  EXPECT_LE(worstToOriginal, 3);
}

// An sYCC file of 4:2:0 chroma written by OpenJPEG: each chroma sample serves the 2 x 2
// pixels it covers.
TEST(Interop, SubsampledSyccFromOpenJpeg) {
  const uint32_t w = 9, h = 7, cw = (w + 1) / 2;
  const std::vector<qzt::OpjFileComponent> comps = {{8}, {8, 2, 2}, {8, 2, 2}};
  const Bytes file = qzt::OpenJpegJp2(comps, OPJ_CLRSPC_SYCC, w, h);
  ASSERT_FALSE(file.empty());
  const Bytes colr = qzt::B().u32(15).fourcc("colr").u8(1).u8(0).u8(0).u32(18).bytes();
  ASSERT_TRUE(std::search(file.begin(), file.end(), colr.begin(), colr.end()) != file.end())
      << "OpenJPEG wrote no sYCC colr box";
  const std::vector<int32_t> Y = qzt::OpjPattern(comps[0], 0, w, h),
                             Cb = qzt::OpjPattern(comps[1], 1, w, h),
                             Cr = qzt::OpjPattern(comps[2], 2, w, h);
  qzt::TempFile f(".jp2");
  f.Write(file);
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    Handle hd;
    Bmp got;
    ASSERT_EQ(memory ? Qz_Jp2ReadMemory(hd, file.data(), file.size(), &got.b, 0, QZK_ORDER_RGB,
                                        nullptr, nullptr, nullptr, nullptr)
                     : Qz_Jp2Read(hd, f.c(), &got.b, 0, QZK_ORDER_RGB, nullptr, nullptr, nullptr,
                                  nullptr),
              1);
    ASSERT_EQ(got.b.BitsPerPixel, 24);
    ASSERT_EQ(got.b.Width, int(w));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const size_t k = size_t(y / 2) * cw + size_t(x / 2);
        int want[3];
        YccToRgb(Y[size_t(y * w + x)], Cb[k], Cr[k], want);
        for (int c = 0; c < 3; ++c)
          ASSERT_LE(std::abs(Channel(got.b, int(x), int(y), c) - want[c]), 1) << x << "," << y << " " << c;
      }
  }
}

// Grey with a 4-bit opacity, as OpenJPEG writes it when the opacity is not flagged (no
// cdef): 0 stays transparent, 15 becomes opaque, the rest scaled within one level.
TEST(Interop, NarrowOpacityWithoutChannelDefinitionsFromOpenJpeg) {
  const uint32_t w = 8, h = 4;
  const std::vector<qzt::OpjFileComponent> comps = {{8}, {4}};
  const Bytes file = qzt::OpenJpegJp2(comps, OPJ_CLRSPC_GRAY, w, h);
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(HasBox(file, "cdef"));
  const std::vector<int32_t> grey = qzt::OpjPattern(comps[0], 0, w, h),
                             alpha = qzt::OpjPattern(comps[1], 1, w, h);
  Handle hd;
  Bmp got;
  ASSERT_EQ(Qz_Jp2ReadMemory(hd, file.data(), file.size(), &got.b, 0, QZK_ORDER_RGB, nullptr,
                             nullptr, nullptr, nullptr),
            1);
  ASSERT_EQ(got.b.BitsPerPixel, 32);
  bool ends[2] = {false, false};
  for (uint32_t i = 0; i < w * h; ++i) {
    const int x = int(i % w), y = int(i / w);
    for (int c = 0; c < 3; ++c) ASSERT_EQ(Channel(got.b, x, y, c), grey[i]);
    const double exact = alpha[i] * 255.0 / 15.0;
    if (alpha[i] == 0 || alpha[i] == 15) {
      ends[alpha[i] == 15] = true;
      ASSERT_EQ(Channel(got.b, x, y, 3), int(exact));
    } else {
      ASSERT_LE(std::abs(Channel(got.b, x, y, 3) - exact), 1.0) << alpha[i];
    }
  }
  EXPECT_TRUE(ends[0] || ends[1]) << "the pattern reaches neither end";
}

// Grey levels saved here are one grey channel for Pillow, glymur, GDAL (no palette band)
// and opj_decompress; a colour palette stays a palette for GDAL.
TEST(Interop, PeersReadGreySavesAsGrey) {
  struct Case {
    const char* name;
    int order;
    const char* expect;
    const char* pnm;  // opj_decompress's output: P5 grey, P6 colour
  } cases[] = {
      {"grey", QZK_ORDER_GRAY, "pillow L\nglymur 1\ngdal 1 0 Gray\n", "P5"},
      // Pillow shows the indices of a palette file as grey.
      {"palette", QZK_ORDER_BGR, "pillow L\nglymur 3\ngdal 1 1 Palette\n", "P6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BITMAPHANDLE bm{};
    RGBQUAD palette[256];
    for (int k = 0; k < 256; ++k) palette[k] = {uint8_t(k), uint8_t(255 - k), uint8_t(k / 2), 0};
    ASSERT_EQ(QzK_BitmapAllocate(&bm, sizeof bm, QZK_MEM_CONVENTIONAL, 17, 9, 8, c.order,
                                 c.order == QZK_ORDER_GRAY ? nullptr : palette, 1, nullptr, 0),
              1);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 17; ++x) bm.pData[y * bm.BytesPerLine + x] = uint8_t(x * 15 + y);
    qzt::TempFile out(".jp2"), pnm(".pnm");
    Handle h;
    ASSERT_EQ(Qz_Jp2Save(h, out.c(), &bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr), 1);
    QzK_BitmapFree(&bm);
    EXPECT_EQ(Shell(kScript + " read " + out.path()), c.expect);
    std::remove(pnm.c());
    ASSERT_EQ(Shell("opj_decompress -quiet -i '" + out.path() + "' -o '" + pnm.path() + "' >/dev/null; echo $?"),
              "0\n");
    const Bytes decoded = pnm.Read();
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + 2), c.pnm);
  }
}

// The tool's decode gives the PNG Pillow gives for the same JP2 file, and its help says
// that palette images are always saved losslessly.
TEST(Interop, ToolDecodeMatchesPillow) {
  qzt::TempFile png(".png");
  const std::string sample = std::string(QZ_SOURCE_DIR) + "/samples/sample.jp2";
  qzt::ToolRun r = qzt::RunTool({"decode", sample, png.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB'); "
                "print(ImageChops.difference(a, b).getbbox())\" '" + png.path() + "' '" + sample + "'"),
            "None\n");
  r = qzt::RunTool({"encode", "--help"});
  EXPECT_NE(r.out.find("palette images"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("always saved losslessly"), std::string::npos) << r.out;
}

}  // namespace
