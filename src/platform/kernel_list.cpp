// kernel_list.cpp - bitmap lists: an ordered array of records whose pixels the list owns.
#include <cstring>

#include "platform/kernel_internal.h"
#include "platform/memory.h"

struct QZK_BITMAPLIST {
  BITMAPHANDLE* items;
  uint32_t count;
  uint32_t capacity;
};

namespace qz {
namespace kernel {
namespace {

int Reserve(QZK_BITMAPLIST* list, uint32_t need) {
  if (need <= list->capacity) return QZ_SUCCESS;
  if (need > UINT32_MAX / 2) return QZ_ERR_OUT_OF_MEMORY;
  uint32_t cap = list->capacity ? list->capacity * 2 : 8;
  if (cap < need) cap = need;
  auto* items = static_cast<BITMAPHANDLE*>(QZ_REALLOC(list->items, size_t(cap) * sizeof(BITMAPHANDLE)));
  if (!items) return QzK_ReportOutOfMemory(5, size_t(cap) * sizeof(BITMAPHANDLE), 0, 0);
  list->items = items;
  list->capacity = cap;
  return QZ_SUCCESS;
}

// The list takes over what the record owns; the caller's record stays a view of it.
void TakeOver(BITMAPHANDLE* slot, BITMAPHANDLE* bitmap) {
  *slot = *bitmap;
  bitmap->Flags &= ~QZK_BMF_ALLOCATED;
}

}  // namespace
}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

extern "C" {

int QzK_ListCreate(HBITMAPLIST* list) {
  if (!list) return QZ_ERR_BAD_PARAMETER;
  *list = nullptr;
  auto* l = static_cast<QZK_BITMAPLIST*>(QZ_ALLOC(1, sizeof(QZK_BITMAPLIST)));
  if (!l) return QzK_ReportOutOfMemory(5, sizeof(QZK_BITMAPLIST), 0, 0);
  *list = l;
  CountList(1);
  return QZ_SUCCESS;
}

int QzK_ListInsert(HBITMAPLIST list, int32_t index, BITMAPHANDLE* bitmap) {
  if (!list || !bitmap) return QZ_ERR_BAD_PARAMETER;
  uint32_t at = index == -1 ? list->count : uint32_t(index);
  if (index < -1 || at > list->count) return QZ_ERR_BAD_PARAMETER;
  int rc = Reserve(list, list->count + 1);
  if (rc != QZ_SUCCESS) return rc;
  std::memmove(list->items + at + 1, list->items + at,
               size_t(list->count - at) * sizeof(BITMAPHANDLE));
  TakeOver(&list->items[at], bitmap);
  ++list->count;
  return QZ_SUCCESS;
}

int QzK_ListCount(HBITMAPLIST list, uint32_t* count) {
  if (!list || !count) return QZ_ERR_BAD_PARAMETER;
  *count = list->count;
  return QZ_SUCCESS;
}

int QzK_ListGet(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap, uint32_t structSize) {
  if (!list || !bitmap || index >= list->count) return QZ_ERR_BAD_PARAMETER;
  return QzK_BitmapCopyHandle(bitmap, &list->items[index], structSize);
}

int QzK_ListSet(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap) {
  if (!list || !bitmap || index >= list->count) return QZ_ERR_BAD_PARAMETER;
  BITMAPHANDLE* slot = &list->items[index];
  // A record that came from this slot (Get, changed, Set back) shares its memory:
  // only what the new record no longer uses goes.
  if (slot->Flags & QZK_BMF_ALLOCATED) {
    if (slot->pData && slot->pData != bitmap->pData) {
      QZ_FREE(slot->pData);
      CountBitmap(-1);
    } else if (slot->pData && !(bitmap->Flags & QZK_BMF_ALLOCATED)) {
      bitmap->Flags |= QZK_BMF_ALLOCATED;  // the same pixels stay owned by the list
    }
    if (slot->pPalette != bitmap->pPalette) QZ_FREE(slot->pPalette);
  }
  TakeOver(slot, bitmap);
  return QZ_SUCCESS;
}

int QzK_ListRemove(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap) {
  if (!list || !bitmap || index >= list->count) return QZ_ERR_BAD_PARAMETER;
  *bitmap = list->items[index];
  std::memmove(list->items + index, list->items + index + 1,
               size_t(list->count - index - 1) * sizeof(BITMAPHANDLE));
  --list->count;
  return QZ_SUCCESS;
}

int QzK_ListDestroy(HBITMAPLIST list) {
  if (!list) return QZ_ERR_BAD_PARAMETER;
  for (uint32_t i = 0; i < list->count; ++i) QzK_BitmapFree(&list->items[i]);
  QZ_FREE(list->items);
  QZ_FREE(list);
  CountList(-1);
  return QZ_SUCCESS;
}

}  // extern "C"
