#include "stream/decoderequest.h"

#include "platform/qzfile.h"
#include "platform/window.h"

namespace qz {

namespace {

constexpr uint32_t kAllocateAndStore = QZF_LOAD_ALLOCATE | QZF_LOAD_STORE;

// Of the load options the decoder reads the threads alone: a codestream has one page.
LOADFILEOPTION ThreadsOf(const sDecodeRequest& request) {
  LOADFILEOPTION options{};
  options.uStructSize = sizeof options;
  options.Threads = request.threads;
  return options;
}

}  // namespace

sDecodeRequest DecodeRequestOf(int bitsPerPixel, int order, LOADFILEOPTION* loadOptions,
                               FILEINFO* fileInfo, QZ_LOADCALLBACK callback, void* user) {
  sDecodeRequest request;
  request.bitsPerPixel = bitsPerPixel;
  request.order = order;
  request.loadOptions = loadOptions;
  request.threads = loadOptions ? loadOptions->Threads : 0;
  request.fileInfo = fileInfo;
  request.callback = callback;
  request.user = user;
  return request;
}

int DecodeFromFile(const sDecodeRequest& request, int fd, uint64_t start, uint64_t length,
                   BITMAPHANDLE* image) {
  LOADFILEOPTION options = ThreadsOf(request);
  // The decoder reads the codestream in place, through a window on the input.
  return CallThroughWindow(fd, start, length, [&]() {
    return QzF_LoadFile(kRedirectedFileName, image, sizeof(BITMAPHANDLE), request.bitsPerPixel,
                        request.order, kAllocateAndStore, request.callback, request.user,
                        &options, request.fileInfo);
  });
}

int DecodeFromMemory(const sDecodeRequest& request, const uint8_t* block, uint64_t length,
                     BITMAPHANDLE* image) {
  LOADFILEOPTION options = ThreadsOf(request);
  return QzF_LoadMemory(block, image, sizeof(BITMAPHANDLE), request.bitsPerPixel, request.order,
                        kAllocateAndStore, request.callback, request.user, length, &options,
                        request.fileInfo);
}

}  // namespace qz
