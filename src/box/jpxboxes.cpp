/*
 * Reads, writes and builds the JPX boxes for reader requirements, fragment lists, cross
 * references, opacity, codestream registration and composition. A leaf Read resets the box, wraps
 * the payload in a cPayloadReader, lets Parse take the fields and hands the outcome to EndRead. A
 * superbox Read sends its children to their own Read through a table of rules. Write puts out the
 * fields in the order Parse takes them, so the two must change together. Counts and arrays must
 * agree as well: Write refuses a count whose array it needs but does not find.
 */
#include "box/jpxboxes.h"

#include <cstring>

namespace qz {

namespace {

// Masks stand most significant byte first in the file and are held the other way round.
void ReadMask(cPayloadReader& in, uint8_t* mask, uint8_t ml) {
  // Fills from the highest index down: with ml 2 the file bytes 0x12 0x34 give mask[1] = 0x12 and
  // mask[0] = 0x34. The index is signed so that it can drop below 0 and end the loop; ml 0 reads
  // nothing.
  for (int i = int(ml) - 1; i >= 0; --i) in.U8(&mask[i]);
}

void PutMask(cWriterEngine& writer, const uint8_t* mask, uint8_t ml) {
  // 255 is the largest value of ml, so the buffer holds the longest mask. The loop undoes the
  // reversal made by ReadMask.
  uint8_t bytes[255];
  for (int i = 0; i < ml; ++i) bytes[i] = mask[ml - 1 - i];
  writer.Append(bytes, ml);
}

// Features and their masks come in one block: `count` entries, then their masks of `ml`
// bytes each, which the entries' `Mask` members point to. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
template <class Feature>
int AllocateFeatures(Feature** features, uint16_t count, uint8_t ml, uint8_t* Feature::*Mask) {
  FreeArray(*features);
  // The last argument asks for room for the masks behind the entries. With 3 features and ml 2
  // that is 6 bytes, and the masks start at offsets 0, 2 and 4 of it. Freeing the entries frees
  // the masks too, so a Mask pointer must never be freed by itself.
  if (!NewArray(features, count, size_t(count) * ml)) return QZ_ERR_OUT_OF_MEMORY;
  uint8_t* masks = reinterpret_cast<uint8_t*>(*features + count);
  for (uint32_t i = 0; i < count; ++i) (*features)[i].*Mask = masks + size_t(i) * ml;
  return QZ_SUCCESS;
}

}  // namespace

// ---- rreq --------------------------------------------------------------------------------

cReaderRequirementsBox::~cReaderRequirementsBox() { Reset(); }

// The masks of the single features lie inside the feature blocks and go with them; FUAM and DCM
// are allocations of their own.
void cReaderRequirementsBox::Reset() {
  FreeArray(FUAM);
  FreeArray(DCM);
  FreeArray(pStandardFeatures);
  FreeArray(pVendorFeatures);
  ML = 0;
  NSF = 0;
  NVF = 0;
  bPresent = 0;
}

// ML must be set before the call. The box ends up with both masks or with neither, so FUAM is
// released when DCM cannot be allocated. The feature masks are sized by ML too, so a changed ML
// needs the feature arrays allocated again.
int cReaderRequirementsBox::AllocateMasks() {
  FreeArray(FUAM);
  FreeArray(DCM);
  if (!NewArray(&FUAM, ML) || !NewArray(&DCM, ML)) {
    FreeArray(FUAM);
    bPresent = 0;
    return QZ_ERR_OUT_OF_MEMORY;
  }
  bPresent = 1;
  return QZ_SUCCESS;
}

// NSF and ML size the block and must be final before the call. bPresent follows this allocation
// alone, so a failure marks the box absent even when FUAM and DCM are in place.
int cReaderRequirementsBox::AllocateStandardFeatures() {
  int status = AllocateFeatures(&pStandardFeatures, NSF, ML, &sStandardFeature::SM);
  bPresent = status == QZ_SUCCESS;
  return status;
}

// Works like AllocateStandardFeatures, with NVF as the count. Entries held before are freed first,
// so their contents are lost.
int cReaderRequirementsBox::AllocateVendorFeatures() {
  int status = AllocateFeatures(&pVendorFeatures, NVF, ML, &sVendorFeature::VM);
  bPresent = status == QZ_SUCCESS;
  return status;
}

int cReaderRequirementsBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole()) Parse(in);
  return EndRead(*this, in.Finish());
}

// Fits tests that the payload has room before each allocation, so a large count in a short payload
// costs no memory. ML has to be read first because it sets the length of the masks in all three
// parts.
void cReaderRequirementsBox::Parse(cPayloadReader& in) {
  // Every read after a failure fails too, so the parts follow one another unguarded.
  if (in.U8(&ML) && in.Fits(2, ML) && in.Check(AllocateMasks())) {
    ReadMask(in, FUAM, ML);
    ReadMask(in, DCM, ML);
  }
  // An entry is a 2-byte code and a mask of ML bytes: NSF 3 with ML 2 needs 3 * 4 = 12 bytes.
  if (in.U16(&NSF) && in.Fits(NSF, 2u + ML) && in.Check(AllocateStandardFeatures())) {
    for (uint32_t i = 0; i < NSF; ++i) {
      sStandardFeature& f = pStandardFeatures[i];
      in.U16(&f.SF);
      ReadMask(in, f.SM, ML);
    }
  }
  // An entry is the 16 bytes of VF and a mask of ML bytes, so with ML 2 each takes 18.
  if (in.U16(&NVF) && in.Fits(NVF, 16u + ML) && in.Check(AllocateVendorFeatures())) {
    for (uint32_t i = 0; i < NVF; ++i) {
      sVendorFeature& f = pVendorFeatures[i];
      in.Bytes(f.VF, 16);
      ReadMask(in, f.VM, ML);
    }
  }
}

int cReaderRequirementsBox::Write(cWriterEngine& writer) {
  // Counts without their arrays would write entries that are not there.
  if (!bPresent || Missing(FUAM, ML) || Missing(DCM, ML) || Missing(pStandardFeatures, NSF) ||
      Missing(pVendorFeatures, NVF))
    return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kReaderRequirements, [&](cWriterEngine& w) {
    // The masks carry no length of their own; a reader finds where each one ends from this byte.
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
    return QZ_SUCCESS;
  });
}

// ---- flst --------------------------------------------------------------------------------

cFragmentListBox::~cFragmentListBox() { Reset(); }

void cFragmentListBox::Reset() {
  FreeArray(pFragments);
  NF = 0;
  bPresent = 0;
}

int cFragmentListBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole()) Parse(in);
  return EndRead(*this, in.Finish());
}

// An entry takes 14 bytes in the file: 8 for OFF, 4 for LEN and 2 for DR. It is read field by
// field because sFragment may be padded in memory, so its size need not be 14.
void cFragmentListBox::Parse(cPayloadReader& in) {
  if (!in.U16(&NF) || !in.Entries(&pFragments, NF, kFragmentBytes)) return;
  for (sFragment* f = pFragments; f != pFragments + NF; ++f) {
    in.U64(&f->OFF);
    in.U32(&f->LEN);
    in.U16(&f->DR);
  }
}

int cFragmentListBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pFragments, NF)) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kFragmentList, [&](cWriterEngine& w) {
    w.PutU16(NF);
    for (uint32_t i = 0; i < NF; ++i) {
      w.PutU64(pFragments[i].OFF);
      w.PutU32(pFragments[i].LEN);
      w.PutU16(pFragments[i].DR);
    }
    return QZ_SUCCESS;
  });
}

// Reset frees the old list before the copy, so `fragments` must not point into this box's own
// pFragments. NF and bPresent are set only after the copy succeeds; a failure leaves an empty,
// absent box.
int cFragmentListBox::Build(const sFragment* fragments, uint16_t count) {
  Reset();
  int status = CopyArray(&pFragments, fragments, count);
  if (status != QZ_SUCCESS) return status;
  NF = count;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- ftbl, cref --------------------------------------------------------------------------

namespace {

// ftbl and cref: for a cref its Tcref (kFields), then the first flst child. A payload of 0
// runs to the end of the data held.
template <bool kFields, class Box>
int ReadFragmentListHolder(Box& box, cReaderEngine& reader, uint32_t payload) {
  static const cChildRule kRules[] = {
      {boxtype::kFragmentList, &ReadOnce<Box, cFragmentListBox, &Box::flst>},
  };
  box.Reset();
  // From here on payload is a real length, so an open-ended box goes through the same checks as
  // one with a stated size.
  if (payload == 0) payload = reader.Remaining();
  cPayloadReader in(reader, payload);
  // A cref must hold at least the 4 bytes of Tcref, while an ftbl has no fields before its
  // children. The result is not tested, because a failure stays with `in`, which the walk is given
  // too.
  in.RequireWhole(kFields ? 4 : 0);
  // This must come before the walk: it moves the reader past Tcref, so that WalkSuperbox starts at
  // the header of the first child.
  if constexpr (kFields) box.ParseFields(in);
  return EndRead(box, WalkSuperbox(box, in, kRules));
}

}  // namespace

cFragmentTableBox::~cFragmentTableBox() = default;

int cFragmentTableBox::Read(cReaderEngine& reader, uint32_t payload) {
  return ReadFragmentListHolder<false>(*this, reader, payload);
}

void cFragmentTableBox::Reset() {
  flst.Reset();
  bPresent = 0;
}

int cFragmentTableBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kFragmentTable, [&](cWriterEngine& w) {
    // An ftbl has no fields of its own, so without an flst nothing is put in its payload.
    if (flst.bPresent) flst.Write(w);
    return QZ_SUCCESS;
  });
}

cCrossReferenceBox::~cCrossReferenceBox() = default;

int cCrossReferenceBox::Read(cReaderEngine& reader, uint32_t payload) {
  return ReadFragmentListHolder<true>(*this, reader, payload);
}

void cCrossReferenceBox::Reset() {
  flst.Reset();
  Tcref = 0;
  bPresent = 0;
}

int cCrossReferenceBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kCrossReference, [&](cWriterEngine& w) {
    // Tcref has to precede the flst child, since ReadFragmentListHolder<true> parses it before
    // walking the children.
    w.PutU32(Tcref);
    if (flst.bPresent) flst.Write(w);
    return QZ_SUCCESS;
  });
}

// Tcref and bPresent are set only after flst holds its copy, so a failed copy leaves the cross
// reference absent with Tcref 0.
int cCrossReferenceBox::Build(uint32_t type, const sFragment* fragments, uint16_t count) {
  Reset();
  int status = flst.Build(fragments, count);
  if (status != QZ_SUCCESS) return status;
  Tcref = type;
  bPresent = 1;
  return QZ_SUCCESS;
}

// Moves the reader past a cref without decoding it. The unnamed parameters are not used, so the
// box and its parent stay as they were.
int SkipCrossReference(cCrossReferenceBox&, cBox&, uint32_t, const cDataReferenceBox*,
                       cReaderEngine& reader, uint32_t payload) {
  // A payload of 0 runs to the end of the data held.
  if (payload == 0) {
    reader.SetPosition(reader.Position() + reader.Remaining());
    return QZ_SUCCESS;
  }
  return reader.Skip(payload) ? QZ_SUCCESS : QZ_ERR_READ_FAILED;
}

// ---- opct --------------------------------------------------------------------------------

cOpacityBox::~cOpacityBox() { Reset(); }

void cOpacityBox::Reset() {
  FreeArray(pValues);
  uValuesSize = 0;
  OTYP = 0;
  NCH = 0;
  bPresent = 0;
}

int cOpacityBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole()) Parse(in);
  return EndRead(*this, in.Finish());
}

// NCH and the key values belong to kChromaKey only. For another OTYP the parse stops after one
// byte and leaves the rest unconsumed for Finish to judge. The values stay raw bytes and their
// size is not compared with NCH: a chroma key payload of 8 gives uValuesSize 6.
void cOpacityBox::Parse(cPayloadReader& in) {
  if (in.U8(&OTYP) && OTYP == kChromaKey && in.U8(&NCH)) {
    // The key values are every byte after OTYP and NCH.
    uValuesSize = in.Unread();
    in.NewBytes(uValuesSize, &pValues);
  }
}

// The value array is checked only for kChromaKey, because NCH and the values are not written for
// other types.
int cOpacityBox::Write(cWriterEngine& writer) {
  if (!bPresent || (OTYP == kChromaKey && Missing(pValues, uValuesSize)))
    return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kOpacity, [&](cWriterEngine& w) {
    w.PutU8(OTYP);
    if (OTYP == kChromaKey) {
      w.PutU8(NCH);
      // With no values pValues may be null, so Append is not called.
      if (uValuesSize) w.Append(pValues, uValuesSize);
    }
    return QZ_SUCCESS;
  });
}

// `size` is in bytes, not in key values. For a type other than kChromaKey, nch, values and size
// are ignored and NCH stays 0. OTYP and bPresent are set last, so a failed copy leaves the box
// absent.
int cOpacityBox::Build(uint8_t otyp, uint8_t nch, const void* values, uint32_t size) {
  Reset();
  if (otyp == kChromaKey) {
    int status = CopyArray(&pValues, static_cast<const uint8_t*>(values), size);
    if (status != QZ_SUCCESS) return status;
    uValuesSize = size;
    NCH = nch;
  }
  OTYP = otyp;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- creg --------------------------------------------------------------------------------

cCodeStreamRegistrationBox::~cCodeStreamRegistrationBox() { Reset(); }

void cCodeStreamRegistrationBox::Reset() {
  FreeArray(pEntries);
  uCount = 0;
  XS = 0;
  YS = 0;
  bPresent = 0;
}

// The length is checked before any field is read. Parse takes 6 bytes for each entry, so a payload
// of 16 is 4 + 2 * 6 and holds two entries, while 17 is refused. The test for less than 4 has to
// come first, as payload - 4 is unsigned and would wrap to a huge value.
int cCodeStreamRegistrationBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  // The entries fill the payload after XS and YS; a part entry can never be consumed.
  if (payload < 4 || (payload - 4) % kEntryBytes != 0) in.Fail(QZ_ERR_READ_FAILED);
  if (in.RequireWhole()) Parse(in);
  return EndRead(*this, in.Finish());
}

void cCodeStreamRegistrationBox::Parse(cPayloadReader& in) {
  if (!in.U16(&XS) || !in.U16(&YS)) return;
  // Exact when Read has checked the length. Parse called by itself makes no such check, and the
  // division drops a part entry.
  uCount = in.Unread() / kEntryBytes;
  if (!in.Entries(&pEntries, uCount, kEntryBytes)) return;
  for (sRegistration* e = pEntries; e != pEntries + uCount; ++e) {
    in.U16(&e->CDN);
    in.U8(&e->XR);
    in.U8(&e->YR);
    in.U8(&e->XO);
    in.U8(&e->YO);
  }
}

int cCodeStreamRegistrationBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pEntries, uCount)) return QZ_ERR_BOX_INCOMPLETE;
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
    return QZ_SUCCESS;
  });
}

// The entries are copied first, so on failure XS, YS and uCount keep the zeros from Reset.
// `entries` must not be this box's own array, which Reset frees.
int cCodeStreamRegistrationBox::Build(uint16_t xs, uint16_t ys, const sRegistration* entries,
                                      uint32_t count) {
  Reset();
  int status = CopyArray(&pEntries, entries, count);
  if (status != QZ_SUCCESS) return status;
  uCount = count;
  XS = xs;
  YS = ys;
  bPresent = 1;
  return QZ_SUCCESS;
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
  // The result needs no test: after a failure the reads in Parse fail as well, and Finish reports
  // it.
  in.RequireWhole();
  Parse(in);
  return EndRead(*this, in.Finish());
}

// Takes 9 bytes, with HEIGHT before WIDTH. Build has its arguments in that order too, so width
// comes second there.
void cCompositionOptionsBox::Parse(cPayloadReader& in) {
  in.U32(&HEIGHT);
  in.U32(&WIDTH);
  in.U8(&LOOP);
}

int cCompositionOptionsBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_INCOMPLETE;
  return WriteBox(writer, boxtype::kCompositionOptions, [&](cWriterEngine& w) {
    w.PutU32(HEIGHT);
    w.PutU32(WIDTH);
    w.PutU8(LOOP);
    return QZ_SUCCESS;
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

// The flags apply to the whole set, so one size holds for all its instructions. kOffset with kSize
// gives 16 bytes, and all four flags give 40. Other bits of ityp add nothing, so the result can be
// 0, and callers must test for that before dividing by it.
uint32_t cInstructionsSetBox::InstructionBytes(uint16_t ityp) {
  return ((ityp & kOffset) ? 8 : 0) + ((ityp & kSize) ? 8 : 0) + ((ityp & kLife) ? 8 : 0) +
         ((ityp & kCrop) ? 16 : 0);
}

void cInstructionsSetBox::Reset() {
  FreeArray(pInstructions);
  uCount = 0;
  ITYP = 0;
  REPT = 0;
  TICK = 0;
  bPresent = 0;
}

int cInstructionsSetBox::Read(cReaderEngine& reader, uint32_t payload) {
  Reset();
  cPayloadReader in(reader, payload);
  if (in.RequireWhole()) Parse(in);
  return EndRead(*this, in.Finish());
}

void cInstructionsSetBox::Parse(cPayloadReader& in) {
  if (!in.U16(&ITYP) || !in.U16(&REPT) || !in.U32(&TICK)) return;
  const uint32_t size = InstructionBytes(ITYP);
  // Instructions fill the rest of the payload; a part instruction can never be consumed.
  if (size && in.Unread() % size != 0) in.Fail(QZ_ERR_READ_FAILED);
  // Size 0 means that no instruction has any fields, so the division is avoided and count is 0.
  // With size 16 and 48 bytes left count is 3; 50 bytes would have failed above on the remainder
  // of 2.
  const uint32_t count = in.Ok() && size ? in.Unread() / size : 0;
  if (!in.Entries(&pInstructions, count, size)) return;
  uCount = count;
  // The groups follow a fixed order of offset, size, life and crop, each present only when its
  // flag is set. InstructionBytes must count the same bytes that this loop reads, or the entries
  // after the first would be read from the wrong place.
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
      // One word carries two values: kPersistBit goes to bPersist and the other bits to uLife. It
      // starts at 0 so that a failed read still gives defined values.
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

int cInstructionsSetBox::Write(cWriterEngine& writer) {
  if (!bPresent || Missing(pInstructions, uCount)) return QZ_ERR_BOX_INCOMPLETE;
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
        // The bit is masked out of uLife first, so bPersist alone decides whether it is set, even
        // if uLife was given with it.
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
    return QZ_SUCCESS;
  });
}

int cInstructionsSetBox::Build(uint16_t ityp, uint16_t rept, uint32_t tick,
                               const QZ_JP2_INSTRUCTION* instructions, uint32_t count) {
  Reset();
  ITYP = ityp;
  REPT = rept;
  TICK = tick;
  if (count == 0) return QZ_SUCCESS;
  // The whole structures are copied, but Write puts out only the groups flagged in ITYP; members
  // outside them stay in memory and do not reach the file.
  int status = CopyArray(&pInstructions, instructions, count);
  if (status != QZ_SUCCESS) return status;
  uCount = count;
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- comp --------------------------------------------------------------------------------

cComopositionBox::~cComopositionBox() = default;

void cComopositionBox::Reset() {
  copt.Reset();
  inst.Clear();
  bPresent = 0;
}

// copt is a single member, while each inst child gets a box of its own in the inst sequence.
int cComopositionBox::Read(cReaderEngine& reader, uint32_t payload) {
  static const cChildRule kRules[] = {
      {boxtype::kCompositionOptions,
       &ReadOnce<cComopositionBox, cCompositionOptionsBox, &cComopositionBox::copt>},
      {boxtype::kInstructionSet,
       &ReadRepeat<cComopositionBox, cInstructionsSetBox, &cComopositionBox::inst>},
  };
  return ReadSuperbox(*this, reader, payload, kRules, true);
}

int cComopositionBox::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kComposition, [&](cWriterEngine& w) {
    // The options go out before the instruction sets, which follow in the order of the sequence.
    if (copt.bPresent) copt.Write(w);
    for (cInstructionsSetBox* set : inst) set->Write(w);
    return QZ_SUCCESS;
  });
}

// Also marks the composition present, which AddInstructionSet does not do.
void cComopositionBox::BuildOptions(uint32_t height, uint32_t width, uint8_t loop) {
  copt.Build(height, width, loop);
  bPresent = 1;
}

// Builds the set on the heap first and adds it to inst only when complete, so a failed Build
// leaves the sequence as it was.
int cComopositionBox::AddInstructionSet(uint16_t ityp, uint16_t rept, uint32_t tick,
                                        const QZ_JP2_INSTRUCTION* instructions,
                                        uint32_t count) {
  cInstructionsSetBox* set = QZ_NEW(cInstructionsSetBox);
  if (!set) return QZ_ERR_OUT_OF_MEMORY;
  int status = set->Build(ityp, rept, tick, instructions, count);
  if (status == QZ_SUCCESS) status = inst.Append(set);
  // Once Append succeeds the set belongs to inst. After a failure of Build or Append it is still
  // owned here and has to be deleted.
  if (status != QZ_SUCCESS) QZ_DELETE(set);
  return status;
}

}  // namespace qz
