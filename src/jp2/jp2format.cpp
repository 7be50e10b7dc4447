/*
 * Defines the engine's defaulted constructor and destructor outside its header.
 */
#include "jp2/jp2format.h"

namespace qz {

cJp2Format::cJp2Format() = default;
cJp2Format::~cJp2Format() = default;

}  // namespace qz
