// jp2reader.cpp - the engine's reading operations: identification, the reads of an image,
// a list, a composite and chosen frames, file information, box reading and the reset of
// the boxes.
#include "api/jp2reader.h"

#include "jp2/filewalk.h"
#include "pixel/pixelrules.h"
#include "platform/memory.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

void FreeIfAllocated(BITMAPHANDLE* bitmap) {
  if (bitmap->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(bitmap);
}

// The kernel's change of a bitmap to the caller's bits per pixel, grey forms kept grey.
int ChangeBpp(BITMAPHANDLE* src, BITMAPHANDLE* dst, int bitsPerPixel) {
  const uint32_t flags = bitsPerPixel == 12 || bitsPerPixel == 16
                             ? QZK_CRF_ORDER_GRAY
                             : QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR;
  return QzK_BitmapChangeBpp(src, dst, sizeof(BITMAPHANDLE), bitsPerPixel, flags, nullptr,
                             nullptr, 0, nullptr, nullptr);
}

int ChangeInPlace(BITMAPHANDLE* bitmap, int bitsPerPixel) {
  if (!(bitmap->Flags & QZK_BMF_ALLOCATED) || bitmap->BitsPerPixel == bitsPerPixel)
    return QZ_SUCCESS;
  return ChangeBpp(bitmap, bitmap, bitsPerPixel);
}

// What every read hands back passes through here: the caller's bits per pixel (0 keeps
// the converted depth), then the caller's colour order.
int FinishBitmap(BITMAPHANDLE* bitmap, int bitsPerPixel, int order) {
  int status = bitsPerPixel > 0 ? ChangeInPlace(bitmap, bitsPerPixel) : 1;
  if (status == QZ_SUCCESS) status = ApplyColourOrder(bitmap, order);
  return status;
}

int FinishList(HBITMAPLIST list, int bitsPerPixel, int order) {
  uint32_t count = 0;
  int status = QzK_ListCount(list, &count);
  for (uint32_t i = 0; i < count && status == QZ_SUCCESS; ++i) {
    BITMAPHANDLE item{}, changed{};
    status = QzK_ListGet(list, i, &item, sizeof item);
    if (status != QZ_SUCCESS) break;
    BITMAPHANDLE* result = &item;
    if (bitsPerPixel > 0 && item.BitsPerPixel != bitsPerPixel) {
      // Into a record of its own: the list's pixels go when the new ones are stored.
      status = ChangeBpp(&item, &changed, bitsPerPixel);
      result = &changed;
    }
    // The order is changed in the pixels the record shares with the list, or in the new
    // ones; storing the record back then cannot lose either.
    const int32_t before = result->Order;
    if (status == QZ_SUCCESS) status = ApplyColourOrder(result, order);
    if (status == QZ_SUCCESS && (result != &item || result->Order != before))
      status = QzK_ListSet(list, i, result);
    if (status != QZ_SUCCESS && result == &changed) FreeIfAllocated(&changed);
  }
  return status;
}

int FinishLayers(QZ_JP2_JPXLAYER* layers, uint32_t count, int bitsPerPixel, int order) {
  int status = QZ_SUCCESS;
  for (uint32_t i = 0; i < count && status == QZ_SUCCESS; ++i)
    for (BITMAPHANDLE* slot :
         {&layers[i].Image, &layers[i].Opacity, &layers[i].PremultipliedOpacity})
      if (status == QZ_SUCCESS) status = FinishBitmap(slot, bitsPerPixel, order);
  return status;
}

// Which engine reads the identified file.
enum class eEngine { kJp2, kJpx, kNeither };

eEngine EngineFor(const cFileTypeBox& fileType) {
  switch (FormatOf(fileType)) {
    case JP2_FORMAT_JPX: return eEngine::kJpx;
    case JP2_FORMAT_JP2: return eEngine::kJp2;
    default: return eEngine::kNeither;
  }
}

// Opens and identifies the file: QZ_SUCCESS with *engine telling which engine reads it, or the
// failure (the reader closed). A file that neither engine reads (a JPM file, for
// instance) gives QZ_ERR_UNSUPPORTED_CONTENT, and the caller's records stay.
int OpenForRead(cJp2FileFormat& e, const char* file, eEngine* engine) {
  int status = OpenAndIdentify(e, file);
  if (status != QZ_SUCCESS) return status;
  *engine = EngineFor(e.fileType);
  if (*engine == eEngine::kNeither) {
    e.reader.Close();
    return QZ_ERR_UNSUPPORTED_CONTENT;
  }
  return QZ_SUCCESS;
}

// Decodes the opened JP2 file into *bitmap (a record of the caller's or of ours). On
// failure nothing decoded is left allocated in *bitmap.
int DecodeJp2(cJp2FileFormat& e, BITMAPHANDLE* bitmap, const sJp2Read& read) {
  const int status = e.jp2.DecodeJp2(e.reader, read, bitmap);
  if (status != QZ_SUCCESS) FreeIfAllocated(bitmap);
  return status;
}

// The opened JP2 file's image as the one layer of *made (records allocated here).
int DecodeJp2AsLayer(cJp2FileFormat& e, QZ_JP2_JPXCOMPOSITE* made, const sDecodeRequest& request) {
  BITMAPHANDLE bitmap{};
  bitmap.uStructSize = sizeof bitmap;
  int status = DecodeJp2(e, &bitmap, sJp2Read{request, false});
  if (status != QZ_SUCCESS) return status;
  made->pLayers = static_cast<QZ_JP2_JPXLAYER*>(QZ_ALLOC(1, sizeof(QZ_JP2_JPXLAYER)));
  if (!made->pLayers) {
    FreeIfAllocated(&bitmap);
    return QZ_ERR_OUT_OF_MEMORY;
  }
  made->pLayers[0].Image = bitmap;
  made->uLayerCount = 1;
  return QZ_SUCCESS;
}

// The opened JP2 file's image as the one bitmap of a new list *made.
int DecodeJp2AsList(cJp2FileFormat& e, HBITMAPLIST* made, const sDecodeRequest& request) {
  BITMAPHANDLE bitmap{};
  bitmap.uStructSize = sizeof bitmap;
  int status = DecodeJp2(e, &bitmap, sJp2Read{request, false});
  if (status != QZ_SUCCESS) return status;
  status = QzK_ListCreate(made);
  if (status == QZ_SUCCESS) status = QzK_ListInsert(*made, -1, &bitmap);
  if (status != QZ_SUCCESS) {
    FreeIfAllocated(&bitmap);
    if (*made) QzK_ListDestroy(*made);
    *made = nullptr;
  }
  return status;
}

// Opens and identifies the file, then runs the read of the engine that reads it, jpx()
// or jp2(); the reader is closed when it ends. QZ_ERR_UNSUPPORTED_CONTENT for a file
// neither reads.
template <class Jpx, class Jp2>
int ReadWithEngine(cJp2FileFormat& e, const char* file, Jpx jpx, Jp2 jp2) {
  eEngine engine;
  const int status = OpenForRead(e, file, &engine);
  if (status != QZ_SUCCESS) return status;
  sCloseReader closer{e.reader};
  return engine == eEngine::kJpx ? jpx() : jp2();
}

// The caller's depth and colour order applied to the layers made, which then go to the
// caller's record; on a failure everything made is freed and the record stays.
int HandOverLayers(QZ_JP2_JPXCOMPOSITE& made, QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel,
                   int order) {
  int status = FinishLayers(made.pLayers, made.uLayerCount, bitsPerPixel, order);
  if (status != QZ_SUCCESS) {
    FreeComposite(made);
    return status;
  }
  composite->pLayers = made.pLayers;
  composite->uLayerCount = made.uLayerCount;
  return QZ_SUCCESS;
}

}  // namespace

int OpenInputDroppingBoxes(cJp2FileFormat& engine, const char* name) {
  engine.ResetBoxes();
  if (!name) {
    engine.reader.Close();
    return QZ_ERR_OPEN_FAILED;
  }
  return OpenInput(engine.reader, name);
}

int OpenAndIdentify(cJp2FileFormat& engine, const char* name) {
  int status = OpenInputDroppingBoxes(engine, name);
  if (status == QZ_SUCCESS) status = ReadFileHead(engine.reader, engine.fileType);
  if (status != QZ_SUCCESS) engine.reader.Close();
  return status;
}

int GetFileInfoOf(cJp2FileFormat& engine, const char* name, QZ_JP2_FILEINFO* info,
                  uint32_t* extra) {
  if (!info) return QZ_ERR_NULL_POINTER;
  if (info->uStructSize != sizeof(QZ_JP2_FILEINFO)) return QZ_ERR_STRUCT_SIZE;
  const uint32_t size = info->uStructSize;
  *info = QZ_JP2_FILEINFO();
  info->uStructSize = size;
  if (extra) *extra = 0;

  int status = OpenAndIdentify(engine, name);
  if (status != QZ_SUCCESS) return status;
  sCloseReader closer{engine.reader};
  const int64_t head = engine.reader.file->Tell();
  if (head < 0) return QZ_ERR_READ_FAILED;
  status = AppendLocation(info->Headers, 0, uint32_t(head), 0, uint32_t(head));
  if (status != QZ_SUCCESS) return status;

  const uint32_t format = FormatOf(engine.fileType);
  if (format == JP2_FORMAT_JPX) {
    uint32_t layered = 0;
    status = engine.jpx.DescribeJpx(engine.reader, info, &layered);
    if (status == QZ_SUCCESS) info->uFormat = JP2_FORMAT_JPX;
    if (extra) *extra = layered;
    return status;
  }
  if (format == JP2_FORMAT_JP2) {
    status = engine.jp2.FillJp2FileInfo(engine.reader, info);
    if (status == QZ_SUCCESS) info->uFormat = JP2_FORMAT_JP2;
    return status;
  }
  return QZ_SUCCESS;
}

// ---- the engine's operations ----

int cJp2FileFormat::ResetBoxes() {
  fileType.Reset();
  jp2.Reset();
  jpx.ResetJpx();
  return QZ_SUCCESS;
}

int cJp2FileFormat::Read(const char* file, BITMAPHANDLE* bitmap, const sDecodeRequest& request) {
  if (!bitmap) return QZ_ERR_NULL_POINTER;
  if (!IsColourOrderRequest(request.order)) return QZ_ERR_BAD_PARAMETER;
  // Rows handed to a callback and depth changes take the decoder's own order.
  const bool asDecoded = !request.callback && request.bitsPerPixel <= 0;
  int status = ReadWithEngine(
      *this, file, [&] { return jpx.ReadJpx(reader, bitmap, request); },
      [&] { return DecodeJp2(*this, bitmap, sJp2Read{request, asDecoded}); });
  if (status == QZ_SUCCESS) {
    status = FinishBitmap(bitmap, request.bitsPerPixel, request.order);
    if (status != QZ_SUCCESS) FreeIfAllocated(bitmap);
  }
  return status;
}

int cJp2FileFormat::ReadMemory(const unsigned char* buffer, unsigned long size,
                               BITMAPHANDLE* bitmap, const sDecodeRequest& request) {
  return RunOnMemoryInput(buffer, size,
                          [&] { return Read(kRedirectedFileName, bitmap, request); });
}

int cJp2FileFormat::ReadList(const char* file, HBITMAPLIST* list, const sDecodeRequest& request) {
  if (!list) return QZ_ERR_NULL_POINTER;
  if (!IsColourOrderRequest(request.order)) return QZ_ERR_BAD_PARAMETER;
  HBITMAPLIST made = nullptr;
  int status = ReadWithEngine(
      *this, file, [&] { return jpx.ReadJpxList(reader, &made, request); },
      [&] { return DecodeJp2AsList(*this, &made, request); });
  if (status != QZ_SUCCESS) return status;
  status = FinishList(made, request.bitsPerPixel, request.order);
  if (status != QZ_SUCCESS) {
    QzK_ListDestroy(made);
    return status;
  }
  *list = made;
  return QZ_SUCCESS;
}

int cJp2FileFormat::ReadListMemory(const unsigned char* buffer, unsigned long size,
                                   HBITMAPLIST* list, const sDecodeRequest& request) {
  return RunOnMemoryInput(buffer, size,
                          [&] { return ReadList(kRedirectedFileName, list, request); });
}

int cJp2FileFormat::ReadComposite(const char* file, QZ_JP2_JPXCOMPOSITE* composite,
                                  const sDecodeRequest& request) {
  if (!composite) return QZ_ERR_NULL_POINTER;
  composite->pLayers = nullptr;
  composite->uLayerCount = 0;
  if (!IsColourOrderRequest(request.order)) return QZ_ERR_BAD_PARAMETER;
  QZ_JP2_JPXCOMPOSITE made{};
  made.uStructSize = composite->uStructSize;
  const int status = ReadWithEngine(
      *this, file, [&] { return jpx.ReadJpxComposite(reader, &made, request); },
      [&] { return DecodeJp2AsLayer(*this, &made, request); });
  if (status != QZ_SUCCESS) {
    QZ_FREE(made.pLayers);
    return status;
  }
  return HandOverLayers(made, composite, request.bitsPerPixel, request.order);
}

int cJp2FileFormat::ReadCompositeMemory(const unsigned char* buffer, unsigned long size,
                                        QZ_JP2_JPXCOMPOSITE* composite,
                                        const sDecodeRequest& request) {
  return RunOnMemoryInput(buffer, size,
                          [&] { return ReadComposite(kRedirectedFileName, composite, request); });
}

namespace {

// The file information of a frames operation, released on every path.
struct sLocalInfo {
  cJp2FileFormat& engine;
  QZ_JP2_FILEINFO info{};
  explicit sLocalInfo(cJp2FileFormat& e) : engine(e) { info.uStructSize = sizeof info; }
  ~sLocalInfo() { engine.FreeFileInfo(&info); }
};

}  // namespace

// The requested frames checked against the file's: each below the frame count and asked
// for once (a codestream is never converted or handed over twice). Then a byte per
// codestream of the file, set for those the frames use. QZ_SUCCESS, QZ_ERR_BAD_PARAMETER,
// QZ_ERR_INVALID_DATA (a frame naming a codestream the file lacks) or QZ_ERR_OUT_OF_MEMORY.

int MarkFramesOf(const QZ_JP2_FILEINFO& info, const unsigned* frames, unsigned count,
                 uint8_t** marks) {
  *marks = nullptr;
  if (count > info.uFrameCount) return QZ_ERR_BAD_PARAMETER;
  const uint32_t C = info.Codestreams.uCount;
  auto* seen = static_cast<uint8_t*>(QZ_ALLOC(info.uFrameCount ? info.uFrameCount : 1, 1));
  auto* made = static_cast<uint8_t*>(QZ_ALLOC(C ? C : 1, 1));
  int status = seen && made ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
  for (unsigned i = 0; i < count && status == QZ_SUCCESS; ++i) {
    const unsigned f = frames[i];
    if (f >= info.uFrameCount || seen[f]) {
      status = QZ_ERR_BAD_PARAMETER;
      break;
    }
    seen[f] = 1;
    const QZ_JP2_FRAME_INFO& frame = info.pFrames[f];
    for (uint32_t k = 0; k < frame.uCodestreamCount && status == QZ_SUCCESS; ++k) {
      if (frame.pCodestreams[k] >= C)
        status = QZ_ERR_INVALID_DATA;
      else
        made[frame.pCodestreams[k]] = 1;
    }
  }
  QZ_FREE(seen);
  if (status != QZ_SUCCESS) {
    QZ_FREE(made);
    return status;
  }
  *marks = made;
  return QZ_SUCCESS;
}


int cJp2FileFormat::ReadFrames(const char* file, QZ_JP2_JPXCOMPOSITE* composite,
                               unsigned int* frames, unsigned int frameCount,
                               const sDecodeRequest& request) {
  if (!composite) return QZ_ERR_NULL_POINTER;
  composite->pLayers = nullptr;
  composite->uLayerCount = 0;
  if (!frames && frameCount != 0) return QZ_ERR_BAD_PARAMETER;
  if (!IsColourOrderRequest(request.order)) return QZ_ERR_BAD_PARAMETER;
  sLocalInfo local(*this);
  // A file that cannot be described is refused with the description's own status.
  int status = GetFileInfoOf(*this, file, &local.info, nullptr);
  if (status != QZ_SUCCESS) return status;
  if (local.info.uFormat != JP2_FORMAT_JPX && local.info.uFormat != JP2_FORMAT_JP2)
    return QZ_ERR_UNSUPPORTED_CONTENT;
  uint8_t* marks = nullptr;
  status = MarkFramesOf(local.info, frames, frameCount, &marks);
  if (status != QZ_SUCCESS) return status;
  struct sFreeMarks {
    uint8_t* p;
    ~sFreeMarks() { QZ_FREE(p); }
  } freeMarks{marks};
  QZ_JP2_JPXCOMPOSITE made{};
  made.uStructSize = composite->uStructSize;
  status = ReadWithEngine(
      *this, file,
      [&] {
        return jpx.ReadFramesJpx(reader, &made, frames, frameCount, marks,
                                 local.info.Codestreams.uCount, request);
      },
      [&] {
        // The one image of a JP2 file is its frame 0, the only one the checks let through.
        if (frameCount == 0) return int(QZ_ERR_BITMAP_MISSING);
        return DecodeJp2AsLayer(*this, &made, request);
      });
  if (status != QZ_SUCCESS) {
    QZ_FREE(made.pLayers);
    return status;
  }
  return HandOverLayers(made, composite, request.bitsPerPixel, request.order);
}

int cJp2FileFormat::ReadFramesMemory(const unsigned char* buffer, unsigned long size,
                                     QZ_JP2_JPXCOMPOSITE* composite, unsigned int* frames,
                                     unsigned int frameCount, const sDecodeRequest& request) {
  return RunOnMemoryInput(buffer, size, [&] {
    return ReadFrames(kRedirectedFileName, composite, frames, frameCount, request);
  });
}

int cJp2FileFormat::GetFileInfo(const char* file, QZ_JP2_FILEINFO* info) {
  return GetFileInfoOf(*this, file, info, nullptr);
}

int cJp2FileFormat::GetFileInfoMemory(const unsigned char* buffer, unsigned long size,
                                      QZ_JP2_FILEINFO* info) {
  return RunOnMemoryInput(buffer, size, [&] { return GetFileInfo(kRedirectedFileName, info); });
}

int cJp2FileFormat::FreeFileInfo(QZ_JP2_FILEINFO* info) { return FreeFileInfoArrays(info); }

int cJp2FileFormat::ReadBox(const char* file, eJP2BOXTYPE type, void** records,
                            unsigned int index) {
  if (!records) return QZ_ERR_NULL_POINTER;
  *records = nullptr;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status = GetFileInfoOf(*this, file, &info, nullptr);
  if (status == QZ_SUCCESS) status = OpenInputDroppingBoxes(*this, file);
  if (status == QZ_SUCCESS) {
    sCloseReader closer{reader};
    if (info.uFormat == JP2_FORMAT_JPX)
      status = jpx.ReadJpxBox(reader, info, records, int(type), index);
    else if (info.uFormat == JP2_FORMAT_JP2)
      status = jp2.ReadJp2Box(reader, info, records, int(type), index);
  }
  FreeFileInfoArrays(&info);
  return status;
}

int cJp2FileFormat::ReadBoxMemory(const unsigned char* buffer, unsigned long size,
                                  eJP2BOXTYPE type, void** records, unsigned int index) {
  return RunOnMemoryInput(buffer, size,
                          [&] { return ReadBox(kRedirectedFileName, type, records, index); });
}

}  // namespace qz
