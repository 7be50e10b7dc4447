// codecs.cpp - the codec-module slots.
#include "platform/codecs.h"

#include "qzjp2/qzjp2.h"

namespace qz {

namespace {

// The slot number is the index into this table, so the order of entries must not change. Each
// entry gives the group and number passed to LoadLib, then the status for an unusable module.
const sCodecSlotInfo kSlots[kCodecSlotCount] = {
    {0, 35, QZ_ERR_CODEC_SLOT0}, {0, 83, QZ_ERR_CODEC_SLOT1}, {0, 34, QZ_ERR_CODEC_SLOT2},
    {0, 54, QZ_ERR_CODEC_SLOT3}, {0, 57, QZ_ERR_CODEC_SLOT4}, {0, 72, QZ_ERR_CODEC_SLOT5},
    {0, 67, QZ_ERR_CODEC_SLOT6}, {0, 68, QZ_ERR_CODEC_SLOT7}, {7, -1, QZ_ERR_CODEC_SLOT8},
    {0, 81, QZ_ERR_CODEC_SLOT9}, {0, 84, QZ_ERR_CODEC_SLOT10},
};

struct sFormatSlot {
  int format;
  unsigned slot;
};
// Several formats may share a slot, as 115 and 26 share slot 0. Slots 2, 5, 6 and 7 have no format
// here and are reached by slot number.
const sFormatSlot kFormats[] = {
    {115, 0}, {26, 0}, {183, 1}, {164, 3}, {165, 4}, {168, 8}, {32, 9}, {185, 10},
};

// Built during the library's static initialisation and destroyed when it is unloaded,
// which releases every module the slots loaded.
cCodecSlots g_slots;

}  // namespace

const sCodecSlotInfo* CodecSlotInfo(unsigned slot) {
  return slot < kCodecSlotCount ? &kSlots[slot] : nullptr;
}

// The loader is cleared first, so every failure leaves the caller with null. A failed load is not
// remembered: ready stays false and the next call tries again.
int cCodecSlots::Use(unsigned slot, Qz_DllLoader** loader) {
  if (loader) *loader = nullptr;
  if (slot >= kCodecSlotCount) return QZ_ERR_BAD_PARAMETER;
  sSlot& s = slots_[slot];
  // This acquire pairs with the release store below, so a thread that sees true also sees the
  // finished loader without taking the lock.
  if (!s.ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(s.lock);
    // Another thread may have finished the slot while this one waited. The mutex already orders
    // the memory, so a relaxed load is enough.
    if (!s.ready.load(std::memory_order_relaxed)) {
      // A module that loaded earlier but lacked its load entry is still loaded, so it is neither
      // loaded nor counted again.
      if (!s.loader.IsLoaded()) {
        s.attempts.fetch_add(1, std::memory_order_relaxed);
        if (s.loader.LoadLib(kSlots[slot].group, kSlots[slot].number, nullptr) != QZ_SUCCESS ||
            !s.loader.IsLoaded())
          return kSlots[slot].missingCode;
        s.loader.AddFunction("fltInfo");
        s.loader.AddFunction("fltLoad");
        s.loader.AddFunction("fltSave");
      }
      // A loaded module without its load entry stays unusable: callers would call null.
      if (!s.loader.IsFunctionOk("fltLoad")) return kSlots[slot].missingCode;
      s.ready.store(true, std::memory_order_release);
    }
  }
  // The loader stays owned by the slot table; callers borrow it and must not keep it beyond the
  // table's life.
  if (loader) *loader = &s.loader;
  return QZ_SUCCESS;
}

int cCodecSlots::LoadEntry(unsigned slot, QZ_FLTLOAD* entry) {
  if (entry) *entry = nullptr;
  Qz_DllLoader* loader = nullptr;
  int status = Use(slot, &loader);
  if (status != QZ_SUCCESS) return status;
  void* fn = loader->GetFunction("fltLoad");
  if (!fn) return kSlots[slot].missingCode;
  if (entry) *entry = reinterpret_cast<QZ_FLTLOAD>(fn);
  return QZ_SUCCESS;
}

unsigned cCodecSlots::LoadAttempts(unsigned slot) const {
  return slot < kCodecSlotCount ? slots_[slot].attempts.load(std::memory_order_relaxed) : 0;
}

cCodecSlots& CodecSlots() { return g_slots; }

int UseCodecSlot(unsigned slot, Qz_DllLoader** loader) { return g_slots.Use(slot, loader); }

int CodecLoadEntry(unsigned slot, QZ_FLTLOAD* entry) { return g_slots.LoadEntry(slot, entry); }

// An unknown format leaves the caller's slot variable untouched, so the status must be checked
// before it is used.
int SlotForFormat(int format, unsigned* slot) {
  for (const sFormatSlot& f : kFormats) {
    if (f.format == format) {
      if (slot) *slot = f.slot;
      return QZ_SUCCESS;
    }
  }
  return QZ_ERR_BAD_PARAMETER;
}

int CodecLoadEntryForFormat(int format, QZ_FLTLOAD* entry) {
  // Cleared here as well because an unknown format returns before LoadEntry could do it.
  if (entry) *entry = nullptr;
  unsigned slot = 0;
  int status = SlotForFormat(format, &slot);
  if (status != QZ_SUCCESS) return status;
  return g_slots.LoadEntry(slot, entry);
}

int SlotMissingCode(unsigned slot) {
  return slot < kCodecSlotCount ? kSlots[slot].missingCode : QZ_ERR_BAD_PARAMETER;
}

}  // namespace qz
