// imageboxes.cpp - ihdr, bpcc, colr, pclr, cmap and cdef: size, depths, colour and channels.
#include "box/jp2header.h"

#include <cstring>

namespace qz {

namespace {

// A variable-length part of `n` bytes: allocated only once the payload is known to hold
// them, then filled. An empty part stays null.
void ReadByteArray(cPayloadReader& in, uint32_t n, uint8_t** array, uint32_t* length) {
  // The length changes only on success, so a refused allocation does not leave a length without
  // its bytes.
  if (in.NewBytes(n, array) == QZ_SUCCESS) *length = n;
}

}  // namespace

// ---- ihdr ----

int cImageHeaderBox::Read(cReaderEngine& reader, uint32_t payload) {
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// Takes 14 bytes in file order, height before width, which is the reverse of the argument order of
// Build.
void cImageHeaderBox::Parse(cPayloadReader& in) {
  in.U32(&uHeight);
  in.U32(&uWidth);
  in.U16(&NC);
  in.U8(&BPC);
  in.U8(&C);
  in.U8(&UnkC);
  in.U8(&IPR);
}

void cImageHeaderBox::Reset() {
  uWidth = uHeight = 0;
  NC = 0;
  BPC = 0;
  // C returns to 7, the value Write puts out, and not to 0 like the other fields.
  C = 7;
  UnkC = 0;
  IPR = 0;
  bPresent = 0;
}

int cImageHeaderBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_NOT_SET;
  Prepare();
  return WriteBox(writer, boxtype::kImageHeader, [&](cWriterEngine& w) {
    w.PutU32(uHeight);
    w.PutU32(uWidth);
    w.PutU16(NC);
    w.PutU8(BPC);
    // Only wavelet coding with no intellectual property box is ever written.
    w.PutU8(7);
    // C, UnkC and IPR are not consulted, so a box read with other values there is written with 7,
    // 0 and 0.
    w.PutU8(0);
    w.PutU8(0);
    return QZ_SUCCESS;
  });
}

int cImageHeaderBox::Build(uint32_t w, uint32_t h, uint32_t bitsPerPixel, bool isSigned) {
  uWidth = w;
  uHeight = h;
  struct sForm {
    uint32_t bpp;
    uint16_t nc;
    uint8_t bpc;
  };
  // Each row is bits per pixel, component count and depth - 1: 48 bits are 3 components of 16
  // bits, hence 15.
  static constexpr sForm kForms[] = {{8, 1, 7},   {12, 1, 11}, {16, 1, 15}, {24, 3, 7},
                                    {32, 4, 7},  {48, 3, 15}, {64, 4, 15}};
  if (bitsPerPixel < 8 || bitsPerPixel > 64) return QZ_ERR_BITS_PER_PIXEL_RANGE;
  for (const sForm& f : kForms) {
    if (f.bpp != bitsPerPixel) continue;
    NC = f.nc;
    // Bit 7 marks signed samples: signed 16-bit grey gives 15 + 128 = 143.
    BPC = uint8_t(f.bpc + (isSigned ? 128 : 0));
    bPresent = 1;
    return QZ_SUCCESS;
  }
  // Sizes inside the range but without a row, such as 20, end here.
  return QZ_ERR_BITS_PER_PIXEL_RANGE;
}

// ---- bpcc ----

cBitsPerComponentBox::~cBitsPerComponentBox() { Reset(); }

int cBitsPerComponentBox::Read(cReaderEngine& reader, uint32_t payload, uint32_t nc) {
  Reset();
  // Only the low 16 bits count, so 0x10000 becomes 0 and is refused like a missing image header.
  nc &= 0xFFFF;
  if (nc == 0) return QZ_ERR_BAD_PARAMETER;
  // The box holds one byte per component, so any other payload length contradicts the image
  // header.
  if (payload != nc) return QZ_ERR_INVALID_DATA;
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// Takes the whole payload as depth bytes. The match with the component count is tested in Read,
// not here.
void cBitsPerComponentBox::Parse(cPayloadReader& in) {
  ReadByteArray(in, in.Payload(), &BPC, &uLength);
}

void cBitsPerComponentBox::Reset() {
  FreeArray(BPC);
  BPC = nullptr;
  uLength = 0;
  bPresent = 0;
}

int cBitsPerComponentBox::Write(cWriterEngine& writer) {
  // An absent box gives QZ_ERR_BOX_INCOMPLETE here, not the QZ_ERR_BOX_NOT_SET that ihdr and colr
  // return.
  if (!bPresent || !BPC || uLength == 0) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kBitsPerComponent, [&](cWriterEngine& w) {
    w.Append(BPC, uLength);
    return QZ_SUCCESS;
  });
}

// ---- colr ----

cColourSpecificationBox::~cColourSpecificationBox() { Reset(); }

int cColourSpecificationBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// METH decides what follows the three leading bytes, so a failure there ends the parse before METH
// is used. Write has the same branches, and the two must change together.
void cColourSpecificationBox::Parse(cPayloadReader& in) {
  if (!in.U8(&METH) || !in.U8(&PREC) || !in.U8(&APPROX)) return;
  if (METH == 1) {
    if (!in.U32(&EnumCS)) return;
    if (EnumCS == kEnumCIELab) {
      // The list is in file order and must match the one in Write. A CIELab payload is 3 + 4 + 7 *
      // 4 = 35 bytes.
      for (uint32_t* f : {&lab.RL, &lab.OL, &lab.RA, &lab.OA, &lab.RB, &lab.OB, &lab.IL}) in.U32(f);
    } else if (EnumCS == kEnumCIEJab) {
      // Six fields here, without a counterpart to IL, so a CIEJab payload is 3 + 4 + 6 * 4 = 31
      // bytes.
      for (uint32_t* f : {&jab.RJ, &jab.OJ, &jab.RA, &jab.OA, &jab.RB, &jab.OB}) in.U32(f);
    }
  } else if (METH == 2 || METH == 3) {
    // The profile has no length field of its own; it is whatever the payload still owns.
    ReadByteArray(in, in.Unread(), &pICC, &uIccLength);
  } else if (METH == 4) {
    // VCLR must be read in full first, because only the bytes after those 16 are vendor
    // parameters.
    if (in.Bytes(VCLR, 16)) ReadByteArray(in, in.Unread(), &pVendorParams, &uVendorParamsLength);
  }
}

void cColourSpecificationBox::Reset() {
  METH = 1;
  PREC = 0;
  APPROX = 0;
  EnumCS = 0;
  FreeArray(pICC);
  pICC = nullptr;
  uIccLength = 0;
  lab = {};
  jab = {};
  std::memset(VCLR, 0, sizeof VCLR);
  FreeArray(pVendorParams);
  pVendorParams = nullptr;
  uVendorParamsLength = 0;
  bPresent = 0;
}

// Both arrays are checked whatever METH says, so a length left without its bytes blocks even an
// enumerated box. After that, only the members that METH selects are written.
int cColourSpecificationBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_NOT_SET;
  // A profile or parameter size set without its bytes cannot be written.
  if (Missing(pICC, uIccLength) || Missing(pVendorParams, uVendorParamsLength))
    return QZ_ERR_BOX_INCOMPLETE;
  Prepare();
  // Every method is written in the layout the reader takes back.
  return WriteBox(writer, boxtype::kColourSpecification, [&](cWriterEngine& w) {
    w.PutU8(METH);
    w.PutU8(PREC);
    w.PutU8(APPROX);
    if (METH == 1) {
      w.PutU32(EnumCS);
      if (EnumCS == kEnumCIELab) {
        for (uint32_t f : {lab.RL, lab.OL, lab.RA, lab.OA, lab.RB, lab.OB, lab.IL}) w.PutU32(f);
      } else if (EnumCS == kEnumCIEJab) {
        for (uint32_t f : {jab.RJ, jab.OJ, jab.RA, jab.OA, jab.RB, jab.OB}) w.PutU32(f);
      }
    } else if (METH == 2 || METH == 3) {
      // An empty profile may have a null pICC, so Append is not called for it.
      if (uIccLength) w.Append(pICC, uIccLength);
    } else if (METH == 4) {
      w.Append(VCLR, 16);
      if (uVendorParamsLength) w.Append(pVendorParams, uVendorParamsLength);
    }
    return QZ_SUCCESS;
  });
}

// Reset comes before the range test, so an unsupported size leaves the box absent and its former
// contents freed.
int cColourSpecificationBox::Build(uint32_t bitsPerPixel) {
  Reset();
  if (bitsPerPixel < 8 || bitsPerPixel > 64) return QZ_ERR_BITS_PER_PIXEL_RANGE;
  switch (bitsPerPixel) {
    case 8:
    case 12:
    case 16:
      EnumCS = kEnumGreyscale;
      break;
    case 24:
    case 32:
    case 48:
    case 64:
      // Four-component images share this case: the fourth component does not change the colour
      // space.
      EnumCS = kEnumSRGB;
      break;
    // Reached by sizes inside the range that have no case, such as 20.
    default:
      return QZ_ERR_BITS_PER_PIXEL_RANGE;
  }
  METH = 1;
  PREC = 0;
  APPROX = 0;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- pclr ----

cPaletteBox::~cPaletteBox() { Reset(); }

int cPaletteBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// The layout is NE, NPC, one depth byte per column, then the entries. The entries are whatever is
// left of the payload, not a length worked out from NE and the depths: with NPC 3, a payload of
// 774 leaves 774 - 3 - 3 = 768 entry bytes.
void cPaletteBox::Parse(cPayloadReader& in) {
  if (!in.U16(&NE) || !in.U8(&NPC)) return;
  uColumns = NPC;
  if (in.Bytes(B, NPC)) ReadByteArray(in, in.Unread(), &pEntries, &uEntriesLength);
}

void cPaletteBox::Reset() {
  FreeArray(pEntries);
  pEntries = nullptr;
  uEntriesLength = 0;
  std::memset(B, 0, sizeof B);
  uColumns = 0;
  NE = 0;
  NPC = 0;
  bPresent = 0;
}

int cPaletteBox::Write(cWriterEngine& writer) {
  // The limit on uColumns keeps Append from reading past the 256 bytes of B when the box was
  // filled by hand.
  if (!bPresent || uColumns == 0 || uColumns > sizeof B || !pEntries || uEntriesLength == 0)
    return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kPalette, [&](cWriterEngine& w) {
    w.PutU16(NE);
    // NPC goes out as the column count, but uColumns sets how many depth bytes follow, so code
    // that fills the box itself must keep them equal.
    w.PutU8(NPC);
    w.Append(B, uColumns);
    w.Append(pEntries, uEntriesLength);
    return QZ_SUCCESS;
  });
}

// ---- cmap ----

cComponentMappingBox::~cComponentMappingBox() { Reset(); }

int cComponentMappingBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

void cComponentMappingBox::Parse(cPayloadReader& in) {
  // There is no count in the file. A payload of 14 gives 3 entries and leaves 2 bytes unconsumed
  // for Finish to judge.
  const uint32_t n = in.Payload() / 4;
  if (!in.Entries(&pEntries, n, 4)) return;
  uCount = n;
  for (sEntry* e = pEntries; e != pEntries + n; ++e) {
    in.U16(&e->CMP);
    in.U8(&e->MTYP);
    in.U8(&e->PCOL);
  }
}

void cComponentMappingBox::Reset() {
  FreeArray(pEntries);
  pEntries = nullptr;
  uCount = 0;
  bPresent = 0;
}

int cComponentMappingBox::Write(cWriterEngine& writer) {
  if (!bPresent || uCount == 0 || !pEntries) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kComponentMapping, [&](cWriterEngine& w) {
    for (uint32_t i = 0; i < uCount; ++i) {
      w.PutU16(pEntries[i].CMP);
      w.PutU8(pEntries[i].MTYP);
      w.PutU8(pEntries[i].PCOL);
    }
    return QZ_SUCCESS;
  });
}

// ---- cdef ----

cChannelDefinitionBox::~cChannelDefinitionBox() { Reset(); }

int cChannelDefinitionBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  Parse(in);
  return EndRead(*this, in.Finish());
}

// N is set only after Entries has accepted the count, at 6 bytes an entry, so a refused list
// leaves N at its old value.
void cChannelDefinitionBox::Parse(cPayloadReader& in) {
  uint16_t n = 0;
  if (!in.U16(&n) || !in.Entries(&pEntries, n, 6)) return;
  N = n;
  for (sEntry* e = pEntries; e != pEntries + n; ++e) {
    in.U16(&e->Cn);
    in.U16(&e->Typ);
    in.U16(&e->Asoc);
  }
}

void cChannelDefinitionBox::Reset() {
  FreeArray(pEntries);
  pEntries = nullptr;
  N = 0;
  bPresent = 0;
}

int cChannelDefinitionBox::Write(cWriterEngine& writer) {
  if (!bPresent || N == 0 || !pEntries) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kChannelDefinition, [&](cWriterEngine& w) {
    w.PutU16(N);
    for (uint16_t i = 0; i < N; ++i) {
      w.PutU16(pEntries[i].Cn);
      w.PutU16(pEntries[i].Typ);
      w.PutU16(pEntries[i].Asoc);
    }
    return QZ_SUCCESS;
  });
}

int cChannelDefinitionBox::Build(uint32_t n, bool alpha) {
  if (n == 0 || n > 0xFFFF) return QZ_ERR_BAD_PARAMETER;  // refused: the definition held stays
  Reset();
  if (!NewArray(&pEntries, n)) return QZ_ERR_OUT_OF_MEMORY;
  N = uint16_t(n);
  if (n == 4 && alpha) {
    // Rows are Cn, Typ, Asoc: channels 0 to 2 are colours 1 to 3, and channel 3 is opacity for the
    // whole image.
    static constexpr sEntry kColoursAndOpacity[4] = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}};
    std::memcpy(pEntries, kColoursAndOpacity, sizeof kColoursAndOpacity);
  } else {
    // Channels count from 0 but colours from 1, since Asoc 0 means the whole image: channel 2
    // becomes {2, 0, 3}.
    for (uint32_t i = 0; i < n; ++i) pEntries[i] = {uint16_t(i), 0, uint16_t(i + 1)};
  }
  bPresent = 1;
  return QZ_SUCCESS;
}

}  // namespace qz
