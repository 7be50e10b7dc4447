// box_table.h - every box class that reads itself, by number: the box fuzz target picks
// one with its first input byte, the seed generator files real payloads under the same
// number.
#ifndef QZJP2_FUZZ_BOX_TABLE_H
#define QZJP2_FUZZ_BOX_TABLE_H

#include <cstddef>
#include <cstdint>

#include "box/box.h"
#include "box/filetype.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "jpx/jpxexternal.h"
#include "platform/memory.h"

namespace qzf {

// One class: make an object, read a payload into it (nc: the component count a bpcc is
// read with), write it, delete it.
struct BoxClass {
  uint32_t type;
  const char* name;
  qz::cBox* (*make)();
  int (*read)(qz::cBox& box, qz::cReaderEngine& reader, uint32_t payload, uint32_t nc);
  void (*destroy)(qz::cBox* box);
};

template <class T>
qz::cBox* Make() { return QZ_NEW(T); }
template <class T>
void Destroy(qz::cBox* box) { QZ_DELETE(static_cast<T*>(box)); }
template <class T>
int ReadPlain(qz::cBox& box, qz::cReaderEngine& reader, uint32_t payload, uint32_t) {
  return static_cast<T&>(box).Read(reader, payload);
}
inline int ReadBpcc(qz::cBox& box, qz::cReaderEngine& reader, uint32_t payload, uint32_t nc) {
  return static_cast<qz::cBitsPerComponentBox&>(box).Read(reader, payload, nc);
}
template <class T>
int ReadWithoutReferences(qz::cBox& box, qz::cReaderEngine& reader, uint32_t payload, uint32_t) {
  return static_cast<T&>(box).Read(reader, payload, nullptr, &qz::ResolveCrossReference);
}

#define QZF_PLAIN(code, T) {qz::FourCC(code), #T, &Make<T>, &ReadPlain<T>, &Destroy<T>}

inline const BoxClass* BoxClasses(size_t* count) {
  using namespace qz;
  static const BoxClass table[] = {
      QZF_PLAIN("ftyp", cFileTypeBox),
      QZF_PLAIN("jp2h", cJP2HeaderBox),
      QZF_PLAIN("ihdr", cImageHeaderBox),
      {FourCC("bpcc"), "cBitsPerComponentBox", &Make<cBitsPerComponentBox>, &ReadBpcc,
       &Destroy<cBitsPerComponentBox>},
      QZF_PLAIN("colr", cColourSpecificationBox),
      QZF_PLAIN("pclr", cPaletteBox),
      QZF_PLAIN("cmap", cComponentMappingBox),
      QZF_PLAIN("cdef", cChannelDefinitionBox),
      QZF_PLAIN("res ", cResolutionBox),
      QZF_PLAIN("jp2i", cIntellectualPropertyBox),
      QZF_PLAIN("xml ", cXMLBox),
      QZF_PLAIN("uuid", cUUIDBox),
      QZF_PLAIN("uinf", cUUIDINFOBox),
      QZF_PLAIN("ulst", cUUIDListBox),
      QZF_PLAIN("url ", cDataEntryURLBox),
      QZF_PLAIN("lbl ", cLabelBox),
      QZF_PLAIN("asoc", cAssociationBox),
      QZF_PLAIN("free", cFreeBox),
      QZF_PLAIN("chck", cDigitalSignatureBox),
      QZF_PLAIN("bfil", cBinaryFilterBox),
      QZF_PLAIN("drep", cDesiredReproductionBox),
      QZF_PLAIN("gtso", cGraphicTechnologyStandardOutputBox),
      QZF_PLAIN("mp7b", cMPEG7Box),
      QZF_PLAIN("mdat", cMediaDataBox),
      QZF_PLAIN("roid", cROIBox),
      QZF_PLAIN("rreq", cReaderRequirementsBox),
      QZF_PLAIN("flst", cFragmentListBox),
      QZF_PLAIN("dtbl", cDataReferenceBox),
      {FourCC("jpch"), "cCodeStreamHeaderBox", &Make<cCodeStreamHeaderBox>,
       &ReadWithoutReferences<cCodeStreamHeaderBox>, &Destroy<cCodeStreamHeaderBox>},
      {FourCC("jplh"), "cCompositingLayerHeaderBox", &Make<cCompositingLayerHeaderBox>,
       &ReadWithoutReferences<cCompositingLayerHeaderBox>, &Destroy<cCompositingLayerHeaderBox>},
      QZF_PLAIN("cgrp", cColorGroupBox),
      QZF_PLAIN("opct", cOpacityBox),
      QZF_PLAIN("creg", cCodeStreamRegistrationBox),
      QZF_PLAIN("comp", cComopositionBox),
      QZF_PLAIN("copt", cCompositionOptionsBox),
      QZF_PLAIN("inst", cInstructionsSetBox),
  };
  *count = sizeof table / sizeof table[0];
  return table;
}

#undef QZF_PLAIN

// Input layout of the box target: class number, flags, component count, then (with
// kClaimedLength) a 4-byte payload length that may differ from the bytes held, then the
// payload bytes.
constexpr uint8_t kClaimedLength = 0x80;  // the payload length comes from the input
constexpr uint8_t kStaleTail = 0x40;      // the buffer holds junk past its valid bytes

}  // namespace qzf

#endif
