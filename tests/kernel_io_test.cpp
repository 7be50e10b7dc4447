// Kernel file I/O: POSIX operations, per-thread redirection, the *Via forms and the
// tracked direct reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "qzjp2/qzkernel.h"
#include "support.h"

namespace {

using qzt::Bytes;
using qzt::TempFile;

// Exercises the QzK file calls on real descriptors, then through a fake backend, and last the
// tracked reads that bypass redirection. Real files come from TempFile; the fake keeps data,
// position and call counts in a FakeFile that reaches its callbacks through the user pointer. An
// installed redirection stays with the thread until replaced or cleared, so test bodies clear it
// before their FakeFile goes out of scope; otherwise later calls would follow a dead pointer.
TEST(KernelIo, WriteSeekReadRoundTripWithPermissions) {
  TempFile f;
  // The file must be gone first: a mode argument applies only when the open creates the file.
  std::remove(f.path().c_str());
  // 0x180 is octal 0600, read and write for the owner alone.
  int fd = QzK_Open(f.path().c_str(), QZK_O_RDWR | QZK_O_CREAT, 0x180);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The request carries no such flag, so the kernel's open adds close-on-exec itself and a program
  // started by exec does not inherit the descriptor.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  const char text[] = "0123456789";
  EXPECT_EQ(QzK_Write(fd, text, 10), 10u);
  EXPECT_EQ(QzK_Seek(fd, 0, QZK_SEEK_CUR), 10);
  // Ten bytes minus four is offset 6, so the next read finds bytes 6 to 9 and then the end.
  EXPECT_EQ(QzK_Seek(fd, -4, QZK_SEEK_END), 6);
  char buf[16] = {};
  EXPECT_EQ(QzK_Read(fd, buf, 16), 4u);  // short at the end of the file
  EXPECT_STREQ(buf, "6789");
  EXPECT_EQ(QzK_Read(fd, buf, 16), 0u);
  EXPECT_EQ(QzK_Seek(fd, 2, QZK_SEEK_SET), 2);
  EXPECT_EQ(QzK_Read(fd, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // Beyond 4 GiB: the offset is 64-bit.
  int64_t far = int64_t(5) << 30;
  EXPECT_EQ(QzK_Seek(fd, far, QZK_SEEK_SET), far);
  EXPECT_EQ(QzK_Seek(fd, -1, QZK_SEEK_SET), -1);
  // 7 is none of the three origins.
  EXPECT_EQ(QzK_Seek(fd, 0, 7), -1);
  EXPECT_EQ(QzK_Close(fd), 0);
  EXPECT_EQ(QzK_Close(fd), -1);
}

TEST(KernelIo, OpenFailuresAnswerMinusOne) {
  TempFile f;
  f.Write({1, 2, 3});
  EXPECT_EQ(QzK_Open(nullptr, QZK_O_RDONLY, 0), -1);
  EXPECT_EQ(QzK_Open("", QZK_O_RDONLY, 0), -1);
  EXPECT_EQ(QzK_Open("/nonexistent-dir/x.jp2", QZK_O_RDONLY, 0), -1);
  // The open also asks for creation, so a merely absent file cannot be what makes it fail: the
  // length is.
  std::string longName(PATH_MAX + 10, 'a');
  EXPECT_EQ(QzK_Open(longName.c_str(), QZK_O_RDWR | QZK_O_CREAT, 0x180), -1);
  // Read-only descriptors do not write.
  int fd = QzK_Open(f.path().c_str(), QZK_O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // The result is an unsigned count, so a refused write shows as 0, not as -1.
  EXPECT_EQ(QzK_Write(fd, "x", 1), 0u);
  QzK_Close(fd);
  // Truncation on request only.
  fd = QzK_Open(f.path().c_str(), QZK_O_RDWR, 0);
  ASSERT_GE(fd, 0);
  QzK_Close(fd);
  EXPECT_EQ(f.Read().size(), 3u);
  fd = QzK_Open(f.path().c_str(), QZK_O_RDWR | QZK_O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  QzK_Close(fd);
  EXPECT_EQ(f.Read().size(), 0u);
}

TEST(KernelIo, Utf8NamesAreBytes) {
  // The name holds two- and three-byte UTF-8 sequences; the open finds the file only if these
  // bytes pass through unconverted.
  TempFile f("-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5.jp2");
  f.Write({9, 8, 7});
  int fd = QzK_Open(f.path().c_str(), QZK_O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  uint8_t b[3];
  EXPECT_EQ(QzK_Read(fd, b, 3), 3u);
  EXPECT_EQ(b[2], 7);
  QzK_Close(fd);
}

TEST(KernelIo, ReadsAndWritesLoopOverPartialTransfers) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Bytes big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // The writer needs its own thread: a full pipe blocks it until the reader below drains some, so
  // on one thread both would wait forever.
  std::thread writer([&] {
    // The pipe takes 64 KiB at a time: the write must loop.
    EXPECT_EQ(QzK_Write(p[1], big.data(), uint32_t(big.size())), big.size());
    // Closing this end gives the reader its end of file; without it the read below would never
    // return.
    close(p[1]);
  });
  // Ten spare bytes keep the read asking after the last data byte, so the end of file stops it and
  // not a full buffer.
  Bytes got(big.size() + 10);
  EXPECT_EQ(QzK_Read(p[0], got.data(), uint32_t(got.size())), big.size());
  writer.join();
  close(p[0]);
  got.resize(big.size());
  EXPECT_EQ(got, big);
}

// A redirection that serves reads from a byte string and records what it saw.
struct FakeFile {
  std::string data;
  // One position for the whole fake, moved by both FakeRead and FakeSeek.
  int64_t pos = 0;
  int opens = 0, closes = 0;
  std::string lastName;
};
// Answers 42 for any name, which lets tests tell a redirected open from a real one.
int FakeOpen(const char* name, int, int, void* u) {
  auto* f = static_cast<FakeFile*>(u);
  ++f->opens;
  f->lastName = name;
  return 42;
}
// Gives the smaller of n and what is left, and 0 at or past the end. With "hello world" at
// position 6 and n = 8, 5 of the 11 bytes are left, so 5 are copied.
uint32_t FakeRead(int fd, void* b, uint32_t n, void* u) {
  auto* f = static_cast<FakeFile*>(u);
  if (fd != 42) return 0;
  int64_t left = int64_t(f->data.size()) - f->pos;
  uint32_t k = left < 0 ? 0 : uint32_t(std::min<int64_t>(left, n));
  std::memcpy(b, f->data.data() + f->pos, k);
  f->pos += k;
  return k;
}
// Origin 0 counts from the start, 1 from the current position, anything else from the end of the
// data.
int64_t FakeSeek(int, int64_t off, int origin, void* u) {
  auto* f = static_cast<FakeFile*>(u);
  f->pos = origin == 0 ? off : origin == 1 ? f->pos + off : int64_t(f->data.size()) + off;
  return f->pos;
}
int FakeClose(int, void* u) {
  ++static_cast<FakeFile*>(u)->closes;
  return 0;
}

// The write callback is left null on purpose, so one record covers both routed calls and the
// kernel's own operation.
TEST(KernelIo, RedirectionRoutesOperationsAndSwitchesOff) {
  FakeFile fake;
  fake.data = "hello world";
  ASSERT_EQ(QzK_RedirectIO(FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &fake), 1);
  QZK_REDIRECTIO cur{};
  QzK_GetRedirectIO(&cur);
  EXPECT_EQ(cur.pfnOpen, &FakeOpen);
  EXPECT_EQ(cur.pfnWrite, nullptr);
  EXPECT_EQ(cur.pUser, &fake);

  int fd = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
  EXPECT_EQ(fd, 42);
  EXPECT_EQ(fake.lastName, "DUMMY");
  EXPECT_EQ(QzK_Seek(fd, 6, QZK_SEEK_SET), 6);
  char buf[8] = {};
  EXPECT_EQ(QzK_Read(fd, buf, 8), 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(QzK_Close(fd), 0);
  EXPECT_EQ(fake.closes, 1);

  // A null callback in the record is the kernel's own operation on the descriptor.
  TempFile f;
  // Opened with the system call, since QzK_Open would still be routed to the fake and answer 42.
  int real = ::open(f.path().c_str(), O_RDWR);
  ASSERT_GE(real, 0);
  EXPECT_EQ(QzK_Write(real, "abc", 3), 3u);
  ::close(real);
  EXPECT_EQ(f.Read(), (Bytes{'a', 'b', 'c'}));

  // A user pointer alone does not keep a redirection alive, and it is not reported back either.
  QzK_RedirectIO(nullptr, nullptr, nullptr, nullptr, nullptr, &fake);  // all null: off
  QzK_GetRedirectIO(&cur);
  EXPECT_EQ(cur.pfnOpen, nullptr);
  EXPECT_EQ(cur.pUser, nullptr);
  fd = QzK_Open(f.path().c_str(), QZK_O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, 42);
  // Still the one open from before: the last one reached the real file.
  EXPECT_EQ(fake.opens, 1);
  QzK_Close(fd);
}

// Shows the nesting pattern: get the current record, install another, then set the saved one back.
TEST(KernelIo, SetRedirectRestoresASavedRecordAndNullSwitchesOff) {
  FakeFile a, b;
  a.data = "AAAA";
  b.data = "BBBB";
  QzK_RedirectIO(FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &a);
  QZK_REDIRECTIO saved{};
  QzK_GetRedirectIO(&saved);
  QzK_RedirectIO(FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &b);
  char c = 0;
  // No open is needed, as FakeRead checks only the descriptor number; the letter tells which
  // FakeFile served it.
  QzK_Read(42, &c, 1);
  EXPECT_EQ(c, 'B');
  QzK_SetRedirectIO(&saved);
  QzK_Read(42, &c, 1);
  EXPECT_EQ(c, 'A');
  QzK_SetRedirectIO(nullptr);
  QZK_REDIRECTIO cur{};
  // Filled beforehand, so the null expected below proves that the call overwrites the whole
  // record.
  cur.pUser = &a;
  QzK_GetRedirectIO(&cur);
  EXPECT_EQ(cur.pfnRead, nullptr);
  EXPECT_EQ(cur.pUser, nullptr);
}

TEST(KernelIo, RedirectionIsPerThread) {
  FakeFile mine;
  mine.data = "mine";
  QzK_RedirectIO(FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &mine);
  TempFile f;
  f.Write({'r', 'e', 'a', 'l'});
  std::string otherRead;
  QZK_REDIRECTIO otherSees{};
  // Results leave the thread through captured variables, which are checked only after join.
  std::thread([&] {
    QzK_GetRedirectIO(&otherSees);
    int fd = QzK_Open(f.path().c_str(), QZK_O_RDONLY, 0);
    char buf[4];
    if (fd >= 0 && QzK_Read(fd, buf, 4) == 4) otherRead.assign(buf, 4);
    QzK_Close(fd);
    // Its own redirection does not reach the first thread.
    FakeFile theirs;
    QzK_RedirectIO(FakeOpen, FakeRead, nullptr, nullptr, nullptr, &theirs);
  }).join();
  EXPECT_EQ(otherSees.pfnOpen, nullptr);
  EXPECT_EQ(otherRead, "real");
  QZK_REDIRECTIO cur{};
  QzK_GetRedirectIO(&cur);
  EXPECT_EQ(cur.pUser, &mine);
  char buf[4];
  EXPECT_EQ(QzK_Read(42, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "mine");
  QzK_SetRedirectIO(nullptr);
}

// The Via forms take the record as an argument instead of looking up the thread's own.
TEST(KernelIo, ViaFormsUseTheRecordGivenOrTheKernel) {
  FakeFile fake;
  fake.data = "via";
  QZK_REDIRECTIO rec{FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &fake};
  EXPECT_EQ(QzK_OpenVia(&rec, "DUMMY", 0, 0), 42);
  char buf[3];
  EXPECT_EQ(QzK_ReadVia(&rec, 42, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "via");
  EXPECT_EQ(QzK_SeekVia(&rec, 42, 1, QZK_SEEK_SET), 1);
  EXPECT_EQ(QzK_CloseVia(&rec, 42), 0);

  // Null record and null callbacks: the kernel's own operations, even while this
  // thread has a redirection installed.
  QzK_SetRedirectIO(&rec);
  TempFile f;
  int fd = QzK_OpenVia(nullptr, f.path().c_str(), QZK_O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, 42);
  // The record's write callback is null, so the bytes go to the real descriptor and leave its
  // offset at 3.
  EXPECT_EQ(QzK_WriteVia(&rec, fd, "xyz", 3), 3u);
  EXPECT_EQ(QzK_SeekVia(nullptr, fd, 0, QZK_SEEK_SET), 0);
  EXPECT_EQ(QzK_ReadVia(nullptr, fd, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  EXPECT_EQ(QzK_CloseVia(nullptr, fd), 0);
  QzK_SetRedirectIO(nullptr);
  EXPECT_EQ(fake.opens, 1);
}

TEST(KernelIo, SysFilesAreTrackedAndReadAtOffsetsPastRedirection) {
  TempFile f;
  Bytes data(100);
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(i);
  f.Write(data);
  QZK_STATS before{};
  // Counters are compared with this snapshot, so trackings live before the test do not matter.
  QzK_GetStats(&before);
  FakeFile fake;
  QzK_RedirectIO(FakeOpen, FakeRead, nullptr, FakeSeek, FakeClose, &fake);
  int fd = QzK_SysOpenRead(f.path().c_str(), __LINE__, __FILE__);
  // Cleared before the assertion, which would otherwise leave the test with the record still
  // pointing at fake.
  QzK_SetRedirectIO(nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fake.opens, 0);
  QZK_STATS mid{};
  QzK_GetStats(&mid);
  EXPECT_EQ(mid.liveTracked[QZK_TRACK_SYSFILE] - before.liveTracked[QZK_TRACK_SYSFILE], 1);

  uint8_t buf[20];
  // Each byte equals its own offset, so 20 bytes asked at 90 of 100 give 10, valued 90 to 99.
  EXPECT_EQ(QzK_SysReadAt(fd, 90, buf, 20), 10);
  EXPECT_EQ(buf[0], 90);
  EXPECT_EQ(buf[9], 99);
  EXPECT_EQ(QzK_SysReadAt(fd, 5, buf, 3), 3);
  EXPECT_EQ(buf[2], 7);
  // Past the end is an empty read, while an offset too large for a signed 64-bit value is an
  // error.
  EXPECT_EQ(QzK_SysReadAt(fd, 1000, buf, 3), 0);
  EXPECT_EQ(QzK_SysReadAt(fd, UINT64_MAX, buf, 3), -1);
  EXPECT_EQ(QzK_SysReadAt(-1, 0, buf, 3), -1);
  QzK_SysClose(fd, __LINE__, __FILE__);
  QzK_SysClose(fd, __LINE__, __FILE__);  // no longer open: not untracked twice
  QzK_SysClose(-1, __LINE__, __FILE__);
  QZK_STATS after{};
  QzK_GetStats(&after);
  // A second untracking by the repeated close would leave this count one too low.
  EXPECT_EQ(after.liveTracked[QZK_TRACK_SYSFILE], before.liveTracked[QZK_TRACK_SYSFILE]);
  EXPECT_EQ(QzK_SysOpenRead("/nonexistent-dir/none", __LINE__, __FILE__), -1);
}

}  // namespace
