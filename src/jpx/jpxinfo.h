// jpxinfo.h - what the file description keeps of the header boxes of a JPX file while it
// derives the layers: the few fields each rule needs, in arrays that grow geometrically,
// so that a file of many layers costs a few dozen bytes per header box.
#ifndef QZJP2_JPX_JPXINFO_H
#define QZJP2_JPX_JPXINFO_H

#include <cstdint>
#include <cstring>

#include "box/arrays.h"
#include "platform/memory.h"

namespace qz {

// The description's arrays: plain values that grow geometrically.
template <class T>
using cPlainArray = cArray<T>;

// A run of values in one of the shared arrays.
struct sRun {
  uint32_t at = 0;
  uint32_t count = 0;
};

struct sImageHeader {
  uint32_t width = 0, height = 0;
  uint16_t NC = 0;
  uint8_t BPC = 0;
  bool present = false;
};

// A codestream's header boxes: a jpch, or the file's defaults. Laid out small: a file of
// many layers holds one per codestream header box.
struct sCodestreamHeader {
  sImageHeader ihdr;
  bool kept = false;     // a jpch that is not empty
  bool bpcc = false;
  bool palette = false;  // both pclr and cmap
  sRun depths;           // bpcc bytes
  sRun mapped;           // the cmap entries' CMP
};

struct sChannelEntry {
  uint16_t Cn, Typ, Asoc;
};

// A compositing layer header: an empty one holds nothing.
struct sLayerHeader {
  bool cdef = false;
  sRun channels;  // cdef entries
  bool creg = false;
  uint16_t XS = 0, YS = 0;
  sRun registered;  // the creg entries' CDN
};

struct sJpxDescription {
  sCodestreamHeader defaults;  // from jp2h
  sRun defaultChannels;
  bool defaultCdef = false;
  cPlainArray<sCodestreamHeader> jpch;
  // The layer headers: `layers` of them, held up to the last that is not plain (one
  // that holds nothing the layers need); those past the held ones are plain.
  uint32_t layers = 0;
  cPlainArray<sLayerHeader> jplh;
  cPlainArray<uint8_t> bytes;
  cPlainArray<uint16_t> words;
  cPlainArray<sChannelEntry> entries;

  const sLayerHeader& Layer(uint32_t i) const {
    static const sLayerHeader kPlain;
    return i < jplh.Count() ? jplh[i] : kPlain;
  }
  // One more layer header: a plain one costs nothing; any other is held, with the plain
  // ones before it. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int AddPlainLayer() {
    ++layers;
    return QZ_SUCCESS;
  }
  int AddLayer(const sLayerHeader& layer) {
    while (jplh.Count() < layers)
      if (!jplh.Push()) return QZ_ERR_OUT_OF_MEMORY;
    if (jplh.Append(layer) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
    ++layers;
    return QZ_SUCCESS;
  }
};

}  // namespace qz

#endif
