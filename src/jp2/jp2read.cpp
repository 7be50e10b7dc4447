// jp2read.cpp - decoding a JP2 file: the walk over its boxes, the first codestream decoded
// in place through a window on the input, the conversion through the header boxes.
#include "box/box.h"
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"
#include "platform/memory.h"
#include "platform/qzfile.h"
#include "platform/window.h"

namespace qz {

namespace {

// Reads the payload of the current box and parses it with parse(held bytes).
template <class Parse>
int ReadAndParse(cTopLevelWalk& walk, const sTopBox& box, Parse parse) {
  uint32_t held = 0;
  int status = walk.ReadPayload(box, &held);
  return status == QZ_SUCCESS ? parse(held) : status;
}

bool Allocated(const BITMAPHANDLE* bitmap) { return (bitmap->Flags & QZK_BMF_ALLOCATED) != 0; }

// The codestream of `box` decoded by the file library, which sees only the box's payload.
int DecodeCodestream(cReaderEngine& rd, const sTopBox& box, BITMAPHANDLE* bitmap,
                     QZ_LOADCALLBACK callback, void* user, LOADFILEOPTION* loadOptions,
                     FILEINFO* fileInfo, int32_t order = QZK_ORDER_BGR_OR_GRAY) {
  return CallThroughWindow(rd.file->descriptor, box.dataOffset, box.payload, [&]() -> int {
    return QzF_LoadFile(kRedirectedFileName, bitmap, sizeof(BITMAPHANDLE), 0, order,
                        QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, callback, user, loadOptions,
                        fileInfo);
  });
}

}  // namespace

int cJp2Format::FinishDecode(int status, BITMAPHANDLE* bitmap) {
  // A file without a codestream has no image to give, whatever its header says.
  if (status == QZ_SUCCESS && !Allocated(bitmap)) status = QZ_ERR_NO_IMAGE;
  if (status == QZ_SUCCESS)
    status = bitmapProcessing.ConvertImage(bitmap, &header.ihdr, &header.colr, &header.res,
                                           &header.bpcc, &header.pclr, &header.cmap,
                                           &header.cdef);
  if (status != QZ_SUCCESS && Allocated(bitmap)) QzK_BitmapFree(bitmap);
  reader = nullptr;
  return status;
}

int cJp2Format::DecodeJp2(cReaderEngine& rd, BITMAPHANDLE* bitmap, LOADFILEOPTION* loadOptions,
                          FILEINFO* fileInfo) {
  Reset();
  // Whatever the record held is not ours to release.
  bitmap->Flags &= ~QZK_BMF_ALLOCATED;
  reader = &rd;
  int status = VisitTopLevel(rd, [&](cTopLevelWalk& walk, const sTopBox& box) {
    auto parse = [&](auto read) { return ReadAndParse(walk, box, read); };
    switch (box.tbox) {
      case boxtype::kIntellectualProperty:
        if (userBoxes.ipr.bPresent) return QZ_SUCCESS;
        return parse([&](uint32_t n) { return userBoxes.ipr.Read(rd, n); });
      case boxtype::kJP2Header:
        if (header.colr.bPresent) return QZ_SUCCESS;
        return parse([&](uint32_t n) { return header.Read(rd, n); });
      case boxtype::kCodestream: {
        if (Allocated(bitmap)) return QZ_SUCCESS;
        const bool placeInOrder =
            decodeOrder == QZK_ORDER_RGB &&
            cJp2BitmapProcessing::KeepsDecodedColours(&header.colr, &header.bpcc, &header.pclr, &header.cdef);
        return DecodeCodestream(rd, box, bitmap, loadCallback, loadUserData, loadOptions, fileInfo,
                                placeInOrder ? QZK_ORDER_RGB : QZK_ORDER_BGR_OR_GRAY);
      }
      case boxtype::kUUIDInfo:
        return parse([&](uint32_t n) { return ReadBoxInto(userBoxes.uuidInfo, rd, n); });
      case boxtype::kUUID:
        return parse([&](uint32_t n) { return ReadBoxInto(userBoxes.uuid, rd, n); });
      case boxtype::kXML:
        return parse([&](uint32_t n) { return ReadBoxInto(userBoxes.xml, rd, n); });
      default:
        return QZ_SUCCESS;
    }
  });
  return FinishDecode(status, bitmap);
}

int cJp2Format::DecodeJp2Codestream(cReaderEngine& rd, BITMAPHANDLE* bitmap,
                                    LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  bitmap->Flags &= ~QZK_BMF_ALLOCATED;
  reader = &rd;
  int status = VisitTopLevel(rd, [&](cTopLevelWalk& walk, const sTopBox& box) {
    if (box.tbox == boxtype::kJP2Header && !header.colr.bPresent)
      return ReadAndParse(walk, box, [&](uint32_t n) { return header.Read(rd, n); });
    if (box.tbox == boxtype::kCodestream && !Allocated(bitmap)) {
      return ReadAndParse(walk, box, [&](uint32_t) {
        return DecodeCodestream(rd, box, bitmap, loadCallback, loadUserData, loadOptions,
                                fileInfo);
      });
    }
    return QZ_SUCCESS;
  });
  return FinishDecode(status, bitmap);
}

}  // namespace qz
