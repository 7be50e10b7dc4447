// The payload reader and the superbox walk of the box framework.
#include <gtest/gtest.h>

#include <cstring>

#include "box/box.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "support.h"

using qzt::B;
using qzt::Box;
using qzt::Bytes;

namespace {

struct Held {
  explicit Held(const Bytes& bytes) {
    EXPECT_EQ(1, reader.embeddedBuffer.Allocate(uint32_t(bytes.size() ? bytes.size() : 1)));
    if (!bytes.empty()) std::memcpy(reader.embeddedBuffer.data, bytes.data(), bytes.size());
    reader.embeddedBuffer.length = uint32_t(bytes.size());
  }
  qz::cReaderEngine reader;
};

TEST(PayloadReader, NarrowsToThePayloadAndRestoresInNestedOrder) {
  Held held(B().u32(0x01020304).u32(0x05060708).u32(0x090A0B0C).bytes());
  {
    qz::cPayloadReader outer(held.reader, 8);
    EXPECT_EQ(8u, held.reader.Remaining());
    {
      qz::cPayloadReader inner(held.reader, 2);
      EXPECT_EQ(2u, held.reader.Remaining());
      uint32_t v = 0;
      EXPECT_FALSE(inner.U32(&v));  // past the inner payload, inside the outer
      EXPECT_EQ(0u, v);
      EXPECT_EQ(QZ_ERR_READ_FAILED, inner.Finish());
    }
    EXPECT_EQ(8u, held.reader.Remaining());
    uint32_t a = 0, b = 0;
    EXPECT_TRUE(outer.U32(&a) && outer.U32(&b));
    EXPECT_EQ(0x01020304u, a);
    EXPECT_EQ(0x05060708u, b);
    EXPECT_FALSE(outer.U8(nullptr));  // the third word lies past the payload
    EXPECT_EQ(QZ_ERR_READ_FAILED, outer.Finish());
  }
  EXPECT_EQ(4u, held.reader.Remaining());
  EXPECT_EQ(12u, held.reader.embeddedBuffer.length);
}

TEST(PayloadReader, KeepsTheFirstFailureAndStaysAtTheFailedField) {
  Held held(B().u16(7).u8(9).bytes());
  qz::cPayloadReader in(held.reader, 3);
  uint16_t a = 0;
  uint32_t big = 0;
  uint8_t c = 0;
  EXPECT_TRUE(in.U16(&a));
  EXPECT_FALSE(in.U32(&big));
  EXPECT_FALSE(in.U8(&c));  // would fit, but a failure is kept
  EXPECT_EQ(0, c);
  EXPECT_EQ(2u, in.Consumed());
  EXPECT_FALSE(in.Check(QZ_ERR_OUT_OF_MEMORY));
  EXPECT_EQ(QZ_ERR_READ_FAILED, in.Finish());

  Held other(B().u8(1).bytes());
  qz::cPayloadReader memory(other.reader, 1);
  EXPECT_FALSE(memory.Check(QZ_ERR_OUT_OF_MEMORY));
  EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, memory.Finish());
}

TEST(PayloadReader, LengthCheckAndPayloadsTheBufferDoesNotHold) {
  struct Case {
    uint32_t held, payload, read;
    bool whole;
    int finish;
  };
  const Case cases[] = {
      {8, 8, 8, true, 1},                     // exactly consumed
      {8, 8, 4, true, QZ_ERR_READ_FAILED},    // bytes left over
      {4, 8, 4, false, QZ_ERR_READ_FAILED},   // the buffer ends inside the payload
      {8, 0, 0, true, 1},                     // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, payload " << c.payload);
    Held held(B().fill(c.held, 0xAB).bytes());
    {
      qz::cPayloadReader probe(held.reader, c.payload);
      EXPECT_EQ(c.whole, probe.RequireWhole());
    }
    qz::cPayloadReader in(held.reader, c.payload);
    EXPECT_TRUE(in.Skip(c.read));
    EXPECT_EQ(c.finish, in.Finish());
  }
  Held shortOne(B().u8(1).u8(2).bytes());
  qz::cPayloadReader in(shortOne.reader, 2);
  EXPECT_FALSE(in.RequireWhole(3));  // shorter than the box's fixed part
}

TEST(PayloadReader, CountsAreCheckedBeforeAnythingIsAllocated) {
  Held held(B().u16(0xFFFF).fill(6).bytes());
  qz::cPayloadReader in(held.reader, 8);
  uint16_t count = 0;
  ASSERT_TRUE(in.U16(&count));
  EXPECT_TRUE(in.Fits(3, 2));
  EXPECT_FALSE(in.Fits(uint64_t(count) * 0xFFFFFFFFu, 0xFFFFFFFFu));  // no wrap-around
  Held again(B().u16(0xFFFF).fill(6).bytes());
  QZK_STATS before{};
  QzK_GetStats(&before);
  qz::cPayloadReader bytes(again.reader, 8);
  uint8_t* array = reinterpret_cast<uint8_t*>(&count);
  EXPECT_EQ(QZ_ERR_READ_FAILED, bytes.NewBytes(0xFFFFFFF0u, &array));
  EXPECT_EQ(nullptr, array);
  QZK_STATS after{};
  QzK_GetStats(&after);
  EXPECT_EQ(before.liveBlocks, after.liveBlocks);

  Held fits(B().u8(1).u8(2).u8(3).bytes());
  qz::cPayloadReader three(fits.reader, 3);
  ASSERT_EQ(1, three.NewBytes(2, &array, 1));
  EXPECT_EQ(1, array[0]);
  EXPECT_EQ(2, array[1]);
  EXPECT_EQ(0, array[2]);  // the zero byte asked for after the run
  QZ_FREE(array);
  EXPECT_EQ(QZ_ERR_READ_FAILED, three.Finish());
}

// The dump's mode: entries a count claims past the held bytes still fit (so a damaged
// array is made and filled as far as the bytes go), a byte field takes what is held of it;
// the failure is kept all the same. Without the mode nothing of the kind is allowed.
TEST(PayloadReader, KeepPartialFillsWhatIsHeldAndStillFails) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    Held held(B().u8(1).u8(2).u8(3).bytes());
    qz::cPayloadReader in(held.reader, 3);
    if (partial) in.KeepPartial();
    uint8_t* array = nullptr;
    EXPECT_EQ(QZ_ERR_READ_FAILED, in.NewBytes(5, &array));
    EXPECT_EQ(partial, array != nullptr);
    if (array) {
      EXPECT_EQ(1, array[0]);
      EXPECT_EQ(3, array[2]);
      EXPECT_EQ(0, array[3]);  // past the held bytes: left zero
      QZ_FREE(array);
    }
    EXPECT_EQ(QZ_ERR_READ_FAILED, in.Finish());

    Held again(B().u8(7).u8(8).bytes());
    qz::cPayloadReader bytes(again.reader, 2);
    if (partial) bytes.KeepPartial();
    uint8_t field[4] = {};
    EXPECT_FALSE(bytes.Bytes(field, 4));
    EXPECT_EQ(partial ? 7 : 0, field[0]);
    EXPECT_EQ(partial ? 8 : 0, field[1]);

    // A claim past what the dump may make is refused in either mode.
    Held counts(B().u8(0).bytes());
    qz::cPayloadReader claims(counts.reader, 1);
    if (partial) claims.KeepPartial();
    EXPECT_EQ(partial, claims.Fits(1000, 4));
    EXPECT_FALSE(claims.Fits(uint64_t(1) << 32, 1u << 16));
    EXPECT_FALSE(claims.Ok());
  }
}

// A superbox of two child kinds: "once" children counted, the second and later skipped;
// "fail" children end the walk with the status they carry in their first byte.
struct cTestParent : qz::cBox {
  int taken = 0;
  int skipped = 0;
  static qz::cChildResult Once(qz::cBox& parent, qz::cReaderEngine& reader, uint32_t payload) {
    auto& p = static_cast<cTestParent&>(parent);
    if (p.taken) {
      ++p.skipped;
      return qz::kSkipChild;
    }
    ++p.taken;
    return reader.Skip(payload) ? 1 : QZ_ERR_READ_FAILED;
  }
  static qz::cChildResult Fail(qz::cBox&, qz::cReaderEngine& reader, uint32_t) {
    uint8_t code = 0;
    reader.ReadU8(&code);
    return -int(code);
  }
};

int Walk(cTestParent& parent, const Bytes& payload) {
  static const qz::cChildRule kRules[] = {
      {qz::FourCC("once"), &cTestParent::Once},
      {qz::FourCC("fail"), &cTestParent::Fail},
  };
  Held held(payload);
  qz::cPayloadReader in(held.reader, uint32_t(payload.size()));
  return qz::WalkSuperbox(parent, in, kRules);
}

TEST(WalkSuperbox, SkippedChildrenAreSteppedOverAndStatusesEndTheWalk) {
  cTestParent skip;
  EXPECT_EQ(1, Walk(skip, B().raw(Box("once", {1, 2})).raw(Box("once", {3})).raw(Box("othr", {}))
                          .raw(Box("once", {})).bytes()));
  EXPECT_EQ(1, skip.taken);
  EXPECT_EQ(2, skip.skipped);

  cTestParent fail;
  EXPECT_EQ(-0x12, Walk(fail, B().raw(Box("fail", {0x12})).raw(Box("once", {})).bytes()));
  EXPECT_EQ(0, fail.taken);  // nothing after the failing child is read

  cTestParent past;  // a child longer than its superbox is not read at all
  Bytes damaged = B().raw(Box("once", {1, 2, 3})).bytes();
  EXPECT_EQ(QZ_ERR_READ_FAILED, Walk(past, Bytes(damaged.begin(), damaged.end() - 1)));
  EXPECT_EQ(0, past.taken);
}

}  // namespace
