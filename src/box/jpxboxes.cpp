#include "box/jpxboxes.h"

#include <cstring>

namespace qz {

namespace {

// Masks stand most significant byte first in the file and are held the other way round.
void ReadMask(cPayloadReader& in, uint8_t* mask, uint8_t ml) {
  for (int i = int(ml) - 1; i >= 0; --i) in.U8(&mask[i]);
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
    return QZ_ERR_OUT_OF_MEMORY;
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
    return QZ_ERR_OUT_OF_MEMORY;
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
    return QZ_ERR_OUT_OF_MEMORY;
  }
  pVendorFeatures = static_cast<VendorFeature*>(block);
  uint8_t* masks = reinterpret_cast<uint8_t*>(pVendorFeatures + NVF);
  for (uint32_t i = 0; i < NVF; ++i) pVendorFeatures[i].VM = masks + size_t(i) * ML;
  bPresent = 1;
  return 1;
}

int cReaderRequirementsBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  // Every read after a failure fails too, so the parts follow one another unguarded.
  if (in.RequireWhole() && in.U8(&ML) && in.Fits(2, ML) && in.Check(AllocateMasks())) {
    ReadMask(in, FUAM, ML);
    ReadMask(in, DCM, ML);
  }
  if (in.U16(&NSF) && in.Fits(NSF, 2u + ML) && in.Check(AllocateStandardFeatures())) {
    for (uint32_t i = 0; i < NSF; ++i) {
      StandardFeature& f = pStandardFeatures[i];
      in.U16(&f.SF);
      ReadMask(in, f.SM, ML);
    }
  }
  if (in.U16(&NVF) && in.Fits(NVF, 16u + ML) && in.Check(AllocateVendorFeatures())) {
    for (uint32_t i = 0; i < NVF; ++i) {
      VendorFeature& f = pVendorFeatures[i];
      in.Bytes(f.VF, 16);
      ReadMask(in, f.VM, ML);
    }
  }
  int status = in.Finish();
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
    return QZ_ERR_BOX_INCOMPLETE;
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
  cPayloadReader in(reader, payload);
  if (in.RequireWhole() && in.U16(&NF) && in.Fits(NF, kFragmentBytes)) {
    void* block = nullptr;
    if (in.Check(AllocateArray(&block, NF, sizeof(sFragment)) ? 1 : QZ_ERR_OUT_OF_MEMORY)) {
      pFragments = static_cast<sFragment*>(block);
      for (uint32_t i = 0; i < NF; ++i) {
        sFragment& f = pFragments[i];
        in.U64(&f.OFF);
        in.U32(&f.LEN);
        in.U16(&f.DR);
      }
    }
  }
  int status = in.Finish();
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cFragmentListBox::Write(cWriterEngine& writer) {
  if (!bPresent || (NF && !pFragments)) return QZ_ERR_BOX_INCOMPLETE;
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
  if (!AllocateArray(&block, count, sizeof(sFragment))) return QZ_ERR_OUT_OF_MEMORY;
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
  return reader.Skip(payload) ? 1 : QZ_ERR_READ_FAILED;
}

CrossReferenceHook g_crossReferenceHook = &ResolveCrossReferenceChild;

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
  cPayloadReader in(reader, payload);
  if (in.RequireWhole() && in.U8(&OTYP) && OTYP == kChromaKey && in.U8(&NCH)) {
    // The key values are every byte after OTYP and NCH.
    uValuesSize = in.Unread();
    in.NewBytes(uValuesSize, &pValues);
  }
  int status = in.Finish();
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cOpacityBox::Write(cWriterEngine& writer) {
  if (!bPresent || (OTYP == kChromaKey && uValuesSize && !pValues)) return QZ_ERR_BOX_INCOMPLETE;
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
    if (!AllocateArray(&block, size, 1)) return QZ_ERR_OUT_OF_MEMORY;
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
  cPayloadReader in(reader, payload);
  // The entries fill the payload after XS and YS; a part entry can never be consumed.
  if (payload < 4 || (payload - 4) % kEntryBytes != 0) in.Fail(QZ_ERR_READ_FAILED);
  if (in.RequireWhole() && in.U16(&XS) && in.U16(&YS)) {
    uCount = in.Unread() / kEntryBytes;
    void* block = nullptr;
    if (in.Check(AllocateArray(&block, uCount, sizeof(sRegistration)) ? 1 : QZ_ERR_OUT_OF_MEMORY)) {
      pEntries = static_cast<sRegistration*>(block);
      for (uint32_t i = 0; i < uCount; ++i) {
        sRegistration& e = pEntries[i];
        in.U16(&e.CDN);
        in.U8(&e.XR);
        in.U8(&e.YR);
        in.U8(&e.XO);
        in.U8(&e.YO);
      }
    }
  }
  int status = in.Finish();
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cCodeStreamRegistrationBox::Write(cWriterEngine& writer) {
  if (!bPresent || (uCount && !pEntries)) return QZ_ERR_BOX_INCOMPLETE;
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
  if (!AllocateArray(&block, count, sizeof(sRegistration))) return QZ_ERR_OUT_OF_MEMORY;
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
  cPayloadReader in(reader, payload);
  in.RequireWhole();
  in.U32(&HEIGHT);
  in.U32(&WIDTH);
  in.U8(&LOOP);
  int status = in.Finish();
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cCompositionOptionsBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_INCOMPLETE;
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
  cPayloadReader in(reader, payload);
  if (in.RequireWhole() && in.U16(&ITYP) && in.U16(&REPT) && in.U32(&TICK)) {
    const uint32_t size = InstructionBytes(ITYP);
    // Instructions fill the rest of the payload; a part instruction can never be consumed.
    if (size && in.Unread() % size != 0) in.Fail(QZ_ERR_READ_FAILED);
    const uint32_t count = in.Ok() && size ? in.Unread() / size : 0;
    void* block = nullptr;
    if (in.Check(AllocateArray(&block, count, sizeof(QZ_JP2_INSTRUCTION)) ? 1
                                                                          : QZ_ERR_OUT_OF_MEMORY)) {
      pInstructions = static_cast<QZ_JP2_INSTRUCTION*>(block);
      uCount = count;
      for (uint32_t i = 0; i < count; ++i) {
        QZ_JP2_INSTRUCTION& ins = pInstructions[i];
        if (ITYP & kOffset) {
          in.U32(&ins.uXO);
          in.U32(&ins.uYO);
        }
        if (ITYP & kSize) {
          in.U32(&ins.uWidth);
          in.U32(&ins.uHeight);
        }
        if (ITYP & kLife) {
          uint32_t life = 0;
          in.U32(&life);
          in.U32(&ins.uNextUse);
          ins.bPersist = (life & kPersistBit) ? 1 : 0;
          ins.uLife = life & ~kPersistBit;
        }
        if (ITYP & kCrop) {
          in.U32(&ins.uXC);
          in.U32(&ins.uYC);
          in.U32(&ins.uWC);
          in.U32(&ins.uHC);
        }
      }
    }
  }
  int status = in.Finish();
  if (status != 1) {
    Reset();
    return status;
  }
  bPresent = 1;
  return 1;
}

int cInstructionsSetBox::Write(cWriterEngine& writer) {
  if (!bPresent || (uCount && !pInstructions)) return QZ_ERR_BOX_INCOMPLETE;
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
  if (!AllocateArray(&block, count, sizeof(QZ_JP2_INSTRUCTION))) return QZ_ERR_OUT_OF_MEMORY;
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
  cPayloadReader in(reader, payload);
  in.RequireWhole();
  int status = WalkSuperbox(*this, in, kRules);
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
  if (!set) return QZ_ERR_OUT_OF_MEMORY;
  int status = set->Build(ityp, rept, tick, instructions, count);
  if (status == 1) status = inst.Append(set);
  if (status != 1) QZ_DELETE(set);
  return status;
}

}  // namespace qz
