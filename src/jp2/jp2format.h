// jp2format.h - cJp2Format, the JP2 engine of a handle: header and user boxes of JP2
// files, decoding, saving and box extraction.
#ifndef QZJP2_JP2_JP2FORMAT_H
#define QZJP2_JP2_JP2FORMAT_H

#include <cstdint>

#include "box/filetype.h"
#include "box/jp2header.h"
#include "box/userboxes.h"
#include "pixel/bitmapproc.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/decoderequest.h"
#include "stream/stream.h"

namespace qz {

// One save or append in progress: the writer its boxes go to and how its codestreams are
// coded. The entry point makes it and hands it to every step; the engines keep none of it.
struct sSaveJob {
  cWriterEngine& writer;
  int quality = 0;  // 0: lossless
  SAVEFILEOPTION* options = nullptr;  // the caller's, only read
  QZ_SAVECALLBACK callback = nullptr;
  void* user = nullptr;
  // An append keeps every box in the writer's buffer until all are built, so that a
  // failure part-way leaves the file as it was; codestreams still go out as they are
  // encoded where the append can cut the file back on failure.
  bool holdFlushes = false;
  // Found while a JPX header is built: its jp2h describes codestream 0 completely, so
  // ftyp lists "jp2 " as well.
  bool firstReadableAsJp2 = false;
};

// A read of a JP2 file in progress.
struct sJp2Read {
  sDecodeRequest request;
  // The image goes back as decoded (no row callback, no change of depth): the decoder may
  // place its colours in the caller's order at once.
  bool placeInOrder = false;
};

class cJp2Format {
 public:
  cJp2Format();
  virtual ~cJp2Format();
  cJp2Format(const cJp2Format&) = delete;
  cJp2Format& operator=(const cJp2Format&) = delete;

  // Turns a decoded codestream into the bitmap the header boxes describe.
  cJp2BitmapProcessing bitmapProcessing;
  // What the last file read held, or what was set for the next save.
  cJP2HeaderBox header;
  cJp2UserBoxes userBoxes;

  // Drops the header box and the user boxes.
  void Reset();

  // ---- reading (jp2read.cpp, jp2info.cpp); the reader stands right after ftyp ----
  // The JP2 side of the file information: the box tables, the header box, the frame.
  int FillJp2FileInfo(cReaderEngine& reader, QZ_JP2_FILEINFO* info);
  // The kForm* flags of what the read of the last description's frame builds.
  uint8_t describedForm = 0;
  // Decodes the file into bitmap: every header and user box is read, the codestream the
  // request names is decoded in place and converted through the header boxes. The bitmap
  // record is taken as empty; QZ_ERR_NO_IMAGE when the file holds no such codestream. On
  // failure nothing decoded is left allocated in it. The request's depth and colour order
  // are the caller's to apply.
  int DecodeJp2(cReaderEngine& reader, const sJp2Read& read, BITMAPHANDLE* bitmap);
  // As DecodeJp2 for the first codestream, its rows delivered nowhere: the boxes are not
  // reset and only jp2h and jp2c are read; the codestream must be held in full by the file.
  int DecodeJp2Codestream(cReaderEngine& reader, BITMAPHANDLE* bitmap,
                          LOADFILEOPTION* loadOptions, FILEINFO* fileInfo);
  // Box `index` of a user-box kind (2 IPR, 3 XML, 4 UUID, 5 UUID info), found through the
  // file information, read alone and handed back as a new record array of one record.
  int ReadJp2Box(cReaderEngine& reader, const QZ_JP2_FILEINFO& info, void** records, int type,
                 unsigned index);

  // ---- saving one bitmap (jp2save.cpp); each step answers QZ_SUCCESS or a status ----
  // The whole save of a checked bitmap, coded at bitsPerPixel: opens the output in the
  // job's writer, writes every box, closes the output.
  int SaveBitmap(sSaveJob& job, const char* file, BITMAPHANDLE* bitmap, int bitsPerPixel);
  // Header boxes from the bitmap.
  int BuildHeaderBoxes(const BITMAPHANDLE* bitmap);
  // pclr and cmap of an 8-bit bitmap (a grey ramp when it has no palette).
  int BuildPaletteBoxes(const BITMAPHANDLE* bitmap);
  // An 8-bit bitmap without a palette, or whose palette is the 256-level grey ramp: its
  // samples are grey levels, saved as one greyscale component.
  static bool IsGreyLevels(const BITMAPHANDLE* bitmap);
  // Whether a save of this bitmap writes palette indices (pclr and cmap), which are always
  // coded losslessly.
  static bool SavesIndices(const BITMAPHANDLE* bitmap);
  // Signature, ftyp and jp2h, then a flush.
  int WriteHeadBoxes(sSaveJob& job);
  // jp2c with the bitmap encoded at bitsPerPixel, then a flush.
  int WriteCodestreamBox(sSaveJob& job, BITMAPHANDLE* bitmap, int bitsPerPixel);
  // jp2i, then the xml, uuid and uinf lists, each box flushed.
  int WriteTrailingBoxes(sSaveJob& job);

  // The top-level box with LBox 0 from the reader's file position on: *offset its header's
  // offset (0: none) and *lbox the length it needs. QZ_ERR_NOT_SUPPORTED when that length
  // needs more than 32 bits, QZ_ERR_READ_FAILED when a box runs past the end of the file or
  // bytes after the last box do not make a box header that says its length. The file
  // position is left where the walk stopped.
  static int FindOpenEndedBox(cReaderEngine& reader, uint64_t* offset, uint32_t* lbox);

 private:
  // The end of both decodes: no codestream gives QZ_ERR_NO_IMAGE, a decoded bitmap is
  // converted through the header boxes (a part as the whole is; a component subset not at
  // all, the boxes describing the whole set), and on failure nothing decoded stays
  // allocated.
  int FinishDecode(int status, BITMAPHANDLE* bitmap, const sDecodeWindow& window);
};

// How one codestream of a save is coded.
struct sCodestreamCoding {
  int bitsPerPixel;
  int quality;
  uint32_t flags;    // QZF_SAVE_*
  bool keepIndices;  // a palette bitmap's indices are coded, not its colours
  bool showRows;     // the job's row callback sees the rows
  // A caller that flushes after the box anyway: on a file that can seek, the held bytes
  // and the codestream go to the file as the encoder produces them and the box length is
  // patched there, so the codestream is never held.
  bool streamed;
};

// Encodes `bitmap` as a jp2c box after what the job's writer holds, with the job's save
// options. Unless streamed, the box ends up in the writer's buffer (grown when the
// codestream needs more room than it has) and the caller flushes. Nothing reaches the file
// before the encoder's first bytes. QZ_SUCCESS or the first failure.
// A streamed box whose codestream may pass 4 GiB is written with the extended length
// (LBox 1, XLBox), chosen before encoding from the bitmap's size.
int WriteEncodedCodestreamBox(const sSaveJob& job, BITMAPHANDLE* bitmap,
                              const sCodestreamCoding& coding);

// Whether a bitmap's codestream could need more than a 32-bit box length, however it
// codes: lossless coding can exceed the samples' own size.
bool CodestreamMayPass4GiB(const BITMAPHANDLE& bitmap);

// The encoder of streamed codestream boxes on this thread: the file library's
// QzF_SaveStream unless a stand-in (a test's) has been put in its place. Answers the one
// it replaces; null puts the file library's back.
using StreamEncoderFn = int (*)(const QZF_OUTPUT* output, uint64_t* written, BITMAPHANDLE* bitmap,
                                int32_t format, int32_t bitsPerPixel, int32_t quality,
                                uint32_t flags, QZ_SAVECALLBACK cb, void* reserved, void* user,
                                SAVEFILEOPTION* saveOptions);
StreamEncoderFn SetStreamEncoder(StreamEncoderFn encoder);

// pclr (three 8-bit columns of `entries` entries) and cmap (component 0 through each
// column): the first `held` entries from the palette, the rest black; without a palette
// a grey ramp, the indices being grey levels. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY (both
// boxes cleared).
int BuildPaletteBoxes(const RGBQUAD* palette, uint32_t held, uint32_t entries, cPaletteBox& pclr,
                      cComponentMappingBox& cmap);

// An image header that describes no image: no components, or no width or height. The read
// refuses the file and its description has no frame.
inline bool DescribesNoImage(const cImageHeaderBox& ihdr) {
  return ihdr.NC == 0 || ihdr.uWidth == 0 || ihdr.uHeight == 0;
}

// The bits per pixel that decoding gives, from the ihdr, bpcc and cdef of a header box;
// 0 when the components map to no bitmap depth.
uint32_t Jp2BitsPerPixel(const cJP2HeaderBox& header);

// The bitmap form of `channels` colour channels whose deepest is `depth` bits: grey for
// one, four channels for four, else three.
inline uint32_t BitmapForm(uint32_t channels, uint32_t depth) {
  if (channels == 1) return depth <= 8 ? 8 : depth <= 12 ? 12 : 16;
  if (channels == 4) return depth <= 8 ? 32 : 64;
  return depth <= 8 ? 24 : 48;
}

}  // namespace qz

#endif
