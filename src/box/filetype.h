// filetype.h - the file type box: brand, minor version and compatibility list.
#ifndef QZJP2_BOX_FILETYPE_H
#define QZJP2_BOX_FILETYPE_H

#include <cstdint>

#include "box/box.h"

namespace qz {

class cFileTypeBox : public cBox {
 public:
  cFileTypeBox() = default;
  ~cFileTypeBox() override;
  cFileTypeBox(const cFileTypeBox&) = delete;
  cFileTypeBox& operator=(const cFileTypeBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;  // QZ_ERR_BOX_NOT_SET when absent
  // Brand, minor version and a copy of `count` compatibility codes (null allowed when 0).
  int Build(uint32_t brand, uint32_t minorVersion, const uint32_t* list, uint32_t count);

  // `code` is in the compatibility list.
  bool IsCompatible(uint32_t code) const;

  uint32_t BR = 0;    // brand
  uint32_t MinV = 0;  // minor version
  uint32_t* CL = nullptr;  // compatibility list
  uint32_t NCL = 0;        // entries in CL
};

}  // namespace qz

#endif
