// jpxuserboxes.h - the JPX engine's user boxes as the box-kind registry reaches them.
#ifndef QZJP2_JPX_JPXUSERBOXES_H
#define QZJP2_JPX_JPXUSERBOXES_H

#include "box/boxkinds.h"
#include "jp2/jp2format.h"
#include "jpx/jpxformat.h"

namespace qz {

inline sUserBoxes UserBoxesOf(cJpxBoxStore& jpx) {
  sUserBoxes boxes;
  boxes.res = &jpx.jp2h.res;
  boxes.jp2i = &jpx.jp2i;
  boxes.drep = &jpx.drep;
  boxes.comp = &jpx.comp;
  boxes.xml = &jpx.xml;
  boxes.uuid = &jpx.uuid;
  boxes.uinf = &jpx.uinf;
  boxes.mp7b = &jpx.mp7b;
  boxes.mdat = &jpx.mdat;
  boxes.free = &jpx.freeBoxes;
  boxes.bfil = &jpx.bfil;
  boxes.roid = &jpx.roid;
  boxes.asoc = &jpx.asoc;
  boxes.chck = &jpx.chck;
  return boxes;
}

// The boxes that hold record kind `record` (of row `kind`) on a handle: the JPX engine's
// for a JPX kind, else the JP2 engine's.
inline sUserBoxes UserBoxesFor(cJp2Format& jp2, cJpxFormat& jpx, const sBoxKind& kind,
                               int record) {
  return kind.jpxRecord == record ? UserBoxesOf(jpx) : jp2.userBoxes.Lend(jp2.header.res);
}

}  // namespace qz

#endif
