// jpxformat.h - cJpxFormat, the JPX engine of a handle: JPX boxes, codestream and layer
// sets, frames, external data, GML data, fragmenting and writing.
#ifndef QZJP2_JPX_JPXFORMAT_H
#define QZJP2_JPX_JPXFORMAT_H

#include "box/box.h"
#include "box/imageheader.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "qzjp2/qzjp2.h"
#include "stream/stream.h"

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

  // ---- file information and single boxes (jpxinfo.cpp) ----
  // The JPX side of the file information, from the reader's position right after ftyp:
  // one pass over the top-level boxes records where each box of interest lies and keeps
  // the header boxes (jp2h, jpch, jplh), then DescribeLayers fills the frames. *layered
  // becomes 1 when the file holds a compositing layer header box. 1 or a status.
  int DescribeJpx(cReaderEngine& reader, QZ_JP2_FILEINFO* info, uint32_t* layered);
  // The frame entries of the layers the kept header boxes describe, one per layer: 1,
  // QZ_ERR_INVALID_DATA when the layer headers disagree on registration, or -1.
  int DescribeLayers(QZ_JP2_FILEINFO* info);
  // Box `index` of a JPX user-box kind (12 to 23), found through the file information,
  // read alone and handed back as a new record array of one record.
  int ReadJpxBox(cReaderEngine& reader, const QZ_JP2_FILEINFO& info, void** records, int type,
                 unsigned index);
};

}  // namespace qz

#endif
