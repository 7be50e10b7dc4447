// The filter entries as the toolkit calls them: file information, loads through the codec
// module and through the engine, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "jp2read_support.h"
#include "jpx_writer_support.h"
#include "platform/codecs.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

using namespace qzt;

namespace {

std::string SaveFile(TempFile& out, int w, int h, int bpp, int order, eJP2FILEFORMAT format = JP2_FORMAT_JP2) {
  Bitmap bm(w, h, bpp, order, 5);
  Handle handle;
  EXPECT_EQ(1, Qz_Jp2Save(handle, out.c(), &bm.bm, format, 0, 0, nullptr, nullptr, nullptr));
  return out.path();
}

FILEINFO Info(const std::string& file, LOADFILEOPTION* options, int* status) {
  FILEINFO fi{};
  fi.uStructSize = sizeof fi;
  QZ_FILTER_INFO rec{file.c_str(), &fi, options};
  *status = fltInfo(&rec);
  return fi;
}

LOADFILEOPTION Page(int page) {
  LOADFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.PageNumber = page;
  return o;
}

// What a load hands the callback: the rows and their flags.
struct Rows {
  std::vector<Bytes> rows;
  std::vector<unsigned> flags;
  std::vector<int> index;
  static int Take(FILEINFO* info, BITMAPHANDLE* bm, unsigned char* p, unsigned f, int r, int n,
                  void* user) {
    auto* self = static_cast<Rows*>(user);
    int32_t line = info ? QzK_BytesPerLine(info->Width, info->BitsPerPixel) : bm->BytesPerLine;
    if (line <= 0) line = bm->BytesPerLine;
    EXPECT_EQ(1, n);
    self->rows.emplace_back(p, p + line);
    self->flags.push_back(f);
    self->index.push_back(r);
    return 1;
  }
};

int Load(const std::string& file, FILEINFO* fi, LOADFILEOPTION* options, BITMAPHANDLE* target,
         Rows* rows) {
  QZ_FILTER_LOAD rec{file.c_str(), target, &Rows::Take, rows, fi, options};
  return fltLoad(&rec);
}

}  // namespace

TEST(Filter, InfoDescribesTheChosenFrame) {
  TempFile rgb(".jp2"), pal(".jp2");
  SaveFile(rgb, 37, 21, 24, QZK_ORDER_BGR);
  SaveFile(pal, 19, 11, 8, QZK_ORDER_BGR);
  int st = 0;
  FILEINFO fi = Info(rgb.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  EXPECT_EQ(163, fi.Format);
  EXPECT_EQ(37, fi.Width);
  EXPECT_EQ(21, fi.Height);
  EXPECT_EQ(24, fi.BitsPerPixel);
  EXPECT_EQ(QZK_ORDER_BGR, fi.Order);
  EXPECT_EQ(int64_t(37) * 21 * 3, fi.SizeMem);
  EXPECT_EQ(1, fi.TotalPages);
  EXPECT_EQ(0u, fi.Flags & QZK_FILEINFO_PALETTE);
  EXPECT_STREQ("JPEG2000", fi.Compression);

  fi = Info(pal.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  EXPECT_EQ(163, fi.Format);
  EXPECT_EQ(QZK_FILEINFO_PALETTE, fi.Flags & QZK_FILEINFO_PALETTE);

  // A page past the last is lowered to it; a negative page is refused.
  LOADFILEOPTION five = Page(5);
  fi = Info(rgb.path(), &five, &st);
  EXPECT_EQ(1, st);
  EXPECT_EQ(1, five.PageNumber);
  EXPECT_EQ(1, fi.PageNumber);
  EXPECT_EQ(37, fi.Width);
  LOADFILEOPTION negative = Page(-1);
  Info(rgb.path(), &negative, &st);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, st);

  // A list of neither brand describes no frame.
  Bytes file = rgb.Read();
  for (size_t i = 0; i + 4 <= 40; ++i)
    if (std::memcmp(&file[i], "jp2 ", 4) == 0) std::memcpy(&file[i], "jpm ", 4);
  TempFile other(".jpm");
  other.Write(file);
  Info(other.path(), nullptr, &st);
  EXPECT_EQ(QZ_ERR_NO_IMAGE, st);

  QZ_FILTER_INFO noInfo{rgb.path().c_str(), nullptr, nullptr};
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, fltInfo(&noInfo));
}

// The size of an image past 2 GB is not negative: the header alone says how large it is.
// A width the record's signed field cannot hold is refused rather than shown negative.
TEST(Filter, InfoSizeOfALargeImageIsComputedIn64Bits) {
  {
    Bytes ihdr = B().u32(255).u32(0xFFFF0714u).u16(1).u8(7).u8(7).u8(0).u8(0);
    Bytes jp2h = B().box("ihdr", ihdr).box("colr", B().u8(1).u8(0).u8(0).u32(17));
    TempFile wide(".jp2");
    wide.Write(B().box("jP  ", {0x0D, 0x0A, 0x87, 0x0A})
                   .box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "))
                   .box("jp2h", jp2h)
                   .box("jp2c", jp2t::Codestream(20, 20, 8)));
    int st = 0;
    const FILEINFO fi = Info(wide.path(), nullptr, &st);
    EXPECT_EQ(QZ_ERR_NOT_SUPPORTED, st);
    EXPECT_GE(fi.Width, 0);
  }
  Bytes ihdr = B().u32(40000).u32(50000).u16(3).u8(7).u8(7).u8(0).u8(0);
  Bytes colr = B().u8(1).u8(0).u8(0).u32(16);
  Bytes jp2h = B().box("ihdr", ihdr).box("colr", colr);
  // SOC, SIZ of the same size, EOC: enough for a description.
  B siz;
  siz.u16(0xFF4F).u16(0xFF51).u16(38 + 3 * 3).u16(0).u32(40000).u32(50000).u32(0).u32(0)
      .u32(40000).u32(50000).u32(0).u32(0).u16(3);
  for (int c = 0; c < 3; ++c) siz.u8(7).u8(1).u8(1);
  siz.u16(0xFFD9);
  Bytes file = B().box("jP  ", {0x0D, 0x0A, 0x87, 0x0A})
                   .box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "))
                   .box("jp2h", jp2h)
                   .box("jp2c", siz.bytes());
  TempFile big(".jp2");
  big.Write(file);
  int st = 0;
  FILEINFO fi = Info(big.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  EXPECT_EQ(24, fi.BitsPerPixel);
  EXPECT_EQ(int64_t(40000) * 50000 * 3, fi.SizeMem);
}

// A 12-bit grey codestream that is the whole frame goes to the codec module, which fills
// the caller's empty bitmap record itself.
TEST(Filter, LoadTakesTheDirectPathForA12BitGreyCodestream) {
  TempFile grey(".jp2");
  Bitmap src(23, 9, 12, QZK_ORDER_GRAY, 3);
  {
    Handle handle;
    ASSERT_EQ(1, Qz_Jp2Save(handle, grey.c(), &src.bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  }
  int st = 0;
  FILEINFO fi = Info(grey.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  EXPECT_EQ(12, fi.BitsPerPixel);
  EXPECT_EQ(QZK_ORDER_GRAY, fi.Order);
  for (int page : {0, 1}) {
    SCOPED_TRACE(page);
    LOADFILEOPTION o = Page(page);
    BITMAPHANDLE target{};
    target.uStructSize = sizeof target;
    Rows rows;
    ASSERT_EQ(1, Load(grey.path(), &fi, &o, &target, &rows));
    EXPECT_GE(qz::CodecSlots().LoadAttempts(3), 1u);
    ASSERT_TRUE(target.Flags & QZK_BMF_ALLOCATED);  // only the codec allocates the target
    ExpectSameImage(src.bm, target);
    EXPECT_EQ(9u, rows.rows.size());
    QzK_BitmapFree(&target);
  }
}

// A palette image goes through the engine: the rows come from the converted image, and
// rows past its height are 0xFF up to the height asked for.
TEST(Filter, LoadPadsRowsPastTheImageWith0xFF) {
  TempFile pal(".jp2");
  Bitmap src(19, 10, 8, QZK_ORDER_BGR, 9);
  {
    Handle handle;
    ASSERT_EQ(1, Qz_Jp2Save(handle, pal.c(), &src.bm, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
  }
  int st = 0;
  FILEINFO fi = Info(pal.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  fi.Height = 12;
  BITMAPHANDLE target{};
  target.uStructSize = sizeof target;
  Rows rows;
  ASSERT_EQ(1, Load(pal.path(), &fi, nullptr, &target, &rows));
  EXPECT_FALSE(target.Flags & QZK_BMF_ALLOCATED);  // the engine path leaves the record alone
  ASSERT_EQ(12u, rows.rows.size());
  // Compare the delivered rows with a read of the same file at the same depth.
  Handle handle;
  BITMAPHANDLE read{};
  read.uStructSize = sizeof read;
  ASSERT_EQ(1, Qz_Jp2Read(handle, pal.c(), &read, fi.BitsPerPixel, QZK_ORDER_BGR, nullptr, nullptr,
                          nullptr, nullptr));
  const size_t line = size_t(read.BytesPerLine);
  for (int r = 0; r < 12; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(r, rows.index[r]);
    unsigned want = 0x23u | (r == 0 ? 4u : 0u) | (r == 11 ? 8u : 0u);
    EXPECT_EQ(want, rows.flags[r]);
    ASSERT_GE(rows.rows[r].size(), line);
    if (r < 10)
      EXPECT_EQ(0, std::memcmp(rows.rows[r].data(), read.pData + r * line, line));
    else
      EXPECT_EQ(Bytes(line, 0xFF), Bytes(rows.rows[r].begin(), rows.rows[r].begin() + line));
  }
  QzK_BitmapFree(&read);

  // A caller told of fewer rows than the image has gets no row past them: it sized its
  // image by what it was told.
  fi.Height = 6;
  Rows fewer;
  ASSERT_EQ(1, Load(pal.path(), &fi, nullptr, &target, &fewer));
  ASSERT_EQ(6u, fewer.rows.size());
  EXPECT_EQ(5, fewer.index.back());
  EXPECT_EQ(0x23u | 8u, fewer.flags.back());

  LOADFILEOPTION two = Page(2);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Load(pal.path(), &fi, &two, &target, &rows));
}

// The general path of a JPX file: page 2 of a list is its second image.
TEST(Filter, LoadChoosesThePageOfAJpxList) {
  Bitmap a(17, 8, 24, QZK_ORDER_BGR, 1), b(17, 8, 24, QZK_ORDER_BGR, 2);
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(1, QzK_ListCreate(&list));
  BITMAPHANDLE ca{}, cb{};
  ASSERT_EQ(1, QzK_BitmapCopy(&ca, &a.bm, sizeof ca));
  ASSERT_EQ(1, QzK_BitmapCopy(&cb, &b.bm, sizeof cb));
  ASSERT_EQ(1, QzK_ListInsert(list, -1, &ca));
  ASSERT_EQ(1, QzK_ListInsert(list, -1, &cb));
  TempFile jpx(".jpx");
  {
    Handle handle;
    ASSERT_EQ(1, Qz_Jp2SaveList(handle, jpx.c(), list, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr, nullptr));
  }
  QzK_ListDestroy(list);
  LOADFILEOPTION two = Page(2);
  int st = 0;
  FILEINFO fi = Info(jpx.path(), &two, &st);
  ASSERT_EQ(1, st);
  EXPECT_EQ(323, fi.Format);
  EXPECT_EQ(2, fi.TotalPages);
  BITMAPHANDLE target{};
  target.uStructSize = sizeof target;
  Rows rows;
  ASSERT_EQ(1, Load(jpx.path(), &fi, &two, &target, &rows));
  ASSERT_EQ(8u, rows.rows.size());
  const size_t line = size_t(b.bm.BytesPerLine);
  // The pixels of each row; the padding after them is not the image's.
  for (int r = 0; r < 8; ++r)
    EXPECT_EQ(0, std::memcmp(rows.rows[r].data(), b.bm.pData + r * line, 17 * 3)) << r;
  if (target.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&target);
}

// Damaged files give a status, and whatever was allocated is released (the tracker checks).
TEST(Filter, DamagedFilesGiveAStatus) {
  TempFile good(".jp2"), pal(".jp2");
  SaveFile(good, 29, 13, 24, QZK_ORDER_BGR);
  SaveFile(pal, 29, 13, 8, QZK_ORDER_BGR);
  for (TempFile* f : {&good, &pal}) {
    const Bytes whole = f->Read();
    for (size_t cut : {size_t(0), size_t(5), size_t(20), size_t(40), size_t(60), whole.size() / 2,
                       whole.size() - 3}) {
      SCOPED_TRACE(cut);
      TempFile damaged(".jp2");
      damaged.Write(Bytes(whole.begin(), whole.begin() + std::min(cut, whole.size())));
      int st = 0;
      Info(damaged.path(), nullptr, &st);
      if (cut < 60) {
        EXPECT_LT(st, 0);
      }
      FILEINFO asked{};
      asked.uStructSize = sizeof asked;
      asked.Width = 29;
      asked.Height = 13;
      asked.BitsPerPixel = 24;
      BITMAPHANDLE target{};
      target.uStructSize = sizeof target;
      Rows rows;
      EXPECT_LT(Load(damaged.path(), &asked, nullptr, &target, &rows), 0);
      if (target.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&target);
    }
  }
}

TEST(Filter, SaveWritesJp2AndJpxAndRefusesOtherFormats) {
  Bitmap src(21, 7, 24, QZK_ORDER_BGR, 4);
  TempFile out(".jp2");
  QZ_FILTER_SAVE rec{};
  rec.pszFile = out.c();
  rec.pBitmap = &src.bm;
  rec.nBitsPerPixel = 0;
  rec.nFormat = 164;
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, fltSave(&rec));
  for (int format : {int(JP2_FORMAT_JP2), int(JP2_FORMAT_JPX)}) {
    SCOPED_TRACE(format);
    rec.nFormat = format;
    ASSERT_EQ(1, fltSave(&rec));
    EXPECT_TRUE(src.bm.Flags & QZK_BMF_ALLOCATED);  // the caller's pixels are untouched
    ExpectReadsBackAs(out.Read(), src.bm);
    int st = 0;
    FILEINFO fi = Info(out.path(), nullptr, &st);
    ASSERT_EQ(1, st);
    EXPECT_EQ(format, fi.Format);
  }
}

namespace {

// A conversion of 24-bit rows to 8-bit grey (the green channel), as the toolkit gives one.
struct GreyConversion {
  int started = 0, rows = 0, ended = 0;
  int failAt = -1;
  static int Start(void* s, BITMAPHANDLE* src, int32_t bits, BITMAPHANDLE* target) {
    auto* self = static_cast<GreyConversion*>(s);
    ++self->started;
    target->Width = src->Width;
    target->Height = src->Height;
    target->BitsPerPixel = bits;
    target->Order = QZK_ORDER_GRAY;
    return 1;
  }
  static int Row(void* s, const unsigned char* in, unsigned char* out, int32_t r) {
    auto* self = static_cast<GreyConversion*>(s);
    if (r == self->failAt) return QZ_ERR_INVALID_DATA;
    ++self->rows;
    for (int x = 0; x < 21; ++x) out[x] = in[3 * x + 1];
    return 1;
  }
  static int End(void* s) {
    ++static_cast<GreyConversion*>(s)->ended;
    return 1;
  }
};

}  // namespace

// A depth that differs goes through the toolkit's conversion, row by row.
TEST(Filter, SaveConvertsThroughTheToolkitsRowConversion) {
  Bitmap src(21, 7, 24, QZK_ORDER_BGR, 6);
  TempFile out(".jp2");
  GreyConversion conv;
  QZ_FILTER_SAVE rec{};
  rec.pszFile = out.c();
  rec.pBitmap = &src.bm;
  rec.nBitsPerPixel = 8;
  rec.nFormat = JP2_FORMAT_JP2;
  rec.pfnConvertStart = &GreyConversion::Start;
  rec.pfnConvertRow = &GreyConversion::Row;
  rec.pfnConvertEnd = &GreyConversion::End;
  rec.pConvertState = &conv;
  ASSERT_EQ(1, fltSave(&rec));
  EXPECT_EQ(1, conv.started);
  EXPECT_EQ(7, conv.rows);
  EXPECT_EQ(1, conv.ended);
  Handle handle;
  BITMAPHANDLE read{};
  read.uStructSize = sizeof read;
  ASSERT_EQ(1, Qz_Jp2Read(handle, out.c(), &read, 0, QZK_ORDER_BGR, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(8, read.BitsPerPixel);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 21; ++x)
      ASSERT_EQ(src.bm.pData[y * src.bm.BytesPerLine + 3 * x + 1], read.pData[y * read.BytesPerLine + x])
          << x << "," << y;
  QzK_BitmapFree(&read);

  // A row the conversion refuses stops the save with its status, after the end operation.
  GreyConversion failing;
  failing.failAt = 3;
  rec.pConvertState = &failing;
  EXPECT_EQ(QZ_ERR_INVALID_DATA, fltSave(&rec));
  EXPECT_EQ(3, failing.rows);
  EXPECT_EQ(1, failing.ended);
}

namespace {

struct Dims {
  std::vector<std::pair<int32_t, int32_t>> got;
  static int Take(int32_t d, int32_t v, void* user) {
    static_cast<Dims*>(user)->got.emplace_back(d, v);
    return 1;
  }
};

// The payload of the file's first jp2c box, as a bare codestream file.
Bytes FirstCodestream(const Bytes& file) {
  for (const BoxRef& r : TopBoxes(file))
    if (r.type == FourCC("jp2c")) return Payload(file, r);
  return {};
}

}  // namespace

// Comments and dimensions are those of the first codestream, as the file library gives them
// for the bare codestream.
TEST(Filter, CommentAndDimensionsAreTheFirstCodestreams) {
  TempFile jp2(".jp2"), bare(".j2k");
  SaveFile(jp2, 33, 15, 24, QZK_ORDER_BGR);
  bare.Write(FirstCodestream(jp2.Read()));

  Dims want, got;
  ASSERT_EQ(1, QzF_EnumDimensions(bare.c(), &Dims::Take, &want, 0));
  QZ_FILTER_DIMENSIONS dims{jp2.c(), &Dims::Take, &got, 0};
  ASSERT_EQ(1, fltEnumDimensions(&dims));
  EXPECT_EQ(want.got, got.got);
  ASSERT_GE(got.got.size(), 2u);
  EXPECT_EQ(std::make_pair(0, 33), got.got[0]);
  EXPECT_EQ(std::make_pair(1, 15), got.got[1]);

  const int size = QzF_ReadComment(bare.c(), 0, nullptr, 0, nullptr);
  QZ_FILTER_COMMENT ask{jp2.c(), 0, nullptr, 0, nullptr};
  EXPECT_EQ(size, fltComment(&ask));
  if (size > 0) {
    Bytes a(static_cast<size_t>(size)), b(static_cast<size_t>(size));
    ASSERT_EQ(size, QzF_ReadComment(bare.c(), 0, a.data(), uint32_t(size), nullptr));
    QZ_FILTER_COMMENT read{jp2.c(), 0, b.data(), uint32_t(size), nullptr};
    EXPECT_EQ(size, fltComment(&read));
    EXPECT_EQ(a, b);
  }

  // A file without a codestream, and a codestream box that claims far more than the file holds.
  Bytes whole = jp2.Read();
  std::vector<BoxRef> top = TopBoxes(whole);
  TempFile none(".jp2"), claims(".jp2");
  none.Write(Bytes(whole.begin(), whole.begin() + top.back().offset));
  QZ_FILTER_DIMENSIONS noneDims{none.c(), &Dims::Take, &got, 0};
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, fltEnumDimensions(&noneDims));
  QZ_FILTER_COMMENT noneComment{none.c(), 0, nullptr, 0, nullptr};
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, fltComment(&noneComment));
  Bytes longer = whole;
  for (int k = 0; k < 4; ++k) longer[top.back().offset + size_t(k)] = uint8_t(0x7FFFFFF0u >> (24 - 8 * k));
  claims.Write(longer);
  Dims claimed;
  QZ_FILTER_DIMENSIONS claimsDims{claims.c(), &Dims::Take, &claimed, 0};
  // The box is cut short of its claim: a status, and no block sized by the claim.
  EXPECT_EQ(QZ_ERR_READ_FAILED, fltEnumDimensions(&claimsDims));
  QZ_FILTER_COMMENT claimsComment{claims.c(), 0, nullptr, 0, nullptr};
  EXPECT_EQ(QZ_ERR_READ_FAILED, fltComment(&claimsComment));
}

// A layer with an opacity plane is two codestreams: it goes through the engine, which
// applies the plane unless the load options say not to.
TEST(Filter, LoadOfALayerWithOpacityAppliesItUnlessAskedNotTo) {
  Bitmap image(15, 6, 24, QZK_ORDER_BGR, 12);
  BITMAPHANDLE opacity{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&opacity, sizeof opacity, QZK_MEM_CONVENTIONAL, 15, 6, 8,
                                  QZK_ORDER_GRAY, nullptr, 1, nullptr, 0));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 15; ++x) opacity.pData[y * opacity.BytesPerLine + x] = uint8_t(x * 255 / 14);
  QZ_JP2_JPXLAYER layer{};
  layer.Image = image.bm;
  layer.Opacity = opacity;
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), &layer, 1};
  TempFile jpx(".jpx");
  {
    Handle handle;
    ASSERT_EQ(1, Qz_Jp2SaveComposite(handle, jpx.c(), &composite, JP2_FORMAT_JPX, 0, 0, nullptr,
                                     nullptr, nullptr));
  }
  QzK_BitmapFree(&opacity);
  int st = 0;
  FILEINFO fi = Info(jpx.path(), nullptr, &st);
  ASSERT_EQ(1, st);
  const size_t line = size_t(image.bm.BytesPerLine);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    LOADFILEOPTION o = Page(1);
    if (keep) o.Flags = QZK_LOADOPT_NO_OPACITY;
    BITMAPHANDLE target{};
    target.uStructSize = sizeof target;
    Rows rows;
    ASSERT_EQ(1, Load(jpx.path(), &fi, &o, &target, &rows));
    EXPECT_FALSE(target.Flags & QZK_BMF_ALLOCATED);
    ASSERT_EQ(6u, rows.rows.size());
    for (int r = 0; r < 6; ++r) {
      const uint8_t* src = image.bm.pData + r * line;
      const uint8_t* got = rows.rows[r].data();
      // The last column is fully opaque, the first fully transparent.
      EXPECT_EQ(0, std::memcmp(got + 14 * 3, src + 14 * 3, 3)) << r;
      if (keep)
        EXPECT_EQ(0, std::memcmp(got, src, 15 * 3)) << r;
      else
        EXPECT_EQ(Bytes(3, 0), Bytes(got, got + 3)) << r;
      // In between, each sample is scaled by the opacity and rounded to nearest.
      for (int x = 0; x < 15 && !keep; ++x) {
        const unsigned a = unsigned(x * 255 / 14);
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ((src[x * 3 + c] * a + 127) / 255, got[x * 3 + c]) << r << "," << x << "," << c;
      }
    }
  }
}

namespace {

Bytes SaveJpxList(std::vector<const BITMAPHANDLE*> bitmaps) {
  HBITMAPLIST list = nullptr;
  EXPECT_EQ(1, QzK_ListCreate(&list));
  for (const BITMAPHANDLE* b : bitmaps) {
    BITMAPHANDLE copy{};
    EXPECT_EQ(1, QzK_BitmapCopy(&copy, b, sizeof copy));
    EXPECT_EQ(1, QzK_ListInsert(list, -1, &copy));
  }
  Handle handle;
  Bytes file = SaveListBytes(handle, list);
  QzK_ListDestroy(list);
  return file;
}

// A load into a target the toolkit has made ready, as it does for the rows.
struct Loaded {
  int status = 0;
  bool direct = false;  // the codec module filled the target itself
  Rows rows;
  BITMAPHANDLE target{};
  Loaded(const std::string& file, int page, const FILEINFO& described, bool allocate,
         uint32_t flags = 0) {
    FILEINFO fi = described;
    LOADFILEOPTION o = Page(page);
    o.Flags = flags;
    target.uStructSize = sizeof target;
    if (allocate) {
      EXPECT_EQ(1, QzK_BitmapAllocate(&target, sizeof target, QZK_MEM_CONVENTIONAL, fi.Width,
                                      fi.Height, fi.BitsPerPixel, fi.Order, nullptr, 1, nullptr, 0));
    }
    status = Load(file, &fi, &o, &target, &rows);
    // The codec module stores its pixels in the target (allocating an empty one); the
    // engine hands its rows to the callback alone.
    direct = (target.Flags & QZK_BMF_ALLOCATED) &&
             (!allocate || std::any_of(target.pData, target.pData + target.uDataSize,
                                       [](uint8_t b) { return b != 0; }));
  }
  ~Loaded() {
    if (target.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&target);
  }
  // The rows delivered are the bitmap's, byte for byte.
  void ExpectRowsOf(const BITMAPHANDLE& want) const {
    ASSERT_EQ(size_t(want.Height), rows.rows.size());
    const size_t used = size_t(want.Width) * size_t(want.BitsPerPixel) / 8;
    for (int r = 0; r < want.Height; ++r)
      EXPECT_EQ(0, std::memcmp(rows.rows[size_t(r)].data(), want.pData + r * want.BytesPerLine, used)) << r;
  }
};

}  // namespace

// A palette image of a JPX list whose palette lies in its own codestream header goes
// through the engine, so that the toolkit's target gets the colours and the indices, not
// the indices as grey.
TEST(Filter, LoadOfAPalettePageOfAJpxListGivesItsColours) {
  Bitmap grey(10, 6, 8, QZK_ORDER_GRAY, 1), pal1(10, 6, 8, QZK_ORDER_BGR, 2),
      pal2(7, 5, 8, QZK_ORDER_BGR, 3);
  TempFile jpx(".jpx");
  jpx.Write(SaveJpxList({&grey.bm, &pal1.bm, &pal2.bm}));
  const BITMAPHANDLE* pages[] = {&grey.bm, &pal1.bm, &pal2.bm};
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    LOADFILEOPTION o = Page(page);
    int st = 0;
    const FILEINFO fi = Info(jpx.path(), &o, &st);
    ASSERT_EQ(1, st);
    ASSERT_EQ(8, fi.BitsPerPixel);
    Loaded load(jpx.path(), page, fi, true);
    ASSERT_EQ(1, load.status);
    const BITMAPHANDLE& want = *pages[page - 1];
    EXPECT_EQ(page == 1, load.direct);  // the grey page is a plain codestream
    load.ExpectRowsOf(want);
    if (page > 1) {
      ASSERT_NE(nullptr, load.target.pPalette);
      EXPECT_EQ(0, std::memcmp(want.pPalette, load.target.pPalette, 256 * sizeof(RGBQUAD)));
    }
  }
}

// Reader requirements naming the palette-depth feature keep even a plain grey codestream
// off the direct path; the engine gives the same pixels.
TEST(Filter, PaletteDepthRequirementTakesTheGeneralPath) {
  Bitmap grey(13, 7, 8, QZK_ORDER_GRAY, 4);
  const Bytes saved = SaveJpxList({&grey.bm});
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    TempFile jpx(".jpx");
    jpx.Write(WithRequirements(saved, named ? std::vector<uint16_t>{12, 42} : std::vector<uint16_t>{12}));
    int st = 0;
    const FILEINFO fi = Info(jpx.path(), nullptr, &st);
    ASSERT_EQ(1, st);
    Loaded load(jpx.path(), 1, fi, false);
    ASSERT_EQ(1, load.status);
    EXPECT_EQ(!named, load.direct);
    load.ExpectRowsOf(grey.bm);
  }
}

// The general path decodes the page's own codestreams and no other.
TEST(Filter, GeneralLoadOfOnePageDecodesOnlyItsCodestreams) {
  std::vector<std::unique_ptr<Bitmap>> images, planes;
  Bitmap grey(9, 5, 8, QZK_ORDER_GRAY, 7);
  std::vector<const BITMAPHANDLE*> listed{&grey.bm};
  Layers layers;
  for (uint32_t i = 0; i < 24; ++i) {
    images.push_back(std::make_unique<Bitmap>(9, 5, 8, QZK_ORDER_BGR, 100 + i));
    planes.push_back(std::make_unique<Bitmap>(9, 5, 8, QZK_ORDER_GRAY, 200 + i));
    listed.push_back(&images.back()->bm);
  }
  std::vector<std::unique_ptr<Bitmap>> colour;
  for (uint32_t i = 0; i < 24; ++i) {
    colour.push_back(std::make_unique<Bitmap>(9, 5, 24, QZK_ORDER_BGR, 300 + i));
    layers.add(&colour.back()->bm, &planes[i]->bm);
  }
  TempFile list(".jpx"), composite(".jpx");
  list.Write(SaveJpxList(listed));
  {
    Handle handle;
    composite.Write(SaveCompositeBytes(handle, layers.get()));
  }
  struct Case {
    const char* what;
    TempFile* file;
    int page;
    const BITMAPHANDLE* want;
    uint64_t decodes;
  } cases[] = {
      {"a palette page of a list", &list, 18, &images[16]->bm, 1},
      {"a layer with its opacity plane", &composite, 11, &colour[10]->bm, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int st = 0;
    LOADFILEOPTION o = Page(c.page);
    const FILEINFO fi = Info(c.file->path(), &o, &st);
    ASSERT_EQ(1, st);
    const uint64_t before = QzF_LoadCount();
    Loaded load(c.file->path(), c.page, fi, true, QZK_LOADOPT_NO_OPACITY);
    ASSERT_EQ(1, load.status);
    EXPECT_FALSE(load.direct);
    EXPECT_EQ(c.decodes, QzF_LoadCount() - before);
    load.ExpectRowsOf(*c.want);
  }
}
