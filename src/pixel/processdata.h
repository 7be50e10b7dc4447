// processdata.h - whole-pixel access to bitmaps and to interleaved component buffers.
//
// The pixel conversion never touches pixel memory itself: it moves one pixel at a time,
// as one unsigned 32-bit value per channel, through these two objects.
#ifndef QZJP2_PIXEL_PROCESSDATA_H
#define QZJP2_PIXEL_PROCESSDATA_H

#include <cstdint>

#include "qzjp2/qzkernel.h"

namespace qz {

// A bitmap seen as pixels of uChannelCount values. The layout is chosen from the bitmap's
// bits per pixel and colour order (grey when bit 1 of the order is set).
class cJp2ImageProcessData {
 public:
  using PixelReader = int (*)(const BITMAPHANDLE* bitmap, uint32_t x, uint32_t y, uint32_t* values);
  using PixelWriter = int (*)(BITMAPHANDLE* bitmap, uint32_t x, uint32_t y, const uint32_t* values);

  explicit cJp2ImageProcessData(BITMAPHANDLE* bitmap);
  virtual ~cJp2ImageProcessData() = default;
  cJp2ImageProcessData(const cJp2ImageProcessData&) = delete;
  cJp2ImageProcessData& operator=(const cJp2ImageProcessData&) = delete;

  // Neither checks x and y: the caller keeps them inside the bitmap.
  int Read(uint32_t x, uint32_t y, uint32_t* values) const { return Reader(pBitmap, x, y, values); }
  int Write(uint32_t x, uint32_t y, const uint32_t* values) { return Writer(pBitmap, x, y, values); }

  BITMAPHANDLE* pBitmap = nullptr;
  uint32_t ChannelBits[256] = {};
  PixelReader Reader = nullptr;
  PixelWriter Writer = nullptr;
  uint32_t uChannelCount = 0;
};

// An owned interleaved buffer of 8- or 16-bit samples (16-bit ones in machine byte order).
// Depth and Signed describe the components; whoever fills the buffer sets them.
class cJp2BufferProcessData {
 public:
  using SampleAccess = int (*)(uint8_t* samples, uint32_t width, uint32_t height,
                               uint32_t pixelStride, uint32_t rowStride, uint32_t components,
                               uint32_t x, uint32_t y, uint32_t* values);

  // Sample bits other than 8 and 16, no components, or a buffer too large to address give
  // an object without sample memory, reader or writer.
  cJp2BufferProcessData(uint32_t width, uint32_t height, uint32_t components, uint32_t sampleBits);
  virtual ~cJp2BufferProcessData();
  cJp2BufferProcessData(const cJp2BufferProcessData&) = delete;
  cJp2BufferProcessData& operator=(const cJp2BufferProcessData&) = delete;

  // QZ_ERR_BAD_PARAMETER (values untouched) without sample memory or for a position outside the
  // buffer.
  int Read(uint32_t x, uint32_t y, uint32_t* values) const;
  int Write(uint32_t x, uint32_t y, const uint32_t* values);

  uint8_t* pSamples = nullptr;
  uint8_t Depth[256] = {};
  uint32_t Signed[256] = {};
  uint32_t uComponents = 0;
  uint32_t uBufferWidth = 0;
  uint32_t uBufferHeight = 0;
  SampleAccess Reader = nullptr;
  SampleAccess Writer = nullptr;
  uint32_t uSampleBits = 0;
  uint32_t uPixelStride = 0;
  uint32_t uRowStride = 0;
};

}  // namespace qz

#endif
