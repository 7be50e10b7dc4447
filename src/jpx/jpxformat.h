// jpxformat.h - cJpxFormat, the JPX engine of a handle: JPX boxes, codestream and layer
// sets, frames, external data, GML data, fragmenting and writing.
#ifndef QZJP2_JPX_JPXFORMAT_H
#define QZJP2_JPX_JPXFORMAT_H

namespace qz {

class cJpxFormat {
 public:
  cJpxFormat();
  virtual ~cJpxFormat();
  cJpxFormat(const cJpxFormat&) = delete;
  cJpxFormat& operator=(const cJpxFormat&) = delete;
};

}  // namespace qz

#endif
