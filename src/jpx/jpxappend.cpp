// jpxappend.cpp - the JPX side of appending the layers of a composite to an existing file
// as further codestreams (with their headers), without rewriting what the file holds: what
// the file holds that matters, what it cannot take, and the boxes appended.
//
// Every appended box is assembled in the writer's buffer and reaches the file in one
// write at the end, so a refusal or a failure while building or encoding leaves the file
// reading as before.
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"
#include "jpx/jpxexternal.h"
#include "jpx/jpxformat.h"
#include "jpx/jpxwrite.h"

namespace qz {

namespace {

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

}  // namespace

int SurveyForAppend(cReaderEngine& reader, sAppendSurvey& s) {
  cTopLevelWalk walk(reader);
  sTopBox box;
  while (walk.Next(&box) == QZ_SUCCESS) {
    uint32_t held = 0;
    int status = QZ_SUCCESS;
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
        if (status == QZ_SUCCESS) status = s.header.Read(reader, held);
        break;
      case boxtype::kCompositingLayerHeader: {
        // An empty one is a layer of the file's defaults, as a read takes it, unregistered.
        ++s.layers;
        if (box.payload == 0) break;
        cCompositingLayerHeaderBox layer;
        status = walk.ReadPayload(box, &held);
        if (status == QZ_SUCCESS)
          status = layer.Read(reader, held, nullptr, &ResolveCrossReference);
        if (status == QZ_SUCCESS && layer.creg.bPresent) ++s.registered;
        break;
      }
      default:
        break;
    }
    if (status != QZ_SUCCESS) return status;
    walk.Skip(box);
  }
  return QZ_SUCCESS;
}

int CheckAppendTarget(const sAppendSurvey& survey, const QZ_JP2_JPXCOMPOSITE& composite) {
  // A file of neither kind has no place for a layer.
  if (survey.format == 0) return QZ_ERR_UNSUPPORTED_CONTENT;
  // A JP2 file holds one image: one that has it, or has a header for it, takes no other.
  if (survey.format == JP2_FORMAT_JP2)
    return survey.codestreams > 0 || survey.hasHeader ? QZ_ERR_WRONG_FORMAT : QZ_SUCCESS;
  const sLayerTarget target = survey.Target();
  // Surplus codestream headers would describe the appended codestreams in place of their
  // own; some layer headers registered and others not cannot be read; and layer headers
  // without registration pair layer i with codestream i, which holds only while each
  // codestream is one layer.
  if (survey.headers > survey.codestreams || (survey.registered != 0 && !target.registered) ||
      (target.layered && !target.registered && survey.layers != survey.codestreams))
    return QZ_ERR_UNSUPPORTED_CONTENT;
  // Without layer headers a codestream is a layer through the file's default colour space:
  // with none, no read builds the appended layer, and the append would add nothing seen.
  if (!target.layered && !survey.header.colr.bPresent) return QZ_ERR_UNSUPPORTED_CONTENT;
  return target.layered && target.registered ? CheckRegistration(composite) : QZ_SUCCESS;
}

int AppendJpxFrames(cJpxFormat& jpx, sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images,
                    sAppendSurvey& survey) {
  jpx.ResetJpx();
  job.holdFlushes = true;
  for (uint32_t i = survey.headers; i < survey.codestreams; ++i)
    WriteDefaultCodestreamHeader(job.writer, survey.header);
  const sLayerTarget target = survey.Target();
  int status = jpx.BuildJpxHeaderFromComposite(job, images, target);
  if (status == QZ_SUCCESS) status = jpx.WriteJpxHeaderBoxes(job);
  if (status == QZ_SUCCESS) status = jpx.WriteCompositeCodestreams(job, images, target.Planes());
  if (status == QZ_SUCCESS) status = jpx.WriteJpxTail(job);
  // The one write of everything appended.
  if (status == QZ_SUCCESS) status = job.writer.Flush();
  return status;
}

}  // namespace qz
