// QzJp2FileFormat: the exported functions with the object's engine as the handle.
#include "api/jp2fileformat.h"

namespace {

// Drops one hold on the engine; the last holder frees it.
void Release(HJP2FILEFORMAT& handle) {
  // A null handle holds nothing, so there is no count to drop. Testing it here lets the destructor
  // and the assignment call this without checking m_hEngine themselves.
  if (!handle) return;
  qz::cJp2FileFormat* engine = qz::EngineOf(handle);
  // The handle is a reference to the object's own member. It is cleared before the count drops, so
  // the object never names an engine that may already be gone; the pointer taken above is what the
  // last line works with.
  handle = nullptr;
  // fetch_sub gives the count from before the subtraction, so 1 means this was the last hold. With
  // two objects on one engine, the first release sees 2 and just lowers the count, the second sees
  // 1 and deletes. The test uses the returned value and does not read the count again, so two
  // releases at the same moment cannot both see 1.
  if (engine->shareCount.fetch_sub(1) == 1) qz::DeleteEngine(engine, __LINE__, "jp2clb");
}

}  // namespace

// The new engine is taken without adding to shareCount, so the counting relies on an engine
// starting out with one hold. From zero, the first Release would see 0 instead of 1 and the engine
// would not be deleted. A constructor has no status to return and NewEngine can give null, so code
// that touches the count tests the handle first.
QzJp2FileFormat::QzJp2FileFormat() : m_hEngine(qz::HandleOf(qz::NewEngine(__LINE__, "jp2clb"))) {}

// A copy shares the engine and does not duplicate it. Both objects hand the same handle to the
// exported functions, so state kept in the engine is common to them, and a change made through one
// is met through the other.
QzJp2FileFormat::QzJp2FileFormat(const QzJp2FileFormat& other) : m_hEngine(other.m_hEngine) {
  if (m_hEngine) qz::EngineOf(m_hEngine)->shareCount.fetch_add(1);
}

QzJp2FileFormat& QzJp2FileFormat::operator=(const QzJp2FileFormat& other) {
  // The early return is needed for self-assignment: Release clears m_hEngine, and with other being
  // this same object the last step would copy that null back and lose the engine. Two null handles
  // also compare equal and end here.
  if (m_hEngine == other.m_hEngine) return *this;  // self-assignment, or already shared
  // The hold on the new engine is taken before the old one is dropped. Say the old engine has 2
  // holds and the new one 1: the new goes to 2, the old to 1, and the old lives on with its other
  // holder. Had the old been at 1, Release would have deleted it.
  if (other.m_hEngine) qz::EngineOf(other.m_hEngine)->shareCount.fetch_add(1);
  Release(m_hEngine);
  m_hEngine = other.m_hEngine;
  return *this;
}

// Objects that share an engine may be destroyed in any order, since the engine goes with the last
// hold and not with the object that created it.
QzJp2FileFormat::~QzJp2FileFormat() { Release(m_hEngine); }

// This method and those below keep nothing and check nothing. Each puts m_hEngine ahead of its own
// arguments, leaves their order unchanged and returns the exported function's status as it came.
// Neighbouring arguments often share a type, such as nBitsPerPixel and nOrder, so a swapped pair
// would still compile.
int QzJp2FileFormat::Read(const char* pszFile, BITMAPHANDLE* pBitmap, int nBitsPerPixel, int nOrder,
                          LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                          QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2Read(m_hEngine, pszFile, pBitmap, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                    pfnCallback, pUserData);
}

// The size is an unsigned long, which has 32 bits on Windows even in 64-bit programs, so there a
// buffer can be at most 4,294,967,295 bytes. The same holds for the other memory forms.
int QzJp2FileFormat::ReadMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                BITMAPHANDLE* pBitmap, int nBitsPerPixel, int nOrder,
                                LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                                QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2ReadMemory(m_hEngine, pBuffer, uBufferSize, pBitmap, nBitsPerPixel, nOrder,
                          pLoadOptions, pFileInfo, pfnCallback, pUserData);
}

// The list handle is passed by address here because the call fills it in; SaveList takes the
// handle itself.
int QzJp2FileFormat::ReadList(const char* pszFile, HBITMAPLIST* phList, int nBitsPerPixel,
                              int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                              QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2ReadList(m_hEngine, pszFile, phList, nBitsPerPixel, nOrder, pLoadOptions, pFileInfo,
                        pfnCallback, pUserData);
}

int QzJp2FileFormat::ReadListMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                    HBITMAPLIST* phList, int nBitsPerPixel, int nOrder,
                                    LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                                    QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2ReadListMemory(m_hEngine, pBuffer, uBufferSize, phList, nBitsPerPixel, nOrder,
                              pLoadOptions, pFileInfo, pfnCallback, pUserData);
}

int QzJp2FileFormat::ReadComposite(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                                   int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                                   FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                                   void* pUserData) {
  return Qz_Jp2ReadComposite(m_hEngine, pszFile, pComposite, nBitsPerPixel, nOrder, pLoadOptions,
                             pFileInfo, pfnCallback, pUserData);
}

int QzJp2FileFormat::ReadCompositeMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                         QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel,
                                         int nOrder, LOADFILEOPTION* pLoadOptions,
                                         FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                                         void* pUserData) {
  return Qz_Jp2ReadCompositeMemory(m_hEngine, pBuffer, uBufferSize, pComposite, nBitsPerPixel,
                                   nOrder, pLoadOptions, pFileInfo, pfnCallback, pUserData);
}

int QzJp2FileFormat::FreeComposite(QZ_JP2_JPXCOMPOSITE* pComposite) {
  return Qz_Jp2FreeComposite(m_hEngine, pComposite);
}

int QzJp2FileFormat::Save(const char* pszFile, BITMAPHANDLE* pBitmap, eJP2FILEFORMAT eFormat,
                          int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                          QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2Save(m_hEngine, pszFile, pBitmap, eFormat, nBitsPerPixel, nQuality, pSaveOptions,
                    pfnCallback, pUserData);
}

// Here the buffer and its size are results, passed by address, whereas in ReadMemory the same two
// leading places are input.
int QzJp2FileFormat::SaveMemory(unsigned char** ppBuffer, unsigned long* puBufferSize,
                                BITMAPHANDLE* pBitmap, eJP2FILEFORMAT eFormat, int nBitsPerPixel,
                                int nQuality, SAVEFILEOPTION* pSaveOptions,
                                QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2SaveMemory(m_hEngine, ppBuffer, puBufferSize, pBitmap, eFormat, nBitsPerPixel,
                          nQuality, pSaveOptions, pfnCallback, pUserData);
}

int QzJp2FileFormat::SaveList(const char* pszFile, HBITMAPLIST hList, eJP2FILEFORMAT eFormat,
                              int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                              QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2SaveList(m_hEngine, pszFile, hList, eFormat, nBitsPerPixel, nQuality, pSaveOptions,
                        pfnCallback, pUserData);
}

int QzJp2FileFormat::SaveListMemory(unsigned char** ppBuffer, unsigned long* puBufferSize,
                                    HBITMAPLIST hList, eJP2FILEFORMAT eFormat, int nBitsPerPixel,
                                    int nQuality, SAVEFILEOPTION* pSaveOptions,
                                    QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2SaveListMemory(m_hEngine, ppBuffer, puBufferSize, hList, eFormat, nBitsPerPixel,
                              nQuality, pSaveOptions, pfnCallback, pUserData);
}

int QzJp2FileFormat::SaveComposite(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                                   eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                                   SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                                   void* pUserData) {
  return Qz_Jp2SaveComposite(m_hEngine, pszFile, pComposite, eFormat, nBitsPerPixel, nQuality,
                             pSaveOptions, pfnCallback, pUserData);
}

int QzJp2FileFormat::SaveCompositeMemory(unsigned char** ppBuffer, unsigned long* puBufferSize,
                                         QZ_JP2_JPXCOMPOSITE* pComposite, eJP2FILEFORMAT eFormat,
                                         int nBitsPerPixel, int nQuality,
                                         SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                                         void* pUserData) {
  return Qz_Jp2SaveCompositeMemory(m_hEngine, ppBuffer, puBufferSize, pComposite, eFormat,
                                   nBitsPerPixel, nQuality, pSaveOptions, pfnCallback, pUserData);
}

// The records travel as void*, so eType alone says what they are. The compiler cannot notice a
// type that does not match the array, and uCount is the one statement of its length.
int QzJp2FileFormat::SetBoxes(eJP2BOXTYPE eType, void* pRecords, unsigned int uCount) {
  return Qz_Jp2SetBoxes(m_hEngine, eType, pRecords, uCount);
}

int QzJp2FileFormat::GetBoxes(eJP2BOXTYPE eType, void** ppRecords, unsigned int* puCount) {
  return Qz_Jp2GetBoxes(m_hEngine, eType, ppRecords, puCount);
}

// The type and count have to be those the records were obtained with, since a void* carries
// neither.
int QzJp2FileFormat::FreeBoxes(eJP2BOXTYPE eType, void* pRecords, unsigned int uCount) {
  return Qz_Jp2FreeBoxes(m_hEngine, eType, pRecords, uCount);
}

// The handle is all that is passed, so a reset made through one object also applies to its copies.
int QzJp2FileFormat::ResetBoxes() { return Qz_Jp2ResetBoxes(m_hEngine); }

// The engine's other callers set pInfo->uStructSize before asking for the description, and release
// its arrays even when the call fails. On success, a frame's pCodestreams hold indices into the
// Codestreams offset and length arrays.
int QzJp2FileFormat::GetFileInfo(const char* pszFile, QZ_JP2_FILEINFO* pInfo) {
  return Qz_Jp2GetFileInfo(m_hEngine, pszFile, pInfo);
}

int QzJp2FileFormat::GetFileInfoMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                       QZ_JP2_FILEINFO* pInfo) {
  return Qz_Jp2GetFileInfoMemory(m_hEngine, pBuffer, uBufferSize, pInfo);
}

int QzJp2FileFormat::FreeFileInfo(QZ_JP2_FILEINFO* pInfo) {
  return Qz_Jp2FreeFileInfo(m_hEngine, pInfo);
}

// Unlike GetBoxes, this gives back no count; uIndex picks what is read.
int QzJp2FileFormat::ReadBox(const char* pszFile, eJP2BOXTYPE eType, void** ppRecords,
                             unsigned int uIndex) {
  return Qz_Jp2ReadBox(m_hEngine, pszFile, eType, ppRecords, uIndex);
}

int QzJp2FileFormat::ReadBoxMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                   eJP2BOXTYPE eType, void** ppRecords, unsigned int uIndex) {
  return Qz_Jp2ReadBoxMemory(m_hEngine, pBuffer, uBufferSize, eType, ppRecords, uIndex);
}

// The file is named once, being both source and target. The memory form takes a const input and
// hands its result back in a buffer of its own.
int QzJp2FileFormat::AppendBoxes(const char* pszFile, eJP2BOXTYPE eType, void* pRecords,
                                 unsigned int uCount) {
  return Qz_Jp2AppendBoxes(m_hEngine, pszFile, eType, pRecords, uCount);
}

int QzJp2FileFormat::AppendBoxesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                       unsigned char** ppOutBuffer, unsigned long* puOutSize,
                                       eJP2BOXTYPE eType, void* pRecords, unsigned int uCount) {
  return Qz_Jp2AppendBoxesMemory(m_hEngine, pBuffer, uBufferSize, ppOutBuffer, puOutSize, eType,
                                 pRecords, uCount);
}

// Frame numbers count from 0, while load options count pages from 1: the file filter turns page 3
// into frame 2 and passes the address of that one number with a count of 1. It also treats a
// successful read with no layers as a missing image.
int QzJp2FileFormat::ReadFrames(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                                unsigned int* puFrames, unsigned int uFrameCount, int nBitsPerPixel,
                                int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                                QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2ReadFrames(m_hEngine, pszFile, pComposite, puFrames, uFrameCount, nBitsPerPixel,
                          nOrder, pLoadOptions, pFileInfo, pfnCallback, pUserData);
}

int QzJp2FileFormat::ReadFramesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                      QZ_JP2_JPXCOMPOSITE* pComposite, unsigned int* puFrames,
                                      unsigned int uFrameCount, int nBitsPerPixel, int nOrder,
                                      LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                                      QZ_LOADCALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2ReadFramesMemory(m_hEngine, pBuffer, uBufferSize, pComposite, puFrames, uFrameCount,
                                nBitsPerPixel, nOrder, pLoadOptions, pFileInfo, pfnCallback,
                                pUserData);
}

// The engine's AppendFrames compares frame counts before and after. A JPX file of 3 frames given 2
// layers must then describe 5; any other count fails with QZ_ERR_UNSUPPORTED_CONTENT and the file
// is cut back to its former end. The composite needs its exact uStructSize and an image in each
// layer.
int QzJp2FileFormat::AppendFrames(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                                  int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                                  QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2AppendFrames(m_hEngine, pszFile, pComposite, nBitsPerPixel, nQuality, pSaveOptions,
                            pfnCallback, pUserData);
}

// The engine's form runs the same AppendFrames under the redirected file name, so its checks and
// its frame count apply to the buffer too.
int QzJp2FileFormat::AppendFramesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                        unsigned char** ppOutBuffer, unsigned long* puOutSize,
                                        QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel,
                                        int nQuality, SAVEFILEOPTION* pSaveOptions,
                                        QZ_SAVECALLBACK pfnCallback, void* pUserData) {
  return Qz_Jp2AppendFramesMemory(m_hEngine, pBuffer, uBufferSize, ppOutBuffer, puOutSize,
                                  pComposite, nBitsPerPixel, nQuality, pSaveOptions, pfnCallback,
                                  pUserData);
}

// puFrames and uFrameCount belong together: the array does not mark its own end.
int QzJp2FileFormat::ExtractFrames(const char* pszFile, const char* pszOutFile,
                                   unsigned int* puFrames, unsigned int uFrameCount) {
  return Qz_Jp2ExtractFrames(m_hEngine, pszFile, pszOutFile, puFrames, uFrameCount);
}

int QzJp2FileFormat::ExtractFramesBuffer(const char* pszFile, unsigned char** ppOutBuffer,
                                         unsigned long* puOutSize, unsigned int* puFrames,
                                         unsigned int uFrameCount) {
  return Qz_Jp2ExtractFramesBuffer(m_hEngine, pszFile, ppOutBuffer, puOutSize, puFrames,
                                   uFrameCount);
}

int QzJp2FileFormat::ExtractFramesBufferMemory(const unsigned char* pBuffer,
                                               unsigned long uBufferSize,
                                               unsigned char** ppOutBuffer,
                                               unsigned long* puOutSize, unsigned int* puFrames,
                                               unsigned int uFrameCount) {
  return Qz_Jp2ExtractFramesBufferMemory(m_hEngine, pBuffer, uBufferSize, ppOutBuffer, puOutSize,
                                         puFrames, uFrameCount);
}

// Two arrays are passed, each followed by its own count. The counts have the same type, so keep
// each next to its pointer when editing this call.
int QzJp2FileFormat::FragmentJpxFile(const char* pszFile, const char* pszOutFile,
                                     QZ_JP2_UUID_URL_BOX* pLocations, unsigned int uLocationCount,
                                     QZ_JP2_FRAGMENT* pFragments, unsigned int uFragmentCount) {
  return Qz_Jp2FragmentJpxFile(m_hEngine, pszFile, pszOutFile, pLocations, uLocationCount,
                               pFragments, uFragmentCount);
}

// Inputs and options are const, so results come back through the status and puFailedInput.
int QzJp2FileFormat::MergeFrames(const char* pszOutFile, const QZ_JP2_MERGE_INPUT* pInputs,
                                 unsigned int uInputCount, const QZ_JP2_MERGE_OPTIONS* pOptions,
                                 unsigned int* puFailedInput) {
  return Qz_Jp2MergeFrames(m_hEngine, pszOutFile, pInputs, uInputCount, pOptions, puFailedInput);
}

int QzJp2FileFormat::ReadGMLData(const char* pszFile, QZ_JP2_GMLDATA* pGml) {
  return Qz_Jp2ReadGMLData(m_hEngine, pszFile, pGml);
}

int QzJp2FileFormat::ReadGMLDataMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                       QZ_JP2_GMLDATA* pGml) {
  return Qz_Jp2ReadGMLDataMemory(m_hEngine, pBuffer, uBufferSize, pGml);
}

int QzJp2FileFormat::AppendGMLData(const char* pszFile, QZ_JP2_GMLDATA* pGml) {
  return Qz_Jp2AppendGMLData(m_hEngine, pszFile, pGml);
}

int QzJp2FileFormat::AppendGMLDataMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                         unsigned char** ppOutBuffer, unsigned long* puOutSize,
                                         QZ_JP2_GMLDATA* pGml) {
  return Qz_Jp2AppendGMLDataMemory(m_hEngine, pBuffer, uBufferSize, ppOutBuffer, puOutSize, pGml);
}

int QzJp2FileFormat::FreeGMLData(QZ_JP2_GMLDATA* pGml) {
  return Qz_Jp2FreeGMLData(m_hEngine, pGml);
}

// The policy goes to the engine and not to this object, so objects that share the engine cannot
// have different ones.
int QzJp2FileFormat::SetExternalPolicy(const QZ_JP2_EXTERNAL_POLICY* pPolicy) {
  return Qz_Jp2SetExternalPolicy(m_hEngine, pPolicy);
}

int QzJp2FileFormat::GetExternalPolicy(QZ_JP2_EXTERNAL_POLICY* pPolicy) {
  return Qz_Jp2GetExternalPolicy(m_hEngine, pPolicy);
}

// Ask through the object that made the failing call or a copy of it. The exported function gets
// just the handle, so it cannot tell which of the sharing objects made the call.
int QzJp2FileFormat::GetLastFailure(QZ_JP2_FAILURE* pFailure) {
  return Qz_Jp2GetLastFailure(m_hEngine, pFailure);
}
