// `qzjp2 decode` on JPX files: a chosen layer or every layer, its opacity as PNG alpha when
// all its colours share it, one plane alone, and the messages for what is not there.
#include <gtest/gtest.h>

#include "jpxread_support.h"
#include "png_support.h"
#include "tool_run.h"

namespace {

using namespace jpxr;
using jp2t::ColrEnum;

using qzt::Png;
using qzt::ReadPng;

// Runs the command-line tool on a small JPX file and compares what it writes, sample by sample,
// with the images the file was made from. The constructor encodes three patterned images of
// different sizes and wraps them in boxes; Decode or a direct RunTool call then starts the tool,
// whose exit code and error text come back in a ToolRun. Tests read the output file back through
// ReadPng, TempFile or ReadFile. Exact comparison works only because the codestreams are expected
// to keep every sample unchanged.
class JpxDecodeTool : public ::testing::Test {
 protected:
  // Layer 0: grey with its opacity (8 bits); layer 1: colour whose first colour alone has
  // an opacity; layer 2: colour with the last channel the opacity of every colour.
  JpxDecodeTool()
      : grey(Pattern(6, 4, {8, 8}, 1)), colour(Pattern(5, 3, {8, 8, 8, 8}, 2)), rgba(Pattern(4, 2, {8, 8, 8, 8}, 3)) {
    // The jpch, jplh and jp2c boxes each stand in layer order, so moving one changes which image a
    // layer number selects. A Cdef triple is channel, type, association: {3, 1, 1} makes channel 3
    // the opacity of colour 1 alone. Layer 0 has no Cgrp and takes the grey of jp2h.
    file.Write(Jpx({Super("jp2h", {Ihdr(grey), ColrEnum(17)}),
                    Super("jpch", {Ihdr(grey)}), Super("jpch", {Ihdr(colour)}),
                    Super("jpch", {Ihdr(rgba)}),
                    Super("jplh", {jp2t::Cdef({{0, 0, 1}, {1, 1, 1}})}),
                    Super("jplh", {Cgrp(16), jp2t::Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 1}})}),
                    Super("jplh", {Cgrp(16), Opct(0)}),
                    qzt::Box("jp2c", EncodeJ2K(grey)), qzt::Box("jp2c", EncodeJ2K(colour)),
                    qzt::Box("jp2c", EncodeJ2K(rgba))}));
  }
  // Options go after the output path; with none given, the tests expect layer 0.
  qzt::ToolRun Decode(std::vector<std::string> extra, const std::string& out) {
    std::vector<std::string> args = {"decode", file.path(), out};
    args.insert(args.end(), extra.begin(), extra.end());
    return qzt::RunTool(args);
  }
  // The expected samples, read as at(channel, x, y). The sizes 6x4, 5x3 and 4x2 differ, so a
  // wrongly chosen layer also shows in the width.
  Planes grey, colour, rgba;
  qzt::TempFile file{".jpx"};
};

TEST_F(JpxDecodeTool, LayerWithItsOpacityAsAlpha) {
  qzt::TempFile out(".png");
  qzt::ToolRun r = Decode({}, out.path());
  ASSERT_EQ(r.exit, 0) << r.err;
  Png png;
  ASSERT_TRUE(ReadPng(out.path(), png));
  EXPECT_EQ(png.type, PNG_COLOR_TYPE_GRAY_ALPHA);
  ASSERT_EQ(png.w, 6u);
  // Grey and alpha alternate in a row: pixel 4 has its grey in byte 8 and its alpha in byte 9.
  for (uint32_t y = 0; y < png.h; ++y)
    for (uint32_t x = 0; x < png.w; ++x) {
      EXPECT_EQ(png.rows[y][2 * x], grey.at(0, int(x), int(y)));
      EXPECT_EQ(png.rows[y][2 * x + 1], grey.at(1, int(x), int(y)));
    }

  // The output path is used again, so this decode must replace the grey PNG of the first one.
  r = Decode({"--layer", "2"}, out.path());
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_TRUE(ReadPng(out.path(), png));
  EXPECT_EQ(png.type, PNG_COLOR_TYPE_RGB_ALPHA);
  for (uint32_t y = 0; y < png.h; ++y)
    for (uint32_t x = 0; x < png.w; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(png.rows[y][4 * x + c], rgba.at(c, int(x), int(y)));
}

// PAM holds the layer's opacity as its alpha, as PNG does: from the opacity plane (layer 0)
// and from the layer's fourth channel (layer 2).
TEST_F(JpxDecodeTool, LayerWithItsOpacityAsPam) {
  struct Case {
    const char* layer;
    const Planes* want;
    std::string header;
  } cases[] = {
      {"0", &grey, "P7\nWIDTH 6\nHEIGHT 4\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"},
      {"2", &rgba, "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    qzt::TempFile out(".pam");
    qzt::ToolRun r = Decode({"--layer", c.layer}, out.path());
    ASSERT_EQ(r.exit, 0) << r.err;
    const Bytes pam = out.Read();
    const int n = int(c.want->count());
    // Layer 0 gives 6 * 4 * 2 = 48 sample bytes and layer 2 gives 4 * 2 * 4 = 32. The size is
    // asserted first because the header comparison and the pointer walk below do no bounds checks.
    ASSERT_EQ(pam.size(), c.header.size() + size_t(c.want->w * c.want->h * n));
    EXPECT_EQ(std::string(pam.begin(), pam.begin() + long(c.header.size())), c.header);
    const uint8_t* s = pam.data() + c.header.size();
    for (int y = 0; y < c.want->h; ++y)
      for (int x = 0; x < c.want->w; ++x)
        for (int k = 0; k < n; ++k) EXPECT_EQ(*s++, c.want->at(k, x, y)) << x << "," << y << " " << k;
  }
}

TEST_F(JpxDecodeTool, OpacityNotSharedByItsColoursAndPlanesAlone) {
  qzt::TempFile out(".png");
  // One alpha cannot express an opacity that belongs to a single colour, so the tool still
  // succeeds but says so and writes plain RGB.
  qzt::ToolRun r = Decode({"--layer", "1"}, out.path());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("do not share one opacity"), std::string::npos) << r.err;
  Png png;
  ASSERT_TRUE(ReadPng(out.path(), png));
  EXPECT_EQ(png.type, PNG_COLOR_TYPE_RGB);
  // Green of pixel (2, 1): byte 3 * 2 + 1 = 7 of row 1.
  EXPECT_EQ(png.rows[1][3 * 2 + 1], colour.at(1, 2, 1));

  // Asked for alone, the opacities come as a colour image, each in the place of the colour it
  // applies to. Green has none and reads 0.
  r = Decode({"--layer", "1", "--plane", "opacity"}, out.path());
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_TRUE(ReadPng(out.path(), png));
  EXPECT_EQ(png.type, PNG_COLOR_TYPE_RGB);
  for (uint32_t y = 0; y < png.h; ++y)
    for (uint32_t x = 0; x < png.w; ++x) {
      EXPECT_EQ(png.rows[y][3 * x], colour.at(3, int(x), int(y)));  // colour 1's, in red
      EXPECT_EQ(png.rows[y][3 * x + 1], 0);
    }

  // Exit code 1 is for a valid request the file cannot meet, 2 for arguments that are wrong in
  // themselves.
  r = Decode({"--plane", "premultiplied"}, out.path());
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("layer 0 has no premultiplied opacity plane"), std::string::npos) << r.err;
  r = Decode({"--layer", "3"}, out.path());
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("has no layer 3 (it has 3)"), std::string::npos) << r.err;
  EXPECT_EQ(Decode({"--layer", "1", "--all"}, out.path()).exit, 2);
  EXPECT_EQ(Decode({"--plane", "alpha"}, out.path()).exit, 2);
}

TEST_F(JpxDecodeTool, EveryLayer) {
  // Only the unique path is used, as a stem for the output names.
  qzt::TempFile dir(".d");
  const std::string base = dir.path() + "-out";
  // The image plane leaves the opacity out, so layers 0 and 2 come without alpha here.
  qzt::ToolRun r = Decode({"--all", "--plane", "image"}, base + ".png");
  ASSERT_EQ(r.exit, 0) << r.err;
  const Planes* want[] = {&grey, &colour, &rgba};
  for (int i = 0; i < 3; ++i) {
    const std::string path = base + "-" + std::to_string(i) + ".png";
    Png png;
    ASSERT_TRUE(ReadPng(path, png)) << path;
    EXPECT_EQ(png.w, uint32_t(want[i]->w));
    EXPECT_EQ(png.type, i == 0 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB);
    // The numbered files are not the TempFile's own path, so the test removes them itself.
    std::remove(path.c_str());
  }
}

// `frames read` writes the frames asked for under the names `decode --all` gives them, the
// same bytes; a frame asked for twice or beyond the file is refused, nothing written.
TEST_F(JpxDecodeTool, FramesReadNamesItsFilesAsDecodeAll) {
  qzt::TempFile dir(".d");
  const std::string all = dir.path() + "-all", some = dir.path() + "-some";
  ASSERT_EQ(Decode({"--all"}, all + ".png").exit, 0);
  // Frames are asked for as 2, 0 to show that a name carries the frame's number, not its position
  // in the request.
  qzt::ToolRun r = qzt::RunTool({"frames", "read", file.path(), some + ".png", "2", "0"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (int i = 0; i < 3; ++i) {
    const std::string a = all + "-" + std::to_string(i) + ".png",
                      s = some + "-" + std::to_string(i) + ".png";
    const Bytes got = qzt::ReadFile(s);
    if (i == 1) {
      EXPECT_TRUE(got.empty()) << "frame 1 was not asked for";
    } else {
      // Checked before the comparison, since two files that were never written would both read as
      // empty and pass as equal.
      ASSERT_FALSE(got.empty()) << s;
      EXPECT_EQ(qzt::ReadFile(a), got) << s;
    }
    std::remove(a.c_str());
    std::remove(s.c_str());
  }
  // A repeated frame, one past the last (2), and a word that is no number.
  for (std::vector<std::string> frames : {std::vector<std::string>{"1", "1"}, {"3"}, {"x"}}) {
    std::vector<std::string> args = {"frames", "read", file.path(), some + ".png"};
    args.insert(args.end(), frames.begin(), frames.end());
    r = qzt::RunTool(args);
    EXPECT_NE(r.exit, 0) << frames[0];
    EXPECT_TRUE(qzt::ReadFile(some + "-1.png").empty());
    EXPECT_TRUE(qzt::ReadFile(some + "-3.png").empty());
  }
}

// `frames extract` writes the file the library extracts; its frames decode as the source's.
TEST_F(JpxDecodeTool, FramesExtractWritesTheFrames) {
  qzt::TempFile out(".jpx"), png(".d");
  qzt::ToolRun r = qzt::RunTool({"frames", "extract", file.path(), out.path(), "2", "0"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The same frames in the same order as on the command line, since the two results are compared
  // byte for byte.
  unsigned frames[] = {2, 0};
  unsigned char* block = nullptr;
  unsigned long size = 0;
  jp2t::Handle h;
  ASSERT_EQ(1, Qz_Jp2ExtractFramesBuffer(h, file.path().c_str(), &block, &size, frames, 2));
  EXPECT_EQ(Bytes(block, block + size), out.Read());
  // The library allocated the block as a caller block, so it goes back through QzK_CallerFree,
  // after the comparison has read it.
  QzK_CallerFree(block, __LINE__, __FILE__);
  EXPECT_NE(qzt::RunTool({"frames", "extract", file.path(), out.path(), "1", "1"}).exit, 0);
  // Frame 1 alone is a valid request; it is refused because the output would overwrite the file
  // being read.
  EXPECT_NE(qzt::RunTool({"frames", "extract", file.path(), file.path(), "1"}).exit, 0);
}

}  // namespace
