// jpxboxes.h - the structural boxes of a JPX file: reader requirements, fragment lists and
// tables, cross-references, data references, codestream and compositing layer headers with
// their colour group, opacity and registration boxes, and the composition with its options
// and instruction sets.
//
// Every Read parses the payload in place and never looks at a byte past the payload it is
// given, nor past the bytes the reader holds. Counts from the file are checked against
// those bytes before anything is allocated: a count the payload cannot hold fails with
// QZ_ERR_READ_FAILED and leaves the box absent.
#ifndef QZJP2_BOX_JPXBOXES_H
#define QZJP2_BOX_JPXBOXES_H

#include <cstdint>

#include "box/box.h"
#include "box/jp2header.h"
#include "box/metadata.h"
#include "qzjp2/qzjp2.h"

namespace qz {

// ---- rreq --------------------------------------------------------------------------------
// Masks are held least significant byte first (mask[0] is the last byte in the file).

class cReaderRequirementsBox : public cBox {
 public:
  struct sStandardFeature {
    uint16_t SF;  // feature number
    uint8_t* SM;  // ML bytes
  };
  struct sVendorFeature {
    uint8_t VF[16];  // identifier
    uint8_t* VM;     // ML bytes
  };

  cReaderRequirementsBox() = default;
  ~cReaderRequirementsBox() override;
  cReaderRequirementsBox(const cReaderRequirementsBox&) = delete;
  cReaderRequirementsBox& operator=(const cReaderRequirementsBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent

  // Builders: set ML (and NSF / NVF), allocate, then fill. Each releases what it replaces,
  // gives zeroed masks, answers QZ_SUCCESS (box present) or QZ_ERR_OUT_OF_MEMORY (the arrays it makes
  // released).
  int AllocateMasks();
  int AllocateStandardFeatures();
  int AllocateVendorFeatures();

  uint8_t ML = 0;
  uint8_t* FUAM = nullptr;  // fully-understand-aspects mask
  uint8_t* DCM = nullptr;   // decode-completely mask
  uint16_t NSF = 0;
  sStandardFeature* pStandardFeatures = nullptr;
  uint16_t NVF = 0;
  sVendorFeature* pVendorFeatures = nullptr;
};

// ---- flst, ftbl, cref --------------------------------------------------------------------

struct sFragment {
  uint64_t OFF;
  uint32_t LEN;
  uint16_t DR;  // data reference index; 0 is this file
};

class cFragmentListBox : public cBox {
 public:
  static constexpr uint32_t kFragmentBytes = 14;

  cFragmentListBox() = default;
  ~cFragmentListBox() override;
  cFragmentListBox(const cFragmentListBox&) = delete;
  cFragmentListBox& operator=(const cFragmentListBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  // A copy of `count` fragments (null allowed when 0); 1 (present) or QZ_ERR_OUT_OF_MEMORY.
  int Build(const sFragment* fragments, uint16_t count);

  uint16_t NF = 0;
  sFragment* pFragments = nullptr;
};

class cDataReferenceBox;

// A fragment table: where the bytes of one codestream lie.
class cFragmentTableBox : public cBox {
 public:
  cFragmentTableBox() = default;
  ~cFragmentTableBox() override;

  // The table alone, from the reader's buffer (`payload` bytes at its position; 0: the
  // rest of the data held): QZ_SUCCESS or QZ_ERR_READ_FAILED.
  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  int Write(cWriterEngine& writer) override;  // the list when present; no test of bPresent

  cFragmentListBox flst;
};

// A header box stored elsewhere, named by its type and a fragment list.
class cCrossReferenceBox : public cBox {
 public:
  cCrossReferenceBox() = default;
  ~cCrossReferenceBox() override;

  // Tcref and the first flst child of `payload` bytes at the reader's position (0: the
  // rest of the data held); QZ_SUCCESS or QZ_ERR_READ_FAILED.
  int Read(cReaderEngine& reader, uint32_t payload);
  void ParseFields(cPayloadReader& in) { in.U32(&Tcref); }  // its own, before the list
  void Reset();
  int Write(cWriterEngine& writer) override;  // Tcref and the list; no test of bPresent
  int Build(uint32_t type, const sFragment* fragments, uint16_t count);

  uint32_t Tcref = 0;
  cFragmentListBox flst;
};

// How a cref child of a jpch or jplh is taken; the header's Read is given one. The reader
// stands at the first byte of the cref payload (`payload` bytes, 0 meaning the rest of the
// header's data); `cref` is the header's own cref member, `owner` the header box,
// `ownerType` its box type (boxtype::kCodestreamHeader or kCompositingLayerHeader),
// `dataReference` the data references the header was read with, or null. The answer
// counts like a child Read: QZ_SUCCESS goes on with the walk, anything else ends it with
// that status.
using CrossReferenceResolver = int (*)(cCrossReferenceBox& cref, cBox& owner,
                                       uint32_t ownerType,
                                       const cDataReferenceBox* dataReference,
                                       cReaderEngine& reader, uint32_t payload);
// Passes the child over: QZ_SUCCESS, or QZ_ERR_READ_FAILED when the payload is not held.
int SkipCrossReference(cCrossReferenceBox& cref, cBox& owner, uint32_t ownerType,
                       const cDataReferenceBox* dataReference, cReaderEngine& reader,
                       uint32_t payload);

// ---- opct, creg ----------------------------------------------------------------------

class cOpacityBox : public cBox {
 public:
  static constexpr uint8_t kLastChannel = 0;
  static constexpr uint8_t kPremultiplied = 1;
  static constexpr uint8_t kChromaKey = 2;

  cOpacityBox() = default;
  ~cOpacityBox() override;
  cOpacityBox(const cOpacityBox&) = delete;
  cOpacityBox& operator=(const cOpacityBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  // OTYP; for a chroma key also NCH and a copy of the key values. 1 (present) or
  // QZ_ERR_OUT_OF_MEMORY.
  int Build(uint8_t otyp, uint8_t nch, const void* values, uint32_t size);

  uint8_t OTYP = 0;
  uint8_t NCH = 0;
  uint8_t* pValues = nullptr;  // chroma key only
  uint32_t uValuesSize = 0;
};

struct sRegistration {
  uint16_t CDN;  // codestream number
  uint8_t XR, YR;
  uint8_t XO, YO;
};

class cCodeStreamRegistrationBox : public cBox {
 public:
  static constexpr uint32_t kEntryBytes = 6;

  cCodeStreamRegistrationBox() = default;
  ~cCodeStreamRegistrationBox() override;
  cCodeStreamRegistrationBox(const cCodeStreamRegistrationBox&) = delete;
  cCodeStreamRegistrationBox& operator=(const cCodeStreamRegistrationBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  // Grid spacing and a copy of `count` entries (null allowed when 0); 1 (present) or
  // QZ_ERR_OUT_OF_MEMORY.
  int Build(uint16_t xs, uint16_t ys, const sRegistration* entries, uint32_t count);

  uint16_t XS = 0;
  uint16_t YS = 0;
  sRegistration* pEntries = nullptr;
  uint32_t uCount = 0;
};

// ---- dtbl --------------------------------------------------------------------------------

// Data references: entry i (from 1) is the i-th URL child.
class cDataReferenceBox : public cBox {
 public:
  cDataReferenceBox() = default;
  ~cDataReferenceBox() override;

  int Read(cReaderEngine& reader, uint32_t payload);  // QZ_ERR_READ_FAILED unless NDR URL children
  void ParseFields(cPayloadReader& in) { in.U16(&NDR); }  // its own, before the URLs
  void Reset();
  // QZ_ERR_BOX_INCOMPLETE when NDR exceeds the URLs held.
  int Write(cWriterEngine& writer) override;
  // Appends a URL entry (a copy of the location, version and flags 0) and counts it in
  // NDR; 1 (present), QZ_ERR_OUT_OF_MEMORY, or QZ_ERR_BAD_PARAMETER when the table is full.
  int AddLocation(const void* location, uint32_t size);

  // Entry i (from 1), or null when the table has none such.
  const cDataEntryURLBox* Entry(uint32_t i) const;

  uint16_t NDR = 0;
  cBoxSequence<cDataEntryURLBox> urls;
};

// ---- jpch --------------------------------------------------------------------------------

// What the header superboxes jpch and jplh share: a cref child is handed to the
// resolver the Read was given, with the data references it was given, while the header is
// walked.
class cJpxHeaderBox : public cBox {
 public:
  cCrossReferenceBox cref;

 protected:
  // The rule for a cref child of a header of type OwnerType.
  template <uint32_t OwnerType>
  static cChildResult ReadCref(cBox& parent, cReaderEngine& reader, uint32_t payload);
  // The header's Read: `rules` walked with what the cref children go to.
  template <class Header, size_t N>
  static int ReadHeader(Header& header, cReaderEngine& reader, uint32_t payload,
                        const cChildRule (&rules)[N], const cDataReferenceBox* dataReference,
                        CrossReferenceResolver resolve);

  // What a Read was given, for its cref children; cleared when it ends.
  const cDataReferenceBox* walkDataReference_ = nullptr;
  CrossReferenceResolver walkResolver_ = nullptr;
};

class cCodeStreamHeaderBox : public cJpxHeaderBox {
 public:
  cCodeStreamHeaderBox() = default;
  ~cCodeStreamHeaderBox() override;

  // Each cref child goes to `resolve` with `dataReference` (the file's dtbl, or null).
  int Read(cReaderEngine& reader, uint32_t payload, const cDataReferenceBox* dataReference,
           CrossReferenceResolver resolve);
  void Reset();
  // Label, ihdr, bpcc, pclr, cmap when present, then every roid; never the cref.
  int Write(cWriterEngine& writer) override;

  cLabelBox lbl;
  cImageHeaderBox ihdr;
  cBitsPerComponentBox bpcc;
  cPaletteBox pclr;
  cComponentMappingBox cmap;
  cBoxSequence<cROIBox> roid;
};

// ---- cgrp, jplh --------------------------------------------------------------

class cColorGroupBox : public cBox {
 public:
  cColorGroupBox() = default;
  ~cColorGroupBox() override;

  int Read(cReaderEngine& reader, uint32_t payload);  // keeps the first colr
  void Reset();
  int Write(cWriterEngine& writer) override;  // the colr when present; no test of bPresent

  cColourSpecificationBox colr;
};

class cCompositingLayerHeaderBox : public cJpxHeaderBox {
 public:
  cCompositingLayerHeaderBox() = default;
  ~cCompositingLayerHeaderBox() override;

  // Each cref child goes to `resolve` with `dataReference` (the file's dtbl, or null).
  int Read(cReaderEngine& reader, uint32_t payload, const cDataReferenceBox* dataReference,
           CrossReferenceResolver resolve);
  void Reset();
  // Label, cgrp (when its colr is present), opct, cdef, creg, res when present; never
  // the cref.
  int Write(cWriterEngine& writer) override;

  cLabelBox lbl;
  cColorGroupBox cgrp;
  cOpacityBox opct;
  cChannelDefinitionBox cdef;
  cCodeStreamRegistrationBox creg;
  cResolutionBox res;

  // The rule for a cgrp child: read while no colour is known.
  static cChildResult ReadColorGroup(cBox& parent, cReaderEngine& reader, uint32_t payload);
};

// ---- copt, inst, comp --------------------------------------------------------------------

class cCompositionOptionsBox : public cBox {
 public:
  int Read(cReaderEngine& reader, uint32_t payload);  // exactly 9 bytes, else QZ_ERR_READ_FAILED
  void Parse(cPayloadReader& in);  // as far as the payload holds them; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  void Build(uint32_t height, uint32_t width, uint8_t loop);

  uint32_t HEIGHT = 0;
  uint32_t WIDTH = 0;
  uint8_t LOOP = 0;
};

// An instruction set. ITYP selects the groups each instruction carries in the file:
class cInstructionsSetBox : public cBox {
 public:
  static constexpr uint16_t kOffset = 1;    // XO, YO
  static constexpr uint16_t kSize = 2;      // WIDTH, HEIGHT
  static constexpr uint16_t kLife = 4;      // PERSIST and LIFE in one word, NEXT-USE
  static constexpr uint16_t kCrop = 32;     // XC, YC, WC, HC
  static constexpr uint32_t kPersistBit = 0x80000000u;

  cInstructionsSetBox() = default;
  ~cInstructionsSetBox() override;
  cInstructionsSetBox(const cInstructionsSetBox&) = delete;
  cInstructionsSetBox& operator=(const cInstructionsSetBox&) = delete;

  // Bytes of one instruction in the file for `ityp` (0: the set holds none).
  static uint32_t InstructionBytes(uint16_t ityp);

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  // ITYP, REPT, TICK and a copy of `count` instruction records. A set of no instructions
  // stays absent (and so is not written); QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int Build(uint16_t ityp, uint16_t rept, uint32_t tick, const QZ_JP2_INSTRUCTION* instructions,
            uint32_t count);

  uint16_t ITYP = 0;
  uint16_t REPT = 0;
  uint32_t TICK = 0;
  QZ_JP2_INSTRUCTION* pInstructions = nullptr;
  uint32_t uCount = 0;
};

// The composition superbox; the class name keeps its established spelling.
class cComopositionBox : public cBox {
 public:
  cComopositionBox() = default;
  ~cComopositionBox() override;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  // The options when present, then every instruction set (absent ones write nothing).
  int Write(cWriterEngine& writer) override;
  // The options, present.
  void BuildOptions(uint32_t height, uint32_t width, uint8_t loop);
  // Appends a new instruction set built as cInstructionsSetBox::Build; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int AddInstructionSet(uint16_t ityp, uint16_t rept, uint32_t tick,
                        const QZ_JP2_INSTRUCTION* instructions, uint32_t count);

  cCompositionOptionsBox copt;
  cBoxSequence<cInstructionsSetBox> inst;
};

}  // namespace qz

#endif
