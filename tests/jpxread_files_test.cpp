// Real JPX files: the test data and the files GDAL writes, read with all their layers,
// the first one held against OpenJPEG's own JP2 decoding of the file; files that list
// both "jp2 " and "jpx " give exactly what the JP2 engine gives them.
#include <gtest/gtest.h>

#include "jpxread_support.h"

namespace {

using namespace jpxr;

// The same file with "jpx " gone from its file type box (brand and list), so that the
// JP2 engine reads it; nothing moves.
Bytes AsJp2Only(Bytes b) {
  const uint32_t len = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
  for (size_t at = 20; at + 4 <= 12 + size_t(len); at += 4)
    if (std::string(b.begin() + long(at), b.begin() + long(at) + 4) == "jpx ")
      std::copy_n("jp2 ", 4, b.begin() + long(at));
  return b;
}

void ExpectSameBitmap(const BITMAPHANDLE& a, const BITMAPHANDLE& b) {
  ASSERT_EQ(a.Width, b.Width);
  ASSERT_EQ(a.Height, b.Height);
  ASSERT_EQ(a.BitsPerPixel, b.BitsPerPixel);
  ASSERT_EQ(a.BytesPerLine, b.BytesPerLine);
  EXPECT_EQ(a.Order, b.Order);
  EXPECT_EQ(a.Flags, b.Flags);
  EXPECT_EQ(a.XResolution, b.XResolution);
  EXPECT_EQ(a.YResolution, b.YResolution);
  EXPECT_EQ(a.LowBit, b.LowBit);
  EXPECT_EQ(a.HighBit, b.HighBit);
  EXPECT_EQ(a.nColors, b.nColors);
  if (a.nColors > 0 && a.pPalette && b.pPalette) {
    EXPECT_EQ(0, std::memcmp(a.pPalette, b.pPalette, sizeof(RGBQUAD) * size_t(a.nColors)));
  }
  ASSERT_EQ(a.uDataSize, b.uDataSize);
  EXPECT_EQ(0, std::memcmp(a.pData, b.pData, size_t(a.uDataSize)));
}

// Our first layer against OpenJPEG's JP2 decoding of the whole file.
void ExpectOpenJpegJp2(const std::string& path, const BITMAPHANDLE& got) {
  OpjImage want;
  ASSERT_TRUE(OpjDecodeFile(path, OPJ_CODEC_JP2, want)) << path;
  ExpectPlanes(got, FromOpj(*want.image));
}

// Every read form gives the same layers; Qz_Jp2Read the first.
void ReadEveryWay(const std::string& path, uint32_t layers) {
  const Bytes bytes = qzt::ReadFile(path);
  Handle h;
  Bmp first;
  ASSERT_EQ(Qz_Jp2Read(h, path.c_str(), &first.b, 0, 0, nullptr, nullptr, nullptr, nullptr), 1);
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, bytes, &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, layers);
  ExpectSameBitmap(all[0].Image, first.b);
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(Qz_Jp2ReadList(h, path.c_str(), &list, 0, 0, nullptr, nullptr, nullptr, nullptr), 1);
  uint32_t count = 0;
  QzK_ListCount(list, &count);
  ASSERT_EQ(count, layers);
  for (uint32_t i = 0; i < count; ++i) {
    BITMAPHANDLE item{};
    QzK_ListGet(list, i, &item, sizeof item);
    ExpectSameBitmap(item, all[i].Image);
  }
  QzK_ListDestroy(list);
  ExpectOpenJpegJp2(path, first.b);
}

TEST(JpxReadFiles, CorpusFilesReadWithAllTheirLayers) {
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2", "valid/is_jpx.jp2"}) {
    SCOPED_TRACE(name);
    ReadEveryWay(qzt::Corpus(name), 1);
  }
}

// is_jpx.jp2 holds an empty jpch and an empty jplh: its one layer takes every header box
// from jp2h, its resolution too.
TEST(JpxReadFiles, EmptyHeaderBoxesOfACorpusFileTakeTheDefaults) {
  Handle h;
  Composite all(h);
  ASSERT_EQ(ReadComposite(h, qzt::ReadFile(qzt::Corpus("valid/is_jpx.jp2")), &all.c), 1);
  ASSERT_EQ(all.c.uLayerCount, 1u);
  EXPECT_EQ(all[0].Image.BitsPerPixel, 24);
  EXPECT_EQ(all[0].Image.Width, 2717);
  EXPECT_GT(all[0].Image.XResolution, 0);
  EXPECT_EQ(all[0].Opacity.Flags, 0u);
}

TEST(JpxReadFiles, JpxListingJp2GivesWhatTheJp2EngineGives) {
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2"}) {
    SCOPED_TRACE(name);
    const Bytes jpx = qzt::ReadFile(qzt::Corpus(name));
    const Bytes jp2 = AsJp2Only(jpx);
    Handle h;
    Bmp a, b;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, jpx.data(), jpx.size(), &a.b, 0, 0, nullptr, nullptr, nullptr,
                               nullptr), 1);
    ASSERT_EQ(Qz_Jp2ReadMemory(h, jp2.data(), jp2.size(), &b.b, 0, 0, nullptr, nullptr, nullptr,
                               nullptr), 1);
    ExpectSameBitmap(a.b, b.b);
  }
}

// GDAL writes its georeferenced files with "jp2 " and "jpx " listed, GML in asoc boxes and a
// GeoJP2 uuid: grey, colour, colour with opacity, 16-bit grey.
TEST(JpxReadFiles, GdalFilesGiveWhatTheJp2EngineGives) {
  struct Case {
    const char* name;
    int bpp;
    std::vector<std::string> extra;
  } cases[] = {
      {"grey", 8, {}},
      {"colour", 24, {}},
      {"colour with opacity", 32, {}},
      {"16-bit grey", 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bmp img;
    jp2t::MakeImage(img, 37, 23, c.bpp);
    qzt::TempFile in(".jp2"), out(".jp2");
    {
      Handle h;
      ASSERT_EQ(Qz_Jp2Save(h, in.c(), &img.b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr), 1);
    }
    std::vector<std::string> args = {"gdal_translate", "-q", "-of", "JP2OpenJPEG", "-co",
                                      "REVERSIBLE=YES", "-co", "QUALITY=100", "-a_srs",
                                      "EPSG:4326", "-a_ullr", "0", "23", "37", "0"};
    if (c.bpp == 32) args.insert(args.end(), {"-b", "1", "-b", "2", "-b", "3", "-b", "4", "-colorinterp_4", "alpha"});
    args.push_back(in.path());
    args.push_back(out.path());
    ASSERT_EQ(RunProgram(args), 0) << "gdal_translate (Debian gdal-bin) failed";
    const Bytes jpx = out.Read();
    ASSERT_TRUE(jp2t::Head("jp2 ", {}).size() < jpx.size());
    const Bytes jp2 = AsJp2Only(jpx);
    ASSERT_NE(jp2, jpx) << "GDAL's file lists no \"jpx \"";
    Handle h;
    Bmp a, b;
    ASSERT_EQ(Qz_Jp2ReadMemory(h, jpx.data(), jpx.size(), &a.b, 0, 0, nullptr, nullptr, nullptr,
                               nullptr), 1);
    ASSERT_EQ(Qz_Jp2ReadMemory(h, jp2.data(), jp2.size(), &b.b, 0, 0, nullptr, nullptr, nullptr,
                               nullptr), 1);
    ExpectSameBitmap(a.b, b.b);
    EXPECT_EQ(a.b.BitsPerPixel, c.bpp);
    ExpectOpenJpegJp2(out.path(), a.b);
  }
}

}  // namespace
