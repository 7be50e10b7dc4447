/*
 * Turns the payloads of metadata boxes into owned arrays and fields, and those back into box
 * bytes. Where a box has fields, Read resets it, wraps the payload in a cPayloadReader, lets Parse
 * take the fields and passes the outcome of Finish to EndRead; Parse itself returns nothing. Write
 * hands WriteBox a lambda that emits the fields in the order Parse takes them. Where a Build
 * raises bPresent, it does so after the copies have succeeded. The two superboxes read through
 * tables of child rules instead, and write by calling their children.
 */
#include "box/metadata.h"

#include <cstring>

namespace qz {

namespace {

// A caller's bytes.
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

}  // namespace

// ---- cPayloadBytes ---------------------------------------------------------------

int cPayloadBytes::Read(cPayloadReader& in) {
  // The old array goes first and uDataSize is stored again only once NewBytes succeeds, so a
  // failed read leaves a size of 0 rather than one describing bytes that are not there.
  Release();
  const uint32_t size = in.Unread();
  int status = in.NewBytes(size, &pData);
  if (status == QZ_SUCCESS) uDataSize = size;
  return status;
}

// The source must not point into the array already held, because Release frees that before
// CopyArray reads from it.
int cPayloadBytes::Set(const void* data, uint32_t size) {
  Release();
  int status = CopyArray(&pData, Bytes(data), size);
  if (status == QZ_SUCCESS) uDataSize = size;
  return status;
}

// An empty payload yields 1 without touching the writer, so pData may be null then. The Write
// lambdas in this file do not use the result.
int cPayloadBytes::Put(cWriterEngine& writer) const {
  return uDataSize ? writer.Append(pData, uDataSize) : 1;
}

void cPayloadBytes::Release() {
  FreeArray(pData);
  uDataSize = 0;
}

// ---- opaque payload boxes ------------------------------------------------------------

#define QZ_OPAQUE_BOX_DEFINE(Class, Type)                                 \
  Class::~Class() { Reset(); }                                            \
  void Class::Reset() {                                                   \
    payload.Release();                                                    \
    bPresent = 0;                                                         \
  }                                                                       \
  int Class::Read(cReaderEngine& reader, uint32_t length) {               \
    cPayloadReader in(reader, length);                                    \
    payload.Read(in);                                                     \
    return EndRead(*this, in.Finish());                                   \
  }                                                                       \
  int Class::Build(const void* data, uint32_t size) {                     \
    bPresent = 0;                                                         \
    int status = payload.Set(data, size);                                 \
    bPresent = status == QZ_SUCCESS;                                               \
    return status;                                                        \
  }                                                                       \
  int Class::Write(cWriterEngine& writer) {                               \
    if (!bPresent || Missing(payload.pData, payload.uDataSize)) return QZ_ERR_BOX_INCOMPLETE; \
    return WriteBox(writer, Type, [this](cWriterEngine& w) {              \
      payload.Put(w);                                                     \
      return QZ_SUCCESS;                                               \
    });                                                                   \
  }

// Each use stamps out the destructor, Reset, Read, Build and Write of one class; only the class
// name and the box type written differ. Read drops the status of payload.Read and goes by what
// Finish reports. Build lowers bPresent before copying, so a failed copy cannot leave the flag up
// over an emptied payload.
QZ_OPAQUE_BOX_DEFINE(cXMLBox, boxtype::kXML)
QZ_OPAQUE_BOX_DEFINE(cIntellectualPropertyBox, boxtype::kIntellectualProperty)
QZ_OPAQUE_BOX_DEFINE(cLabelBox, boxtype::kLabel)
QZ_OPAQUE_BOX_DEFINE(cMPEG7Box, boxtype::kMPEG7)
QZ_OPAQUE_BOX_DEFINE(cMediaDataBox, boxtype::kMediaData)
QZ_OPAQUE_BOX_DEFINE(cAssociationBox, boxtype::kAssociation)
QZ_OPAQUE_BOX_DEFINE(cFreeBox, boxtype::kFree)
QZ_OPAQUE_BOX_DEFINE(cGraphicTechnologyStandardOutputBox, boxtype::kGraphicsTechnology)

#undef QZ_OPAQUE_BOX_DEFINE

// ---- uuid, bfil ------------------------------------------------------------------------

template <uint32_t Type>
cIdentifiedDataBox<Type>::~cIdentifiedDataBox() {
  Reset();
}

template <uint32_t Type>
void cIdentifiedDataBox<Type>::Reset() {
  data.Release();
  std::memset(ID, 0, sizeof ID);
  bPresent = 0;
}

// The identifier is required, the data after it is not: a payload of 16 bytes gives an ID with
// empty data, one of 40 gives 24 bytes of data.
template <uint32_t Type>
int cIdentifiedDataBox<Type>::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole(16)) Parse(in);
  return EndRead(*this, in.Finish());
}

// The order matters: data.Read takes whatever is still unread, so the identifier has to be
// consumed first.
template <uint32_t Type>
void cIdentifiedDataBox<Type>::Parse(cPayloadReader& in) {
  if (in.Bytes(ID, 16)) data.Read(in);
}

template <uint32_t Type>
int cIdentifiedDataBox<Type>::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(data.pData, data.uDataSize)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, Type, [this](cWriterEngine& w) {
    w.Append(ID, 16);
    data.Put(w);
    return QZ_SUCCESS;
  });
}

// Reset runs before the null check, so a call without an identifier still empties the box. Neither
// pointer may lead into this box, whose contents are cleared before the copies. ID is filled after
// data.Set succeeds and stays zero if that fails.
template <uint32_t Type>
int cIdentifiedDataBox<Type>::Build(const uint8_t id[16], const void* bytes, uint32_t size) {
  Reset();
  if (!id) return QZ_ERR_NULL_POINTER;
  int status = data.Set(bytes, size);
  if (status != QZ_SUCCESS) return status;
  std::memcpy(ID, id, 16);
  bPresent = 1;
  return QZ_SUCCESS;
}

// The member templates are defined in this source file and the header declares these two instances
// extern, so their code is generated here. A box of another type needs its own instantiation, or
// its users will not link.
template class cIdentifiedDataBox<boxtype::kUUID>;
template class cIdentifiedDataBox<boxtype::kBinaryFilter>;

// ---- cUUIDListBox ----------------------------------------------------------------------

cUUIDListBox::~cUUIDListBox() { Reset(); }

void cUUIDListBox::Reset() {
  FreeArray(IDs);
  NU = 0;
  bPresent = 0;
}

int cUUIDListBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  // Two bytes are the smallest valid payload: a count of 0 and no identifiers.
  if (in.RequireWhole(2)) Parse(in);
  // Bytes after the identifiers make the list unreadable.
  return EndRead(*this, in.Finish());
}

// The product is formed in 32 bits, where the largest count, 65535, gives 1048560 bytes without
// overflow. With NU = 3 the identifiers take 48 bytes and the payload is 50.
void cUUIDListBox::Parse(cPayloadReader& in) {
  // NU stands even when the identifiers are not all there: a failed Read resets the box.
  if (in.U16(&NU)) in.NewBytes(uint32_t(NU) * 16, &IDs);
}

int cUUIDListBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(IDs, NU)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kUUIDList, [this](cWriterEngine& w) {
    w.PutU16(NU);
    if (NU) w.Append(IDs, uint32_t(NU) * 16);
    return QZ_SUCCESS;
  });
}

// With null `ids` the box already counts as present while its identifiers are zero; the caller
// then fills them through Id(). NU is set after the allocation, so it does not run ahead of the
// memory. `ids` must not be this box's own array, which Reset frees.
int cUUIDListBox::Build(uint16_t count, const uint8_t* ids) {
  Reset();
  if (!NewArray(&IDs, size_t(count) * 16)) return QZ_ERR_OUT_OF_MEMORY;
  if (ids && count) std::memcpy(IDs, ids, size_t(count) * 16);
  NU = count;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- cDataEntryURLBox ------------------------------------------------------------------

cDataEntryURLBox::~cDataEntryURLBox() { Reset(); }

// Build depends on FLAG being cleared here: it copies flags only when the caller gives them.
void cDataEntryURLBox::Reset() {
  FreeArray(pLocation);
  uLocationSize = 0;
  VERS = 0;
  std::memset(FLAG, 0, sizeof FLAG);
  bPresent = 0;
}

int cDataEntryURLBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole(4)) Parse(in);
  return EndRead(*this, in.Finish());
}

// The location has no stored length; it is whatever follows the four bytes of version and flags. A
// payload of 24 gives 20 location bytes in an array of 21.
void cDataEntryURLBox::Parse(cPayloadReader& in) {
  if (!in.U8(&VERS) || !in.Bytes(FLAG, 3)) return;
  const uint32_t size = in.Unread();
  // One byte more than the location, left zero, so the string always ends in the array.
  if (in.NewBytes(size, &pLocation, 1) == QZ_SUCCESS) uLocationSize = size;
}

int cDataEntryURLBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pLocation, uLocationSize)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kURL, [this](cWriterEngine& w) {
    w.PutU8(VERS);
    w.Append(FLAG, 3);
    // The size leaves out the guard byte, so a zero at the end reaches the file only if it was
    // among the location bytes themselves.
    if (uLocationSize) w.Append(pLocation, uLocationSize);
    return QZ_SUCCESS;
  });
}

// The copy goes by `size`, not by a terminating zero, so a caller who wants one in the file counts
// it in. The last argument of CopyArray asks for the guard byte that Location() relies on.
int cDataEntryURLBox::Build(uint8_t version, const uint8_t flags[3], const void* location,
                            uint32_t size) {
  Reset();
  int status = CopyArray(&pLocation, Bytes(location), size, 1);
  if (status != QZ_SUCCESS) return status;
  uLocationSize = size;
  VERS = version;
  if (flags) std::memcpy(FLAG, flags, 3);
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- cUUIDINFOBox ----------------------------------------------------------------------

cUUIDINFOBox::~cUUIDINFOBox() { Reset(); }

void cUUIDINFOBox::Reset() {
  list.Reset();
  url.Reset();
  bPresent = 0;
}

int cUUIDINFOBox::Read(cReaderEngine& reader, uint32_t payload) {
  // Each entry pairs a child's box type with the member it fills. The member pointer is a template
  // argument, so one ReadOnce serves both children.
  static const cChildRule kChildren[] = {
      {boxtype::kUUIDList, &ReadOnce<cUUIDINFOBox, cUUIDListBox, &cUUIDINFOBox::list>},
      {boxtype::kURL, &ReadOnce<cUUIDINFOBox, cDataEntryURLBox, &cUUIDINFOBox::url>},
  };
  return ReadSuperbox(*this, reader, payload, kChildren);
}

// A missing child refuses the whole box before its header is written, with a different code from
// the one the children's own Write uses.
int cUUIDINFOBox::Write(cWriterEngine& writer) {
  if (!bPresent || !list.bPresent || !url.bPresent) return QZ_ERR_BOX_NOT_SET;
  return WriteBox(writer, boxtype::kUUIDInfo, [this](cWriterEngine& w) {
    list.Write(w);
    url.Write(w);
    return QZ_SUCCESS;
  });
}

int cUUIDINFOBox::Build(uint16_t count, const uint8_t* ids, uint8_t version,
                        const uint8_t flags[3], const void* location, uint32_t size) {
  Reset();
  int status = list.Build(count, ids);
  if (status == QZ_SUCCESS) status = url.Build(version, flags, location, size);
  // The URL can fail after the list has been built, so the whole box is reset; otherwise a present
  // list would stay behind in an absent box.
  if (status != QZ_SUCCESS) {
    Reset();
    return status;
  }
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- cDigitalSignatureBox --------------------------------------------------------------

cDigitalSignatureBox::~cDigitalSignatureBox() { Reset(); }

void cDigitalSignatureBox::Reset() {
  data.Release();
  STYP = PTYP = 0;
  OFF = LEN = 0;
  bPresent = 0;
}

int cDigitalSignatureBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole(2)) Parse(in);
  return EndRead(*this, in.Finish());
}

// The pointer type decides where the signature starts. In a payload of 50 bytes, PTYP 0 leaves 48
// for it, while any other value puts OFF and LEN in between and leaves 32. Fits asks for both
// 8-byte fields together before either is read.
void cDigitalSignatureBox::Parse(cPayloadReader& in) {
  if (!in.U8(&STYP) || !in.U8(&PTYP)) return;
  // OFF and LEN are stored unless the whole file is signed.
  if (PTYP == 0 || (in.Fits(2, 8) && in.U64(&OFF) && in.U64(&LEN))) data.Read(in);
}

int cDigitalSignatureBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(data.pData, data.uDataSize)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kDigitalSignature, [this](cWriterEngine& w) {
    w.PutU8(STYP);
    w.PutU8(PTYP);
    // This has to mirror the test in Parse: OFF and LEN written under PTYP 0 would be read back as
    // the first 16 bytes of the signature.
    if (PTYP != 0) {
      w.PutU64(OFF);
      w.PutU64(LEN);
    }
    data.Put(w);
    return QZ_SUCCESS;
  });
}

// OFF and LEN are kept as given even when `ptyp` is 0, but Write then leaves them out, so they
// come back as 0 after writing and reading.
int cDigitalSignatureBox::Build(uint8_t styp, uint8_t ptyp, uint64_t off, uint64_t len,
                                const void* bytes, uint32_t size) {
  Reset();
  int status = data.Set(bytes, size);
  if (status != QZ_SUCCESS) return status;
  STYP = styp;
  PTYP = ptyp;
  OFF = off;
  LEN = len;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- cDesiredReproductionBox -----------------------------------------------------------

cDesiredReproductionBox::~cDesiredReproductionBox() { Reset(); }

void cDesiredReproductionBox::Reset() {
  gtso.Reset();
  bPresent = 0;
}

int cDesiredReproductionBox::Read(cReaderEngine& reader, uint32_t payload) {
  static const cChildRule kChildren[] = {
      {boxtype::kGraphicsTechnology,
       &ReadOnce<cDesiredReproductionBox, cGraphicTechnologyStandardOutputBox,
                 &cDesiredReproductionBox::gtso>},
  };
  return ReadSuperbox(*this, reader, payload, kChildren);
}

// There is no test of bPresent, since Build does not raise it; callers go by gtso.bPresent.
// Without a profile this writes a superbox that has no children.
int cDesiredReproductionBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kDesiredReproduction, [this](cWriterEngine& w) {
    if (gtso.bPresent) gtso.Write(w);
    return QZ_SUCCESS;
  });
}

int cDesiredReproductionBox::Build(const void* profile, uint32_t size) {
  Reset();
  return gtso.Build(profile, size);
}

// ---- cROIBox ---------------------------------------------------------------------------

cROIBox::~cROIBox() { Reset(); }

void cROIBox::Reset() {
  FreeArray(pRegions);
  NR = 0;
  bPresent = 0;
}

int cROIBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole(1)) Parse(in);
  return EndRead(*this, in.Finish());
}

// A region takes 19 bytes in the file, three of one byte and four of four, so two regions make a
// payload of 39. Fields are read one by one because the struct in memory may be padded. Entries
// checks the count against the payload first, which is why the reads in the loop go unchecked. NR
// is stored after the regions are filled.
void cROIBox::Parse(cPayloadReader& in) {
  uint8_t count = 0;
  if (!in.U8(&count) || !in.Entries(&pRegions, count, kRegionBytes)) return;
  for (sROIRegion* r = pRegions; r != pRegions + count; ++r) {
    in.U8(&r->Rstatic);
    in.U8(&r->Rtyp);
    in.U8(&r->Rcp);
    in.U32(&r->Rlcx);
    in.U32(&r->Rlcy);
    in.U32(&r->Rwidth);
    in.U32(&r->Rheight);
  }
  NR = count;
}

int cROIBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pRegions, NR)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kROI, [this](cWriterEngine& w) {
    w.PutU8(NR);
    // An 8-bit index is enough: NR is at most 255, so the loop ends when i reaches it, before i
    // could wrap.
    for (uint8_t i = 0; i < NR; ++i) {
      const sROIRegion& r = pRegions[i];
      w.PutU8(r.Rstatic);
      w.PutU8(r.Rtyp);
      w.PutU8(r.Rcp);
      w.PutU32(r.Rlcx);
      w.PutU32(r.Rlcy);
      w.PutU32(r.Rwidth);
      w.PutU32(r.Rheight);
    }
    return QZ_SUCCESS;
  });
}

int cROIBox::Build(const sROIRegion* src, uint8_t count) {
  Reset();
  int status = CopyArray(&pRegions, src, count);
  if (status != QZ_SUCCESS) return status;
  NR = count;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- cNumberListBox --------------------------------------------------------------------

cNumberListBox::~cNumberListBox() { Reset(); }

void cNumberListBox::Reset() {
  FreeArray(pNumbers);
  uCount = 0;
  bPresent = 0;
}

int cNumberListBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// The count comes from the payload length, as none is stored. A payload of 12 gives 3 numbers; one
// of 14 also gives 3 and leaves two bytes unread when Finish is called.
void cNumberListBox::Parse(cPayloadReader& in) {
  const uint32_t n = in.Payload() / 4;
  if (!in.Entries(&pNumbers, n, 4)) return;
  uCount = n;
  for (uint32_t i = 0; i < n; ++i) in.U32(&pNumbers[i]);
}

int cNumberListBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pNumbers, uCount)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kNumberList, [this](cWriterEngine& w) {
    for (uint32_t i = 0; i < uCount; ++i) w.PutU32(pNumbers[i]);
    return QZ_SUCCESS;
  });
}

}  // namespace qz
