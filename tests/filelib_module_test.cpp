// The slot-3 codec module: its filter entries save, describe and load codestream files.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace {

using InfoFn = int (*)(QZ_FILTER_INFO*);
using LoadFn = int (*)(QZ_FILTER_LOAD*);
using SaveFn = int (*)(QZ_FILTER_SAVE*);

// Opens the codec module as a shared library at run time and drives it through three entries found
// by name, each taking one record. The round trip depends on its order: save writes the file, info
// describes it, and load receives that description back, first unchanged and then altered to ask
// for grey. The function pointers are usable only while handle_ is open, so the library is closed
// after each test.
class J2kModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the module's names out of the global lookup.
    handle_ = dlopen((std::string(QZ_BUILD_LIB_DIR) + "/libqzj2k.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    info_ = reinterpret_cast<InfoFn>(dlsym(handle_, "fltInfo"));
    load_ = reinterpret_cast<LoadFn>(dlsym(handle_, "fltLoad"));
    save_ = reinterpret_cast<SaveFn>(dlsym(handle_, "fltSave"));
    ASSERT_TRUE(info_ && load_ && save_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the handle can still be null.
    if (handle_) dlclose(handle_);
  }
  void* handle_ = nullptr;
  InfoFn info_ = nullptr;
  LoadFn load_ = nullptr;
  SaveFn save_ = nullptr;
};

TEST_F(J2kModule, SaveInfoLoad) {
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, 23, 14, 24, QZK_ORDER_BGR, nullptr, 1,
                                  nullptr, 0));
  for (int y = 0; y < 14; ++y)
    for (int i = 0; i < 23 * 3; ++i) src.pData[y * src.BytesPerLine + i] = uint8_t(i * 7 + y * 13);

  qzt::TempFile file(".j2k");
  QZ_FILTER_SAVE save{};
  save.pszFile = file.c();
  save.pBitmap = &src;
  save.nFormat = QZF_FORMAT_J2K;
  ASSERT_EQ(1, save_(&save));
  qzt::Bytes bytes = file.Read();
  ASSERT_GT(bytes.size(), 4u);
  // FF 4F is the start-of-codestream marker, so the file holds the bare codestream without a JP2
  // box around it.
  EXPECT_EQ(0xFF, bytes[0]);
  EXPECT_EQ(0x4F, bytes[1]);

  FILEINFO fi{};
  QZ_FILTER_INFO info{file.c(), &fi, nullptr};
  ASSERT_EQ(1, info_(&info));
  EXPECT_EQ(QZF_FORMAT_J2K, fi.Format);
  EXPECT_EQ(23, fi.Width);
  EXPECT_EQ(14, fi.Height);
  EXPECT_EQ(24, fi.BitsPerPixel);

  BITMAPHANDLE out{};
  int rows = 0;
  QZ_FILTER_LOAD load{};
  load.pszFile = file.c();
  load.pBitmap = &out;
  // A lambda without captures converts to a plain function pointer, so the row counter has to
  // travel through pUserData.
  load.pfnCallback = [](FILEINFO* info, BITMAPHANDLE*, unsigned char*, unsigned int, int, int, void* u) -> int {
    EXPECT_EQ(23, info->Width);
    ++*static_cast<int*>(u);
    return 1;
  };
  load.pUserData = &rows;
  load.pFileInfo = &fi;
  ASSERT_EQ(1, load_(&load));
  EXPECT_EQ(14, rows);
  ASSERT_EQ(24, out.BitsPerPixel);
  // Rows are compared one at a time over their 69 pixel bytes, which leaves out padding and allows
  // different strides. Equality shows that the save was lossless.
  for (int y = 0; y < 14; ++y)
    ASSERT_EQ(0, std::memcmp(src.pData + y * src.BytesPerLine, out.pData + y * out.BytesPerLine, 23 * 3));

  // Asked for grey through the file information, the module converts.
  BITMAPHANDLE grey{};
  // Only depth and order change in the copy. The width stays 23, which the callback, still set in
  // the record, goes on checking.
  FILEINFO want = fi;
  want.BitsPerPixel = 8;
  want.Order = QZK_ORDER_GRAY;
  load.pBitmap = &grey;
  load.pFileInfo = &want;
  ASSERT_EQ(1, load_(&load));
  EXPECT_EQ(8, grey.BitsPerPixel);
  EXPECT_EQ(QZK_ORDER_GRAY, grey.Order);
  // These bitmaps are plain records without a destructor, so each is freed by hand, including the
  // two that the loads filled.
  QzK_BitmapFree(&grey);
  QzK_BitmapFree(&out);
  QzK_BitmapFree(&src);
}

TEST_F(J2kModule, RefusedRecords) {
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, info_(nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, load_(nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, save_(nullptr));
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, 4, 4, 8, QZK_ORDER_GRAY, nullptr, 1,
                                  nullptr, 0));
  qzt::TempFile file(".j2k");
  QZ_FILTER_SAVE save{};
  save.pszFile = file.c();
  save.pBitmap = &src;
  // The bitmap and path are valid, so the refusal comes from the format number alone.
  save.nFormat = 163;
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, save_(&save));
  QzK_BitmapFree(&src);

  // A file that is not a codestream.
  file.Write(qzt::B().u32(12).fourcc("jP  ").u32(0x0D0A870A));
  // The twelve bytes written are the signature box that opens a JP2 file. The module refuses this
  // boxed form in both info and load.
  FILEINFO fi{};
  QZ_FILTER_INFO info{file.c(), &fi, nullptr};
  EXPECT_EQ(QZF_ERR_FORMAT, info_(&info));
  BITMAPHANDLE out{};
  QZ_FILTER_LOAD load{};
  load.pszFile = file.c();
  load.pBitmap = &out;
  EXPECT_EQ(QZF_ERR_FORMAT, load_(&load));
  // A refused load leaves no pixels allocated in the target, so there is nothing to free here.
  EXPECT_FALSE(out.Flags & QZK_BMF_ALLOCATED);
}

}  // namespace
