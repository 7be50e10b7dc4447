#include "box/jpxboxes.h"

#include <cstring>

#include "box/jpxboxes_read.h"

namespace qz {

using jpx::cReadWindow;
using jpx::Fits;

namespace {

// Masks stand most significant byte first in the file and are held the other way round.
bool ReadMask(cReaderEngine& reader, uint8_t* mask, uint8_t ml) {
  for (int i = int(ml) - 1; i >= 0; --i)
    if (!reader.ReadU8(&mask[i])) return false;
  return true;
}

void PutMask(cWriterEngine& writer, const uint8_t* mask, uint8_t ml) {
  uint8_t bytes[255];
  for (int i = 0; i < ml; ++i) bytes[i] = mask[ml - 1 - i];
  writer.Append(bytes, ml);
}

// A zeroed block of count * size bytes; null without allocating when that is 0.
bool AllocateArray(void** out, size_t count, size_t size) {
  *out = nullptr;
  if (count == 0 || size == 0) return true;
  *out = QZ_ALLOC(count, size);
  return *out != nullptr;
}

template <class T>
void Release(T*& p) {
  QZ_FREE(p);
  p = nullptr;
}

}  // namespace

// ---- rreq --------------------------------------------------------------------------------

cReaderRequirementsBox::~cReaderRequirementsBox() { Reset(); }

void cReaderRequirementsBox::ReleaseStandardFeatures() { Release(pStandardFeatures); }

void cReaderRequirementsBox::ReleaseVendorFeatures() { Release(pVendorFeatures); }

void cReaderRequirementsBox::Reset() {
  Release(FUAM);
  Release(DCM);
  ReleaseStandardFeatures();
  ReleaseVendorFeatures();
  ML = 0;
  NSF = 0;
  NVF = 0;
  bPresent = 0;
}

int cReaderRequirementsBox::AllocateMasks() {
  Release(FUAM);
  Release(DCM);
  void* fuam;
  void* dcm = nullptr;
  if (!AllocateArray(&fuam, ML, 1) || !AllocateArray(&dcm, ML, 1)) {
    QZ_FREE(fuam);
    bPresent = 0;
    return -1;
  }
  FUAM = static_cast<uint8_t*>(fuam);
  DCM = static_cast<uint8_t*>(dcm);
  bPresent = 1;
  return 1;
}

// Entries and their masks come in one block: the entries, then NSF masks of ML bytes.
int cReaderRequirementsBox::AllocateStandardFeatures() {
  ReleaseStandardFeatures();
  void* block;
  if (!AllocateArray(&block, NSF, sizeof(StandardFeature) + ML)) {
    bPresent = 0;
    return -1;
  }
  pStandardFeatures = static_cast<StandardFeature*>(block);
  uint8_t* masks = reinterpret_cast<uint8_t*>(pStandardFeatures + NSF);
  for (uint32_t i = 0; i < NSF; ++i) pStandardFeatures[i].SM = masks + size_t(i) * ML;
  bPresent = 1;
  return 1;
}

int cReaderRequirementsBox::AllocateVendorFeatures() {
  ReleaseVendorFeatures();
  void* block;
  if (!AllocateArray(&block, NVF, sizeof(VendorFeature) + ML)) {
    bPresent = 0;
    return -1;
  }
  pVendorFeatures = static_cast<VendorFeature*>(block);
  uint8_t* masks = reinterpret_cast<uint8_t*>(pVendorFeatures + NVF);
  for (uint32_t i = 0; i < NVF; ++i) pVendorFeatures[i].VM = masks + size_t(i) * ML;
  bPresent = 1;
  return 1;
}

int cReaderRequirementsBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  int status = window.Holds() ? 1 : -7;
  if (status == 1 && !reader.ReadU8(&ML)) status = -7;
  if (status == 1 && !Fits(reader, 2, ML)) status = -7;
  if (status == 1) status = AllocateMasks();
  if (status == 1 && !(ReadMask(reader, FUAM, ML) && ReadMask(reader, DCM, ML))) status = -7;
  if (status == 1 && !(reader.ReadU16(&NSF) && Fits(reader, NSF, 2u + ML))) status = -7;
  if (status == 1) status = AllocateStandardFeatures();
  for (uint32_t i = 0; status == 1 && i < NSF; ++i) {
    StandardFeature& f = pStandardFeatures[i];
    if (!reader.ReadU16(&f.SF) || !ReadMask(reader, f.SM, ML)) status = -7;
  }
  if (status == 1 && !(reader.ReadU16(&NVF) && Fits(reader, NVF, 16u + ML))) status = -7;
  if (status == 1) status = AllocateVendorFeatures();
  for (uint32_t i = 0; status == 1 && i < NVF; ++i) {
    VendorFeature& f = pVendorFeatures[i];
    if (reader.ReadBytes(f.VF, 16) != 16 || !ReadMask(reader, f.VM, ML)) status = -7;
  }
  if (status == 1) status = CheckConsumed(reader, start, payload);
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cReaderRequirementsBox::Write(cWriterEngine& writer) {
  // Counts without their arrays would write entries that are not there.
  if (!bPresent || (ML && (!FUAM || !DCM)) || (NSF && !pStandardFeatures) ||
      (NVF && !pVendorFeatures))
    return -536;
  return WriteBox(writer, boxtype::kReaderRequirements, [&](cWriterEngine& w) {
    w.PutU8(ML);
    PutMask(w, FUAM, ML);
    PutMask(w, DCM, ML);
    w.PutU16(NSF);
    for (uint32_t i = 0; i < NSF; ++i) {
      w.PutU16(pStandardFeatures[i].SF);
      PutMask(w, pStandardFeatures[i].SM, ML);
    }
    w.PutU16(NVF);
    for (uint32_t i = 0; i < NVF; ++i) {
      w.Append(pVendorFeatures[i].VF, 16);
      PutMask(w, pVendorFeatures[i].VM, ML);
    }
    return 1;
  });
}

// ---- flst --------------------------------------------------------------------------------

cFragmentListBox::~cFragmentListBox() { Reset(); }

void cFragmentListBox::Reset() {
  Release(pFragments);
  NF = 0;
  bPresent = 0;
}

int cFragmentListBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  int status = window.Holds() && reader.ReadU16(&NF) && Fits(reader, NF, kFragmentBytes) ? 1 : -7;
  void* block = nullptr;
  if (status == 1 && !AllocateArray(&block, NF, sizeof(sFragment))) status = -1;
  pFragments = static_cast<sFragment*>(block);
  for (uint32_t i = 0; status == 1 && i < NF; ++i) {
    sFragment& f = pFragments[i];
    if (!reader.ReadU64(&f.OFF) || !reader.ReadU32(&f.LEN) || !reader.ReadU16(&f.DR)) status = -7;
  }
  if (status == 1) status = CheckConsumed(reader, start, payload);
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cFragmentListBox::Write(cWriterEngine& writer) {
  if (!bPresent || (NF && !pFragments)) return -536;
  return WriteBox(writer, boxtype::kFragmentList, [&](cWriterEngine& w) {
    w.PutU16(NF);
    for (uint32_t i = 0; i < NF; ++i) {
      w.PutU64(pFragments[i].OFF);
      w.PutU32(pFragments[i].LEN);
      w.PutU16(pFragments[i].DR);
    }
    return 1;
  });
}

int cFragmentListBox::Build(const sFragment* fragments, uint16_t count) {
  Reset();
  void* block;
  if (!AllocateArray(&block, count, sizeof(sFragment))) return -1;
  pFragments = static_cast<sFragment*>(block);
  if (count) std::memcpy(pFragments, fragments, sizeof(sFragment) * count);
  NF = count;
  bPresent = 1;
  return 1;
}

// ---- ftbl, cref --------------------------------------------------------------------------

cFragmentTableBox::~cFragmentTableBox() = default;

void cFragmentTableBox::Reset() {
  flst.Reset();
  bPresent = 0;
}

int cFragmentTableBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kFragmentTable, [&](cWriterEngine& w) {
    if (flst.bPresent) flst.Write(w);
    return 1;
  });
}

cCrossReferenceBox::~cCrossReferenceBox() = default;

void cCrossReferenceBox::Reset() {
  flst.Reset();
  Tcref = 0;
  bPresent = 0;
}

int cCrossReferenceBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kCrossReference, [&](cWriterEngine& w) {
    w.PutU32(Tcref);
    if (flst.bPresent) flst.Write(w);
    return 1;
  });
}

int cCrossReferenceBox::Build(uint32_t type, const sFragment* fragments, uint16_t count) {
  Reset();
  int status = flst.Build(fragments, count);
  if (status != 1) return status;
  Tcref = type;
  bPresent = 1;
  return 1;
}

int SkipCrossReference(cCrossReferenceBox&, cBox&, uint32_t, const cDataReferenceBox*,
                       cReaderEngine& reader, uint32_t payload) {
  // A payload of 0 runs to the end of the data held.
  if (payload == 0) {
    reader.SetPosition(reader.Position() + reader.Remaining());
    return 1;
  }
  return reader.Skip(payload) ? 1 : -7;
}

CrossReferenceHook g_crossReferenceHook = &SkipCrossReference;

// ---- opct --------------------------------------------------------------------------------

cOpacityBox::~cOpacityBox() { Reset(); }

void cOpacityBox::Reset() {
  Release(pValues);
  uValuesSize = 0;
  OTYP = 0;
  NCH = 0;
  bPresent = 0;
}

int cOpacityBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  int status = window.Holds() && reader.ReadU8(&OTYP) ? 1 : -7;
  if (status == 1 && OTYP == kChromaKey) {
    if (!reader.ReadU8(&NCH)) status = -7;
    // The key values are every byte after OTYP and NCH.
    const uint32_t size = status == 1 ? payload - 2 : 0;
    void* block = nullptr;
    if (status == 1 && !AllocateArray(&block, size, 1)) status = -1;
    pValues = static_cast<uint8_t*>(block);
    uValuesSize = size;
    if (status == 1 && size && reader.ReadBytes(pValues, size) != size) status = -7;
  }
  if (status == 1) status = CheckConsumed(reader, start, payload);
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cOpacityBox::Write(cWriterEngine& writer) {
  if (!bPresent || (OTYP == kChromaKey && uValuesSize && !pValues)) return -536;
  return WriteBox(writer, boxtype::kOpacity, [&](cWriterEngine& w) {
    w.PutU8(OTYP);
    if (OTYP == kChromaKey) {
      w.PutU8(NCH);
      if (uValuesSize) w.Append(pValues, uValuesSize);
    }
    return 1;
  });
}

int cOpacityBox::Build(uint8_t otyp, uint8_t nch, const void* values, uint32_t size) {
  Reset();
  if (otyp == kChromaKey) {
    void* block;
    if (!AllocateArray(&block, size, 1)) return -1;
    pValues = static_cast<uint8_t*>(block);
    if (size) std::memcpy(pValues, values, size);
    uValuesSize = size;
    NCH = nch;
  }
  OTYP = otyp;
  bPresent = 1;
  return 1;
}

// ---- creg --------------------------------------------------------------------------------

cCodeStreamRegistrationBox::~cCodeStreamRegistrationBox() { Reset(); }

void cCodeStreamRegistrationBox::Reset() {
  Release(pEntries);
  uCount = 0;
  XS = 0;
  YS = 0;
  bPresent = 0;
}

int cCodeStreamRegistrationBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  // The entries fill the payload after XS and YS; a part entry can never be consumed.
  int status = window.Holds() && payload >= 4 && (payload - 4) % kEntryBytes == 0 &&
                       reader.ReadU16(&XS) && reader.ReadU16(&YS)
                   ? 1
                   : -7;
  const uint32_t count = status == 1 ? (payload - 4) / kEntryBytes : 0;
  void* block = nullptr;
  if (status == 1 && !AllocateArray(&block, count, sizeof(sRegistration))) status = -1;
  pEntries = static_cast<sRegistration*>(block);
  uCount = count;
  for (uint32_t i = 0; status == 1 && i < count; ++i) {
    sRegistration& e = pEntries[i];
    if (!reader.ReadU16(&e.CDN) || !reader.ReadU8(&e.XR) || !reader.ReadU8(&e.YR) ||
        !reader.ReadU8(&e.XO) || !reader.ReadU8(&e.YO))
      status = -7;
  }
  if (status == 1) status = CheckConsumed(reader, start, payload);
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cCodeStreamRegistrationBox::Write(cWriterEngine& writer) {
  if (!bPresent || (uCount && !pEntries)) return -536;
  return WriteBox(writer, boxtype::kCodestreamRegistration, [&](cWriterEngine& w) {
    w.PutU16(XS);
    w.PutU16(YS);
    for (uint32_t i = 0; i < uCount; ++i) {
      const sRegistration& e = pEntries[i];
      w.PutU16(e.CDN);
      w.PutU8(e.XR);
      w.PutU8(e.YR);
      w.PutU8(e.XO);
      w.PutU8(e.YO);
    }
    return 1;
  });
}

int cCodeStreamRegistrationBox::Build(uint16_t xs, uint16_t ys, const sRegistration* entries,
                                      uint32_t count) {
  Reset();
  void* block;
  if (!AllocateArray(&block, count, sizeof(sRegistration))) return -1;
  pEntries = static_cast<sRegistration*>(block);
  if (count) std::memcpy(pEntries, entries, sizeof(sRegistration) * count);
  uCount = count;
  XS = xs;
  YS = ys;
  bPresent = 1;
  return 1;
}

// ---- copt --------------------------------------------------------------------------------

void cCompositionOptionsBox::Reset() {
  HEIGHT = 0;
  WIDTH = 0;
  LOOP = 0;
  bPresent = 0;
}

int cCompositionOptionsBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  int status = window.Holds() && reader.ReadU32(&HEIGHT) && reader.ReadU32(&WIDTH) &&
                       reader.ReadU8(&LOOP)
                   ? CheckConsumed(reader, start, payload)
                   : -7;
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cCompositionOptionsBox::Write(cWriterEngine& writer) {
  if (!bPresent) return -536;
  return WriteBox(writer, boxtype::kCompositionOptions, [&](cWriterEngine& w) {
    w.PutU32(HEIGHT);
    w.PutU32(WIDTH);
    w.PutU8(LOOP);
    return 1;
  });
}

void cCompositionOptionsBox::Build(uint32_t height, uint32_t width, uint8_t loop) {
  HEIGHT = height;
  WIDTH = width;
  LOOP = loop;
  bPresent = 1;
}

// ---- inst --------------------------------------------------------------------------------

cInstructionsSetBox::~cInstructionsSetBox() { Reset(); }

uint32_t cInstructionsSetBox::InstructionBytes(uint16_t ityp) {
  return ((ityp & kOffset) ? 8 : 0) + ((ityp & kSize) ? 8 : 0) + ((ityp & kLife) ? 8 : 0) +
         ((ityp & kCrop) ? 16 : 0);
}

void cInstructionsSetBox::Reset() {
  Release(pInstructions);
  uCount = 0;
  ITYP = 0;
  REPT = 0;
  TICK = 0;
  bPresent = 0;
}

int cInstructionsSetBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cReadWindow window(reader, payload);
  const uint32_t start = reader.Position();
  int status = window.Holds() && reader.ReadU16(&ITYP) && reader.ReadU16(&REPT) &&
                       reader.ReadU32(&TICK)
                   ? 1
                   : -7;
  const uint32_t size = InstructionBytes(ITYP);
  // Instructions fill the rest of the payload; a part instruction can never be consumed.
  if (status == 1 && size && (payload - 8) % size != 0) status = -7;
  const uint32_t count = status == 1 && size ? (payload - 8) / size : 0;
  void* block = nullptr;
  if (status == 1 && !AllocateArray(&block, count, sizeof(QZ_JP2_INSTRUCTION))) status = -1;
  pInstructions = static_cast<QZ_JP2_INSTRUCTION*>(block);
  uCount = count;
  for (uint32_t i = 0; status == 1 && i < count; ++i) {
    QZ_JP2_INSTRUCTION& in = pInstructions[i];
    bool ok = true;
    if (ITYP & kOffset) ok = ok && reader.ReadU32(&in.uXO) && reader.ReadU32(&in.uYO);
    if (ITYP & kSize) ok = ok && reader.ReadU32(&in.uWidth) && reader.ReadU32(&in.uHeight);
    if (ITYP & kLife) {
      uint32_t life = 0;
      ok = ok && reader.ReadU32(&life) && reader.ReadU32(&in.uNextUse);
      in.bPersist = (life & kPersistBit) ? 1 : 0;
      in.uLife = life & ~kPersistBit;
    }
    if (ITYP & kCrop)
      ok = ok && reader.ReadU32(&in.uXC) && reader.ReadU32(&in.uYC) && reader.ReadU32(&in.uWC) &&
           reader.ReadU32(&in.uHC);
    if (!ok) status = -7;
  }
  if (status == 1) status = CheckConsumed(reader, start, payload);
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cInstructionsSetBox::Write(cWriterEngine& writer) {
  if (!bPresent || (uCount && !pInstructions)) return -536;
  return WriteBox(writer, boxtype::kInstructionSet, [&](cWriterEngine& w) {
    w.PutU16(ITYP);
    w.PutU16(REPT);
    w.PutU32(TICK);
    for (uint32_t i = 0; i < uCount; ++i) {
      const QZ_JP2_INSTRUCTION& in = pInstructions[i];
      if (ITYP & kOffset) {
        w.PutU32(in.uXO);
        w.PutU32(in.uYO);
      }
      if (ITYP & kSize) {
        w.PutU32(in.uWidth);
        w.PutU32(in.uHeight);
      }
      if (ITYP & kLife) {
        w.PutU32((in.uLife & ~kPersistBit) | (in.bPersist ? kPersistBit : 0));
        w.PutU32(in.uNextUse);
      }
      if (ITYP & kCrop) {
        w.PutU32(in.uXC);
        w.PutU32(in.uYC);
        w.PutU32(in.uWC);
        w.PutU32(in.uHC);
      }
    }
    return 1;
  });
}

int cInstructionsSetBox::Build(uint16_t ityp, uint16_t rept, uint32_t tick,
                               const QZ_JP2_INSTRUCTION* instructions, uint32_t count) {
  Reset();
  ITYP = ityp;
  REPT = rept;
  TICK = tick;
  if (count == 0) return 1;
  void* block;
  if (!AllocateArray(&block, count, sizeof(QZ_JP2_INSTRUCTION))) return -1;
  pInstructions = static_cast<QZ_JP2_INSTRUCTION*>(block);
  std::memcpy(pInstructions, instructions, sizeof(QZ_JP2_INSTRUCTION) * count);
  uCount = count;
  bPresent = 1;
  return 1;
}

// ---- comp --------------------------------------------------------------------------------

cComopositionBox::~cComopositionBox() = default;

void cComopositionBox::Reset() {
  copt.Reset();
  inst.Clear();
  bPresent = 0;
}

int cComopositionBox::Read(cReaderEngine& reader, uint32_t payload) {
  static const cChildRule kRules[] = {
      {boxtype::kCompositionOptions,
       &ReadOnce<cComopositionBox, cCompositionOptionsBox, &cComopositionBox::copt>},
      {boxtype::kInstructionSet,
       &ReadRepeat<cComopositionBox, cInstructionsSetBox, &cComopositionBox::inst>},
  };
  Reset();
  cReadWindow window(reader, payload);
  int status = window.Holds() ? WalkSuperbox(*this, reader, payload, kRules) : -7;
  bPresent = status == 1;
  return status;
}

int cComopositionBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kComposition, [&](cWriterEngine& w) {
    if (copt.bPresent) copt.Write(w);
    for (cInstructionsSetBox* set : inst) set->Write(w);
    return 1;
  });
}

void cComopositionBox::BuildOptions(uint32_t height, uint32_t width, uint8_t loop) {
  copt.Build(height, width, loop);
  bPresent = 1;
}

int cComopositionBox::AddInstructionSet(uint16_t ityp, uint16_t rept, uint32_t tick,
                                        const QZ_JP2_INSTRUCTION* instructions,
                                        uint32_t count) {
  cInstructionsSetBox* set = QZ_NEW(cInstructionsSetBox);
  if (!set) return -1;
  int status = set->Build(ityp, rept, tick, instructions, count);
  if (status == 1) status = inst.Append(set);
  if (status != 1) QZ_DELETE(set);
  return status;
}

}  // namespace qz
