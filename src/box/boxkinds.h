// boxkinds.h - the registry of box kinds: one row per box type the library knows, saying
// what the box is called, whether it holds children, which table of the file information
// records it, which user-box record kind carries it and where an engine keeps it.
//
// Everything that goes by kind (the handle's user-box calls, the file information, the
// single-box read, a save's trailing boxes, the tool) looks the kind up here, so that a
// new kind takes its class and one row.
#ifndef QZJP2_BOX_BOXKINDS_H
#define QZJP2_BOX_BOXKINDS_H

#include <cstddef>
#include <cstdint>

#include "box/box.h"
#include "box/boxfields.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "qzjp2/qzjp2.h"

namespace qz {

// The user boxes of an engine as the rows reach them: an engine lends its own members and
// leaves null the kinds it does not hold.
struct sUserBoxes {
  cResolutionBox* res = nullptr;
  cIntellectualPropertyBox* jp2i = nullptr;
  cDesiredReproductionBox* drep = nullptr;
  cComopositionBox* comp = nullptr;
  cBoxSequence<cXMLBox>* xml = nullptr;
  cBoxSequence<cUUIDBox>* uuid = nullptr;
  cBoxSequence<cUUIDINFOBox>* uinf = nullptr;
  cBoxSequence<cMPEG7Box>* mp7b = nullptr;
  cBoxSequence<cMediaDataBox>* mdat = nullptr;
  cBoxSequence<cFreeBox>* free = nullptr;
  cBoxSequence<cBinaryFilterBox>* bfil = nullptr;
  cBoxSequence<cROIBox>* roid = nullptr;
  cBoxSequence<cAssociationBox>* asoc = nullptr;
  cBoxSequence<cDigitalSignatureBox>* chck = nullptr;
};

// What a save does with each box it writes (a write and a flush, say): QZ_SUCCESS goes on.
using PutBoxFn = int (*)(cBox& box, void* context);

// How the boxes of one kind are exchanged with the caller and kept by an engine. The
// conversions are those of userboxes.h, on the engine's member of the kind.
struct sUserKind {
  uint32_t recordSize;  // sizeof the record the kind exchanges; 0: the kind has no record
  bool one;             // an engine holds one box of the kind, not a list
  int (*set)(const sUserBoxes& boxes, const void* first, unsigned count);
  int (*get)(const sUserBoxes& boxes, void** records, unsigned* count);
  void (*release)(void* records, unsigned count);
  // One box parsed from the reader's buffer into the engine's member (a list appends it).
  int (*read)(const sUserBoxes& boxes, cReaderEngine& reader, uint32_t payload);
  // put(box) for every box of the member that a save writes, in order; the first status
  // other than QZ_SUCCESS ends the run and is answered.
  int (*write)(const sUserBoxes& boxes, PutBoxFn put, void* context);
};

using tLocationTable = QZ_JP2_BOX_LOCATIONS QZ_JP2_FILEINFO::*;

struct sBoxKind {
  uint32_t type;
  const char* name;   // what the box is, in words
  int32_t children;   // a superbox: bytes of its own fields before its children; -1: a leaf
  const char* kind;   // the name the tool gives its user kind; null: none
  int jp2Record;      // its eJP2BOXTYPE on a JP2 handle; 0: none
  int jpxRecord;      // on a JPX handle
  const sUserKind* user;  // how an engine keeps it; null: not as a user box
  tLocationTable table;   // where a JPX file's information records it; null: nowhere
  bool firstOnly;         // only the file's first box of the kind is recorded
  const sFieldPrinter* fields = nullptr;  // what the dump shows of it; null: the tool's own
};

// Every kind; those with a user kind first, in the order the tool lists them.
extern const sBoxKind kBoxKinds[];
extern const size_t kBoxKindCount;

// The walks look a kind up for every box they meet: by a hash of the type, in an index
// the compiler builds, not by a search.
struct sTypeIndex {
  static constexpr uint32_t kSlots = 128;  // over twice the rows: a free slot ends a probe
  static constexpr uint32_t Slot(uint32_t type) { return (type * 0x9E3779B1u) >> 25; }
  // The type beside its row, and what the file information's walk asks of it, so that
  // a probe reads one place.
  struct sSlot {
    uint32_t type;
    const sBoxKind* row;
    tLocationTable table;
    bool firstOnly;
  } slots[kSlots];

  const sSlot& Find(uint32_t type) const {
    for (uint32_t slot = Slot(type);; slot = (slot + 1) & (kSlots - 1)) {
      const sSlot& s = slots[slot];
      if (s.type == type || !s.row) return s;
    }
  }
};
extern const sTypeIndex kTypeIndex;

// The row of a box type, of a user record kind (JP2 or JPX), of a tool kind name; null
// when there is none.
inline const sBoxKind* FindBoxKind(uint32_t type) { return kTypeIndex.Find(type).row; }
const sBoxKind* FindRecordKind(int record);
const sBoxKind* FindKindName(const char* name);

// The file-information table of a box type (null: none); *firstOnly: only the file's first
// box of the type is recorded.
inline tLocationTable RecordedTable(uint32_t type, bool* firstOnly) {
  const sTypeIndex::sSlot& s = kTypeIndex.Find(type);
  *firstOnly = s.firstOnly;
  return s.table;
}

// The sixteen tables of the file information in record order, with their names.
struct sFileInfoTable {
  const char* name;
  tLocationTable table;
};
constexpr unsigned kFileInfoTableCount = 16;
extern const sFileInfoTable kFileInfoTables[kFileInfoTableCount];

}  // namespace qz

#endif
