// box.h - the box base class, box type codes, the superbox walk and the box writer.
#ifndef QZJP2_BOX_BOX_H
#define QZJP2_BOX_BOX_H

#include <cstddef>
#include <cstdint>

#include "box/arrays.h"
#include "platform/memory.h"
#include "qzjp2/qzjp2.h"
#include "stream/stream.h"

namespace qz {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

namespace boxtype {
constexpr uint32_t kSignature = FourCC("jP  ");
constexpr uint32_t kFileType = FourCC("ftyp");
constexpr uint32_t kJP2Header = FourCC("jp2h");
constexpr uint32_t kImageHeader = FourCC("ihdr");
constexpr uint32_t kBitsPerComponent = FourCC("bpcc");
constexpr uint32_t kColourSpecification = FourCC("colr");
constexpr uint32_t kPalette = FourCC("pclr");
constexpr uint32_t kComponentMapping = FourCC("cmap");
constexpr uint32_t kChannelDefinition = FourCC("cdef");
constexpr uint32_t kResolution = FourCC("res ");
constexpr uint32_t kCaptureResolution = FourCC("resc");
constexpr uint32_t kDisplayResolution = FourCC("resd");
constexpr uint32_t kCodestream = FourCC("jp2c");
constexpr uint32_t kIntellectualProperty = FourCC("jp2i");
constexpr uint32_t kXML = FourCC("xml ");
constexpr uint32_t kUUID = FourCC("uuid");
constexpr uint32_t kUUIDInfo = FourCC("uinf");
constexpr uint32_t kUUIDList = FourCC("ulst");
constexpr uint32_t kURL = FourCC("url ");
constexpr uint32_t kLabel = FourCC("lbl ");
constexpr uint32_t kNumberList = FourCC("nlst");
constexpr uint32_t kAssociation = FourCC("asoc");
constexpr uint32_t kFree = FourCC("free");
constexpr uint32_t kDigitalSignature = FourCC("chck");
constexpr uint32_t kBinaryFilter = FourCC("bfil");
constexpr uint32_t kDesiredReproduction = FourCC("drep");
constexpr uint32_t kGraphicsTechnology = FourCC("gtso");
constexpr uint32_t kMPEG7 = FourCC("mp7b");
constexpr uint32_t kMediaData = FourCC("mdat");
constexpr uint32_t kROI = FourCC("roid");
constexpr uint32_t kReaderRequirements = FourCC("rreq");
constexpr uint32_t kFragmentTable = FourCC("ftbl");
constexpr uint32_t kFragmentList = FourCC("flst");
constexpr uint32_t kCrossReference = FourCC("cref");
constexpr uint32_t kDataReference = FourCC("dtbl");
constexpr uint32_t kCodestreamHeader = FourCC("jpch");
constexpr uint32_t kCompositingLayerHeader = FourCC("jplh");
constexpr uint32_t kColourGroup = FourCC("cgrp");
constexpr uint32_t kOpacity = FourCC("opct");
constexpr uint32_t kCodestreamRegistration = FourCC("creg");
constexpr uint32_t kComposition = FourCC("comp");
constexpr uint32_t kCompositionOptions = FourCC("copt");
constexpr uint32_t kInstructionSet = FourCC("inst");
}  // namespace boxtype

// Base of every box class. Read and Reset are per class and not virtual.
class cBox {
 public:
  cBox() = default;
  virtual ~cBox();
  virtual int Prepare();
  virtual int Write(cWriterEngine& writer);

  uint32_t bPresent = 0;

 protected:
  cBox(const cBox&) = default;
  cBox& operator=(const cBox&) = default;
};

// Reads one box payload. While it lives, the reader's buffer is narrowed to the payload
// (to the part of it the buffer holds, when that is less), so neither the box nor any child
// it walks can parse a byte its payload does not own; the old limit comes back at the end.
// Fields are big-endian and taken only when all their bytes are there; otherwise the field
// keeps its value, the position stays, and the reader fails with QZ_ERR_READ_FAILED. The
// first failure is kept: every later read fails, and Finish answers it.
class cPayloadReader {
 public:
  cPayloadReader(cReaderEngine& reader, uint32_t payload)
      : reader_(reader), start_(reader.Position()), payload_(payload) {
    if (reader.buffer) saved_ = reader.buffer->Narrow(payload);
  }
  ~cPayloadReader() {
    if (reader_.buffer) reader_.buffer->Restore(saved_);
  }
  cPayloadReader(const cPayloadReader&) = delete;
  cPayloadReader& operator=(const cPayloadReader&) = delete;

  // The engine, narrowed to the payload: children are read through it.
  cReaderEngine& Engine() { return reader_; }
  uint32_t Payload() const { return payload_; }
  bool Ok() const { return status_ == QZ_SUCCESS; }
  // Keeps the first failure; answers the status kept.
  int Fail(int status) {
    if (status_ == QZ_SUCCESS) status_ = status;
    return status_;
  }
  // A status of the box's own (an allocation, say) joins the reader's: true while no
  // failure is kept.
  bool Check(int status) { return Fail(status) == QZ_SUCCESS; }
  // For boxes that parse nothing of a payload the buffer does not hold in full, or of one
  // shorter than `atLeast` bytes: fails unless the payload is whole and long enough.
  bool RequireWhole(uint32_t atLeast = 0) {
    if (payload_ < atLeast || payload_ > reader_.Remaining()) Fail(QZ_ERR_READ_FAILED);
    return Ok();
  }

  uint32_t Consumed() const { return reader_.Position() - start_; }
  // Payload bytes not yet consumed, whether the buffer holds them or not.
  uint32_t Unread() const {
    const uint32_t consumed = Consumed();
    return consumed < payload_ ? payload_ - consumed : 0;
  }
  // Payload bytes not yet consumed that the buffer holds.
  uint32_t Left() const { return reader_.Remaining(); }
  // `count` entries of `size` bytes each fit in what is left; else fails. Checked before
  // anything is allocated for a count from the file.
  bool Fits(uint64_t count, uint64_t size) {
    if (Ok() && (count * size <= Left() || (partial_ && count * size <= kPartialBytes))) return true;
    Fail(QZ_ERR_READ_FAILED);
    return false;
  }

  bool U8(uint8_t* v) { return Ok() && Take(reader_.ReadU8(v)); }
  bool I8(int8_t* v) {
    uint8_t u;
    if (!U8(&u)) return false;
    *v = int8_t(u);
    return true;
  }
  bool U16(uint16_t* v) { return Ok() && Take(reader_.ReadU16(v)); }
  bool U32(uint32_t* v) { return Ok() && Take(reader_.ReadU32(v)); }
  bool U64(uint64_t* v) { return Ok() && Take(reader_.ReadU64(v)); }
  bool Bytes(void* dst, uint32_t n) {
    if (partial_ && Ok() && n > Left()) reader_.ReadBytes(dst, Left());  // then fails
    return Ok() && (n == 0 || Take(reader_.ReadBytes(dst, n) == n));
  }
  bool Skip(uint32_t n) { return Ok() && Take(reader_.Skip(n)); }
  // A zeroed array for `count` entries of `entryBytes` each in the file (NewArray), made
  // only once what is left holds them all; false, with the failure kept, otherwise. The
  // entries are then read field by field.
  template <class T>
  bool Entries(T** array, uint64_t count, uint32_t entryBytes, size_t extra = 0) {
    *array = nullptr;
    if (!Fits(count, entryBytes)) return false;
    return Check(NewArray(array, size_t(count), extra) ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY);
  }
  // `n` bytes into a new kernel array followed by `extra` zero bytes, null when both are 0.
  // 1; QZ_ERR_READ_FAILED (nothing allocated) when the payload does not hold them;
  // QZ_ERR_OUT_OF_MEMORY.
  int NewBytes(uint32_t n, uint8_t** array, uint32_t extra = 0) {
    if (Entries(array, n, 1, extra)) Bytes(*array, n);
    return status_;
  }

  // For the dump, which shows a damaged box as far as it is held: entries fit that the
  // held bytes do not cover (up to kPartialBytes), so their arrays are made and filled as
  // far as the bytes go, and a byte field gets what is held of it before the reader
  // fails. The library's own reads never set this.
  void KeepPartial() { partial_ = true; }

  // The leaf length check: the first failure, else QZ_SUCCESS when exactly the payload was
  // consumed, else QZ_ERR_READ_FAILED.
  int Finish() {
    if (Ok() && Consumed() != payload_) Fail(QZ_ERR_READ_FAILED);
    return status_;
  }

 private:
  // Every read is tried only while no failure is kept, so the position stays at the
  // first field that failed.
  bool Take(bool read) {
    if (!read) Fail(QZ_ERR_READ_FAILED);
    return read;
  }

  cReaderEngine& reader_;
  uint32_t start_;
  uint32_t payload_;
  uint32_t saved_ = 0;
  int status_ = QZ_SUCCESS;
  bool partial_ = false;
  static constexpr uint64_t kPartialBytes = uint64_t(64) << 20;
};

// Ends a Read: the box present when `status` is 1; otherwise reset, so that a failed read
// keeps nothing of what it parsed.
template <class Box>
int EndRead(Box& box, int status) {
  if (status != QZ_SUCCESS) box.Reset();
  box.bPresent = status == QZ_SUCCESS;
  return status;
}

// "Skip this child", the answer of a rule that does not take the child it was given (a
// second occurrence of a once-only child); a type of its own, not a status.
struct cSkipChild {};
constexpr cSkipChild kSkipChild{};

// What a child rule answers: a status (QZ_SUCCESS, or the failure that ends the walk) or kSkipChild.
class cChildResult {
 public:
  cChildResult(int status) : status_(status) {}  // NOLINT: a status converts
  cChildResult(cSkipChild) : skipped_(true) {}   // NOLINT: so does kSkipChild
  bool Skipped() const { return skipped_; }
  int Status() const { return status_; }

 private:
  int status_ = QZ_SUCCESS;
  bool skipped_ = false;
};

// Dispatch of one child type inside a superbox walk. The function reads the child whose
// header was just read (payload length given; the reader narrowed to the superbox).
using ChildReadFn = cChildResult (*)(cBox& parent, cReaderEngine& reader, uint32_t payload);
struct cChildRule {
  uint32_t uType;
  ChildReadFn pfnRead;
};

// The superbox walk: children are read until the rest of the payload of `in` is consumed;
// types without a rule, and children a rule skips, are stepped over. Answers 1 when
// exactly the payload was consumed, the first failing child's status, or
// QZ_ERR_READ_FAILED. The caller has reset the superbox and sets bPresent.
int WalkSuperbox(cBox& parent, cPayloadReader& in, const cChildRule* rules, size_t ruleCount);

template <size_t N>
int WalkSuperbox(cBox& parent, cPayloadReader& in, const cChildRule (&rules)[N]) {
  return WalkSuperbox(parent, in, rules, N);
}

// Whether a child a rule was handed with payload 0 had LBox 0, and so runs to the end of
// its superbox's data, rather than being empty (LBox 8, or an XLBox of 16). The 8 bytes
// before the position are its LBox and TBox unless it had an XLBox; `type` is its TBox.
inline bool RunsToEnd(const cReaderEngine& reader, uint32_t payload, uint32_t type) {
  if (payload != 0 || reader.Position() < 8) return false;
  const uint8_t* h = reader.Here() - 8;
  const uint32_t tbox =
      (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | uint32_t(h[7]);
  return (h[0] | h[1] | h[2] | h[3]) == 0 && tbox == type;
}

// A superbox that is nothing but its children, read: reset, its payload walked with
// `rules`, ended by EndRead. `whole`: nothing is parsed of a payload the buffer does not
// hold in full.
template <class Box, size_t N>
int ReadSuperbox(Box& box, cReaderEngine& reader, uint32_t payload, const cChildRule (&rules)[N],
                 bool whole = false) {
  box.Reset();
  cPayloadReader in(reader, payload);
  if (whole) in.RequireWhole();
  return EndRead(box, WalkSuperbox(box, in, rules, N));
}

// Rule helper for a child kept once: the first occurrence is read, later ones skipped.
// Usage: {boxtype::kImageHeader, &ReadOnce<cJP2HeaderBox, cImageHeaderBox, &cJP2HeaderBox::ihdr>}
template <class Parent, class Child, Child Parent::*Member>
cChildResult ReadOnce(cBox& parent, cReaderEngine& reader, uint32_t payload) {
  Child& child = static_cast<Parent&>(parent).*Member;
  if (child.bPresent) return kSkipChild;
  return child.Read(reader, payload);
}

// An owned sequence of heap box objects in file order (repeatable children).
template <class T>
class cBoxSequence {
 public:
  cBoxSequence() = default;
  ~cBoxSequence() { Clear(); }
  cBoxSequence(const cBoxSequence&) = delete;
  cBoxSequence& operator=(const cBoxSequence&) = delete;

  uint32_t Count() const { return items_.Count(); }
  T* operator[](uint32_t i) const { return items_[i]; }
  T** begin() const { return items_.begin(); }
  T** end() const { return items_.end(); }

  // Takes ownership of p; QZ_SUCCESS, or QZ_ERR_OUT_OF_MEMORY (p not taken) when the
  // sequence cannot grow.
  int Append(T* p) { return items_.Append(p); }
  void Clear() {
    for (T* p : items_) QZ_DELETE(p);
    items_.Clear();
  }

 private:
  cArray<T*, 4> items_;
};

// A new box of the sequence's kind parsed from the reader's buffer and appended to the
// sequence; a box that fails to parse is not kept. QZ_SUCCESS, the parse's status or
// QZ_ERR_OUT_OF_MEMORY.
template <class Box>
int ReadBoxInto(cBoxSequence<Box>& list, cReaderEngine& reader, uint32_t payload) {
  Box* box = QZ_NEW(Box);
  if (!box) return QZ_ERR_OUT_OF_MEMORY;
  int status = box->Read(reader, payload);
  if (status == QZ_SUCCESS) status = list.Append(box);
  if (status != QZ_SUCCESS) QZ_DELETE(box);
  return status;
}

// Rule helper for a repeatable child: a new object per occurrence, appended when its
// Read succeeds, discarded when it fails.
template <class Parent, class Child, cBoxSequence<Child> Parent::*Member>
cChildResult ReadRepeat(cBox& parent, cReaderEngine& reader, uint32_t payload) {
  return ReadBoxInto(static_cast<Parent&>(parent).*Member, reader, payload);
}

// Writes a leaf or superbox: BeginBox(type) on a child writer of `parent`, body(child
// writer), EndBox. Every box writer answers through it: the body's failure, else the
// sink's first failure (held by the sink, so also reported by its next Flush), else QZ_SUCCESS.
template <class Body>
int WriteBox(cWriterEngine& parent, uint32_t type, Body&& body) {
  cWriterEngine box(parent, 0);
  box.BeginBox(type);
  int status = body(box);
  box.EndBox();
  if (status == QZ_SUCCESS && box.target) status = box.target->status;
  return status;
}

}  // namespace qz

#endif
