// Codec slots: which module each slot loads and what a caller gets when it is missing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/codecs.h"

namespace {

// Each row is checked by three routes, Use, LoadEntry and SlotMissingCode, which must agree on the
// code. Slot 3 is left out because its module is expected to load. The rows hold only while the
// modules of the other slots are absent where the test runs.
TEST(CodecSlots, EachSlotGivesItsCodeWhenItsModuleIsMissing) {
  struct Case {
    unsigned slot;
    int code;
  } cases[] = {{0, -319}, {1, -824}, {2, -309}, {4, -355}, {5, -819},
               {6, -820}, {7, -821}, {8, -818}, {9, -822}, {10, -823}};
  qz::cCodecSlots slots;
  Qz_DllLoader unused;
  for (const Case& c : cases) {
    Qz_DllLoader* loader = &unused;  // must come back cleared
    EXPECT_EQ(slots.Use(c.slot, &loader), c.code) << "slot " << c.slot;
    EXPECT_EQ(loader, nullptr);
    qz::QZ_FLTLOAD entry = nullptr;
    EXPECT_EQ(slots.LoadEntry(c.slot, &entry), c.code);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(qz::SlotMissingCode(c.slot), c.code);
  }
  Qz_DllLoader* loader = nullptr;
  // Slot numbers run from 0 to 10, so 11 is the first one out of range and gets -13 instead of a
  // missing-module code.
  EXPECT_EQ(slots.Use(11, &loader), -13);
  EXPECT_EQ(slots.Use(~0u, &loader), -13);
}

TEST(CodecSlots, SlotThreeIsTheShippedCodec) {
  qz::cCodecSlots slots;
  qz::QZ_FLTLOAD entry = nullptr;
  // LoadEntry and Use go through the same slots object, so the single load attempt expected at the
  // end covers both calls.
  ASSERT_EQ(slots.LoadEntry(3, &entry), 1);
  EXPECT_NE(entry, nullptr);
  Qz_DllLoader* loader = nullptr;
  ASSERT_EQ(slots.Use(3, &loader), 1);
  EXPECT_TRUE(loader->IsFunctionOk("fltInfo"));
  EXPECT_TRUE(loader->IsFunctionOk("fltSave"));
  EXPECT_EQ(loader->GetFunction("fltLoad"), reinterpret_cast<void*>(entry));
  // Loaded once and kept.
  EXPECT_EQ(slots.LoadAttempts(3), 1u);
}

TEST(CodecSlots, FormatsChooseTheirSlot) {
  struct Case {
    int format;
    int slot;  // -1: no slot
  } cases[] = {{115, 0}, {26, 0}, {183, 1}, {164, 3}, {165, 4}, {168, 8}, {32, 9},
               {185, 10}, {163, -1}, {323, -1}, {0, -1}, {-1, -1}, {166, -1}};
  for (const Case& c : cases) {
    // 99 is no valid slot, so a lookup that returns 1 without writing the slot fails the
    // comparison below.
    unsigned slot = 99;
    int status = qz::SlotForFormat(c.format, &slot);
    if (c.slot < 0) {
      EXPECT_EQ(status, -13) << "format " << c.format;
      qz::QZ_FLTLOAD entry = nullptr;
      EXPECT_EQ(qz::CodecLoadEntryForFormat(c.format, &entry), -13);
    } else {
      EXPECT_EQ(status, 1) << "format " << c.format;
      EXPECT_EQ(slot, unsigned(c.slot)) << "format " << c.format;
    }
  }
  // A format of a slot whose module is missing gives that slot's code.
  qz::QZ_FLTLOAD entry = nullptr;
  // Format 165 maps to slot 4 in the table above, and slot 4 without its module gives -355.
  EXPECT_EQ(qz::CodecLoadEntryForFormat(165, &entry), -355);
}

TEST(CodecSlots, FirstUseFromManyThreadsLoadsOnce) {
  qz::cCodecSlots slots;
  // Both vectors get their full size before any thread starts, so the element addresses stay valid
  // and each thread writes only its own elements without a lock.
  std::vector<int> status(8, 0);
  std::vector<Qz_DllLoader*> loaders(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { status[i] = slots.Use(3, &loaders[i]); });
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(status[0], 1);
  EXPECT_NE(loaders[0], nullptr);
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(status[i], status[0]);
    EXPECT_EQ(loaders[i], loaders[0]);
  }
  EXPECT_EQ(slots.LoadAttempts(3), 1u);
}

}  // namespace
