// pixelrows.h - direct row loops for the layouts real files decode to.
//
// Bitmaps of 8- or 16-bit channels (8 and 16-bit grey, 24, 32, 48 and 64 bits per pixel)
// and component buffers are plain interleaved words; for them the conversion steps run
// these loops instead of a reader and a writer call per pixel. Each loop gives exactly what
// the per-pixel path gives, truncation to the sample width included. Each answers false,
// doing nothing, for a layout it does not cover; the caller then goes pixel by pixel.
#ifndef QZJP2_PIXEL_PIXELROWS_H
#define QZJP2_PIXEL_PIXELROWS_H

#include <cstdint>

#include "pixel/processdata.h"
#include "qzjp2/qzkernel.h"

namespace qz {
namespace pixelrows {

// Bitmap pixels (x < W, y < H) into buffer components: component c is bitmap channel
// src(c) (0 past the bitmap's channels) shifted right by shift[c] (a shift of 32 or more
// gives 0), where src swaps channels 0 and 2 when `swap` is set.
bool Extract(const BITMAPHANDLE* bitmap, cJp2BufferProcessData* buffer, uint32_t NC, const uint32_t* shift,
             bool swap, uint32_t W, uint32_t H);

// Target component c of each pixel (x < W, y < H) is source component from[c], or 0 for
// an index that is not a source component.
bool Arrange(const cJp2BufferProcessData* source, cJp2BufferProcessData* target, const int32_t* from, uint32_t W,
             uint32_t H);

// Source components (x < W, y < H) into a bitmap: channel c is component c shifted left by
// shift[c], 0 past the source's components.
bool Store(const cJp2BufferProcessData* source, BITMAPHANDLE* bitmap, const uint32_t* shift, uint32_t W,
           uint32_t H);

}  // namespace pixelrows
}  // namespace qz

#endif
