// userboxes.h - the user boxes a JP2 engine holds outside its header box, and the
// conversions between user box records and box objects.
//
// Set conversions take the first record (already checked for null and uStructSize by the
// caller) and a count, and copy everything: the caller keeps its records. Types held as
// one box take the first record only; types held as a list replace the whole list, and on
// an allocation failure keep the boxes made from the earlier records (QZ_ERR_OUT_OF_MEMORY).
//
// Get conversions allocate a new record array, and every array a record points to, from
// the kernel's allocator; the caller hands them back through the matching free. With no
// box of the kind they answer QZ_ERR_BOX_NOT_FOUND with *records null and *count 0; on an
// allocation failure everything allocated is released and they answer QZ_ERR_OUT_OF_MEMORY the same
// way.
#ifndef QZJP2_BOX_USERBOXES_H
#define QZJP2_BOX_USERBOXES_H

#include <cstdint>

#include "box/box.h"
#include "box/boxkinds.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "qzjp2/qzjp2.h"

namespace qz {

// The JP2 engine's user boxes besides the resolution, which lives in its jp2h.
class cJp2UserBoxes {
 public:
  cJp2UserBoxes() = default;
  cJp2UserBoxes(const cJp2UserBoxes&) = delete;
  cJp2UserBoxes& operator=(const cJp2UserBoxes&) = delete;

  // The IPR payload released, every box of the three lists deleted.
  void Reset();
  // These boxes and the engine's resolution, as the registry's rows reach them.
  sUserBoxes Lend(cResolutionBox& res) {
    sUserBoxes boxes;
    boxes.res = &res;
    boxes.jp2i = &ipr;
    boxes.xml = &xml;
    boxes.uuid = &uuid;
    boxes.uinf = &uuidInfo;
    return boxes;
  }

  cIntellectualPropertyBox ipr;
  cBoxSequence<cXMLBox> xml;
  cBoxSequence<cUUIDBox> uuid;
  cBoxSequence<cUUIDINFOBox> uuidInfo;
};

// sizeof the record a user record kind exchanges, or 0 when the value is not a kind.
uint32_t UserRecordSize(int type);

// ---- set: records -> boxes ---------------------------------------------------------------

int SetUserRecords(cResolutionBox& box, const QZ_JP2_RESOLUTION_BOX* first, unsigned count);
int SetUserRecords(cIntellectualPropertyBox& box, const QZ_JP2_DATA_BOX* first, unsigned count);
int SetUserRecords(cDesiredReproductionBox& box, const QZ_JP2_DATA_BOX* first, unsigned count);
int SetUserRecords(cComopositionBox& box, const QZ_JP2_COMPOSITION_BOX* first, unsigned count);
int SetUserRecords(cBoxSequence<cXMLBox>& list, const QZ_JP2_DATA_BOX* first, unsigned count);
int SetUserRecords(cBoxSequence<cMPEG7Box>& list, const QZ_JP2_DATA_BOX* first, unsigned count);
int SetUserRecords(cBoxSequence<cFreeBox>& list, const QZ_JP2_DATA_BOX* first, unsigned count);
int SetUserRecords(cBoxSequence<cAssociationBox>& list, const QZ_JP2_DATA_BOX* first,
                   unsigned count);
int SetUserRecords(cBoxSequence<cMediaDataBox>& list, const QZ_JP2_DATA_BOX* first,
                   unsigned count);
int SetUserRecords(cBoxSequence<cUUIDBox>& list, const QZ_JP2_UUID_BOX* first, unsigned count);
int SetUserRecords(cBoxSequence<cBinaryFilterBox>& list, const QZ_JP2_UUID_BOX* first,
                   unsigned count);
int SetUserRecords(cBoxSequence<cUUIDINFOBox>& list, const QZ_JP2_UUID_INFO_BOX* first,
                   unsigned count);
int SetUserRecords(cBoxSequence<cDigitalSignatureBox>& list,
                   const QZ_JP2_DIGITAL_SIGNATURE_BOX* first, unsigned count);

// ---- get: boxes -> a new record array ------------------------------------------------------
// The resolution answers QZ_SUCCESS with a null array and a count of 0 when the box is absent.

int GetUserRecords(const cResolutionBox& box, void** records, unsigned* count);
int GetUserRecords(const cIntellectualPropertyBox& box, void** records, unsigned* count);
int GetUserRecords(const cDesiredReproductionBox& box, void** records, unsigned* count);
int GetUserRecords(const cComopositionBox& box, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cXMLBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cMPEG7Box>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cFreeBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cAssociationBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cMediaDataBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cUUIDBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cBinaryFilterBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cUUIDINFOBox>& list, void** records, unsigned* count);
int GetUserRecords(const cBoxSequence<cDigitalSignatureBox>& list, void** records,
                   unsigned* count);

// ---- free: a record array from a get -----------------------------------------------------
// Releases the arrays each of the `count` records points to, then the array (null: nothing).

void FreeUserRecords(QZ_JP2_RESOLUTION_BOX* records, unsigned count);
void FreeUserRecords(QZ_JP2_DATA_BOX* records, unsigned count);
void FreeUserRecords(QZ_JP2_UUID_BOX* records, unsigned count);
void FreeUserRecords(QZ_JP2_UUID_INFO_BOX* records, unsigned count);
void FreeUserRecords(QZ_JP2_COMPOSITION_BOX* records, unsigned count);
void FreeUserRecords(QZ_JP2_DIGITAL_SIGNATURE_BOX* records, unsigned count);

}  // namespace qz

#endif
