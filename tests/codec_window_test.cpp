// The codestream window: a range of an open input seen as a file of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/window.h"
#include "stream/memfile.h"
#include "kernel_support.h"
#include "support.h"

namespace {

using qzt::Bytes;

bool SameRedirection(const QZK_REDIRECTIO& a, const QZK_REDIRECTIO& b) {
  return a.pfnOpen == b.pfnOpen && a.pfnRead == b.pfnRead && a.pfnWrite == b.pfnWrite &&
         a.pfnSeek == b.pfnSeek && a.pfnClose == b.pfnClose && a.pUser == b.pUser;
}

using Input = qzt::KernelInput;

// Bytes 0..255 repeated: every position tells where a read came from.
Bytes Ramp(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// Seeks and reads of a window as the codec sees them, against the bytes the window holds.
void CheckWindowView(int fd, const Bytes& all, uint64_t start, uint64_t length) {
  const int64_t n = length == qz::kWindowToEnd ? int64_t(all.size() - start) : int64_t(length);
  int status = qz::CallThroughWindow(fd, start, length, [&]() -> int {
    int in = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
    EXPECT_EQ(in, fd);
    EXPECT_EQ(QzK_Seek(in, 0, QZK_SEEK_CUR), 0);  // open puts the input at the window start

    uint8_t buf[64];
    EXPECT_EQ(QzK_Read(in, buf, 4), 4u);
    EXPECT_EQ(0, std::memcmp(buf, &all[start], 4));

    struct Seek {
      int64_t offset;
      int origin;
      int64_t expect;
    } seeks[] = {
        {10, QZK_SEEK_SET, 10},       {5, QZK_SEEK_CUR, 15},       {-3, QZK_SEEK_CUR, 12},
        {0, QZK_SEEK_END, n},         {-6, QZK_SEEK_END, n - 6},   {0, QZK_SEEK_SET, 0},
        {-1, QZK_SEEK_SET, -1},       {-1, QZK_SEEK_CUR, -1},      {-n - 1, QZK_SEEK_END, -1},
    };
    int64_t at = 4;
    for (const Seek& s : seeks) {
      int64_t got = QzK_Seek(in, s.offset, s.origin);
      EXPECT_EQ(got, s.expect) << "seek " << s.offset << " origin " << s.origin;
      if (s.expect >= 0) at = s.expect;
      // A refused seek leaves the position alone.
      EXPECT_EQ(QzK_Seek(in, 0, QZK_SEEK_CUR), at);
    }

    // Reads stop at the end of the window: the codec never sees the next box.
    EXPECT_EQ(QzK_Seek(in, -6, QZK_SEEK_END), n - 6);
    EXPECT_EQ(QzK_Read(in, buf, sizeof buf), 6u);
    EXPECT_EQ(0, std::memcmp(buf, &all[start + n - 6], 6));
    EXPECT_EQ(QzK_Read(in, buf, sizeof buf), 0u);
    EXPECT_EQ(QzK_Seek(in, 3, QZK_SEEK_END), n + 3);
    EXPECT_EQ(QzK_Read(in, buf, sizeof buf), 0u);

    EXPECT_EQ(QzK_Close(in), 0);
    return 1;
  });
  EXPECT_EQ(status, 1);
}

TEST(CodecWindow, SeeksAndReadsStayInsideTheRange) {
  const Bytes all = Ramp(1000);
  Input input(all);
  ASSERT_GE(input.fd(), 0);
  struct Case {
    uint64_t start, length;
  } cases[] = {{0, 100}, {333, 101}, {901, 99}, {333, qz::kWindowToEnd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.start << "+" << c.length);
    CheckWindowView(input.fd(), all, c.start, c.length);
    // The window's close left the input open, and the plain I/O is back.
    QZK_REDIRECTIO now{};
    QzK_GetRedirectIO(&now);
    EXPECT_TRUE(SameRedirection(now, QZK_REDIRECTIO{}));
    EXPECT_EQ(QzK_Seek(input.fd(), 0, QZK_SEEK_SET), 0);
  }
}

TEST(CodecWindow, WorksOverAMemoryFileAndInsideAnotherWindow) {
  const Bytes all = Ramp(700);
  int status = qz::RunOnMemoryInput(all.data(), all.size(), [&]() -> int {
    QZK_REDIRECTIO memory{};
    QzK_GetRedirectIO(&memory);
    int fd = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    CheckWindowView(fd, all, 77, 301);
    CheckWindowView(fd, all, 77, qz::kWindowToEnd);

    // A window inside a window: offsets add up, the inner bound holds.
    int inner = qz::CallThroughWindow(fd, 100, 400, [&]() -> int {
      Bytes sub(all.begin() + 100, all.begin() + 500);
      int in = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
      int r = qz::CallThroughWindow(in, 50, 60, [&]() -> int {
        int f = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
        uint8_t buf[100];
        EXPECT_EQ(QzK_Read(f, buf, sizeof buf), 60u);
        EXPECT_EQ(0, std::memcmp(buf, &all[150], 60));
        EXPECT_EQ(QzK_Seek(f, 0, QZK_SEEK_END), 60);
        QzK_Close(f);
        return 1;
      });
      EXPECT_EQ(qz::SeekPastWindow(in, 50, 60), 1);
      EXPECT_EQ(QzK_Seek(in, 0, QZK_SEEK_CUR), 110);
      QzK_Close(in);
      return r;
    });
    EXPECT_EQ(inner, 1);

    // Every window put the memory file's redirection back.
    QZK_REDIRECTIO now{};
    QzK_GetRedirectIO(&now);
    EXPECT_TRUE(SameRedirection(now, memory));
    QzK_Close(fd);
    return 1;
  });
  EXPECT_EQ(status, 1);
}

TEST(CodecWindow, RangesThatDoNotFitAreRefused) {
  const Bytes all = Ramp(10);
  Input input(all);
  bool ran = false;
  auto op = [&]() -> int { ran = true; return 1; };
  EXPECT_EQ(qz::CallThroughWindow(input.fd(), uint64_t(1) << 63, 4, op), -13);
  EXPECT_EQ(qz::CallThroughWindow(input.fd(), 4, ~uint64_t(0) - 1, op), -13);
  EXPECT_FALSE(ran);
  QZK_REDIRECTIO now{};
  QzK_GetRedirectIO(&now);
  EXPECT_TRUE(SameRedirection(now, QZK_REDIRECTIO{}));
  EXPECT_EQ(qz::SeekPastWindow(input.fd(), 4, ~uint64_t(0) - 1), -7);
}

}  // namespace
