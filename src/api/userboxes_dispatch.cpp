// The handle's user box operations: each finds the kind's row in the registry and runs
// its conversion on the boxes of the engine the kind belongs to.
#include <cstring>

#include "api/jp2fileformat.h"
#include "box/boxkinds.h"
#include "box/userboxes.h"
#include "jpx/jpxuserboxes.h"

namespace qz {

namespace {

sUserBoxes BoxesOf(cJp2FileFormat& e, const sBoxKind& kind, int type) {
  return UserBoxesFor(e.jp2, e.jpx, kind, type);
}

// The first record's size field is the caller's declaration of the record.
bool SizeMatches(const void* records, int type) {
  uint32_t size;
  std::memcpy(&size, records, sizeof size);
  return size == UserRecordSize(type);
}

}  // namespace

int cJp2FileFormat::SetBoxes(eJP2BOXTYPE type, void* records, unsigned int count) {
  const sBoxKind* kind = FindRecordKind(type);
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  if (!records) return QZ_ERR_NULL_POINTER;
  if (!SizeMatches(records, type)) return QZ_ERR_STRUCT_SIZE;
  return kind->user->set(BoxesOf(*this, *kind, type), records, count);
}

int cJp2FileFormat::GetBoxes(eJP2BOXTYPE type, void** records, unsigned int* count) {
  const sBoxKind* kind = FindRecordKind(type);
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  if (!records || !count) return QZ_ERR_NULL_POINTER;
  return kind->user->get(BoxesOf(*this, *kind, type), records, count);
}

int cJp2FileFormat::FreeBoxes(eJP2BOXTYPE type, void* records, unsigned int count) {
  const sBoxKind* kind = FindRecordKind(type);
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  // A resolution record array may be null: a get of an absent resolution hands back none.
  if (kind->type != boxtype::kResolution) {
    if (!records) return QZ_ERR_NULL_POINTER;
    if (!SizeMatches(records, type)) return QZ_ERR_STRUCT_SIZE;
  }
  kind->user->release(records, count);
  return QZ_SUCCESS;
}

}  // namespace qz
