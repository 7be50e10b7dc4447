// jpxinfo.h - what the file description keeps of the header boxes of a JPX file while it
// derives the layers. Header boxes of the plainest shapes (a jpch of an image header alone,
// a jplh of one enumerated colour space) are kept as a few fields, so that a file of many
// layers costs a few dozen bytes per header box; any other is kept as its box object, which
// the layers' conversion takes as the read does.
#ifndef QZJP2_JPX_JPXINFO_H
#define QZJP2_JPX_JPXINFO_H

#include <cstdint>
#include <cstring>

#include "box/arrays.h"
#include "box/jpxboxes.h"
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

// A codestream header box: its image header, and its box object unless it is plain.
struct sCodestreamHeader {
  sImageHeader ihdr;
  bool kept = false;  // a jpch that is not empty
  int32_t box = -1;   // its object in jpchBoxes; -1 for a plain one
};

struct sChannelEntry {
  uint16_t Cn, Typ, Asoc;
};

// A compositing layer header: an empty one holds nothing, a plain one its colour space.
struct sLayerHeader {
  bool creg = false;
  uint16_t XS = 0, YS = 0;
  sRun registered;    // the creg entries' CDN
  int32_t box = -1;   // its object in jplhBoxes; -1 for a plain or empty one
  bool colr = false;  // a plain one's enumerated colour space
  uint32_t enumCS = 0;
};

// Plain layer headers from layer `first` on, up to the next run, hold this colour space.
struct sColourRun {
  uint32_t first;
  uint32_t enumCS;
};

struct sJpxDescription {
  cPlainArray<sCodestreamHeader> jpch;
  // The layer headers: `layers` of them, held up to the last that is not plain; those
  // past the held ones are plain, their colour spaces in `plainColours`.
  uint32_t layers = 0;
  cPlainArray<sLayerHeader> jplh;
  cPlainArray<sColourRun> plainColours;
  cPlainArray<uint16_t> words;
  cBoxSequence<cCodeStreamHeaderBox> jpchBoxes;
  cBoxSequence<cCompositingLayerHeaderBox> jplhBoxes;

  uint32_t Layers() const { return layers; }
  sLayerHeader Layer(uint32_t i) const {
    if (i < jplh.Count()) return jplh[i];
    return PlainLayer(i);
  }
  // A plain layer header of layer i: its colour space from the runs.
  sLayerHeader PlainLayer(uint32_t i) const {
    sLayerHeader plain;
    uint32_t lo = 0, hi = plainColours.Count();
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (plainColours[mid].first <= i) lo = mid; else hi = mid;
    }
    if (plainColours.Count() > 0 && plainColours[lo].first <= i) {
      plain.colr = true;
      plain.enumCS = plainColours[lo].enumCS;
    }
    return plain;
  }
  // One more plain layer header: it costs a run only where the colour space changes.
  int AddPlainLayer(uint32_t enumCS) {
    const uint32_t n = plainColours.Count();
    if (n == 0 || plainColours[n - 1].enumCS != enumCS)
      if (plainColours.Append(sColourRun{layers, enumCS}) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
    ++layers;
    return QZ_SUCCESS;
  }
  // Any other is held, with the plain ones before it. An empty one is held as it is.
  int AddLayer(const sLayerHeader& layer) {
    sLayerHeader plain = PlainLayer(jplh.Count());
    for (uint32_t run = 0; jplh.Count() < layers;) {
      const uint32_t i = jplh.Count();
      while (run < plainColours.Count() && plainColours[run].first <= i) {
        plain.colr = true;
        plain.enumCS = plainColours[run++].enumCS;
      }
      if (jplh.Append(plain) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
    }
    if (jplh.Append(layer) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
    ++layers;
    return QZ_SUCCESS;
  }
};

}  // namespace qz

#endif
