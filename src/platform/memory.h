// memory.h - kernel allocation and tracked heap objects, tagged with file and line.
#ifndef QZJP2_PLATFORM_MEMORY_H
#define QZJP2_PLATFORM_MEMORY_H

#include <new>
#include <utility>

#include "qzjp2/qzkernel.h"

#define QZ_ALLOC(count, size) QzK_Alloc((count), (size), __LINE__, __FILE__)
#define QZ_REALLOC(block, size) QzK_Realloc((block), (size), __LINE__, __FILE__)
#define QZ_FREE(block) QzK_Free((block), __LINE__, __FILE__)
#define QZ_GROW(block, size) QzK_Grow((block), (size), __LINE__, __FILE__)

// A heap object registered with the tracker (kind 4) while it lives.
#define QZ_NEW(T, ...) ::qz::NewTracked<T>(__LINE__, __FILE__, ##__VA_ARGS__)
#define QZ_DELETE(p) ::qz::DeleteTracked((p), __LINE__, __FILE__)

namespace qz {

template <class T, class... Args>
T* NewTracked(int line, const char* file, Args&&... args) {
  T* p = new (std::nothrow) T(std::forward<Args>(args)...);
  if (p) QzK_Track(QZK_TRACK_OBJECT, p, line, file);
  return p;
}

template <class T>
void DeleteTracked(T* p, int line, const char* file) {
  if (!p) return;
  QzK_Untrack(QZK_TRACK_OBJECT, p, line, file);
  delete p;
}

}  // namespace qz

#endif
