/*
 * Turns a caller's load options into a decode request and hands a codestream to the file library
 * with it. DecodeRequestOf copies the threads and the window out of the caller's record, and
 * ThreadsOf later builds a fresh record from them, so the decoder is not given the caller's own. A
 * file is read through a codestream window, or through its tile index when only a part is wanted;
 * a memory block goes to the library directly.
 */
#include "stream/decoderequest.h"

#include "platform/qzfile.h"
#include "platform/window.h"
#include "stream/tileindex.h"

namespace qz {

namespace {

constexpr uint32_t kAllocateAndStore = QZF_LOAD_ALLOCATE | QZF_LOAD_STORE;

// Of the load options the decoder reads the threads and the window: a codestream has one
// page.
LOADFILEOPTION ThreadsOf(const sDecodeRequest& request) {
  // Starts zeroed, so whatever is not copied from the request stays 0. The component list is
  // passed as a pointer, so the caller's array must last until the decode ends.
  LOADFILEOPTION options{};
  options.uStructSize = sizeof options;
  options.Threads = request.threads;
  const sDecodeWindow& w = request.window;
  options.Reduce = w.reduce;
  if (w.region) {
    options.Flags |= QZK_LOADOPT_REGION;
    options.RegionX = w.x;
    options.RegionY = w.y;
    options.RegionWidth = w.width;
    options.RegionHeight = w.height;
  }
  options.QualityLayers = w.layers;
  options.ComponentCount = w.componentCount;
  options.pComponents = w.components;
  return options;
}

bool CoversRequest(const LOADFILEOPTION* options) {
  // A record of a smaller size may end before the window fields, so they must not be read from it;
  // a larger one is accepted.
  return options && options->uStructSize >= sizeof(LOADFILEOPTION);
}

}  // namespace

sDecodeRequest DecodeRequestOf(int bitsPerPixel, int order, LOADFILEOPTION* loadOptions,
                               FILEINFO* fileInfo, QZ_LOADCALLBACK callback, void* user) {
  sDecodeRequest request;
  request.bitsPerPixel = bitsPerPixel;
  request.order = order;
  request.loadOptions = loadOptions;
  // Read before the size check, because a record of the earlier size has its thread count too. The
  // codestream number and the cache keep their defaults here.
  request.threads = loadOptions ? loadOptions->Threads : 0;
  if (CoversRequest(loadOptions)) {
    sDecodeWindow& w = request.window;
    w.reduce = loadOptions->Reduce;
    w.region = (loadOptions->Flags & QZK_LOADOPT_REGION) != 0;
    if (w.region) {
      w.x = loadOptions->RegionX;
      w.y = loadOptions->RegionY;
      w.width = loadOptions->RegionWidth;
      w.height = loadOptions->RegionHeight;
    }
    w.layers = loadOptions->QualityLayers;
    w.componentCount = loadOptions->ComponentCount;
    w.components = loadOptions->pComponents;
  }
  request.fileInfo = fileInfo;
  request.callback = callback;
  request.user = user;
  return request;
}

int DecodeFromFile(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                   BITMAPHANDLE* image) {
  // A part of a tiled codestream is decoded from its index: only the tiles it touches.
  int status = QZ_SUCCESS;
  // True means the index path dealt with the request, and status holds its outcome, which may be a
  // failure. On false the decode goes on below with the same window in its options.
  if (request.window.Partial() && DecodeThroughIndex(request, fd, start, length, image, &status))
    return status;
  LOADFILEOPTION options = ThreadsOf(request);
  // The decoder reads the codestream in place, through a window on the input.
  return CallThroughWindow(fd, start, length, [&]() {
    // The name is only a placeholder: the installed window answers the open with fd, placed at
    // start. The options can be captured by reference because the call runs before
    // CallThroughWindow returns.
    return QzF_LoadFile(kRedirectedFileName, image, sizeof(BITMAPHANDLE), request.bitsPerPixel,
                        request.order, kAllocateAndStore, request.callback, request.user,
                        &options, request.fileInfo);
  });
}

int DecodeFromMemory(const sDecodeRequest& request, const uint8_t* block, uint64_t length,
                     BITMAPHANDLE* image) {
  // A partial request takes no index path here; the library gets the whole block and finds the
  // wanted part in the options.
  LOADFILEOPTION options = ThreadsOf(request);
  return QzF_LoadMemory(block, image, sizeof(BITMAPHANDLE), request.bitsPerPixel, request.order,
                        kAllocateAndStore, request.callback, request.user, length, &options,
                        request.fileInfo);
}

}  // namespace qz
