// codecs.h - the codec-module slots: one loader per sibling codec module, loaded on
// first use and kept until the library is unloaded.
#ifndef QZJP2_PLATFORM_CODECS_H
#define QZJP2_PLATFORM_CODECS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qz {

constexpr unsigned kCodecSlotCount = 11;

// Load entry of a codec module: one filter-load record, a status.
typedef int (*QZ_FLTLOAD)(QZ_FILTER_LOAD* record);

struct sCodecSlotInfo {
  int group;
  int number;
  int missingCode;  // the status a caller returns when the slot's module is not usable
};

// The static description of slot i (null for i >= kCodecSlotCount).
const sCodecSlotInfo* CodecSlotInfo(unsigned slot);

// A table of codec slots. The library keeps one for its lifetime (CodecSlots()); tests
// may make their own to watch a first load.
class cCodecSlots {
 public:
  cCodecSlots() = default;
  virtual ~cCodecSlots() = default;
  cCodecSlots(const cCodecSlots&) = delete;
  cCodecSlots& operator=(const cCodecSlots&) = delete;

  // Makes slot `slot` usable: QZ_SUCCESS with *loader set, QZ_ERR_BAD_PARAMETER for a slot out of range, or
  // the slot's missing code when its module cannot be loaded or has no "fltLoad".
  // Safe to call from many threads at once; the module is loaded once.
  int Use(unsigned slot, Qz_DllLoader** loader);
  // As Use, handing back the module's "fltLoad".
  int LoadEntry(unsigned slot, QZ_FLTLOAD* entry);
  // How many times slot `slot` asked the loader for its module.
  unsigned LoadAttempts(unsigned slot) const;

 private:
  struct sSlot {
    Qz_DllLoader loader;
    std::mutex lock;
    std::atomic<bool> ready{false};
    std::atomic<unsigned> attempts{0};
  };
  sSlot slots_[kCodecSlotCount];
};

// The library's table, created when the library is loaded.
cCodecSlots& CodecSlots();

// Convenience forms over CodecSlots().
int UseCodecSlot(unsigned slot, Qz_DllLoader** loader);
int CodecLoadEntry(unsigned slot, QZ_FLTLOAD* entry);
// Slot of a codestream format code: QZ_SUCCESS, or QZ_ERR_BAD_PARAMETER for a format no slot codes.
int SlotForFormat(int format, unsigned* slot);
// The load entry of the slot that codes `format`: QZ_SUCCESS, QZ_ERR_BAD_PARAMETER for a format no slot
// codes, or that slot's missing code.
int CodecLoadEntryForFormat(int format, QZ_FLTLOAD* entry);
// The status of a missing module in slot `slot` (QZ_ERR_BAD_PARAMETER for a slot out of range).
int SlotMissingCode(unsigned slot);

}  // namespace qz

#endif
