// Openers and memory files: how operations open files, and memory blocks run as files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "qzjp2/qzjp2.h"
#include "stream/memfile.h"
#include "stream/openers.h"
#include "stream/stream.h"
#include "support.h"

using qzt::B;
using qzt::Bytes;
using qzt::TempFile;

namespace {

Bytes Valid(const qz::cBuffer& b) { return Bytes(b.data, b.data + b.length); }

// Copies a block the library handed out, then frees it through QzK_CallerFree. The caller's
// pointer is dead afterwards, so a block can be taken once only.
Bytes Take(unsigned char* block, unsigned long size) {
  Bytes b(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  return b;
}

// True when none of the five callbacks is set. The memory runs redirect file calls while their
// callback runs, so the tests ask this afterwards to see that the redirection is gone.
bool RedirectionOff() {
  QZK_REDIRECTIO r{};
  QzK_GetRedirectIO(&r);
  return !r.pfnOpen && !r.pfnRead && !r.pfnWrite && !r.pfnSeek && !r.pfnClose;
}

TEST(StreamOpeners, OutputEmptiesALongerFile) {
  TempFile tmp;
  // 100 old bytes against 4 new ones: if the file were not emptied, 96 old bytes would follow the
  // new ones in the final comparison.
  tmp.Write(Bytes(100, 0x77));
  qz::cWriterEngine w;
  ASSERT_EQ(1, qz::OpenOutput(w, tmp.c(), nullptr));
  EXPECT_EQ(0x100000u * 2, w.target->capacity);  // the hint, and as much again
  w.PutU32(0x01020304);
  ASSERT_EQ(1, w.Flush());
  w.Close();
  EXPECT_EQ((Bytes{1, 2, 3, 4}), tmp.Read());

  // The size hint is width * height * 6, and the buffer adds the same again, held between 64 KiB
  // and 16 MiB. 10 x 20 gives 1200 + 65536 = 66736; 2000 x 2000 gives 24000000 + 16777216 =
  // 40777216.
  BITMAPHANDLE bmp{};
  bmp.Width = 10;
  bmp.Height = 20;
  ASSERT_EQ(1, qz::OpenOutput(w, tmp.c(), &bmp));
  EXPECT_EQ(10u * 20 * 6 + 0x10000u, w.target->capacity);  // at least 64 KiB of room
  w.Close();
  bmp.Width = bmp.Height = 2000;
  ASSERT_EQ(1, qz::OpenOutput(w, tmp.c(), &bmp));
  EXPECT_EQ(2000u * 2000 * 6 + 0x1000000u, w.target->capacity);  // at most 16 MiB
  w.Close();
}

TEST(StreamOpeners, UpdateKeepsTheFileAndInputReadsIt) {
  TempFile tmp;
  tmp.Write(B().u32(0xAABBCCDD).u32(0x11223344));
  qz::cWriterEngine w;
  ASSERT_EQ(1, qz::OpenForUpdate(w, tmp.c(), 100));
  EXPECT_EQ(100u + 0x10000u, w.target->capacity);
  // Moves to the end so that the new byte is appended. The result 8 also shows that opening kept
  // both words already in the file.
  ASSERT_EQ(8, w.targetFile->Seek(0, QZK_SEEK_END));
  w.PutU8(0x55);
  ASSERT_EQ(1, w.Flush());
  w.Close();

  qz::cReaderEngine r;
  ASSERT_EQ(1, qz::OpenInput(r, tmp.c()));
  EXPECT_EQ(4096u, r.buffer->capacity);  // a tiny file gets the least buffer
  uint32_t count = 0;
  // A payload length of 0 takes everything up to the end of the file, here the 8 old bytes and the
  // added one.
  ASSERT_EQ(1, r.ReadPayload(0, &count));
  EXPECT_EQ(B().u32(0xAABBCCDD).u32(0x11223344).u8(0x55).bytes(), Valid(*r.buffer));
  r.Close();
  EXPECT_EQ(nullptr, r.buffer);
  EXPECT_EQ(nullptr, r.file);
}

// The input buffer is the file's size, between 4 KiB and 16 MiB: no payload of the file
// is larger.
TEST(StreamOpeners, InputBufferFollowsTheFileSize) {
  // Between the limits the size is used exactly, not rounded: 4097 stays 4097. An empty file still
  // gets 4096, and 0x1400000 (20 MiB) is cut to 16 MiB.
  const struct {
    uint64_t fileSize;
    uint32_t capacity;
  } cases[] = {{0, 4096}, {4097, 4097}, {100000, 100000}, {0x1000000, 0x1000000}, {0x1400000, 0x1000000}};
  for (const auto& c : cases) {
    TempFile tmp;
    tmp.Write({});
    ASSERT_EQ(0, truncate(tmp.c(), off_t(c.fileSize)));  // sparse: no bytes written
    qz::cReaderEngine r;
    ASSERT_EQ(1, qz::OpenInput(r, tmp.c())) << c.fileSize;
    EXPECT_EQ(c.capacity, r.buffer->capacity) << c.fileSize;
    r.Close();
  }
}

TEST(StreamOpeners, OpenFailuresLeaveTheEnginesClosed) {
  const char* missing = "/nonexistent-dir/qzjp2/file.jp2";
  qz::cReaderEngine r;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::OpenInput(r, missing));
  EXPECT_EQ(nullptr, r.buffer);
  EXPECT_EQ(nullptr, r.embeddedBuffer.data);
  qz::cWriterEngine w;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::OpenOutput(w, missing, nullptr));
  EXPECT_EQ(nullptr, w.embeddedBuffer.data);
  EXPECT_FALSE(w.embeddedFile.IsOpen());
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::OpenForUpdate(w, missing, 0));
  TempFile scratch;
  // Here the directory exists and just the file is missing, unlike the path above. access confirms
  // that the failed call left no new file behind.
  const std::string absent = scratch.path() + ".absent";  // OpenForUpdate does not create
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::OpenForUpdate(w, absent.c_str(), 0));
  EXPECT_NE(0, access(absent.c_str(), F_OK));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::OpenInput(r, nullptr));
}

TEST(StreamOpeners, LongPathsOpen) {
  TempFile base;
  std::string dir = base.path() + ".d";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // Each single name stays under the usual limit of 255 bytes, so that only the length of the
  // whole path is put to the test.
  std::string sub = dir + "/" + std::string(200, 'a');
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  std::string path = sub + "/" + std::string(100, 'b') + "-\xC3\xA9.jp2";  // UTF-8 name
  ASSERT_GT(path.size(), 259u);
  qz::cWriterEngine w;
  ASSERT_EQ(1, qz::OpenOutput(w, path.c_str(), nullptr));
  w.PutU16(0xBEEF);
  ASSERT_EQ(1, w.Flush());
  w.Close();
  qz::cReaderEngine r;
  ASSERT_EQ(1, qz::OpenInput(r, path.c_str()));
  uint32_t count = 0;
  ASSERT_EQ(1, r.ReadPayload(2, &count));
  EXPECT_EQ((Bytes{0xBE, 0xEF}), Valid(*r.buffer));
  r.Close();
  std::remove(path.c_str());
  rmdir(sub.c_str());
  rmdir(dir.c_str());
}

TEST(StreamMemfile, InputIsReadInPlace) {
  // A whole box: the length 12 counts its 8 header bytes, which leaves 4 of payload. After it the
  // block is used up, so the second header read must report that there is none.
  const Bytes data = B().u32(12).fourcc("test").u32(0xCAFEF00D);
  int status = qz::RunOnMemoryInput(data.data(), data.size(), [&] {
    qz::cReaderEngine r;
    int s = qz::OpenInput(r, "DUMMY");
    if (s != 1) return s;
    uint32_t lbox, tbox, payload;
    uint64_t xlbox;
    EXPECT_EQ(1, r.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(4u, payload);
    uint32_t count = 0;
    EXPECT_EQ(1, r.ReadPayload(payload, &count));
    uint32_t v = 0;
    EXPECT_TRUE(r.ReadU32(&v));
    EXPECT_EQ(0xCAFEF00Du, v);
    EXPECT_EQ(QZ_ERR_NO_BOX_HEADER, r.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    // The caller's block is read, never written.
    EXPECT_EQ(0u, r.file->Write("xx", 2));
    r.Close();
    return 42;
  });
  EXPECT_EQ(42, status);
  EXPECT_EQ(B().u32(12).fourcc("test").u32(0xCAFEF00D).bytes(), data);
  EXPECT_TRUE(RedirectionOff());

  // An empty block is an empty file.
  status = qz::RunOnMemoryInput(nullptr, 0, [] {
    int fd = QzK_Open("DUMMY", QZK_O_RDONLY, 0);
    EXPECT_EQ(5, fd);
    uint8_t b[4];
    EXPECT_EQ(0u, QzK_Read(fd, b, 4));
    EXPECT_EQ(0, QzK_Seek(fd, 0, QZK_SEEK_END));
    // QzK_Close gives 1 on success, and that becomes the status of the run. Null data is accepted
    // here because the size is 0; with size 3 below it is a bad parameter.
    return QzK_Close(fd);
  });
  EXPECT_EQ(1, status);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, qz::RunOnMemoryInput(nullptr, 3, [] { return 1; }));
}

TEST(StreamMemfile, OutputSeeksAndGrowsLikeAFile) {
  // Junk in both, so that the checks show the run sets them itself; it must not read or free the
  // old pointer.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  unsigned long size = 99;
  int status = qz::RunOnMemoryOutput(&out, &size, [] {
    int fd = QzK_Open("DUMMY", QZK_O_RDWR | QZK_O_CREAT, 0);
    EXPECT_EQ(6u, QzK_Write(fd, "abcdef", 6));
    EXPECT_EQ(6, QzK_Seek(fd, 100, QZK_SEEK_END));  // never past the end
    EXPECT_EQ(4, QzK_Seek(fd, -2, QZK_SEEK_END));
    EXPECT_EQ(-1, QzK_Seek(fd, -5, QZK_SEEK_CUR));  // before the start: refused
    EXPECT_EQ(4, QzK_Seek(fd, 0, QZK_SEEK_CUR));
    EXPECT_EQ(4, QzK_Seek(fd, 7, 9));                // unknown origin: unchanged
    // 4 + INT64_MAX does not fit in a signed 64-bit value. The seek is refused and the position
    // stays 4, as the query after the next line shows.
    EXPECT_EQ(-1, QzK_Seek(fd, INT64_MAX, QZK_SEEK_CUR));  // far past 4 GiB
    EXPECT_EQ(-1, QzK_Seek(fd, INT64_MIN, QZK_SEEK_CUR));
    EXPECT_EQ(4, QzK_Seek(fd, 0, QZK_SEEK_CUR));
    EXPECT_EQ(4u, QzK_Write(fd, "WXYZ", 4));         // overwrites two, extends by two
    // Unlike the seek from the end, which stopped at the size, this one may go beyond it. The size
    // stays 8 until the write at 12, which makes it 14 and leaves bytes 8 to 11 as zeros.
    EXPECT_EQ(12, QzK_Seek(fd, 12, QZK_SEEK_SET));   // past the end
    uint8_t b[4];
    EXPECT_EQ(0u, QzK_Read(fd, b, 4));
    EXPECT_EQ(2u, QzK_Write(fd, "!!", 2));           // the gap reads as zeros
    EXPECT_EQ(0, QzK_Seek(fd, 0, QZK_SEEK_SET));
    EXPECT_EQ(4u, QzK_Read(fd, b, 4));
    EXPECT_EQ(0, std::memcmp(b, "abcd", 4));
    QzK_Close(fd);
    return QZ_ERR_WRITE_FAILED;  // the block comes back whatever the status
  });
  EXPECT_EQ(QZ_ERR_WRITE_FAILED, status);
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(14u, size);
  EXPECT_EQ(B().str("abcdWXYZ").u16(0).u16(0).str("!!").bytes(), Take(out, size));
  EXPECT_TRUE(RedirectionOff());

  // Nothing written: nothing handed back.
  EXPECT_EQ(1, qz::RunOnMemoryOutput(&out, &size, [] { return 1; }));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, size);
}

TEST(StreamMemfile, AppendWorksOnACopyOfTheInput) {
  const Bytes in = B().u32(0x10203040);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int status = qz::RunOnMemoryAppend(in.data(), in.size(), &out, &size, [] {
    qz::cWriterEngine w;
    int s = qz::OpenForUpdate(w, "DUMMY", 4);
    if (s != 1) return s;
    EXPECT_EQ(4, w.targetFile->Seek(0, QZK_SEEK_END));
    w.PutU16(0x5060);
    s = w.Flush();
    w.Close();
    return s;
  });
  EXPECT_EQ(1, status);
  EXPECT_EQ(B().u32(0x10203040).u16(0x5060).bytes(), Take(out, size));
  EXPECT_EQ(B().u32(0x10203040).bytes(), in);

  // Makes an allocation fail before the callback is reached: the run reports it, skips the
  // callback and sets out to null, which until then held the address Take freed. Switched off
  // right after the call so that later allocations succeed.
  QzK_FailAllocationAfter(1);
  bool ran = false;
  status = qz::RunOnMemoryAppend(in.data(), in.size(), &out, &size, [&] {
    ran = true;
    return 1;
  });
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, status);
  EXPECT_FALSE(ran);
  EXPECT_EQ(nullptr, out);
  EXPECT_TRUE(RedirectionOff());
}

TEST(StreamMemfile, RunsNestAndRestoreTheOuterRedirection) {
  const Bytes inner = {9, 8, 7};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int status = qz::RunOnMemoryOutput(&out, &size, [&] {
    int fd = QzK_Open("DUMMY", QZK_O_RDWR, 0);
    QzK_Write(fd, "ab", 2);
    uint8_t got[3] = {};
    // The inner run redirects the same calls to its own block. Unless it puts the outer
    // redirection back, the write of "cd" cannot reach the outer block and "abcd" does not come
    // out.
    int s = qz::RunOnMemoryInput(inner.data(), inner.size(), [&] {
      return QzK_Read(QzK_Open("DUMMY", 0, 0), got, 3) == 3 ? 1 : -7;
    });
    EXPECT_EQ(1, s);
    EXPECT_EQ(inner, Bytes(got, got + 3));
    QzK_Write(fd, "cd", 2);  // the outer file again
    return 1;
  });
  EXPECT_EQ(1, status);
  EXPECT_EQ(B().str("abcd").bytes(), Take(out, size));
  EXPECT_TRUE(RedirectionOff());
}

TEST(StreamMemfile, ThreadsSeeOnlyTheirOwnBlocks) {
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  auto worker = [&](uint8_t tag) {
    const Bytes mine(4096, tag);
    ready.fetch_add(1);
    // Waits until both threads have started, so that their runs overlap; one after the other they
    // would prove nothing.
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 200; ++i) {
      int s = qz::RunOnMemoryInput(mine.data(), mine.size(), [&] {
        qz::cReaderEngine r;
        int st = qz::OpenInput(r, "DUMMY");
        uint32_t count = 0;
        if (st == 1) st = r.ReadPayload(0, &count);
        // -7 marks wrong contents. Each block is filled with its thread's own tag, so bytes from
        // the other thread's block would show.
        if (st == 1 && (count != mine.size() || Valid(*r.buffer) != mine)) st = -7;
        r.Close();
        return st;
      });
      if (s != 1) mismatches.fetch_add(1);
    }
  };
  std::thread a(worker, uint8_t(0x11)), b(worker, uint8_t(0x22));
  a.join();
  b.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
