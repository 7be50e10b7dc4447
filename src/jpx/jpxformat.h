// jpxformat.h - cJpxFormat, the JPX engine of a handle: JPX boxes, codestream and layer
// sets, frames, external data, GML data, fragmenting and writing.
#ifndef QZJP2_JPX_JPXFORMAT_H
#define QZJP2_JPX_JPXFORMAT_H

#include "box/box.h"
#include "box/imageheader.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"

namespace qz {

class cJpxFormat {
 public:
  cJpxFormat();
  virtual ~cJpxFormat();
  cJpxFormat(const cJpxFormat&) = delete;
  cJpxFormat& operator=(const cJpxFormat&) = delete;

  // Releases every box the engine holds; what later members hold is released here too.
  void ResetJpx();

  // (the bitmap processing object goes first)

  // File-level single boxes: what the last file read held, or what was set for a save.
  cReaderRequirementsBox rreq;
  cJP2HeaderBox jp2h;  // the default header boxes; its res is the file's resolution
  cIntellectualPropertyBox jp2i;
  cDesiredReproductionBox drep;
  cComopositionBox comp;
  cDataReferenceBox dtbl;
  cFragmentTableBox ftbl;  // working table while a fragmented codestream is assembled

  // File-level boxes that may repeat, in file order.
  cBoxSequence<cXMLBox> xml;
  cBoxSequence<cUUIDBox> uuid;
  cBoxSequence<cUUIDINFOBox> uinf;
  cBoxSequence<cMPEG7Box> mp7b;
  cBoxSequence<cMediaDataBox> mdat;
  cBoxSequence<cFreeBox> freeBoxes;
  cBoxSequence<cBinaryFilterBox> bfil;
  cBoxSequence<cROIBox> roid;
  cBoxSequence<cCodeStreamHeaderBox> jpch;  // may hold null entries
  cBoxSequence<cCompositingLayerHeaderBox> jplh;
  cBoxSequence<cDigitalSignatureBox> chck;
  cBoxSequence<cAssociationBox> asoc;

  // (the codestream, layer and output sets, GML data, callbacks and walk state follow)
};

}  // namespace qz

#endif
