// jp2extract.cpp - a new file holding chosen frames of a JP2 or JPX file: its header boxes
// and the codestream boxes those frames use, copied byte for byte; the layers' registrations
// renumbered to the codestreams' new places; a codestream in fragments gathered into a
// codestream box of its own, and a header's cross-referenced boxes written inline, since
// bytes in the source file would be sought at the same offsets of the new one.
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "platform/memory.h"
#include "stream/bytecopy.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint32_t kCopyChunk = 8u << 20;

// Top-level boxes of one kind, in file order.
using cBoxList = cArray<sTopBox, 64>;

// Where the new file goes: the writer's file, or a caller block that grows as bytes come.
struct sSink {
  cWriterEngine* writer = nullptr;
  unsigned char* block = nullptr;
  uint64_t length = 0, capacity = 0;
  // Room for n more bytes of the block: as much as the allocator gives, past 4 GiB too.
  int Reserve(uint64_t n) {
    if (length + n <= capacity) return QZ_SUCCESS;
    if (n > uint64_t(SIZE_MAX) - length) return QZ_ERR_OUT_OF_MEMORY;
    uint64_t grown = capacity ? capacity : 1u << 20;
    while (grown < length + n) grown = grown > uint64_t(SIZE_MAX) / 2 ? length + n : grown * 2;
    void* r = QzK_CallerRealloc(block, size_t(grown), __LINE__, __FILE__);
    if (!r) return QZ_ERR_OUT_OF_MEMORY;
    block = static_cast<unsigned char*>(r);
    capacity = grown;
    return QZ_SUCCESS;
  }
  int Append(const void* bytes, uint32_t n) {
    if (writer) return writer->Append(bytes, n);
    const int status = Reserve(n);
    if (status != QZ_SUCCESS) return status;
    std::memcpy(block + length, bytes, n);
    length += n;
    return QZ_SUCCESS;
  }
  // A large run, written from where it lies.
  int Write(const uint8_t* bytes, uint64_t n) {
    if (writer) return WriteFileBytes(*writer, bytes, n);
    const int status = Reserve(n);
    if (status != QZ_SUCCESS) return status;
    std::memcpy(block + length, bytes, size_t(n));
    length += n;
    return QZ_SUCCESS;
  }
  // Bytes [offset, offset + n) of the source, unchanged: read straight into the block,
  // or copied file to file. All or nothing, as CopyFileBytes.
  int Copy(cReaderEngine& rd, uint64_t offset, uint64_t n) {
    if (writer) return CopyFileBytes(rd, offset, n, *writer);
    if (n == 0) return QZ_SUCCESS;
    const int64_t size = rd.file ? rd.file->Size() : -1;
    if (size < 0 || offset > uint64_t(size) || n > uint64_t(size) - offset) return QZ_ERR_READ_FAILED;
    const int status = Reserve(n);
    if (status != QZ_SUCCESS) return status;
    // Positioned reads take 32-bit counts.
    for (uint64_t done = 0; done < n;) {
      const uint32_t ask = n - done < kCopyChunk ? uint32_t(n - done) : kCopyChunk;
      if (ReadFileAt(*rd.file, offset + done, block + length + done, ask) != ask)
        return QZ_ERR_READ_FAILED;
      done += ask;
    }
    length += n;
    return QZ_SUCCESS;
  }
  int Flush() { return writer ? writer->Flush() : 1; }
  int PutU32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return Append(b, 4);
  }
};

struct sFreeBlock {
  void* p;
  ~sFreeBlock() { QZ_FREE(p); }
};

// The whole box copied from the source.
int CopyBox(cReaderEngine& rd, sSink& wr, const sTopBox& box) {
  return wr.Copy(rd, box.boxOffset, box.End() - box.boxOffset);
}

uint32_t U32At(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Reads the whole box (a header box, at most a copy run) into the reader's buffer and calls
// visit(type, payload start, payload end) for each of its children.
template <class Visit>
int ReadChildren(cReaderEngine& rd, const sTopBox& box, Visit visit) {
  const uint64_t total = box.End() - box.boxOffset;
  if (total > kCopyChunk) return QZ_ERR_INVALID_DATA;
  uint32_t got = 0;
  int status = rd.ReadAt(uint32_t(total), box.boxOffset, &got);
  if (status == QZ_SUCCESS && got != total) status = QZ_ERR_READ_FAILED;
  if (status != QZ_SUCCESS) return status;
  const uint8_t* bytes = rd.buffer->data;
  for (uint64_t at = box.HeaderSize(); at + 8 <= total;) {
    uint64_t length = U32At(bytes + at), header = 8;
    if (length == 1) {
      if (at + 16 > total) break;
      length = uint64_t(U32At(bytes + at + 8)) << 32 | U32At(bytes + at + 12);
      header = 16;
    } else if (length == 0) {
      length = total - at;
    }
    if (length < header || length > total - at) break;
    visit(U32At(bytes + at + 4), at + header, at + length);
    at += length;
  }
  return QZ_SUCCESS;
}

// A registration of its own or through a cross-reference.
bool HoldsRegistration(cReaderEngine& rd, const sTopBox& box) {
  bool found = false;
  ReadChildren(rd, box, [&](uint32_t type, uint64_t from, uint64_t to) {
    const uint8_t* bytes = rd.buffer->data;
    found = found || type == boxtype::kCodestreamRegistration ||
            (type == boxtype::kCrossReference && to - from >= 4 &&
             U32At(bytes + from) == boxtype::kCodestreamRegistration);
  });
  return found;
}

bool HoldsCrossReference(cReaderEngine& rd, const sTopBox& box) {
  bool found = false;
  ReadChildren(rd, box, [&](uint32_t type, uint64_t, uint64_t) {
    found = found || type == boxtype::kCrossReference;
  });
  return found;
}

void Renumber(cCodeStreamHeaderBox&, const uint32_t*, uint32_t) {}
void Renumber(cCompositingLayerHeaderBox& h, const uint32_t* newNumber, uint32_t codestreams) {
  for (uint32_t i = 0; h.creg.pEntries && i < h.creg.uCount; ++i) {
    uint16_t& cdn = h.creg.pEntries[i].CDN;
    if (cdn < codestreams && newNumber[cdn] != UINT32_MAX) cdn = uint16_t(newNumber[cdn]);
  }
}

// A header box whose children come through cross-references, written as reading it gives
// it: the boxes they stand for inline. Their bytes may lie at offsets of the source, which
// the new file does not keep, or in files named relative to the source, which the new
// file, put elsewhere or held in memory, may not reach. With newNumber, a registration's
// codestream numbers are replaced by their new ones.
template <class Header>
int WriteResolved(cReaderEngine& rd, const cDataReferenceBox& dtbl, sSink& wr, const sTopBox& box,
                  const uint32_t* newNumber, uint32_t codestreams) {
  uint32_t got = 0;
  int status = rd.ReadAt(uint32_t(box.payload), box.dataOffset, &got);
  Header header;
  if (status == QZ_SUCCESS) status = header.Read(rd, got, &dtbl, &ResolveCrossReference);
  if (status == QZ_SUCCESS && newNumber) Renumber(header, newNumber, codestreams);
  cWriterEngine out;
  if (status == QZ_SUCCESS) status = out.target->Allocate(got + 4096);
  if (status == QZ_SUCCESS) status = header.Write(out);
  if (status == QZ_SUCCESS) status = wr.Append(out.target->data, out.target->length);
  return status == QZ_SUCCESS ? wr.Flush() : status;
}

// A layer header box copied with the codestream numbers of its registration replaced by
// their new ones.
int CopyRenumbered(cReaderEngine& rd, sSink& wr, const sTopBox& box,
                   const uint32_t* newNumber, uint32_t codestreams) {
  int status = ReadChildren(rd, box, [&](uint32_t type, uint64_t from, uint64_t to) {
    if (type != boxtype::kCodestreamRegistration) return;
    uint8_t* bytes = rd.buffer->data;
    for (uint64_t e = from + 4; e + 6 <= to; e += 6) {
      const uint32_t cdn = uint32_t(bytes[e]) << 8 | bytes[e + 1];
      // A number the file lacks stays as it is: the layer cannot be built either way.
      if (cdn >= codestreams || newNumber[cdn] == UINT32_MAX) continue;
      bytes[e] = uint8_t(newNumber[cdn] >> 8);
      bytes[e + 1] = uint8_t(newNumber[cdn]);
    }
  });
  if (status == QZ_SUCCESS) status = wr.Append(rd.buffer->data, uint32_t(box.End() - box.boxOffset));
  return status == QZ_SUCCESS ? wr.Flush() : status;
}

// A fragmented codestream gathered into a codestream box; `table` is the working table.
int WriteAssembled(cReaderEngine& rd, const cDataReferenceBox& dtbl, cFragmentTableBox& table,
                   sSink& wr, const sTopBox& box) {
  if (box.payload > kCopyChunk) return QZ_ERR_INVALID_DATA;
  uint32_t got = 0;
  int status = rd.ReadAt(uint32_t(box.payload), box.dataOffset, &got);
  if (status == QZ_SUCCESS && got != box.payload) status = QZ_ERR_READ_FAILED;
  if (status == QZ_SUCCESS) status = table.Read(rd, got);
  uint8_t* block = nullptr;
  uint64_t length = 0;
  if (status == QZ_SUCCESS) status = AssembleFragments(table.flst, &dtbl, rd, &block, &length);
  sFreeBlock freeBlock{block};
  if (status != QZ_SUCCESS) return status;
  // A codestream that a 32-bit length cannot hold gets XLBox.
  if (length > 0xFFFFFFFFull - 8) {
    const uint64_t total = length + 16;
    status = wr.PutU32(1);
    if (status == QZ_SUCCESS) status = wr.PutU32(boxtype::kCodestream);
    if (status == QZ_SUCCESS) status = wr.PutU32(uint32_t(total >> 32));
    if (status == QZ_SUCCESS) status = wr.PutU32(uint32_t(total));
  } else {
    status = wr.PutU32(uint32_t(length + 8));
    if (status == QZ_SUCCESS) status = wr.PutU32(boxtype::kCodestream);
  }
  return status == QZ_SUCCESS ? wr.Write(block, length) : status;
}

int WriteHead(sSink& wr, uint32_t brand) {
  int status = wr.Append(kSignature, sizeof kSignature);
  const uint32_t ftyp[5] = {20, boxtype::kFileType, brand, 0, brand};
  for (uint32_t v : ftyp)
    if (status == QZ_SUCCESS) status = wr.PutU32(v);
  return status == QZ_SUCCESS ? wr.Flush() : status;
}

// Where the boxes the new file needs lie in the source.
struct sSourceBoxes {
  cBoxList jpch, jplh, codestreams;
  sTopBox jp2h, rreq, dtbl;
  bool haveJp2h = false, haveRreq = false, haveDtbl = false;
};

// One extraction in progress: the file information, the codestreams the frames use with
// their new numbers, where the boxes lie, and the data references and working table that
// fragments and cross-references resolve through.
class cExtraction {
 public:
  cExtraction(cJp2FileFormat& e, sSink& sink) : rd_(e.reader), sink_(sink) {
    info_.uStructSize = sizeof info_;
  }
  ~cExtraction() {
    FreeFileInfoArrays(&info_);
    QZ_FREE(marks_);
    QZ_FREE(newNumber_);
  }
  cExtraction(const cExtraction&) = delete;
  cExtraction& operator=(const cExtraction&) = delete;

  // The file information of `file`, and the codestreams the frames use numbered in order.
  int Choose(cJp2FileFormat& e, const char* file, const unsigned* frames, unsigned count);
  // One walk over the source (open, past ftyp) finds where the boxes lie and reads the
  // first data reference box.
  int Locate();
  bool Jpx() const { return jpx_; }
  // The new file: a JP2 file holds its header and first codestream.
  int WriteJp2();
  int WriteJpx(const unsigned* frames, unsigned count);

 private:
  // A header box, copied as it stands unless cross-references bring its children; a layer
  // header's registration renumbered with `renumber`.
  int CopyHeader(const sTopBox& box, bool renumber);
  int WriteLayerHeaders(const unsigned* frames, unsigned count);
  int WriteCodestreams();

  cReaderEngine& rd_;
  sSink& sink_;
  QZ_JP2_FILEINFO info_{};
  bool jpx_ = false;
  uint8_t* marks_ = nullptr;
  uint32_t* newNumber_ = nullptr;
  uint32_t codestreams_ = 0;
  sSourceBoxes at_;
  cDataReferenceBox dtbl_;
  cFragmentTableBox ftbl_;
};

int cExtraction::Choose(cJp2FileFormat& e, const char* file, const unsigned* frames,
                        unsigned count) {
  int status = GetFileInfoOf(e, file, &info_, nullptr);
  if (status != QZ_SUCCESS) return status;
  jpx_ = info_.uFormat == JP2_FORMAT_JPX;
  if (!jpx_ && info_.uFormat != JP2_FORMAT_JP2) return QZ_ERR_UNSUPPORTED_CONTENT;
  status = MarkFramesOf(info_, frames, count, &marks_);
  if (status != QZ_SUCCESS) return status;
  const uint32_t C = codestreams_ = info_.Codestreams.uCount;
  newNumber_ = static_cast<uint32_t*>(QZ_ALLOC(C ? C : 1, sizeof(uint32_t)));
  if (!newNumber_) return QZ_ERR_OUT_OF_MEMORY;
  for (uint32_t c = 0, next = 0; c < C; ++c) newNumber_[c] = marks_[c] ? next++ : UINT32_MAX;
  return QZ_SUCCESS;
}

int cExtraction::Locate() {
  cTopLevelWalk walk(rd_);
  sTopBox box;
  int status = QZ_SUCCESS;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    switch (box.tbox) {
      case boxtype::kJP2Header:
        if (!at_.haveJp2h) at_.jp2h = box;
        at_.haveJp2h = true;
        break;
      case boxtype::kReaderRequirements:
        at_.rreq = box;  // each one replaces the one before
        at_.haveRreq = true;
        break;
      case boxtype::kDataReference:
        if (!at_.haveDtbl && jpx_) {
          uint32_t held = 0;
          status = walk.ReadPayload(box, &held);
          if (status == QZ_SUCCESS) status = dtbl_.Read(rd_, held);
          at_.dtbl = box;
          at_.haveDtbl = true;
        }
        break;
      case boxtype::kCodestreamHeader: status = at_.jpch.Append(box); break;
      case boxtype::kCompositingLayerHeader: status = at_.jplh.Append(box); break;
      case boxtype::kCodestream:
      case boxtype::kFragmentTable:
        if (jpx_ || at_.codestreams.Count() == 0) status = at_.codestreams.Append(box);
        break;
      default: break;
    }
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  if (status != QZ_SUCCESS) return status;
  return at_.codestreams.Count() < codestreams_ ? QZ_ERR_INVALID_DATA : QZ_SUCCESS;
}

int cExtraction::WriteJp2() {
  int status = WriteHead(sink_, kBrandJp2);
  if (status == QZ_SUCCESS && at_.haveJp2h) status = CopyBox(rd_, sink_, at_.jp2h);
  return status == QZ_SUCCESS ? CopyBox(rd_, sink_, at_.codestreams[0]) : status;
}

int cExtraction::WriteJpx(const unsigned* frames, unsigned count) {
  int status = WriteHead(sink_, kBrandJpx);
  if (status == QZ_SUCCESS && at_.haveRreq) status = CopyBox(rd_, sink_, at_.rreq);
  if (status == QZ_SUCCESS && at_.haveJp2h) status = CopyBox(rd_, sink_, at_.jp2h);
  for (uint32_t c = 0; status == QZ_SUCCESS && c < codestreams_ && c < at_.jpch.Count(); ++c)
    if (marks_[c]) status = CopyHeader(at_.jpch[c], false);
  if (status == QZ_SUCCESS) status = WriteLayerHeaders(frames, count);
  if (status == QZ_SUCCESS && at_.haveDtbl) status = CopyBox(rd_, sink_, at_.dtbl);
  return status == QZ_SUCCESS ? WriteCodestreams() : status;
}

int cExtraction::CopyHeader(const sTopBox& b, bool renumber) {
  const uint32_t C = codestreams_;
  if (HoldsCrossReference(rd_, b))
    return b.tbox == boxtype::kCodestreamHeader
               ? WriteResolved<cCodeStreamHeaderBox>(rd_, dtbl_, sink_, b, nullptr, C)
               : WriteResolved<cCompositingLayerHeaderBox>(rd_, dtbl_, sink_, b,
                                                           renumber ? newNumber_ : nullptr, C);
  return renumber ? CopyRenumbered(rd_, sink_, b, newNumber_, C) : CopyBox(rd_, sink_, b);
}

// Registered layers name their codestreams and come in the order asked for; the others
// pair with codestreams by place, so they keep the codestreams' ascending order. The file
// information has checked that the layer headers agree on it.
int cExtraction::WriteLayerHeaders(const unsigned* frames, unsigned count) {
  const cBoxList& jplh = at_.jplh;
  const uint32_t n = jplh.Count();
  int status = QZ_SUCCESS;
  if (n > 0 && HoldsRegistration(rd_, jplh[0])) {
    for (uint32_t i = 0; status == QZ_SUCCESS && i < count; ++i)
      if (frames[i] < n) status = CopyHeader(jplh[frames[i]], true);
  } else {
    for (uint32_t f = 0; status == QZ_SUCCESS && f < n && f < codestreams_; ++f)
      if (marks_[f]) status = CopyHeader(jplh[f], false);
  }
  return status;
}

int cExtraction::WriteCodestreams() {
  int status = QZ_SUCCESS;
  for (uint32_t c = 0; status == QZ_SUCCESS && c < codestreams_; ++c) {
    if (!marks_[c]) continue;
    const sTopBox& cs = at_.codestreams[c];
    status = cs.tbox == boxtype::kFragmentTable ? WriteAssembled(rd_, dtbl_, ftbl_, sink_, cs)
                                                : CopyBox(rd_, sink_, cs);
  }
  return status;
}

// The extraction: everything is checked and the source walked before the output is
// opened (outFile), or, with outFile null, the new file is gathered in memory.
int ExtractFramesInto(cJp2FileFormat& e, const char* file, const char* outFile,
                      unsigned int* frames, unsigned int frameCount, sSink& sink) {
  if (!frames || frameCount == 0) return QZ_ERR_BAD_PARAMETER;
  if (!file) return QZ_ERR_OPEN_FAILED;
  // Created anew, the output would be emptied before the source is read.
  if (outFile && SameFile(file, outFile)) return QZ_ERR_BAD_PARAMETER;
  cExtraction extraction(e, sink);
  int status = extraction.Choose(e, file, frames, frameCount);
  if (status != QZ_SUCCESS) return status;

  status = OpenAndIdentify(e, file);
  if (status != QZ_SUCCESS) return status;
  struct sClose {
    cJp2FileFormat& e;
    ~sClose() {
      e.writer.Close();
      e.reader.Close();
    }
  } closer{e};
  status = extraction.Locate();
  if (status != QZ_SUCCESS) return status;
  if (outFile) {
    status = OpenOutput(e.writer, outFile, nullptr);
    if (status != QZ_SUCCESS) return status;
    sink.writer = &e.writer;
  }
  return extraction.Jpx() ? extraction.WriteJpx(frames, frameCount) : extraction.WriteJp2();
}

}  // namespace

int cJp2FileFormat::ExtractFrames(const char* file, const char* outFile, unsigned int* frames,
                                  unsigned int frameCount) {
  if (!outFile) return QZ_ERR_OPEN_FAILED;
  sSink sink;
  return ExtractFramesInto(*this, file, outFile, frames, frameCount, sink);
}

int cJp2FileFormat::ExtractFramesBuffer(const char* file, unsigned char** outBuffer,
                                        unsigned long* outSize, unsigned int* frames,
                                        unsigned int frameCount) {
  if (!outBuffer || !outSize) return QZ_ERR_NULL_POINTER;
  *outBuffer = nullptr;
  *outSize = 0;
  sSink sink;
  int status = ExtractFramesInto(*this, file, nullptr, frames, frameCount, sink);
  // An incomplete file is not handed over.
  if (status != QZ_SUCCESS) {
    if (sink.block) QzK_CallerFree(sink.block, __LINE__, __FILE__);
    return status;
  }
  *outBuffer = sink.block;
  *outSize = (unsigned long)sink.length;
  return QZ_SUCCESS;
}

int cJp2FileFormat::ExtractFramesBufferMemory(const unsigned char* buffer, unsigned long size,
                                              unsigned char** outBuffer, unsigned long* outSize,
                                              unsigned int* frames, unsigned int frameCount) {
  if (!outBuffer || !outSize) return QZ_ERR_NULL_POINTER;
  *outBuffer = nullptr;
  *outSize = 0;
  return RunOnMemoryInput(buffer, size, [&] {
    return ExtractFramesBuffer(kRedirectedFileName, outBuffer, outSize, frames, frameCount);
  });
}

}  // namespace qz
