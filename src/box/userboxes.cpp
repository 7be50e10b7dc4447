/*
 * Moves box contents between the library's box objects and the QZ_JP2_ records a caller sees.
 * SetUserRecords checks the pointers that records carry, then replaces what the box or list held
 * with copies; GetUserRecords builds a new record array with its own copies of the variable-length
 * data, and FreeUserRecords takes such an array apart. Overloads are picked by box or record type,
 * with shared work in the templates at the top. An array has to be freed as its own record type
 * and with the count that came with it, since that is how the inner arrays are found.
 */
#include "box/userboxes.h"

#include <cstring>

namespace qz {

namespace {

// ---- helpers -----------------------------------------------------------------------------

// A zeroed array of `count` records of R with uStructSize filled; null on failure.
template <class R>
R* NewRecords(unsigned count) {
  // The zeroing matters later: an inner pointer that has not been filled yet is null, so a
  // half-built array can be passed to FreeUserRecords.
  auto* records = static_cast<R*>(QZ_ALLOC(count, sizeof(R)));
  if (!records) return nullptr;
  for (unsigned i = 0; i < count; ++i) records[i].uStructSize = sizeof(R);
  return records;
}

// A copy of `size` bytes for a caller; an empty array is null. False when out of memory.
bool CopyOut(unsigned char** dst, const uint8_t* src, uint32_t size) {
  *dst = nullptr;
  if (size == 0) return true;
  *dst = static_cast<unsigned char*>(QZ_ALLOC(size, 1));
  // The destination is null here, so the record holding it can still go through FreeUserRecords.
  if (!*dst) return false;
  std::memcpy(*dst, src, size);
  return true;
}

// The outputs are cleared as well, so a caller does not see a stale pointer or count next to the
// error.
int NotFound(void** records, unsigned* count) {
  *records = nullptr;
  *count = 0;
  return QZ_ERR_BOX_NOT_FOUND;
}

// Ownership of the array passes to the caller here, who releases it with FreeUserRecords.
template <class R>
int Hand(R* array, unsigned n, void** records, unsigned* count) {
  *records = array;
  *count = n;
  return QZ_SUCCESS;
}

// Undoes a partly built result. R selects the FreeUserRecords overload, which also frees the inner
// arrays copied so far; callers with no array yet must name R themselves, as it cannot be deduced
// from nullptr.
template <class R>
int OutOfMemory(R* array, unsigned n, void** records, unsigned* count) {
  FreeUserRecords(array, n);
  *records = nullptr;
  *count = 0;
  return QZ_ERR_OUT_OF_MEMORY;
}

// A record array that points to something it does not hold is refused before the boxes
// are touched, so that a refused call changes nothing.
bool Holds(const void* array, uint32_t size) { return array || size == 0; }

// Replaces every box of `list` with one box per record, filled by fill(box, record).
template <class Box, class Rec, class Fill>
int ReplaceList(cBoxSequence<Box>& list, const Rec* first, unsigned count, Fill fill) {
  // The old boxes are gone from here on, so the records must not point into their payloads. A
  // count of 0 just empties the list.
  list.Clear();
  for (unsigned i = 0; i < count; ++i) {
    Box* box = QZ_NEW(Box);
    if (!box) return QZ_ERR_OUT_OF_MEMORY;
    int status = fill(*box, first[i]);
    if (status == QZ_SUCCESS) status = list.Append(box);
    // Until Append succeeds the box belongs to this function, so a failed fill or Append must
    // delete it. Boxes appended before the failure stay: if the third of five fails, the list
    // holds two.
    if (status != QZ_SUCCESS) {
      QZ_DELETE(box);
      return status;
    }
  }
  return QZ_SUCCESS;
}

// The whole array is checked before ReplaceList clears anything. If the last of three records has
// a size but no data, the call fails and the old boxes are still there.
template <class Box>
int SetDataList(cBoxSequence<Box>& list, const QZ_JP2_DATA_BOX* first, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!Holds(first[i].pData, first[i].uDataSize)) return QZ_ERR_NULL_POINTER;
  return ReplaceList(list, first, count, [](Box& box, const QZ_JP2_DATA_BOX& r) {
    return box.Build(r.pData, r.uDataSize);
  });
}

// The identifier is embedded in the record, so pData is the one pointer to check.
template <class Box>
int SetUuidList(cBoxSequence<Box>& list, const QZ_JP2_UUID_BOX* first, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!Holds(first[i].pData, first[i].uDataSize)) return QZ_ERR_NULL_POINTER;
  return ReplaceList(list, first, count, [](Box& box, const QZ_JP2_UUID_BOX& r) {
    return box.Build(r.Uuid.Uuid, r.pData, r.uDataSize);
  });
}

// Records of opaque payload boxes: the whole payload of each.
template <class Box>
int GetDataList(const cBoxSequence<Box>& list, void** records, unsigned* count) {
  const unsigned n = list.Count();
  if (n == 0) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_DATA_BOX>(n);
  if (!out) return OutOfMemory<QZ_JP2_DATA_BOX>(nullptr, 0, records, count);
  // The cleanup is given n rather than i: records after the failing one are still zeroed and hold
  // no arrays. Each size is stored after its copy, so it does not describe bytes that were not
  // copied.
  for (unsigned i = 0; i < n; ++i) {
    if (!CopyOut(&out[i].pData, list[i]->Data(), list[i]->Size()))
      return OutOfMemory(out, n, records, count);
    out[i].uDataSize = list[i]->Size();
  }
  return Hand(out, n, records, count);
}

// One record of an opaque payload box that is present.
template <class Box>
int GetOneData(const Box& box, void** records, unsigned* count) {
  // Presence decides, not size: a present box with an empty payload gives one record with a null
  // pData and a size of 0.
  if (!box.bPresent) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_DATA_BOX>(1);
  // Both failures share one exit. The short circuit keeps CopyOut away from a null record, and the
  // count passed on is 0 when there is no array to free.
  if (!out || !CopyOut(&out->pData, box.Data(), box.Size()))
    return OutOfMemory(out, out ? 1 : 0, records, count);
  out->uDataSize = box.Size();
  return Hand(out, 1, records, count);
}

// Works like GetDataList, but needs a Box with the ID and data members of cIdentifiedDataBox
// instead of Data() and Size().
template <class Box>
int GetUuidList(const cBoxSequence<Box>& list, void** records, unsigned* count) {
  const unsigned n = list.Count();
  if (n == 0) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_UUID_BOX>(n);
  if (!out) return OutOfMemory<QZ_JP2_UUID_BOX>(nullptr, 0, records, count);
  for (unsigned i = 0; i < n; ++i) {
    const Box& box = *list[i];
    std::memcpy(out[i].Uuid.Uuid, box.ID, 16);
    if (!CopyOut(&out[i].pData, box.data.pData, box.data.uDataSize))
      return OutOfMemory(out, n, records, count);
    out[i].uDataSize = box.data.uDataSize;
  }
  return Hand(out, n, records, count);
}

}  // namespace

// ---- the JP2 engine's user boxes -----------------------------------------------------------

void cJp2UserBoxes::Reset() {
  // The first is a single box, reset in place; the other three are sequences, emptied by Clear.
  ipr.Reset();
  xml.Clear();
  uuid.Clear();
  uuidInfo.Clear();
}

// A result of 0 means that the type is unknown or that its kind has no user records.
uint32_t UserRecordSize(int type) {
  const sBoxKind* kind = FindRecordKind(type);
  return kind && kind->user ? kind->user->recordSize : 0;
}

// ---- set -----------------------------------------------------------------------------------

int SetUserRecords(cResolutionBox& box, const QZ_JP2_RESOLUTION_BOX* first, unsigned) {
  // The values are whole dots per inch, with X as horizontal and Y as vertical. Zeros are
  // accepted: on writing, cResolutionBox::Prepare fills a zero display value from the capture one,
  // and a child still lacking a direction is left out. Prepare changes the box itself, so a Get
  // after a Write can return display values that were not set here.
  box.uCaptureHorizontal = first->uCaptureXResolution;
  box.uCaptureVertical = first->uCaptureYResolution;
  box.uDisplayHorizontal = first->uDisplayXResolution;
  box.uDisplayVertical = first->uDisplayYResolution;
  box.bPresent = 1;
  return QZ_SUCCESS;
}

int SetUserRecords(cIntellectualPropertyBox& box, const QZ_JP2_DATA_BOX* first, unsigned) {
  // The check precedes Reset, so a refused record leaves the old payload in place.
  if (!Holds(first->pData, first->uDataSize)) return QZ_ERR_NULL_POINTER;
  box.Reset();
  return box.Build(first->pData, first->uDataSize);
}

// Once the check has passed, Build resets the box before copying, so the previous profile is gone
// even if the copy fails.
int SetUserRecords(cDesiredReproductionBox& box, const QZ_JP2_DATA_BOX* first, unsigned) {
  if (!Holds(first->pData, first->uDataSize)) return QZ_ERR_NULL_POINTER;
  // drep's own flag stays 0: the writer goes by its profile.
  return box.Build(first->pData, first->uDataSize);
}

int SetUserRecords(cComopositionBox& box, const QZ_JP2_COMPOSITION_BOX* first, unsigned) {
  const QZ_JP2_INSTRUCTION_SET_LIST& sets = first->Sets;
  // There are two levels to check, the array of sets and then the instructions of each set. Both
  // come before Reset, so a bad pointer in the last set still leaves the old composition whole.
  if (!Holds(sets.pSets, sets.uCount)) return QZ_ERR_NULL_POINTER;
  for (uint32_t i = 0; i < sets.uCount; ++i)
    if (!Holds(sets.pSets[i].pInstructions, sets.pSets[i].uCount)) return QZ_ERR_NULL_POINTER;
  box.Reset();
  box.BuildOptions(first->Options.uHeight, first->Options.uWidth, first->Options.uLoop);
  for (uint32_t i = 0; i < sets.uCount; ++i) {
    const QZ_JP2_INSTRUCTION_SET& set = sets.pSets[i];
    int status = box.AddInstructionSet(set.uType, set.uRepeat, set.uTick, set.pInstructions,
                                       set.uCount);
    // Stopping here keeps the options and the sets added so far in the box.
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

// The list overloads differ in box type alone, which selects the template instance; the first
// group shares QZ_JP2_DATA_BOX records, the UUID and binary filter lists share QZ_JP2_UUID_BOX.
int SetUserRecords(cBoxSequence<cXMLBox>& list, const QZ_JP2_DATA_BOX* first, unsigned count) {
  return SetDataList(list, first, count);
}
int SetUserRecords(cBoxSequence<cMPEG7Box>& list, const QZ_JP2_DATA_BOX* first,
                   unsigned count) {
  return SetDataList(list, first, count);
}
int SetUserRecords(cBoxSequence<cFreeBox>& list, const QZ_JP2_DATA_BOX* first, unsigned count) {
  return SetDataList(list, first, count);
}
int SetUserRecords(cBoxSequence<cAssociationBox>& list, const QZ_JP2_DATA_BOX* first,
                   unsigned count) {
  return SetDataList(list, first, count);
}
int SetUserRecords(cBoxSequence<cMediaDataBox>& list, const QZ_JP2_DATA_BOX* first,
                   unsigned count) {
  return SetDataList(list, first, count);
}
int SetUserRecords(cBoxSequence<cUUIDBox>& list, const QZ_JP2_UUID_BOX* first, unsigned count) {
  return SetUuidList(list, first, count);
}
int SetUserRecords(cBoxSequence<cBinaryFilterBox>& list, const QZ_JP2_UUID_BOX* first,
                   unsigned count) {
  return SetUuidList(list, first, count);
}

int SetUserRecords(cBoxSequence<cUUIDINFOBox>& list, const QZ_JP2_UUID_INFO_BOX* first,
                   unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (!Holds(first[i].UuidList.pUuids, first[i].UuidList.uCount) ||
        !Holds(first[i].Url.pLocation, first[i].Url.uLocationSize))
      return QZ_ERR_NULL_POINTER;
  }
  return ReplaceList(list, first, count, [](cUUIDINFOBox& box, const QZ_JP2_UUID_INFO_BOX& r) {
    const uint16_t nu = r.UuidList.uCount;
    // Null identifiers make Build allocate a zeroed list of the right length, which the loop below
    // fills. The records are an array of QZ_JP2_UUID structs, so they are copied one at a time
    // rather than passed as contiguous bytes.
    int status = box.Build(nu, nullptr, r.Url.uVersion, r.Url.Flags, r.Url.pLocation,
                           r.Url.uLocationSize);
    if (status != QZ_SUCCESS) return status;
    // The earlier Holds check covers this read: pUuids can be null only when the count is 0, and
    // then the loop does not run.
    for (uint16_t i = 0; i < nu; ++i) std::memcpy(box.list.Id(i), r.UuidList.pUuids[i].Uuid, 16);
    return QZ_SUCCESS;
  });
}

int SetUserRecords(cBoxSequence<cDigitalSignatureBox>& list,
                   const QZ_JP2_DIGITAL_SIGNATURE_BOX* first, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!Holds(first[i].pData, first[i].uDataSize)) return QZ_ERR_NULL_POINTER;
  return ReplaceList(list, first, count,
                     [](cDigitalSignatureBox& box, const QZ_JP2_DIGITAL_SIGNATURE_BOX& r) {
                       // The offset and length are stored whatever the pointer type, but
                       // cDigitalSignatureBox::Write omits them when it is 0.
                       return box.Build(r.uSignatureType, r.uPointerType, r.uOffset, r.uLength,
                                        r.pData, r.uDataSize);
                     });
}

// ---- get -----------------------------------------------------------------------------------

int GetUserRecords(const cResolutionBox& box, void** records, unsigned* count) {
  *records = nullptr;
  *count = 0;
  auto* out = NewRecords<QZ_JP2_RESOLUTION_BOX>(1);
  if (!out) return QZ_ERR_OUT_OF_MEMORY;
  // An absent resolution is not an error, unlike the other boxes here: the caller gets QZ_SUCCESS
  // with a null array and a count of 0. The record is allocated before this test, so lack of
  // memory is reported even for an absent box.
  if (!box.bPresent) {
    QZ_FREE(out);
    return QZ_SUCCESS;
  }
  out->uCaptureXResolution = box.uCaptureHorizontal;
  out->uCaptureYResolution = box.uCaptureVertical;
  out->uDisplayXResolution = box.uDisplayHorizontal;
  out->uDisplayYResolution = box.uDisplayVertical;
  return Hand(out, 1, records, count);
}

int GetUserRecords(const cIntellectualPropertyBox& box, void** records, unsigned* count) {
  return GetOneData(box, records, count);
}

// The profile inside is what is tested and returned, because the outer box's own flag stays 0
// after Build.
int GetUserRecords(const cDesiredReproductionBox& box, void** records, unsigned* count) {
  return GetOneData(box.gtso, records, count);
}

int GetUserRecords(const cComopositionBox& box, void** records, unsigned* count) {
  const unsigned n = box.inst.Count();
  // Options without any instruction set count as not found, so a composition set with an empty
  // list of sets is not returned.
  if (!box.copt.bPresent || n == 0) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_COMPOSITION_BOX>(1);
  if (!out) return OutOfMemory<QZ_JP2_COMPOSITION_BOX>(nullptr, 0, records, count);
  out->Options.uStructSize = sizeof(QZ_JP2_COMPOSITION_OPTIONS);
  out->Options.uHeight = box.copt.HEIGHT;
  out->Options.uWidth = box.copt.WIDTH;
  out->Options.uLoop = box.copt.LOOP;
  out->Sets.uStructSize = sizeof(QZ_JP2_INSTRUCTION_SET_LIST);
  out->Sets.pSets = NewRecords<QZ_JP2_INSTRUCTION_SET>(n);
  if (!out->Sets.pSets) return OutOfMemory(out, 1, records, count);
  // The count goes in before the instructions are copied because FreeUserRecords walks uCount
  // sets. If the third of three allocations fails, the first two arrays are freed and the third
  // pointer is null; with the count still 0, those two would be lost.
  out->Sets.uCount = n;
  for (unsigned i = 0; i < n; ++i) {
    const cInstructionsSetBox& in = *box.inst[i];
    QZ_JP2_INSTRUCTION_SET& set = out->Sets.pSets[i];
    set.uType = in.ITYP;
    set.uRepeat = in.REPT;
    set.uTick = in.TICK;
    // An empty set keeps the null pointer and zero count it got from NewRecords.
    if (in.uCount == 0) continue;
    set.pInstructions =
        static_cast<QZ_JP2_INSTRUCTION*>(QZ_ALLOC(in.uCount, sizeof(QZ_JP2_INSTRUCTION)));
    if (!set.pInstructions) return OutOfMemory(out, 1, records, count);
    // A plain byte copy, so the box must hold its instructions in the layout of
    // QZ_JP2_INSTRUCTION.
    std::memcpy(set.pInstructions, in.pInstructions, sizeof(QZ_JP2_INSTRUCTION) * in.uCount);
    set.uCount = in.uCount;
  }
  return Hand(out, 1, records, count);
}

int GetUserRecords(const cBoxSequence<cXMLBox>& list, void** records, unsigned* count) {
  return GetDataList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cMPEG7Box>& list, void** records, unsigned* count) {
  return GetDataList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cFreeBox>& list, void** records, unsigned* count) {
  return GetDataList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cAssociationBox>& list, void** records, unsigned* count) {
  return GetDataList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cMediaDataBox>& list, void** records, unsigned* count) {
  return GetDataList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cUUIDBox>& list, void** records, unsigned* count) {
  return GetUuidList(list, records, count);
}
int GetUserRecords(const cBoxSequence<cBinaryFilterBox>& list, void** records,
                   unsigned* count) {
  return GetUuidList(list, records, count);
}

int GetUserRecords(const cBoxSequence<cUUIDINFOBox>& list, void** records, unsigned* count) {
  const unsigned n = list.Count();
  if (n == 0) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_UUID_INFO_BOX>(n);
  if (!out) return OutOfMemory<QZ_JP2_UUID_INFO_BOX>(nullptr, 0, records, count);
  for (unsigned i = 0; i < n; ++i) {
    const cUUIDINFOBox& box = *list[i];
    QZ_JP2_UUID_INFO_BOX& r = out[i];
    const uint16_t nu = box.list.NU;
    // With no identifiers pUuids stays null, matching what SetUserRecords accepts for a count of
    // 0.
    if (nu) {
      // Nested records carry no size: only the top-level record is checked on return.
      r.UuidList.pUuids = static_cast<QZ_JP2_UUID*>(QZ_ALLOC(nu, sizeof(QZ_JP2_UUID)));
      if (!r.UuidList.pUuids) return OutOfMemory(out, n, records, count);
      for (uint16_t k = 0; k < nu; ++k) std::memcpy(r.UuidList.pUuids[k].Uuid, box.list.Id(k), 16);
    }
    r.UuidList.uCount = nu;
    r.Url.uVersion = box.url.VERS;
    std::memcpy(r.Url.Flags, box.url.FLAG, 3);
    // The box's guard zero is not copied, so the caller must go by uLocationSize and not expect a
    // terminated string.
    if (!CopyOut(&r.Url.pLocation, box.url.pLocation, box.url.uLocationSize))
      return OutOfMemory(out, n, records, count);
    r.Url.uLocationSize = box.url.uLocationSize;
  }
  return Hand(out, n, records, count);
}

int GetUserRecords(const cBoxSequence<cDigitalSignatureBox>& list, void** records,
                   unsigned* count) {
  const unsigned n = list.Count();
  if (n == 0) return NotFound(records, count);
  auto* out = NewRecords<QZ_JP2_DIGITAL_SIGNATURE_BOX>(n);
  if (!out) return OutOfMemory<QZ_JP2_DIGITAL_SIGNATURE_BOX>(nullptr, 0, records, count);
  for (unsigned i = 0; i < n; ++i) {
    const cDigitalSignatureBox& box = *list[i];
    out[i].uSignatureType = box.STYP;
    out[i].uPointerType = box.PTYP;
    // These are the values the box holds: for pointer type 0 they are 0 after a read, but after a
    // Set they are whatever the caller gave.
    out[i].uOffset = box.OFF;
    out[i].uLength = box.LEN;
    if (!CopyOut(&out[i].pData, box.data.pData, box.data.uDataSize))
      return OutOfMemory(out, n, records, count);
    out[i].uDataSize = box.data.uDataSize;
  }
  return Hand(out, n, records, count);
}

// ---- free ----------------------------------------------------------------------------------

void FreeUserRecords(QZ_JP2_RESOLUTION_BOX* records, unsigned) { QZ_FREE(records); }

// The payloads go before the array that holds their pointers. Empty records pass null to QZ_FREE.
void FreeUserRecords(QZ_JP2_DATA_BOX* records, unsigned count) {
  if (!records) return;
  for (unsigned i = 0; i < count; ++i) QZ_FREE(records[i].pData);
  QZ_FREE(records);
}

void FreeUserRecords(QZ_JP2_UUID_BOX* records, unsigned count) {
  if (!records) return;
  for (unsigned i = 0; i < count; ++i) QZ_FREE(records[i].pData);
  QZ_FREE(records);
}

// Each record owns two arrays, the identifiers and the location; either may be null when empty or
// when the Get stopped early.
void FreeUserRecords(QZ_JP2_UUID_INFO_BOX* records, unsigned count) {
  if (!records) return;
  for (unsigned i = 0; i < count; ++i) {
    QZ_FREE(records[i].UuidList.pUuids);
    QZ_FREE(records[i].Url.pLocation);
  }
  QZ_FREE(records);
}

// Ownership is three levels deep, so freeing runs from the instructions to the sets and then to
// the records.
void FreeUserRecords(QZ_JP2_COMPOSITION_BOX* records, unsigned count) {
  if (!records) return;
  for (unsigned i = 0; i < count; ++i) {
    QZ_JP2_INSTRUCTION_SET* sets = records[i].Sets.pSets;
    // The sets are null when their allocation failed in GetUserRecords, and there are then no
    // instructions to walk.
    if (sets) {
      for (uint32_t k = 0; k < records[i].Sets.uCount; ++k) QZ_FREE(sets[k].pInstructions);
    }
    QZ_FREE(sets);
  }
  QZ_FREE(records);
}

void FreeUserRecords(QZ_JP2_DIGITAL_SIGNATURE_BOX* records, unsigned count) {
  if (!records) return;
  for (unsigned i = 0; i < count; ++i) QZ_FREE(records[i].pData);
  QZ_FREE(records);
}

}  // namespace qz
