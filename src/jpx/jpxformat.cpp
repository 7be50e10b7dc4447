#include "jpx/jpxformat.h"

namespace qz {

cJpxFormat::cJpxFormat() = default;
cJpxFormat::~cJpxFormat() = default;

}  // namespace qz
