// Qz_Jp2ReadBoxMemory for the box kinds (1 to 5, 11 to 23) at the first two indices, on
// arbitrary files and one handle. Each fetch opens the input twice, so an input tries
// three (kind, index) pairs picked by a hash of its bytes rather than all 36. A record
// handed back is released through Qz_Jp2FreeBoxes; a failure hands back nothing; no record holds more bytes than the file;
// fetching one box costs no more memory than the file twice over plus the reader's buffer.
#include "api_support.h"

namespace {

constexpr int kKinds[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// The byte arrays of one record, each bounded by the file's size.
void CheckRecord(int kind, const void* record, size_t size) {
  auto within = [&](uint32_t n) {
    if (n > size) qzf::Fail("a record holds more bytes than the file", kind, long(n));
  };
  switch (kind) {
    case 2: case 3: case 12: case 13: case 16: case 17: case 19: case 22: case 23:
      within(static_cast<const QZ_JP2_DATA_BOX*>(record)->uDataSize);
      break;
    case 4: case 14: case 18:
      within(static_cast<const QZ_JP2_UUID_BOX*>(record)->uDataSize);
      break;
    case 5: case 15: {
      const auto* r = static_cast<const QZ_JP2_UUID_INFO_BOX*>(record);
      within(uint32_t(r->UuidList.uCount) * 16u);
      within(r->Url.uLocationSize);
      break;
    }
    case 21:
      within(static_cast<const QZ_JP2_DIGITAL_SIGNATURE_BOX*>(record)->uDataSize);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("Qz_Jp2ReadBoxMemory");
  qzf::Handle h;
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
  for (int pick = 0; pick < 3; ++pick, hash >>= 13) {
    const int kind = kKinds[hash % kKindCount];
    const unsigned index = unsigned(hash >> 8) & 1u;
    void* const unset = reinterpret_cast<void*>(uintptr_t(1));
    void* records = unset;
    qzf::PeakBound peak(size);
    int st = Qz_Jp2ReadBoxMemory(h.get(), data, size, eJP2BOXTYPE(kind), &records, index);
    peak.Check("Qz_Jp2ReadBoxMemory");
    if (st == QZ_ERR_NOT_SUPPORTED && records == unset) continue;  // not built yet
    if (records == unset) qzf::Fail("the out pointer was not set", kind, st);
    if (st != 1 && records) qzf::Fail("a failed Qz_Jp2ReadBoxMemory handed back records", kind, st);
    if (!records) continue;
    CheckRecord(kind, records, size);
    int freed = Qz_Jp2FreeBoxes(h.get(), eJP2BOXTYPE(kind), records, 1);
    if (freed != 1) qzf::Fail("Qz_Jp2FreeBoxes", kind, freed);
  }
  return 0;
}
