// pixelrules.h - rules that every conversion of decoded components applies alike, to a
// JP2 image and to a JPX layer: the caller's colour order, opacity scaled to its channel,
// and sYCC colour turned into sRGB.
#ifndef QZJP2_PIXEL_PIXELRULES_H
#define QZJP2_PIXEL_PIXELRULES_H

#include <cstdint>

#include "pixel/processdata.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// Whether `order` is a colour order the read operations take: QZK_ORDER_RGB,
// QZK_ORDER_BGR or QZK_ORDER_BGR_OR_GRAY (the bitmap as decoded).
bool IsColourOrderRequest(int order);

// Gives a colour bitmap (24, 32, 48 or 64 bits per pixel, colour order RGB or BGR) the
// order asked for, exchanging its first and third channels in place when it holds the
// other one. Grey and palette bitmaps, records without pixels and the request "as decoded"
// leave the bitmap as it is. QZ_ERR_BAD_PARAMETER for a request IsColourOrderRequest
// refuses.
int ApplyColourOrder(BITMAPHANDLE* bitmap, int order);

// An opacity value of `depth` bits as a value of `width` bits: its bits repeated from the
// top down, so that 0 stays fully transparent and 2^depth - 1 becomes 2^width - 1 (4 bits
// into 8: 8 gives 136, 15 gives 255). A deeper value keeps its top `width` bits.
uint32_t RepeatBits(uint32_t value, uint32_t depth, uint32_t width);

// Component `component` of `buffer`, an opacity, brought to `width` bits (1 to 16) by
// RepeatBits; its depth becomes `width`, so that storing it shifts it no further.
// QZ_ERR_BAD_PARAMETER for a buffer without samples, a component it does not have, or a
// width its samples cannot hold.
int ScaleOpacity(cJp2BufferProcessData* buffer, uint32_t component, uint32_t width);

// Components y, cb and cr of `buffer`, full-range sYCC, converted in place into red, green
// and blue (in those three components) with the BT.601 coefficients, the chroma centred on
// half its range (signed chroma as it stands), rounded and clamped to the depth of y. The
// three components then have y's depth and are unsigned. Chroma of another depth is scaled
// to y's. QZ_ERR_BAD_PARAMETER for a buffer without samples or components that are not
// three distinct ones of the buffer.
int SyccToSrgb(cJp2BufferProcessData* buffer, uint32_t y, uint32_t cb, uint32_t cr);

// The same on a decoded bitmap in place: 24 or 48 bits per pixel in blue-green-red order
// whose three channels hold Cr, Cb and Y (components 2, 1, 0) unsigned at the channel's
// full depth; they then hold blue, green and red. QZ_ERR_BAD_PARAMETER for another form.
int SyccBitmapToSrgb(BITMAPHANDLE* bitmap);

}  // namespace qz

#endif
