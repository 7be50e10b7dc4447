// robust_ops.h - the reading operations as one table, for the corpus sweep, the hostile
// files and the thread tests: each runs one exported operation on a file name or on a
// memory block, releases everything it was handed back and answers the status with a
// digest of what it returned (so that two runs can be compared).
#ifndef QZJP2_TESTS_ROBUST_OPS_H
#define QZJP2_TESTS_ROBUST_OPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qzt {

// The default status 0 is an answer the robustness tests reject, so an operation that forgot to
// set it would be noticed.
struct OpResult {
  int status = 0;
  uint64_t digest = 0;
  bool operator==(const OpResult& o) const { return status == o.status && digest == o.digest; }
};

// Each byte is mixed in by an exclusive or and a multiplication, in the manner of FNV-1a, so the
// order of the calls matters as much as the values. The calls return the object and can be
// chained. Adding no bytes leaves the value unchanged.
class Digest {
 public:
  Digest& bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 1099511628211ull;
    return *this;
  }
  // Smaller fields are widened to eight bytes by the callers. The bytes are taken in the machine's
  // own order, so digests are for comparing runs on the same kind of machine and not for storing
  // as expected values.
  Digest& u64(uint64_t v) { return bytes(&v, sizeof v); }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

// The fields are added one by one, and pointers are left out: two equal images lie at different
// addresses, and hashing the whole structure would make them differ.
inline void DigestBitmap(Digest& d, const BITMAPHANDLE& b) {
  d.u64(uint64_t(b.Width)).u64(uint64_t(b.Height)).u64(uint64_t(b.BitsPerPixel))
      .u64(uint64_t(b.BytesPerLine)).u64(uint64_t(b.Order)).u64(b.Flags & QZK_BMF_SIGNED)
      .u64(uint64_t(b.XResolution)).u64(uint64_t(b.YResolution)).u64(uint64_t(b.nColors));
  // Whole lines are hashed, including any bytes between the last pixel and BytesPerLine. These
  // must be the same from run to run too. The tests for positive values keep a negative height
  // from turning into a huge size_t.
  if (b.pData && b.Height > 0 && b.BytesPerLine > 0)
    d.bytes(b.pData, size_t(b.BytesPerLine) * size_t(b.Height));
  if (b.pPalette && b.nColors > 0) d.bytes(b.pPalette, sizeof(RGBQUAD) * size_t(b.nColors));
}

inline void DigestInfo(Digest& d, const QZ_JP2_FILEINFO& info) {
  d.u64(info.uFormat);
  const QZ_JP2_BOX_LOCATIONS* t = &info.Headers;
  // The location tables are walked as 16 neighbours starting at Headers. A change to their number
  // or order in QZ_JP2_FILEINFO has to be followed here.
  for (int i = 0; i < 16; ++i) {
    // The count goes in even when it is zero. An entry that moves from one table to the next
    // therefore changes the digest although the arrays hold the same numbers.
    d.u64(t[i].uCount);
    const size_t n = sizeof(uint32_t) * t[i].uCount;
    if (!t[i].uCount) continue;
    for (const uint32_t* a : {t[i].pBoxOffsets, t[i].pBoxLengths, t[i].pDataOffsets, t[i].pDataLengths})
      if (a) d.bytes(a, n);
  }
  d.u64(info.uFrameCount);
  // A missing frame array is skipped, but its count has already been added, so it still differs
  // from a file without frames.
  for (uint32_t f = 0; info.pFrames && f < info.uFrameCount; ++f) {
    const QZ_JP2_FRAME_INFO& fr = info.pFrames[f];
    d.u64(fr.uWidth).u64(fr.uHeight).u64(fr.uBitsPerPixel).u64(fr.uCodestreamCount);
    if (fr.pCodestreams) d.bytes(fr.pCodestreams, sizeof(uint32_t) * fr.uCodestreamCount);
  }
}

// The content of a record handed back by Qz_Jp2ReadBox for `kind`.
inline void DigestRecord(Digest& d, int kind, const void* rec) {
  // The kind alone decides which structure rec is read as, so it must be the one the record was
  // asked for with. A new kind whose record is not a QZ_JP2_DATA_BOX needs its own case, since the
  // default would read it with the wrong layout.
  switch (kind) {
    case 1: case 11: {
      const auto* r = static_cast<const QZ_JP2_RESOLUTION_BOX*>(rec);
      d.u64(r->uCaptureXResolution).u64(r->uCaptureYResolution)
          .u64(r->uDisplayXResolution).u64(r->uDisplayYResolution);
      break;
    }
    case 4: case 14: case 18: {
      const auto* r = static_cast<const QZ_JP2_UUID_BOX*>(rec);
      d.bytes(r->Uuid.Uuid, 16).u64(r->uDataSize);
      if (r->pData) d.bytes(r->pData, r->uDataSize);
      break;
    }
    case 5: case 15: {
      const auto* r = static_cast<const QZ_JP2_UUID_INFO_BOX*>(rec);
      d.u64(r->UuidList.uCount);
      for (uint32_t i = 0; r->UuidList.pUuids && i < r->UuidList.uCount; ++i)
        d.bytes(r->UuidList.pUuids[i].Uuid, 16);
      d.u64(r->Url.uVersion).bytes(r->Url.Flags, 3).u64(r->Url.uLocationSize);
      if (r->Url.pLocation) d.bytes(r->Url.pLocation, r->Url.uLocationSize);
      break;
    }
    case 20: {
      const auto* r = static_cast<const QZ_JP2_COMPOSITION_BOX*>(rec);
      // Only the options and the number of instruction sets are covered. Two compositions that
      // differ just inside a set give the same digest.
      d.u64(r->Options.uHeight).u64(r->Options.uWidth).u64(r->Options.uLoop).u64(r->Sets.uCount);
      break;
    }
    case 21: {
      const auto* r = static_cast<const QZ_JP2_DIGITAL_SIGNATURE_BOX*>(rec);
      d.u64(r->uSignatureType).u64(r->uPointerType).u64(r->uOffset).u64(r->uLength).u64(r->uDataSize);
      if (r->pData) d.bytes(r->pData, r->uDataSize);
      break;
    }
    default: {
      const auto* r = static_cast<const QZ_JP2_DATA_BOX*>(rec);
      d.u64(r->uDataSize);
      if (r->pData) d.bytes(r->pData, r->uDataSize);
      break;
    }
  }
}

// One input: a file name, or a block in memory.
struct Input {
  // Ignored when bytes is set, so a caller may fill in both and switch between the two forms with
  // the pointer alone. The block is borrowed and must outlive the run.
  std::string path;
  const std::vector<uint8_t>* bytes = nullptr;  // memory form when set
};

// An empty block is passed on as null with size 0, because data() of an empty vector may or may
// not be null. This makes the call the same each time.
inline const unsigned char* Data(const Input& in) {
  return in.bytes && !in.bytes->empty() ? in.bytes->data() : nullptr;
}
inline unsigned long Size(const Input& in) { return in.bytes ? in.bytes->size() : 0; }

inline OpResult OpFileInfo(HJP2FILEFORMAT h, const Input& in) {
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  OpResult r;
  r.status = in.bytes ? Qz_Jp2GetFileInfoMemory(h, Data(in), Size(in), &info)
                      : Qz_Jp2GetFileInfo(h, in.path.c_str(), &info);
  Digest d;
  // On failure the digest keeps its start value, so two failing runs compare by status alone. The
  // free below is made either way; info was zeroed first, so a call that filled in nothing leaves
  // null pointers for it.
  if (r.status == 1) DigestInfo(d, info);
  r.digest = d.value();
  Qz_Jp2FreeFileInfo(h, &info);
  return r;
}

// The description of each codestream the file information lists (at most 16), digested in
// order; the status is the first that is not 1.
inline OpResult OpCodestreamInfo(HJP2FILEFORMAT h, const Input& in) {
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  OpResult r;
  r.status = in.bytes ? Qz_Jp2GetFileInfoMemory(h, Data(in), Size(in), &info)
                      : Qz_Jp2GetFileInfo(h, in.path.c_str(), &info);
  // When the file information fails, codestream 0 is still asked for, so that the description is
  // exercised on broken files too. The count is copied out here because info is freed before the
  // loop.
  const uint32_t count = r.status == 1 ? info.Codestreams.uCount : 1;
  Qz_Jp2FreeFileInfo(h, &info);
  Digest d;
  for (uint32_t k = 0; k < count && k < 16; ++k) {
    QZ_JP2_CODESTREAMINFO c{};
    c.uStructSize = sizeof c;
    const int status = in.bytes ? Qz_Jp2GetCodestreamInfoMemory(h, Data(in), Size(in), k, &c)
                                : Qz_Jp2GetCodestreamInfo(h, in.path.c_str(), k, &c);
    d.u64(uint64_t(int64_t(status)));
    if (status == 1) {
      // Hashes everything from uWidth up to the pointer in one piece. A pointer added between the
      // two would make equal results differ, and a field added after pComponentLevels is not
      // covered until it is named below.
      d.bytes(&c.uWidth, offsetof(QZ_JP2_CODESTREAMINFO, pComponentLevels) - offsetof(QZ_JP2_CODESTREAMINFO, uWidth));
      d.u64(c.uLayers).u64(c.uProgression).u64(c.uFlags).bytes(c.uReducedWidth, sizeof c.uReducedWidth)
          .bytes(c.uReducedHeight, sizeof c.uReducedHeight);
      if (c.pComponentLevels) d.bytes(c.pComponentLevels, sizeof(uint32_t) * c.uComponentCount);
    }
    // Keeps the first failure, including one from the file information, and goes on. With answers
    // 1, -7, 1 the status is -7, while the digest covers all three.
    if (r.status == 1 && status != 1) r.status = status;
    Qz_Jp2FreeCodestreamInfo(h, &c);
  }
  r.digest = d.value();
  return r;
}

inline OpResult OpRead(HJP2FILEFORMAT h, const Input& in) {
  BITMAPHANDLE b{};
  b.uStructSize = sizeof b;
  OpResult r;
  r.status = in.bytes ? Qz_Jp2ReadMemory(h, Data(in), Size(in), &b, 0, QZK_ORDER_BGR_OR_GRAY,
                                         nullptr, nullptr, nullptr, nullptr)
                      : Qz_Jp2Read(h, in.path.c_str(), &b, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                                   nullptr, nullptr, nullptr);
  Digest d;
  // Whether there is an image to hash and free is read from the flag, not from the status, so one
  // left behind by a failed read is released as well.
  if (b.Flags & QZK_BMF_ALLOCATED) {
    DigestBitmap(d, b);
    QzK_BitmapFree(&b);
  }
  r.digest = d.value();
  return r;
}

inline OpResult OpReadList(HJP2FILEFORMAT h, const Input& in) {
  HBITMAPLIST list = nullptr;
  OpResult r;
  r.status = in.bytes ? Qz_Jp2ReadListMemory(h, Data(in), Size(in), &list, 0,
                                             QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr,
                                             nullptr)
                      : Qz_Jp2ReadList(h, in.path.c_str(), &list, 0, QZK_ORDER_BGR_OR_GRAY,
                                       nullptr, nullptr, nullptr, nullptr);
  Digest d;
  if (list) {
    uint32_t count = 0;
    QzK_ListCount(list, &count);
    d.u64(count);
    for (uint32_t i = 0; i < count; ++i) {
      BITMAPHANDLE item{};
      // The items are not freed one by one: they belong to the list, and QzK_ListDestroy releases
      // them together. Their pixels must therefore be hashed before that call.
      if (QzK_ListGet(list, i, &item, sizeof item) == 1) DigestBitmap(d, item);
    }
    QzK_ListDestroy(list);
  }
  r.digest = d.value();
  return r;
}

inline OpResult OpReadComposite(HJP2FILEFORMAT h, const Input& in) {
  QZ_JP2_JPXCOMPOSITE c{};
  c.uStructSize = sizeof c;
  OpResult r;
  r.status = in.bytes ? Qz_Jp2ReadCompositeMemory(h, Data(in), Size(in), &c, 0,
                                                  QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr,
                                                  nullptr, nullptr)
                      : Qz_Jp2ReadComposite(h, in.path.c_str(), &c, 0, QZK_ORDER_BGR_OR_GRAY,
                                            nullptr, nullptr, nullptr, nullptr);
  Digest d;
  d.u64(c.uLayerCount);
  for (uint32_t i = 0; c.pLayers && i < c.uLayerCount; ++i) {
    for (BITMAPHANDLE* slot : {&c.pLayers[i].Image, &c.pLayers[i].Opacity,
                               &c.pLayers[i].PremultipliedOpacity}) {
      // A layer need not have all three bitmaps. Empty slots are skipped without a mark, so the
      // digest follows the images that are there.
      if (!(slot->Flags & QZK_BMF_ALLOCATED)) continue;
      DigestBitmap(d, *slot);
      QzK_BitmapFree(slot);
    }
  }
  // The bitmaps lie inside the layer array, so they are freed in the loop first and the array
  // after them.
  if (c.pLayers) Qz_Jp2FreeComposite(h, &c);
  r.digest = d.value();
  return r;
}

// Every frame of the file, asked for backwards.
inline OpResult OpReadFrames(HJP2FILEFORMAT h, const Input& in) {
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  if (in.bytes)
    Qz_Jp2GetFileInfoMemory(h, Data(in), Size(in), &info);
  else
    Qz_Jp2GetFileInfo(h, in.path.c_str(), &info);
  std::vector<unsigned> frames;
  // Three frames are asked for as 2, 1, 0. The comparison comes before the decrement, so a count
  // of zero ends the loop at once instead of wrapping the unsigned f.
  for (uint32_t f = info.uFrameCount; f-- > 0;) frames.push_back(f);
  Qz_Jp2FreeFileInfo(h, &info);
  // The status of the file information is not looked at. If it gave no frames, frame 0 is
  // requested anyway, so the status returned is that of the frame reading itself.
  if (frames.empty()) frames.push_back(0);
  QZ_JP2_JPXCOMPOSITE c{};
  c.uStructSize = sizeof c;
  OpResult r;
  const unsigned n = unsigned(frames.size());
  r.status = in.bytes ? Qz_Jp2ReadFramesMemory(h, Data(in), Size(in), &c, frames.data(), n, 0,
                                               QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr,
                                               nullptr, nullptr)
                      : Qz_Jp2ReadFrames(h, in.path.c_str(), &c, frames.data(), n, 0,
                                         QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr, nullptr,
                                         nullptr);
  Digest d;
  d.u64(c.uLayerCount);
  for (uint32_t i = 0; c.pLayers && i < c.uLayerCount; ++i) {
    for (BITMAPHANDLE* slot : {&c.pLayers[i].Image, &c.pLayers[i].Opacity,
                               &c.pLayers[i].PremultipliedOpacity}) {
      if (!(slot->Flags & QZK_BMF_ALLOCATED)) continue;
      DigestBitmap(d, *slot);
      QzK_BitmapFree(slot);
    }
  }
  if (c.pLayers) Qz_Jp2FreeComposite(h, &c);
  r.digest = d.value();
  return r;
}

// These 18 kinds at two indices make 36 calls for one run of OpReadBoxes. A kind added here must
// also be one that DigestRecord() reads with the right structure.
constexpr int kBoxKinds[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// Every kind at indices 0 and 1; the status is the first failure other than "no such
// box" (-13, -1501, -532), else 1; the digest covers every status and record.
inline OpResult OpReadBoxes(HJP2FILEFORMAT h, const Input& in) {
  OpResult r;
  r.status = 1;
  Digest d;
  for (int kind : kBoxKinds) {
    for (unsigned index = 0; index < 2; ++index) {
      // Reset for each call, so a record from the previous turn cannot be hashed or freed a second
      // time when a call hands back nothing.
      void* rec = nullptr;
      int st = in.bytes ? Qz_Jp2ReadBoxMemory(h, Data(in), Size(in), eJP2BOXTYPE(kind), &rec, index)
                        : Qz_Jp2ReadBox(h, in.path.c_str(), eJP2BOXTYPE(kind), &rec, index);
      d.u64(uint64_t(int64_t(st)));
      if (rec) {
        DigestRecord(d, kind, rec);
        Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(kind), rec, 1);
      }
      // Most files lack most kinds, so these answers count as normal. With a single XML box, index
      // 1 finds nothing and the status stays 1, yet the digest records the answer and both forms
      // must still agree on it.
      const bool absent = st == QZ_ERR_BAD_PARAMETER || st == QZ_ERR_BOX_NOT_FOUND ||
                          st == QZ_ERR_UNSUPPORTED_CONTENT;
      if (st != 1 && !absent && r.status == 1) r.status = st;
    }
  }
  r.digest = d.value();
  return r;
}

// The JP2 kinds at index 0 only: the light form for the thread tests.
inline OpResult OpReadJp2Boxes(HJP2FILEFORMAT h, const Input& in) {
  OpResult r;
  r.status = 1;
  Digest d;
  for (int kind : {2, 3, 4, 5}) {
    void* rec = nullptr;
    int st = in.bytes ? Qz_Jp2ReadBoxMemory(h, Data(in), Size(in), eJP2BOXTYPE(kind), &rec, 0)
                      : Qz_Jp2ReadBox(h, in.path.c_str(), eJP2BOXTYPE(kind), &rec, 0);
    d.u64(uint64_t(int64_t(st)));
    if (rec) {
      DigestRecord(d, kind, rec);
      Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(kind), rec, 1);
    }
    // Stricter than OpReadBoxes: QZ_ERR_UNSUPPORTED_CONTENT is not excused here and becomes the
    // status.
    if (st != 1 && st != QZ_ERR_BAD_PARAMETER && st != QZ_ERR_BOX_NOT_FOUND && r.status == 1) r.status = st;
  }
  r.digest = d.value();
  return r;
}

// Every GML document the file holds; the digest covers names and documents.
inline OpResult OpReadGml(HJP2FILEFORMAT h, const Input& in) {
  QZ_JP2_GMLDATA g{sizeof g, nullptr, 0};
  OpResult r;
  r.status = in.bytes ? Qz_Jp2ReadGMLDataMemory(h, Data(in), Size(in), &g)
                      : Qz_Jp2ReadGMLData(h, in.path.c_str(), &g);
  Digest d;
  d.u64(g.uEntryCount);
  for (uint32_t i = 0; g.pEntries && i < g.uEntryCount; ++i) {
    // Both sizes go in ahead of the bytes. Otherwise label "ab" with document "c" would hash like
    // label "a" with document "bc".
    d.u64(g.pEntries[i].uLabelSize).u64(g.pEntries[i].uXmlSize);
    if (g.pEntries[i].pLabel) d.bytes(g.pEntries[i].pLabel, g.pEntries[i].uLabelSize);
    if (g.pEntries[i].pXml) d.bytes(g.pEntries[i].pXml, g.pEntries[i].uXmlSize);
  }
  Qz_Jp2FreeGMLData(h, &g);
  r.digest = d.value();
  return r;
}

// The name is also a key: MustBeBuilt() and OpClass() in the hostile file test look it up as text,
// so a renamed operation must be changed there too. The decodes flag lifts the memory bound in the
// corpus sweep only; the hostile files hold every operation to it.
struct ReadOp {
  const char* name;
  OpResult (*run)(HJP2FILEFORMAT, const Input&);
  bool decodes;  // decoding may legitimately need far more memory than the file
};

inline const std::vector<ReadOp>& ReadOps() {
  static const std::vector<ReadOp> ops = {
      {"GetFileInfo", &OpFileInfo, false},   {"Read", &OpRead, true},
      {"ReadList", &OpReadList, true},       {"ReadComposite", &OpReadComposite, true},
      {"ReadBox", &OpReadBoxes, false},      {"ReadGMLData", &OpReadGml, false},
      {"ReadFrames", &OpReadFrames, true},   {"GetCodestreamInfo", &OpCodestreamInfo, false},
  };
  return ops;
}

// The operations that must be built, by the kind of file they are given (for "Save": the
// format it writes). A listed operation that answers QZ_ERR_NOT_SUPPORTED fails the
// robustness tests; one not listed may still answer it and is then left out. The list is
// what is built today: whoever builds an operation, or its JPX side, adds kOnJpx (or a row)
// here in the same change. RobustOps.TheListOfBuiltOperationsIsComplete fails when an
// operation is built but not listed.
enum : unsigned { kOnJp2 = 1u, kOnJpx = 2u };
struct BuiltOp {
  const char* name;  // a ReadOps() name, or "Save"
  unsigned on;
};
inline constexpr BuiltOp kMustBeBuilt[] = {
    {"GetFileInfo", kOnJp2 | kOnJpx}, {"Read", kOnJp2 | kOnJpx},
    {"ReadList", kOnJp2 | kOnJpx},    {"ReadComposite", kOnJp2 | kOnJpx},
    {"ReadBox", kOnJp2 | kOnJpx},     {"Save", kOnJp2 | kOnJpx},
    {"ReadGMLData", kOnJp2 | kOnJpx}, {"ReadFrames", kOnJp2 | kOnJpx},
    {"GetCodestreamInfo", kOnJp2 | kOnJpx},
};

// The row's bits are tested against the one for the kind of file: kOnJp2 | kOnJpx is 3, and 3 & 2
// is not zero for JPX. A name without a row answers false, which lets the operation answer
// QZ_ERR_NOT_SUPPORTED.
inline bool MustBeBuilt(const std::string& name, bool jpx) {
  for (const BuiltOp& op : kMustBeBuilt)
    if (name == op.name) return (op.on & (jpx ? kOnJpx : kOnJp2)) != 0;
  return false;
}

// The kernel's live counts, compared with a snapshot.
inline bool SameLiveCounts(const QZK_STATS& a, const QZK_STATS& b) {
  // The counts must be equal, so releasing too much shows up as well as releasing too little. The
  // peak is left out because it may rise in a run that gives everything back. The counts cover the
  // whole kernel, so nothing else may allocate between the two snapshots.
  if (a.liveBlocks != b.liveBlocks || a.liveBytes != b.liveBytes ||
      a.liveCallerBlocks != b.liveCallerBlocks || a.liveBitmaps != b.liveBitmaps ||
      a.liveLists != b.liveLists)
    return false;
  for (int k = 0; k < 8; ++k)
    if (a.liveTracked[k] != b.liveTracked[k]) return false;
  return true;
}

}  // namespace qzt

#endif
