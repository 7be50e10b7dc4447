// jp2merge.cpp - one JPX file made of many images: each input (a JP2 file, or one layer of a
// JPX file) becomes a compositing layer. Its codestream is copied in, or referenced where it
// lies through a fragment table; its header boxes become the layer's jpch and jplh, holding
// only what the file-wide jp2h does not already say; its XML goes into an asoc box that
// names its codestream and layer.
//
// Every input is read and checked before the output is created, and the headers of an
// input are all that is read of it until its codestream is copied: a linked merge reads no
// codestream byte.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "box/arrays.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "platform/filecopy.h"
#include "platform/memory.h"
#include "stream/bytecopy.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// Header boxes larger than this are not a layer's header: a damaged length.
constexpr uint64_t kMaxHeader = 16u << 20;
// nlst names codestreams and layers by 24-bit numbers; a fragment list holds 16-bit counts.
constexpr uint32_t kMaxInputs = 1u << 24;
constexpr uint32_t kLayerNumber = 0x02000000u, kCodestreamNumber = 0x01000000u;

// Reader requirement features the merged file may need.
constexpr uint16_t kFeatureMultipleLayers = 2;
constexpr uint16_t kFeatureOpacity = 9;
constexpr uint16_t kFeaturePremultipliedOpacity = 10;
constexpr uint16_t kFeatureChromaKey = 11;
constexpr uint16_t kFeatureFragmentsLocal = 15;
constexpr uint16_t kFeatureFragmentsNetwork = 16;
constexpr uint16_t kFeatureColourSpaces = 23;

inline uint32_t Be32(const uint8_t* p) { return LoadBe32(p); }
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Bytes of the merge's arena: where a header child box of an input lies, whole.
struct sSpan {
  uint32_t at = 0, length = 0;  // length 0: absent
};

// Bytes of a codestream in its input file.
struct sPiece {
  uint64_t offset = 0, length = 0;
  uint32_t location = 0;  // 0: the input's own file; else entry location - 1 of the merge's
};

// What one input contributes: its header child boxes (the colour boxes one after another,
// as one span), its XML boxes, and where its codestream lies.
struct sInput {
  sSpan ihdr, bpcc, colr, pclr, cmap, cdef, res, opct, xml;
  uint32_t pieceAt = 0, pieces = 0;
  uint64_t codestreamLength = 0;
  uint16_t source = 0;  // the data reference of its file, when linked
  // Fragments in other files: the input's data reference box and fragment table, which a
  // copy assembles the codestream through.
  bool external = false;
  uint64_t dtblOffset = 0, dtblPayload = 0, tableOffset = 0, tablePayload = 0;
};

// Calls visit(type, box, boxLength, headerLength) for each box of [p, p + n): false when a
// length does not fit.
template <class Visit>
bool ForEachBox(const uint8_t* p, uint64_t n, Visit visit) {
  for (uint64_t at = 0; at < n;) {
    if (n - at < 8) return false;
    uint64_t length = Be32(p + at), header = 8;
    if (length == 1) {
      if (n - at < 16) return false;
      length = Be64(p + at + 8);
      header = 16;
    } else if (length == 0) {
      length = n - at;
    }
    if (length < header || length > n - at) return false;
    if (!visit(Be32(p + at + 4), p + at, length, uint32_t(header))) return false;
    at += length;
  }
  return true;
}

// Writes the big-endian fields of a box header for a payload of n bytes.
int PutBoxHeader(cArray<uint8_t, 4096>& out, uint32_t type, uint64_t payload) {
  uint8_t h[16];
  uint32_t size = 8;
  if (payload > 0xFFFFFFFFull - 8) {
    const uint64_t total = payload + 16;
    const uint8_t v[16] = {0, 0, 0, 1, uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8),
                           uint8_t(type), uint8_t(total >> 56), uint8_t(total >> 48),
                           uint8_t(total >> 40), uint8_t(total >> 32), uint8_t(total >> 24),
                           uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
    std::memcpy(h, v, 16);
    size = 16;
  } else {
    const uint32_t total = uint32_t(payload + 8);
    const uint8_t v[8] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
                          uint8_t(total), uint8_t(type >> 24), uint8_t(type >> 16),
                          uint8_t(type >> 8), uint8_t(type)};
    std::memcpy(h, v, 8);
  }
  return out.Append(h, size);
}

int PutU32(cArray<uint8_t, 4096>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return out.Append(b, 4);
}

// The folder of a file, resolved (of the C library: free()); the new file's is the place
// link names start from. The root is "" so that a name joins it with one '/'.
char* FolderOf(const char* outFile) {
  const char* slash = std::strrchr(outFile, '/');
  char* folder = nullptr;
  if (!slash) {
    folder = realpath(".", nullptr);
  } else {
    const size_t n = size_t(slash - outFile) + 1;
    char* name = static_cast<char*>(QZ_ALLOC(n + 1, 1));
    if (!name) return nullptr;
    std::memcpy(name, outFile, n);
    folder = realpath(name, nullptr);
    QZ_FREE(name);
  }
  if (folder && std::strcmp(folder, "/") == 0) folder[0] = '\0';
  return folder;
}

// `path` (absolute, resolved) written relative to `folder` (absolute, resolved, no trailing
// '/'): "../" for each folder step not shared, then the rest of the path.
int RelativeName(const char* path, const char* folder, cArray<uint8_t, 4096>& out) {
  size_t common = 0;  // the length of the shared leading folders, up to a '/'
  for (size_t i = 0;; ++i) {
    const char a = path[i], b = folder[i];
    if (b == '\0' && (a == '/' || a == '\0')) {
      common = i;
      break;
    }
    if (a != b || a == '\0') break;
    if (a == '/') common = i;
  }
  int status = QZ_SUCCESS;
  for (const char* f = folder + common; *f && status == QZ_SUCCESS; ++f)
    if (*f == '/') status = out.Append(reinterpret_cast<const uint8_t*>("../"), 3);
  const char* rest = path + common + (path[common] == '/' ? 1 : 0);
  if (status == QZ_SUCCESS)
    status = out.Append(reinterpret_cast<const uint8_t*>(rest), uint32_t(std::strlen(rest)));
  return status;
}

// A relative name under a base URL: the bytes URLs may not carry bare are percent-encoded.
int UrlOf(const char* base, const uint8_t* name, uint32_t n, cArray<uint8_t, 4096>& out) {
  const size_t b = std::strlen(base);
  int status = out.Append(reinterpret_cast<const uint8_t*>(base), uint32_t(b));
  if (status == QZ_SUCCESS && (b == 0 || base[b - 1] != '/'))
    status = out.Append(reinterpret_cast<const uint8_t*>("/"), 1);
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    const uint8_t c = name[i];
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (bare) {
      status = out.Append(&c, 1);
    } else {
      const uint8_t e[3] = {'%', uint8_t(kHex[c >> 4]), uint8_t(kHex[c & 15])};
      status = out.Append(e, 3);
    }
  }
  return status;
}

class cMerge {
 public:
  cMerge(cJp2FileFormat& e, const QZ_JP2_MERGE_INPUT* inputs, uint32_t count, bool link,
         const char* base)
      : e_(e), in_(inputs), count_(count), link_(link), base_(base) {}
  ~cMerge() {
    if (folder_) free(folder_);
    if (lastFolder_) free(lastFolder_);
  }
  cMerge(const cMerge&) = delete;
  cMerge& operator=(const cMerge&) = delete;

  // Reads what each input contributes; *failed names the input refused.
  int Scan(const char* outFile, uint32_t* failed);
  // Writes the new file to the open writer.
  int Write();

 private:
  int ScanInput(uint32_t k);
  int ReadBox(const sTopBox& b, const uint8_t** p);
  int CheckHeader(uint32_t type, uint64_t payload);
  int KeepBox(uint32_t type, const uint8_t* payload, uint64_t n, sSpan* span);
  int Keep(const uint8_t* box, uint64_t length, sSpan* span);
  int KeepAppended(const uint8_t* box, uint64_t length, sSpan* span);
  // The header boxes of a JP2 file's jp2h, or a JPX file's jp2h, jpch and jplh, each box
  // kind of the layer's own header in place of the file's.
  int TakeHeader(const uint8_t* p, uint64_t n, sInput& in, bool layerHeader);
  int TakeAssociation(const uint8_t* p, uint64_t n, uint32_t layer, uint32_t codestream,
                      sInput& in);
  int TakeFragments(const uint8_t* p, uint64_t n, const uint8_t* dtbl, uint64_t dtblLength,
                    sInput& in);
  int KeepLocation(const char* location, uint32_t* index);
  int NameSource(uint32_t k);
  int DataReference(const char* name, uint16_t* dr);

  bool Same(const sSpan& a, const sSpan& b) const {
    return a.length == b.length &&
           (a.length == 0 || std::memcmp(arena_.begin() + a.at, arena_.begin() + b.at, a.length) == 0);
  }
  // A header box kind every input holds the same, so the file-wide jp2h says it for all.
  bool Shared(sSpan sInput::*kind) const {
    for (uint32_t k = 1; k < count_; ++k)
      if (!Same(inputs_[k].*kind, inputs_[0].*kind)) return false;
    return true;
  }
  int Put(cArray<uint8_t, 4096>& out, const sSpan& s) const {
    return s.length ? out.Append(arena_.begin() + s.at, s.length) : QZ_SUCCESS;
  }
  int BuildRequirements(cArray<uint8_t, 4096>& out) const;
  int BuildHeaders(cArray<uint8_t, 4096>& out) const;
  int BuildCodestream(uint32_t k, cArray<uint8_t, 4096>& out) const;
  int Flush(cArray<uint8_t, 4096>& out);
  int CopyCodestream(uint32_t k);
  int CopyAssembled(uint32_t k);

  cJp2FileFormat& e_;
  const QZ_JP2_MERGE_INPUT* in_;
  uint32_t count_;
  bool link_;
  const char* base_;
  char* folder_ = nullptr;
  // The resolved folder of the last file named, and that file's folder as named.
  char* lastFolder_ = nullptr;
  cArray<uint8_t, 256> lastDir_;
  // The names given data references (keys_, each ending at a NUL, from keyAt_), found by
  // the hash of the name: seen_ holds the reference, 0 in an empty slot.
  cArray<uint8_t, 4096> keys_;
  cArray<uint32_t> keyAt_;
  cArray<uint32_t> seen_;
  // Locations the inputs' fragments lie at, resolved (each ending at a NUL).
  cArray<uint8_t, 4096> locations_;
  cArray<uint32_t> locationAt_;
  cArray<sInput> inputs_;
  cArray<sPiece> pieces_;
  cArray<uint8_t, 4096> arena_;
  // Data references: the names of the linked files, each with its end in names_.
  cArray<uint8_t, 4096> names_;
  cArray<uint32_t> nameEnds_;
  bool sharedPalette_ = false, sharedCdef_ = false, sharedRes_ = false;
};

int cMerge::Keep(const uint8_t* box, uint64_t length, sSpan* span) {
  if (length > kMaxHeader || arena_.Count() > UINT32_MAX - length) return QZ_ERR_INVALID_DATA;
  span->at = arena_.Count();
  span->length = uint32_t(length);
  return arena_.Append(box, uint32_t(length));
}

// Appends a box to a span that may already hold others (the colour boxes, the XML boxes):
// the span must end where the arena does.
int cMerge::KeepAppended(const uint8_t* box, uint64_t length, sSpan* span) {
  if (span->length == 0 || span->at + span->length != arena_.Count()) return Keep(box, length, span);
  if (length > kMaxHeader || arena_.Count() > UINT32_MAX - length) return QZ_ERR_INVALID_DATA;
  span->length += uint32_t(length);
  return arena_.Append(box, uint32_t(length));
}

int cMerge::TakeHeader(const uint8_t* p, uint64_t n, sInput& in, bool layerHeader) {
  int status = QZ_SUCCESS;
  bool colours = false;  // the colour boxes of this header replace those taken before
  const bool fits = ForEachBox(p, n, [&](uint32_t type, const uint8_t* box, uint64_t length, uint32_t header) {
    switch (type) {
      case boxtype::kImageHeader: status = Keep(box, length, &in.ihdr); break;
      case boxtype::kBitsPerComponent: status = Keep(box, length, &in.bpcc); break;
      case boxtype::kPalette: status = Keep(box, length, &in.pclr); break;
      case boxtype::kComponentMapping: status = Keep(box, length, &in.cmap); break;
      case boxtype::kChannelDefinition: status = Keep(box, length, &in.cdef); break;
      case boxtype::kResolution: status = Keep(box, length, &in.res); break;
      case boxtype::kOpacity: status = Keep(box, length, &in.opct); break;
      case boxtype::kColourSpecification:
        if (!colours) in.colr = sSpan();
        colours = true;
        status = KeepAppended(box, length, &in.colr);
        break;
      case boxtype::kColourGroup:
        if (!layerHeader) break;
        in.colr = sSpan();
        colours = true;
        if (!ForEachBox(box + header, length - header, [&](uint32_t t, const uint8_t* b, uint64_t l, uint32_t) {
              if (t == boxtype::kColourSpecification && status == QZ_SUCCESS) status = KeepAppended(b, l, &in.colr);
              return true;
            }))
          status = QZ_ERR_INVALID_DATA;
        break;
      // A header whose boxes lie elsewhere is not taken apart here.
      case boxtype::kCrossReference: status = QZ_ERR_NOT_SUPPORTED; break;
      default: break;
    }
    return status == QZ_SUCCESS;
  });
  if (status != QZ_SUCCESS) return status;
  return fits ? QZ_SUCCESS : QZ_ERR_INVALID_DATA;
}

// The XML boxes of an asoc box whose number list names the layer or its codestream.
int cMerge::TakeAssociation(const uint8_t* p, uint64_t n, uint32_t layer, uint32_t codestream,
                            sInput& in) {
  bool named = false, first = true;
  int status = QZ_SUCCESS;
  ForEachBox(p, n, [&](uint32_t type, const uint8_t* box, uint64_t length, uint32_t header) {
    if (first) {
      first = false;
      if (type != boxtype::kNumberList) return false;
      for (uint64_t at = header; at + 4 <= length; at += 4) {
        const uint32_t number = Be32(box + at);
        named = named || number == (kLayerNumber | layer) || number == (kCodestreamNumber | codestream);
      }
      return named;
    }
    if (type == boxtype::kXML) status = KeepAppended(box, length, &in.xml);
    return status == QZ_SUCCESS;
  });
  return status;
}

// The location of entry `dr` (from 1) of a data reference box's payload, resolved against
// the input's folder; null when there is none such.
char* LocationOf(const uint8_t* dtbl, uint64_t n, uint16_t dr, const char* directory) {
  if (n < 2) return nullptr;
  char* found = nullptr;
  uint32_t entry = 0;
  ForEachBox(dtbl + 2, n - 2, [&](uint32_t type, const uint8_t* box, uint64_t length, uint32_t header) {
    if (type != boxtype::kURL || ++entry != dr) return true;
    // Version and flags, then the location up to its NUL.
    const char* at = reinterpret_cast<const char*>(box + header + 4);
    const uint64_t room = length - header >= 4 ? length - header - 4 : 0;
    const void* end = room ? std::memchr(at, 0, size_t(room)) : nullptr;
    if (end && end != at) found = ResolveLocation(at, directory);
    return false;
  });
  return found;
}

// A codestream in fragments: each becomes a piece, in the input's own file or at a
// location its data reference box names.
int cMerge::TakeFragments(const uint8_t* p, uint64_t n, const uint8_t* dtbl, uint64_t dtblLength,
                          sInput& in) {
  int status = QZ_ERR_INVALID_DATA;
  ForEachBox(p, n, [&](uint32_t type, const uint8_t* box, uint64_t length, uint32_t header) {
    if (type != boxtype::kFragmentList || length - header < 2) return true;
    const uint8_t* list = box + header;
    const uint32_t nf = uint32_t(list[0]) << 8 | list[1];
    if (nf == 0 || length - header - 2 < uint64_t(nf) * 14) return false;
    in.pieceAt = pieces_.Count();
    status = QZ_SUCCESS;
    for (uint32_t f = 0; f < nf && status == QZ_SUCCESS; ++f) {
      const uint8_t* entry = list + 2 + f * 14;
      const uint16_t dr = uint16_t(entry[12] << 8 | entry[13]);
      sPiece piece{Be64(entry), Be32(entry + 8), 0};
      if (dr != 0) {
        char* location = LocationOf(dtbl, dtblLength, dr, e_.reader.directory);
        if (!location) {
          status = QZ_ERR_INVALID_DATA;
          break;
        }
        status = KeepLocation(location, &piece.location);
        QZ_FREE(location);
        in.external = true;
      }
      in.codestreamLength += piece.length;
      if (status == QZ_SUCCESS) status = pieces_.Append(piece);
      if (status == QZ_SUCCESS) ++in.pieces;
    }
    return false;
  });
  return status;
}

// A location fragments lie at, kept once: *index is its number from 1.
int cMerge::KeepLocation(const char* location, uint32_t* index) {
  for (uint32_t i = 0; i < locationAt_.Count(); ++i)
    if (std::strcmp(reinterpret_cast<const char*>(locations_.begin()) + locationAt_[i], location) == 0) {
      *index = i + 1;
      return QZ_SUCCESS;
    }
  int status = locationAt_.Append(locations_.Count());
  if (status == QZ_SUCCESS)
    status = locations_.Append(reinterpret_cast<const uint8_t*>(location), uint32_t(std::strlen(location)) + 1);
  *index = locationAt_.Count();
  return status;
}

// The payload of a box the walk passed, read into the reader's buffer.
int cMerge::ReadBox(const sTopBox& b, const uint8_t** p) {
  if (b.payload > kMaxHeader) return QZ_ERR_INVALID_DATA;
  uint32_t got = 0;
  int status = b.payload ? e_.reader.ReadAt(uint32_t(b.payload), b.dataOffset, &got) : int(QZ_SUCCESS);
  if (status == QZ_SUCCESS && got != b.payload) status = QZ_ERR_READ_FAILED;
  *p = e_.reader.buffer ? e_.reader.buffer->data : nullptr;
  return status == QZ_SUCCESS && !*p && b.payload ? QZ_ERR_READ_FAILED : status;
}

// The header box the reader's buffer holds (just read by ReadBox), parsed as a read parses
// it: boxes that fit but whose fields a read refuses make the input a damaged one, and
// would make the merged file one. Cross-references were refused before.
int cMerge::CheckHeader(uint32_t type, uint64_t payload) {
  if (payload == 0) return QZ_SUCCESS;
  e_.reader.SetPosition(0);
  const uint32_t n = uint32_t(payload);
  if (type == boxtype::kJP2Header) {
    cJP2HeaderBox box;
    return box.Read(e_.reader, n);
  }
  if (type == boxtype::kCodestreamHeader) {
    cCodeStreamHeaderBox box;
    return box.Read(e_.reader, n, nullptr, nullptr);
  }
  cCompositingLayerHeaderBox box;
  return box.Read(e_.reader, n, nullptr, nullptr);
}

// The codestream a layer header registers: its only entry, at full size and no offset.
// Without a registration, the layer's own number.
int RegisteredCodestream(const uint8_t* p, uint64_t n, uint32_t* number) {
  int status = QZ_SUCCESS;
  const bool fits = ForEachBox(p, n, [&](uint32_t type, const uint8_t* box, uint64_t length, uint32_t header) {
    if (type != boxtype::kCodestreamRegistration) return true;
    // XS, YS, then entries of CDN, XR, YR, XO, YO.
    if (length - header != 4 + 6) {
      status = length - header < 4 + 6 ? QZ_ERR_INVALID_DATA : QZ_ERR_NOT_SUPPORTED;
      return false;
    }
    const uint8_t* e = box + header + 4;
    if (e[2] != 1 || e[3] != 1 || e[4] != 0 || e[5] != 0) status = QZ_ERR_NOT_SUPPORTED;
    *number = uint32_t(e[0]) << 8 | e[1];
    return false;
  });
  return fits || status != QZ_SUCCESS ? status : QZ_ERR_INVALID_DATA;
}

// The walk over one input: its header boxes, its XML and where its codestream lies.
int cMerge::ScanInput(uint32_t k) {
  const QZ_JP2_MERGE_INPUT& src = in_[k];
  sInput* in = inputs_.Push();
  if (!in) return QZ_ERR_OUT_OF_MEMORY;
  int status = OpenAndIdentify(e_, src.pszFile);
  if (status != QZ_SUCCESS) return status;
  struct sClose {
    cReaderEngine& r;
    ~sClose() { r.Close(); }
  } closer{e_.reader};
  const uint32_t format = FormatOf(e_.fileType);
  if (format != JP2_FORMAT_JP2 && format != JP2_FORMAT_JPX) return QZ_ERR_UNSUPPORTED_CONTENT;
  const bool jpx = format == JP2_FORMAT_JPX;
  if (!jpx && src.uLayer != 0) return QZ_ERR_BAD_PARAMETER;

  // A JP2 file's boxes are taken as the walk passes them. A JPX layer's codestream is
  // known only from its layer header, which may come after the boxes it picks: the walk
  // notes where they lie.
  bool haveJp2h = false, haveDtbl = false;
  sTopBox dtbl;
  cArray<sTopBox> jpch, jplh, codestreams, associations;
  cTopLevelWalk walk(e_.reader);
  sTopBox box;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    if (box.End() > walk.fileSize()) return QZ_ERR_INVALID_DATA;  // cut short
    const uint8_t* p = nullptr;
    switch (box.tbox) {
      case boxtype::kJP2Header:
        if (haveJp2h) break;
        haveJp2h = true;
        status = ReadBox(box, &p);
        if (status == QZ_SUCCESS) status = TakeHeader(p, box.payload, *in, false);
        if (status == QZ_SUCCESS) status = CheckHeader(boxtype::kJP2Header, box.payload);
        break;
      case boxtype::kCodestreamHeader:
        if (jpx) status = jpch.Append(box);
        break;
      case boxtype::kCompositingLayerHeader:
        if (jpx) status = jplh.Append(box);
        break;
      case boxtype::kCodestream:
      case boxtype::kFragmentTable:
        if (jpx || codestreams.Count() == 0) status = codestreams.Append(box);
        break;
      case boxtype::kAssociation:
        if (jpx) status = associations.Append(box);
        break;
      case boxtype::kDataReference:
        if (jpx && !haveDtbl) dtbl = box;
        haveDtbl = haveDtbl || jpx;
        break;
      case boxtype::kXML:
        if (jpx) break;
        status = ReadBox(box, &p);
        if (status == QZ_SUCCESS) status = KeepBox(boxtype::kXML, p, box.payload, &in->xml);
        break;
      default: break;
    }
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  if (status != QZ_SUCCESS) return status;
  if (!haveJp2h || codestreams.Count() == 0) return QZ_ERR_INVALID_DATA;

  const uint32_t layer = src.uLayer;
  uint32_t number = 0;
  if (jpx) {
    const uint32_t layers = jplh.Count() ? jplh.Count() : codestreams.Count();
    if (layer >= layers) return QZ_ERR_BAD_PARAMETER;
    number = layer;
    const uint8_t* p = nullptr;
    if (jplh.Count()) {
      status = ReadBox(jplh[layer], &p);
      if (status == QZ_SUCCESS) status = RegisteredCodestream(p, jplh[layer].payload, &number);
      if (status != QZ_SUCCESS) return status;
    }
    if (number >= codestreams.Count()) return QZ_ERR_INVALID_DATA;
    // The codestream's own header, then the layer's, over the file's.
    if (number < jpch.Count()) {
      status = ReadBox(jpch[number], &p);
      if (status == QZ_SUCCESS) status = TakeHeader(p, jpch[number].payload, *in, false);
      if (status == QZ_SUCCESS) status = CheckHeader(boxtype::kCodestreamHeader, jpch[number].payload);
    }
    if (status == QZ_SUCCESS && jplh.Count()) {
      status = ReadBox(jplh[layer], &p);
      if (status == QZ_SUCCESS) status = TakeHeader(p, jplh[layer].payload, *in, true);
      if (status == QZ_SUCCESS) status = CheckHeader(boxtype::kCompositingLayerHeader, jplh[layer].payload);
    }
    for (uint32_t a = 0; a < associations.Count() && status == QZ_SUCCESS; ++a) {
      status = ReadBox(associations[a], &p);
      if (status == QZ_SUCCESS) status = TakeAssociation(p, associations[a].payload, layer, number, *in);
    }
    if (status != QZ_SUCCESS) return status;
  }
  if (!in->ihdr.length || !in->colr.length) return QZ_ERR_INVALID_DATA;

  const sTopBox& cs = codestreams[number];
  if (cs.tbox == boxtype::kCodestream) {
    in->pieceAt = pieces_.Count();
    in->pieces = 1;
    in->codestreamLength = cs.payload;
    status = pieces_.Append(sPiece{cs.dataOffset, cs.payload});
  } else {
    // The data reference box's payload, kept while the table is read over it.
    cArray<uint8_t, 4096> references;
    const uint8_t* p = nullptr;
    if (haveDtbl) {
      status = ReadBox(dtbl, &p);
      if (status == QZ_SUCCESS) status = references.Append(p, uint32_t(dtbl.payload));
      in->dtblOffset = dtbl.dataOffset;
      in->dtblPayload = dtbl.payload;
    }
    if (status == QZ_SUCCESS) status = ReadBox(cs, &p);
    if (status == QZ_SUCCESS)
      status = TakeFragments(p, cs.payload, references.begin(), references.Count(), *in);
    in->tableOffset = cs.dataOffset;
    in->tablePayload = cs.payload;
    // Every fragment of the file lies within it; those elsewhere are checked where they are
    // read.
    for (uint32_t f = 0; status == QZ_SUCCESS && f < in->pieces; ++f) {
      const sPiece& piece = pieces_[in->pieceAt + f];
      if (piece.location == 0 &&
          (piece.offset > walk.fileSize() || piece.length > walk.fileSize() - piece.offset))
        status = QZ_ERR_INVALID_DATA;
    }
  }
  if (status == QZ_SUCCESS && in->codestreamLength == 0) status = QZ_ERR_INVALID_DATA;
  return status;
}

// A box of the type around n payload bytes, appended to a span.
int cMerge::KeepBox(uint32_t type, const uint8_t* payload, uint64_t n, sSpan* span) {
  if (n > kMaxHeader) return QZ_ERR_INVALID_DATA;
  cArray<uint8_t, 4096> whole;
  int status = PutBoxHeader(whole, type, n);
  if (status == QZ_SUCCESS) status = whole.Append(payload, uint32_t(n));
  return status == QZ_SUCCESS ? KeepAppended(whole.begin(), whole.Count(), span) : status;
}

uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = (h ^ *p) * 16777619u;
  return h;
}

// The data reference entry that names a file (or a URL) in the new file, made when new:
// a local file by its name relative to the new file's folder (or under the base URL), a
// URL as it stands. Names are told apart by a table of those seen (thousands of inputs),
// and a file's folder is resolved once for a run of names that share it: the file's own
// name is kept, a link that the read follows as the caller named it.
int cMerge::DataReference(const char* file, uint16_t* dr) {
  if (seen_.Count() < 2 * (keyAt_.Count() + 1)) {
    // The table grows to twice its entries and is filled again.
    uint32_t slots = 16;
    while (slots < 4 * (keyAt_.Count() + 1) || slots < 2 * count_) slots *= 2;
    seen_.Clear();
    for (uint32_t i = 0; i < slots; ++i)
      if (seen_.Append(0u) != QZ_SUCCESS) return QZ_ERR_OUT_OF_MEMORY;
    for (uint32_t e = 0; e < keyAt_.Count(); ++e) {
      uint32_t slot = NameHash(reinterpret_cast<const char*>(keys_.begin()) + keyAt_[e]) & (slots - 1);
      while (seen_[slot] != 0) slot = (slot + 1) & (slots - 1);
      seen_[slot] = e + 1;
    }
  }
  const uint32_t mask = seen_.Count() - 1;
  uint32_t slot = NameHash(file) & mask;
  for (; seen_[slot] != 0; slot = (slot + 1) & mask)
    if (std::strcmp(reinterpret_cast<const char*>(keys_.begin()) + keyAt_[seen_[slot] - 1], file) == 0) {
      *dr = uint16_t(seen_[slot]);
      return QZ_SUCCESS;
    }
  if (keyAt_.Count() >= 0xFFFF) return QZ_ERR_NOT_SUPPORTED;  // 16-bit references
  int status = keyAt_.Append(keys_.Count());
  if (status == QZ_SUCCESS)
    status = keys_.Append(reinterpret_cast<const uint8_t*>(file), uint32_t(std::strlen(file)) + 1);
  if (status != QZ_SUCCESS) return status;
  seen_[slot] = keyAt_.Count();

  if (IsUrl(file)) {
    status = names_.Append(reinterpret_cast<const uint8_t*>(file), uint32_t(std::strlen(file)));
  } else {
    const char* slash = std::strrchr(file, '/');
    const size_t dirLength = slash ? size_t(slash - file) + 1 : 0;
    if (!lastFolder_ || dirLength != lastDir_.Count() ||
        std::memcmp(file, lastDir_.begin(), dirLength) != 0) {
      if (lastFolder_) free(lastFolder_);
      lastDir_.Clear();
      lastFolder_ = FolderOf(file);
      if (!lastFolder_) return QZ_ERR_OPEN_FAILED;
      status = lastDir_.Append(reinterpret_cast<const uint8_t*>(file), uint32_t(dirLength));
    }
    cArray<uint8_t, 4096> path, relative;
    if (status == QZ_SUCCESS)
      status = path.Append(reinterpret_cast<const uint8_t*>(lastFolder_), uint32_t(std::strlen(lastFolder_)));
    if (status == QZ_SUCCESS) status = path.Append(reinterpret_cast<const uint8_t*>("/"), 1);
    const char* base = file + dirLength;
    if (status == QZ_SUCCESS)
      status = path.Append(reinterpret_cast<const uint8_t*>(base), uint32_t(std::strlen(base)) + 1);
    if (status == QZ_SUCCESS)
      status = RelativeName(reinterpret_cast<const char*>(path.begin()), folder_, relative);
    if (status == QZ_SUCCESS)
      status = base_ ? UrlOf(base_, relative.begin(), relative.Count(), names_)
                     : names_.Append(relative.begin(), relative.Count());
  }
  if (status == QZ_SUCCESS) status = nameEnds_.Append(names_.Count());
  *dr = uint16_t(nameEnds_.Count());
  return status;
}

// Input k's own file, and the locations its fragments lie at, as data references.
int cMerge::NameSource(uint32_t k) {
  sInput& in = inputs_[k];
  int status = QZ_SUCCESS;
  for (uint32_t f = 0; f < in.pieces && status == QZ_SUCCESS; ++f) {
    sPiece& piece = pieces_[in.pieceAt + f];
    // The file itself is named only when something of the codestream lies in it.
    if (piece.location == 0 && in.source == 0) status = DataReference(in_[k].pszFile, &in.source);
    if (piece.location == 0 || piece.location > 0xFFFF0000u) continue;
    uint16_t dr = 0;
    status = DataReference(reinterpret_cast<const char*>(locations_.begin()) + locationAt_[piece.location - 1], &dr);
    // From here on a linked piece's location is the reference the new file names it by.
    piece.location = 0xFFFF0000u | dr;
  }
  return status;
}

int cMerge::Scan(const char* outFile, uint32_t* failed) {
  if (link_) {
    folder_ = FolderOf(outFile);
    if (!folder_) return QZ_ERR_OPEN_FAILED;
  }
  for (uint32_t k = 0; k < count_; ++k) {
    int status = in_[k].pszFile ? ScanInput(k) : int(QZ_ERR_OPEN_FAILED);
    if (status == QZ_SUCCESS && link_) status = NameSource(k);
    if (status != QZ_SUCCESS) {
      *failed = k;
      return status;
    }
  }
  sharedPalette_ = Shared(&sInput::pclr) && Shared(&sInput::cmap);
  sharedCdef_ = Shared(&sInput::cdef);
  sharedRes_ = Shared(&sInput::res);
  return QZ_SUCCESS;
}

// ---- the new file ----

// Features each with the one mask bit: all are needed to understand and to decode the file.
int cMerge::BuildRequirements(cArray<uint8_t, 4096>& out) const {
  bool opacity = false, premultiplied = false, chromaKey = false, colourSpaces = false;
  for (uint32_t k = 0; k < count_; ++k) {
    const sInput& in = inputs_[k];
    const uint8_t* cdef = arena_.begin() + in.cdef.at;
    // N, then entries of Cn, Typ, Asoc.
    for (uint32_t at = 10; in.cdef.length >= 10 && at + 6 <= in.cdef.length; at += 6) {
      const uint16_t typ = uint16_t(cdef[at + 2] << 8 | cdef[at + 3]);
      opacity = opacity || typ == 1;
      premultiplied = premultiplied || typ == 2;
    }
    chromaKey = chromaKey || (in.opct.length > 8 && arena_.begin()[in.opct.at + 8] == 2);
    colourSpaces = colourSpaces || !Same(in.colr, inputs_[0].colr);
  }
  uint16_t features[8];
  uint32_t n = 0;
  if (count_ > 1) features[n++] = kFeatureMultipleLayers;
  if (opacity) features[n++] = kFeatureOpacity;
  if (premultiplied) features[n++] = kFeaturePremultipliedOpacity;
  if (chromaKey) features[n++] = kFeatureChromaKey;
  if (link_) features[n++] = base_ && std::strncmp(base_, "file:", 5) != 0 ? kFeatureFragmentsNetwork
                                                                          : kFeatureFragmentsLocal;
  if (colourSpaces) features[n++] = kFeatureColourSpaces;
  // ML 1; FUAM and DCM 0x01; the standard features; no vendor features.
  const uint64_t payload = 1 + 1 + 1 + 2 + n * 3 + 2;
  int status = PutBoxHeader(out, boxtype::kReaderRequirements, payload);
  const uint8_t head[5] = {1, 0x01, 0x01, 0, uint8_t(n)};
  if (status == QZ_SUCCESS) status = out.Append(head, 5);
  for (uint32_t i = 0; i < n && status == QZ_SUCCESS; ++i) {
    const uint8_t f[3] = {uint8_t(features[i] >> 8), uint8_t(features[i]), 0x01};
    status = out.Append(f, 3);
  }
  const uint8_t nvf[2] = {0, 0};
  return status == QZ_SUCCESS ? out.Append(nvf, 2) : status;
}

// The file-wide jp2h (the first input's image and colour boxes, and the boxes every input
// holds alike), then per input a jpch and a jplh with what differs from it.
int cMerge::BuildHeaders(cArray<uint8_t, 4096>& out) const {
  const sInput& first = inputs_[0];
  cArray<uint8_t, 4096> box;
  int status = Put(box, first.ihdr);
  if (status == QZ_SUCCESS) status = Put(box, first.bpcc);
  if (status == QZ_SUCCESS) status = Put(box, first.colr);
  if (status == QZ_SUCCESS && sharedPalette_) status = Put(box, first.pclr);
  if (status == QZ_SUCCESS && sharedPalette_) status = Put(box, first.cmap);
  if (status == QZ_SUCCESS && sharedCdef_) status = Put(box, first.cdef);
  if (status == QZ_SUCCESS && sharedRes_) status = Put(box, first.res);
  if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kJP2Header, box.Count());
  if (status == QZ_SUCCESS) status = out.Append(box.begin(), box.Count());

  for (uint32_t k = 0; k < count_ && status == QZ_SUCCESS; ++k) {
    const sInput& in = inputs_[k];
    box.Clear();
    if (!Same(in.ihdr, first.ihdr)) status = Put(box, in.ihdr);
    if (status == QZ_SUCCESS && !Same(in.bpcc, first.bpcc)) status = Put(box, in.bpcc);
    if (status == QZ_SUCCESS && !sharedPalette_) status = Put(box, in.pclr);
    if (status == QZ_SUCCESS && !sharedPalette_) status = Put(box, in.cmap);
    if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kCodestreamHeader, box.Count());
    if (status == QZ_SUCCESS) status = out.Append(box.begin(), box.Count());
  }
  for (uint32_t k = 0; k < count_ && status == QZ_SUCCESS; ++k) {
    const sInput& in = inputs_[k];
    box.Clear();
    if (!Same(in.colr, first.colr)) {
      status = PutBoxHeader(box, boxtype::kColourGroup, in.colr.length);
      if (status == QZ_SUCCESS) status = Put(box, in.colr);
    }
    if (status == QZ_SUCCESS) status = Put(box, in.opct);
    if (status == QZ_SUCCESS && !sharedCdef_) status = Put(box, in.cdef);
    if (status == QZ_SUCCESS && !sharedRes_) status = Put(box, in.res);
    if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kCompositingLayerHeader, box.Count());
    if (status == QZ_SUCCESS) status = out.Append(box.begin(), box.Count());
  }
  return status;
}

// A linked codestream's fragment table: its pieces in its file, each under 4 GiB.
int cMerge::BuildCodestream(uint32_t k, cArray<uint8_t, 4096>& out) const {
  const sInput& in = inputs_[k];
  cArray<uint8_t, 4096> list;
  uint32_t count = 0;
  int status = QZ_SUCCESS;
  for (uint32_t f = 0; f < in.pieces && status == QZ_SUCCESS; ++f) {
    const sPiece& piece = pieces_[in.pieceAt + f];
    uint64_t offset = piece.offset, left = piece.length;
    const uint16_t dr = piece.location ? uint16_t(piece.location) : in.source;
    while (left > 0 && status == QZ_SUCCESS) {
      const uint32_t n = left > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(left);
      if (++count > 0xFFFF) return QZ_ERR_NOT_SUPPORTED;
      const uint8_t e[14] = {uint8_t(offset >> 56), uint8_t(offset >> 48), uint8_t(offset >> 40),
                             uint8_t(offset >> 32), uint8_t(offset >> 24), uint8_t(offset >> 16),
                             uint8_t(offset >> 8), uint8_t(offset), uint8_t(n >> 24),
                             uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                             uint8_t(dr >> 8), uint8_t(dr)};
      status = list.Append(e, 14);
      offset += n;
      left -= n;
    }
  }
  const uint64_t flst = 8 + 2 + uint64_t(list.Count());
  if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kFragmentTable, flst);
  if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kFragmentList, flst - 8);
  const uint8_t nf[2] = {uint8_t(count >> 8), uint8_t(count)};
  if (status == QZ_SUCCESS) status = out.Append(nf, 2);
  return status == QZ_SUCCESS ? out.Append(list.begin(), list.Count()) : status;
}

int cMerge::Flush(cArray<uint8_t, 4096>& out) {
  int status = out.Count() ? WriteFileBytes(e_.writer, out.begin(), out.Count()) : int(QZ_SUCCESS);
  out.Clear();
  return status;
}

int cMerge::Write() {
  cArray<uint8_t, 4096> out;
  // A JP2 reader may read the file as its first codestream when jp2h says all of it.
  const sInput& first = inputs_[0];
  const bool jp2 = !link_ && (sharedPalette_ || !first.pclr.length) &&
                   (sharedCdef_ || !first.cdef.length) && !first.opct.length;
  int status = out.Append(kSignature, sizeof kSignature);
  if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kFileType, jp2 ? 16 : 12);
  if (status == QZ_SUCCESS) status = PutU32(out, kBrandJpx);
  if (status == QZ_SUCCESS) status = PutU32(out, 0);
  if (status == QZ_SUCCESS) status = PutU32(out, kBrandJpx);
  if (status == QZ_SUCCESS && jp2) status = PutU32(out, kBrandJp2);
  if (status == QZ_SUCCESS) status = BuildRequirements(out);
  if (status == QZ_SUCCESS) status = BuildHeaders(out);

  if (status == QZ_SUCCESS && link_) {
    const uint32_t n = nameEnds_.Count();
    uint64_t payload = 2;
    for (uint32_t i = 0, from = 0; i < n; from = nameEnds_[i++]) payload += 8 + 4 + (nameEnds_[i] - from) + 1;
    status = PutBoxHeader(out, boxtype::kDataReference, payload);
    const uint8_t ndr[2] = {uint8_t(n >> 8), uint8_t(n)};
    if (status == QZ_SUCCESS) status = out.Append(ndr, 2);
    for (uint32_t i = 0, from = 0; i < n && status == QZ_SUCCESS; from = nameEnds_[i++]) {
      const uint32_t length = nameEnds_[i] - from;
      status = PutBoxHeader(out, boxtype::kURL, 4 + length + 1);
      const uint8_t versionAndFlags[4] = {0, 0, 0, 0};
      if (status == QZ_SUCCESS) status = out.Append(versionAndFlags, 4);
      if (status == QZ_SUCCESS) status = out.Append(names_.begin() + from, length);
      const uint8_t end = 0;
      if (status == QZ_SUCCESS) status = out.Append(&end, 1);
    }
  }
  // Each input's XML, with the codestream and the layer it belongs to.
  for (uint32_t k = 0; k < count_ && status == QZ_SUCCESS; ++k) {
    const sInput& in = inputs_[k];
    if (!in.xml.length) continue;
    status = PutBoxHeader(out, boxtype::kAssociation, 16 + uint64_t(in.xml.length));
    if (status == QZ_SUCCESS) status = PutBoxHeader(out, boxtype::kNumberList, 8);
    if (status == QZ_SUCCESS) status = PutU32(out, kCodestreamNumber | k);
    if (status == QZ_SUCCESS) status = PutU32(out, kLayerNumber | k);
    if (status == QZ_SUCCESS) status = Put(out, in.xml);
  }
  if (link_) {
    for (uint32_t k = 0; k < count_ && status == QZ_SUCCESS; ++k) status = BuildCodestream(k, out);
    return status == QZ_SUCCESS ? Flush(out) : status;
  }
  for (uint32_t k = 0; k < count_ && status == QZ_SUCCESS; ++k) {
    status = PutBoxHeader(out, boxtype::kCodestream, inputs_[k].codestreamLength);
    if (status == QZ_SUCCESS) status = Flush(out);
    if (status == QZ_SUCCESS) status = CopyCodestream(k);
  }
  return status;
}

// Input k's codestream gathered from its fragments where they lie, through the input's own
// data references, then written whole.
int cMerge::CopyAssembled(uint32_t k) {
  const sInput& in = inputs_[k];
  cDataReferenceBox dtbl;
  cFragmentTableBox table;
  auto read = [&](uint64_t offset, uint64_t payload, auto parse) {
    uint32_t got = 0;
    int s = payload > kMaxHeader ? int(QZ_ERR_INVALID_DATA) : e_.reader.ReadAt(uint32_t(payload), offset, &got);
    if (s == QZ_SUCCESS && got != payload) s = QZ_ERR_READ_FAILED;
    return s == QZ_SUCCESS ? parse(got) : s;
  };
  int status = OpenInput(e_.reader, in_[k].pszFile);
  if (status == QZ_SUCCESS && in.dtblPayload)
    status = read(in.dtblOffset, in.dtblPayload, [&](uint32_t got) { return dtbl.Read(e_.reader, got); });
  if (status == QZ_SUCCESS)
    status = read(in.tableOffset, in.tablePayload, [&](uint32_t got) { return table.Read(e_.reader, got); });
  uint8_t* block = nullptr;
  uint64_t length = 0;
  if (status == QZ_SUCCESS)
    status = AssembleFragments(table.flst, in.dtblPayload ? &dtbl : nullptr, e_.reader, &block, &length);
  // The box header written before claims the length the scan found.
  if (status == QZ_SUCCESS && length != in.codestreamLength) status = QZ_ERR_INVALID_DATA;
  if (status == QZ_SUCCESS) status = WriteFileBytes(e_.writer, block, length);
  QZ_FREE(block);
  e_.reader.Close();
  return status;
}

// Input k's codestream after the bytes written. The kernel moves it file to file where it
// can: a buffer of ours would be new for each input, and its pages, faulted in afresh for
// every megabyte or so copied, cost about as much as the copy. What the kernel does not
// move goes through the reader.
int cMerge::CopyCodestream(uint32_t k) {
  const sInput& in = inputs_[k];
  if (in.external) return CopyAssembled(k);
  cFile& out = *e_.writer.targetFile;
  cFile file;
  const bool kernel = out.IsPlain() && PlainFileIO() &&
                      file.Open(in_[k].pszFile, QZK_O_RDONLY, 0) == QZ_SUCCESS && file.IsPlain();
  int status = QZ_SUCCESS;
  for (uint32_t f = 0; f < in.pieces && status == QZ_SUCCESS; ++f) {
    sPiece piece = pieces_[in.pieceAt + f];
    if (kernel) {
      const uint64_t moved = qz::CopyInKernel(file.descriptor, piece.offset, out.descriptor, piece.length);
      piece.offset += moved;
      piece.length -= moved;
    }
    if (piece.length == 0) continue;
    if (!e_.reader.file || !e_.reader.file->IsOpen()) status = OpenInput(e_.reader, in_[k].pszFile);
    if (status == QZ_SUCCESS) status = CopyFileBytes(e_.reader, piece.offset, piece.length, e_.writer);
  }
  e_.reader.Close();
  return status;
}

}  // namespace

int cJp2FileFormat::MergeFrames(const char* outFile, const QZ_JP2_MERGE_INPUT* inputs,
                                unsigned int count, const QZ_JP2_MERGE_OPTIONS* options,
                                unsigned int* failedInput) {
  unsigned int none = 0;
  unsigned int* failed = failedInput ? failedInput : &none;
  *failed = count;
  if (!outFile) return QZ_ERR_OPEN_FAILED;
  if (!inputs || count == 0 || count > kMaxInputs) return QZ_ERR_BAD_PARAMETER;
  if (options && options->uStructSize != sizeof(QZ_JP2_MERGE_OPTIONS)) return QZ_ERR_STRUCT_SIZE;
  const bool link = options && (options->uFlags & QZ_JP2_MERGE_LINK);
  if (options && (options->uFlags & ~QZ_JP2_MERGE_LINK)) return QZ_ERR_BAD_PARAMETER;
  const char* base = link && options->pszBaseUrl && *options->pszBaseUrl ? options->pszBaseUrl : nullptr;
  // Created anew, the output would be emptied before the input is read. An output that
  // does not exist yet is none of them.
  struct stat target;
  if (stat(outFile, &target) == 0)
    for (unsigned int k = 0; k < count; ++k) {
      struct stat st;
      if (inputs[k].pszFile && stat(inputs[k].pszFile, &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        *failed = k;
        return QZ_ERR_BAD_PARAMETER;
      }
    }
  ResetBoxes();
  cMerge merge(*this, inputs, count, link, base);
  int status = merge.Scan(outFile, failed);
  if (status != QZ_SUCCESS) return status;
  status = OpenOutput(writer, outFile, nullptr);
  if (status != QZ_SUCCESS) return status;
  status = merge.Write();
  if (status == QZ_SUCCESS) status = writer.Flush();
  writer.Close();
  reader.Close();
  // Every input a frame of the new file, as its description counts them: an input whose
  // headers a JP2 read takes but a layer's description does not would be merged unseen.
  if (status == QZ_SUCCESS) {
    cJp2FileFormat* check = NewEngine(__LINE__, "jp2merge");
    QZ_JP2_FILEINFO info = QZ_JP2_FILEINFO();
    info.uStructSize = sizeof info;
    status = check ? GetFileInfoOf(*check, outFile, &info, nullptr) : int(QZ_ERR_OUT_OF_MEMORY);
    if (status == QZ_SUCCESS && info.uFrameCount != count) status = QZ_ERR_UNSUPPORTED_CONTENT;
    FreeFileInfoArrays(&info);
    if (check) DeleteEngine(check, __LINE__, "jp2merge");
  }
  // A file cut short would pass for a merge of fewer frames.
  if (status != QZ_SUCCESS) std::remove(outFile);
  return status;
}

}  // namespace qz
