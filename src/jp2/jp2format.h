// jp2format.h - cJp2Format, the JP2 engine of a handle: header and user boxes of JP2
// files, decoding, saving and box extraction.
#ifndef QZJP2_JP2_JP2FORMAT_H
#define QZJP2_JP2_JP2FORMAT_H

#include "box/imageheader.h"
#include "box/userboxes.h"

namespace qz {

class cJp2Format {
 public:
  cJp2Format();
  virtual ~cJp2Format();
  cJp2Format(const cJp2Format&) = delete;
  cJp2Format& operator=(const cJp2Format&) = delete;

  // What the last file read held, or what was set for the next save.
  cJP2HeaderBox header;
  cJp2UserBoxes userBoxes;
};

}  // namespace qz

#endif
