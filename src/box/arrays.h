// arrays.h - the arrays a box owns: allocated from the kernel, zeroed, null when empty.
#ifndef QZJP2_BOX_ARRAYS_H
#define QZJP2_BOX_ARRAYS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// A growing array of plain values from the kernel's allocator. Values past the count are
// never read, so the room gained by growing is not cleared. The capacity starts at kFirst
// and doubles.
template <class T, uint32_t kFirst = 16>
class cArray {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");

 public:
  cArray() = default;
  ~cArray() { Clear(); }
  cArray(const cArray&) = delete;
  cArray& operator=(const cArray&) = delete;

  uint32_t Count() const { return count_; }
  T& operator[](uint32_t i) const { return items_[i]; }
  // Value i, or null while the array holds nothing.
  const T* At(uint32_t i) const { return items_ ? items_ + i : nullptr; }
  T* begin() const { return items_; }
  T* end() const { return items_ + count_; }

  // Appends n values copied from src; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY (nothing appended).
  int Append(const T* src, uint32_t n) {
    if (n == 0) return QZ_SUCCESS;
    const int status = Reserve(uint64_t(count_) + n);
    if (status != QZ_SUCCESS) return status;
    std::memcpy(static_cast<void*>(items_ + count_), src, size_t(n) * sizeof(T));
    count_ += n;
    return QZ_SUCCESS;
  }
  int Append(const T& value) {
    if (count_ == capacity_) return Append(&value, 1);
    items_[count_++] = value;
    return QZ_SUCCESS;
  }
  // A new default value at the end, to be filled in place; null when the array cannot grow.
  T* Push() {
    if (count_ == capacity_ && Reserve(uint64_t(count_) + 1) != QZ_SUCCESS) return nullptr;
    T* slot = items_ + count_++;
    *slot = T();
    return slot;
  }
  void Clear() {
    QZ_FREE(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  int Reserve(uint64_t needed) {
    if (needed <= capacity_) return QZ_SUCCESS;
    uint64_t cap = capacity_ ? capacity_ : kFirst;
    while (cap < needed) cap *= 2;
    if (cap > 0xFFFFFFFFu) return QZ_ERR_OUT_OF_MEMORY;
    void* grown = QZ_GROW(items_, size_t(cap) * sizeof(T));
    if (!grown) return QZ_ERR_OUT_OF_MEMORY;
    items_ = static_cast<T*>(grown);
    capacity_ = uint32_t(cap);
    return QZ_SUCCESS;
  }

  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace qz

#endif
