// jp2header.cpp - the jp2h superbox.
#include "box/jp2header.h"

namespace qz {

cJP2HeaderBox::~cJP2HeaderBox() = default;

// Children are matched by type, but bpcc depends on order: its length is checked against ihdr.NC.
// While no ihdr has been read NC is 0, and the bpcc Read returns QZ_ERR_BAD_PARAMETER. A bpcc that
// follows a present one is skipped.
int cJP2HeaderBox::Read(cReaderEngine& reader, uint32_t payload) {
  using H = cJP2HeaderBox;
  static const cChildRule kRules[] = {
      {boxtype::kImageHeader, &ReadOnce<H, cImageHeaderBox, &H::ihdr>},
      {boxtype::kColourSpecification, &ReadOnce<H, cColourSpecificationBox, &H::colr>},
      {boxtype::kResolution, &ReadOnce<H, cResolutionBox, &H::res>},
      {boxtype::kBitsPerComponent, &ReadBpccAfterHeader<H, &H::ihdr, &H::bpcc>},
      {boxtype::kPalette, &ReadOnce<H, cPaletteBox, &H::pclr>},
      {boxtype::kComponentMapping, &ReadOnce<H, cComponentMappingBox, &H::cmap>},
      {boxtype::kChannelDefinition, &ReadOnce<H, cChannelDefinitionBox, &H::cdef>},
      {boxtype::kLabel, &ReadOnce<H, cLabelBox, &H::lbl>},
      {boxtype::kROI, &ReadRepeat<H, cROIBox, &H::roid>},
  };
  return ReadSuperbox(*this, reader, payload, kRules);
}

void cJP2HeaderBox::Reset() {
  // This also clears NC, so a later bpcc cannot be measured against the component count of an
  // earlier header.
  ihdr.Reset();
  colr.Reset();
  res.Reset();
  bpcc.Reset();
  pclr.Reset();
  cmap.Reset();
  cdef.Reset();
  lbl.Reset();
  roid.Clear();
  bPresent = 0;
}

int cJP2HeaderBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kJP2Header, [&](cWriterEngine& w) {
    // The pointers are to the base class, so the loop reaches each child's own Write override.
    // roid is a sequence and needs its own loop.
    cBox* const kOrder[] = {&lbl, &ihdr, &colr, &res, &bpcc, &pclr, &cmap, &cdef};
    for (cBox* child : kOrder)
      if (child->bPresent) child->Write(w);
    for (cROIBox* r : roid)
      if (r->bPresent) r->Write(w);
    return QZ_SUCCESS;
  });
}

}  // namespace qz
