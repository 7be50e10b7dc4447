// arrays.h - the arrays a box owns: allocated from the kernel, zeroed, null when empty.
#ifndef QZJP2_BOX_ARRAYS_H
#define QZJP2_BOX_ARRAYS_H

#include <cstddef>
#include <cstring>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"

namespace qz {

// A zeroed array of `count` T followed by `extra` zero bytes; null without allocating when
// both are 0. False when the kernel has no memory.
template <class T>
bool NewArray(T** array, size_t count, size_t extra = 0) {
  *array = nullptr;
  const size_t bytes = count * sizeof(T) + extra;
  if (bytes == 0) return true;
  *array = static_cast<T*>(QZ_ALLOC(bytes, 1));
  return *array != nullptr;
}

// A copy of `count` T from a caller (null allowed when count is 0), followed by `extra` zero
// bytes: QZ_SUCCESS, QZ_ERR_NULL_POINTER or QZ_ERR_OUT_OF_MEMORY.
template <class T>
int CopyArray(T** array, const T* from, size_t count, size_t extra = 0) {
  *array = nullptr;
  if (count && !from) return QZ_ERR_NULL_POINTER;
  if (!NewArray(array, count, extra)) return QZ_ERR_OUT_OF_MEMORY;
  if (count) std::memcpy(*array, from, count * sizeof(T));
  return QZ_SUCCESS;
}

template <class T>
void FreeArray(T*& array) {
  QZ_FREE(array);
  array = nullptr;
}

// A count or size set without its array: writing it would read from nowhere.
inline bool Missing(const void* array, size_t count) { return count && !array; }

}  // namespace qz

#endif
