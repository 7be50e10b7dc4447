// Saving bitmaps as JP2 files: the box sequence and header fields written for every
// accepted form, lossless round trips through OpenJPEG's own JP2 decoder, the memory
// form, resolution kept on the handle, user boxes after the codestream, refusals.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jp2_writer_support.h"
#include "jp2/jp2format.h"
#include "qzjp2/qzjp2.h"
#include "stream/openers.h"

using namespace qzt;

namespace {

struct FormCase {
  const char* name;
  int bpp;
  int order;
  // Expected header fields.
  uint16_t nc;
  uint8_t bpc;
  uint32_t enumCS;
  bool palette;
  bool cdef;
  OPJ_COLOR_SPACE space;  // as OpenJPEG reads the file
};

const FormCase kForms[] = {
    // A colour palette gives sRGB colours through pclr and cmap; grey levels one grey
    // component.
    {"palette8", 8, QZK_ORDER_BGR, 1, 7, 16, true, false, OPJ_CLRSPC_SRGB},
    {"grey8", 8, QZK_ORDER_GRAY, 1, 7, 17, false, false, OPJ_CLRSPC_GRAY},
    {"grey12", 12, QZK_ORDER_GRAY, 1, 11, 17, false, false, OPJ_CLRSPC_GRAY},
    {"grey16", 16, QZK_ORDER_GRAY, 1, 15, 17, false, false, OPJ_CLRSPC_GRAY},
    {"bgr24", 24, QZK_ORDER_BGR, 3, 7, 16, false, false, OPJ_CLRSPC_SRGB},
    {"rgb24", 24, QZK_ORDER_RGB, 3, 7, 16, false, false, OPJ_CLRSPC_SRGB},
    {"bgra32", 32, QZK_ORDER_BGR, 4, 7, 16, false, true, OPJ_CLRSPC_SRGB},
    {"bgr48", 48, QZK_ORDER_BGR, 3, 15, 16, false, false, OPJ_CLRSPC_SRGB},
    {"bgra64", 64, QZK_ORDER_BGR, 4, 15, 16, false, true, OPJ_CLRSPC_SRGB},
};

class SaveForms : public ::testing::TestWithParam<FormCase> {};

// Every accepted form: the box sequence, the header fields, and a lossless save that
// OpenJPEG decodes to the very samples saved.
TEST_P(SaveForms, BoxesHeaderAndLosslessRoundTrip) {
  const FormCase& c = GetParam();
  Bitmap bm(61, 37, c.bpp, c.order, 7);
  bm.bm.XResolution = 300;
  bm.bm.YResolution = 150;
  Handle h;
  TempFile out(".jp2");
  ASSERT_EQ(1, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  Bytes file = out.Read();

  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  EXPECT_EQ(Types({"jP  ", "ftyp", "jp2h", "jp2c"}), TypesOf(top));
  EXPECT_EQ(Bytes({0x0D, 0x0A, 0x87, 0x0A}), Payload(file, top[0]));
  EXPECT_EQ(B().fourcc("jp2 ").u32(0).fourcc("jp2 ").bytes(), Payload(file, top[1]));
  EXPECT_EQ(file.size(), top[3].offset + top[3].lbox);  // jp2c carries its exact length

  std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
  std::vector<uint32_t> expect = Types({"ihdr", "colr", "res "});
  if (c.palette) expect.push_back(FourCC("pclr")), expect.push_back(FourCC("cmap"));
  if (c.cdef) expect.push_back(FourCC("cdef"));
  EXPECT_EQ(expect, TypesOf(hdr));

  EXPECT_EQ(B().u32(37).u32(61).u16(c.nc).u8(c.bpc).u8(7).u8(0).u8(0).bytes(),
            Payload(file, hdr[0]));
  EXPECT_EQ(B().u8(1).u8(0).u8(0).u32(c.enumCS).bytes(), Payload(file, hdr[1]));
  // res: capture 300 x 150 dpi, display copied from capture.
  Bytes res = Payload(file, hdr[2]);
  ASSERT_EQ(36u, res.size());
  EXPECT_EQ(ResolutionPair(res, 0), std::make_pair(150u, 300u));
  EXPECT_EQ(ResolutionPair(res, 18), std::make_pair(150u, 300u));
  EXPECT_EQ(FourCC("resc"), Be32(res, 4));
  EXPECT_EQ(FourCC("resd"), Be32(res, 22));

  if (c.palette) {
    Bytes pclr = Payload(file, hdr[3]);
    ASSERT_EQ(3u + 3u + 256u * 3u, pclr.size());
    EXPECT_EQ(256u, Be16(pclr, 0));
    EXPECT_EQ(Bytes({3, 7, 7, 7}), Bytes(pclr.begin() + 2, pclr.begin() + 6));
    for (int k = 0; k < 256; ++k) {
      const RGBQUAD& q = bm.bm.pPalette[k];
      ASSERT_EQ(Bytes({q.rgbRed, q.rgbGreen, q.rgbBlue}),
                Bytes(pclr.begin() + 6 + 3 * k, pclr.begin() + 9 + 3 * k)) << k;
    }
    EXPECT_EQ(B().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(0).u8(1).u8(2).bytes(),
              Payload(file, hdr[4]));
  }
  if (c.cdef) {
    EXPECT_EQ(B().u16(4).u16(0).u16(0).u16(1).u16(1).u16(0).u16(2).u16(2).u16(0).u16(3)
                  .u16(3).u16(1).u16(0).bytes(),
              Payload(file, hdr.back()));
  }

  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  EXPECT_EQ(c.space, img.space);
  ExpectSamplesEqual(bm.bm, img);
  ExpectReadsBackAs(file, bm.bm);
}

INSTANTIATE_TEST_SUITE_P(Jp2Save, SaveForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& i) { return i.param.name; });

// The kernel's bitmaps keep 12-bit grey packed; a width of odd pixels ends mid-byte.
TEST(Jp2Save, TwelveBitOddWidthRoundTrips) {
  Bitmap bm(7, 5, 12, QZK_ORDER_GRAY, 3);
  Handle h;
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr,
                                nullptr));
  Bytes file(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(1u, img.comps.size());
  EXPECT_EQ(12u, img.comps[0].prec);
  ExpectSamplesEqual(bm.bm, img);
  ExpectReadsBackAs(file, bm.bm);
}

TEST(Jp2Save, MemoryFormGivesTheBytesOfTheFileForm) {
  Bitmap bm(40, 30, 24, QZK_ORDER_BGR, 11);
  bm.bm.XResolution = bm.bm.YResolution = 96;
  TempFile out(".jp2");
  Handle h1, h2;
  QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<a/>", 4};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h1, JP2_XML_BOX, &xml, 1));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h2, JP2_XML_BOX, &xml, 1));
  ASSERT_EQ(1, Qz_Jp2Save(h1, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 10, nullptr, nullptr, nullptr));
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h2, &block, &size, &bm.bm, JP2_FORMAT_JP2, 0, 10, nullptr,
                                nullptr, nullptr));
  Bytes mem(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  EXPECT_EQ(out.Read(), mem);
}

struct RowCounter {
  unsigned rows = 0;
  unsigned stopAt = ~0u;
  int status = -77;
};

int CountRows(BITMAPHANDLE*, unsigned char* row, unsigned int, unsigned int lines, void* user) {
  auto* c = static_cast<RowCounter*>(user);
  if (!row) return -13;
  if (c->rows == c->stopAt) return c->status;
  c->rows += lines;
  return 1;
}

// The caller's row callback reaches the encoder; its failure ends the save with its
// status, and the memory form still hands back what was written: the head boxes.
TEST(Jp2Save, SaveCallbackSeesEveryRowAndCanStopTheSave) {
  Bitmap bm(20, 13, 24, QZK_ORDER_BGR, 5);
  Handle h;
  RowCounter all;
  TempFile out(".jp2");
  ASSERT_EQ(1, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr, &CountRows, &all));
  EXPECT_EQ(13u, all.rows);

  RowCounter stop;
  stop.stopAt = 4;
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(-77, Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr,
                                  &CountRows, &stop));
  ASSERT_NE(nullptr, block);
  Bytes mem(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  EXPECT_EQ(Types({"jP  ", "ftyp", "jp2h"}), TypesOf(TopBoxes(mem)));
  Bytes whole = out.Read();
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + long(mem.size())), mem);
}

TEST(Jp2Save, ResolutionStaysOnTheHandleAcrossSaves) {
  Handle h;
  Bitmap first(8, 8, 24, QZK_ORDER_BGR, 1);
  first.bm.XResolution = first.bm.YResolution = 300;
  Bitmap second(8, 8, 24, QZK_ORDER_BGR, 2);
  second.bm.XResolution = second.bm.YResolution = 72;
  for (Bitmap* b : {&first, &second}) {
    unsigned char* block = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &b->bm, JP2_FORMAT_JP2, 0, 0, nullptr,
                                  nullptr, nullptr));
    Bytes file(block, block + size);
    QzK_CallerFree(block, __LINE__, __FILE__);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
    ASSERT_EQ(FourCC("res "), hdr[2].type);
    Bytes res = Payload(file, hdr[2]);
    EXPECT_EQ(ResolutionPair(res, 0), std::make_pair(300u, 300u));
    EXPECT_EQ(ResolutionPair(res, 18), std::make_pair(300u, 300u));
  }
  // The resolution reads back through the handle as what the next save writes.
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(1, Qz_Jp2GetBoxes(h, JP2_RESOLUTION_BOX, &records, &count));
  ASSERT_EQ(1u, count);
  auto* r = static_cast<QZ_JP2_RESOLUTION_BOX*>(records);
  EXPECT_EQ(300u, r->uCaptureXResolution);
  EXPECT_EQ(300u, r->uCaptureYResolution);
  EXPECT_EQ(300u, r->uDisplayXResolution);  // display took the capture values when written
  Qz_Jp2FreeBoxes(h, JP2_RESOLUTION_BOX, records, count);
}

// A bitmap lacking a resolution in either direction gets no res box rather than one
// holding a zero, which is not a valid resolution; the handle then takes the next one.
TEST(Jp2Save, BitmapWithoutResolutionWritesNoResBox) {
  Handle h;
  for (auto xy : {std::make_pair(0, 0), std::make_pair(300, 0), std::make_pair(0, 72)}) {
    Bitmap bm(8, 8, 16, QZK_ORDER_GRAY, 1);
    bm.bm.XResolution = xy.first;
    bm.bm.YResolution = xy.second;
    Bytes file = SaveToMemory(h, bm.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    EXPECT_EQ(Types({"ihdr", "colr"}),
              TypesOf(TopBoxes(file, top[2].payload, top[2].payload + top[2].size)));
  }
  Bitmap bm(8, 8, 16, QZK_ORDER_GRAY, 1);
  bm.bm.XResolution = bm.bm.YResolution = 200;
  Bytes file = SaveToMemory(h, bm.bm, 0, 0);
  std::vector<BoxRef> top = TopBoxes(file);
  std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
  ASSERT_EQ(Types({"ihdr", "colr", "res "}), TypesOf(hdr));
  EXPECT_EQ(ResolutionPair(Payload(file, hdr[2]), 0), std::make_pair(200u, 200u));
}

// A resolution set on the handle with zeros: a child lacking a direction is left out, and
// with neither child there is no res box; the bitmap's resolution does not replace it.
TEST(Jp2Save, ResolutionSetWithZerosWritesOnlyWhatItHolds) {
  struct Case {
    QZ_JP2_RESOLUTION_BOX set;
    std::vector<uint32_t> children;  // types inside res; empty: no res box
  } const cases[] = {
      {{sizeof(QZ_JP2_RESOLUTION_BOX), 0, 0, 0, 0}, {}},
      {{sizeof(QZ_JP2_RESOLUTION_BOX), 300, 0, 0, 0}, {}},
      {{sizeof(QZ_JP2_RESOLUTION_BOX), 0, 0, 150, 100}, Types({"resd"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.uCaptureXResolution * 1000 + c.set.uDisplayXResolution);
    Handle h;
    QZ_JP2_RESOLUTION_BOX set = c.set;
    ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_RESOLUTION_BOX, &set, 1));
    Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 1);
    bm.bm.XResolution = bm.bm.YResolution = 72;
    Bytes file = SaveToMemory(h, bm.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
    if (c.children.empty()) {
      EXPECT_EQ(Types({"ihdr", "colr"}), TypesOf(hdr));
      continue;
    }
    ASSERT_EQ(Types({"ihdr", "colr", "res "}), TypesOf(hdr));
    Bytes res = Payload(file, hdr[2]);
    EXPECT_EQ(c.children, TypesOf(TopBoxes(res)));
    EXPECT_EQ(ResolutionPair(res, 0), std::make_pair(100u, 150u));
  }
}

TEST(Jp2Save, UserBoxesFollowTheCodestreamInOrder) {
  Handle h;
  QZ_JP2_DATA_BOX xml[2] = {{sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<one/>", 6},
                            {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<two/>", 6}};
  QZ_JP2_DATA_BOX ipr = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"rights", 6};
  QZ_JP2_UUID_BOX uuid = {sizeof(QZ_JP2_UUID_BOX), {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
                          (unsigned char*)"data", 4};
  QZ_JP2_UUID uuids[1] = {{0, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}};
  QZ_JP2_UUID_INFO_BOX info = {};
  info.uStructSize = sizeof info;
  info.UuidList.uCount = 1;
  info.UuidList.pUuids = uuids;
  info.Url.pLocation = (unsigned char*)"http://x/";
  info.Url.uLocationSize = 10;
  // Set in another order than the one written.
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, &info, 1));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_BOX, &uuid, 1));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_XML_BOX, xml, 2));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_IPR_BOX, &ipr, 1));
  Bitmap bm(9, 9, 8, QZK_ORDER_BGR, 4);
  Bytes file = SaveToMemory(h, bm.bm, 0, 0);
  std::vector<BoxRef> top = TopBoxes(file);
  EXPECT_EQ(Types({"jP  ", "ftyp", "jp2h", "jp2c", "jp2i", "xml ", "xml ", "uuid", "uinf"}),
            TypesOf(top));
  ASSERT_EQ(9u, top.size());
  EXPECT_EQ(Bytes({'r', 'i', 'g', 'h', 't', 's'}), Payload(file, top[4]));
  EXPECT_EQ(Bytes({'<', 'o', 'n', 'e', '/', '>'}), Payload(file, top[5]));
  EXPECT_EQ(Bytes({'<', 't', 'w', 'o', '/', '>'}), Payload(file, top[6]));
  Bytes u = Payload(file, top[7]);
  ASSERT_EQ(20u, u.size());
  EXPECT_EQ(1, u[0]);
  EXPECT_EQ('d', u[16]);
  EXPECT_EQ(file.size(), top[8].offset + top[8].lbox);
  // The user boxes stay on the handle: a second save writes them again.
  EXPECT_EQ(TypesOf(top), TypesOf(TopBoxes(SaveToMemory(h, bm.bm, 0, 0))));

  // The library reads them back as the records set.
  Handle reader;
  void* records = nullptr;
  ASSERT_EQ(1, Qz_Jp2ReadBoxMemory(reader, file.data(), file.size(), JP2_XML_BOX, &records, 1));
  auto* second = static_cast<QZ_JP2_DATA_BOX*>(records);
  EXPECT_EQ(Bytes(xml[1].pData, xml[1].pData + 6), Bytes(second->pData, second->pData + second->uDataSize));
  Qz_Jp2FreeBoxes(reader, JP2_XML_BOX, records, 1);
  ASSERT_EQ(1, Qz_Jp2ReadBoxMemory(reader, file.data(), file.size(), JP2_UUID_INFO_BOX, &records, 0));
  auto* got = static_cast<QZ_JP2_UUID_INFO_BOX*>(records);
  EXPECT_EQ(1u, got->UuidList.uCount);
  EXPECT_EQ(Bytes(info.Url.pLocation, info.Url.pLocation + 10),
            Bytes(got->Url.pLocation, got->Url.pLocation + got->Url.uLocationSize));
  Qz_Jp2FreeBoxes(reader, JP2_UUID_INFO_BOX, records, 1);
}

// Boxes describing the components of an earlier save are not carried into a save of
// another form.
TEST(Jp2Save, ComponentBoxesOfAnEarlierSaveAreNotCarriedOver) {
  Handle h;
  Bitmap pal(8, 8, 8, QZK_ORDER_BGR, 1);
  Bitmap rgba(8, 8, 32, QZK_ORDER_BGR, 2);
  Bitmap rgb(8, 8, 24, QZK_ORDER_BGR, 3);
  SaveToMemory(h, pal.bm, 0, 0);
  SaveToMemory(h, rgba.bm, 0, 0);
  Bytes file = SaveToMemory(h, rgb.bm, 0, 0);
  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  std::vector<uint32_t> hdr = TypesOf(TopBoxes(file, top[2].payload, top[2].payload + top[2].size));
  EXPECT_EQ(Types({"ihdr", "colr"}), hdr);
  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  ExpectSamplesEqual(rgb.bm, img);
}

// Nor are those of a file read through the handle.
TEST(Jp2Save, ComponentBoxesOfAReadFileAreNotCarriedOver) {
  for (const char* name : {"conformance/file9.jp2", "conformance/file2.jp2"}) {
    SCOPED_TRACE(name);
    Handle h;
    BITMAPHANDLE read{};
    read.uStructSize = sizeof read;
    ASSERT_EQ(1, Qz_Jp2Read(h, Corpus(name).c_str(), &read, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                            nullptr, nullptr, nullptr));
    QzK_BitmapFree(&read);
    Bitmap rgb(8, 8, 24, QZK_ORDER_BGR, 3);
    Bytes file = SaveToMemory(h, rgb.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    for (const BoxRef& b : TopBoxes(file, top[2].payload, top[2].payload + top[2].size))
      EXPECT_TRUE(b.type == FourCC("ihdr") || b.type == FourCC("colr") || b.type == FourCC("res "))
          << std::string(reinterpret_cast<const char*>(&file[b.offset + 4]), 4);
    OpjImage img = DecodeWithOpenJpeg(file);
    ASSERT_TRUE(img.ok) << img.error;
    ExpectSamplesEqual(rgb.bm, img);
  }
}

// An 8-bit bitmap without a palette, or with the grey ramp, is one grey component with no
// palette boxes, and reads back as the same grey bitmap; a palette of grey entries that is
// not the ramp still maps its indices. The quality factor is honoured for grey levels.
TEST(Jp2Save, EightBitGreyLevelsAreOneGreyComponent) {
  Bitmap ramp(16, 4, 8, QZK_ORDER_GRAY, 6);
  ASSERT_TRUE(GreyLevels(ramp.bm));
  Bitmap bare(16, 4, 8, QZK_ORDER_GRAY, 6);
  QzK_Free(bare.bm.pPalette, __LINE__, __FILE__);
  bare.bm.pPalette = nullptr;
  bare.bm.nColors = 0;
  Bitmap inverted(16, 4, 8, QZK_ORDER_GRAY, 6);
  for (int k = 0; k < 256; ++k) inverted.bm.pPalette[k] = {uint8_t(255 - k), uint8_t(255 - k), uint8_t(255 - k), 0};
  struct Case {
    const char* name;
    BITMAPHANDLE* bm;
    bool palette;
  } cases[] = {{"ramp", &ramp.bm, false}, {"no palette", &bare.bm, false},
               {"inverted grey palette", &inverted.bm, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    Bytes file = SaveToMemory(h, *c.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
    ASSERT_EQ(c.palette ? Types({"ihdr", "colr", "pclr", "cmap"}) : Types({"ihdr", "colr"}),
              TypesOf(hdr));
    EXPECT_EQ(B().u8(1).u8(0).u8(0).u32(17).bytes(), Payload(file, hdr[1]));
    OpjImage img = DecodeWithOpenJpeg(file);
    ASSERT_TRUE(img.ok) << img.error;
    ASSERT_EQ(c.palette ? 3u : 1u, img.comps.size());
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t v = c.bm->pData[y * c.bm->BytesPerLine + x];
        ASSERT_EQ(c.palette ? 255 - v : v, img.comps[0].data[y * 16 + x]);
      }
    // Our reader gives the same grey bitmap back.
    Handle r;
    BITMAPHANDLE got{};
    got.uStructSize = sizeof got;
    ASSERT_EQ(1, Qz_Jp2ReadMemory(r, file.data(), file.size(), &got, 0, QZK_ORDER_BGR_OR_GRAY,
                                  nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(got.BitsPerPixel, 8);
    // Grey levels come back as a grey bitmap; the palette bitmap keeps its indices.
    EXPECT_EQ(got.Order, c.palette ? QZK_ORDER_BGR : QZK_ORDER_GRAY);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t v = c.bm->pData[y * c.bm->BytesPerLine + x];
        const uint8_t index = got.pData[y * got.BytesPerLine + x];
        ASSERT_EQ(c.palette ? 255 - v : v, got.pPalette[index].rgbRed);
        ASSERT_EQ(v, index);
      }
    QzK_BitmapFree(&got);
  }

  // Lossy grey: smaller than lossless, and close.
  Handle h;
  Bitmap smooth(64, 64, 8, QZK_ORDER_GRAY, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) smooth.bm.pData[y * smooth.bm.BytesPerLine + x] = uint8_t(x * 2 + y);
  Bitmap noise(64, 64, 8, QZK_ORDER_GRAY, 5);
  const Bytes lossless = SaveToMemory(h, noise.bm, 0, 0), lossy = SaveToMemory(h, noise.bm, 0, 20);
  EXPECT_LT(lossy.size() * 4, lossless.size());
  OpjImage img = DecodeWithOpenJpeg(SaveToMemory(h, smooth.bm, 0, 20));
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(1u, img.comps.size());
  long worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      worst = std::max(worst, std::labs(long(smooth.bm.pData[y * smooth.bm.BytesPerLine + x]) -
                                        img.comps[0].data[y * 64 + x]));
  EXPECT_LT(worst, 40);
  // A negative quality is refused before the output is touched, as for the other depths.
  TempFile out(".jp2");
  std::remove(out.c());
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER,
            Qz_Jp2Save(h, out.c(), &ramp.bm, JP2_FORMAT_JP2, 0, -1, nullptr, nullptr, nullptr));
  struct stat st;
  EXPECT_NE(0, stat(out.c(), &st));
}

// Signed grey samples keep their sign: coded as a signed component (never through a
// palette, whose indices cannot be negative) and read back as signed grey.
TEST(Jp2Save, SignedGreyKeepsItsSign) {
  for (int bpp : {8, 12, 16}) {
    SCOPED_TRACE(bpp);
    Bitmap bm(9, 5, bpp, QZK_ORDER_GRAY, 21);
    bm.bm.Flags |= QZK_BMF_SIGNED;
    Handle h;
    Bytes file = SaveToMemory(h, bm.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
    EXPECT_EQ(Types({"ihdr", "colr"}), TypesOf(hdr));
    EXPECT_EQ(0x80u | uint32_t(bpp - 1), Payload(file, hdr[0])[10]);
    OpjImage img = DecodeWithOpenJpeg(file);
    ASSERT_TRUE(img.ok) << img.error;
    ASSERT_EQ(1u, img.comps.size());
    EXPECT_TRUE(img.comps[0].sgnd);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) {
        const int32_t raw = Sample(bm.bm, x, y, 0);
        const int32_t half = 1 << (bpp - 1);
        ASSERT_EQ(raw >= half ? raw - 2 * half : raw, img.comps[0].data[y * 9 + x]) << x << "," << y;
      }
    BITMAPHANDLE got{};
    got.uStructSize = sizeof got;
    ASSERT_EQ(1, Qz_Jp2ReadMemory(h, file.data(), file.size(), &got, 0, QZK_ORDER_BGR_OR_GRAY,
                                  nullptr, nullptr, nullptr, nullptr));
    EXPECT_NE(0u, got.Flags & QZK_BMF_SIGNED);
    ExpectSameImage(bm.bm, got);
    QzK_BitmapFree(&got);
  }
  // On colour bitmaps the flag means nothing: their channels are coded unsigned.
  for (int bpp : {8, 24, 64}) {
    SCOPED_TRACE(bpp);
    Bitmap bm(9, 5, bpp, QZK_ORDER_BGR, 22);
    bm.bm.Flags |= QZK_BMF_SIGNED;
    Handle h;
    Bytes file = SaveToMemory(h, bm.bm, 0, 0);
    std::vector<BoxRef> top = TopBoxes(file);
    ASSERT_EQ(4u, top.size());
    std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
    EXPECT_EQ(0u, Payload(file, hdr[0])[10] & 0x80u);
    OpjImage img = DecodeWithOpenJpeg(file);
    ASSERT_TRUE(img.ok) << img.error;
    ExpectSamplesEqual(bm.bm, img);
  }
}

// Palette bitmaps are coded losslessly whatever quality is asked for: the indices must
// survive.
TEST(Jp2Save, PaletteBitmapsIgnoreTheQualityFactor) {
  Bitmap bm(33, 17, 8, QZK_ORDER_BGR, 8);
  Handle h;
  for (int quality : {40, -1}) {
    OpjImage img = DecodeWithOpenJpeg(SaveToMemory(h, bm.bm, 0, quality));
    ASSERT_TRUE(img.ok) << img.error;
    ExpectSamplesEqual(bm.bm, img);
  }
}

// A lossy save decodes to an image of the same geometry close to the original.
TEST(Jp2Save, LossySaveIsSmallerAndClose) {
  Handle h;
  Bitmap noise(64, 64, 24, QZK_ORDER_BGR, 5);
  EXPECT_LT(SaveToMemory(h, noise.bm, 0, 20).size() * 4, SaveToMemory(h, noise.bm, 0, 0).size());
  Bitmap bm(64, 64, 24, QZK_ORDER_BGR, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64 * 3; ++x) bm.bm.pData[y * bm.bm.BytesPerLine + x] = uint8_t(x + 2 * y);
  Bytes lossy = SaveToMemory(h, bm.bm, 0, 20);
  OpjImage img = DecodeWithOpenJpeg(lossy);
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(3u, img.comps.size());
  long worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      long want = bm.bm.pData[y * bm.bm.BytesPerLine + x * 3 + 2];  // red
      worst = std::max(worst, std::labs(want - img.comps[0].data[y * 64 + x]));
    }
  EXPECT_LT(worst, 40);
}

struct DepthCase {
  const char* name;
  int bitmapBpp;
  int bitmapOrder;
  int requested;
  int quality;
  int status;     // of the save
  int writtenBpp; // form of the file (ihdr NC and BPC), 0 when refused
  uint16_t nc;
  uint8_t bpc;
};

const DepthCase kDepths[] = {
    {"grey12_order1_own", 12, QZK_ORDER_BGR, 0, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"grey16_order1_own", 16, QZK_ORDER_BGR, 0, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"grey12_order1_as12", 12, QZK_ORDER_BGR, 12, 0, 1, 12, 1, 11},
    {"bits4_own", 4, QZK_ORDER_BGR, 0, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"bits1_own", 1, QZK_ORDER_BGR, 0, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"bits4_as8", 4, QZK_ORDER_BGR, 8, 0, 1, 8, 1, 7},
    {"rgb24_as10", 24, QZK_ORDER_BGR, 10, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"rgb24_as4", 24, QZK_ORDER_BGR, 4, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"rgb24_asminus8", 24, QZK_ORDER_BGR, -8, 0, QZ_ERR_BAD_BITS_PER_PIXEL, 0, 0, 0},
    {"rgb24_as48", 24, QZK_ORDER_BGR, 48, 0, 1, 48, 3, 15},
    {"rgb24_as16", 24, QZK_ORDER_BGR, 16, 0, 1, 16, 1, 15},
    {"pal8_as32", 8, QZK_ORDER_BGR, 32, 0, 1, 32, 4, 7},
    {"rgb24_as8_lossy", 24, QZK_ORDER_BGR, 8, 20, 1, 8, 1, 7},
};

class SaveDepths : public ::testing::TestWithParam<DepthCase> {};

// The bitmap written: the caller's when its form is accepted, a changed copy when a
// depth is asked for; a refused depth creates nothing.
TEST_P(SaveDepths, ChoiceOfTheBitmap) {
  const DepthCase& c = GetParam();
  Bitmap bm(10, 6, c.bitmapBpp, c.bitmapOrder, 9);
  const Bytes before(bm.bm.pData, bm.bm.pData + bm.bm.uDataSize);
  Handle h;
  TempFile out(".jp2");
  std::remove(out.c());
  EXPECT_EQ(c.status, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, c.requested, c.quality,
                                 nullptr, nullptr, nullptr));
  // The caller's bitmap is never changed.
  EXPECT_EQ(c.bitmapBpp, bm.bm.BitsPerPixel);
  EXPECT_EQ(before, Bytes(bm.bm.pData, bm.bm.pData + bm.bm.uDataSize));
  struct stat st;
  if (c.status != 1) {
    EXPECT_NE(0, stat(out.c(), &st)) << "a refused save created its output";
    return;
  }
  Bytes file = out.Read();
  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
  Bytes ihdr = Payload(file, hdr[0]);
  EXPECT_EQ(c.nc, Be16(ihdr, 8));
  EXPECT_EQ(c.bpc, ihdr[10]);
  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  // What the kernel's change gives is what was written.
  BITMAPHANDLE changed{};
  const uint32_t flags = (c.requested == 12 || c.requested == 16 || (c.requested == 8 && c.quality > 0))
                             ? QZK_CRF_ORDER_GRAY : (QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR);
  ASSERT_EQ(1, QzK_BitmapChangeBpp(&bm.bm, &changed, sizeof changed, c.writtenBpp, flags, nullptr,
                                   nullptr, 0, nullptr, nullptr));
  if (c.quality == 0) {
    ExpectSamplesEqual(changed, img);
  } else {
    // Lossy: the grey form, not the samples.
    ASSERT_EQ(1u, img.comps.size());
    EXPECT_EQ(uint32_t(changed.Width), img.comps[0].w);
    EXPECT_EQ(uint32_t(changed.Height), img.comps[0].h);
  }
  QzK_BitmapFree(&changed);
}

INSTANTIATE_TEST_SUITE_P(Jp2Save, SaveDepths, ::testing::ValuesIn(kDepths),
                         [](const ::testing::TestParamInfo<DepthCase>& i) { return i.param.name; });

TEST(Jp2Save, RefusedArgumentsLeaveAnExistingFileAlone) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 1);
  Handle h;
  TempFile out(".jp2");
  const Bytes old = B().str("precious old content").bytes();
  out.Write(old);
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Qz_Jp2Save(h, out.c(), &bm.bm, eJP2FILEFORMAT(164), 0, 0,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JPX, 0, -1, nullptr,
                                             nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_BITS_PER_PIXEL, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 20, 0,
                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, -1, nullptr,
                                             nullptr, nullptr));
  SAVEFILEOPTION opts{};
  opts.uStructSize = sizeof opts - 4;
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 0, &opts,
                                           nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Qz_Jp2Save(h, out.c(), nullptr, JP2_FORMAT_JP2, 0, 0, nullptr,
                                              nullptr, nullptr));
  BITMAPHANDLE empty{};
  empty.uStructSize = sizeof empty;
  empty.Width = empty.Height = 4;
  empty.BitsPerPixel = 24;
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Qz_Jp2Save(h, out.c(), &empty, JP2_FORMAT_JP2, 0, 0, nullptr,
                                              nullptr, nullptr));
  // Rows the record describes beyond its pixel memory.
  for (int field = 0; field < 3; ++field) {
    BITMAPHANDLE bad = bm.bm;
    if (field == 0) bad.BytesPerLine = 8;
    if (field == 1) bad.uDataSize = uint64_t(bad.BytesPerLine) * 7;
    if (field == 2) bad.Height = 0;
    EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2Save(h, out.c(), &bad, JP2_FORMAT_JP2, 0, 0, nullptr,
                                               nullptr, nullptr)) << field;
  }
  EXPECT_EQ(old, out.Read());
  EXPECT_EQ(QZ_ERR_BAD_HANDLE, Qz_Jp2Save(nullptr, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr,
                                          nullptr, nullptr));
  // The memory form hands back nothing for a refused save.
  unsigned char* block = reinterpret_cast<unsigned char*>(1);
  unsigned long size = 5;
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, eJP2FILEFORMAT(164),
                                                  0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0u, size);
}

TEST(Jp2Save, OutputThatCannotBeCreatedGivesOpenFailed) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 1);
  Handle h;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, Qz_Jp2Save(h, "/nonexistent-dir/x.jp2", &bm.bm, JP2_FORMAT_JP2,
                                           0, 0, nullptr, nullptr, nullptr));
}

TEST(Jp2Save, SaveOverALongerFileLeavesNoTraceOfIt) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 1);
  Handle h;
  TempFile out(".jp2");
  out.Write(Bytes(1 << 16, 0xAB));
  ASSERT_EQ(1, Qz_Jp2Save(h, out.c(), &bm.bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(SaveToMemory(h, bm.bm, 0, 0), out.Read());
}

// The caller's save options are handed to the encoder: quality layers become layers of
// the codestream (COD marker, number of layers).
TEST(Jp2Save, SaveOptionsReachTheEncoder) {
  Bitmap bm(32, 32, 24, QZK_ORDER_BGR, 1);
  Handle h;
  SAVEFILEOPTION opts{};
  opts.uStructSize = sizeof opts;
  opts.Passes = 3;
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, JP2_FORMAT_JP2, 0, 20, &opts, nullptr,
                                nullptr));
  Bytes file(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  EXPECT_EQ(3u, opts.Passes);
  EXPECT_EQ(0u, opts.Flags);  // the caller's record is not written to
  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  EXPECT_EQ(3u, CodestreamLayers(file, top[3].payload, top[3].size));
}

// When the room left in the writer's buffer is too small for the codestream, the buffer
// grows and the bitmap is encoded again.
TEST(Jp2Save, CodestreamLargerThanTheBufferGrowsIt) {
  Bitmap bm(64, 64, 64, QZK_ORDER_BGR, 12);  // noise: the codestream is larger than the pixels
  qz::cJp2Format engine;
  qz::cWriterEngine writer;
  TempFile out(".jp2");
  ASSERT_EQ(1, qz::OpenOutput(writer, out.c(), &bm.bm));
  ASSERT_EQ(1, writer.embeddedBuffer.Allocate(64));  // far too small
  qz::sSaveJob job{writer};
  ASSERT_EQ(1, engine.BuildHeaderBoxes(&bm.bm));
  ASSERT_EQ(1, engine.WriteHeadBoxes(job));
  EXPECT_EQ(1, engine.WriteCodestreamBox(job, &bm.bm, 64));
  writer.Close();
  Bytes file = out.Read();
  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  EXPECT_GT(top[3].size, 64u * 64u * 8u);
  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  ExpectSamplesEqual(bm.bm, img);
}

// Whatever allocation fails, the save reports it, releases everything (the changed copy of
// the bitmap included; the leak check after the test sees the rest) and the memory form
// still hands back its block.
TEST(Jp2Save, EveryAllocationFailureIsReportedAndCleanedUp) {
  Bitmap bm(16, 16, 8, QZK_ORDER_BGR, 4);
  Handle h;
  QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<a/>", 4};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_XML_BOX, &xml, 1));
  const Bytes whole = [&] {
    unsigned char* block = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, JP2_FORMAT_JP2, 24, 0, nullptr,
                                  nullptr, nullptr));
    Bytes b(block, block + size);
    QzK_CallerFree(block, __LINE__, __FILE__);
    return b;
  }();
  int status = 0, failures = 0;
  for (long n = 1; n < 2000 && status != 1; ++n) {
    unsigned char* block = nullptr;
    unsigned long size = 0;
    QzK_FailAllocationAfter(n);
    status = Qz_Jp2SaveMemory(h, &block, &size, &bm.bm, JP2_FORMAT_JP2, 24, 0, nullptr, nullptr,
                              nullptr);
    QzK_FailAllocationAfter(0);
    Bytes got = block ? Bytes(block, block + size) : Bytes();
    if (block) QzK_CallerFree(block, __LINE__, __FILE__);
    if (status == 1) {
      EXPECT_EQ(whole, got);
    } else {
      ++failures;
      // What was written before the failure is the start of the whole file.
      ASSERT_LE(got.size(), whole.size()) << n;
      EXPECT_EQ(Bytes(whole.begin(), whole.begin() + long(got.size())), got) << n;
    }
  }
  EXPECT_EQ(1, status);
  EXPECT_GT(failures, 3);
}

// The codestream goes to a file as it is encoded, in many writes, with its box length
// filled in afterwards; an output that cannot seek (a pipe) gets the box assembled in
// memory. Both give the same bytes, for the JP2 save and the JPX writer alike.
TEST(Jp2Save, PipeAndFileOutputsGetTheSameBytes) {
  Bitmap bm(700, 600, 24, QZK_ORDER_BGR, 21);  // noise: a codestream of over 1 MiB
  Handle h;
  QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<a/>", 4};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_XML_BOX, &xml, 1));
  for (eJP2FILEFORMAT format : {JP2_FORMAT_JP2, JP2_FORMAT_JPX}) {
    TempFile file(".jp2");
    ASSERT_EQ(1, Qz_Jp2Save(h, file.c(), &bm.bm, format, 0, 0, nullptr, nullptr, nullptr));
    const Bytes whole = file.Read();
    const std::vector<BoxRef> top = TopBoxes(whole);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(whole.size(), top.back().offset + top.back().lbox) << format;
    EXPECT_GT(whole.size(), size_t(1) << 20);

    TempFile fifo(".fifo");
    std::remove(fifo.c());
    ASSERT_EQ(0, mkfifo(fifo.c(), 0600));
    Bytes piped;
    std::thread reader([&] {
      int fd = open(fifo.c(), O_RDONLY);
      uint8_t buf[65536];
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) piped.insert(piped.end(), buf, buf + n);
      if (fd >= 0) close(fd);
    });
    EXPECT_EQ(1, Qz_Jp2Save(h, fifo.c(), &bm.bm, format, 0, 0, nullptr, nullptr, nullptr));
    reader.join();
    EXPECT_TRUE(piped == whole) << format;
    // A device whose position stays put takes a save as well.
    EXPECT_EQ(1, Qz_Jp2Save(h, "/dev/null", &bm.bm, format, 0, 0, nullptr, nullptr, nullptr)) << format;
  }
}

// A write that fails inside the codestream answers the write failure and leaves the file
// as it was before the codestream box: no half box whose length was never filled in.
TEST(Jp2Save, WriteFailureInTheCodestreamLeavesTheBoxesBeforeIt) {
  Bitmap bm(700, 600, 24, QZK_ORDER_BGR, 22);
  Handle h;
  for (eJP2FILEFORMAT format : {JP2_FORMAT_JP2, JP2_FORMAT_JPX}) {
    TempFile file(".jp2");
    ASSERT_EQ(1, Qz_Jp2Save(h, file.c(), &bm.bm, format, 0, 0, nullptr, nullptr, nullptr));
    const Bytes whole = file.Read();
    size_t codestreamAt = 0;
    for (const BoxRef& r : TopBoxes(whole))
      if (r.type == FourCC("jp2c")) codestreamAt = r.offset;
    ASSERT_GT(codestreamAt, 0u);

    // The file may not grow past the middle of the codestream.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    rlimit cut = saved;
    cut.rlim_cur = rlim_t(codestreamAt + 600000);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &cut));
    const int status = Qz_Jp2Save(h, file.c(), &bm.bm, format, 0, 0, nullptr, nullptr, nullptr);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(QZ_ERR_WRITE_FAILED, status) << format;
    EXPECT_TRUE(file.Read() == Bytes(whole.begin(), whole.begin() + long(codestreamAt))) << format;
  }
}

}  // namespace
