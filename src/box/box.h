// box.h - the box base class, box type codes, the superbox walk and the box writer.
#ifndef QZJP2_BOX_BOX_H
#define QZJP2_BOX_BOX_H

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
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

// Dispatch of one child type inside a superbox walk. The function reads the child whose
// header was just read (payload length given) and answers 1, a negative status, or
// kSkipChild when the child is not taken (a second occurrence of a once-only child).
constexpr int kSkipChild = 0;
using ChildReadFn = int (*)(cBox& parent, cReaderEngine& reader, uint32_t payload);
struct cChildRule {
  uint32_t type;
  ChildReadFn read;
};

// The superbox walk: children are read from the reader's buffer until `payload` bytes
// from the current position are consumed; types without a rule, and children a rule
// declines, are skipped. Answers 1 when exactly `payload` bytes were consumed, the first
// failing child's status, or -7. The caller has reset the superbox and sets bPresent.
int WalkSuperbox(cBox& parent, cReaderEngine& reader, uint32_t payload, const cChildRule* rules,
                 size_t ruleCount);

template <size_t N>
int WalkSuperbox(cBox& parent, cReaderEngine& reader, uint32_t payload,
                 const cChildRule (&rules)[N]) {
  return WalkSuperbox(parent, reader, payload, rules, N);
}

// Rule helper for a child kept once: the first occurrence is read, later ones skipped.
// Usage: {boxtype::kImageHeader, &ReadOnce<cJP2HeaderBox, cImageHeaderBox, &cJP2HeaderBox::ihdr>}
template <class Parent, class Child, Child Parent::*Member>
int ReadOnce(cBox& parent, cReaderEngine& reader, uint32_t payload) {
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

  uint32_t Count() const { return count_; }
  T* operator[](uint32_t i) const { return items_[i]; }
  T** begin() const { return items_; }
  T** end() const { return items_ + count_; }

  // Takes ownership of p; 1, or -1 (p not taken) when the sequence cannot grow.
  int Append(T* p) {
    if (count_ == capacity_) {
      uint32_t cap = capacity_ ? capacity_ * 2 : 4;
      void* grown = QZ_REALLOC(items_, sizeof(T*) * size_t(cap));
      if (!grown) return -1;
      items_ = static_cast<T**>(grown);
      capacity_ = cap;
    }
    items_[count_++] = p;
    return 1;
  }
  void Clear() {
    for (uint32_t i = 0; i < count_; ++i) QZ_DELETE(items_[i]);
    QZ_FREE(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  T** items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// Rule helper for a repeatable child: a new object per occurrence, appended when its
// Read succeeds, discarded when it fails.
template <class Parent, class Child, cBoxSequence<Child> Parent::*Member>
int ReadRepeat(cBox& parent, cReaderEngine& reader, uint32_t payload) {
  Child* child = QZ_NEW(Child);
  if (!child) return -1;
  int status = child->Read(reader, payload);
  if (status == 1) status = (static_cast<Parent&>(parent).*Member).Append(child);
  if (status != 1) QZ_DELETE(child);
  return status;
}

// Writes a leaf or superbox: BeginBox(type) on a child writer of `parent`, body(child
// writer), EndBox. The body's status is returned; a failure of the sink is held by the
// sink and reported by its next Flush.
template <class Body>
int WriteBox(cWriterEngine& parent, uint32_t type, Body&& body) {
  cWriterEngine box(parent, 0);
  box.BeginBox(type);
  int status = body(box);
  box.EndBox();
  return status;
}

// Bytes consumed since `start` equal `payload`: the leaf length check.
inline int CheckConsumed(const cReaderEngine& reader, uint32_t start, uint32_t payload) {
  return reader.Position() - start == payload ? 1 : -7;
}

}  // namespace qz

#endif
