// kernel_internal.h - what the kernel's source files share among themselves.
#ifndef QZJP2_PLATFORM_KERNEL_INTERNAL_H
#define QZJP2_PLATFORM_KERNEL_INTERNAL_H

#include <cstdint>

#include "qzjp2/qzjp2.h"  // the kernel answers the library's QZ_ERR_* statuses
#include "qzjp2/qzkernel.h"

namespace qz {
namespace kernel {

// Palettes for bitmaps of 8 bits or fewer: 2^bpp entries.
int PaletteSize(int32_t bitsPerPixel);  // 0 above 8 bits
void GreyRamp(RGBQUAD* out, int32_t colors);
void FixedPalette(RGBQUAD* out, int32_t bitsPerPixel);
bool ValidBpp(int32_t bitsPerPixel);

// Counters of bitmaps holding pixels and of live lists.
void CountBitmap(int delta);
void CountList(int delta);

}  // namespace kernel
}  // namespace qz

#endif
