#include "api/jp2fileformat.h"

#include <new>

namespace qz {

cJp2FileFormat::cJp2FileFormat() = default;
cJp2FileFormat::~cJp2FileFormat() = default;

cJp2FileFormat* NewEngine(int line, const char* tag) {
  // Through the kernel's allocator, so a failed allocation is reported like any other.
  void* block = QzK_Alloc(1, sizeof(cJp2FileFormat), line, tag);
  if (!block) return nullptr;
  cJp2FileFormat* engine = new (block) cJp2FileFormat();
  QzK_Track(QZK_TRACK_OBJECT, engine, line, tag);
  return engine;
}

void DeleteEngine(cJp2FileFormat* engine, int line, const char* tag) {
  if (!engine) return;
  QzK_Untrack(QZK_TRACK_OBJECT, engine, line, tag);
  engine->~cJp2FileFormat();
  QzK_Free(engine, line, tag);
}

}  // namespace qz
