// jpxappend.cpp - appending the layers of a composite to an existing file as further
// codestreams (with their headers), without rewriting what the file holds; and the
// memory form.
//
// Every appended box is assembled in the writer's buffer and reaches the file in one
// write at the end, so a refusal or a failure while building or encoding leaves the file
// reading as before. The only change made before that is the explicit length given to
// an open-ended last box, which reads the same.
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "jpx/jpxwrite.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

// What an append needs to know of the file before it touches it.
struct sAppendSurvey {
  uint32_t format = 0;       // JP2_FORMAT_JP2, JP2_FORMAT_JPX, or 0 (neither)
  uint32_t codestreams = 0;  // jp2c and ftbl boxes
  uint32_t headers = 0;      // jpch boxes, empty ones included
  uint32_t layers = 0;       // jplh boxes that are not empty
  uint32_t registered = 0;   // of those, the ones holding a creg
  bool hasHeader = false;    // a jp2h box
  cJP2HeaderBox header;      // the first jp2h: the default of codestreams without a jpch
};

int Survey(cJp2FileFormat& e, const char* file, sAppendSurvey& s) {
  int status = OpenAndIdentify(e, file);
  if (status != QZ_SUCCESS) return status;
  sCloseReader closer{e.reader};
  s.format = FormatOf(e.fileType);
  if (s.format == 0) return QZ_SUCCESS;
  cTopLevelWalk walk(e.reader);
  sTopBox box;
  while (walk.Next(&box) == QZ_SUCCESS) {
    uint32_t held = 0;
    switch (box.tbox) {
      case boxtype::kCodestream:
      case boxtype::kFragmentTable:
        ++s.codestreams;
        break;
      case boxtype::kCodestreamHeader:
        ++s.headers;
        break;
      case boxtype::kJP2Header:
        if (s.hasHeader) break;
        s.hasHeader = true;
        status = walk.ReadPayload(box, &held);
        if (status == QZ_SUCCESS) status = s.header.Read(e.reader, held);
        if (status != QZ_SUCCESS) return status;
        break;
      case boxtype::kCompositingLayerHeader: {
        if (box.payload == 0) break;  // an empty one is no layer
        ++s.layers;
        cCompositingLayerHeaderBox layer;
        status = walk.ReadPayload(box, &held);
        if (status == QZ_SUCCESS)
          status = layer.Read(e.reader, held, nullptr, &ResolveCrossReference);
        if (status != QZ_SUCCESS) return status;
        if (layer.creg.bPresent) ++s.registered;
        break;
      }
      default:
        break;
    }
    walk.Skip(box);
  }
  return QZ_SUCCESS;
}

// A jpch holding the file's default header boxes: a codestream that had no jpch of its
// own reads through it exactly as before, and the appended jpch boxes after it pair
// with the appended codestreams.
int WriteDefaultCodestreamHeader(cWriterEngine& writer, cJP2HeaderBox& h) {
  return WriteBox(writer, boxtype::kCodestreamHeader, [&](cWriterEngine& w) {
    cBox* const kOrder[] = {&h.ihdr, &h.bpcc, &h.pclr, &h.cmap};
    for (cBox* child : kOrder)
      if (child->bPresent) child->Write(w);
    return QZ_SUCCESS;
  });
}

// After a write that fell short, the bytes that reached the file past its former end
// become the payload of a free box, which readers pass over.
void CoverPartialWrite(cWriterEngine& writer, int64_t end) {
  cFile& file = *writer.targetFile;
  const int64_t now = file.Seek(0, QZK_SEEK_END);
  if (now - end < 8 || now - end > int64_t(0xFFFFFFFF) || file.Seek(end, QZK_SEEK_SET) != end)
    return;
  uint8_t header[8];
  const uint32_t length = uint32_t(now - end);
  for (int i = 0; i < 4; ++i) header[i] = uint8_t(length >> (24 - 8 * i));
  std::memcpy(header + 4, "free", 4);
  file.Write(header, 8);
}

}  // namespace

int cJp2FileFormat::AppendFrames(const char* file, QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel,
                                 int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                                 void* user) {
  // Everything that can be refused is refused before the file is touched.
  if (!composite) return QZ_ERR_NULL_POINTER;
  if (composite->uStructSize != sizeof(QZ_JP2_JPXCOMPOSITE)) return QZ_ERR_STRUCT_SIZE;
  if (composite->uLayerCount == 0) return QZ_ERR_BITMAP_MISSING;
  if (!composite->pLayers) return QZ_ERR_NULL_POINTER;
  if (saveOptions && saveOptions->uStructSize != sizeof(SAVEFILEOPTION)) return QZ_ERR_STRUCT_SIZE;
  if (bitsPerPixel != 0 && !IsSaveDepth(bitsPerPixel)) return QZ_ERR_BAD_BITS_PER_PIXEL;
  if (quality < 0) return QZ_ERR_BAD_PARAMETER;
  for (uint32_t i = 0; i < composite->uLayerCount; ++i)
    if (!IsFilled(composite->pLayers[i].Image)) return QZ_ERR_BITMAP_MISSING;

  sAppendSurvey survey;
  int status = Survey(*this, file, survey);
  if (status != QZ_SUCCESS) return status;
  // A file of neither kind has no place for a layer.
  if (survey.format == 0) return QZ_ERR_UNSUPPORTED_CONTENT;
  // A JP2 file holds one image: one that has it, or has a header for it, takes no other.
  if (survey.format == JP2_FORMAT_JP2 && (survey.codestreams > 0 || survey.hasHeader))
    return QZ_ERR_WRONG_FORMAT;
  const bool layered = survey.layers > 0;
  // A reader refuses layer headers that disagree on registration: the appended ones follow
  // the file's.
  const bool registered = survey.registered == survey.layers;
  if (survey.format == JP2_FORMAT_JPX) {
    // Surplus codestream headers would describe the appended codestreams in place of their
    // own; some layer headers registered and others not cannot be read; and layer headers
    // without registration pair layer i with codestream i, which holds only while each
    // codestream is one layer.
    if (survey.headers > survey.codestreams || (survey.registered != 0 && !registered) ||
        (layered && !registered && survey.layers != survey.codestreams))
      return QZ_ERR_UNSUPPORTED_CONTENT;
    if (layered && registered) {
      status = CheckRegistration(*composite);
      if (status != QZ_SUCCESS) return status;
    }
  }
  cJpxWorkingSet set;
  status = set.FromComposite(*composite, bitsPerPixel, quality);
  if (status != QZ_SUCCESS) return status;
  const QZ_JP2_JPXCOMPOSITE& images = set.images;

  status = PrepareAppend(*this, file);
  if (status != QZ_SUCCESS) return status;
  const BITMAPHANDLE* largest = cJpxFormat::FindLargestBitmap(images);
  const uint64_t hint = uint64_t(uint32_t(largest->Width)) * uint32_t(largest->Height) * 6;
  status = OpenForUpdate(writer, file, hint > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(hint));
  int64_t end = -1;
  if (status == QZ_SUCCESS) {
    end = writer.targetFile->Seek(0, QZK_SEEK_END);
    if (end < 0) status = QZ_ERR_WRITE_FAILED;
  }
  if (status == QZ_SUCCESS && survey.format == JP2_FORMAT_JPX) {
    jpx.ResetJpx();
    jpx.saveCallback = callback;
    jpx.saveUserData = user;
    jpx.saveWriter = &writer;
    jpx.holdFlushes = true;
    for (uint32_t i = survey.headers; i < survey.codestreams; ++i)
      WriteDefaultCodestreamHeader(writer, survey.header);
    bool noPlanes = false;
    status = jpx.BuildJpxHeaderFromComposite(writer, images, true, survey.codestreams, layered,
                                             &noPlanes, quality, registered);
    if (status == QZ_SUCCESS) status = jpx.WriteJpxHeaderBoxes();
    if (status == QZ_SUCCESS) status = jpx.WriteCompositeCodestreams(images, quality, saveOptions, noPlanes);
    if (status == QZ_SUCCESS) status = jpx.WriteJpxTail();
    jpx.holdFlushes = false;
    jpx.saveWriter = nullptr;
    jpx.saveCallback = nullptr;
    jpx.saveUserData = nullptr;
    // The one write of everything appended.
    if (status == QZ_SUCCESS) status = writer.Flush();
  } else if (status == QZ_SUCCESS) {
    // A JP2 file without an image gets its header and codestream.
    BITMAPHANDLE* image = &images.pLayers[0].Image;
    jp2.Reset();
    jp2.saveCallback = callback;
    jp2.saveUserData = user;
    status = jp2.BuildHeaderBoxes(writer, image);
    if (status == QZ_SUCCESS) jp2.header.Write(writer);
    // The codestream box flushes what is held, the header with it.
    if (status == QZ_SUCCESS) status = writer.target->status;
    if (status == QZ_SUCCESS)
      status = jp2.WriteCodestreamBox(image, image->BitsPerPixel, quality, saveOptions);
    jp2.saveWriter = nullptr;
    jp2.saveCallback = nullptr;
    jp2.saveUserData = nullptr;
  }
  // A failed append leaves the file as it was; where it cannot be cut back, what reached
  // it is covered.
  if (status != QZ_SUCCESS && end >= 0 && !CutOutput(writer.targetFile->descriptor, uint64_t(end)))
    CoverPartialWrite(writer, end);
  writer.Close();
  return status;
}

int cJp2FileFormat::AppendFramesMemory(const unsigned char* buffer, unsigned long size,
                                       unsigned char** outBuffer, unsigned long* outSize,
                                       QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel,
                                       int quality, SAVEFILEOPTION* saveOptions,
                                       QZ_SAVECALLBACK callback, void* user) {
  return RunOnMemoryAppend(buffer, size, outBuffer, outSize, [&]() {
    return AppendFrames(kRedirectedFileName, composite, bitsPerPixel, quality, saveOptions,
                        callback, user);
  });
}

}  // namespace qz
