// jp2save.cpp - the JP2 engine's save steps: header boxes from a bitmap, the head boxes,
// the codestream box streamed to the file as it is encoded, the trailing user boxes; and
// the search for an open-ended box before an append.
#include <cstring>

#include "box/boxkinds.h"
#include "jp2/jp2format.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

constexpr uint8_t kSignaturePayload[4] = {0x0D, 0x0A, 0x87, 0x0A};
constexpr uint32_t kBrandJP2 = FourCC("jp2 ");
constexpr uint32_t kMaxBuffer = 0xFFFFFFFFu;

// No palette (the indices are grey levels) or one whose entries are all grey.
bool IsGreyPalette(const BITMAPHANDLE* bitmap) {
  if (!bitmap->pPalette) return true;
  const int32_t bits = bitmap->BitsPerPixel;
  const int32_t entries = bitmap->nColors > 0 && bitmap->nColors < (1 << bits) ? bitmap->nColors
                                                                             : (1 << bits);
  for (int32_t k = 0; k < entries; ++k) {
    const RGBQUAD& q = bitmap->pPalette[k];
    if (q.rgbRed != q.rgbGreen || q.rgbGreen != q.rgbBlue) return false;
  }
  return true;
}

}  // namespace

bool cJp2Format::IsGreyLevels(const BITMAPHANDLE* bitmap) {
  if (bitmap->BitsPerPixel != 8) return false;
  if (!bitmap->pPalette) return true;
  return bitmap->nColors >= 256 && QzK_IsGreyPalette(bitmap->pPalette, 256) == 1;
}

bool cJp2Format::SavesIndices(const BITMAPHANDLE* bitmap) {
  if (bitmap->BitsPerPixel > 8 || IsGreyLevels(bitmap)) return false;
  // Signed grey samples cannot index a palette (decoders clamp negative indices): they
  // are written as a plain signed grey component.
  return !(IsGreyPalette(bitmap) && (bitmap->Flags & QZK_BMF_SIGNED) != 0);
}

int cJp2Format::SaveBitmap(sSaveJob& job, const char* file, BITMAPHANDLE* bitmap,
                           int bitsPerPixel) {
  int status = OpenOutput(job.writer, file, bitmap);
  if (status != QZ_SUCCESS) return status;
  status = BuildHeaderBoxes(bitmap);
  if (status == QZ_SUCCESS) status = WriteHeadBoxes(job);
  if (status == QZ_SUCCESS) status = WriteCodestreamBox(job, bitmap, bitsPerPixel);
  if (status == QZ_SUCCESS) status = WriteTrailingBoxes(job);
  job.writer.Close();
  return status;
}

int cJp2Format::BuildHeaderBoxes(const BITMAPHANDLE* bitmap) {
  cResolutionBox& res = header.res;
  if (!res.bPresent) {
    // A resolution box codes both directions, and a zero one is not a valid value: a
    // bitmap that lacks either gets no box (which would also pin the zeros for later
    // saves through the handle).
    if (bitmap->XResolution > 0 && bitmap->YResolution > 0) {
      if (res.uCaptureHorizontal == 0) res.uCaptureHorizontal = uint32_t(bitmap->XResolution);
      if (res.uCaptureVertical == 0) res.uCaptureVertical = uint32_t(bitmap->YResolution);
      res.uDisplayHorizontal = 0;
      res.uDisplayVertical = 0;
      res.bPresent = 1;
    }
  }

  const uint32_t bpp = uint32_t(bitmap->BitsPerPixel);
  // The signed flag describes grey samples only; colour channels are coded unsigned.
  const bool grey = bpp == 12 || bpp == 16 || (bpp <= 8 && IsGreyPalette(bitmap));
  const bool signedGrey = grey && (bitmap->Flags & QZK_BMF_SIGNED) != 0;
  int status = header.ihdr.Build(uint32_t(bitmap->Width), uint32_t(bitmap->Height), bpp,
                                 signedGrey);
  if (status == QZ_SUCCESS) status = header.colr.Build(bpp);
  if (status != QZ_SUCCESS) return status;
  // The palette maps indices to red, green and blue: unless it is grey, what it gives is an
  // sRGB image, and calling that greyscale would make decoders render it as one.
  if (bpp <= 8 && !IsGreyPalette(bitmap))
    header.colr.EnumCS = cColourSpecificationBox::kEnumSRGB;

  // Boxes that describe the codestream's components are rebuilt for this bitmap or
  // dropped: left from an earlier read or save they would misdescribe the new image.
  header.bpcc.Reset();
  // Grey levels are one grey component, which every reader shows as grey; only a real
  // palette is written as indices through pclr and cmap.
  if (SavesIndices(bitmap)) {
    status = BuildPaletteBoxes(bitmap);
  } else {
    header.pclr.Reset();
    header.cmap.Reset();
  }
  if (bpp == 32 || bpp == 64)
    status = header.cdef.Build(4, true);
  else
    header.cdef.Reset();
  return status;
}

int BuildPaletteBoxes(const RGBQUAD* palette, uint32_t held, uint32_t entries, cPaletteBox& pclr,
                      cComponentMappingBox& cmap) {
  pclr.Reset();
  cmap.Reset();
  cmap.pEntries = static_cast<cComponentMappingBox::sEntry*>(
      QZ_ALLOC(3, sizeof(cComponentMappingBox::sEntry)));
  if (!cmap.pEntries) return QZ_ERR_OUT_OF_MEMORY;
  for (uint8_t c = 0; c < 3; ++c) cmap.pEntries[c] = {0, 1, c};
  cmap.uCount = 3;
  cmap.bPresent = 1;

  pclr.pEntries = static_cast<uint8_t*>(QZ_ALLOC(entries, 3));
  if (!pclr.pEntries) {
    pclr.Reset();
    cmap.Reset();
    return QZ_ERR_OUT_OF_MEMORY;
  }
  pclr.uEntriesLength = entries * 3;
  for (uint32_t k = 0; k < entries; ++k) {
    uint8_t* e = pclr.pEntries + size_t(k) * 3;
    if (!palette) {
      e[0] = e[1] = e[2] = uint8_t(k * 255 / (entries - 1));
    } else if (k < held) {
      e[0] = palette[k].rgbRed;
      e[1] = palette[k].rgbGreen;
      e[2] = palette[k].rgbBlue;
    }
  }
  pclr.NE = uint16_t(entries);
  pclr.NPC = 3;
  pclr.uColumns = 3;
  pclr.B[0] = pclr.B[1] = pclr.B[2] = 7;
  pclr.bPresent = 1;
  return QZ_SUCCESS;
}

int cJp2Format::BuildPaletteBoxes(const BITMAPHANDLE* bitmap) {
  const uint32_t bits = bitmap->BitsPerPixel > 0 && bitmap->BitsPerPixel <= 8
                            ? uint32_t(bitmap->BitsPerPixel) : 8;
  const uint32_t entries = 1u << bits;
  // A colour count of 0, or one beyond the depth, means the whole palette.
  const uint32_t counted = bitmap->nColors > 0 && uint32_t(bitmap->nColors) < entries
                               ? uint32_t(bitmap->nColors)
                               : entries;
  const uint32_t held = bitmap->pPalette ? counted : 0;
  return qz::BuildPaletteBoxes(bitmap->pPalette, held, entries, header.pclr, header.cmap);
}

int cJp2Format::WriteHeadBoxes(sSaveJob& job) {
  cWriterEngine& writer = job.writer;
  WriteBox(writer, boxtype::kSignature,
           [](cWriterEngine& w) { return w.Append(kSignaturePayload, sizeof kSignaturePayload); });
  cFileTypeBox ftyp;
  int status = ftyp.Build(kBrandJP2, 0, &kBrandJP2, 1);
  if (status != QZ_SUCCESS) return status;
  ftyp.Write(writer);
  header.Write(writer);
  return writer.Flush();
}

namespace {

thread_local StreamEncoderFn t_streamEncoder = nullptr;

// A jp2c box whose codestream goes to the writer's file as the encoder produces it.
struct sStreamedBox {
  cWriterEngine& writer;
  uint32_t headerAt;     // of the box header in the writer's buffer
  uint32_t headerSize;   // 8, or 16 with XLBox
  int64_t startAt = -1;  // the file's end before the held bytes went out
  int64_t boxAt = -1;    // of the box header in the file, once it is there
  uint64_t pos = 0;      // the encoder's position in the codestream

  // The held bytes, the box header last among them, go out first.
  int Start() {
    if (boxAt >= 0) return QZ_SUCCESS;
    const int64_t here = writer.targetFile->Tell();
    if (here < 0) return QZ_ERR_WRITE_FAILED;
    startAt = here;
    int status = writer.Flush();
    if (status != QZ_SUCCESS) return status;
    boxAt = here + headerAt;
    return QZ_SUCCESS;
  }
  // The most codestream bytes the header can give a length to.
  uint64_t Room() const { return headerSize == 16 ? (uint64_t(INT64_MAX) >> 1) : kMaxBuffer - 8; }
};

int StreamWrite(const uint8_t* bytes, uint64_t count, void* user) {
  auto& box = *static_cast<sStreamedBox*>(user);
  int status = box.Start();
  if (status != QZ_SUCCESS) return status;
  if (count > box.Room() || box.pos > box.Room() - count) return QZF_ERR_NO_ROOM;
  cFile& file = *box.writer.targetFile;
  while (count > 0) {
    const uint32_t n = count > 0x40000000u ? 0x40000000u : uint32_t(count);
    const uint32_t w = file.Write(bytes, n);
    if (w == 0 || w > n) return QZ_ERR_WRITE_FAILED;
    bytes += w;
    count -= w;
    box.pos += w;
  }
  return QZ_SUCCESS;
}

int StreamSeek(uint64_t offset, void* user) {
  auto& box = *static_cast<sStreamedBox*>(user);
  int status = box.Start();
  if (status != QZ_SUCCESS) return status;
  if (offset > box.Room()) return QZF_ERR_NO_ROOM;
  const int64_t at = box.boxAt + box.headerSize + int64_t(offset);
  if (box.writer.targetFile->Seek(at, QZK_SEEK_SET) != at) return QZ_ERR_WRITE_FAILED;
  box.pos = offset;
  return QZ_SUCCESS;
}

void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// The encode straight into the writer's buffer, grown and tried again while too small.
int EncodeIntoBuffer(cBuffer& sink, BITMAPHANDLE* bitmap, int bitsPerPixel, int quality,
                     uint32_t flags, QZ_SAVECALLBACK callback, void* user,
                     SAVEFILEOPTION* options) {
  uint64_t written = 0;
  int status;
  for (;;) {
    const uint64_t room = uint64_t(sink.capacity) - sink.length;
    status = QzF_SaveMemory(sink.data + sink.length, room, &written, bitmap, QZF_FORMAT_J2K,
                            bitsPerPixel, quality, flags, callback, nullptr, user, options);
    if (status != QZF_ERR_NO_ROOM) break;
    // Too little room: grow the buffer to what the encoder needs and encode again.
    uint64_t want = written > room ? uint64_t(sink.length) + written
                                   : uint64_t(sink.capacity) * 2 + 0x1000000;
    if (want > kMaxBuffer || sink.capacity == kMaxBuffer) return status;
    status = sink.Grow(uint32_t(want));
    if (status != QZ_SUCCESS) return status;
  }
  if (status != QZ_SUCCESS) return status;
  if (written > uint64_t(sink.capacity) - sink.length) return QZF_ERR_NO_ROOM;
  sink.length += uint32_t(written);
  sink.position = sink.length;
  return QZ_SUCCESS;
}

}  // namespace

bool CodestreamMayPass4GiB(const BITMAPHANDLE& bitmap) {
  const uint64_t w = bitmap.Width > 0 ? uint64_t(bitmap.Width) : 0;
  const uint64_t h = bitmap.Height > 0 ? uint64_t(bitmap.Height) : 0;
  const uint64_t bits = bitmap.BitsPerPixel > 0 ? uint64_t(bitmap.BitsPerPixel) : 0;
  // Twice the samples' bytes and room for the headers bounds what either coding gives.
  const uint64_t samples = w * h * bits / 8;
  return samples >= (kMaxBuffer - (32u << 20)) / 2;
}

StreamEncoderFn SetStreamEncoder(StreamEncoderFn encoder) {
  const StreamEncoderFn old = t_streamEncoder ? t_streamEncoder : &QzF_SaveStream;
  t_streamEncoder = encoder;
  return old;
}

int WriteEncodedCodestreamBox(const sSaveJob& job, BITMAPHANDLE* bitmap,
                              const sCodestreamCoding& coding) {
  cWriterEngine& writer = job.writer;
  const int bitsPerPixel = coding.bitsPerPixel, quality = coding.quality;
  const uint32_t flags = coding.flags;
  const QZ_SAVECALLBACK callback = coding.showRows ? job.callback : nullptr;
  void* const user = coding.showRows ? job.user : nullptr;
  SAVEFILEOPTION options;
  if (job.options) {
    std::memcpy(&options, job.options, sizeof options);
  } else {
    int status = QzF_GetDefaultSaveOptions(&options, sizeof options);
    if (status != QZ_SUCCESS) return status;
  }
  if (coding.keepIndices)
    options.Flags |= QZK_SAVEOPT_KEEP_INDICES;
  else
    options.Flags &= ~QZK_SAVEOPT_KEEP_INDICES;

  cWriterEngine box(writer, 0);
  box.BeginBox(boxtype::kCodestream);
  cBuffer& sink = *writer.target;
  if (sink.status != QZ_SUCCESS) return sink.status;
  // An output that cannot seek (a pipe) cannot take the length afterwards.
  if (!coding.streamed || !writer.targetFile || !OutputSeeks(writer.targetFile->descriptor)) {
    int status = EncodeIntoBuffer(sink, bitmap, bitsPerPixel, quality, flags, callback, user,
                                  &options);
    return status == QZ_SUCCESS ? box.EndBox() : status;
  }

  // The length is known only at the end: a codestream that may pass 4 GiB gets the
  // extended header from the start, since 8 more bytes cannot be put in afterwards.
  const bool extended = CodestreamMayPass4GiB(*bitmap);
  if (extended) {
    static constexpr uint8_t kOne[4] = {0, 0, 0, 1};
    const uint8_t none[8] = {};
    sink.Overwrite(box.boxStart, kOne);
    sink.Append(none, sizeof none);
    if (sink.status != QZ_SUCCESS) return sink.status;
  }
  sStreamedBox streamedBox{writer, box.boxStart, extended ? 16u : 8u};
  const QZF_OUTPUT output{StreamWrite, StreamSeek, &streamedBox};
  uint64_t written = 0;
  const StreamEncoderFn encode = t_streamEncoder ? t_streamEncoder : &QzF_SaveStream;
  int status = encode(&output, &written, bitmap, QZF_FORMAT_J2K, bitsPerPixel, quality, flags,
                      callback, nullptr, user, &options);
  if (status == QZ_SUCCESS && streamedBox.boxAt < 0) {
    // An empty codestream: the box is still held whole.
    if (!extended) return box.EndBox();
    uint8_t length[8];
    PutBe(length, 16, 8);
    box.boxClosed = 1;
    sink.Overwrite(box.boxStart + 8, length);
    return sink.Overwrite(box.boxStart + 12, length + 4);
  }
  if (status == QZ_SUCCESS && written > streamedBox.Room()) status = QZF_ERR_NO_ROOM;
  if (status == QZ_SUCCESS) {
    // LBox, or with the extended header XLBox after LBox 1.
    uint8_t length[8];
    const uint32_t size = extended ? 8 : 4;
    PutBe(length, written + streamedBox.headerSize, int(size));
    const int64_t at = streamedBox.boxAt + (extended ? 8 : 0);
    cFile& file = *writer.targetFile;
    const int64_t end = streamedBox.boxAt + streamedBox.headerSize + int64_t(written);
    if (file.Seek(at, QZK_SEEK_SET) != at || file.Write(length, size) != size ||
        file.Seek(end, QZK_SEEK_SET) != end)
      status = QZ_ERR_WRITE_FAILED;
  }
  if (status != QZ_SUCCESS) {
    // The file is left as an encode into the buffer would leave it: without what went out.
    if (streamedBox.startAt >= 0)
      CutOutput(writer.targetFile->descriptor, uint64_t(streamedBox.startAt));
    return status;
  }
  box.boxClosed = 1;
  return QZ_SUCCESS;
}

int cJp2Format::WriteCodestreamBox(sSaveJob& job, BITMAPHANDLE* bitmap, int bitsPerPixel) {
  // Palette indices cannot be coded lossily: a changed index is another colour.
  const int codedQuality = bitsPerPixel <= 8 && header.pclr.bPresent ? 0 : job.quality;
  int status = WriteEncodedCodestreamBox(
      job, bitmap, {bitsPerPixel, codedQuality, QZF_SAVE_PLAIN, true, true, true});
  return status == QZ_SUCCESS ? job.writer.Flush() : status;
}

int cJp2Format::WriteTrailingBoxes(sSaveJob& job) {
  // Each box flushed as it is written; a box's own refusal does not stop the others.
  static constexpr uint32_t kOrder[] = {boxtype::kIntellectualProperty, boxtype::kXML,
                                        boxtype::kUUID, boxtype::kUUIDInfo};
  const sUserBoxes boxes = userBoxes.Lend(header.res);
  for (uint32_t type : kOrder) {
    const int status = FindBoxKind(type)->user->write(boxes, [](cBox& box, void* writer) {
      cWriterEngine& w = *static_cast<cWriterEngine*>(writer);
      box.Write(w);
      return w.Flush();
    }, &job.writer);
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

int cJp2Format::FindOpenEndedBox(cReaderEngine& reader, uint64_t* offset, uint32_t* lbox) {
  *offset = 0;
  *lbox = 0;
  if (!reader.file) return QZ_ERR_READ_FAILED;
  cFile& file = *reader.file;
  const int64_t end = file.Size();
  if (end < 0) return QZ_ERR_READ_FAILED;
  for (;;) {
    const int64_t at = file.Tell();
    if (at < 0 || at >= end) return QZ_SUCCESS;
    uint32_t l = 0, t = 0, payload = 0;
    uint64_t xl = 0;
    // Bytes that cannot say where they end (a cut header, a length too small for its own
    // header) are read as running to the end of the file: appended boxes would vanish in
    // them, so the file is refused as damaged.
    if (reader.ReadBoxHeaderFromSource(&l, &t, &xl, &payload) != QZ_SUCCESS)
      return QZ_ERR_READ_FAILED;
    if ((l >= 2 && l < 8) || (l == 1 && xl < 16)) return QZ_ERR_READ_FAILED;
    if (l == 0) {
      const uint64_t length = uint64_t(end - at);
      // A longer box would need the extended header, which cannot be patched in place.
      if (length > 0xFFFFFFFFu) return QZ_ERR_NOT_SUPPORTED;
      *offset = uint64_t(at);
      *lbox = uint32_t(length);
      return QZ_SUCCESS;
    }
    // The true payload of an extended-length box, not its 32-bit reduction.
    const uint64_t skip = l == 1 ? (xl >= 16 ? xl - 16 : 0) : payload;
    const int64_t next = file.Tell();
    if (next < 0) return QZ_SUCCESS;
    // A box that claims more than the file holds would take the appended boxes in.
    if (skip > uint64_t(end - next)) return QZ_ERR_READ_FAILED;
    if (file.Seek(next + int64_t(skip), QZK_SEEK_SET) < 0) return QZ_SUCCESS;
  }
}

}  // namespace qz
