// filetype.cpp - ftyp.
#include "box/filetype.h"

namespace qz {

cFileTypeBox::~cFileTypeBox() { Reset(); }

void cFileTypeBox::Reset() {
  FreeArray(CL);
  NCL = 0;
  BR = MinV = 0;
  bPresent = 0;
}

int cFileTypeBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole(8)) Parse(in);
  return EndRead(*this, in.Finish());
}

void cFileTypeBox::Parse(cPayloadReader& in) {
  if (!in.U32(&BR) || !in.U32(&MinV)) return;
  // Unread is what remains after BR and MinV: a payload of 22 leaves 14 bytes, so count is 3 and
  // the last 2 bytes are skipped.
  const uint32_t count = in.Unread() / 4;
  if (in.Entries(&CL, count, 4)) {
    for (uint32_t i = 0; i < count; ++i) in.U32(&CL[i]);
    // Set only once CL is allocated and filled, so NCL does not count entries that are not there.
    NCL = count;
  }
  // Bytes after the last whole entry are ignored.
  in.Skip(in.Unread());
}

int cFileTypeBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_NOT_SET;
  if (Missing(CL, NCL)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kFileType, [this](cWriterEngine& w) {
    w.PutU32(BR);
    w.PutU32(MinV);
    for (uint32_t i = 0; i < NCL; ++i) w.PutU32(CL[i]);
    return QZ_SUCCESS;
  });
}

// Reset frees CL before the copy, so `list` must not point into this box's own CL. A failed copy
// leaves the box empty and absent.
int cFileTypeBox::Build(uint32_t brand, uint32_t minorVersion, const uint32_t* list,
                        uint32_t count) {
  Reset();
  int status = CopyArray(&CL, list, count);
  if (status != QZ_SUCCESS) return status;
  NCL = count;
  BR = brand;
  MinV = minorVersion;
  bPresent = 1;
  return QZ_SUCCESS;
}

// Looks at CL alone; a code that equals BR but is not listed gives false.
bool cFileTypeBox::IsCompatible(uint32_t code) const {
  for (uint32_t i = 0; i < NCL; ++i)
    if (CL[i] == code) return true;
  return false;
}

}  // namespace qz
