#include "stream/tileindex.h"

namespace qz {

bool DecodeThroughIndex(const sDecodeRequest&, int, uint64_t, uint64_t, BITMAPHANDLE*, int*) {
  return false;
}

}  // namespace qz
