// Read-ahead on input files: reads, seeks, positions and sizes as the descriptor alone would
// give them, and walks of many boxes described as before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jp2/filewalk.h"
#include "jp2read_support.h"
#include "qzjp2/qzjp2.h"
#include "stream/openers.h"
#include "stream/stream.h"
#include "support.h"

using qzt::B;
using qzt::Bytes;
using qzt::TempFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QZT_SANITIZED 1
#endif
#endif
#ifndef QZT_SANITIZED
#define QZT_SANITIZED 0
#endif

namespace {

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + (i >> 9));
  return b;
}

// A plain file and a file read ahead, on the same bytes, run through the same long
// sequence of reads (small, at the block size, past it, large), seeks of every origin
// (inside, at and past the end, before the start), positions and sizes: every answer and
// every byte read must agree.
TEST(StreamReadAhead, AgreesWithThePlainFileOnEveryOperation) {
  const Bytes content = Pattern(300000);
  TempFile tmp;
  tmp.Write(content);
  qz::cFile plain, ahead;
  ASSERT_EQ(1, plain.Open(tmp.c(), QZK_O_RDONLY, 0));
  ASSERT_EQ(1, ahead.Open(tmp.c(), QZK_O_RDONLY, 0));
  ASSERT_EQ(1, ahead.EnableReadAhead());
  const uint32_t sizes[] = {1, 3, 8, 16, 100, 4095, 4096, 4097, 65536, 70001, 200000};
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  std::vector<uint8_t> a(200000), b(200000);
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t op = next() % 10;
    if (op < 6) {
      const uint32_t n = sizes[next() % (sizeof sizes / sizeof *sizes)];
      const uint32_t ga = plain.Read(a.data(), n), gb = ahead.Read(b.data(), n);
      ASSERT_EQ(ga, gb);
      ASSERT_EQ(0, std::memcmp(a.data(), b.data(), ga));
    } else if (op < 9) {
      const int origin = int(next() % 3);
      int64_t offset = int64_t(next() % 320000);
      if (origin != QZK_SEEK_SET) offset -= 160000;
      ASSERT_EQ(plain.Seek(offset, origin), ahead.Seek(offset, origin));
    } else {
      ASSERT_EQ(plain.Tell(), ahead.Tell());
      ASSERT_EQ(plain.Size(), ahead.Size());
    }
    ASSERT_EQ(plain.Tell(), ahead.Tell());
  }
}

// The position belongs to the file object: a codestream window moves the descriptor as it
// reads, and the reads after it go on from where the object was.
TEST(StreamReadAhead, DescriptorMovedBehindTheFileDoesNotMoveItsPosition) {
  const Bytes content = Pattern(100000);
  TempFile tmp;
  tmp.Write(content);
  qz::cReaderEngine r;
  ASSERT_EQ(1, qz::OpenInput(r, tmp.c()));
  uint8_t out[16];
  ASSERT_EQ(90000, r.file->Seek(90000, QZK_SEEK_SET));
  ASSERT_EQ(16u, r.file->Read(out, 16));
  ASSERT_EQ(0, QzK_Seek(r.file->descriptor, 0, QZK_SEEK_SET));
  uint8_t skip[3];
  ASSERT_EQ(3u, QzK_Read(r.file->descriptor, skip, 3));
  EXPECT_EQ(90016, r.file->Tell());
  ASSERT_EQ(16u, r.file->Read(out, 16));  // from the block
  EXPECT_EQ(0, std::memcmp(out, content.data() + 90016, 16));
  ASSERT_EQ(1, r.ReadAt(5000, 91000, nullptr));  // past the block: from the descriptor
  EXPECT_EQ(0, std::memcmp(r.buffer->data, content.data() + 91000, 5000));
  EXPECT_EQ(90032, r.file->Tell());
  uint32_t count = 0;
  ASSERT_EQ(1, r.ReadPayload(8000, &count));
  EXPECT_EQ(0, std::memcmp(r.buffer->data, content.data() + 90032, 8000));
  r.Close();
}

// The reader's buffer keeps its pages between opens, cleared as far as its fills wrote:
// after fills of every kind (a header, a payload, a read at an offset, the rest of the
// file) a new block of the buffer's size is zero throughout. The file is large enough for
// its buffer to be a mapping of its own (a small file's comes from the heap).
TEST(StreamReadAhead, ReaderBufferClosedAfterFillsComesBackZeroed) {
  const Bytes content = Pattern(1500000);
  TempFile tmp;
  tmp.Write(content);
  qz::cReaderEngine r;
  ASSERT_EQ(1, qz::OpenInput(r, tmp.c()));
  const uint32_t size = r.buffer->capacity;
  uint32_t lbox = 0, tbox = 0, count = 0;
  uint64_t xlbox = 0;
  ASSERT_EQ(1, r.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, nullptr));
  ASSERT_EQ(1, r.ReadPayload(5000, &count));
  ASSERT_EQ(1, r.ReadAt(70000, 200000, &count));
  ASSERT_EQ(int64_t(1), r.file->Seek(1, QZK_SEEK_SET));
  EXPECT_EQ(1499999u, r.FillToEnd());
  EXPECT_EQ(0, std::memcmp(r.buffer->data, content.data() + 1, 1499999));
  const void* block = r.buffer->data;
  r.Close();
  auto* again = static_cast<uint8_t*>(QzK_Alloc(1, size, __LINE__, __FILE__));
  ASSERT_NE(again, nullptr);
#if !QZT_SANITIZED
  // The thread's spare block, not a fresh one from the system: otherwise the zeros below
  // would show nothing about the clearing.
  EXPECT_EQ(block, static_cast<const void*>(again));
#else
  (void)block;  // sanitizer builds give every block from the heap
#endif
  for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(again[i], 0) << i;
  QzK_Free(again, __LINE__, __FILE__);
}

// A walk whose visitor reads elsewhere in the file at every box - moving the read-ahead
// block away from the headers - still finds every box where it is.
TEST(StreamReadAhead, WalkSurvivesReadsElsewhereBetweenItsSteps) {
  B file;
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 3000; ++i) {
    offsets.push_back(file.bytes().size());
    file.box("free", Bytes(size_t(i % 13), uint8_t(i)));
  }
  const uint64_t far = file.bytes().size();
  file.box("free", Bytes(200000, 7));
  TempFile tmp;
  tmp.Write(file);
  qz::cReaderEngine r;
  ASSERT_EQ(1, qz::OpenInput(r, tmp.c()));
  std::vector<uint64_t> found;
  uint8_t bytes[16];
  const int status = qz::VisitTopLevel(r, [&](qz::cTopLevelWalk&, const qz::sTopBox& box) {
    found.push_back(box.boxOffset);
    const uint64_t elsewhere = found.size() % 2 ? far + 100000 + found.size() : 0;
    return qz::ReadFileAt(*r.file, elsewhere, bytes, sizeof bytes) == sizeof bytes ? 1 : -1;
  });
  EXPECT_EQ(status, 1);
  offsets.push_back(far);
  EXPECT_EQ(found, offsets);
  r.Close();
}

// A file of more box headers than one block holds, with long headers across the block
// ends: the description finds every XML box where it is.
TEST(StreamReadAhead, DescriptionOfManyBoxesFindsEachWhereItIs) {
  B file;
  file.raw(jp2t::Head("jp2 ", {"jp2 "})).raw(jp2t::Jp2hFor(16, 16, 1, 8));
  std::vector<jp2t::Loc> expected;
  for (int i = 0; i < 12000; ++i) {
    const uint32_t at = uint32_t(file.bytes().size());
    const std::string text = "<x n=\"" + std::to_string(i) + "\"/>";
    if (i % 7 == 3) {  // extended length
      file.u32(1).fourcc("xml ").u64(16 + text.size()).str(text);
      expected.push_back({at, uint32_t(16 + text.size()), at + 16, uint32_t(text.size())});
    } else {
      file.raw(jp2t::Xml(text));
      expected.push_back({at, uint32_t(8 + text.size()), at + 8, uint32_t(text.size())});
    }
    if (i % 1000 == 999) file.box("free", Bytes(300000 + i, 0));  // a jump past the block
  }
  TempFile tmp(".jp2");
  tmp.Write(file);
  jp2t::Handle h;
  QZ_JP2_FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.uStructSize = sizeof info;
  ASSERT_EQ(1, Qz_Jp2GetFileInfo(h, tmp.c(), &info));
  EXPECT_EQ(expected, jp2t::Entries(info.Xml));
  EXPECT_EQ(1, Qz_Jp2FreeFileInfo(h, &info));
}

}  // namespace
