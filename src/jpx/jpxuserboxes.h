// jpxuserboxes.h - the JPX engine's user boxes as the box-kind registry reaches them.
#ifndef QZJP2_JPX_JPXUSERBOXES_H
#define QZJP2_JPX_JPXUSERBOXES_H

#include "box/boxkinds.h"
#include "jpx/jpxformat.h"

namespace qz {

inline sUserBoxes UserBoxesOf(cJpxFormat& jpx) {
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

}  // namespace qz

#endif
