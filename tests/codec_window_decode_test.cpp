// A codestream encoded by the file library, decoded in place through the window.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/codecs.h"
#include "platform/qzfile.h"
#include "platform/window.h"
#include "stream/memfile.h"
#include "kernel_support.h"
#include "support.h"

namespace {

using qzt::B;
using qzt::Bytes;

bool IsPlainIO() {
  QZK_REDIRECTIO now{};
  QzK_GetRedirectIO(&now);
  return !now.pfnOpen && !now.pfnRead && !now.pfnWrite && !now.pfnSeek && !now.pfnClose &&
         !now.pUser;
}

using Input = qzt::KernelInput;

struct Image {
  BITMAPHANDLE bmp{};
  ~Image() { if (bmp.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bmp); }
};

// A 24-bit image whose every byte differs from its neighbours.
void MakeImage(Image& img, int w, int h) {
  ASSERT_EQ(QzK_BitmapAllocate(&img.bmp, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, w, h, 24,
                               QZK_ORDER_BGR, nullptr, 1, nullptr, 0), 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x)
      img.bmp.pData[size_t(y) * img.bmp.BytesPerLine + x] = uint8_t(x * 13 + y * 31 + (x * y) % 7);
}

Bytes Encode(BITMAPHANDLE& bmp) {
  Bytes out(1 << 20);
  uint64_t written = 0;
  int status = QzF_SaveMemory(out.data(), out.size(), &written, &bmp, QZF_FORMAT_J2K, 24, 0,
                              0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(status, 1);
  out.resize(status == 1 ? written : 0);
  return out;
}

void ExpectSamePixels(const BITMAPHANDLE& got, const BITMAPHANDLE& want) {
  ASSERT_EQ(got.Width, want.Width);
  ASSERT_EQ(got.Height, want.Height);
  ASSERT_EQ(got.BitsPerPixel, 24);
  ASSERT_EQ(got.Order, QZK_ORDER_BGR);
  for (int y = 0; y < want.Height; ++y)
    ASSERT_EQ(0, std::memcmp(got.pData + size_t(y) * got.BytesPerLine,
                             want.pData + size_t(y) * want.BytesPerLine, size_t(want.Width) * 3))
        << "row " << y;
}

// Decodes the codestream at [start, start + length) of fd and leaves fd where the
// caller goes next: the end of the codestream's box.
int DecodeInPlace(int fd, uint64_t start, uint64_t length, Image& out) {
  int status = qz::CallThroughWindow(fd, start, length, [&]() -> int {
    return QzF_LoadFile("DUMMY", &out.bmp, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY,
                        QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, nullptr, nullptr);
  });
  int seek = qz::SeekPastWindow(fd, start, length);
  return status != 1 ? status : seek;
}

class CodecWindowDecode : public testing::Test {
 protected:
  void SetUp() override {
    MakeImage(source_, 37, 23);
    codestream_ = Encode(source_.bmp);
    ASSERT_GT(codestream_.size(), 100u);
    // Odd offset, other bytes on both sides; what follows looks like a codestream start
    // marker so that a decoder reading past the window would notice.
    file_ = B().fill(1001, 0x5A).u32(uint32_t(8 + codestream_.size())).fourcc("jp2c")
                .raw(codestream_).u16(0xFF4F).u16(0xFF51).fill(333, 0x77).bytes();
    start_ = 1001 + 8;
  }
  Image source_;
  Bytes codestream_, file_;
  uint64_t start_ = 0;
};

TEST_F(CodecWindowDecode, DecodesInPlaceFromAFile) {
  Input input(file_);
  ASSERT_GE(input.fd(), 0);
  ASSERT_EQ(QzK_Seek(input.fd(), 17, QZK_SEEK_SET), 17);
  Image got;
  ASSERT_EQ(DecodeInPlace(input.fd(), start_, codestream_.size(), got), 1);
  ExpectSamePixels(got.bmp, source_.bmp);
  EXPECT_EQ(QzK_Seek(input.fd(), 0, QZK_SEEK_CUR), int64_t(start_ + codestream_.size()));
  EXPECT_TRUE(IsPlainIO());
}

TEST_F(CodecWindowDecode, DecodesInPlaceFromAMemoryFile) {
  Image got;
  int64_t after = -1;
  int status = qz::RunOnMemoryInput(file_.data(), file_.size(), [&]() -> int {
    int fd = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
    if (fd < 0) return -14;
    int r = DecodeInPlace(fd, start_, codestream_.size(), got);
    after = QzK_Seek(fd, 0, QZK_SEEK_CUR);
    QzK_Close(fd);
    return r;
  });
  ASSERT_EQ(status, 1);
  ExpectSamePixels(got.bmp, source_.bmp);
  EXPECT_EQ(after, int64_t(start_ + codestream_.size()));
}

TEST_F(CodecWindowDecode, SlotThreeModuleDecodesThroughTheWindow) {
  // The module reads through the same kernel, so it sees the window this library set.
  qz::QZ_FLTLOAD load = nullptr;
  ASSERT_EQ(qz::CodecLoadEntryForFormat(QZF_FORMAT_J2K, &load), 1);
  Input input(file_);
  Image got;
  QZ_FILTER_LOAD rec{};
  rec.pszFile = "DUMMY";
  rec.pBitmap = &got.bmp;
  int status = qz::CallThroughWindow(input.fd(), start_, codestream_.size(),
                                     [&]() -> int { return load(&rec); });
  ASSERT_EQ(status, 1);
  ExpectSamePixels(got.bmp, source_.bmp);
  EXPECT_TRUE(IsPlainIO());
}

TEST_F(CodecWindowDecode, WindowToTheEndOfTheInput) {
  // A codestream box of length 0 runs to the end of the file.
  Bytes file = B().fill(3, 1).u32(0).fourcc("jp2c").raw(codestream_).bytes();
  Input input(file);
  Image got;
  ASSERT_EQ(DecodeInPlace(input.fd(), 11, qz::kWindowToEnd, got), 1);
  ExpectSamePixels(got.bmp, source_.bmp);
  EXPECT_EQ(QzK_Seek(input.fd(), 0, QZK_SEEK_CUR), int64_t(file.size()));
}

TEST_F(CodecWindowDecode, ACutWindowDoesNotReadOn) {
  // The window ends inside the first of two copies: reading on would find the rest of
  // it and give the whole image.
  Bytes file = B().raw(codestream_).raw(codestream_).bytes();
  Input input(file);
  Image got;
  int status = DecodeInPlace(input.fd(), 0, codestream_.size() / 2, got);
  if (status != 1) return;
  // A lenient decoder may fill in what is missing; it must not be the whole image.
  ASSERT_EQ(got.bmp.Height, source_.bmp.Height);
  bool differs = false;
  for (int y = 0; y < got.bmp.Height && !differs; ++y)
    differs = std::memcmp(got.bmp.pData + size_t(y) * got.bmp.BytesPerLine,
                          source_.bmp.pData + size_t(y) * source_.bmp.BytesPerLine,
                          size_t(source_.bmp.Width) * 3) != 0;
  EXPECT_TRUE(differs);
}

}  // namespace
