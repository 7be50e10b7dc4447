// metadata.h - the boxes that carry data about the image rather than the image: the opaque
// payload boxes (XML, intellectual property, label, MPEG-7, media data, association, free,
// output profile), UUID and binary filter, UUID info with its list and URL, digital
// signature, desired reproduction and region of interest.
//
// Reads take the payload from the reader's buffer. A payload that the buffer does not
// hold in full, or whose counts promise more than its length, fails with
// QZ_ERR_READ_FAILED before anything is allocated, and the box stays absent.
#ifndef QZJP2_BOX_METADATA_H
#define QZJP2_BOX_METADATA_H

#include <cstdint>

#include "box/box.h"

namespace qz {

// ---- opaque payload boxes ----------------------------------------------------
// Each holds its whole payload as one owned array. Read takes every payload byte with
// no further check; an empty payload is held as pData = null, uDataSize = 0 and written
// back as an 8-byte box. Write refuses an absent box with QZ_ERR_BOX_INCOMPLETE.

// The payload array shared by the opaque boxes; not a box itself.
struct cPayloadBytes {
  uint8_t* pData = nullptr;
  uint32_t uDataSize = 0;

  // The rest of the payload of `in`: QZ_SUCCESS, QZ_ERR_READ_FAILED (not held) or QZ_ERR_OUT_OF_MEMORY.
  int Read(cPayloadReader& in);
  int Set(const void* data, uint32_t size);  // QZ_SUCCESS, QZ_ERR_NULL_POINTER or QZ_ERR_OUT_OF_MEMORY
  int Put(cWriterEngine& writer) const;
  void Release();
};

#define QZ_OPAQUE_BOX_MEMBERS(Class)                                      \
 public:                                                                  \
  Class() = default;                                                      \
  ~Class() override;                                                      \
  Class(const Class&) = delete;                                           \
  Class& operator=(const Class&) = delete;                                \
  int Read(cReaderEngine& reader, uint32_t payload);                      \
  void Reset();                                                           \
  int Write(cWriterEngine& writer) override;                              \
  /* a copy of `size` bytes becomes the payload; the box is present */    \
  int Build(const void* data, uint32_t size);                             \
  const uint8_t* Data() const { return payload.pData; }                   \
  uint32_t Size() const { return payload.uDataSize; }                     \
  cPayloadBytes payload

class cXMLBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cXMLBox); };
class cIntellectualPropertyBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cIntellectualPropertyBox); };
class cLabelBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cLabelBox); };
class cMPEG7Box : public cBox { QZ_OPAQUE_BOX_MEMBERS(cMPEG7Box); };
class cMediaDataBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cMediaDataBox); };
class cAssociationBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cAssociationBox); };
class cFreeBox : public cBox { QZ_OPAQUE_BOX_MEMBERS(cFreeBox); };
// An output ICC profile, held inside a desired reproductions box.
class cGraphicTechnologyStandardOutputBox : public cBox {
  QZ_OPAQUE_BOX_MEMBERS(cGraphicTechnologyStandardOutputBox);
};

#undef QZ_OPAQUE_BOX_MEMBERS

// ---- uuid, bfil ----------------------------------------------------------------------

// An identifier of 16 bytes and the bytes after it: the UUID box (the identifier a UUID)
// and the binary filter box (the identifier the filter type).
template <uint32_t Type>
class cIdentifiedDataBox : public cBox {
 public:
  cIdentifiedDataBox() = default;
  ~cIdentifiedDataBox() override;
  cIdentifiedDataBox(const cIdentifiedDataBox&) = delete;
  cIdentifiedDataBox& operator=(const cIdentifiedDataBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);  // QZ_ERR_READ_FAILED when under 16 bytes
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  int Build(const uint8_t id[16], const void* data, uint32_t size);

  uint8_t ID[16] = {};
  cPayloadBytes data;  // the bytes after the identifier
};

class cUUIDBox : public cIdentifiedDataBox<boxtype::kUUID> {};
class cBinaryFilterBox : public cIdentifiedDataBox<boxtype::kBinaryFilter> {};

extern template class cIdentifiedDataBox<boxtype::kUUID>;
extern template class cIdentifiedDataBox<boxtype::kBinaryFilter>;

// ---- ulst, url, uinf -----------------------------------------------------------

class cUUIDListBox : public cBox {
 public:
  cUUIDListBox() = default;
  ~cUUIDListBox() override;
  cUUIDListBox(const cUUIDListBox&) = delete;
  cUUIDListBox& operator=(const cUUIDListBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  // NU identifiers of 16 bytes each, contiguous in `ids` (null: all zero, for filling).
  int Build(uint16_t count, const uint8_t* ids);

  uint8_t* Id(uint16_t i) const { return IDs + size_t(i) * 16; }

  uint16_t NU = 0;
  uint8_t* IDs = nullptr;  // NU * 16 bytes
};

class cDataEntryURLBox : public cBox {
 public:
  cDataEntryURLBox() = default;
  ~cDataEntryURLBox() override;
  cDataEntryURLBox(const cDataEntryURLBox&) = delete;
  cDataEntryURLBox& operator=(const cDataEntryURLBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  int Build(uint8_t version, const uint8_t flags[3], const void* location, uint32_t size);

  // The location as a C string: the held bytes up to their first zero. The array always
  // carries one zero byte past uLocationSize, so an unterminated URL in a file still
  // ends inside the array.
  const char* Location() const { return pLocation ? reinterpret_cast<const char*>(pLocation) : ""; }

  uint8_t VERS = 0;
  uint8_t FLAG[3] = {};
  uint8_t* pLocation = nullptr;  // the location bytes as in the file, plus a guard zero
  uint32_t uLocationSize = 0;    // bytes of the location, the guard not counted
};

// UUID info superbox: one list and one URL, each the first of its kind.
class cUUIDINFOBox : public cBox {
 public:
  cUUIDINFOBox() = default;
  ~cUUIDINFOBox() override;
  cUUIDINFOBox(const cUUIDINFOBox&) = delete;
  cUUIDINFOBox& operator=(const cUUIDINFOBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  // QZ_ERR_BOX_NOT_SET unless the box, list and URL are present.
  int Write(cWriterEngine& writer) override;
  // Both children from the values given; on failure the box is reset.
  int Build(uint16_t count, const uint8_t* ids, uint8_t version, const uint8_t flags[3],
            const void* location, uint32_t size);

  cUUIDListBox list;
  cDataEntryURLBox url;
};

// ---- chck ------------------------------------------------------------------

class cDigitalSignatureBox : public cBox {
 public:
  cDigitalSignatureBox() = default;
  ~cDigitalSignatureBox() override;
  cDigitalSignatureBox(const cDigitalSignatureBox&) = delete;
  cDigitalSignatureBox& operator=(const cDigitalSignatureBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  int Build(uint8_t styp, uint8_t ptyp, uint64_t off, uint64_t len, const void* data,
            uint32_t size);

  uint8_t STYP = 0;  // signature type
  uint8_t PTYP = 0;  // pointer type; 0: the whole file is signed, OFF and LEN are not stored
  uint64_t OFF = 0;
  uint64_t LEN = 0;
  cPayloadBytes data;  // the signature
};

// ---- drep --------------------------------------------------------------------------

// Desired reproductions superbox. Its own bPresent is not what decides writing it: the
// writer writes it when the profile inside is present.
class cDesiredReproductionBox : public cBox {
 public:
  cDesiredReproductionBox() = default;
  ~cDesiredReproductionBox() override;
  cDesiredReproductionBox(const cDesiredReproductionBox&) = delete;
  cDesiredReproductionBox& operator=(const cDesiredReproductionBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  int Write(cWriterEngine& writer) override;
  // A copy of the profile becomes the gtso payload; drep's own flag stays 0.
  int Build(const void* profile, uint32_t size);

  cGraphicTechnologyStandardOutputBox gtso;
};

// ---- roid --------------------------------------------------------------------------

struct sROIRegion {
  uint8_t Rstatic;
  uint8_t Rtyp;  // region shape
  uint8_t Rcp;   // coding priority
  uint32_t Rlcx;
  uint32_t Rlcy;
  uint32_t Rwidth;
  uint32_t Rheight;
};

class cROIBox : public cBox {
 public:
  static constexpr uint32_t kRegionBytes = 19;

  cROIBox() = default;
  ~cROIBox() override;
  cROIBox(const cROIBox&) = delete;
  cROIBox& operator=(const cROIBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent
  int Build(const sROIRegion* regions, uint8_t count);

  uint8_t NR = 0;
  sROIRegion* pRegions = nullptr;
};

// nlst: what an association is about. A number's high byte says the kind (1 a codestream,
// 2 a compositing layer, 0 with index 0 the rendered result), the low three bytes its index.
class cNumberListBox : public cBox {
 public:
  cNumberListBox() = default;
  ~cNumberListBox() override;
  cNumberListBox(const cNumberListBox&) = delete;
  cNumberListBox& operator=(const cNumberListBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);  // whole numbers only
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_INCOMPLETE when absent

  uint32_t uCount = 0;
  uint32_t* pNumbers = nullptr;
};

}  // namespace qz

#endif
