// JPX structural boxes: reading, writing back, lying counts and superbox walks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "box/jpxboxes.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "support.h"

using qzt::B;
using qzt::Box;
using qzt::Bytes;

namespace {

// A reader whose buffer holds exactly `bytes`.
struct Held {
  // Allocation goes through the kernel, so a Held must be built before allocation failures are
  // armed or peak usage is measured, unless the buffer itself is meant to count. The copy is
  // skipped for empty input because an empty vector may return a null data pointer, which memcpy
  // must not be given.
  explicit Held(const Bytes& bytes) {
    EXPECT_EQ(1, reader.embeddedBuffer.Allocate(uint32_t(bytes.size())));
    if (!bytes.empty()) std::memcpy(reader.embeddedBuffer.data, bytes.data(), bytes.size());
    reader.embeddedBuffer.length = uint32_t(bytes.size());
  }
  // The box under test reads from this engine, so Held has to outlive the call to Read; tests that
  // check the position or length afterwards keep their own Held.
  qz::cReaderEngine reader;
};

// Reads the box header at the reader's position, then the box with that payload length.
template <class T, class... Extra>
int ReadNext(T& box, qz::cReaderEngine& reader, Extra... extra) {
  // A header that cannot be read gives -9999 and box.Read is not called, so a broken fixture looks
  // different from a box that refused its payload. Extra arguments are passed on after the payload
  // length, which is how the header boxes receive their reference table and resolver.
  uint32_t lbox, tbox, payload;
  uint64_t xlbox;
  if (reader.ReadBoxHeader(&lbox, &tbox, &xlbox, &payload) != 1) return -9999;
  return box.Read(reader, payload, extra...);
}

// The reader is destroyed when this returns, yet tests go on to inspect the box, so whatever the
// box keeps must be its own copy. A test that needs the reader afterwards builds a Held and calls
// ReadNext directly.
template <class T, class... Extra>
int ReadFrom(T& box, const Bytes& bytes, Extra... extra) {
  Held held(bytes);
  return ReadNext(box, held.reader, extra...);
}

// The bytes box.Write appends to an empty sink; the status goes to *status.
template <class T>
Bytes Written(T& box, int* status = nullptr) {
  // The bytes are returned whatever the status, which lets a test check that a refused write left
  // nothing in the sink. A caller that passes no status sees a failed write only as a difference
  // in the bytes.
  qz::cWriterEngine writer;
  int s = box.Write(writer);
  if (status) *status = s;
  const qz::cBuffer& b = writer.embeddedBuffer;
  return Bytes(b.data, b.data + b.length);
}

// Bytes the kernel allocated at the peak of `fn` beyond what was live before it.
int64_t PeakGrowth(const std::function<void()>& fn) {
  // The peak is reset first so that an earlier, higher peak is not charged to fn. With 1000 bytes
  // live beforehand and a peak of 1040 during fn, the result is 40, even if fn released those 40
  // bytes before returning.
  QZK_STATS before{};
  QzK_ResetPeak();
  QzK_GetStats(&before);
  fn();
  QZK_STATS after{};
  QzK_GetStats(&after);
  return after.peakBytes - before.liveBytes;
}

// Takes the payload without its header, so the fixtures below start at the ML byte.
Bytes Rreq(const Bytes& payload) { return Box("rreq", payload); }

// ---- byte-exact round trips ----------------------------------------------------------------

struct RoundTrip {
  const char* name;
  Bytes box;
  // Hides the box class behind one signature so that boxes of different types can share a table.
  std::function<int(const Bytes&, Bytes*)> readWrite;
};

// Returns a function that reads a whole box and writes it back. A read that reports success
// without marking the box present gives -10000, which keeps that case apart from the -9999 of an
// unreadable header.
template <class T>
std::function<int(const Bytes&, Bytes*)> ReadWrite() {
  // On an early return *out stays untouched, so the caller's byte comparison fails along with the
  // status check.
  return [](const Bytes& in, Bytes* out) {
    T box;
    int status = ReadFrom(box, in);
    if (status != 1) return status;
    if (box.bPresent != 1) return -10000;
    int written = 0;
    *out = Written(box, &written);
    return written;
  };
}

// ITYP 39 is 1 + 2 + 4 + 32, which selects four groups of 8, 8, 8 and 16 bytes, hence 40 bytes per
// instruction. The LIFE word 0x80000007 has its top bit set, so it reads back as persist 1 and
// life 7.
Bytes Inst39() {
  // One 40-byte instruction: XO YO, WIDTH HEIGHT, LIFE word and NEXT-USE, crop.
  return Box("inst", B().u16(39).u16(3).u32(100)
                         .u32(1).u32(2).u32(3).u32(4).u32(0x80000007).u32(6)
                         .u32(7).u32(8).u32(9).u32(10));
}

TEST(BoxJpxRoundTrip, ReadFieldsWriteBackByteExact) {
  // The rows include the smallest forms as well as full ones. With ML 0 there are no mask bytes,
  // so that rreq payload is just ML, NSF and NVF, 5 bytes; an empty flst is its two-byte count
  // alone, and an empty creg is its 4 fixed bytes with no 6-byte entry after them.
  const RoundTrip cases[] = {
      {"rreq ML1", Rreq({0x01, 0x80, 0x80, 0x00, 0x01, 0x00, 0x05, 0x80, 0x00, 0x00}),
       ReadWrite<qz::cReaderRequirementsBox>()},
      {"rreq ML2 with vendor",
       Rreq(B().u8(2).u16(0x1234).u16(0x00FF).u16(2).u16(12).u16(0x0102).u16(18).u16(0x8001)
                .u16(1).fill(16, 0xAB).u16(0xBEEF)),
       ReadWrite<qz::cReaderRequirementsBox>()},
      {"rreq ML0", Rreq({0x00, 0x00, 0x00, 0x00, 0x00}), ReadWrite<qz::cReaderRequirementsBox>()},
      {"flst two", Box("flst", B().u16(2).u64(0x100000000ull).u32(500).u16(0)
                                   .u64(77).u32(9).u16(2)),
       ReadWrite<qz::cFragmentListBox>()},
      {"flst empty", Box("flst", B().u16(0)), ReadWrite<qz::cFragmentListBox>()},
      {"opct otyp1", Box("opct", {0x01}), ReadWrite<qz::cOpacityBox>()},
      {"opct chroma key", Box("opct", {0x02, 0x03, 0x10, 0x20, 0x30}),
       ReadWrite<qz::cOpacityBox>()},
      {"creg two", Box("creg", B().u16(640).u16(480).u16(0).u8(1).u8(1).u8(0).u8(0)
                                   .u16(1).u8(2).u8(3).u8(4).u8(5)),
       ReadWrite<qz::cCodeStreamRegistrationBox>()},
      {"creg empty", Box("creg", B().u16(1).u16(1)), ReadWrite<qz::cCodeStreamRegistrationBox>()},
      {"copt", Box("copt", B().u32(480).u32(640).u8(255)), ReadWrite<qz::cCompositionOptionsBox>()},
      {"inst ityp39", Inst39(), ReadWrite<qz::cInstructionsSetBox>()},
      {"inst ityp0", Box("inst", B().u16(0).u16(0).u32(0)), ReadWrite<qz::cInstructionsSetBox>()},
      {"comp", Box("comp", B().raw(Box("copt", B().u32(10).u32(20).u8(1)))
                               .raw(Inst39())
                               .raw(Box("inst", B().u16(1).u16(0).u32(5).u32(11).u32(12)))),
       ReadWrite<qz::cComopositionBox>()},
      {"comp empty", Box("comp", {}), ReadWrite<qz::cComopositionBox>()},
  };
  for (const RoundTrip& c : cases) {
    // Names the row in a failure message, since the checks in the loop share the same source
    // lines.
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(1, c.readWrite(c.box, &out));
    EXPECT_EQ(c.box, out);
  }
}

// ---- rreq --------------------------------------------------------------------------------

TEST(BoxJpxReaderRequirements, MasksHeldLeastSignificantByteFirst) {
  // Masks are big-endian in the file but reversed in memory. With ML 2, the file bytes 12 34
  // become FUAM[0] = 0x34 and FUAM[1] = 0x12, so index 0 holds the low bits whatever ML is.
  qz::cReaderRequirementsBox rreq;
  ASSERT_EQ(1, ReadFrom(rreq, Rreq(B().u8(2).u16(0x1234).u16(0x5678).u16(1).u16(5).u16(0x9ABC)
                                       .u16(1).fill(15, 0).u8(0x42).u16(0xDEF0))));
  // Fatal checks on ML, NSF and NVF come before the indexing that relies on them, so a wrong count
  // stops the test rather than reading past an array.
  ASSERT_EQ(2, rreq.ML);
  EXPECT_EQ(0x34, rreq.FUAM[0]);
  EXPECT_EQ(0x12, rreq.FUAM[1]);
  EXPECT_EQ(0x78, rreq.DCM[0]);
  EXPECT_EQ(0x56, rreq.DCM[1]);
  ASSERT_EQ(1, rreq.NSF);
  EXPECT_EQ(5, rreq.pStandardFeatures[0].SF);
  EXPECT_EQ(0xBC, rreq.pStandardFeatures[0].SM[0]);
  EXPECT_EQ(0x9A, rreq.pStandardFeatures[0].SM[1]);
  ASSERT_EQ(1, rreq.NVF);
  // The 16 bytes of VF stay in file order, unlike the masks: the fixture's last identifier byte,
  // 0x42, is at index 15.
  EXPECT_EQ(0x42, rreq.pVendorFeatures[0].VF[15]);
  EXPECT_EQ(0xF0, rreq.pVendorFeatures[0].VM[0]);
  EXPECT_EQ(0xDE, rreq.pVendorFeatures[0].VM[1]);
}

// Order matters when building by hand. ML has to be set before AllocateMasks and before
// AllocateStandardFeatures, because it also sizes each feature's SM, and NSF has to be set before
// the features are allocated. NVF stays 0 and is written as the two trailing zero bytes.
TEST(BoxJpxReaderRequirements, BuiltByAllocateAndFill) {
  qz::cReaderRequirementsBox rreq;
  rreq.ML = 1;
  ASSERT_EQ(1, rreq.AllocateMasks());
  rreq.FUAM[0] = 0x01;
  rreq.DCM[0] = 0x01;
  rreq.NSF = 1;
  ASSERT_EQ(1, rreq.AllocateStandardFeatures());
  rreq.pStandardFeatures[0].SF = 12;
  rreq.pStandardFeatures[0].SM[0] = 0x01;
  // No Read took place, so the allocation calls are what made the box present; Written below would
  // otherwise be refused.
  EXPECT_EQ(1u, rreq.bPresent);
  EXPECT_EQ(Rreq({0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x0C, 0x01, 0x00, 0x00}), Written(rreq));
}

// Whichever of the four allocations fails, the arrays made before it must be released and their
// pointers cleared. A read that fails on the third, for instance, already owns FUAM and DCM.
TEST(BoxJpxReaderRequirements, AllocationFailureReleasesEverything) {
  const Bytes box = Rreq(B().u8(1).u8(0x80).u8(0x80).u16(1).u16(5).u8(0x80).u16(1)
                             .fill(16, 1).u8(2));
  for (long n = 1; n <= 4; ++n) {  // FUAM, DCM, the standard and the vendor features
    SCOPED_TRACE(n);
    qz::cReaderRequirementsBox rreq;
    // Built before the failure is armed, because its buffer allocation would otherwise be counted
    // as the first one.
    Held held(box);
    // Makes the nth allocation from here fail. The matching call with 0 disarms it right after the
    // read, so that later allocations in this process are unaffected.
    QzK_FailAllocationAfter(n);
    int status = ReadNext(rreq, held.reader);
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, status);
    EXPECT_EQ(0u, rreq.bPresent);
    EXPECT_EQ(nullptr, rreq.FUAM);
    EXPECT_EQ(nullptr, rreq.DCM);
    EXPECT_EQ(nullptr, rreq.pStandardFeatures);
    EXPECT_EQ(nullptr, rreq.pVendorFeatures);
  }
}

// ---- inst --------------------------------------------------------------------------------

TEST(BoxJpxInstructionSet, GroupsSelectedByType) {
  // Fields are taken from the stream in the order of the ITYP bits, so each distinct value in
  // Inst39 shows which field it landed in. uLife is 7 and not 0x80000007, because the top bit goes
  // to bPersist.
  qz::cInstructionsSetBox inst;
  ASSERT_EQ(1, ReadFrom(inst, Inst39()));
  // The group sizes for 39 add up to 8 + 8 + 8 + 16. The instruction count is not stored in the
  // box; it follows from the payload, here (48 - 8) / 40 = 1.
  EXPECT_EQ(40u, qz::cInstructionsSetBox::InstructionBytes(39));
  ASSERT_EQ(1u, inst.uCount);
  const QZ_JP2_INSTRUCTION& in = inst.pInstructions[0];
  EXPECT_EQ(39, inst.ITYP);
  EXPECT_EQ(3, inst.REPT);
  EXPECT_EQ(100u, inst.TICK);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 7, 6, 7, 8, 9, 10}),
            (std::vector<uint32_t>{in.uXO, in.uYO, in.uWidth, in.uHeight, in.uLife, in.uNextUse,
                                   in.uXC, in.uYC, in.uWC, in.uHC}));
  EXPECT_EQ(1, in.bPersist);

  // Only WIDTH/HEIGHT and the crop: two instructions of 24 bytes; bits 3, 4 select nothing.
  const Bytes crop = Box("inst", B().u16(2 | 8 | 16 | 32).u16(0).u32(0)
                                     .u32(11).u32(12).u32(13).u32(14).u32(15).u32(16)
                                     .u32(21).u32(22).u32(23).u32(24).u32(25).u32(26));
  // The same object is read a second time, so the earlier instruction must be replaced and not
  // added to. The payload is 8 + 48 bytes and ITYP 58 gives 8 + 16 = 24 bytes per instruction,
  // hence a count of 2.
  ASSERT_EQ(1, ReadFrom(inst, crop));
  ASSERT_EQ(2u, inst.uCount);
  // Fields of a group that ITYP does not select read as zero, so callers need not test the bits
  // before looking at them.
  EXPECT_EQ(0u, inst.pInstructions[1].uXO);
  EXPECT_EQ(21u, inst.pInstructions[1].uWidth);
  EXPECT_EQ(26u, inst.pInstructions[1].uHC);
  // Bits 3 and 4 add no bytes to an instruction, yet they must survive in the written ITYP word
  // for the bytes to match.
  EXPECT_EQ(crop, Written(inst));
}

// The LIFE word carries two values: the top bit is PERSIST and the low 31 bits are the life.
// 0xFFFFFFFF therefore splits into 1 and 0x7FFFFFFF, and 0x7FFFFFFF into 0 and the same life.
TEST(BoxJpxInstructionSet, PersistBitOfTheLifeWord) {
  struct Case {
    uint32_t word;
    uint8_t persist;
    uint32_t life;
  } cases[] = {{0x80000005u, 1, 5}, {0x00000005u, 0, 5}, {0xFFFFFFFFu, 1, 0x7FFFFFFFu},
               {0x7FFFFFFFu, 0, 0x7FFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // ITYP 4 selects just LIFE and NEXT-USE, so one instruction is 8 bytes and the word under test
    // comes first.
    const Bytes box = Box("inst", B().u16(4).u16(0).u32(0).u32(c.word).u32(9));
    qz::cInstructionsSetBox inst;
    ASSERT_EQ(1, ReadFrom(inst, box));
    ASSERT_EQ(1u, inst.uCount);
    EXPECT_EQ(c.persist, inst.pInstructions[0].bPersist);
    EXPECT_EQ(c.life, inst.pInstructions[0].uLife);
    EXPECT_EQ(9u, inst.pInstructions[0].uNextUse);
    EXPECT_EQ(box, Written(inst));
  }
  // A caller's LIFE with the top bit set does not leak into PERSIST.
  QZ_JP2_INSTRUCTION in{};
  // bPersist alone decides the top bit on output. Here uLife 0x80000003 with bPersist 0 must be
  // written as 3; passing the word through unchanged would turn persistence on.
  in.uLife = 0x80000003u;
  in.bPersist = 0;
  qz::cInstructionsSetBox inst;
  ASSERT_EQ(1, inst.Build(4, 0, 0, &in, 1));
  EXPECT_EQ(Box("inst", B().u16(4).u16(0).u32(0).u32(3).u32(0)), Written(inst));
}

// With ITYP 0 an instruction has no bytes, so no count can be derived by dividing the payload by
// its size. The box is valid only when nothing follows the 8 fixed bytes.
TEST(BoxJpxInstructionSet, TypeZeroHoldsNoInstructions) {
  qz::cInstructionsSetBox inst;
  ASSERT_EQ(1, ReadFrom(inst, Box("inst", B().u16(0).u16(1).u32(2))));
  EXPECT_EQ(0u, inst.uCount);
  EXPECT_EQ(nullptr, inst.pInstructions);
  // Four bytes after the fixed part belong to no instruction, so the read fails. The box was
  // present from the read before, and the failure has to clear that.
  EXPECT_EQ(QZ_ERR_READ_FAILED, ReadFrom(inst, Box("inst", B().u16(0).u16(1).u32(2).u32(7))));
  EXPECT_EQ(0u, inst.bPresent);
}

// ---- lying counts and truncated payloads ---------------------------------------------------

struct Lying {
  // Shared by the tests of bad counts, of reads past the payload and of failing allocations.
  const char* name;
  Bytes bytes;  // a box, possibly followed by bytes that are not its own
  // Reads one box from the given reader and reports its final bPresent, since the box itself is
  // gone when the call returns.
  std::function<int(qz::cReaderEngine&, uint32_t* present)> read;
};

// Returns a function that reads a fresh T. bPresent is forced to 1 beforehand, so a failed read
// must actively clear it; a read that merely left the flag alone would be caught.
template <class T>
std::function<int(qz::cReaderEngine&, uint32_t*)> ReadInto() {
  return [](qz::cReaderEngine& reader, uint32_t* present) {
    T box;
    box.bPresent = 1;
    int status = ReadNext(box, reader);
    *present = box.bPresent;
    return status;
  };
}

// Each box says it holds far more than its payload; the trailing bytes in the reader are not
// the box's and must not be taken.
TEST(BoxJpxBadInput, LyingCountsAndTruncatedPayloadsFailWithoutAllocating) {
  // Long enough to supply what some boxes lack, so a read that strays into it would succeed and be
  // noticed. The flst that promises 2 fragments holds 14 of the 28 bytes, and the tail could
  // provide the other 14.
  const Bytes tail(4096, 0x11);
  // The counts fail in different ways: NF 65535 would need 917490 bytes, more than box and tail
  // together. In the truncated rows the payload length may agree with the fields, as in the inst
  // of exactly 1000 instructions, so the check must also compare it with what the reader holds.
  const Lying cases[] = {
      {"flst NF 65535", B().raw(Box("flst", B().u16(65535).u64(0).u32(1).u16(0))).raw(tail),
       ReadInto<qz::cFragmentListBox>()},
      {"flst NF 2 one held", B().raw(Box("flst", B().u16(2).u64(0).u32(1).u16(0))).raw(tail),
       ReadInto<qz::cFragmentListBox>()},
      {"rreq NSF 65535", B().raw(Rreq(B().u8(1).u8(0).u8(0).u16(65535))).raw(tail),
       ReadInto<qz::cReaderRequirementsBox>()},
      {"rreq NVF 65535", B().raw(Rreq(B().u8(1).u8(0).u8(0).u16(0).u16(65535))).raw(tail),
       ReadInto<qz::cReaderRequirementsBox>()},
      {"rreq ML 255", B().raw(Rreq(B().u8(255).u8(0))).raw(tail),
       ReadInto<qz::cReaderRequirementsBox>()},
      {"rreq empty", B().raw(Rreq({})).raw(tail), ReadInto<qz::cReaderRequirementsBox>()},
      {"creg part entry", B().raw(Box("creg", B().u16(1).u16(1).u16(0).u8(1).u8(1).u8(0).u8(0)
                                                  .u8(9))).raw(tail),
       ReadInto<qz::cCodeStreamRegistrationBox>()},
      {"creg under 4", B().raw(Box("creg", B().u16(1))).raw(tail),
       ReadInto<qz::cCodeStreamRegistrationBox>()},
      {"opct chroma key without NCH", B().raw(Box("opct", {0x02})).raw(tail),
       ReadInto<qz::cOpacityBox>()},
      {"opct otyp0 extra byte", B().raw(Box("opct", {0x00, 0x01})).raw(tail),
       ReadInto<qz::cOpacityBox>()},
      {"opct empty", B().raw(Box("opct", {})).raw(tail), ReadInto<qz::cOpacityBox>()},
      {"inst part instruction", B().raw(Box("inst", B().u16(39).u16(0).u32(0).fill(39))).raw(tail),
       ReadInto<qz::cInstructionsSetBox>()},
      {"inst under 8", B().raw(Box("inst", B().u16(39).u16(0))).raw(tail),
       ReadInto<qz::cInstructionsSetBox>()},
      {"copt 10 bytes", B().raw(Box("copt", B().u32(1).u32(1).u16(1))).raw(tail),
       ReadInto<qz::cCompositionOptionsBox>()},
      {"dtbl NDR 65535", B().raw(Box("dtbl", B().u16(65535))).raw(tail),
       ReadInto<qz::cDataReferenceBox>()},
      {"comp inst lying", B().raw(Box("comp", Box("inst", B().u16(39).u16(0).u32(0).fill(20))))
                              .raw(tail),
       ReadInto<qz::cComopositionBox>()},
      // Payloads that claim more than the reader holds.
      {"flst truncated", B().u32(8 + 2 + 14 * 1000).fourcc("flst").u16(1000).fill(14 * 3),
       ReadInto<qz::cFragmentListBox>()},
      {"inst truncated", B().u32(8 + 8 + 40 * 1000).fourcc("inst").u16(39).u16(0).u32(0)
                             .fill(40 * 2),
       ReadInto<qz::cInstructionsSetBox>()},
      {"creg truncated", B().u32(8 + 4 + 6 * 5000).fourcc("creg").u32(0).fill(6),
       ReadInto<qz::cCodeStreamRegistrationBox>()},
      {"opct truncated", B().u32(8 + 2 + 100000).fourcc("opct").u8(2).u8(3).fill(10),
       ReadInto<qz::cOpacityBox>()},
      {"rreq truncated", B().u32(8 + 1000).fourcc("rreq").u8(255).fill(100),
       ReadInto<qz::cReaderRequirementsBox>()},
      {"comp truncated", B().u32(8 + 1000).fourcc("comp").raw(Box("copt", B().u32(1).u32(1).u8(1))),
       ReadInto<qz::cComopositionBox>()},
  };
  for (const Lying& c : cases) {
    SCOPED_TRACE(c.name);
    Held held(c.bytes);
    uint32_t present = 1;
    int status = 0;
    // The reader's buffer is already live at this point, so the growth covers what the box
    // allocates while reading and not the fixture, which can exceed 4096 bytes.
    const int64_t grown = PeakGrowth([&] { status = c.read(held.reader, &present); });
    EXPECT_EQ(QZ_ERR_READ_FAILED, status);
    EXPECT_EQ(0u, present);
    // Nothing beyond a few bytes of masks: the counts never drive an allocation.
    EXPECT_LE(grown, 64);
  }
}

TEST(BoxJpxBadInput, ReadsNeverPassThePayload) {
  // Each payload is short of what its fields promise; the bytes after it would complete it.
  const Bytes tail = B().u8(3).u8(0x10).u8(0x20).u8(0x30).fill(64, 0);
  // For opct the payload stops after OTYP 2, and the tail begins with 3, 0x10, 0x20, 0x30: a
  // plausible channel count and three values. A read that ignored the payload length would return
  // a believable chroma key.
  const Lying cases[] = {
      {"opct", B().raw(Box("opct", {0x02})).raw(tail), ReadInto<qz::cOpacityBox>()},
      {"flst", B().raw(Box("flst", B().u16(1).u64(0))).raw(tail), ReadInto<qz::cFragmentListBox>()},
      {"copt", B().raw(Box("copt", B().u32(1))).raw(tail), ReadInto<qz::cCompositionOptionsBox>()},
      {"rreq", B().raw(Rreq(B().u8(1).u8(1))).raw(tail), ReadInto<qz::cReaderRequirementsBox>()},
  };
  for (const Lying& c : cases) {
    SCOPED_TRACE(c.name);
    Held held(c.bytes);
    uint32_t present = 1;
    EXPECT_EQ(QZ_ERR_READ_FAILED, c.read(held.reader, &present));
    EXPECT_EQ(0u, present);
    // The fixture is the box followed by the tail, so the difference is the offset where the box
    // ends, 8 + 1 = 9 for the opct row. The reader may stop earlier, since a box may refuse its
    // payload before consuming it.
    const uint32_t boxEnd = uint32_t(c.bytes.size() - tail.size());
    EXPECT_LE(held.reader.Position(), boxEnd);
    // Nested and following reads depend on the full length being back, even after a failure; if it
    // stayed at the box's end, later boxes would seem to be missing.
    EXPECT_EQ(c.bytes.size(), held.reader.embeddedBuffer.length);  // the limit is restored
  }
}

TEST(BoxJpxBadInput, AllocationFailureLeavesBoxAbsent) {
  // The payloads are well formed, so an out-of-memory status can come only from the injected
  // failure and not from a rejected count.
  const Lying cases[] = {
      {"flst", Box("flst", B().u16(1).u64(0).u32(1).u16(0)), ReadInto<qz::cFragmentListBox>()},
      {"creg", Box("creg", B().u16(1).u16(1).u16(0).u8(1).u8(1).u8(0).u8(0)),
       ReadInto<qz::cCodeStreamRegistrationBox>()},
      {"opct", Box("opct", {0x02, 0x01, 0x05}), ReadInto<qz::cOpacityBox>()},
      {"inst", Box("inst", B().u16(1).u16(0).u32(0).u32(1).u32(2)),
       ReadInto<qz::cInstructionsSetBox>()},
  };
  for (const Lying& c : cases) {
    SCOPED_TRACE(c.name);
    Held held(c.bytes);
    uint32_t present = 1;
    // The very first allocation made by the read fails. The reader's buffer is allocated above and
    // does not use up the count.
    QzK_FailAllocationAfter(1);
    int status = c.read(held.reader, &present);
    QzK_FailAllocationAfter(0);
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, status);
    EXPECT_EQ(0u, present);
  }
}

// ---- comp walk -----------------------------------------------------------------------------

TEST(BoxJpxComposition, WalkKeepsFirstOptionsAndEveryInstructionSet) {
  // The two copt boxes differ in every field, so the checks on HEIGHT and LOOP tell which one was
  // kept. HEIGHT comes first in the payload, so copt1 means height 1, width 2 and loop 3.
  const Bytes copt1 = Box("copt", B().u32(1).u32(2).u8(3));
  const Bytes copt2 = Box("copt", B().u32(9).u32(9).u8(9));
  const Bytes inst = Box("inst", B().u16(1).u16(0).u32(0).u32(5).u32(6));
  const Bytes unknown = Box("zzzz", B().u32(42));
  qz::cComopositionBox comp;
  ASSERT_EQ(1, ReadFrom(comp, Box("comp", B().raw(inst).raw(copt1).raw(unknown).raw(copt2)
                                              .raw(inst))));
  EXPECT_EQ(1u, comp.bPresent);
  EXPECT_EQ(1u, comp.copt.HEIGHT);
  EXPECT_EQ(3, comp.copt.LOOP);
  // Instruction sets accumulate where options do not: both inst children are kept, in file order,
  // with zero-based indexes.
  ASSERT_EQ(2u, comp.inst.Count());
  EXPECT_EQ(5u, comp.inst[1]->pInstructions[0].uXO);
  // Written in fixed order: options, then the sets; unknown and repeated children are gone.
  EXPECT_EQ(Box("comp", B().raw(copt1).raw(inst).raw(inst)), Written(comp));
}

// A fault in a child fails the whole composition. An inst of ITYP 1 needs 8 bytes per instruction
// and is given 4, and four bytes left after the last child are too few for a box header.
TEST(BoxJpxComposition, WalkFailures) {
  const Bytes copt = Box("copt", B().u32(1).u32(2).u8(3));
  struct Case {
    const char* name;
    Bytes box;
  } cases[] = {
      {"copt of 10 bytes", Box("comp", Box("copt", B().u32(1).u32(2).u16(3)))},
      {"inst overruns comp", B().u32(8 + 8 + 8).fourcc("comp").raw(copt).u32(8 + 12).fourcc("inst")
                                 .u16(1).u16(0).u32(0)},
      {"four bytes left", Box("comp", B().raw(copt).u32(0))},
      {"failing inst", Box("comp", B().raw(copt).raw(Box("inst", B().u16(1).u16(0).u32(0).u32(5))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz::cComopositionBox comp;
    EXPECT_EQ(QZ_ERR_READ_FAILED, ReadFrom(comp, c.box));
    EXPECT_EQ(0u, comp.bPresent);
  }
  // Repeats the first case to look at the child: an options box that was refused must be absent as
  // well, not only its superbox.
  qz::cComopositionBox comp;
  ASSERT_EQ(QZ_ERR_READ_FAILED, ReadFrom(comp, cases[0].box));
  EXPECT_EQ(0u, comp.copt.bPresent);
}

TEST(BoxJpxComposition, ChildOfLengthZeroRunsToTheEndOfItsSuperbox) {
  // An unknown last child of LBox 0 ends at the comp's end, not at the end of the reader's data.
  const Bytes copt = Box("copt", B().u32(1).u32(2).u8(3));
  // The zzzz child is the last one, because a length of 0 lets a box take everything up to the end
  // of what encloses it. The comp is 8 + 17 + 12 = 37 bytes.
  const Bytes comp = Box("comp", B().raw(copt).u32(0).fourcc("zzzz").u32(7));
  Held held(B().raw(comp).raw(Box("free", {1, 2, 3})));
  qz::cComopositionBox box;
  ASSERT_EQ(1, ReadNext(box, held.reader));
  // Stopping at 37 leaves the following free box for the next read. Had the child run to the end
  // of the reader's data, that box would have been swallowed.
  EXPECT_EQ(comp.size(), held.reader.Position());
  EXPECT_EQ(1u, box.copt.bPresent);
}

TEST(BoxJpxComposition, BuiltFromOptionsAndSets) {
  QZ_JP2_INSTRUCTION in[2]{};
  in[0].uXO = 1;
  in[0].uYO = 2;
  in[1].uXO = 3;
  in[1].uYO = 4;
  qz::cComopositionBox comp;
  comp.BuildOptions(100, 200, 1);
  // The arguments are ITYP, REPT, TICK, then the array and its count. ITYP 1 selects the XO and YO
  // pair, so two instructions become four words in the output.
  ASSERT_EQ(1, comp.AddInstructionSet(1, 2, 3, in, 2));
  // A set without instructions is accepted and still takes a slot, which is why Count is 2. It
  // stays absent, and the composition passes over it when writing.
  ASSERT_EQ(1, comp.AddInstructionSet(1, 0, 0, nullptr, 0));  // no instructions: absent
  ASSERT_EQ(2u, comp.inst.Count());
  EXPECT_EQ(0u, comp.inst[1]->bPresent);
  EXPECT_EQ(Box("comp", B().raw(Box("copt", B().u32(100).u32(200).u8(1)))
                          .raw(Box("inst", B().u16(1).u16(2).u32(3).u32(1).u32(2).u32(3).u32(4)))),
            Written(comp));
}

// ---- writing absent boxes, reset, ftbl and cref --------------------------------------------

TEST(BoxJpxWrite, AbsentLeafBoxesRefuseAndWriteNothing) {
  // A leaf box that was neither read nor built has nothing meaningful to write. Refusing before
  // the header goes out keeps the sink empty, so a caller can go on using it after the error.
  int status = 0;
  qz::cReaderRequirementsBox rreq;
  EXPECT_TRUE(Written(rreq, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  qz::cFragmentListBox flst;
  EXPECT_TRUE(Written(flst, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  qz::cOpacityBox opct;
  EXPECT_TRUE(Written(opct, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  qz::cCodeStreamRegistrationBox creg;
  EXPECT_TRUE(Written(creg, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  qz::cCompositionOptionsBox copt;
  EXPECT_TRUE(Written(copt, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  qz::cInstructionsSetBox inst;
  EXPECT_TRUE(Written(inst, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  // A count whose array was never made is incomplete too, not a crash.
  rreq.bPresent = 1;
  // bPresent is forced on while pStandardFeatures is still null, so the write cannot rely on that
  // flag alone and has to check the array too.
  rreq.NSF = 3;
  EXPECT_TRUE(Written(rreq, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
}

TEST(BoxJpxWrite, FragmentTableAndCrossReference) {
  const qz::sFragment frags[] = {{0x1122334455667788ull, 300, 1}, {40, 50, 0}};
  const Bytes flst = Box("flst", B().u16(2).u64(0x1122334455667788ull).u32(300).u16(1)
                                     .u64(40).u32(50).u16(0));
  qz::cFragmentTableBox ftbl;
  // Unlike the leaf boxes, a fragment table is written even when its list is absent, as a bare
  // 8-byte header.
  EXPECT_EQ(Box("ftbl", {}), Written(ftbl));  // no list yet: an empty table
  // The list is built on the child directly; the table needs no call of its own before it is
  // written.
  ASSERT_EQ(1, ftbl.flst.Build(frags, 2));
  EXPECT_EQ(Box("ftbl", flst), Written(ftbl));

  qz::cCrossReferenceBox cref;
  // A cross reference is the four-byte type of the box it stands for, followed by a fragment list.
  // Build takes both together and makes the cref present.
  ASSERT_EQ(1, cref.Build(qz::boxtype::kPalette, frags, 2));
  EXPECT_EQ(1u, cref.bPresent);
  EXPECT_EQ(Box("cref", B().fourcc("pclr").raw(flst)), Written(cref));
  // Reset must reach the nested list as well; otherwise the old fragments would remain behind a
  // cref that is marked absent.
  cref.Reset();
  EXPECT_EQ(0u, cref.bPresent);
  EXPECT_EQ(0u, cref.flst.NF);
  EXPECT_EQ(nullptr, cref.flst.pFragments);
}

TEST(BoxJpxReset, ReturnsBoxesToAbsentAndEmpty) {
  qz::cReaderRequirementsBox rreq;
  // The 17 filled bytes are one vendor feature: a 16-byte identifier and its mask of ML = 1 byte.
  // With both kinds of feature present, Reset has all four arrays to release.
  ASSERT_EQ(1, ReadFrom(rreq, Rreq(B().u8(1).u8(1).u8(1).u16(1).u16(5).u8(1).u16(1).fill(17))));
  rreq.Reset();
  EXPECT_EQ(0u, rreq.bPresent);
  EXPECT_EQ(0, rreq.ML + rreq.NSF + rreq.NVF);
  EXPECT_TRUE(!rreq.FUAM && !rreq.DCM && !rreq.pStandardFeatures && !rreq.pVendorFeatures);

  qz::cOpacityBox opct;
  ASSERT_EQ(1, ReadFrom(opct, Box("opct", {0x02, 0x01, 0x09})));
  EXPECT_EQ(1u, opct.uValuesSize);
  opct.Reset();
  EXPECT_TRUE(!opct.bPresent && !opct.OTYP && !opct.NCH && !opct.pValues && !opct.uValuesSize);

  qz::cCodeStreamRegistrationBox creg;
  ASSERT_EQ(1, ReadFrom(creg, Box("creg", B().u16(2).u16(3).u16(0).u8(1).u8(1).u8(0).u8(0))));
  creg.Reset();
  EXPECT_TRUE(!creg.bPresent && !creg.XS && !creg.YS && !creg.pEntries && !creg.uCount);

  qz::cComopositionBox comp;
  ASSERT_EQ(1, ReadFrom(comp, Box("comp", B().raw(Box("copt", B().u32(1).u32(2).u8(3)))
                                              .raw(Inst39()))));
  // Resetting the superbox also clears the children it holds by value and empties the list of
  // instruction sets.
  comp.Reset();
  EXPECT_TRUE(!comp.bPresent && !comp.copt.bPresent && !comp.copt.HEIGHT && !comp.inst.Count());
}

// ---- dtbl --------------------------------------------------------------------------------

Bytes Url(const std::string& location) { return Box("url ", B().u8(0).u8(0).u8(0).u8(0).str(location)); }

// Entries are numbered from 1, so Entry(0) refers to no entry and gives null, as does an index
// above NDR. Callers can look up an index from a file without checking its range first.
TEST(BoxJpxDataReference, EntriesAreTheUrlChildren) {
  const Bytes box = Box("dtbl", B().u16(2).raw(Url("http://example.org/a.j2c"))
                                    .raw(Url("b.j2c")));
  qz::cDataReferenceBox dtbl;
  ASSERT_EQ(1, ReadFrom(dtbl, box));
  EXPECT_EQ(2, dtbl.NDR);
  ASSERT_NE(nullptr, dtbl.Entry(1));
  EXPECT_STREQ("http://example.org/a.j2c", dtbl.Entry(1)->Location());
  EXPECT_STREQ("b.j2c", dtbl.Entry(2)->Location());
  EXPECT_EQ(nullptr, dtbl.Entry(0));
  EXPECT_EQ(nullptr, dtbl.Entry(3));
  EXPECT_EQ(box, Written(dtbl));

  // Other children are passed over and not written back.
  ASSERT_EQ(1, ReadFrom(dtbl, Box("dtbl", B().u16(1).raw(Box("free", {7})).raw(Url("c")))));
  // NDR counts the url children alone: the free box does not make it 2. The object held two
  // entries from the read above, and those must be gone for these bytes to match.
  EXPECT_EQ(Box("dtbl", B().u16(1).raw(Url("c"))), Written(dtbl));

  // NDR 0 and nothing else.
  ASSERT_EQ(1, ReadFrom(dtbl, Box("dtbl", B().u16(0))));
  // An empty table is still a present one, which sets it apart from a table that failed to read.
  EXPECT_EQ(1u, dtbl.bPresent);
  EXPECT_EQ(0u, dtbl.urls.Count());
}

TEST(BoxJpxDataReference, CountThatDisagreesWithTheChildren) {
  // NDR must equal the number of url children exactly: one too few, one too many, and a child
  // under a count of 0 are refused alike. The last payload is a single byte, too short for NDR
  // itself.
  const Bytes cases[] = {
      Box("dtbl", B().u16(2).raw(Url("a"))),
      Box("dtbl", B().u16(1).raw(Url("a")).raw(Url("b"))),
      Box("dtbl", B().u16(0).raw(Url("a"))),
      Box("dtbl", {0x00}),
  };
  for (const Bytes& box : cases) {
    qz::cDataReferenceBox dtbl;
    EXPECT_EQ(QZ_ERR_READ_FAILED, ReadFrom(dtbl, box));
    EXPECT_EQ(0u, dtbl.bPresent);
    // A damaged table resolves nothing.
    EXPECT_EQ(0u, dtbl.urls.Count());
    EXPECT_EQ(nullptr, dtbl.Entry(1));
  }
}

TEST(BoxJpxDataReference, BuiltAndRefusedWrites) {
  qz::cDataReferenceBox dtbl;
  // The location is passed with its length, 13 characters here, and each call raises NDR, so the
  // table is ready to write without setting the count by hand.
  ASSERT_EQ(1, dtbl.AddLocation("file:///tmp/x", 13));
  ASSERT_EQ(1, dtbl.AddLocation("y", 1));
  EXPECT_EQ(Box("dtbl", B().u16(2).raw(Url("file:///tmp/x")).raw(Url("y"))), Written(dtbl));
  // A count above the entries held cannot be written.
  dtbl.NDR = 3;
  int status = 0;
  // NDR is a public field and can be set apart from the entries. With 3 declared and 2 held, the
  // write is refused before the sink receives a header.
  EXPECT_TRUE(Written(dtbl, &status).empty());
  EXPECT_EQ(QZ_ERR_BOX_INCOMPLETE, status);
  // Only the first NDR entries are written.
  dtbl.NDR = 1;
  EXPECT_EQ(Box("dtbl", B().u16(1).raw(Url("file:///tmp/x"))), Written(dtbl));
  dtbl.Reset();
  EXPECT_TRUE(!dtbl.bPresent && !dtbl.NDR && !dtbl.urls.Count());
}

// ---- jpch, jplh, cgrp ----------------------------------------------------------------------

Bytes Ihdr(uint32_t h, uint32_t w, uint16_t nc) {
  // Height comes before width, so Ihdr(48, 64, 3) is 64 wide.
  return Box("ihdr", B().u32(h).u32(w).u16(nc).u8(7).u8(7).u8(0).u8(0));
}
// The payload is 7 bytes with the colour space number last, so tests can tell groups and colours
// apart by that one value.
Bytes Colr(uint32_t enumCS) { return Box("colr", B().u8(1).u8(0).u8(0).u32(enumCS)); }
Bytes Cref(const char* type) {
  // Has one fragment, which makes the whole box 8 + 4 + 24 = 36 bytes. The tests that use it
  // either record or skip it, so the offset 100 is not followed.
  return Box("cref", B().fourcc(type).raw(Box("flst", B().u16(1).u64(100).u32(20).u16(0))));
}
Bytes Roid(uint8_t tag) {
  // The first byte is the component count, 1 here. The tag distinguishes two otherwise equal
  // boxes, so a test can check that both were kept and in which order.
  return Box("roid", B().u8(1).u8(1).u8(0).u8(tag).u32(1).u32(2).u32(3).u32(4));
}

// A header box read from `bytes` with `dtbl`, its cref children going to `resolve`.
template <class H>
int ReadHeader(H& header, const Bytes& bytes, qz::CrossReferenceResolver resolve,
               const qz::cDataReferenceBox* dtbl = nullptr) {
  return ReadFrom(header, bytes, dtbl, resolve);
}

// Records every cref handed over, then skips it.
struct HookCall {
  // Copies what one resolver call received, so that the test can check it after the read has
  // finished.
  uint32_t ownerType;
  // This and the two pointers below are kept to compare addresses. They point at objects local to
  // a test, so they must not be followed once that test ends.
  const qz::cBox* owner;
  const qz::cCrossReferenceBox* cref;
  const qz::cDataReferenceBox* dtbl;
  uint32_t payload;
  // The type named by the cref, read from the first four bytes of its payload.
  uint32_t tcref;
};
// A global, because the resolver is passed as a plain function and has no argument to carry a
// test's own state.
std::vector<HookCall> g_calls;
// What RecordingHook returns; 1 lets the walk go on, and another value makes the hook fail at
// once.
int g_hookResult = 1;

int RecordingHook(qz::cCrossReferenceBox& cref, qz::cBox& owner, uint32_t ownerType,
                  const qz::cDataReferenceBox* dtbl, qz::cReaderEngine& reader, uint32_t payload) {
  uint32_t tcref = 0;
  // The type is only peeked at. The position is put back so that SkipCrossReference receives the
  // payload from its start, just as if it had been the resolver itself.
  const uint32_t at = reader.Position();
  reader.ReadU32(&tcref);
  reader.SetPosition(at);
  g_calls.push_back({ownerType, &owner, &cref, dtbl, payload, tcref});
  // The call is recorded before this return, so a test can count calls even when the hook fails.
  // The payload is left unread in that case, because the walk is expected to end.
  if (g_hookResult != 1) return g_hookResult;
  return qz::SkipCrossReference(cref, owner, ownerType, dtbl, reader, payload);
}

// A fresh record of the calls for the reads of one test.
struct Recording {
  // Resets both globals. Without this, a test would inherit the calls of an earlier one, or the
  // failing result left behind by the test that sets it.
  Recording() {
    g_calls.clear();
    g_hookResult = 1;
  }
};

TEST(BoxJpxCodestreamHeader, ReadKeepsChildrenAndWritesNoCref) {
  Recording recording;  // the crefs name nothing that can be fetched
  const Bytes lbl = Box("lbl ", B().str("stream 0"));
  const Bytes ihdr = Ihdr(48, 64, 3);
  const Bytes bpcc = Box("bpcc", {7, 7, 7});
  const Bytes pclr = Box("pclr", B().u16(2).u8(1).u8(7).u8(10).u8(20));
  const Bytes cmap = Box("cmap", B().u16(0).u8(1).u8(0));
  // The children are deliberately out of the order in which they are written, with a repeated
  // ihdr, an unknown box and two crefs mixed in. The output has to follow a fixed order: lbl,
  // ihdr, bpcc, pclr, cmap, then the roid boxes.
  const Bytes box = Box("jpch", B().raw(Cref("pclr")).raw(lbl).raw(ihdr).raw(bpcc).raw(pclr)
                                    .raw(Box("zzzz", {1, 2})).raw(cmap).raw(Ihdr(1, 1, 1))
                                    .raw(Roid(1)).raw(Cref("cmap")).raw(Roid(2)));
  qz::cCodeStreamHeaderBox jpch;
  ASSERT_EQ(1, ReadHeader(jpch, box, &RecordingHook));
  EXPECT_EQ(1u, jpch.bPresent);
  EXPECT_EQ(64u, jpch.ihdr.uWidth);  // the first ihdr
  EXPECT_EQ(3u, jpch.bpcc.uLength);
  // Region boxes accumulate, unlike ihdr, and are written in the order they were read, tag 1
  // before tag 2.
  EXPECT_EQ(2u, jpch.roid.Count());
  EXPECT_EQ(0u, jpch.cref.bPresent);  // skipped, not read
  EXPECT_EQ(Box("jpch", B().raw(lbl).raw(ihdr).raw(bpcc).raw(pclr).raw(cmap).raw(Roid(1))
                          .raw(Roid(2))),
            Written(jpch));

  jpch.Reset();
  EXPECT_TRUE(!jpch.bPresent && !jpch.ihdr.bPresent && !jpch.lbl.bPresent && !jpch.bpcc.bPresent &&
              !jpch.pclr.bPresent && !jpch.cmap.bPresent && !jpch.roid.Count());
  // A reset header box still writes its 8-byte header with no children, where an absent leaf box
  // would be refused.
  EXPECT_EQ(Box("jpch", {}), Written(jpch));
}

TEST(BoxJpxCodestreamHeader, EveryCrefGoesToTheHook) {
  Recording recording;
  qz::cDataReferenceBox dtbl;
  ASSERT_EQ(1, dtbl.AddLocation("a", 1));
  const Bytes first = Cref("pclr");
  const Bytes box = Box("jpch", B().raw(first).raw(Ihdr(1, 2, 1)).raw(Cref("lbl ")));
  qz::cCodeStreamHeaderBox jpch;
  ASSERT_EQ(1, ReadHeader(jpch, box, &RecordingHook, &dtbl));
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_EQ(qz::boxtype::kCodestreamHeader, g_calls[0].ownerType);
  EXPECT_EQ(&jpch, g_calls[0].owner);
  // The hook is given the header's own cref member to work with, along with the owner, whose
  // children a resolver could fill in.
  EXPECT_EQ(&jpch.cref, g_calls[0].cref);
  EXPECT_EQ(&dtbl, g_calls[0].dtbl);
  // The payload excludes the 8-byte box header: 36 - 8 = 28.
  EXPECT_EQ(first.size() - 8, g_calls[0].payload);
  EXPECT_EQ(qz::boxtype::kPalette, g_calls[0].tcref);
  EXPECT_EQ(qz::boxtype::kLabel, g_calls[1].tcref);
  // The ihdr sits between the two crefs, so finding it shows that the walk resumed at the right
  // place after the first hook call.
  EXPECT_EQ(1u, jpch.ihdr.bPresent);

  // A failing hook ends the walk with its status.
  g_calls.clear();
  g_hookResult = QZ_ERR_INVALID_DATA;
  // One recorded call, although the box has two crefs, shows that the walk stopped at the failure.
  // The status is the hook's own and is not turned into a read error.
  EXPECT_EQ(QZ_ERR_INVALID_DATA, ReadHeader(jpch, box, &RecordingHook));
  EXPECT_EQ(0u, jpch.bPresent);
  EXPECT_EQ(1u, g_calls.size());
}

// An empty cref (LBox 8) names nothing and hides none of the children after it; a cref of
// LBox 0 runs to the end of its header and goes to the hook with payload 0.
TEST(BoxJpxHeaderSuperboxes, EmptyCrefSkipsNothing) {
  Recording recording;
  // Has a header and no payload, so there is no type to hand over and the resolver must not be
  // called.
  const Bytes empty = B().u32(8).fourcc("cref");
  const Bytes tail = B().raw(Ihdr(1, 2, 1)).raw(Box("bpcc", {7}));
  qz::cCodeStreamHeaderBox jpch;
  ASSERT_EQ(1, ReadHeader(jpch, Box("jpch", B().raw(empty).raw(tail)), &RecordingHook));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(1u, jpch.ihdr.bPresent);
  EXPECT_EQ(1u, jpch.bpcc.bPresent);
  qz::cCompositingLayerHeaderBox jplh;
  const Bytes opct = Box("opct", {0x01});
  ASSERT_EQ(1, ReadHeader(jplh, Box("jplh", B().raw(empty).raw(opct)), &RecordingHook));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(1u, jplh.opct.bPresent);

  // Goes last in the header, since a box of length 0 takes in everything after it. The hook must
  // not take the payload of 0 for an empty cref: the type and the list are still there to be read.
  const Bytes open = B().u32(0).fourcc("cref").fourcc("pclr").raw(Box("flst", B().u16(0)));
  ASSERT_EQ(1, ReadHeader(jpch, Box("jpch", B().raw(tail).raw(open)), &RecordingHook));
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(0u, g_calls[0].payload);
  EXPECT_EQ(qz::boxtype::kPalette, g_calls[0].tcref);
  EXPECT_EQ(1u, jpch.bpcc.bPresent);
}

TEST(BoxJpxLayerHeader, ReadKeepsChildrenAndWritesNoCref) {
  Recording recording;
  const Bytes lbl = Box("lbl ", B().str("layer"));
  const Bytes cgrp = Box("cgrp", B().raw(Colr(16)).raw(Colr(17)));
  const Bytes opct = Box("opct", {0x01});
  const Bytes cdef = Box("cdef", B().u16(1).u16(0).u16(0).u16(1));
  const Bytes creg = Box("creg", B().u16(2).u16(2).u16(0).u8(1).u8(1).u8(0).u8(0));
  // 11811 grid points per metre: 300 dpi (a zero resolution would not be written back).
  const Bytes res = Box("res ", Box("resc", B().u16(11811).u16(1).u16(11811).u16(1).u8(0).u8(0)));
  // Holds two colour groups and two opacity boxes with different contents, so the checks below
  // tell the first from the later one.
  const Bytes box = Box("jplh", B().raw(Cref("opct")).raw(creg).raw(cgrp).raw(res).raw(opct)
                                    .raw(Box("cgrp", Colr(18))).raw(cdef).raw(lbl)
                                    .raw(Box("opct", {0x00})));
  qz::cCompositingLayerHeaderBox jplh;
  ASSERT_EQ(1, ReadHeader(jplh, box, &RecordingHook));
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(qz::boxtype::kCompositingLayerHeader, g_calls[0].ownerType);
  EXPECT_EQ(&jplh.cref, g_calls[0].cref);
  EXPECT_EQ(16u, jplh.cgrp.colr.EnumCS);  // the first colr of the first group
  EXPECT_EQ(1, jplh.opct.OTYP);
  EXPECT_EQ(1u, jplh.res.bPresent);
  // The expected resolution bytes come from the res box's own writer, so this test depends on
  // where the layer header puts them and not on how a resolution is encoded.
  const Bytes resWritten = Written(jplh.res);
  // If this were empty, the comparison below would pass even with the resolution missing from the
  // output.
  ASSERT_FALSE(resWritten.empty());
  EXPECT_EQ(Box("jplh", B().raw(lbl).raw(Box("cgrp", Colr(16))).raw(opct).raw(cdef).raw(creg)
                          .raw(resWritten)),
            Written(jplh));

  jplh.Reset();
  EXPECT_TRUE(!jplh.bPresent && !jplh.lbl.bPresent && !jplh.cgrp.colr.bPresent &&
              !jplh.opct.bPresent && !jplh.cdef.bPresent && !jplh.creg.bPresent &&
              !jplh.res.bPresent && !jplh.cref.bPresent);
  EXPECT_EQ(Box("jplh", {}), Written(jplh));
}

TEST(BoxJpxLayerHeader, LaterColourGroupOnlyWhileNoColourIsKnown) {
  // A first group without a colr does not stop the next one from being read.
  const Bytes box = Box("jplh", B().raw(Box("cgrp", Box("zzzz", {}))).raw(Box("cgrp", Colr(17))));
  // What matters is whether a colour has been found, not whether a cgrp was seen; a present but
  // colourless group must not block the second one with colour space 17.
  qz::cCompositingLayerHeaderBox jplh;
  ASSERT_EQ(1, ReadHeader(jplh, box, &qz::SkipCrossReference));
  EXPECT_EQ(1u, jplh.cgrp.colr.bPresent);
  EXPECT_EQ(17u, jplh.cgrp.colr.EnumCS);
  // A group that holds no colr box is not written.
  ASSERT_EQ(1, ReadHeader(jplh, Box("jplh", Box("cgrp", {})), &qz::SkipCrossReference));
  // The group counts as present after reading, yet it is left out of the output, so writing
  // depends on the colr inside and not on cgrp.bPresent.
  EXPECT_EQ(1u, jplh.cgrp.bPresent);
  EXPECT_EQ(Box("jplh", {}), Written(jplh));
}

// Covers lengths that do not fit their surroundings. In the cgrp row the group has 15 bytes of
// payload while its colr claims 16, one byte more than it may use; in the roid row 200 components
// are promised in a payload of 20 bytes.
TEST(BoxJpxHeaderSuperboxes, WalkFailures) {
  struct Case {
    const char* name;
    Bytes box;
  } cases[] = {
      {"jpch child overruns", B().u32(8 + 8 + 14).fourcc("jpch").u32(8 + 14 + 10).fourcc("ihdr")
                                  .u32(1).u32(1).u16(1).u8(7).u8(7).u8(0).u8(0)},
      {"jpch truncated", B().u32(8 + 100).fourcc("jpch").raw(Ihdr(1, 1, 1))},
      {"jpch bad ihdr", Box("jpch", Box("ihdr", B().u32(1)))},
      {"jpch roid count lies", Box("jpch", Box("roid", B().u8(200).fill(19)))},
      {"jpch four bytes left", Box("jpch", B().raw(Ihdr(1, 1, 1)).u32(0))},
      {"jplh bad opct", Box("jplh", Box("opct", {0x00, 0x00}))},
      {"jplh cgrp overruns", Box("jplh", B().u32(8 + 8 + 7).fourcc("cgrp").u32(8 + 7 + 1).fourcc("colr")
                                             .u8(1).u8(0).u8(0).u32(16))},
      {"jplh four bytes left", Box("jplh", B().u32(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t grown = 0;
    int status = 0;
    uint32_t present = 1;
    // Bytes 4 to 7 are the box type, and jpch and jplh differ at byte 6, so this picks the class
    // to read the row with.
    if (c.box[4] == 'j' && c.box[6] == 'c') {
      qz::cCodeStreamHeaderBox jpch;
      // ReadHeader creates its reader inside the measured call, so the copy of the fixture counts
      // towards the growth; that is why the limit includes the box's size.
      grown = PeakGrowth([&] { status = ReadHeader(jpch, c.box, &qz::SkipCrossReference); });
      present = jpch.bPresent;
    } else {
      qz::cCompositingLayerHeaderBox jplh;
      grown = PeakGrowth([&] { status = ReadHeader(jplh, c.box, &qz::SkipCrossReference); });
      present = jplh.bPresent;
    }
    EXPECT_EQ(QZ_ERR_READ_FAILED, status);
    EXPECT_EQ(0u, present);
    EXPECT_LE(grown, int64_t(c.box.size()) + 64);  // the held copy of the fixture, no more
  }
  // An empty header box is present with no children.
  qz::cCodeStreamHeaderBox jpch;
  // A header without children is accepted; requiring particular children is not part of this read.
  ASSERT_EQ(1, ReadHeader(jpch, Box("jpch", {}), &qz::SkipCrossReference));
  EXPECT_EQ(1u, jpch.bPresent);
  EXPECT_EQ(0u, jpch.ihdr.bPresent);
}

TEST(BoxJpxColourGroup, FirstColourWinsAndRoundTrips) {
  qz::cColorGroupBox cgrp;
  // The unknown free child is passed over, and the first colr, 17, is kept although another
  // follows.
  ASSERT_EQ(1, ReadFrom(cgrp, Box("cgrp", B().raw(Box("free", {})).raw(Colr(17)).raw(Colr(16)))));
  EXPECT_EQ(17u, cgrp.colr.EnumCS);
  EXPECT_EQ(Box("cgrp", Colr(17)), Written(cgrp));
  cgrp.Reset();
  EXPECT_TRUE(!cgrp.bPresent && !cgrp.colr.bPresent);
  // Written by itself, an empty group gives a bare header. Leaving out colourless groups is done
  // by the layer header, not here.
  EXPECT_EQ(Box("cgrp", {}), Written(cgrp));
}

// ---- real files ----------------------------------------------------------------------------

// The top-level boxes of type `type` in a file, each as its whole bytes.
std::vector<Bytes> TopLevel(const Bytes& file, const char* type) {
  std::vector<Bytes> found;
  size_t off = 0;
  // At least 8 bytes must remain for a length and a type, so trailing scraps end the scan without
  // reading past the file.
  while (off + 8 <= file.size()) {
    // The first byte is widened before the shift because it would otherwise be shifted as an int,
    // where a value of 0x80 or more reaches the sign bit.
    uint64_t len = (uint64_t(file[off]) << 24) | (file[off + 1] << 16) | (file[off + 2] << 8) |
                   file[off + 3];
    // A length of 0 means that the box extends to the end of the file.
    if (len == 0) len = file.size() - off;
    // Refusing lengths below 8 also guarantees progress, as off grows by at least 8 each round.
    // Comparing with the bytes left, rather than adding to off, keeps a large length from running
    // past the end.
    if (len < 8 || len > file.size() - off) break;  // no XLBox boxes before the codestreams here
    if (std::memcmp(&file[off + 4], type, 4) == 0)
      found.emplace_back(file.begin() + long(off), file.begin() + long(off + len));
    off += size_t(len);
  }
  return found;
}

TEST(BoxJpxCorpus, RealHeaderBoxesRoundTrip) {
  const char* files[] = {"valid/is_jpx.jp2", "conformance/file5.jp2", "conformance/file7.jp2",
                         "malformed/issue211.jp2", "malformed/issue391.jp2",
                         "malformed/small_world_non_consecutive_tilepart_tlm.jp2"};
  // Counted so that the loops below cannot pass by finding nothing.
  int rreqs = 0, headers = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const Bytes file = qzt::ReadFile(qzt::Corpus(name));
    ASSERT_FALSE(file.empty());
    for (const Bytes& box : TopLevel(file, "rreq")) {
      Bytes out;
      EXPECT_EQ(1, ReadWrite<qz::cReaderRequirementsBox>()(box, &out));
      EXPECT_EQ(box, out);
      ++rreqs;
    }
    for (const Bytes& box : TopLevel(file, "jpch")) {
      qz::cCodeStreamHeaderBox jpch;
      EXPECT_EQ(1, ReadHeader(jpch, box, &qz::SkipCrossReference));
      // Equality with the original bytes also requires that these files keep their children in the
      // order the writer uses.
      EXPECT_EQ(box, Written(jpch));
      ++headers;
    }
    for (const Bytes& box : TopLevel(file, "jplh")) {
      qz::cCompositingLayerHeaderBox jplh;
      EXPECT_EQ(1, ReadHeader(jplh, box, &qz::SkipCrossReference));
      EXPECT_EQ(box, Written(jplh));
      ++headers;
    }
  }
  // A changed corpus or a scan that stops too early shows up here, where the loops alone would
  // just check fewer boxes.
  EXPECT_EQ(6, rreqs);
  EXPECT_EQ(2, headers);

  // Two-byte masks of a real file, held low byte first.
  qz::cReaderRequirementsBox rreq;
  // The at(0) throws if the file has no rreq box, which fails the test instead of reading an
  // element that does not exist.
  ASSERT_EQ(1, ReadFrom(rreq, TopLevel(qzt::ReadFile(qzt::Corpus("valid/is_jpx.jp2")), "rreq").at(0)));
  ASSERT_EQ(2, rreq.ML);
  // In the file these masks are FF 00 and 00 FF; reversed in memory they become 00 FF and FF 00.
  EXPECT_EQ((Bytes{0x00, 0xFF}), Bytes(rreq.FUAM, rreq.FUAM + 2));
  EXPECT_EQ((Bytes{0xFF, 0x00}), Bytes(rreq.DCM, rreq.DCM + 2));
  ASSERT_EQ(8, rreq.NSF);
  std::vector<uint32_t> features, highBytes;
  // SM[1] is the high byte of each two-byte mask. The eight features each use a different bit of
  // it, from 0x80 down to 0x01, so a swapped byte order or a misplaced entry would show.
  for (uint32_t i = 0; i < rreq.NSF; ++i) {
    features.push_back(rreq.pStandardFeatures[i].SF);
    highBytes.push_back(rreq.pStandardFeatures[i].SM[1]);
  }
  EXPECT_EQ((std::vector<uint32_t>{5, 45, 18, 1, 8, 12, 31, 20}), features);
  EXPECT_EQ((std::vector<uint32_t>{0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}), highBytes);
  EXPECT_EQ(0, rreq.NVF);
}

// A builder given a count without its array refuses it instead of reading from nowhere.
TEST(JpxBoxes, BuildersRefuseACountWithoutItsArray) {
  qz::cFragmentListBox flst;
  EXPECT_EQ(QZ_ERR_NULL_POINTER, flst.Build(nullptr, 2));
  qz::cOpacityBox opct;
  // The value array's length is passed separately from the channel count, and it is the nonzero
  // length of 3 with a null array that is refused.
  EXPECT_EQ(QZ_ERR_NULL_POINTER, opct.Build(qz::cOpacityBox::kChromaKey, 1, nullptr, 3));
  qz::cCodeStreamRegistrationBox creg;
  EXPECT_EQ(QZ_ERR_NULL_POINTER, creg.Build(1, 1, nullptr, 2));
  qz::cInstructionsSetBox inst;
  EXPECT_EQ(QZ_ERR_NULL_POINTER, inst.Build(qz::cInstructionsSetBox::kOffset, 0, 0, nullptr, 1));
  // Works through the common base class. A refused Build must leave the box absent, so that a
  // later Write reports it as incomplete instead of using a count with no array.
  for (qz::cBox* box : std::initializer_list<qz::cBox*>{&flst, &opct, &creg, &inst})
    EXPECT_EQ(0u, box->bPresent);
  // An empty array may be null.
  EXPECT_EQ(1, flst.Build(nullptr, 0));
  // A count of 0 means the pointer is not needed, so a box with no entries can be built without a
  // dummy array.
  EXPECT_EQ(1, creg.Build(1, 1, nullptr, 0));
}

}  // namespace
