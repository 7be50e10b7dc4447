// kernel_internal.h - what the kernel's source files share among themselves.
#ifndef QZJP2_PLATFORM_KERNEL_INTERNAL_H
#define QZJP2_PLATFORM_KERNEL_INTERNAL_H

#include <cstdint>

#include "qzjp2/qzkernel.h"

namespace qz {
namespace kernel {

// Status codes the kernel answers with (the library's values).
constexpr int kOk = 1;
constexpr int kErrNoMemory = -1;
constexpr int kErrRead = -7;
constexpr int kErrBadParameter = -13;
constexpr int kErrOpen = -14;
constexpr int kErrBadBpp = -27;
constexpr int kErrStructSize = -789;

constexpr int kErrBitmapMissing = -2;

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
