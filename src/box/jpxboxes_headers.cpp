// jpxboxes_headers.cpp - dtbl, jpch, cgrp and jplh.
#include "box/jpxboxes.h"

namespace qz {

// ---- dtbl --------------------------------------------------------------------------------

cDataReferenceBox::~cDataReferenceBox() = default;

// Clears the URL children and NDR together, so an emptied table has no entry that Entry could
// return.
void cDataReferenceBox::Reset() {
  urls.Clear();
  NDR = 0;
  bPresent = 0;
}

int cDataReferenceBox::Read(cReaderEngine& reader, uint32_t payload) {
  using D = cDataReferenceBox;
  static const cChildRule kRules[] = {
      {boxtype::kURL, &ReadRepeat<D, cDataEntryURLBox, &D::urls>},
  };
  Reset();
  // The same cursor serves both steps: ParseFields takes the two NDR bytes, then WalkSuperbox
  // continues from there, so the first child starts at payload byte 2. Swapping them would read
  // NDR as part of a child header.
  cPayloadReader in(reader, payload);
  in.RequireWhole();
  ParseFields(in);
  int status = WalkSuperbox(*this, in, kRules);
  // The entries are numbered by their children: a count that disagrees makes every
  // reference ambiguous, and a damaged table must not resolve any reference.
  if (status == QZ_SUCCESS && urls.Count() != NDR) status = QZ_ERR_READ_FAILED;
  // The count check comes before EndRead, so a mismatch leaves by the same path as a damaged
  // child. With NDR 3 and two URL children, the walk succeeds but EndRead receives
  // QZ_ERR_READ_FAILED.
  return EndRead(*this, status);
}

int cDataReferenceBox::Write(cWriterEngine& writer) {
  // NDR is a public field, so it can drift from the sequence. This test keeps the loop below from
  // indexing past the URLs held. A smaller NDR is accepted, and only the first NDR entries are
  // written.
  if (NDR > urls.Count()) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kDataReference, [&](cWriterEngine& w) {
    w.PutU16(NDR);
    for (uint32_t i = 0; i < NDR; ++i) urls[i]->Write(w);
    return QZ_SUCCESS;
  });
}

int cDataReferenceBox::AddLocation(const void* location, uint32_t size) {
  // NDR has 16 bits. With 65535 entries held, one more would make the cast below wrap to 0.
  if (urls.Count() >= 0xFFFFu) return QZ_ERR_BAD_PARAMETER;
  cDataEntryURLBox* url = QZ_NEW(cDataEntryURLBox);
  if (!url) return QZ_ERR_OUT_OF_MEMORY;
  const uint8_t flags[3] = {0, 0, 0};
  int status = url->Build(0, flags, location, size);
  // The new box belongs to this method until Append succeeds, and from then on to the sequence. A
  // failure in Build or Append therefore deletes it here and leaves NDR and bPresent as they were.
  if (status == QZ_SUCCESS) status = urls.Append(url);
  if (status != QZ_SUCCESS) {
    QZ_DELETE(url);
    return status;
  }
  // Taken from the sequence rather than incremented, so the two agree afterwards even if NDR was
  // set by hand.
  NDR = uint16_t(urls.Count());
  bPresent = 1;
  return QZ_SUCCESS;
}

const cDataEntryURLBox* cDataReferenceBox::Entry(uint32_t i) const {
  // Index 0 means this file in a fragment's DR, so it has no entry. Both upper limits are tested
  // because NDR and the sequence can differ; index 1 gives urls[0].
  if (i == 0 || i > NDR || i > urls.Count()) return nullptr;
  return urls[i - 1];
}

// ---- jpch, jplh ---------------------------------------------------------------------------

template <uint32_t OwnerType>
cChildResult cJpxHeaderBox::ReadCref(cBox& parent, cReaderEngine& reader, uint32_t payload) {
  // A cref child of payload length 0 whose LBox is not 0 (LBox 8, say) is empty: it names
  // nothing, and the walk passes over it like any empty child instead of handing the rest
  // of the header to the resolver.
  if (payload == 0 && !RunsToEnd(reader, payload, boxtype::kCrossReference)) return kSkipChild;
  // The cast holds only because this rule is listed solely in the tables of classes derived from
  // cJpxHeaderBox. The resolver is called without a null test, so a header that may hold a cref
  // child must be read with one.
  cJpxHeaderBox& h = static_cast<cJpxHeaderBox&>(parent);
  return h.walkResolver_(h.cref, parent, OwnerType, h.walkDataReference_, reader, payload);
}

// Defined in this source rather than in the header, so the Read methods that instantiate it have
// to stay here too.
template <class Header, size_t N>
int cJpxHeaderBox::ReadHeader(Header& header, cReaderEngine& reader, uint32_t payload,
                              const cChildRule (&rules)[N],
                              const cDataReferenceBox* dataReference,
                              CrossReferenceResolver resolve) {
  // Child rules are static functions with a fixed signature, so the arguments of Read can reach
  // ReadCref only through the header object. They must be set before the walk starts.
  header.walkDataReference_ = dataReference;
  header.walkResolver_ = resolve;
  const int status = ReadSuperbox(header, reader, payload, rules, true);
  // Both pointers are borrowed from the caller. They are dropped on success and failure alike, so
  // the header never keeps a table that may be gone later.
  header.walkDataReference_ = nullptr;
  header.walkResolver_ = nullptr;
  return status;
}

cCodeStreamHeaderBox::~cCodeStreamHeaderBox() = default;

int cCodeStreamHeaderBox::Read(cReaderEngine& reader, uint32_t payload,
                               const cDataReferenceBox* dataReference,
                               CrossReferenceResolver resolve) {
  using H = cCodeStreamHeaderBox;
  static const cChildRule kRules[] = {
      {boxtype::kImageHeader, &ReadOnce<H, cImageHeaderBox, &H::ihdr>},
      {boxtype::kBitsPerComponent, &ReadBpccAfterHeader<H, &H::ihdr, &H::bpcc>},
      {boxtype::kPalette, &ReadOnce<H, cPaletteBox, &H::pclr>},
      {boxtype::kComponentMapping, &ReadOnce<H, cComponentMappingBox, &H::cmap>},
      {boxtype::kLabel, &ReadOnce<H, cLabelBox, &H::lbl>},
      {boxtype::kROI, &ReadRepeat<H, cROIBox, &H::roid>},
      {boxtype::kCrossReference, &ReadCref<boxtype::kCodestreamHeader>},
  };
  return ReadHeader(*this, reader, payload, kRules, dataReference, resolve);
}

// The two walk pointers are deliberately left alone: ReadHeader sets them before the walk and
// clears them itself, so a reset during a read must not lose the resolver.
void cCodeStreamHeaderBox::Reset() {
  lbl.Reset();
  ihdr.Reset();
  bpcc.Reset();
  pclr.Reset();
  cmap.Reset();
  cref.Reset();
  roid.Clear();
  bPresent = 0;
}

int cCodeStreamHeaderBox::Write(cWriterEngine& writer) {
  // The cross-reference is not written: the boxes it stood for are held here now.
  return WriteBox(writer, boxtype::kCodestreamHeader, [&](cWriterEngine& w) {
    // This array fixes the output order, whatever order the children had when read.
    cBox* const kOrder[] = {&lbl, &ihdr, &bpcc, &pclr, &cmap};
    for (cBox* child : kOrder)
      if (child->bPresent) child->Write(w);
    for (cROIBox* r : roid)
      if (r->bPresent) r->Write(w);
    return QZ_SUCCESS;
  });
}

// ---- cgrp --------------------------------------------------------------------------------

cColorGroupBox::~cColorGroupBox() = default;

int cColorGroupBox::Read(cReaderEngine& reader, uint32_t payload) {
  using G = cColorGroupBox;
  static const cChildRule kRules[] = {
      {boxtype::kColourSpecification, &ReadOnce<G, cColourSpecificationBox, &G::colr>},
  };
  return ReadSuperbox(*this, reader, payload, kRules, true);
}

void cColorGroupBox::Reset() {
  colr.Reset();
  bPresent = 0;
}

int cColorGroupBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kColourGroup, [&](cWriterEngine& w) {
    if (colr.bPresent) colr.Write(w);
    return QZ_SUCCESS;
  });
}

// ---- jplh --------------------------------------------------------------------------------

cCompositingLayerHeaderBox::~cCompositingLayerHeaderBox() = default;

// A later colour group is read only while no colr box has been found.
cChildResult cCompositingLayerHeaderBox::ReadColorGroup(cBox& parent, cReaderEngine& reader,
                                               uint32_t payload) {
  cCompositingLayerHeaderBox& h = static_cast<cCompositingLayerHeaderBox&>(parent);
  // The test is on the colr, not on the group. If the first cgrp holds no colr and the second
  // does, the second is still read, and a third is skipped.
  if (h.cgrp.colr.bPresent) return kSkipChild;
  return h.cgrp.Read(reader, payload);
}

int cCompositingLayerHeaderBox::Read(cReaderEngine& reader, uint32_t payload,
                                     const cDataReferenceBox* dataReference,
                                     CrossReferenceResolver resolve) {
  using L = cCompositingLayerHeaderBox;
  static const cChildRule kRules[] = {
      {boxtype::kColourGroup, &L::ReadColorGroup},
      {boxtype::kOpacity, &ReadOnce<L, cOpacityBox, &L::opct>},
      {boxtype::kResolution, &ReadOnce<L, cResolutionBox, &L::res>},
      {boxtype::kChannelDefinition, &ReadOnce<L, cChannelDefinitionBox, &L::cdef>},
      {boxtype::kCodestreamRegistration, &ReadOnce<L, cCodeStreamRegistrationBox, &L::creg>},
      {boxtype::kLabel, &ReadOnce<L, cLabelBox, &L::lbl>},
      {boxtype::kCrossReference, &ReadCref<boxtype::kCompositingLayerHeader>},
  };
  return ReadHeader(*this, reader, payload, kRules, dataReference, resolve);
}

void cCompositingLayerHeaderBox::Reset() {
  lbl.Reset();
  cgrp.Reset();
  opct.Reset();
  cdef.Reset();
  creg.Reset();
  res.Reset();
  cref.Reset();
  bPresent = 0;
}

int cCompositingLayerHeaderBox::Write(cWriterEngine& writer) {
  // The cross-reference is not written: the boxes it stood for are held here now.
  return WriteBox(writer, boxtype::kCompositingLayerHeader, [&](cWriterEngine& w) {
    if (lbl.bPresent) lbl.Write(w);
    // A group without a colr is left out here, since cColorGroupBox::Write would otherwise produce
    // an empty cgrp. It stays outside the array below because that loop tests the child's own
    // bPresent.
    if (cgrp.colr.bPresent) cgrp.Write(w);
    cBox* const kOrder[] = {&opct, &cdef, &creg, &res};
    for (cBox* child : kOrder)
      if (child->bPresent) child->Write(w);
    return QZ_SUCCESS;
  });
}

}  // namespace qz
