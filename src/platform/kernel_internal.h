// kernel_internal.h - what the kernel's source files share among themselves.
#ifndef QZJP2_PLATFORM_KERNEL_INTERNAL_H
#define QZJP2_PLATFORM_KERNEL_INTERNAL_H

#include <cstddef>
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

// A plain block (freed with QZ_FREE) whose bytes are not cleared, for pixels its owner
// writes in full before anything reads them: a large one may take the pages of the last
// block of its size this thread freed as they stand, and keeps its own at the free.
void* AllocateUncleared(size_t bytes);
// QzK_BitmapAllocate, its pixels cleared or allocated as AllocateUncleared does.
int AllocateBitmap(BITMAPHANDLE* bm, uint32_t structSize, uint32_t memoryKind, int32_t width, int32_t height,
                   int32_t bitsPerPixel, int32_t order, const RGBQUAD* palette, int32_t viewPerspective,
                   uint8_t* data, uint64_t dataSize, bool cleared);
// A bitmap of the conventional kind whose pixels are allocated uncleared.
int AllocateBitmapUncleared(BITMAPHANDLE* bm, int32_t width, int32_t height, int32_t bitsPerPixel,
                            int32_t order);

// Counters of bitmaps holding pixels and of live lists.
void CountBitmap(int delta);
void CountList(int delta);

}  // namespace kernel
}  // namespace qz

#endif
