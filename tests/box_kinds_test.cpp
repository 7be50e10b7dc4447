// The registry of box kinds: every row is found by its type, its record kinds and its tool
// name, and nothing else is.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "box/boxkinds.h"

namespace {

using qz::kBoxKindCount;
using qz::kBoxKinds;

TEST(BoxKinds, EveryRowIsFoundByItsTypeAndNoOtherTypeIs) {
  std::set<uint32_t> types;
  for (size_t i = 0; i < kBoxKindCount; ++i) {
    const qz::sBoxKind& row = kBoxKinds[i];
    EXPECT_TRUE(types.insert(row.type).second) << "a type in two rows: " << std::hex << row.type;
    EXPECT_EQ(&row, qz::FindBoxKind(row.type));
  }
  // Types near the known ones, and the whole 32-bit range in coarse steps, probe the
  // index's slots, occupied ones included.
  int probed = 0;
  for (uint64_t t = 0; t <= 0xFFFFFFFFu; t += 0x00FEDCBBu) {
    const uint32_t type = uint32_t(t);
    if (types.count(type)) continue;
    EXPECT_EQ(nullptr, qz::FindBoxKind(type)) << std::hex << type;
    ++probed;
  }
  for (uint32_t type : types)
    for (uint32_t near : {type + 1, type - 1, type ^ 0x20000000u}) {
      if (types.count(near)) continue;
      EXPECT_EQ(nullptr, qz::FindBoxKind(near)) << std::hex << near;
      ++probed;
    }
  EXPECT_GT(probed, 300);
}

TEST(BoxKinds, RecordKindsAndToolNamesLeadToOneRowEach) {
  // 1 to 5 on JP2 handles, 11 to 23 on JPX handles; 6 to 10 are not kinds.
  for (int record = -1; record <= 25; ++record) {
    SCOPED_TRACE(record);
    const qz::sBoxKind* row = qz::FindRecordKind(record);
    const bool kind = (record >= 1 && record <= 5) || (record >= 11 && record <= 23);
    ASSERT_EQ(kind, row != nullptr);
    if (!row) continue;
    EXPECT_TRUE(row->jp2Record == record || row->jpxRecord == record);
    ASSERT_NE(nullptr, row->user);
    EXPECT_NE(0u, row->user->recordSize);
    // A JPX kind is recorded in the file information where a single box read finds it.
    if (row->jpxRecord == record && record != JPX_RESOLUTION_BOX) {
      EXPECT_NE(nullptr, row->table);
    }
  }
  std::set<std::string> names;
  for (size_t i = 0; i < kBoxKindCount; ++i) {
    const char* name = kBoxKinds[i].kind;
    if (!name) continue;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(&kBoxKinds[i], qz::FindKindName(name));
    EXPECT_NE(0, kBoxKinds[i].jpxRecord) << name;
  }
  EXPECT_EQ(12u, names.size());
  EXPECT_EQ(nullptr, qz::FindKindName("res"));
  EXPECT_EQ(nullptr, qz::FindKindName(""));
}

}  // namespace
