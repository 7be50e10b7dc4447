// Buffers, the reader's memory and file operations, box headers, the writer's box bracket.
#include <gtest/gtest.h>

#include <cstring>

#include "box/box.h"
#include "qzjp2/qzjp2.h"
#include "stream/stream.h"
#include "support.h"

using qzt::B;
using qzt::Bytes;
using qzt::TempFile;

namespace {

// The room a buffer adds beyond the bytes it needs when it grows: a four-byte patch at offset 6
// ends up with a capacity of 6 + 4 + 16777216.
constexpr uint32_t k16M = 0x1000000;

// A reader whose embedded file is a scratch file holding `content`.
struct FileReader {
  // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
  // used in a constructor; after a failed open the test carries on with a reader that has no file.
  explicit FileReader(const Bytes& content) {
    tmp.Write(content);
    EXPECT_EQ(1, reader.embeddedFile.Open(tmp.path().c_str(), QZK_O_RDONLY, 0));
  }
  // Declared before the reader, so it is destroyed after it and the scratch file outlasts the
  // reader that has it open.
  TempFile tmp;
  qz::cReaderEngine reader;
};

// The step 7 shares no factor with 256, so values repeat only every 256 bytes (1, 8, 15, ...) and
// a read from a slightly wrong offset shows up in the comparison.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

// Copies up to length, not capacity, so the spare room never enters a comparison.
Bytes Valid(const qz::cBuffer& b) { return Bytes(b.data, b.data + b.length); }

// The first append needs 10 bytes and gets 10 + 16777216 = 16777226; the next three fit in that
// room, so the capacity must not move.
TEST(StreamBuffer, AppendGrowsBySixteenMiBMargin) {
  qz::cBuffer b;
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(1, b.Append(ten, 10));
  EXPECT_EQ(16777226u, b.capacity);
  EXPECT_EQ(10u, b.length);
  EXPECT_EQ(10u, b.position);
  ASSERT_EQ(1, b.Append(ten, 3));
  EXPECT_EQ(16777226u, b.capacity);  // room left: no growth
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3}), Valid(b));
  // Every append, an empty one too, leaves the position at the end of the valid bytes.
  b.position = 2;
  ASSERT_EQ(1, b.Append(ten, 0));
  EXPECT_EQ(13u, b.length);
  EXPECT_EQ(13u, b.position);
}

TEST(StreamBuffer, OverwriteBoundsAndGrowth) {
  const uint8_t four[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  {
    qz::cBuffer b;
    ASSERT_EQ(1, b.Allocate(8));
    // An offset equal to the capacity is already outside the block: the patch is refused and
    // capacity, length and contents stay as they were.
    EXPECT_EQ(QZ_ERR_BAD_HANDLE, b.Overwrite(8, four));
    EXPECT_EQ(8u, b.capacity);
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(Bytes(8, 0), Bytes(b.data, b.data + 8));
  }
  {
    qz::cBuffer b;
    ASSERT_EQ(1, b.Allocate(8));
    // Offset 6 lies inside the 8 bytes but the patch ends at 10, so the block grows. The length
    // jumps from 0 to 10, and bytes 0 to 5, which nobody wrote, must read as zero.
    ASSERT_EQ(1, b.Overwrite(6, four));
    EXPECT_EQ(6u + 4 + k16M, b.capacity);
    EXPECT_EQ(10u, b.length);
    EXPECT_EQ(10u, b.position);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}), Valid(b));
  }
  {
    // A patch past the valid bytes of a reused block does not expose what it held.
    qz::cBuffer b;
    const Bytes old(12, 0xEE);
    ASSERT_EQ(1, b.Append(old.data(), 12));
    // Shortening by hand leaves 0xEE in bytes 2 to 11. The patch at 6 makes bytes 2 to 5 valid
    // again, so they have to be cleared, while 0 and 1 keep their old value.
    b.length = b.position = 2;
    ASSERT_EQ(1, b.Overwrite(6, four));
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}), Valid(b));
  }
}

TEST(StreamBuffer, OverwriteThatWouldCrossFourGiBIsRefused) {
  // A block of the largest capacity a buffer can have (only the fields say so: the four
  // bytes must be refused before anything is touched).
  qz::cBuffer b;
  ASSERT_EQ(1, b.Allocate(16));
  const uint32_t real = b.capacity;
  b.capacity = 0xFFFFFFFFu;
  b.length = 16;
  const uint8_t four[4] = {1, 2, 3, 4};
  // The patch would end at 0xFFFFFFFE + 4 = 0x100000002, which in 32 bits wraps to 2 and would
  // pass a plain comparison with the capacity.
  const int status = b.Overwrite(0xFFFFFFFEu, four);
  const uint32_t length = b.length;
  // The true capacity goes back before any check can leave the test, so the buffer is not
  // destroyed with a size its block does not have.
  b.capacity = real;
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, status);
  EXPECT_EQ(16u, length);
  EXPECT_EQ(Bytes(16, 0), Valid(b));
}

TEST(StreamReader, IntegerFieldsAreBigEndianAndBoundedByValidLength) {
  qz::cBuffer held;
  const Bytes bytes = B().u8(0x12).u16(0x3456).u32(0x789ABCDE).u64(0x0102030405060708ull);
  ASSERT_EQ(1, held.Append(bytes.data(), uint32_t(bytes.size())));
  // Append leaves the position at the end of the valid bytes; without the rewind the first read
  // would find nothing.
  held.position = 0;
  qz::cReaderEngine r;
  r.AttachBuffer(&held);
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  ASSERT_TRUE(r.ReadU8(&a));
  ASSERT_TRUE(r.ReadU16(&b));
  ASSERT_TRUE(r.ReadU32(&c));
  ASSERT_TRUE(r.ReadU64(&d));
  EXPECT_EQ(0x12, a);
  EXPECT_EQ(0x3456, b);
  EXPECT_EQ(0x789ABCDEu, c);
  EXPECT_EQ(0x0102030405060708ull, d);
  // The block has 16 MiB of room past the valid bytes; none of it is readable.
  EXPECT_FALSE(r.ReadU8(&a));
  EXPECT_EQ(0x12, a);
  // Three of the 15 bytes remain. A four-byte integer is refused whole: the variable keeps its
  // value and the position does not move.
  r.SetPosition(12);
  EXPECT_EQ(12u, r.Position());
  EXPECT_FALSE(r.ReadU32(&c));
  EXPECT_EQ(0x789ABCDEu, c);
  EXPECT_EQ(12u, r.Position());
  uint8_t out[8];
  // ReadBytes is all or nothing too: asking for 4 of the 3 remaining bytes yields 0 and consumes
  // none, so the next call still gets all three.
  EXPECT_EQ(0u, r.ReadBytes(out, 4));
  EXPECT_EQ(3u, r.ReadBytes(out, 3));
  EXPECT_EQ((Bytes{6, 7, 8}), Bytes(out, out + 3));
  // A position past the valid bytes is clamped to their end, here 15.
  r.SetPosition(1000);
  EXPECT_EQ(15u, r.Position());
  EXPECT_FALSE(r.Skip(1));
  r.SetPosition(0);
  EXPECT_TRUE(r.Skip(15));
}

TEST(StreamReader, StaleBytesOfAnEarlierFillAreNotParsed) {
  // First fill: a full 16-byte header with XLBox; second fill: only the 8-byte
  // start of another one. The block still holds the first XLBox after the refill.
  FileReader f(B().u32(1).fourcc("jp2c").u64(116).u32(1).fourcc("jp2c"));
  // The file holds 24 bytes: the first fill takes 16 and leaves 8 for the second, which asks for
  // 16 again.
  qz::cReaderEngine& r = f.reader;
  uint32_t lbox, tbox, payload;
  uint64_t xlbox;
  ASSERT_EQ(16u, r.Fill(16));
  ASSERT_EQ(1, r.ReadBoxHeader(&lbox, &tbox, &xlbox, &payload));
  EXPECT_EQ(100u, payload);
  ASSERT_EQ(8u, r.Fill(16));
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadBoxHeader(&lbox, &tbox, &xlbox, &payload));
  EXPECT_EQ(1u, lbox);
  // Zero and not 116: the output is cleared instead of keeping the length found in the first
  // header.
  EXPECT_EQ(0u, xlbox);
  EXPECT_EQ(8u, r.Position());
  uint8_t out[16];
  r.SetPosition(0);
  EXPECT_EQ(0u, r.ReadBytes(out, 16));
  EXPECT_FALSE(r.Skip(9));
}

// The payload is the box length less its header: 20 - 8 = 12, or 116 - 16 = 100 with XLBox.
// Lengths 2 to 7, and an XLBox below 16, still answer 1 with a payload of 0, so a caller must look
// at lbox and xlbox to tell them from an empty box. 0x100000015 - 16 keeps only its low 32 bits,
// 5.
TEST(StreamReader, BoxHeaderFromMemory) {
  struct Case {
    const char* name;
    Bytes bytes;
    int status;
    uint32_t lbox;
    uint64_t xlbox;
    uint32_t payload;
    uint32_t position;
  };
  const uint32_t kT = qz::FourCC("test");
  const Case cases[] = {
      {"lbox 0 runs to the end", B().u32(0).fourcc("test"), 1, 0, 0, 0, 8},
      {"lbox 8 is empty", B().u32(8).fourcc("test"), 1, 8, 0, 0, 8},
      {"lbox 20", B().u32(20).fourcc("test"), 1, 20, 0, 12, 8},
      {"lbox 2 invalid", B().u32(2).fourcc("test"), 1, 2, 0, 0, 8},
      {"lbox 5 invalid", B().u32(5).fourcc("test"), 1, 5, 0, 0, 8},
      {"lbox 7 invalid", B().u32(7).fourcc("test"), 1, 7, 0, 0, 8},
      {"xlbox 116", B().u32(1).fourcc("test").u64(116), 1, 1, 116, 100, 16},
      {"xlbox 10 below its header", B().u32(1).fourcc("test").u64(10), 1, 1, 10, 0, 16},
      {"xlbox beyond 32 bits", B().u32(1).fourcc("test").u64(0x100000015ull), 1, 1,
       0x100000015ull, 5, 16},
      {"3 bytes", B().u8(0).u8(0).u8(8), QZ_ERR_READ_FAILED, 0, 0, 0, 0},
      {"no type", B().u32(8).u16(0x7465), QZ_ERR_READ_FAILED, 8, 0, 0, 4},
      {"xlbox cut short", B().u32(1).fourcc("test").u32(0), QZ_ERR_READ_FAILED, 1, 0, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz::cBuffer held;
    ASSERT_EQ(1, held.Append(c.bytes.data(), uint32_t(c.bytes.size())));
    held.position = 0;
    qz::cReaderEngine r;
    r.AttachBuffer(&held);
    // Starting from 99 shows that the outputs are set on failure as well: with 3 bytes of input
    // lbox comes back as 0.
    uint32_t lbox = 99, tbox = 99, payload = 99;
    uint64_t xlbox = 99;
    EXPECT_EQ(c.status, r.ReadBoxHeader(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(c.lbox, lbox);
    EXPECT_EQ(c.xlbox, xlbox);
    EXPECT_EQ(c.payload, payload);
    EXPECT_EQ(c.position, r.Position());
    if (c.status == 1) {
      EXPECT_EQ(kT, tbox);
    }
  }
}

TEST(StreamReader, BoxHeaderFromSource) {
  uint32_t lbox, tbox, payload;
  uint64_t xlbox;
  {
    FileReader f(B().u32(1).fourcc("jp2c").u64(0x20).u32(0x0C).fourcc("next"));
    ASSERT_EQ(1, f.reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(qz::FourCC("jp2c"), tbox);
    EXPECT_EQ(0x20u, xlbox);
    EXPECT_EQ(0x10u, payload);
    // The second header is read from right behind the first one; the call does not skip the
    // payload of 0x10 bytes it has just reported.
    ASSERT_EQ(1, f.reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(qz::FourCC("next"), tbox);
    EXPECT_EQ(4u, payload);
    EXPECT_EQ(QZ_ERR_NO_BOX_HEADER, f.reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(0u, lbox);
  }
  {
    // Fewer than 8 bytes left gives the same answer as a clean end of file, whereas a file ending
    // inside XLBox is a failed read with lbox already set.
    FileReader f(B().u32(12).u16(0x6A70).u8(0x32));  // 7 bytes
    EXPECT_EQ(QZ_ERR_NO_BOX_HEADER, f.reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
  }
  {
    FileReader f(B().u32(1).fourcc("jp2c").u32(0));  // file ends inside XLBox
    EXPECT_EQ(QZ_ERR_READ_FAILED, f.reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload));
    EXPECT_EQ(1u, lbox);
  }
}

TEST(StreamReader, ReadPayload) {
  const Bytes content = Counting(40);
  FileReader f(content);
  qz::cReaderEngine& r = f.reader;
  uint32_t count = 99;
  ASSERT_EQ(1, r.ReadPayload(10, &count));
  EXPECT_EQ(10u, count);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 10), Valid(*r.buffer));
  EXPECT_EQ(0u, r.Position());
  ASSERT_EQ(1, r.ReadPayload(0, &count));  // the rest
  EXPECT_EQ(30u, count);
  EXPECT_EQ(Bytes(content.begin() + 10, content.end()), Valid(*r.buffer));
  EXPECT_EQ(1, r.ReadPayload(0, &count));  // at the end: success with nothing
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0u, r.buffer->length);
  // Four bytes remain of the 40, so the request for 10 fails, yet those four are counted and stay
  // in the buffer.
  ASSERT_EQ(36, r.file->Seek(36, QZK_SEEK_SET));
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadPayload(10, &count));  // short
  EXPECT_EQ(4u, count);
  EXPECT_EQ(4u, r.buffer->length);
}

TEST(StreamReader, ReadAtRestoresThePosition) {
  const Bytes content = Counting(40);
  FileReader f(content);
  qz::cReaderEngine& r = f.reader;
  ASSERT_EQ(5, r.file->Seek(5, QZK_SEEK_SET));
  uint32_t count = 99;
  ASSERT_EQ(1, r.ReadAt(8, 20, &count));
  EXPECT_EQ(8u, count);
  EXPECT_EQ(Bytes(content.begin() + 20, content.begin() + 28), Valid(*r.buffer));
  EXPECT_EQ(5, r.file->Tell());
  // The file position returns to 5 after a short read and after one wholly past the end, not just
  // on success.
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadAt(8, 36, &count));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(4u, r.buffer->length);
  EXPECT_EQ(5, r.file->Tell());
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadAt(8, 1000, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(5, r.file->Tell());
  // A size of 0 is refused here, while for ReadPayload it means the rest of the file.
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, r.ReadAt(0, 0, &count));

  uint8_t out[8] = {};
  EXPECT_EQ(6u, qz::ReadFileAt(*r.file, 34, out, 8));
  EXPECT_EQ(Bytes(content.begin() + 34, content.end()), Bytes(out, out + 6));
  EXPECT_EQ(5, r.file->Tell());
}

TEST(StreamReader, HugeClaimInASmallFileAllocatesOnlyWhatTheFileHolds) {
  FileReader f(Counting(1024));
  qz::cReaderEngine& r = f.reader;
  ASSERT_EQ(8, r.file->Seek(8, QZK_SEEK_SET));
  QZK_STATS before{}, after{};
  QzK_GetStats(&before);
  // The peak restarts after the snapshot, so the difference below measures these reads alone.
  QzK_ResetPeak();
  uint32_t count = 0;
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadPayload(0xFFFFFFF0u, &count));
  EXPECT_EQ(1016u, count);
  EXPECT_EQ(QZ_ERR_READ_FAILED, r.ReadAt(0xFFFFFFF0u, 100, &count));
  EXPECT_EQ(924u, count);
  // ReadPayload ran to the end of the file and ReadAt put the position back there, so Fill needs a
  // new start: 1024 - 8 = 1016 bytes.
  ASSERT_EQ(8, r.file->Seek(8, QZK_SEEK_SET));
  EXPECT_EQ(1016u, r.Fill(0xFFFFFFFFu));
  QzK_GetStats(&after);
  // The limit is far below 16 MiB, so the reads may not add the margin that appends do, let alone
  // allocate the claimed size.
  EXPECT_LT(after.peakBytes - before.liveBytes, 64 * 1024);
  EXPECT_LE(r.buffer->capacity, 1024u);
}

TEST(StreamWriter, NestedBoxesPatchTheirOwnLengths) {
  qz::cWriterEngine w;
  {
    // Writers built on another writer put their bytes into the same buffer, so everything lands in
    // w.embeddedBuffer in call order.
    qz::cWriterEngine outer(w, 0);
    ASSERT_EQ(1, outer.BeginBox(qz::FourCC("jp2h")));
    {
      qz::cWriterEngine ihdr(outer, 0);
      ihdr.BeginBox(qz::FourCC("ihdr"));
      ihdr.PutU32(0x11223344);
      ihdr.PutU16(0x5566);
      ihdr.PutU8(0x77);
      ihdr.PutU64(0x8899AABBCCDDEEFFull);
      ihdr.EndBox();
    }
    {
      qz::cWriterEngine empty(outer, 0);
      empty.BeginBox(qz::FourCC("free"));
      empty.EndBox();
    }
    outer.EndBox();
    // A second EndBox after more bytes leaves the length alone.
    outer.PutU8(0xFE);
    EXPECT_EQ(1, outer.EndBox());
  }
  // Length 23 is the 8-byte header plus 4 + 2 + 1 + 8; the outer box adds its own header and the
  // empty box, 8 + 23 + 8 = 39, without the trailing 0xFE.
  const Bytes ihdr = B().u32(23).fourcc("ihdr").u32(0x11223344).u16(0x5566).u8(0x77)
                         .u64(0x8899AABBCCDDEEFFull);
  const Bytes expect = B().u32(8 + 23 + 8).fourcc("jp2h").raw(ihdr).u32(8).fourcc("free").u8(0xFE);
  EXPECT_EQ(expect, Valid(w.embeddedBuffer));

  // noPatch keeps the placeholder.
  qz::cWriterEngine raw(w, 0);
  // With the placeholder 0 left in place the box reads as one that runs to the end.
  raw.noPatch = 1;
  raw.BeginBox(qz::FourCC("jp2c"));
  raw.PutU8(1);
  raw.EndBox();
  EXPECT_EQ(B().raw(expect).u32(0).fourcc("jp2c").u8(1).bytes(), Valid(w.embeddedBuffer));
}

TEST(StreamWriter, FlushWritesTheValidBytesAndKeepsTheBlock) {
  TempFile tmp;
  qz::cWriterEngine w;
  ASSERT_EQ(1, w.embeddedFile.Open(tmp.path().c_str(), QZK_O_RDWR | QZK_O_CREAT, 0600));
  const Bytes a = Counting(300);
  ASSERT_EQ(1, w.Append(a.data(), 300));
  ASSERT_EQ(1, w.Flush());
  EXPECT_EQ(0u, w.target->length);
  EXPECT_EQ(0u, w.target->position);
  // Flush empties the buffer but keeps its capacity, so the next four bytes need no allocation and
  // go to the file after the first 300.
  EXPECT_EQ(300u + k16M, w.target->capacity);
  ASSERT_EQ(1, w.PutU32(0xDEADBEEF));
  ASSERT_EQ(1, w.Flush());
  w.Close();
  EXPECT_EQ(B().raw(a).u32(0xDEADBEEF).bytes(), tmp.Read());

  // No file to write to: a short write, and the bytes stay.
  qz::cWriterEngine orphan;
  orphan.PutU16(0xABCD);
  EXPECT_EQ(QZ_ERR_WRITE_FAILED, orphan.Flush());
  EXPECT_EQ((Bytes{0xAB, 0xCD}), Valid(orphan.embeddedBuffer));
}

TEST(StreamWriter, SinkFailureInsideNestedBoxesSurfacesAtFlush) {
  TempFile tmp;
  qz::cWriterEngine w;
  ASSERT_EQ(1, w.embeddedFile.Open(tmp.path().c_str(), QZK_O_RDWR | QZK_O_CREAT, 0600));
  // Sixteen bytes hold exactly the two box headers, so the 64-byte append is the first write that
  // has to grow.
  ASSERT_EQ(1, w.embeddedBuffer.Allocate(16));
  int inner = 0;
  int outer = qz::WriteBox(w, qz::FourCC("jp2h"), [&](qz::cWriterEngine& box) {
    qz::WriteBox(box, qz::FourCC("ihdr"), [&](qz::cWriterEngine& leaf) {
      QzK_FailAllocationAfter(1);
      const Bytes big(64, 0x55);
      inner = leaf.Append(big.data(), 64);  // needs to grow; growing fails
      QzK_FailAllocationAfter(0);
      // Answers success although the append failed: the error has to travel through the status
      // kept in the shared buffer, not through return values.
      return 1;
    });
    return box.PutU32(7);  // refused: the sink has already failed
  });
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, inner);
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, outer);
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, w.embeddedBuffer.status);
  EXPECT_EQ(16u, w.embeddedBuffer.capacity);
  // Flush reports the stored failure and writes nothing, not even the two headers that did fit, so
  // the file stays empty.
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, w.Flush());
  w.Close();
  EXPECT_TRUE(tmp.Read().empty());
  EXPECT_EQ(1, w.embeddedBuffer.status);  // a fresh sink starts clean
}

}  // namespace
