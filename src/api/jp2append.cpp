// jp2append.cpp - the handle's append of frames: the layers of a composite added to an
// existing JP2 or JPX file as further codestreams (with their headers), without
// rewriting what the file holds; and the memory form.
//
// The only change made to the file before the appended boxes are built is the explicit
// length given to an open-ended last box, which reads the same.
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "jp2/filewalk.h"
#include "jpx/jpxwrite.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

// Everything about the call itself that an append refuses before the file is touched.
int CheckAppendArguments(const QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel, int quality,
                         const SAVEFILEOPTION* saveOptions) {
  if (!composite) return QZ_ERR_NULL_POINTER;
  if (composite->uStructSize != sizeof(QZ_JP2_JPXCOMPOSITE)) return QZ_ERR_STRUCT_SIZE;
  if (composite->uLayerCount == 0) return QZ_ERR_BITMAP_MISSING;
  if (!composite->pLayers) return QZ_ERR_NULL_POINTER;
  // An append writes into a file of either format: the format is not the caller's.
  const int status = CheckSaveArguments(JP2_FORMAT_JPX, bitsPerPixel, quality, saveOptions);
  if (status != QZ_SUCCESS) return status;
  return EveryLayerHasImage(*composite) ? QZ_SUCCESS : QZ_ERR_BITMAP_MISSING;
}

// What the named file holds that decides where the layers go.
int SurveyFile(cJp2FileFormat& e, const char* file, sAppendSurvey& survey) {
  int status = OpenAndIdentify(e, file);
  if (status != QZ_SUCCESS) return status;
  sCloseReader closer{e.reader};
  survey.format = FormatOf(e.fileType);
  return survey.format != 0 ? SurveyForAppend(e.reader, survey) : QZ_SUCCESS;
}

// After a write that fell short, the bytes that reached the file past its former end
// become the payload of a free box, which readers pass over.
void CoverPartialWrite(cWriterEngine& writer, int64_t end) {
  cFile& file = *writer.targetFile;
  const int64_t now = file.Seek(0, QZK_SEEK_END);
  const uint64_t length = now > end ? uint64_t(now - end) : 0;
  // Past 4 GiB the free box takes XLBox, which needs 16 bytes to say so.
  const bool extended = length > 0xFFFFFFFFu;
  if (length < (extended ? 16u : 8u) || file.Seek(end, QZK_SEEK_SET) != end) return;
  uint8_t header[16];
  const uint32_t lbox = extended ? 1 : uint32_t(length);
  for (int i = 0; i < 4; ++i) header[i] = uint8_t(lbox >> (24 - 8 * i));
  std::memcpy(header + 4, "free", 4);
  for (int i = 0; i < 8; ++i) header[8 + i] = uint8_t(length >> (56 - 8 * i));
  file.Write(header, extended ? 16 : 8);
}

// A JP2 file without an image gets its header and codestream.
int AppendJp2Image(cJp2Format& jp2, sSaveJob& job, BITMAPHANDLE* image) {
  jp2.Reset();
  int status = jp2.BuildHeaderBoxes(image);
  if (status == QZ_SUCCESS) jp2.header.Write(job.writer);
  // The codestream box flushes what is held, the header with it.
  if (status == QZ_SUCCESS) status = job.writer.target->status;
  if (status == QZ_SUCCESS) status = jp2.WriteCodestreamBox(job, image, image->BitsPerPixel);
  return status;
}

// The frames the file describes, by an engine of its own (the caller's keeps the boxes
// built for the append): QZ_SUCCESS with the count, or the description's failure.
int DescribedFrames(const char* file, uint32_t* frames) {
  cJp2FileFormat* engine = NewEngine(__LINE__, "jp2append");
  if (!engine) return QZ_ERR_OUT_OF_MEMORY;
  QZ_JP2_FILEINFO info = QZ_JP2_FILEINFO();
  info.uStructSize = sizeof info;
  const int status = GetFileInfoOf(*engine, file, &info, nullptr);
  *frames = info.uFrameCount;
  FreeFileInfoArrays(&info);
  DeleteEngine(engine, __LINE__, "jp2append");
  return status;
}

// The boxes of the images after the file's end. A failed append leaves the file as it
// was; where it cannot be cut back, what reached it is covered. So does an append that a
// description of the file then does not count as one frame a layer (a damaged file whose
// walk, or whose default header, hides the frames added): it would add nothing a reader
// is shown.
int AppendImages(cJp2FileFormat& e, sSaveJob& job, const char* file,
                 const QZ_JP2_JPXCOMPOSITE& images, sAppendSurvey& survey, uint32_t before,
                 uint64_t closedAt) {
  cWriterEngine& writer = job.writer;
  const BITMAPHANDLE* largest = cJpxFormat::FindLargestBitmap(images);
  const uint64_t hint = uint64_t(uint32_t(largest->Width)) * uint32_t(largest->Height) * 6;
  int status = OpenForUpdate(writer, file, hint > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(hint));
  int64_t end = -1;
  if (status == QZ_SUCCESS) {
    end = writer.targetFile->Seek(0, QZK_SEEK_END);
    if (end < 0) status = QZ_ERR_WRITE_FAILED;
  }
  if (status == QZ_SUCCESS) {
    status = survey.format == JP2_FORMAT_JPX
                 ? AppendJpxFrames(e.jpx, job, images, survey)
                 : AppendJp2Image(e.jp2, job, &images.pLayers[0].Image);
  }
  if (status == QZ_SUCCESS) {
    const uint32_t added = survey.format == JP2_FORMAT_JPX ? images.uLayerCount : 1;
    uint32_t after = 0;
    const int described = DescribedFrames(file, &after);
    if (described != QZ_SUCCESS || after != before + added) {
      status = QZ_ERR_UNSUPPORTED_CONTENT;
      // Undone in full: the box given its length runs to the end again.
      const uint8_t open[4] = {0, 0, 0, 0};
      if (CutOutput(writer.targetFile->descriptor, uint64_t(end)) && closedAt &&
          writer.targetFile->Seek(int64_t(closedAt), QZK_SEEK_SET) == int64_t(closedAt))
        writer.targetFile->Write(open, 4);
    }
  }
  if (status != QZ_SUCCESS && end >= 0 && !CutOutput(writer.targetFile->descriptor, uint64_t(end)))
    CoverPartialWrite(writer, end);
  writer.Close();
  return status;
}

}  // namespace

int cJp2FileFormat::AppendFrames(const char* file, QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel,
                                 int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                                 void* user) {
  // Everything that can be refused is refused before the file is touched.
  int status = CheckAppendArguments(composite, bitsPerPixel, quality, saveOptions);
  if (status != QZ_SUCCESS) return status;
  sAppendSurvey survey;
  status = SurveyFile(*this, file, survey);
  if (status == QZ_SUCCESS) status = CheckAppendTarget(survey, *composite);
  // What the file describes now, before anything (a closed last box) changes it: a file
  // that cannot be described is not appended to.
  uint32_t before = 0;
  if (status == QZ_SUCCESS) status = DescribedFrames(file, &before);
  if (status != QZ_SUCCESS) return status;
  cJpxWorkingSet set;
  status = set.FromComposite(*composite, bitsPerPixel);
  uint64_t closedAt = 0;
  if (status == QZ_SUCCESS) status = PrepareAppend(*this, file, &closedAt);
  if (status != QZ_SUCCESS) return status;
  sSaveJob job{writer, quality, saveOptions, callback, user};
  return AppendImages(*this, job, file, set.images, survey, before, closedAt);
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
