// jp2read.cpp - decoding a JP2 file: the walk over its boxes, the codestream the request
// names decoded in place through a window on the input, the conversion through the header
// boxes.
#include "box/box.h"
#include "box/boxkinds.h"
#include "jp2/filewalk.h"
#include "jp2/jp2format.h"
#include "platform/memory.h"
#include "platform/qzfile.h"

namespace qz {

namespace {

bool Allocated(const BITMAPHANDLE* bitmap) { return (bitmap->Flags & QZK_BMF_ALLOCATED) != 0; }

// Whether this thread's codestream settings reduce every decode: the image is then a part
// of the header's size too.
bool ThreadReduces() {
  int32_t reduce = 0;
  return QzF_GetSettings(QZF_FORMAT_J2K, &reduce, nullptr) == QZ_SUCCESS && reduce > 0;
}

// The codestream of `box` decoded by the file library, which sees only the box's payload.
int DecodeCodestream(cReaderEngine& rd, const sTopBox& box, const sDecodeRequest& request,
                     BITMAPHANDLE* bitmap) {
  return DecodeFromFile(request, rd.file->descriptor, box.dataOffset, box.payload, bitmap);
}

// The decoder's part of a read's request: the decoded form, in blue, green, red order
// unless the colours may go straight into the caller's order.
sDecodeRequest CodecRequest(const sDecodeRequest& request, bool inCallersOrder) {
  sDecodeRequest codec = request;
  codec.bitsPerPixel = 0;
  codec.order = inCallersOrder ? request.order : QZK_ORDER_BGR_OR_GRAY;
  return codec;
}

}  // namespace

int cJp2Format::FinishDecode(int status, BITMAPHANDLE* bitmap, const sDecodeWindow& window) {
  // A file without a codestream has no image to give, whatever its header says.
  if (status == QZ_SUCCESS && !Allocated(bitmap)) status = QZ_ERR_NO_IMAGE;
  // An image header of no components, width or height describes no image: the file's
  // description has no frame for it, and the read gives none either.
  if (status == QZ_SUCCESS && header.ihdr.bPresent && DescribesNoImage(header.ihdr))
    status = QZ_ERR_INVALID_DATA;
  if (status == QZ_SUCCESS && window.componentCount != 0) {
    if (header.res.bPresent) bitmapProcessing.ApplyResolution(bitmap, &header.res);
  } else if (status == QZ_SUCCESS && (window.reduce != 0 || window.region || ThreadReduces())) {
    status = bitmapProcessing.ConvertPart(bitmap, &header.ihdr, &header.colr, &header.res,
                                          &header.bpcc, &header.pclr, &header.cmap, &header.cdef);
  } else if (status == QZ_SUCCESS) {
    status = bitmapProcessing.ConvertImage(bitmap, &header.ihdr, &header.colr, &header.res,
                                           &header.bpcc, &header.pclr, &header.cmap,
                                           &header.cdef);
  }
  if (status != QZ_SUCCESS && Allocated(bitmap)) QzK_BitmapFree(bitmap);
  return status;
}

int cJp2Format::DecodeJp2(cReaderEngine& rd, const sJp2Read& read, BITMAPHANDLE* bitmap) {
  Reset();
  // Whatever the record held is not ours to release.
  bitmap->Flags &= ~QZK_BMF_ALLOCATED;
  uint32_t codestreams = 0;  // met so far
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
        if (codestreams++ != read.request.codestream) return QZ_SUCCESS;
        const bool inCallersOrder =
            read.placeInOrder && read.request.order == QZK_ORDER_RGB &&
            cJp2BitmapProcessing::KeepsDecodedColours(&header.colr, &header.bpcc, &header.pclr,
                                                      &header.cdef);
        return DecodeCodestream(rd, box, CodecRequest(read.request, inCallersOrder), bitmap);
      }
      default: {
        // The user boxes a JP2 engine keeps in lists, each appended to its kind's.
        const sBoxKind* kind = FindBoxKind(box.tbox);
        if (!kind || !kind->jp2Record || kind->user->one) return QZ_SUCCESS;
        return parse(
            [&](uint32_t n) { return kind->user->read(userBoxes.Lend(header.res), rd, n); });
      }
    }
  });
  return FinishDecode(status, bitmap, read.request.window);
}

int cJp2Format::DecodeJp2Codestream(cReaderEngine& rd, BITMAPHANDLE* bitmap,
                                    LOADFILEOPTION* loadOptions, FILEINFO* fileInfo) {
  bitmap->Flags &= ~QZK_BMF_ALLOCATED;
  const sDecodeRequest request =
      DecodeRequestOf(0, QZK_ORDER_BGR_OR_GRAY, loadOptions, fileInfo, nullptr, nullptr);
  int status = VisitTopLevel(rd, [&](cTopLevelWalk& walk, const sTopBox& box) {
    if (box.tbox == boxtype::kJP2Header && !header.colr.bPresent)
      return ReadAndParse(walk, box, [&](uint32_t n) { return header.Read(rd, n); });
    if (box.tbox == boxtype::kCodestream && !Allocated(bitmap)) {
      return ReadAndParse(walk, box, [&](uint32_t) {
        return DecodeCodestream(rd, box, request, bitmap);
      });
    }
    return QZ_SUCCESS;
  });
  return FinishDecode(status, bitmap, request.window);
}

}  // namespace qz
