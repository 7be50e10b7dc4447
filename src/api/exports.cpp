// The exported functions: the handle check, then the engine operation of the same name.
#include <type_traits>

#include "api/jp2fileformat.h"

using qz::EngineOf;

namespace {

// A read's request, with the handle's cache of codestream indexes: the windows read from
// one handle share what was learnt of the file's tiles.
qz::sDecodeRequest DecodeRequestOf(HJP2FILEFORMAT handle, int bitsPerPixel, int order,
                                   LOADFILEOPTION* loadOptions, FILEINFO* fileInfo,
                                   QZ_LOADCALLBACK callback, void* user) {
  // The qualified name matters: this calls the engine's builder, not this function. The pointer
  // set next leads into the engine, so the request must not outlive the handle. The cache belongs
  // to the handle and not to a file, so reads of different files through one handle are given the
  // same one.
  qz::sDecodeRequest request =
      qz::DecodeRequestOf(bitsPerPixel, order, loadOptions, fileInfo, callback, user);
  request.cache = &EngineOf(handle)->codestreams;
  return request;
}

// One operation on the handle's engine, inside the scope that clears and records its
// failure detail and carries the external-data policy.
template <class Op>
int Run(HJP2FILEFORMAT handle, const LOADFILEOPTION* loadOptions, Op op) {
  // The handle must already have been checked for null, since it is dereferenced here. Each
  // exported function does this first, so a bad handle is answered without a scope and leaves no
  // failure detail.
  qz::cJp2FileFormat& engine = *EngineOf(handle);
  // Must be built before the operation runs, because opening the scope clears the previous
  // failure. Operations without load options pass null.
  qz::cEngineCall call(engine, loadOptions);
  // The operation runs first, then End receives its status while the scope is still open, and what
  // End returns goes to the caller.
  return call.End(op(engine));
}

// A box type as the caller passed it. A C caller may pass any number, which the engine
// refuses; inside the operation's scope it is carried as a number, since reading an
// enumeration object that holds a value outside the enumeration is undefined.
using BoxTypeNumber = std::underlying_type_t<eJP2BOXTYPE>;
// Casting to the underlying type and back loses nothing, so the engine sees exactly the number the
// caller passed and can refuse it.
inline BoxTypeNumber NumberOf(eJP2BOXTYPE type) { return static_cast<BoxTypeNumber>(type); }
inline eJP2BOXTYPE TypeOf(BoxTypeNumber number) { return static_cast<eJP2BOXTYPE>(number); }

// The calls that only free what an operation handed back, or set the policy, leave the
// last failure's detail as it was: a caller frees first and asks afterwards.
template <class Op>
int Keep(HJP2FILEFORMAT handle, Op op) {
  // No scope is opened, so the status goes straight back and is not recorded either: after a
  // failed call made this way, Qz_Jp2GetLastFailure still describes the earlier operation.
  return op(*EngineOf(handle));
}

}  // namespace

// The handle is the engine behind an opaque type; EngineOf turns it back in every other function.
// The caller ends its life with Qz_Jp2Destroy.
HJP2FILEFORMAT Qz_Jp2Create(void) { return qz::HandleOf(qz::NewEngine(__LINE__, "exports")); }

// A null handle is reported as an error, not ignored. The codestream cache, the policy and the
// last failure live in the engine and go with it, so a failure has to be asked for before this
// call. The caller's own variable still holds the old value afterwards.
int Qz_Jp2Destroy(HJP2FILEFORMAT hJp2) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  qz::DeleteEngine(EngineOf(hJp2), __LINE__, "exports");
  return QZ_SUCCESS;
}

// Only the layer array goes; the caller has freed the bitmaps of its slots.
int Qz_Jp2FreeComposite(HJP2FILEFORMAT hJp2, QZ_JP2_JPXCOMPOSITE* pComposite) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Keep(hJp2, [&](qz::cJp2FileFormat&) {
    if (!pComposite) return QZ_ERR_NULL_POINTER;
    // The bitmaps' handles are stored inside this array, so once it is freed they can no longer be
    // reached; that is why they must be freed first.
    if (pComposite->pLayers) QzK_Free(pComposite->pLayers, __LINE__, "jp2writer");
    // Clearing the pointer and the count makes a second call on the same composite succeed without
    // freeing anything.
    pComposite->pLayers = nullptr;
    pComposite->uLayerCount = 0;
    return QZ_SUCCESS;
  });
}

// The load options are used twice: by the scope, and by the request that tells the engine how to
// decode. The request is built inside the lambda, so only after the scope is open.
int Qz_Jp2Read(HJP2FILEFORMAT hJp2, const char* pszFile, BITMAPHANDLE* pBitmap, int nBitsPerPixel,
               int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
               QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.Read(pszFile, pBitmap,
                  DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo, pfnCallback,
                                  pUserData));
  });
}

// The same path as Qz_Jp2Read with the encoded file taken from the caller's buffer, which must
// stay valid and unchanged during the call.
int Qz_Jp2ReadMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer, unsigned long uBufferSize,
                     BITMAPHANDLE* pBitmap, int nBitsPerPixel, int nOrder,
                     LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                     void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadMemory(pBuffer, uBufferSize, pBitmap,
                        DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                                        pfnCallback, pUserData));
  });
}

// Returns the decoded images as one list through phList, where Qz_Jp2Read fills a single bitmap;
// one request carries the bit depth and order for the whole call.
int Qz_Jp2ReadList(HJP2FILEFORMAT hJp2, const char* pszFile, HBITMAPLIST* phList, int nBitsPerPixel,
                   int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                   QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadList(pszFile, phList,
                      DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                                      pfnCallback, pUserData));
  });
}

// Differs from Qz_Jp2ReadList only in the source. The handle's cache is used for memory reads as
// well.
int Qz_Jp2ReadListMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                         unsigned long uBufferSize, HBITMAPLIST* phList, int nBitsPerPixel,
                         int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                         QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadListMemory(pBuffer, uBufferSize, phList,
                            DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                                            pfnCallback, pUserData));
  });
}

// Fills a composite whose layers keep image and opacity in separate bitmaps. When done, the caller
// frees those bitmaps and then the layer array, through Qz_Jp2FreeComposite.
int Qz_Jp2ReadComposite(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                        int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                        FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadComposite(pszFile, pComposite,
                           DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                                           pfnCallback, pUserData));
  });
}

// The composite is released in the same two steps as one read from a file.
int Qz_Jp2ReadCompositeMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                              unsigned long uBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                              int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                              FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadCompositeMemory(pBuffer, uBufferSize, pComposite,
                                 DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions,
                                                 pFileInfo, pfnCallback, pUserData));
  });
}

// Saving has no load options, so the scope gets null; the save options go only to the engine.
// Boxes set earlier on this handle with Qz_Jp2SetBoxes are the way to add metadata to the file
// written.
int Qz_Jp2Save(HJP2FILEFORMAT hJp2, const char* pszFile, BITMAPHANDLE* pBitmap,
               eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
               SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.Save(pszFile, pBitmap, eFormat, nBitsPerPixel, nQuality, pSaveOptions, pfnCallback,
                  pUserData);
  });
}

// The encoded file comes back through ppBuffer and puBufferSize in place of a path. Neither
// pointer is checked here; both go to the engine as they are.
int Qz_Jp2SaveMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer, unsigned long* puBufferSize,
                     BITMAPHANDLE* pBitmap, eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                     SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.SaveMemory(ppBuffer, puBufferSize, pBitmap, eFormat, nBitsPerPixel, nQuality,
                        pSaveOptions, pfnCallback, pUserData);
  });
}

// The list is passed by handle and stays the caller's to destroy, whether the save succeeds or
// not.
int Qz_Jp2SaveList(HJP2FILEFORMAT hJp2, const char* pszFile, HBITMAPLIST hList,
                   eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                   SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.SaveList(pszFile, hList, eFormat, nBitsPerPixel, nQuality, pSaveOptions, pfnCallback,
                      pUserData);
  });
}

// Combines the list input of Qz_Jp2SaveList with the memory output of Qz_Jp2SaveMemory; the
// arguments keep the order of the engine method.
int Qz_Jp2SaveListMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer, unsigned long* puBufferSize,
                         HBITMAPLIST hList, eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                         SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                         void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.SaveListMemory(ppBuffer, puBufferSize, hList, eFormat, nBitsPerPixel, nQuality,
                            pSaveOptions, pfnCallback, pUserData);
  });
}

// The composite's count must match its layer array, since the array carries no length of its own.
int Qz_Jp2SaveComposite(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                        eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                        SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                        void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.SaveComposite(pszFile, pComposite, eFormat, nBitsPerPixel, nQuality, pSaveOptions,
                           pfnCallback, pUserData);
  });
}

// The composite is the input here and the buffer pair the output; the caller keeps ownership of
// the layers.
int Qz_Jp2SaveCompositeMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer,
                              unsigned long* puBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                              eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                              SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                              void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.SaveCompositeMemory(ppBuffer, puBufferSize, pComposite, eFormat, nBitsPerPixel,
                                 nQuality, pSaveOptions, pfnCallback, pUserData);
  });
}

// The void pointer hides the record layout, which follows from the type: a UUID box needs
// QZ_JP2_UUID_BOX records and a plain data box QZ_JP2_DATA_BOX. Nothing here can detect a
// mismatch. The setting stays with the handle, so it must be made before the save that is to use
// it.
int Qz_Jp2SetBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void* pRecords, unsigned int uCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  // Converted before the lambda is made, so that the lambda captures the plain number; it becomes
  // an enumeration again only as the engine's argument.
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr,
             [&](qz::cJp2FileFormat& e) { return e.SetBoxes(TypeOf(type), pRecords, uCount); });
}

// Works on the handle alone and takes no file; to get boxes out of a file, use Qz_Jp2ReadBox. The
// array and its length come back together, and both are needed to free it.
int Qz_Jp2GetBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void** ppRecords,
                   unsigned int* puCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr,
             [&](qz::cJp2FileFormat& e) { return e.GetBoxes(TypeOf(type), ppRecords, puCount); });
}

// The type and count must be those the records were obtained with, since an untyped pointer tells
// neither. Goes through Keep, so clean-up after a failure does not wipe the detail.
int Qz_Jp2FreeBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void* pRecords, unsigned int uCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Keep(hJp2,
              [&](qz::cJp2FileFormat& e) { return e.FreeBoxes(TypeOf(type), pRecords, uCount); });
}

// Unlike the freeing calls this is an operation in its own right, so it runs in a scope and clears
// the last failure.
int Qz_Jp2ResetBoxes(HJP2FILEFORMAT hJp2) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) { return e.ResetBoxes(); });
}

// Takes no decode request, so neither pixel format nor callback plays a part. What is put into
// pInfo is released with Qz_Jp2FreeFileInfo.
int Qz_Jp2GetFileInfo(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_FILEINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) { return e.GetFileInfo(pszFile, pInfo); });
}

// The info is released the same way whichever source it came from.
int Qz_Jp2GetFileInfoMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                            unsigned long uBufferSize, QZ_JP2_FILEINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.GetFileInfoMemory(pBuffer, uBufferSize, pInfo);
  });
}

// Frees what the info holds, through the engine; it may be called between a failed operation and
// Qz_Jp2GetLastFailure without losing the detail.
int Qz_Jp2FreeFileInfo(HJP2FILEFORMAT hJp2, QZ_JP2_FILEINFO* pInfo) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Keep(hJp2, [&](qz::cJp2FileFormat& e) { return e.FreeFileInfo(pInfo); });
}

// Picks a box by its type and uIndex. There is no count among the outputs, unlike in
// Qz_Jp2GetBoxes.
int Qz_Jp2ReadBox(HJP2FILEFORMAT hJp2, const char* pszFile, eJP2BOXTYPE eType, void** ppRecords,
                  unsigned int uIndex) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr,
             [&](qz::cJp2FileFormat& e) { return e.ReadBox(pszFile, TypeOf(type), ppRecords, uIndex); });
}

// Buffer, size, type and index go to the engine unchecked, so an index beyond the boxes present is
// for the engine to answer.
int Qz_Jp2ReadBoxMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                        unsigned long uBufferSize, eJP2BOXTYPE eType, void** ppRecords,
                        unsigned int uIndex) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.ReadBoxMemory(pBuffer, uBufferSize, TypeOf(type), ppRecords, uIndex);
  });
}

// There is no output path: the named file itself is the one changed. The records follow the same
// layout rule as in Qz_Jp2SetBoxes, but are passed directly and not through the handle's settings.
int Qz_Jp2AppendBoxes(HJP2FILEFORMAT hJp2, const char* pszFile, eJP2BOXTYPE eType, void* pRecords,
                      unsigned int uCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.AppendBoxes(pszFile, TypeOf(type), pRecords, uCount);
  });
}

// The input buffer is const and is not changed; the extended file is handed back as a separate
// buffer through ppOutBuffer and puOutSize.
int Qz_Jp2AppendBoxesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                            unsigned long uBufferSize, unsigned char** ppOutBuffer,
                            unsigned long* puOutSize, eJP2BOXTYPE eType, void* pRecords,
                            unsigned int uCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  const BoxTypeNumber type = NumberOf(eType);
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.AppendBoxesMemory(pBuffer, uBufferSize, ppOutBuffer, puOutSize, TypeOf(type), pRecords,
                               uCount);
  });
}

// Reads only the frames listed in puFrames into a composite, uFrameCount being the length of that
// list. A callback given by the caller is accepted but never called, because the request carries
// null for it and for its user data.
int Qz_Jp2ReadFrames(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                     unsigned int* puFrames, unsigned int uFrameCount, int nBitsPerPixel,
                     int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                     QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  // No frame operation delivers rows.
  (void)pfnCallback;
  (void)pUserData;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadFrames(
        pszFile, pComposite, puFrames, uFrameCount,
        DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo, nullptr, nullptr));
  });
}

// Drops the callback in the same way as Qz_Jp2ReadFrames, while load options and file info are
// still honoured in the request.
int Qz_Jp2ReadFramesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                           unsigned long uBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                           unsigned int* puFrames, unsigned int uFrameCount, int nBitsPerPixel,
                           int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                           QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  // No frame operation delivers rows.
  (void)pfnCallback;
  (void)pUserData;
  return Run(hJp2, pLoadOptions, [&](qz::cJp2FileFormat& e) {
    return e.ReadFramesMemory(
        pBuffer, uBufferSize, pComposite, puFrames, uFrameCount,
        DecodeRequestOf(hJp2, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo, nullptr, nullptr));
  });
}

// Takes a composite as Qz_Jp2SaveComposite does, but no format argument, as the file already
// exists and is added to. Here the save callback is passed on to the engine.
int Qz_Jp2AppendFrames(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                       int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                       QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.AppendFrames(pszFile, pComposite, nBitsPerPixel, nQuality, pSaveOptions, pfnCallback,
                          pUserData);
  });
}

// Leaves the source buffer as it was and returns the longer file in a new one, so the caller has
// two buffers to look after.
int Qz_Jp2AppendFramesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                             unsigned long uBufferSize, unsigned char** ppOutBuffer,
                             unsigned long* puOutSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                             int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                             QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.AppendFramesMemory(pBuffer, uBufferSize, ppOutBuffer, puOutSize, pComposite,
                                nBitsPerPixel, nQuality, pSaveOptions, pfnCallback, pUserData);
  });
}

// Has no bit depth, quality or save options, since the caller chooses only which frames go into
// the new file.
int Qz_Jp2ExtractFrames(HJP2FILEFORMAT hJp2, const char* pszFile, const char* pszOutFile,
                        unsigned int* puFrames, unsigned int uFrameCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.ExtractFrames(pszFile, pszOutFile, puFrames, uFrameCount);
  });
}

// Reads from a path but returns the result in memory. The block belongs to the caller, who
// releases it with QzK_CallerFree, and should do so after a failure too if one was set.
int Qz_Jp2ExtractFramesBuffer(HJP2FILEFORMAT hJp2, const char* pszFile, unsigned char** ppOutBuffer,
                              unsigned long* puOutSize, unsigned int* puFrames,
                              unsigned int uFrameCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.ExtractFramesBuffer(pszFile, ppOutBuffer, puOutSize, puFrames, uFrameCount);
  });
}

// Both ends are in memory: the source buffer stays the caller's, and the block returned is
// released as for Qz_Jp2ExtractFramesBuffer.
int Qz_Jp2ExtractFramesBufferMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                    unsigned long uBufferSize, unsigned char** ppOutBuffer,
                                    unsigned long* puOutSize, unsigned int* puFrames,
                                    unsigned int uFrameCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.ExtractFramesBufferMemory(pBuffer, uBufferSize, ppOutBuffer, puOutSize, puFrames,
                                       uFrameCount);
  });
}

// Two arrays work together: the fragments name a codestream, a location and an offset, and the
// location number refers to pLocations counted from 1. With two locations, 1 and 2 pick an entry
// and 0 picks none.
int Qz_Jp2FragmentJpxFile(HJP2FILEFORMAT hJp2, const char* pszFile, const char* pszOutFile,
                          QZ_JP2_UUID_URL_BOX* pLocations, unsigned int uLocationCount,
                          QZ_JP2_FRAGMENT* pFragments, unsigned int uFragmentCount) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.FragmentJpxFile(pszFile, pszOutFile, pLocations, uLocationCount, pFragments,
                             uFragmentCount);
  });
}

int Qz_Jp2MergeFrames(HJP2FILEFORMAT hJp2, const char* pszOutFile,
                      const QZ_JP2_MERGE_INPUT* pInputs, unsigned int uInputCount,
                      const QZ_JP2_MERGE_OPTIONS* pOptions, unsigned int* puFailedInput) {
  // Set before even the handle check, so the caller never reads an unset value. The count is one
  // past the last index: with three inputs, 0 to 2 name an input and 3 means that no particular
  // one is to blame.
  if (puFailedInput) *puFailedInput = uInputCount;
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    // The engine gets the same pointer and can replace that default with the input that failed; it
    // may be null if the caller does not want to know.
    return e.MergeFrames(pszOutFile, pInputs, uInputCount, pOptions, puFailedInput);
  });
}

// The entries put into pGml are released with Qz_Jp2FreeGMLData.
int Qz_Jp2ReadGMLData(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_GMLDATA* pGml) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) { return e.ReadGMLData(pszFile, pGml); });
}

// The result has the same form as that of Qz_Jp2ReadGMLData, so one release function serves both.
int Qz_Jp2ReadGMLDataMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                            unsigned long uBufferSize, QZ_JP2_GMLDATA* pGml) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.ReadGMLDataMemory(pBuffer, uBufferSize, pGml);
  });
}

// Each entry pairs a label with an XML document, both with explicit sizes. The entries are the
// caller's own memory, so they are not to be given to Qz_Jp2FreeGMLData.
int Qz_Jp2AppendGMLData(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_GMLDATA* pGml) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) { return e.AppendGMLData(pszFile, pGml); });
}

// As with the other appends in memory, the source is only read and the new file comes back in its
// own buffer.
int Qz_Jp2AppendGMLDataMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                              unsigned long uBufferSize, unsigned char** ppOutBuffer,
                              unsigned long* puOutSize, QZ_JP2_GMLDATA* pGml) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Run(hJp2, nullptr, [&](qz::cJp2FileFormat& e) {
    return e.AppendGMLDataMemory(pBuffer, uBufferSize, ppOutBuffer, puOutSize, pGml);
  });
}

// For data that a read handed back; goes through Keep so that it can follow a failed call.
int Qz_Jp2FreeGMLData(HJP2FILEFORMAT hJp2, QZ_JP2_GMLDATA* pGml) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Keep(hJp2, [&](qz::cJp2FileFormat& e) { return e.FreeGMLData(pGml); });
}

int Qz_Jp2SetExternalPolicy(HJP2FILEFORMAT hJp2, const QZ_JP2_EXTERNAL_POLICY* pPolicy) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  return Keep(hJp2, [&](qz::cJp2FileFormat& e) {
    if (!pPolicy) return QZ_ERR_NULL_POINTER;
    // The size is checked before any other field is read, so a caller built with a different
    // layout is turned away first.
    if (pPolicy->uStructSize != sizeof *pPolicy) return QZ_ERR_STRUCT_SIZE;
    constexpr uint32_t kSchemes =
        QZ_JP2_SCHEME_FILE | QZ_JP2_SCHEME_HTTP | QZ_JP2_SCHEME_HTTPS | QZ_JP2_SCHEME_FTP;
    // A bit outside the known flags or schemes is refused, not ignored, so a caller learns at once
    // that a request is not understood. Zero in both fields passes.
    if ((pPolicy->uFlags & ~QZ_JP2_EXTERNAL_REFUSE_ALL) || (pPolicy->uSchemes & ~kSchemes))
      return QZ_ERR_BAD_PARAMETER;
    // Copied whole and only after all checks, so a refused policy leaves the previous one in
    // force. It stays on the engine for later operations until it is set again.
    e.externalPolicy = *pPolicy;
    return QZ_SUCCESS;
  });
}

int Qz_Jp2GetExternalPolicy(HJP2FILEFORMAT hJp2, QZ_JP2_EXTERNAL_POLICY* pPolicy) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  // The caller's uStructSize is not consulted: the whole structure is overwritten, so pPolicy must
  // point to one of full size.
  return Keep(hJp2, [&](qz::cJp2FileFormat& e) {
    if (!pPolicy) return QZ_ERR_NULL_POINTER;
    *pPolicy = e.externalPolicy;
    return QZ_SUCCESS;
  });
}

// Reads the record without opening a scope: asking must not clear what is asked for.
int Qz_Jp2GetLastFailure(HJP2FILEFORMAT hJp2, QZ_JP2_FAILURE* pFailure) {
  if (!hJp2) return QZ_ERR_BAD_HANDLE;
  // Errors in the arguments of this call are returned but not recorded, so they do not replace the
  // failure being asked about.
  if (!pFailure) return QZ_ERR_NULL_POINTER;
  if (pFailure->uStructSize != sizeof *pFailure) return QZ_ERR_STRUCT_SIZE;
  const QZ_JP2_FAILURE& last = EngineOf(hJp2)->lastFailure;
  *pFailure = last;
  // The copy has overwritten the size field with the engine's own, so it is set again, and the
  // caller can pass the same structure to the next call.
  pFailure->uStructSize = sizeof *pFailure;
  // The structure is filled in either case; the return value tells whether it describes a failure.
  // A recorded status of zero means there is none, which is reported as QZ_ERR_BOX_NOT_FOUND.
  return last.nStatus != 0 ? QZ_SUCCESS : QZ_ERR_BOX_NOT_FOUND;
}
