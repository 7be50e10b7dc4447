// jpxuserboxes.h - the JPX engine's user boxes as the box-kind registry reaches them.
#ifndef QZJP2_JPX_JPXUSERBOXES_H
#define QZJP2_JPX_JPXUSERBOXES_H

#include "box/boxkinds.h"
#include "jp2/jp2format.h"
#include "jpx/jpxformat.h"

namespace qz {

inline sUserBoxes UserBoxesOf(cJpxBoxStore& jpx) {
  // Every member of the record has a type of its own: the order is checked.
  return {&jpx.jp2h.res, &jpx.jp2i, &jpx.drep, &jpx.comp,      &jpx.xml,
          &jpx.uuid,     &jpx.uinf, &jpx.mp7b, &jpx.mdat,      &jpx.freeBoxes,
          &jpx.bfil,     &jpx.roid, &jpx.asoc, &jpx.chck};
}

// The boxes that hold record kind `record` (of row `kind`) on a handle: the JPX engine's
// for a JPX kind, else the JP2 engine's.
inline sUserBoxes UserBoxesFor(cJp2Format& jp2, cJpxFormat& jpx, const sBoxKind& kind,
                               int record) {
  return kind.jpxRecord == record ? UserBoxesOf(jpx) : jp2.userBoxes.Lend(jp2.header.res);
}

}  // namespace qz

#endif
