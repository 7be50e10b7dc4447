// Operations of the engine that are not built yet: each answers QZ_ERR_NOT_SUPPORTED.
// Whoever builds one removes it here and defines it beside the rest of its work.
#include "api/jp2fileformat.h"

namespace qz {


}  // namespace qz
