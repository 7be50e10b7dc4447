// cmd_box_append.cpp - `qzjp2 box append FILE KIND DATAFILE...`: one box per data file through
// Qz_Jp2AppendBoxes. A data file holds the box payload as it stands in a file (what
// `box get` writes): for uuid and bfil the 16-byte identifier, then the data; for uinf,
// drep and comp their child boxes; for chck its fields and the signature.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box/boxkinds.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

using Bytes = std::vector<unsigned char>;

// Big-endian reads over one data file; every read is checked against its end.
class cCursor {
 public:
  // The bytes are not copied and must outlive the cursor. Throughout, at_ never passes n_, so n_ -
  // at_ cannot wrap around.
  cCursor(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) { return Take(1, v); }
  bool U16(uint16_t* v) { return Take(2, v); }
  bool U32(uint32_t* v) { return Take(4, v); }
  bool U64(uint64_t* v) { return Take(8, v); }
  bool Bytes16(uint8_t out[16]) {
    if (n_ - at_ < 16) return false;
    std::memcpy(out, p_ + at_, 16);
    at_ += 16;
    return true;
  }
  // The next child box: its type and payload.
  bool Box(uint32_t* type, const unsigned char** payload, size_t* size) {
    // The length counts the 8 header bytes: 20 means a payload of 12. A length of 0 means the box
    // runs to the end of the data, so with 5 bytes left after the header, len is 13 and the
    // payload 5. Lengths 1 to 7 are refused, as is a payload longer than what is left. The header
    // may already be consumed on failure.
    uint32_t l = 0;
    if (!U32(&l) || !U32(type)) return false;
    const size_t len = l == 0 ? n_ - at_ + 8 : l;
    if (len < 8 || len - 8 > n_ - at_) return false;
    *payload = p_ + at_;
    *size = len - 8;
    at_ += len - 8;
    return true;
  }
  const unsigned char* Here() const { return p_ + at_; }
  size_t Left() const { return n_ - at_; }

 private:
  template <class T>
  bool Take(size_t w, T* v) {
    // A read that does not fit consumes nothing and leaves *v alone.
    if (n_ - at_ < w) return false;
    uint64_t x = 0;
    // Each step shifts the earlier bytes up by eight bits, so 00 00 01 02 gives 258 whatever the
    // machine's byte order.
    for (size_t i = 0; i < w; ++i) x = x << 8 | p_[at_ + i];
    *v = T(x);
    at_ += w;
    return true;
  }
  const unsigned char* p_;
  size_t n_;
  size_t at_ = 0;
};

// The array of 5 is four characters and the terminator, so a shorter type needs its blank, as in
// "url ". "ulst" gives 0x756C7374. The casts through uint8_t keep a negative char from spreading
// its sign bits.
constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Records built from the data files; they point into the files' bytes and the arrays
// kept here.
struct sRecords {
  // The bytes of each data file. The records hold bare pointers into them, so they must stay
  // unchanged until the append call has returned.
  std::vector<Bytes> files;
  std::vector<QZ_JP2_DATA_BOX> data;
  std::vector<QZ_JP2_UUID_BOX> uuid;
  std::vector<QZ_JP2_UUID_INFO_BOX> info;
  // One identifier list per uinf record, which points to it.
  std::vector<std::vector<QZ_JP2_UUID>> ids;
  std::vector<QZ_JP2_DIGITAL_SIGNATURE_BOX> signatures;
  QZ_JP2_COMPOSITION_BOX comp{};
  std::vector<QZ_JP2_INSTRUCTION_SET> sets;
  std::vector<std::vector<QZ_JP2_INSTRUCTION>> instructions;
};

// visit(type, child, size) for each child box of a superbox's payload; false when a child
// box is damaged or a visit refuses its child.
template <class Visit>
bool EachChild(const Bytes& b, Visit visit) {
  // An empty payload gives true without a visit, so callers check for themselves that the children
  // they need were met.
  cCursor c(b.data(), b.size());
  while (c.Left()) {
    uint32_t type;
    const unsigned char* p;
    size_t n;
    if (!c.Box(&type, &p, &n)) return false;
    cCursor child(p, n);
    if (!visit(type, child, n)) return false;
  }
  return true;
}

// Needs one "ulst" and one "url " child, in either order. Repeats of them and children of other
// types are skipped, and r gets a record only when both were read.
bool ParseUuidInfo(const Bytes& b, sRecords& r) {
  QZ_JP2_UUID_INFO_BOX rec{};
  rec.uStructSize = sizeof rec;
  std::vector<QZ_JP2_UUID> ids;
  bool list = false, url = false;
  const bool read = EachChild(b, [&](uint32_t type, cCursor& child, size_t) {
    if (type == Code("ulst") && !list) {
      uint16_t count;
      // The count must fit the box exactly: a count of 2 needs 32 bytes after it.
      if (!child.U16(&count) || child.Left() != size_t(count) * 16) return false;
      ids.resize(count);
      for (QZ_JP2_UUID& id : ids)
        if (!child.Bytes16(id.Uuid)) return false;
      list = true;
    } else if (type == Code("url ") && !url) {
      // One version byte and three flag bytes come before the location, which takes the rest of
      // the box and may be empty. pLocation points into the data file's bytes.
      if (!child.U8(&rec.Url.uVersion) || child.Left() < 3) return false;
      std::memcpy(rec.Url.Flags, child.Here(), 3);
      rec.Url.pLocation = const_cast<unsigned char*>(child.Here()) + 3;
      rec.Url.uLocationSize = uint32_t(child.Left() - 3);
      url = true;
    }
    return true;
  });
  if (!read || !list || !url) return false;
  // The list is stored first and its address taken afterwards, because the record must point to
  // the list that r keeps, not to the local one.
  r.ids.push_back(std::move(ids));
  rec.UuidList.uCount = uint16_t(r.ids.back().size());
  rec.UuidList.pUuids = r.ids.back().data();
  r.info.push_back(rec);
  return true;
}

// Fills the one composition record of r in place. The "copt" child is required, while "inst"
// children may be missing, which leaves a set count of 0.
bool ParseComposition(const Bytes& b, sRecords& r) {
  QZ_JP2_COMPOSITION_BOX& rec = r.comp;
  rec.uStructSize = sizeof rec;
  bool options = false;
  // An "inst" box takes at least 16 bytes, 8 of header and 8 of fixed fields, so this bounds the
  // number of sets: a file of 48 bytes holds at most 3.
  r.sets.reserve(b.size() / 16 + 1);
  r.instructions.reserve(b.size() / 16 + 1);
  const bool read = EachChild(b, [&](uint32_t type, cCursor& child, size_t n) {
    if (type == Code("copt") && !options) {
      // Exactly 4 + 4 + 1 bytes.
      if (n != 9 || !child.U32(&rec.Options.uHeight) || !child.U32(&rec.Options.uWidth) ||
          !child.U8(&rec.Options.uLoop))
        return false;
      options = true;
    } else if (type == Code("inst")) {
      QZ_JP2_INSTRUCTION_SET set{};
      set.uStructSize = sizeof set;
      if (!child.U16(&set.uType) || !child.U16(&set.uRepeat) || !child.U32(&set.uTick))
        return false;
      const uint16_t t = set.uType;
      // The type's bits say which fields every instruction of the set carries, and so its size.
      // Type 7 gives 8 + 8 + 8 = 24 bytes, so 48 bytes left make 2 instructions. Other bits add
      // nothing, and a set with none of these four must have no bytes left.
      const size_t size = ((t & 1) ? 8 : 0) + ((t & 2) ? 8 : 0) + ((t & 4) ? 8 : 0) + ((t & 32) ? 16 : 0);
      if (size == 0 ? child.Left() != 0 : child.Left() % size != 0) return false;
      std::vector<QZ_JP2_INSTRUCTION> list(size ? child.Left() / size : 0);
      for (QZ_JP2_INSTRUCTION& in : list) {
        // The size check above guarantees that these reads fit, so their results are not tested.
        // Their order is the order of the fields in the file, and fields whose bit is clear stay
        // zero.
        in.uStructSize = sizeof in;
        if (t & 1) child.U32(&in.uXO), child.U32(&in.uYO);
        if (t & 2) child.U32(&in.uWidth), child.U32(&in.uHeight);
        if (t & 4) {
          uint32_t life = 0;
          child.U32(&life);
          // The top bit is the persist flag and the lower 31 bits are the life: 0x80000005 gives
          // bPersist 1 and uLife 5.
          in.bPersist = uint8_t(life >> 31);
          in.uLife = life & 0x7FFFFFFFu;
          child.U32(&in.uNextUse);
        }
        if (t & 32) child.U32(&in.uXC), child.U32(&in.uYC), child.U32(&in.uWC), child.U32(&in.uHC);
      }
      r.instructions.push_back(std::move(list));
      // Taken from the stored list, since `list` has been moved from. A set without instructions
      // gets a null pointer.
      set.uCount = uint32_t(r.instructions.back().size());
      set.pInstructions = set.uCount ? r.instructions.back().data() : nullptr;
      r.sets.push_back(set);
    }
    return true;
  });
  if (!read || !options) return false;
  // Set only after the last push_back, when the array of sets no longer moves.
  rec.Sets.pSets = r.sets.data();
  rec.Sets.uCount = uint32_t(r.sets.size());
  return true;
}

// One record for the data file `b` of a box of `type`; false when the file does not hold
// such a payload.
bool AddRecord(eJP2BOXTYPE type, const Bytes& b, sRecords& r) {
  // The record structures take non-const pointers, hence the cast; nothing here writes through it.
  unsigned char* bytes = const_cast<unsigned char*>(b.data());
  const uint32_t size = uint32_t(b.size());
  switch (type) {
    case JP2_UUID_BOX: case JPX_UUID_BOX: case JPX_BINARY_FILTER_BOX: {
      if (size < 16) return false;
      QZ_JP2_UUID_BOX rec{};
      rec.uStructSize = sizeof rec;
      std::memcpy(rec.Uuid.Uuid, bytes, 16);
      rec.pData = bytes + 16;
      rec.uDataSize = size - 16;
      r.uuid.push_back(rec);
      return true;
    }
    case JP2_UUID_INFO_BOX: case JPX_UUID_INFO_BOX: return ParseUuidInfo(b, r);
    case JPX_COMPOSITION_BOX: return ParseComposition(b, r);
    case JPX_DESIRED_REPRODUCTION_BOX: {
      cCursor c(bytes, size);
      uint32_t t;
      const unsigned char* p;
      size_t n;
      while (c.Left()) {
        if (!c.Box(&t, &p, &n)) return false;
        // Only the payload of the first "gtso" child goes into the record, without its box header.
        // Other children before it are passed over, and a file without one is refused.
        if (t == Code("gtso")) {
          r.data.push_back({sizeof(QZ_JP2_DATA_BOX), const_cast<unsigned char*>(p), uint32_t(n)});
          return true;
        }
      }
      return false;
    }
    case JPX_DIGITAL_SIGNATURE_BOX: {
      QZ_JP2_DIGITAL_SIGNATURE_BOX rec{};
      rec.uStructSize = sizeof rec;
      cCursor c(bytes, size);
      if (!c.U8(&rec.uSignatureType) || !c.U8(&rec.uPointerType)) return false;
      // Offset and length are present only when the pointer type is not 0. The signature then
      // starts at byte 18 (2 + 8 + 8), otherwise at byte 2, and runs to the end.
      if (rec.uPointerType && (!c.U64(&rec.uOffset) || !c.U64(&rec.uLength))) return false;
      rec.pData = const_cast<unsigned char*>(c.Here());
      rec.uDataSize = uint32_t(c.Left());
      r.signatures.push_back(rec);
      return true;
    }
    default:
      r.data.push_back({sizeof(QZ_JP2_DATA_BOX), bytes, size});
      return true;
  }
}

// The cases must match those of AddRecord, since the append call takes a bare pointer and reads it
// by `type`. The desired reproduction box falls under default because AddRecord puts it in `data`.
void* FirstRecord(eJP2BOXTYPE type, sRecords& r) {
  switch (type) {
    case JP2_UUID_BOX: case JPX_UUID_BOX: case JPX_BINARY_FILTER_BOX: return r.uuid.data();
    case JP2_UUID_INFO_BOX: case JPX_UUID_INFO_BOX: return r.info.data();
    case JPX_COMPOSITION_BOX: return &r.comp;
    case JPX_DIGITAL_SIGNATURE_BOX: return r.signatures.data();
    default: return r.data.data();
  }
}

}  // namespace

// Works in two stages: every data file is read and turned into a record first, and only then does
// a single call append them all. A bad data file therefore ends the command before the target file
// is appended to.
int RunBoxAppend(int argc, char** argv) {
  std::vector<const char*> words;
  cArgs args("box append");
  // At least three words, so words[0] to words[2] exist below; there is no upper limit on data
  // files.
  args.Positionals(3, SIZE_MAX, "needs FILE KIND DATAFILE...", &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  const char* file = words[0];
  const qz::sBoxKind* kind = qz::FindKindName(words[1]);
  if (!kind) return args.Error("unknown kind '%s'", words[1]);
  const int dataFiles = int(words.size()) - 2;
  if (kind->user->one && dataFiles > 1)
    return args.Error("a file holds one %s box; give one data file", kind->kind);

  // The record kind follows the file's format.
  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "cannot create a handle");
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status = Qz_Jp2GetFileInfo(h, file, &info);
  // Copied out before the file information is freed, which happens whether or not the read
  // succeeded.
  const uint32_t format = info.uFormat;
  Qz_Jp2FreeFileInfo(h, &info);
  if (status != 1) {
    DestroyHandle(h);
    return Fail(status, "cannot read the file to append to");
  }
  const eJP2BOXTYPE type =
      eJP2BOXTYPE(format == JP2_FORMAT_JPX ? kind->jpxRecord : kind->jp2Record);
  // A kind without a record for this format has 0 here, which is how a JPX-only kind is refused on
  // other files.
  if (type == 0) {
    DestroyHandle(h);
    return args.Error("kind '%s' needs a JPX file", kind->kind);
  }

  sRecords records;
  // Sized once for all data files, so each keeps its own slot and the reference taken in the loop
  // stays valid.
  records.files.resize(size_t(dataFiles));
  records.data.reserve(size_t(dataFiles));
  records.uuid.reserve(size_t(dataFiles));
  records.info.reserve(size_t(dataFiles));
  records.ids.reserve(size_t(dataFiles));
  records.signatures.reserve(size_t(dataFiles));
  for (int i = 0; i < dataFiles; ++i) {
    const char* name = words[size_t(2 + i)];
    Bytes& b = records.files[size_t(i)];
    std::string what = std::string("cannot read the data file ") + name;
    if (!ReadWholeFile(name, &b)) {
      DestroyHandle(h);
      return Fail(QZ_ERR_OPEN_FAILED, what.c_str());
    }
    if (!AddRecord(type, b, records)) {
      DestroyHandle(h);
      what = std::string("the data file ") + name + " does not hold a " + kind->kind + " payload";
      return Fail(QZ_ERR_INVALID_DATA, what.c_str());
    }
  }
  // `records` must still be alive here: the array passed points into its files and lists. Each
  // data file has added one record, so dataFiles is also the record count.
  status = Qz_Jp2AppendBoxes(h, file, type, FirstRecord(type, records), unsigned(dataFiles));
  DestroyHandle(h);
  if (status != 1) return Fail(status, "cannot append the boxes");
  return kExitOk;
}

}  // namespace qzjp2tool
