// User box records on a handle: set, get and free of every record type, the engine each
// type belongs to, refusals, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one handle for the length of a scope, so an ASSERT_ that leaves a test early still destroys
// it. Helpers take the plain HJP2FILEFORMAT through the conversion; a copy of the struct itself
// would destroy the same handle twice.
struct Handle {
  HJP2FILEFORMAT h = Qz_Jp2Create();
  ~Handle() { Qz_Jp2Destroy(h); }
  operator HJP2FILEFORMAT() const { return h; }
};

// The table drives the tests that loop over types. A type added here must also be placed in
// IsResolution, HeldAsOne, Fixture::Records and ExpectRecord, where the default cases treat an
// unlisted type as a plain data box held as a list.
const eJP2BOXTYPE kAllTypes[] = {
    JP2_RESOLUTION_BOX, JP2_IPR_BOX, JP2_XML_BOX, JP2_UUID_BOX, JP2_UUID_INFO_BOX,
    JPX_RESOLUTION_BOX, JPX_IPR_BOX, JPX_XML_BOX, JPX_UUID_BOX, JPX_UUID_INFO_BOX,
    JPX_MPEG7_BOX, JPX_FREE_BOX, JPX_BINARY_FILTER_BOX, JPX_DESIRED_REPRODUCTION_BOX,
    JPX_COMPOSITION_BOX, JPX_DIGITAL_SIGNATURE_BOX, JPX_ASSOCIATION_BOX, JPX_MEDIA_DATA_BOX};

// The resolution types follow their own rules in these tests: a get with nothing set succeeds with
// null and 0, a free accepts a null array, and a set is not expected to allocate.
bool IsResolution(eJP2BOXTYPE t) { return t == JP2_RESOLUTION_BOX || t == JPX_RESOLUTION_BOX; }

// Tests compare two readings and never an absolute value, so blocks the handle already holds do
// not disturb the result.
int64_t LiveBlocks() {
  QZK_STATS stats{};
  QzK_GetStats(&stats);
  return stats.liveBlocks;
}

// The bytes depend on the arguments alone and wrap modulo 256: seed 2 and size 3 give 62, 69, 76.
// A second Fixture of the same type therefore holds the same payloads and can stand in for the
// first.
Bytes Payload(int seed, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 31 + i * 7);
  return b;
}

// Null yields an empty vector whatever the size says. Fixture payloads have at least 3 bytes, so a
// null pointer with a non-zero size cannot pass a comparison with one.
Bytes Of(const unsigned char* p, uint32_t size) { return p ? Bytes(p, p + size) : Bytes(); }

// The engine reports nothing of `type`.
void ExpectNothing(HJP2FILEFORMAT h, eJP2BOXTYPE type) {
  // The non-null pointer and the 7 are markers: the checks below pass only if the call itself
  // writes null and 0, even when it returns an error.
  void* records = reinterpret_cast<void*>(1);
  unsigned count = 7;
  EXPECT_EQ(Qz_Jp2GetBoxes(h, type, &records, &count),
            IsResolution(type) ? QZ_SUCCESS : QZ_ERR_BOX_NOT_FOUND)
      << "type " << type;
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0u);
}

// ---- record fixtures: one per record kind, each able to set any type of its kind ------------

// Five distinct records of the type's kind, with the arrays they point to.
struct Fixture {
  // The records point into these vectors, and composition points into sets. A copied Fixture would
  // still point into the one it was copied from, so use it where it was built.
  std::vector<Bytes> data;
  std::vector<std::vector<QZ_JP2_UUID>> uuids;
  std::vector<std::vector<QZ_JP2_INSTRUCTION>> instructions;
  std::vector<QZ_JP2_INSTRUCTION_SET> sets;
  std::vector<QZ_JP2_DATA_BOX> dataRecords;
  std::vector<QZ_JP2_UUID_BOX> uuidRecords;
  std::vector<QZ_JP2_UUID_INFO_BOX> infoRecords;
  std::vector<QZ_JP2_DIGITAL_SIGNATURE_BOX> signatureRecords;
  // Resolution and composition are single structs, yet tests pass them with a count of kCount.
  // That relies on the engine reading just the first record for these types.
  QZ_JP2_RESOLUTION_BOX resolution{};
  QZ_JP2_COMPOSITION_BOX composition{};

  static constexpr unsigned kCount = 5;

  explicit Fixture(eJP2BOXTYPE type) {
    data.reserve(kCount);
    // Sizes are 3, 8, 13, 18 and 23, so a record returned in the wrong place already differs in
    // length. The seed, type * 10 + i, stays distinct between types because i is below 10.
    for (unsigned i = 0; i < kCount; ++i) data.push_back(Payload(int(type * 10 + i), 3 + i * 5));
    // The first resolution value varies with the type, so a JP2 value returned for the JPX type,
    // or the reverse, would be noticed.
    resolution = {sizeof resolution, 72u + type, 96, 300, 150};
    for (unsigned i = 0; i < kCount; ++i) {
      QZ_JP2_DATA_BOX d{sizeof d, data[i].data(), uint32_t(data[i].size())};
      dataRecords.push_back(d);
      QZ_JP2_UUID_BOX u{};
      u.uStructSize = sizeof u;
      // Neighbouring records overlap but never match: record 0 runs from 0xA0 to 0xAF, record 1
      // from 0xA1 to 0xB0. The nested uStructSize stays 0, and ExpectRecord wants 0 back.
      for (int k = 0; k < 16; ++k) u.Uuid.Uuid[k] = uint8_t(0xA0 + i + k);
      u.pData = data[i].data();
      u.uDataSize = uint32_t(data[i].size());
      uuidRecords.push_back(u);
      QZ_JP2_DIGITAL_SIGNATURE_BOX s{};
      s.uStructSize = sizeof s;
      s.uSignatureType = uint8_t(i);
      s.uPointerType = uint8_t(i % 2);
      // The offset needs more than 32 bits. Cut to 32 bits, record 3 would come back as 3 instead
      // of 0x100000003.
      s.uOffset = 0x100000000ull + i;
      s.uLength = 1000 + i;
      s.pData = data[i].data();
      s.uDataSize = uint32_t(data[i].size());
      signatureRecords.push_back(s);
    }
    uuids.resize(kCount);
    for (unsigned i = 0; i < kCount; ++i) {
      // Record i gets i + 1 ids, so the lists are 1 to 5 long and a list attached to the wrong
      // record fails on its count.
      for (unsigned k = 0; k <= i; ++k) {
        QZ_JP2_UUID id{};
        for (int b = 0; b < 16; ++b) id.Uuid[b] = uint8_t(i * 16 + k + b);
        uuids[i].push_back(id);
      }
      QZ_JP2_UUID_INFO_BOX r{};
      r.uStructSize = sizeof r;
      r.UuidList.uCount = uint16_t(uuids[i].size());
      // Taken only once the inner list is complete, because a later push_back could move the
      // storage and leave this pointer dangling. The instruction sets below follow the same order.
      r.UuidList.pUuids = uuids[i].data();
      r.Url.uVersion = uint8_t(i);
      r.Url.Flags[0] = 1;
      // Flags[1] stays 0, so record 3 carries 1, 0, 3 and a reordering of the three bytes shows.
      r.Url.Flags[2] = uint8_t(i);
      r.Url.pLocation = data[i].data();
      r.Url.uLocationSize = uint32_t(data[i].size());
      infoRecords.push_back(r);
    }
    instructions.resize(2);
    for (unsigned s = 0; s < 2; ++s) {
      // Set 0 gets one instruction and set 1 gets two, which makes the sets differ in length as
      // well as in content.
      for (unsigned k = 0; k < s + 1; ++k) {
        QZ_JP2_INSTRUCTION in{};
        in.uStructSize = sizeof in;
        in.uXO = 10 * s + k;
        in.uYO = 20 + k;
        in.uWidth = 64;
        in.uHeight = 48;
        in.bPersist = 1;
        in.uLife = 5 + k;
        in.uNextUse = 2;
        in.uXC = 1;
        in.uYC = 2;
        in.uWC = 3;
        in.uHC = 4;
        instructions[s].push_back(in);
      }
      // uStructSize is left 0 here, but ExpectRecord wants the real size back: the engine has to
      // fill it in. The instructions do carry their size, since they are compared byte for byte.
      QZ_JP2_INSTRUCTION_SET set{};
      set.uType = uint16_t(s == 0 ? 3 : 39);
      set.uRepeat = uint16_t(s);
      set.uTick = 40 + s;
      set.uCount = uint32_t(instructions[s].size());
      set.pInstructions = instructions[s].data();
      sets.push_back(set);
    }
    composition.uStructSize = sizeof composition;
    // The order is struct size, height, width, loop: height 480 comes before width 640.
    composition.Options = {0, 480, 640, 2};
    composition.Sets.pSets = sets.data();
    composition.Sets.uCount = uint32_t(sets.size());
  }

  // The record struct follows from the box type, hence the untyped pointer. The cases must agree
  // with the casts in ExpectRecord. The result points into the fixture and is valid only as long
  // as it lives.
  void* Records(eJP2BOXTYPE type) {
    switch (type) {
      case JP2_RESOLUTION_BOX:
      case JPX_RESOLUTION_BOX: return &resolution;
      case JP2_UUID_BOX:
      case JPX_UUID_BOX:
      case JPX_BINARY_FILTER_BOX: return uuidRecords.data();
      case JP2_UUID_INFO_BOX:
      case JPX_UUID_INFO_BOX: return infoRecords.data();
      case JPX_COMPOSITION_BOX: return &composition;
      case JPX_DIGITAL_SIGNATURE_BOX: return signatureRecords.data();
      default: return dataRecords.data();
    }
  }
};

// For these types a set of kCount records succeeds but a get returns one, and the tests compare it
// with record 0 of the fixture.
bool HeldAsOne(eJP2BOXTYPE t) {
  return IsResolution(t) || t == JP2_IPR_BOX || t == JPX_IPR_BOX ||
         t == JPX_DESIRED_REPRODUCTION_BOX || t == JPX_COMPOSITION_BOX;
}

// Compares the records a get returned with record i of the fixture.
void ExpectRecord(eJP2BOXTYPE type, const void* records, unsigned i, const Fixture& f) {
  // An ASSERT_ in this helper leaves the helper only, so the calling test goes on and still frees
  // the records.
  SCOPED_TRACE("record " + std::to_string(i));
  switch (type) {
    case JP2_RESOLUTION_BOX:
    case JPX_RESOLUTION_BOX: {
      auto& r = static_cast<const QZ_JP2_RESOLUTION_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      EXPECT_EQ(r.uCaptureXResolution, f.resolution.uCaptureXResolution);
      EXPECT_EQ(r.uCaptureYResolution, 96u);
      EXPECT_EQ(r.uDisplayXResolution, 300u);
      EXPECT_EQ(r.uDisplayYResolution, 150u);
      break;
    }
    case JP2_UUID_BOX:
    case JPX_UUID_BOX:
    case JPX_BINARY_FILTER_BOX: {
      auto& r = static_cast<const QZ_JP2_UUID_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      EXPECT_EQ(r.Uuid.uStructSize, 0u);
      EXPECT_EQ(std::memcmp(r.Uuid.Uuid, f.uuidRecords[i].Uuid.Uuid, 16), 0);
      EXPECT_EQ(Of(r.pData, r.uDataSize), f.data[i]);
      break;
    }
    case JP2_UUID_INFO_BOX:
    case JPX_UUID_INFO_BOX: {
      auto& r = static_cast<const QZ_JP2_UUID_INFO_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      // Structs nested in a UUID info record come back with size 0, unlike those nested in a
      // composition, where the size is filled in.
      EXPECT_EQ(r.UuidList.uStructSize, 0u);
      EXPECT_EQ(r.Url.uStructSize, 0u);
      // Must stop on a mismatch: the loop indexes the fixture's list with the returned count and
      // would run past its end.
      ASSERT_EQ(r.UuidList.uCount, f.uuids[i].size());
      for (unsigned k = 0; k < r.UuidList.uCount; ++k) {
        EXPECT_EQ(r.UuidList.pUuids[k].uStructSize, 0u);
        EXPECT_EQ(std::memcmp(r.UuidList.pUuids[k].Uuid, f.uuids[i][k].Uuid, 16), 0);
      }
      EXPECT_EQ(r.Url.uVersion, uint8_t(i));
      EXPECT_EQ(std::memcmp(r.Url.Flags, f.infoRecords[i].Url.Flags, 3), 0);
      EXPECT_EQ(Of(r.Url.pLocation, r.Url.uLocationSize), f.data[i]);
      break;
    }
    case JPX_COMPOSITION_BOX: {
      auto& r = static_cast<const QZ_JP2_COMPOSITION_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      EXPECT_EQ(r.Options.uStructSize, sizeof r.Options);
      EXPECT_EQ(r.Options.uHeight, 480u);
      EXPECT_EQ(r.Options.uWidth, 640u);
      EXPECT_EQ(r.Options.uLoop, 2u);
      EXPECT_EQ(r.Sets.uStructSize, sizeof r.Sets);
      ASSERT_EQ(r.Sets.uCount, 2u);
      for (unsigned s = 0; s < 2; ++s) {
        const QZ_JP2_INSTRUCTION_SET& set = r.Sets.pSets[s];
        EXPECT_EQ(set.uStructSize, sizeof set);
        EXPECT_EQ(set.uType, f.sets[s].uType);
        EXPECT_EQ(set.uRepeat, f.sets[s].uRepeat);
        EXPECT_EQ(set.uTick, f.sets[s].uTick);
        ASSERT_EQ(set.uCount, f.sets[s].uCount);
        // Compares whole instructions as raw bytes, so every field has to survive, uStructSize
        // included. The count check above keeps the read inside the fixture's array.
        EXPECT_EQ(std::memcmp(set.pInstructions, f.instructions[s].data(),
                              set.uCount * sizeof(QZ_JP2_INSTRUCTION)),
                  0);
      }
      break;
    }
    case JPX_DIGITAL_SIGNATURE_BOX: {
      auto& r = static_cast<const QZ_JP2_DIGITAL_SIGNATURE_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      EXPECT_EQ(r.uSignatureType, f.signatureRecords[i].uSignatureType);
      EXPECT_EQ(r.uPointerType, f.signatureRecords[i].uPointerType);
      EXPECT_EQ(r.uOffset, f.signatureRecords[i].uOffset);
      EXPECT_EQ(r.uLength, f.signatureRecords[i].uLength);
      EXPECT_EQ(Of(r.pData, r.uDataSize), f.data[i]);
      break;
    }
    default: {
      auto& r = static_cast<const QZ_JP2_DATA_BOX*>(records)[i];
      EXPECT_EQ(r.uStructSize, sizeof r);
      EXPECT_EQ(Of(r.pData, r.uDataSize), f.data[i]);
    }
  }
}

// ---- round trips --------------------------------------------------------------------------

// Every type: five records set, got back in order (one for the types held as one), freed;
// no other type sees them, and the caller's arrays may change afterwards.
TEST(UserBoxes, EveryTypeRoundTripsAndStaysInItsOwnPlace) {
  for (eJP2BOXTYPE type : kAllTypes) {
    SCOPED_TRACE("type " + std::to_string(type));
    Handle h;
    Fixture f(type);
    ASSERT_EQ(Qz_Jp2SetBoxes(h, type, f.Records(type), Fixture::kCount), QZ_SUCCESS);
    for (Bytes& d : f.data) std::fill(d.begin(), d.end(), 0);  // set took copies
    // Rebuilt from the type, because the payloads in f are now zero. Had the engine kept the
    // caller's pointers, the returned bytes would be zero and differ from this copy.
    Fixture original(type);

    // This also keeps the two families apart: after JP2_XML_BOX is set, JPX_XML_BOX must still
    // report nothing.
    for (eJP2BOXTYPE other : kAllTypes)
      if (other != type) ExpectNothing(h, other);

    void* records = nullptr;
    unsigned count = 0;
    ASSERT_EQ(Qz_Jp2GetBoxes(h, type, &records, &count), QZ_SUCCESS);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(count, HeldAsOne(type) ? 1u : Fixture::kCount);
    for (unsigned i = 0; i < count; ++i) ExpectRecord(type, records, i, original);
    // A free gets the same type and count as the get that handed out the array.
    EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, records, count), QZ_SUCCESS);
  }
}

TEST(UserBoxes, ListSetReplacesAndCountZeroEmpties) {
  Handle h;
  Fixture f(JP2_XML_BOX);
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, f.Records(JP2_XML_BOX), 2), QZ_SUCCESS);
  // A second set replaces the list rather than adding to it.
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, &f.dataRecords[3], 1), QZ_SUCCESS);
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &records, &count), QZ_SUCCESS);
  ASSERT_EQ(count, 1u);
  auto* r = static_cast<QZ_JP2_DATA_BOX*>(records);
  EXPECT_EQ(Of(r->pData, r->uDataSize), f.data[3]);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JP2_XML_BOX, records, count), QZ_SUCCESS);

  // A null pointer is refused whatever the count, and the list stays.
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, nullptr, 0), QZ_ERR_NULL_POINTER);
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &records, &count), QZ_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JP2_XML_BOX, records, count), QZ_SUCCESS);

  // Emptying takes a valid pointer with a count of 0; the null pointer above was refused with that
  // same count.
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, f.Records(JP2_XML_BOX), 0), QZ_SUCCESS);
  ExpectNothing(h, JP2_XML_BOX);
}

TEST(UserBoxes, EmptyPayloadsAndEmptyLocation) {
  Handle h;
  // Null data is accepted here because the size is 0; with a non-zero size it is refused.
  QZ_JP2_DATA_BOX empty{sizeof empty, nullptr, 0};
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JPX_FREE_BOX, &empty, 1), QZ_SUCCESS);
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_FREE_BOX, &records, &count), QZ_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(static_cast<QZ_JP2_DATA_BOX*>(records)->uDataSize, 0u);
  EXPECT_EQ(static_cast<QZ_JP2_DATA_BOX*>(records)->pData, nullptr);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JPX_FREE_BOX, records, count), QZ_SUCCESS);

  // The leading 0 is the struct size; the id bytes are 1, 2, 3 and then zeros, so Uuid[2] reads
  // back as 3.
  QZ_JP2_UUID id{0, {1, 2, 3}};
  QZ_JP2_UUID_INFO_BOX info{};
  info.uStructSize = sizeof info;
  info.UuidList.uCount = 1;
  info.UuidList.pUuids = &id;
  info.Url.uVersion = 3;
  unsigned char location = 'x';
  info.Url.pLocation = &location;  // ignored: the size is 0
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, &info, 1), QZ_SUCCESS);
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_UUID_INFO_BOX, &records, &count), QZ_SUCCESS);
  ASSERT_EQ(count, 1u);
  auto* r = static_cast<QZ_JP2_UUID_INFO_BOX*>(records);
  EXPECT_EQ(r->Url.uLocationSize, 0u);
  EXPECT_EQ(r->Url.pLocation, nullptr);
  EXPECT_EQ(r->Url.uVersion, 3u);
  ASSERT_EQ(r->UuidList.uCount, 1u);
  EXPECT_EQ(r->UuidList.pUuids[0].Uuid[2], 3u);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JP2_UUID_INFO_BOX, records, count), QZ_SUCCESS);
}

TEST(UserBoxes, ResolutionAbsentGivesSuccessWithNothing) {
  Handle h;
  // Read after the handle exists, so the handle's own blocks are part of the baseline.
  const int64_t blocks = LiveBlocks();
  ExpectNothing(h, JP2_RESOLUTION_BOX);
  ExpectNothing(h, JPX_RESOLUTION_BOX);
  EXPECT_EQ(LiveBlocks(), blocks);  // the record allocated for it went back
  // Freeing the resolution takes any array, null included.
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JP2_RESOLUTION_BOX, nullptr, 0), QZ_SUCCESS);
}

TEST(UserBoxes, CompositionOfEmptySetsAndOfNoSets) {
  Handle h;
  // A set without instructions is still a set: it keeps its type, repeat and tick, and comes back
  // with a null instruction pointer.
  QZ_JP2_INSTRUCTION_SET set{};
  set.uType = 1;
  set.uRepeat = 2;
  set.uTick = 3;
  QZ_JP2_COMPOSITION_BOX comp{};
  comp.uStructSize = sizeof comp;
  comp.Options = {0, 10, 20, 1};
  comp.Sets.pSets = &set;
  comp.Sets.uCount = 1;
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JPX_COMPOSITION_BOX, &comp, 1), QZ_SUCCESS);
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_COMPOSITION_BOX, &records, &count), QZ_SUCCESS);
  ASSERT_EQ(count, 1u);
  auto* r = static_cast<QZ_JP2_COMPOSITION_BOX*>(records);
  EXPECT_EQ(r->Options.uHeight, 10u);
  EXPECT_EQ(r->Options.uWidth, 20u);
  ASSERT_EQ(r->Sets.uCount, 1u);
  EXPECT_EQ(r->Sets.pSets[0].uStructSize, sizeof(QZ_JP2_INSTRUCTION_SET));
  EXPECT_EQ(r->Sets.pSets[0].uCount, 0u);
  EXPECT_EQ(r->Sets.pSets[0].pInstructions, nullptr);
  EXPECT_EQ(r->Sets.pSets[0].uType, 1u);
  EXPECT_EQ(r->Sets.pSets[0].uRepeat, 2u);
  EXPECT_EQ(r->Sets.pSets[0].uTick, 3u);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JPX_COMPOSITION_BOX, records, count), QZ_SUCCESS);

  // Options without any set are nothing to report; the earlier sets are gone.
  comp.Sets.uCount = 0;
  // Null is allowed only because the count is 0 too.
  comp.Sets.pSets = nullptr;
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JPX_COMPOSITION_BOX, &comp, 1), QZ_SUCCESS);
  ExpectNothing(h, JPX_COMPOSITION_BOX);
}

// ---- refusals -----------------------------------------------------------------------------

TEST(UserBoxes, ValuesThatAreNotTypesAreRefusedEverywhere) {
  Handle h;
  // The record is valid in itself, which leaves the type value as the reason for each refusal.
  QZ_JP2_DATA_BOX record{sizeof record, nullptr, 0};
  for (int value : {0, 6, 7, 8, 9, 10, 24, -1, 0x7fffffff}) {
    SCOPED_TRACE("value " + std::to_string(value));
    auto type = static_cast<eJP2BOXTYPE>(value);
    // Unlike a get that finds no box, a get with a bad type must leave both outputs untouched, so
    // the markers are expected back.
    void* records = reinterpret_cast<void*>(1);
    unsigned count = 7;
    EXPECT_EQ(Qz_Jp2SetBoxes(h, type, &record, 1), QZ_ERR_BAD_PARAMETER);
    EXPECT_EQ(Qz_Jp2GetBoxes(h, type, &records, &count), QZ_ERR_BAD_PARAMETER);
    EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, &record, 1), QZ_ERR_BAD_PARAMETER);
    EXPECT_EQ(records, reinterpret_cast<void*>(1));
    EXPECT_EQ(count, 7u);
  }
}

// Null records and wrong sizes, for every type: refused, and what was set stays.
TEST(UserBoxes, NullAndWrongSizeAreRefusedWithNothingChanged) {
  for (eJP2BOXTYPE type : kAllTypes) {
    SCOPED_TRACE("type " + std::to_string(type));
    Handle h;
    Fixture f(type);
    ASSERT_EQ(Qz_Jp2SetBoxes(h, type, f.Records(type), 1), QZ_SUCCESS);

    Fixture other(type);
    // Works for all record kinds only while uStructSize is a uint32_t and the first member of each
    // record struct.
    auto* size = static_cast<uint32_t*>(other.Records(type));
    // Saved up front because the loop overwrites the field that the wrong sizes are derived from.
    const uint32_t right = *size;
    EXPECT_EQ(Qz_Jp2SetBoxes(h, type, nullptr, 1), QZ_ERR_NULL_POINTER);
    for (uint32_t wrong : {0u, right - 1, right + 1, right + 8}) {
      *size = wrong;
      EXPECT_EQ(Qz_Jp2SetBoxes(h, type, other.Records(type), 1), QZ_ERR_STRUCT_SIZE);
      if (!IsResolution(type)) {
        EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, other.Records(type), 1), QZ_ERR_STRUCT_SIZE);
      }
    }
    if (!IsResolution(type)) {
      EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, nullptr, 1), QZ_ERR_NULL_POINTER);
    }
    EXPECT_EQ(Qz_Jp2GetBoxes(h, type, nullptr, nullptr), QZ_ERR_NULL_POINTER);

    void* records = nullptr;
    unsigned count = 0;
    ASSERT_EQ(Qz_Jp2GetBoxes(h, type, &records, &count), QZ_SUCCESS);
    ASSERT_EQ(count, 1u);
    ExpectRecord(type, records, 0, f);
    EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, records, count), QZ_SUCCESS);
  }
}

// A record that promises bytes it does not point to is refused before anything changes.
TEST(UserBoxes, ArraysMissingBehindNonZeroCountsAreRefused) {
  Handle h;
  Fixture f(JPX_XML_BOX);
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JPX_XML_BOX, f.Records(JPX_XML_BOX), 2), QZ_SUCCESS);
  // Only the second record is broken. An engine that stored records while still checking them
  // would leave 1 box here instead of the earlier 2.
  f.dataRecords[1].pData = nullptr;
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JPX_XML_BOX, f.Records(JPX_XML_BOX), 2), QZ_ERR_NULL_POINTER);
  void* records = nullptr;
  unsigned count = 0;
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_XML_BOX, &records, &count), QZ_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JPX_XML_BOX, records, count), QZ_SUCCESS);

  Fixture c(JPX_COMPOSITION_BOX);
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JPX_COMPOSITION_BOX, &c.composition, 1), QZ_SUCCESS);
  // The set still claims two instructions, so the null is found one level below the composition
  // record; the next case removes the array of sets itself.
  c.sets[1].pInstructions = nullptr;
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JPX_COMPOSITION_BOX, &c.composition, 1), QZ_ERR_NULL_POINTER);
  c.composition.Sets.pSets = nullptr;
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JPX_COMPOSITION_BOX, &c.composition, 1), QZ_ERR_NULL_POINTER);
  ASSERT_EQ(Qz_Jp2GetBoxes(h, JPX_COMPOSITION_BOX, &records, &count), QZ_SUCCESS);
  EXPECT_EQ(static_cast<QZ_JP2_COMPOSITION_BOX*>(records)->Sets.uCount, 2u);
  EXPECT_EQ(Qz_Jp2FreeBoxes(h, JPX_COMPOSITION_BOX, records, count), QZ_SUCCESS);

  Fixture u(JP2_UUID_INFO_BOX);
  u.infoRecords[0].UuidList.pUuids = nullptr;
  EXPECT_EQ(Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, u.Records(JP2_UUID_INFO_BOX), 1),
            QZ_ERR_NULL_POINTER);
  ExpectNothing(h, JP2_UUID_INFO_BOX);
}

// ---- allocation failures ------------------------------------------------------------------

// Every allocation of a get fails in turn: -1 with nothing handed out and nothing left.
TEST(UserBoxes, GetUnderAllocationFailureReleasesEverything) {
  for (eJP2BOXTYPE type : kAllTypes) {
    SCOPED_TRACE("type " + std::to_string(type));
    Handle h;
    Fixture f(type);
    ASSERT_EQ(Qz_Jp2SetBoxes(h, type, f.Records(type), Fixture::kCount), QZ_SUCCESS);
    // The loop needs a start value other than QZ_SUCCESS. If the two were equal it would never
    // run, and the check on n at the end would fail.
    int status = 0;
    long n = 1;
    for (; n < 100 && status != QZ_SUCCESS; ++n) {
      // Read anew in each round, so a leak is pinned to the n that caused it.
      const int64_t blocks = LiveBlocks();
      void* records = reinterpret_cast<void*>(1);
      unsigned count = 7;
      QzK_FailAllocationAfter(n);
      status = Qz_Jp2GetBoxes(h, type, &records, &count);
      // Switches the injected failure off before anything else runs, so the free and the next
      // round are not hit by it.
      QzK_FailAllocationAfter(0);
      if (status == QZ_SUCCESS) {
        EXPECT_EQ(count, HeldAsOne(type) ? 1u : Fixture::kCount);
        EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, records, count), QZ_SUCCESS);
      } else {
        EXPECT_EQ(status, QZ_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(records, nullptr);
        EXPECT_EQ(count, 0u);
      }
      EXPECT_EQ(LiveBlocks(), blocks);
    }
    EXPECT_EQ(status, QZ_SUCCESS);
    // n also advances after the successful round: success at the first try would leave 2, so more
    // than 2 means at least one round failed.
    EXPECT_GT(n, 2);  // at least the first allocation failed
  }
}

// Every allocation of a set fails in turn: -1, and a list keeps the boxes made before.
TEST(UserBoxes, SetUnderAllocationFailureKeepsTheEarlierBoxes) {
  for (eJP2BOXTYPE type : kAllTypes) {
    if (IsResolution(type)) continue;  // allocates nothing
    SCOPED_TRACE("type " + std::to_string(type));
    Fixture f(type);
    int status = 0;
    long n = 1;
    for (; n < 200 && status != QZ_SUCCESS; ++n) {
      // A new handle each round, so boxes found afterwards can only come from this set. It is
      // created before the failure is armed, which keeps its own allocations out of the count.
      Handle h;
      QzK_FailAllocationAfter(n);
      status = Qz_Jp2SetBoxes(h, type, f.Records(type), Fixture::kCount);
      QzK_FailAllocationAfter(0);
      if (status == QZ_SUCCESS) break;
      ASSERT_EQ(status, QZ_ERR_OUT_OF_MEMORY);
      void* records = nullptr;
      unsigned count = 0;
      int got = Qz_Jp2GetBoxes(h, type, &records, &count);
      if (got == QZ_SUCCESS) {
        // A list cut short must hold fewer than five boxes; a type held as one may have its single
        // box or none.
        EXPECT_LT(count, HeldAsOne(type) ? 2u : Fixture::kCount);
        // ExpectRecord demands a composition with both sets, which an interrupted set need not
        // have. For other types the boxes kept must be the first ones, complete and in order.
        if (type != JPX_COMPOSITION_BOX) {
          for (unsigned i = 0; i < count; ++i) ExpectRecord(type, records, i, f);
        }
        EXPECT_EQ(Qz_Jp2FreeBoxes(h, type, records, count), QZ_SUCCESS);
      } else {
        EXPECT_EQ(got, QZ_ERR_BOX_NOT_FOUND);
      }
    }
    EXPECT_EQ(status, QZ_SUCCESS);
    // The break skips the increment, so success at the first try would leave n at 1; the bound is
    // therefore one lower than in the get test.
    EXPECT_GT(n, 1);
  }
}

}  // namespace
