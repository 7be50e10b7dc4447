// jp2info.cpp - the JP2 engine's reset and its side of the file information.
#include "box/box.h"
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"
#include "platform/memory.h"

namespace qz {

namespace {

// Gives 0 for an empty list, which FormFor then treats as a depth of at most 8 bits.
uint32_t MaxOf(const uint32_t* depths, uint32_t count) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (depths[i] > m) m = depths[i];
  return m;
}

// The frame the read builds, when it builds one: the header's size, and the depth the
// conversion of the decoded codestream gives.
int FillFrame(const cJP2HeaderBox& header, cJp2BitmapProcessing& convert,
              QZ_JP2_FILEINFO* info, uint8_t* flags) {
  // As the read: a header of no components, width or height has no frame.
  if (header.ihdr.bPresent && DescribesNoImage(header.ihdr)) return QZ_SUCCESS;
  if (Jp2BitsPerPixel(header) == 0) return QZ_ERR_NO_BITMAP_DEPTH;
  sBuiltForm form;
  convert.FormOfCodestream(false, nullptr, &header.ihdr, &header.colr, &header.bpcc,
                           &header.pclr, &header.cmap, &header.cdef, &form);
  if (form.status == QZ_ERR_OUT_OF_MEMORY) return form.status;
  // Boxes the read refuses build no image: there is no frame to describe.
  if (form.status != QZ_SUCCESS) return QZ_SUCCESS;
  const uint32_t bpp = form.bitsPerPixel;
  *flags = FormFlags(form);
  auto* frame = static_cast<QZ_JP2_FRAME_INFO*>(QZ_ALLOC(1, sizeof(QZ_JP2_FRAME_INFO)));
  if (!frame) return QZ_ERR_OUT_OF_MEMORY;
  auto* index = static_cast<uint32_t*>(QZ_ALLOC(1, sizeof(uint32_t)));
  if (!index) {
    QZ_FREE(frame);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  frame->uStructSize = sizeof(QZ_JP2_FRAME_INFO);
  frame->uWidth = header.ihdr.uWidth;
  frame->uHeight = header.ihdr.uHeight;
  frame->uBitsPerPixel = bpp;
  frame->uCodestreamCount = 1;
  frame->pCodestreams = index;  // codestream 0, zeroed
  info->pFrames = frame;
  info->uFrameCount = 1;
  return QZ_SUCCESS;
}

}  // namespace

// The save callbacks and saveWriter stay as they are. DecodeJp2Codestream does not call this, so a
// header already held with its colr box is used again there.
void cJp2Format::Reset() {
  header.Reset();
  userBoxes.Reset();
}

// The depth the header's own rule gives; 0 for headers it cannot describe (256 or more
// components, a channel definition naming a component the image lacks), which the
// description refuses.
uint32_t Jp2BitsPerPixel(const cJP2HeaderBox& header) {
  constexpr uint32_t kMax = 256;
  uint32_t depth[kMax];
  uint32_t count;
  if (header.bpcc.bPresent) {
    count = header.bpcc.uLength;
    if (count >= kMax) return 0;
    for (uint32_t i = 0; i < count; ++i) depth[i] = (header.bpcc.BPC[i] & 0x7Fu) + 1;
  } else {
    count = header.ihdr.NC;
    if (count >= kMax) return 0;
    const uint32_t d = header.ihdr.bPresent ? (header.ihdr.BPC & 0x7Fu) + 1 : 0;
    for (uint32_t i = 0; i < count; ++i) depth[i] = d;
  }
  const cChannelDefinitionBox& cdef = header.cdef;
  if (!cdef.bPresent) return BitmapForm(count, MaxOf(depth, count));

  constexpr uint32_t kNoType = 0xFFFFFFFFu;
  uint32_t type[kMax];
  for (uint32_t i = 0; i < count; ++i) type[i] = kNoType;
  for (uint32_t e = 0; e < cdef.N; ++e) {
    if (cdef.pEntries[e].Cn >= count) return 0;
    type[cdef.pEntries[e].Cn] = cdef.pEntries[e].Typ;
  }
  if (count == 0) return 24;
  uint32_t colours = 0, maxColour = 0;
  bool opacity = false;
  // A component takes its type from the entry naming it, its association from the entry
  // at its own position.
  for (uint32_t i = 0; i < count && i < cdef.N; ++i) {
    const uint32_t asoc = cdef.pEntries[i].Asoc;
    if (type[i] == 0 && asoc != 0 && asoc != 0xFFFF) {
      ++colours;
      if (depth[i] > maxColour) maxColour = depth[i];
    } else if (type[i] == 1 && asoc == 0) {
      opacity = true;
    }
  }
  if (opacity) return maxColour <= 8 ? 32 : 64;
  return BitmapForm(colours, maxColour);
}

int cJp2Format::FillJp2FileInfo(cReaderEngine& rd, QZ_JP2_FILEINFO* info) {
  Reset();
  describedForm = 0;
  int status = VisitTopLevel(rd, [&](cTopLevelWalk& walk, const sTopBox& box) {
    switch (box.tbox) {
      case boxtype::kUUIDInfo:
        return AppendLocation(info->UuidInfos, box);
      case boxtype::kUUID:
        return AppendLocation(info->Uuids, box);
      case boxtype::kXML:
        return AppendLocation(info->Xml, box);
      case boxtype::kCodestream:
        return info->Codestreams.uCount ? QZ_SUCCESS : AppendLocation(info->Codestreams, box);
      case boxtype::kIntellectualProperty:
        return info->Ipr.uCount ? QZ_SUCCESS : AppendLocation(info->Ipr, box);
      case boxtype::kJP2Header: {
        if (header.colr.bPresent) return QZ_SUCCESS;
        int status = AppendLocation(info->Headers, box);
        uint32_t held = 0;
        if (status == QZ_SUCCESS) status = walk.ReadPayload(box, &held);
        return status == QZ_SUCCESS ? header.Read(rd, held) : status;
      }
      default:
        return QZ_SUCCESS;
    }
  });
  if (status == QZ_SUCCESS && info->Codestreams.uCount > 0)
    status = FillFrame(header, bitmapProcessing, info, &describedForm);
  return status;
}

}  // namespace qz
