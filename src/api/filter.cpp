// The file filter's entry points and the module entry. Each entry that reads or writes a
// file works on a temporary engine of its own, destroyed before it returns.
#include <cstdint>
#include <cstring>

#include "api/jp2fileformat.h"
#include "api/jp2reader.h"
#include "box/box.h"
#include "jp2/filewalk.h"
#include "jpx/jpxexternal.h"
#include "platform/codecs.h"
#include "platform/memory.h"
#include "platform/qzfile.h"
#include "platform/redirect.h"
#include "platform/window.h"
#include "stream/memfile.h"

namespace qz {
namespace {

constexpr uint16_t kFeaturePaletteDepth = 42;  // reader requirement that forbids the direct path
constexpr uint32_t kLoadNoOpacity = 0x02000000u;

// A temporary engine and the file information it filled, both released on every path.
struct sFilterEngine {
  cJp2FileFormat* engine = NewEngine(__LINE__, "filter");
  QZ_JP2_FILEINFO info{};
  sFilterEngine() { info.uStructSize = sizeof info; }
  ~sFilterEngine() {
    if (!engine) return;
    engine->FreeFileInfo(&info);
    engine->reader.Close();
    DeleteEngine(engine, __LINE__, "filter");
  }
  sFilterEngine(const sFilterEngine&) = delete;
  sFilterEngine& operator=(const sFilterEngine&) = delete;
};

// Page index of load options: page - 1, or 0 for page 0 and without options.
uint32_t PageIndex(const LOADFILEOPTION* options) {
  if (!options || options->PageNumber <= 0) return 0;
  return uint32_t(options->PageNumber) - 1;
}

// The codestream format settings are the caller's: a filter load decodes at full size and
// every layer, and puts the caller's values back afterwards.
struct sFullDecode {
  int32_t reduce = 0, layers = 0;
  bool saved = false;
  sFullDecode() {
    saved = QzF_GetSettings(QZF_FORMAT_J2K, &reduce, &layers) == QZ_SUCCESS;
    QzF_SetSettings(QZF_FORMAT_J2K, 0, 0);
  }
  ~sFullDecode() {
    if (saved) QzF_SetSettings(QZF_FORMAT_J2K, reduce, layers);
  }
};

// Reader requirements that keep a file off the direct path: the palette-depth feature, or
// those with which a frames read shows the first codestream whatever page is asked for.
// The reader stands right after the file type box; each rreq replaces the one before.
int BarsDirectPath(cReaderEngine& reader, bool* bars) {
  *bars = false;
  cTopLevelWalk walk(reader);
  sTopBox box;
  int status = QZ_SUCCESS;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    if (box.tbox == boxtype::kReaderRequirements) {
      uint32_t held = 0;
      cReaderRequirementsBox rreq;
      status = walk.ReadPayload(box, &held);
      if (status == QZ_SUCCESS) status = rreq.Read(reader, held);
      bool feature = false;
      for (uint16_t i = 0; status == QZ_SUCCESS && i < rreq.NSF; ++i)
        feature = feature || rreq.pStandardFeatures[i].SF == kFeaturePaletteDepth;
      if (status == QZ_SUCCESS) *bars = feature || RequiresFirstCodestreamOnly(rreq);
    }
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  return status;
}

bool Filled(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }

// The kForm* flags of what the read of frame `page` builds, as the description found.
uint8_t DescribedForm(const cJp2FileFormat& engine, const QZ_JP2_FILEINFO& info, uint32_t page) {
  if (info.uFormat == JP2_FORMAT_JP2) return page == 0 ? engine.jp2.describedForm : 0;
  return info.uFormat == JP2_FORMAT_JPX && page < info.uFrameCount ? engine.jpx.describedForms.At(page)
                                                                  : 0;
}

// The rows of the layer's image to the caller's callback, then rows of 0xFF bytes up to
// the height the caller's file information asks for (a part has its own height).
int DeliverLayer(QZ_FILTER_LOAD* load, QZ_JP2_JPXLAYER& layer, bool part) {
  BITMAPHANDLE& image = layer.Image;
  const bool keepOpacity = load->pLoadOptions && (load->pLoadOptions->Flags & kLoadNoOpacity);
  if (!keepOpacity && Filled(layer.Opacity)) {
    int status = QzE_Combine(&image, 0, 0, image.Width, image.Height, &layer.Opacity, 0, 0,
                             QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK, 0);
    if (status != QZ_SUCCESS) return status;
  }
  if (image.BytesPerLine <= 0 || image.Height <= 0) return QZ_ERR_NO_IMAGE;
  // The palette goes to a target that can own one; an empty record has nowhere to keep it.
  if (image.pPalette && load->pBitmap && Filled(*load->pBitmap)) {
    int status = QzK_BitmapCopyPalette(load->pBitmap, &image);
    if (status != QZ_SUCCESS) return status;
  }
  if (!load->pfnCallback) return QZ_SUCCESS;
  const uint32_t line = uint32_t(image.BytesPerLine);
  uint8_t* row = static_cast<uint8_t*>(QzK_CallerAlloc(1, line, __LINE__, __FILE__));
  if (!row) return QZ_ERR_OUT_OF_MEMORY;
  const int32_t height = load->pFileInfo && !part ? load->pFileInfo->Height : image.Height;
  auto flagsOf = [&](int32_t r) {
    return QZF_ROW_DELIVERY | (r == 0 ? QZF_ROW_FIRST : 0u) | (r == height - 1 ? QZF_ROW_LAST : 0u);
  };
  int status = QzK_BitmapLock(&image, 0);
  int32_t r = 0;
  // No row past the height the caller was told: it sized its image by that.
  for (; status == QZ_SUCCESS && r < image.Height && r < height; ++r) {
    if (QzK_BitmapGetRow(&image, row, r, line) < int64_t(line)) {
      status = QZ_ERR_READ_FAILED;
      break;
    }
    status = load->pfnCallback(load->pFileInfo, load->pBitmap, row, flagsOf(r), r, 1,
                               load->pUserData);
  }
  QzK_BitmapUnlock(&image, 0, 0);
  if (status == QZ_SUCCESS && r < height) {
    std::memset(row, 0xFF, line);
    for (; status == QZ_SUCCESS && r < height; ++r)
      status = load->pfnCallback(load->pFileInfo, load->pBitmap, row,
                                 QZF_ROW_DELIVERY | (r == height - 1 ? QZF_ROW_LAST : 0u), r, 1,
                                 load->pUserData);
  }
  QzK_CallerFree(row, __LINE__, __FILE__);
  return status;
}

// The general path: the page decoded by the engine, changed to the caller's depth.
int LoadGeneral(sFilterEngine& f, QZ_FILTER_LOAD* load, uint32_t page, int32_t bits,
                int32_t order) {
  cJp2FileFormat& engine = *f.engine;
  // The decoded depth, changed below; the rows go to the caller from the finished image,
  // not from the decoder. Of the caller's options the decode takes the thread count and
  // the decode request; the page and the opacity are handled here.
  sDecodeRequest request;
  request.order = order == QZK_ORDER_RGB || order == QZK_ORDER_BGR ? order : QZK_ORDER_BGR_OR_GRAY;
  request.threads = load->pLoadOptions ? load->pLoadOptions->Threads : 0;
  request.window = DecodeRequestOf(0, request.order, load->pLoadOptions, nullptr, nullptr, nullptr).window;
  QZ_JP2_JPXLAYER layer{};
  int status = QZ_SUCCESS;
  if (f.info.uFormat == JP2_FORMAT_JPX) {
    // The page alone: only its own codestreams are decoded.
    QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
    unsigned frame = page;
    status = engine.ReadFrames(load->pszFile, &composite, &frame, 1, request);
    if (status == QZ_SUCCESS && composite.uLayerCount == 0) status = QZ_ERR_BITMAP_MISSING;
    if (status == QZ_SUCCESS) {
      layer = composite.pLayers[0];
      composite.pLayers[0] = QZ_JP2_JPXLAYER{};
    }
    FreeComposite(composite);
  } else if (f.info.uFormat == JP2_FORMAT_JP2) {
    status = engine.Read(load->pszFile, &layer.Image, request);
  } else {
    status = QZ_ERR_BAD_PARAMETER;
  }
  if (status == QZ_SUCCESS && bits > 0) {
    const uint32_t flags = bits == 12 || bits == 16 ? QZK_CRF_ORDER_GRAY
                                                    : QZK_CRF_OPTIMIZEDPALETTE | QZK_CRF_ORDER_BGR;
    for (BITMAPHANDLE* slot : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity}) {
      if (status != QZ_SUCCESS || !Filled(*slot) || slot->BitsPerPixel == bits) continue;
      status = QzK_BitmapChangeBpp(slot, slot, sizeof(BITMAPHANDLE), bits, flags, nullptr,
                                   nullptr, 0, nullptr, nullptr);
    }
  }
  if (status == QZ_SUCCESS) status = DeliverLayer(load, layer, request.window.Partial());
  FreeLayerSlots(layer);
  return status;
}

// The file library's information on codestream c, read through a window on the file.
int CodestreamInfo(cJp2FileFormat& engine, const QZ_JP2_FILEINFO& info, uint32_t c,
                   FILEINFO* out) {
  *out = FILEINFO();
  out->uStructSize = sizeof(FILEINFO);
  return CallThroughWindow(engine.reader.file->descriptor, info.Codestreams.pDataOffsets[c],
                           info.Codestreams.pDataLengths[c], [&]() {
                             return QzF_FileInfo(kRedirectedFileName, out, sizeof(FILEINFO), 0,
                                                 nullptr);
                           });
}

// The direct path: a page made of one codestream that decodes to what the page is goes
// straight to the codec module of its format. 1 with *taken set when it ran (its status in
// *result), or a failure of the checks.
int LoadDirect(sFilterEngine& f, QZ_FILTER_LOAD* load, uint32_t page, bool* taken,
               int* result) {
  *taken = false;
  const QZ_JP2_FRAME_INFO& frame = f.info.pFrames[page];
  if (frame.uCodestreamCount != 1 || !frame.pCodestreams) return QZ_SUCCESS;
  // The codec gives the decoded codestream: only a page whose read gives exactly that, at
  // the depth asked for, may take it from there.
  const int32_t bits = load->pFileInfo ? load->pFileInfo->BitsPerPixel : 0;
  if (!(DescribedForm(*f.engine, f.info, page) & kFormAsDecoded) ||
      (bits > 0 && uint32_t(bits) != frame.uBitsPerPixel))
    return QZ_SUCCESS;
  const uint32_t c = frame.pCodestreams[0];
  if (c >= f.info.Codestreams.uCount) return QZ_SUCCESS;
  cJp2FileFormat& engine = *f.engine;
  int status = OpenAndIdentify(engine, load->pszFile);
  if (status != QZ_SUCCESS) return status;
  FILEINFO own;
  // A codestream the file library cannot describe is the general path's to report.
  if (CodestreamInfo(engine, f.info, c, &own) != QZ_SUCCESS) return QZ_SUCCESS;
  if (uint32_t(own.Width) != frame.uWidth || uint32_t(own.Height) != frame.uHeight ||
      uint32_t(own.BitsPerPixel) != frame.uBitsPerPixel)
    return QZ_SUCCESS;
  if (f.info.uFormat == JP2_FORMAT_JPX) {
    bool bars = false;
    if (engine.reader.file->Seek(0, 0) < 0) return QZ_ERR_READ_FAILED;
    cFileTypeBox fileType;
    status = ReadFileHead(engine.reader, fileType);
    if (status == QZ_SUCCESS) status = BarsDirectPath(engine.reader, &bars);
    if (status != QZ_SUCCESS) return status;
    if (bars) return QZ_SUCCESS;
  }
  unsigned slot = 0;
  if (SlotForFormat(own.Format, &slot) != QZ_SUCCESS) return QZ_ERR_BAD_PARAMETER;
  QZ_FLTLOAD entry = nullptr;
  status = CodecLoadEntry(slot, &entry);
  if (status != QZ_SUCCESS) return status;
  QZ_FILTER_LOAD record = *load;
  record.pszFile = kRedirectedFileName;
  const uint64_t start = f.info.Codestreams.pDataOffsets[c];
  const uint64_t length = f.info.Codestreams.pDataLengths[c];
  *result = CallThroughWindow(engine.reader.file->descriptor, start, length,
                              [&]() { return entry(&record); });
  *taken = true;
  return QZ_SUCCESS;
}

// The caller's bitmap converted row by row by the toolkit's conversion, then changed to
// the depth asked for. *out owns its pixels on success.
int ConvertForSave(QZ_FILTER_SAVE* save, BITMAPHANDLE* out) {
  BITMAPHANDLE* source = save->pBitmap;
  BITMAPHANDLE form{};
  form.uStructSize = sizeof form;
  int status = save->pfnConvertStart(save->pConvertState, source, save->nBitsPerPixel, &form);
  if (status != QZ_SUCCESS) return status;
  // The conversion says the form of its rows; the source's size when it leaves it open.
  const int32_t width = form.Width > 0 ? form.Width : source->Width;
  const int32_t height = form.Height > 0 ? form.Height : source->Height;
  const int32_t depth = form.BitsPerPixel > 0 ? form.BitsPerPixel : save->nBitsPerPixel;
  status = QzK_BitmapAllocate(out, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, width, height,
                              depth, form.Order, form.pPalette, 1, nullptr, 0);
  const uint32_t inLine = source->BytesPerLine > 0 ? uint32_t(source->BytesPerLine) : 0;
  uint8_t* in = nullptr;
  if (status == QZ_SUCCESS) {
    in = static_cast<uint8_t*>(QZ_ALLOC(1, inLine ? inLine : 1));
    if (!in) status = QZ_ERR_OUT_OF_MEMORY;
  }
  uint8_t* row = nullptr;
  if (status == QZ_SUCCESS) {
    row = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(out->BytesPerLine)));
    if (!row) status = QZ_ERR_OUT_OF_MEMORY;
  }
  for (int32_t r = 0; status == QZ_SUCCESS && r < height && r < source->Height; ++r) {
    if (QzK_BitmapGetRow(source, in, r, inLine) < int64_t(inLine)) {
      status = QZ_ERR_READ_FAILED;
      break;
    }
    status = save->pfnConvertRow(save->pConvertState, in, row, r);
    if (status == QZ_SUCCESS && QzK_BitmapPutRow(out, row, r, uint32_t(out->BytesPerLine)) < 0)
      status = QZ_ERR_BAD_PARAMETER;
  }
  const int ended = save->pfnConvertEnd(save->pConvertState);
  if (status == QZ_SUCCESS) status = ended;
  QZ_FREE(in);
  QZ_FREE(row);
  if (status == QZ_SUCCESS && out->BitsPerPixel != save->nBitsPerPixel)
    status = QzK_BitmapChangeBpp(out, out, sizeof(BITMAPHANDLE), save->nBitsPerPixel,
                                 QZK_CRF_OPTIMIZEDPALETTE, nullptr, nullptr, 0, nullptr, nullptr);
  if (status != QZ_SUCCESS) QzK_BitmapFree(out);
  return status;
}

}  // namespace
}  // namespace qz

using namespace qz;

int fltInfo(QZ_FILTER_INFO* pInfo) {
  if (!pInfo || !pInfo->pFileInfo) return QZ_ERR_BAD_PARAMETER;
  sFilterEngine f;
  if (!f.engine) return QZ_ERR_OUT_OF_MEMORY;
  cEngineCall call(*f.engine, pInfo->pLoadOptions);  // the options may refuse external data
  int status = f.engine->GetFileInfo(pInfo->pszFile, &f.info);
  if (status != QZ_SUCCESS) return status;
  FILEINFO* out = pInfo->pFileInfo;
  out->TotalPages = int32_t(f.info.uFrameCount);
  if (!f.info.pFrames || f.info.uFrameCount == 0) return QZ_ERR_NO_IMAGE;
  LOADFILEOPTION* options = pInfo->pLoadOptions;
  if (options) {
    if (options->PageNumber < 0) return QZ_ERR_BAD_PARAMETER;
    if (uint32_t(options->PageNumber) > f.info.uFrameCount)
      options->PageNumber = int32_t(f.info.uFrameCount);
  }
  const QZ_JP2_FRAME_INFO& frame = f.info.pFrames[PageIndex(options)];
  // The record's sizes are signed: a header claiming more would read as a negative size.
  if (frame.uWidth > uint32_t(INT32_MAX) || frame.uHeight > uint32_t(INT32_MAX))
    return QZ_ERR_NOT_SUPPORTED;
  if (f.info.uFormat == JP2_FORMAT_JP2) out->Format = JP2_FORMAT_JP2;
  if (f.info.uFormat == JP2_FORMAT_JPX) out->Format = JP2_FORMAT_JPX;
  // The flag says what the page's read gives: palette indices.
  if (DescribedForm(*f.engine, f.info, PageIndex(options)) & kFormPalette)
    out->Flags |= QZK_FILEINFO_PALETTE;
  out->Width = int32_t(frame.uWidth);
  out->Height = int32_t(frame.uHeight);
  out->BitsPerPixel = int32_t(frame.uBitsPerPixel);
  if (options) out->PageNumber = options->PageNumber;
  out->ViewPerspective = 1;
  const bool grey = frame.uBitsPerPixel == 12 || frame.uBitsPerPixel == 16;
  out->Order = grey ? QZK_ORDER_GRAY : QZK_ORDER_BGR;
  // In 64 bits: an image of more than 2 GB has a size that 32 bits cannot hold.
  out->SizeMem = int64_t(uint64_t(frame.uBitsPerPixel) * frame.uHeight * frame.uWidth / 8);
  std::memset(out->Compression, 0, sizeof out->Compression);
  std::strncpy(out->Compression, "JPEG2000", sizeof out->Compression - 1);
  return QZ_SUCCESS;
}

namespace {

// The caller's callback behind a guard: no delivery reaches past the rows the caller's
// image has (its bitmap's when it has rows, else its file information's height), whichever
// path decodes, since the caller sized its buffer by them.
struct sRowGuard {
  QZ_LOADCALLBACK callback;
  void* user;
  static int Take(FILEINFO* fi, BITMAPHANDLE* bm, unsigned char* rows, unsigned flags, int row,
                  int count, void* self) {
    const sRowGuard& g = *static_cast<const sRowGuard*>(self);
    const int32_t height = bm && bm->Height > 0 ? bm->Height : fi && fi->Height > 0 ? fi->Height : -1;
    if (height >= 0 && count > 0) {
      if (row >= height) return QZ_SUCCESS;
      if (int64_t(row) + count > height) count = height - row;
    }
    return g.callback(fi, bm, rows, flags, row, count, g.user);
  }
};

}  // namespace

int fltLoad(QZ_FILTER_LOAD* pLoadIn) {
  if (!pLoadIn) return QZ_ERR_BAD_PARAMETER;
  QZ_FILTER_LOAD guarded = *pLoadIn;
  sRowGuard guard{pLoadIn->pfnCallback, pLoadIn->pUserData};
  if (guarded.pfnCallback) {
    guarded.pfnCallback = &sRowGuard::Take;
    guarded.pUserData = &guard;
  }
  QZ_FILTER_LOAD* pLoad = &guarded;
  const uint32_t page = PageIndex(pLoad->pLoadOptions);
  const int32_t bits = pLoad->pFileInfo ? pLoad->pFileInfo->BitsPerPixel : 0;
  const int32_t order = pLoad->pFileInfo ? pLoad->pFileInfo->Order : QZK_ORDER_BGR;
  sFullDecode settings;
  sFilterEngine f;
  if (!f.engine) return QZ_ERR_OUT_OF_MEMORY;
  cEngineCall call(*f.engine, pLoad->pLoadOptions);  // the options may refuse external data
  int status = f.engine->GetFileInfo(pLoad->pszFile, &f.info);
  if (status != QZ_SUCCESS) return status;
  if (f.info.uFrameCount == 0 || !f.info.pFrames || page >= f.info.uFrameCount)
    return QZ_ERR_BAD_PARAMETER;
  bool taken = false;
  int result = QZ_SUCCESS;
  status = LoadDirect(f, pLoad, page, &taken, &result);
  f.engine->reader.Close();
  if (status != QZ_SUCCESS) return status;
  if (taken) return result;
  return LoadGeneral(f, pLoad, page, bits, order);
}

int fltSave(QZ_FILTER_SAVE* pSave) {
  if (!pSave) return QZ_ERR_BAD_PARAMETER;
  if (pSave->nFormat != JP2_FORMAT_JP2 && pSave->nFormat != JP2_FORMAT_JPX)
    return QZ_ERR_WRONG_FORMAT;
  BITMAPHANDLE* source = pSave->pBitmap;
  if (!source) return QZ_ERR_BAD_PARAMETER;
  const int32_t bits = pSave->nBitsPerPixel;
  const bool convert = bits >= 1 && bits != source->BitsPerPixel && pSave->pfnConvertStart &&
                       pSave->pfnConvertRow && pSave->pfnConvertEnd;
  // Without a conversion from the toolkit the save changes the depth itself.
  BITMAPHANDLE converted{};
  int status = convert ? ConvertForSave(pSave, &converted) : 1;
  BITMAPHANDLE* image = convert ? &converted : source;
  if (status == QZ_SUCCESS) {
    sFilterEngine f;
    if (!f.engine) {
      status = QZ_ERR_OUT_OF_MEMORY;
    } else {
      status = f.engine->Save(pSave->pszFile, image, eJP2FILEFORMAT(pSave->nFormat), bits,
                              pSave->nQuality, pSave->pSaveOptions, pSave->pfnCallback,
                              pSave->pUserData);
    }
  }
  if (convert) QzK_BitmapFree(&converted);
  return status;
}

// Comments and dimensions come from the file's first codestream, read in place through a
// window: nothing is allocated for it, whatever length its box claims.
template <class Op>
int OnFirstCodestream(const char* file, Op op) {
  sFilterEngine f;
  if (!f.engine) return QZ_ERR_OUT_OF_MEMORY;
  int status = f.engine->GetFileInfo(file, &f.info);
  if (status != QZ_SUCCESS) return status;
  if (f.info.Codestreams.uCount == 0) return QZ_ERR_BAD_PARAMETER;
  status = OpenInputDroppingBoxes(*f.engine, file);
  if (status != QZ_SUCCESS) return status;
  return CallThroughWindow(f.engine->reader.file->descriptor, f.info.Codestreams.pDataOffsets[0],
                           f.info.Codestreams.pDataLengths[0], op);
}

int fltComment(QZ_FILTER_COMMENT* pComment) {
  if (!pComment) return QZ_ERR_BAD_PARAMETER;
  return OnFirstCodestream(pComment->pszFile, [&]() {
    return QzF_ReadComment(kRedirectedFileName, pComment->nIndex, pComment->pBuffer,
                           pComment->uBufferSize, pComment->pLoadOptions);
  });
}

int fltEnumDimensions(QZ_FILTER_DIMENSIONS* pDimensions) {
  if (!pDimensions) return QZ_ERR_BAD_PARAMETER;
  return OnFirstCodestream(pDimensions->pszFile, [&]() {
    return QzF_EnumDimensions(kRedirectedFileName, pDimensions->pfnCallback,
                              pDimensions->pUserData, pDimensions->uFlags);
  });
}

int fltGetDimension(QZ_FILTER_GETDIMENSION* pDimension) {
  // A missing output is refused before anything is stored.
  if (!pDimension || !pDimension->pFirst || !pDimension->pSecond) return QZ_ERR_BAD_PARAMETER;
  *pDimension->pFirst = pDimension->nFirst;
  *pDimension->pSecond = pDimension->nSecond;
  return QZ_SUCCESS;
}

int fltDeletePage(void* pRecord) { return pRecord ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER; }

int QZ_Load(void) { return QzK_ModuleLoad(reinterpret_cast<void*>(&QZ_Load)); }
